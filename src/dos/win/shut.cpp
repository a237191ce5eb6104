// The walk's closing lines on Windows, after a complete run: the
// directories too deep for a path, and the entries of
// dos/common/closing.cpp.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "dirutil.h"
#include "dos/dos.h"
#include "dos/common/closing.h"
#include "dos/win/win.h"

namespace {

unsigned long nlong;
std::string firstlong;

} // namespace

void shutlong(const char *name)
{
    if (nlong++ > 0)
        return;
    char *dir = curdir();
    firstlong = dir;
    if (firstlong.back() != '\\')
        firstlong += '\\';
    firstlong += name;
    free(dir);
}

void dosdone()
{
    fflush(stdout);
    shutsay(nlong, (firstlong + " (its path would be longer than MAX_PATH)").c_str());
    passsay();
}
