// Standard output and standard error as DOS text streams (LF written as
// CR LF), with the formatted output the program uses. Standard output
// reaches DOS in whole lines only; a line must fit in BUFSIZ bytes.
#ifndef KESP_DOSRT_STDIO_H
#define KESP_DOSRT_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dosfile FILE;
extern FILE __dos_stdout, __dos_stderr;
#define stdout (&__dos_stdout)
#define stderr (&__dos_stderr)
#define EOF (-1)
#define BUFSIZ 512

int fputc(int c, FILE *f);
int fputs(const char *s, FILE *f);
int fflush(FILE *f);
int ferror(FILE *f);
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vfprintf(FILE *f, const char *fmt, va_list ap);

#ifdef __cplusplus
}
#endif

#endif
