// Standard output of the POSIX program and the sim in whole lines: the C
// stream hands its buffer to file descriptor 1 only up to the last line
// feed, and a write that falls short is cut back to the last whole line.
#ifndef KESP_DOS_COMMON_LINEOUT_H
#define KESP_DOS_COMMON_LINEOUT_H

#include <signal.h>

// Bytes the output may still take; negative for no limit. The sim sets it
// to model a small disk.
extern long long outroom;

// Set while whole lines are being handed to write(2). A stopping signal
// that comes meanwhile is left in outsig by the layer's handler, and the
// run ends by it as soon as those lines are out.
extern volatile sig_atomic_t outwriting;
extern volatile sig_atomic_t outsig;

// Makes stdout that stream; the run does not start when it cannot.
// outstream: the same, false when it cannot, for the caller to say so.
void outinit();
bool outstream();

#endif
