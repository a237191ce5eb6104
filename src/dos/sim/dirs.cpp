// Drives and current directories: get and select the drive, get and change
// the directory.
#include <cstring>

#include "dos/sim/machine.h"

using namespace sim;

int curdrive()
{
    breakcheck();
    return M->current;
}

void seldrive(int drive)
{
    breakcheck();
    if (drive >= 0 && drive < 26 && M->root[drive] >= 0)
        M->current = drive;
}

void getdir(char *buf)
{
    breakcheck();
    std::string path = M->pathof(M->cwd[M->current], M->root[M->current]);
    std::memcpy(buf, path.c_str(), path.size() + 1);
}

int setdir(const char *path)
{
    breakcheck();
    int drive;
    std::vector<std::string> parts;
    size_t i;
    int dir = M->startof(path, drive, parts, i);
    if (dir < 0)
        return -1;
    if (i == 1 && parts.size() == 2 && parts[1].empty()) { // the root itself
        M->cwd[drive] = dir;
        return 0;
    }
    dir = M->descend(dir, parts, i, parts.size(), M->root[drive]); // a trailing separator fails
    if (dir < 0)
        return -1;
    if (M->pathof(dir, M->root[drive]).size() > 63)
        return -1;
    M->cwd[drive] = dir;
    return 0;
}
