// The command tail's split into words, for the start-up (crt.cpp) and for
// host builds that exercise it. The definition is in tail.cpp, which a user
// includes into its own translation unit, so that the start-up keeps it
// static.
#ifndef DOSRT_TAIL_H
#define DOSRT_TAIL_H

enum { MAXARGS = 64 };

// Splits the NUL-terminated tail s in place into argv[argc], argv[argc + 1]
// and so on, up to argv[MAXARGS - 1], and ends the list with a null
// pointer (argv holds MAXARGS + 1 entries). Returns the new argc.
static int splitargs(char *s, char **argv, int argc);

#endif
