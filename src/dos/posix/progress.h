// The host's progress line on a terminal: what the walk has seen, shown on
// standard error while it runs, never in the script.
#ifndef KESP_DOS_POSIX_PROGRESS_H
#define KESP_DOS_POSIX_PROGRESS_H

#include <stdint.h>

#include <string>

extern uint64_t progseen; // files the walk has seen

// Called as the walk goes: now and then within a directory, and with the
// directory's path as it lists one; shows the line when it is due.
void progtick();
void progtick(const std::string &dir);

// Takes the line off the terminal, if it shows; standard error's stream
// calls it before each write. Safe in a signal handler.
void progclear();

#endif
