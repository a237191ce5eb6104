// Standard output in whole lines on Windows. The Windows build includes
// this header before each source of the core, so that the core's stdio
// calls on stdout reach the layer's stream; stderr stays the C library's,
// but winerrclear, when set, runs before each write to it.
#ifndef KESP_DOS_WIN_OUT_H
#define KESP_DOS_WIN_OUT_H

#include <stdio.h>

extern void (*winerrclear)(); // takes the progress line away

int winprintf(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
int winfprintf(FILE *f, const char *fmt, ...) __attribute__((format(gnu_printf, 2, 3)));
int winfputs(const char *s, FILE *f);
int winfflush(FILE *f);
int winferror(FILE *f);

#define printf winprintf
#define fprintf winfprintf
#define fputs winfputs
#define fflush winfflush
#define ferror winferror

#endif
