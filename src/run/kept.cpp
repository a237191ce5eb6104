// The folders whose copies stay (-k DIR), known by their device and inode,
// so that a copy under one is found however its path reaches it (a bind
// mount, a symbolic link given for the folder). A copy is under one when
// its own directory or one above it, up to /, is one: walked from the
// directory held, through "..", at the proof and again at the act, so
// that a path swapped meanwhile changes nothing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dos/posix/attr.h"
#include "run/run.h"

const char *const KEPTHERE = "under a kept folder";

namespace {

struct Id {
    dev_t dev;
    ino_t ino;
};
std::vector<Id> kept;

bool iskept(const struct stat &st)
{
    for (const Id &k : kept)
        if (k.dev == st.st_dev && k.ino == st.st_ino)
            return true;
    return false;
}

std::string untold(int err)
{
    return std::string("no way to tell its folders: ") + strerror(err);
}

} // namespace

void keepfolder(char *dir, int most)
{
    std::string p;
    struct stat st;
    if (!hostpath(dir, p) || stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "kesprun: %s: no such folder to keep.\n", dir);
        exit(2);
    }
    keepadd(dir, most);
    kept.push_back({st.st_dev, st.st_ino});
}

bool keeping()
{
    return !kept.empty();
}

std::string keptat(int dir)
{
    if (kept.empty())
        return std::string();
    struct stat st, up;
    if (fstat(dir, &st) != 0)
        return untold(errno);
    std::string why;
    int at = dir, next = -1;
    for (;;) {
        if (iskept(st)) {
            why = KEPTHERE;
            break;
        }
        next = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 || fstat(next, &up) != 0) {
            why = untold(errno);
            break;
        }
        if (at != dir)
            close(at);
        at = next;
        next = -1;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino)
            break; // "/", its own parent
        st = up;
    }
    if (next >= 0)
        close(next);
    if (at != dir)
        close(at);
    return why;
}
