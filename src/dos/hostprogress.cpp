// The host's progress line: a stand-in that shows nothing yet.
#include "dos/hostprogress.h"

uint64_t progseen;

void progtick()
{
}

void progtick(const std::string &)
{
}
