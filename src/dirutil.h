// Changing drive and directory from a written path, and naming the current
// one.
#ifndef KESP_DIRUTIL_H
#define KESP_DIRUTIL_H

int exchdir(char *path);  // 0, or -1 when the directory change failed
void enterdir(char *path); // exchdir, or stop the run naming the path
char *curdir();           // "C:\DIR", heap copy owned by the caller
const char *curpath();    // the same in a buffer of its own, until the next call
void backdirs();          // every other drive the run changed, back as it was

#endif
