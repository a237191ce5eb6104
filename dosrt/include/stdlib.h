// Near heap and program exit.
#ifndef KESP_DOSRT_STDLIB_H
#define KESP_DOSRT_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *malloc(size_t size);
void *calloc(size_t nmemb, size_t size);
void free(void *p);
__attribute__((noreturn)) void exit(int status);
int atexit(void (*fn)(void)); // at most four; run last registered first

#ifdef __cplusplus
}
#endif

#endif
