// The Windows build's progress line on a console: what the walk has seen,
// shown on standard error while it runs, never in the script.
#ifndef KESP_DOS_WIN_PROGRESS_H
#define KESP_DOS_WIN_PROGRESS_H

#include <stdint.h>

extern uint64_t progseen; // files the walk has seen

// Called as the walk goes, in the directory it lists; shows the line,
// with that directory, when it is due. A clock read otherwise.
void progtick();

// Takes the line off the console, if it shows: before each message or
// prompt on standard error, and at the end.
void progclear();

#endif
