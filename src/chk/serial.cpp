// The groups one after another, for DOS and the sim; on the console a
// progress line, at most four times a second, cleared at the end.
#include <stdio.h>

#include "chk/chk.h"

namespace {

bool shown;
int console = -1; // not known yet
uint64_t total, done;
unsigned later, settled;
unsigned long last;

} // namespace

void forgroups(uint32_t nlines, uint64_t bytes, unsigned copies)
{
    total = bytes;
    later = copies;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (grouphead(l)) {
            cmpgroup((int32_t)i);
            cmpclasses((int32_t)i);
        }
    }
    if (shown) // blanks over the line: DOS's console knows no erase
        fprintf(stderr, "\r%79s\r", "");
}

void progress(uint64_t bytes, unsigned files)
{
    done += bytes;
    settled += files;
    if (console < 0)
        console = isconsole(2);
    if (!console)
        return;
    unsigned long now = clockcs();
    if (shown && now >= last && now - last < 25) // midnight resets the clock
        return;
    last = now;
    shown = true;
    fprintf(stderr, "\rkespchk: %lu of %lu KiB compared, %u of %u later copies",
            (unsigned long)(done >> 10), (unsigned long)(total >> 10), settled, later);
}
