// The keyboard and the program's break handler: the key poll takes keys
// as they arrive in the type-ahead buffer, the answer read the case's
// answer keys.
#include "dos/sim/machine.h"

using namespace sim;

void setbreak(void (*handler)())
{
    breakcheck();
    M->onbreak = handler;
}

int keypoll()
{
    auto it = M->arrivals.find(++M->polls);
    if (it != M->arrivals.end())
        M->typeahead += it->second;
    if (M->typeahead.empty())
        return 0;
    M->typeahead.erase(0, 1);
    return 1;
}

int keyread()
{
    breakcheck();
    M->typeahead.clear();
    if (M->answered >= M->answers.size())
        M->fault("answer read with no key left");
    unsigned char key = M->answers[M->answered++];
    if (key == 0x03) { // the answer read checks for a break
        takebreak();
        return keyread();
    }
    return key;
}
