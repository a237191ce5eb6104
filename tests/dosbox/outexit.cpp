// OUTEXIT.COM (test-only): writes one line to standard output and ends,
// so that DOS closes a written file at the exit when the output is
// redirected to one.
#include <stdio.h>

int main()
{
    fputs("x\n", stdout);
    return 0;
}
