// Files by path for kespchk on the host: a script's Z: paths (or the host's
// own) opened, read and looked up as the walk saw them, a file known by its
// device and inode.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dos.h"
#include "dos/hostattr.h"

int filefind(const char *path, SearchRec *rec, fileid *id)
{
    std::string p;
    struct stat st;
    if (!hostpath(path, p) || lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    size_t cut = p.rfind('/');
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    memset(rec, 0, sizeof *rec);
    rec->attr = attrof(name.c_str(), st);
    stamp(st.st_mtime, rec->date, rec->time);
    rec->size = (dossize)st.st_size;
    size_t len = name.size() < NAMECAP - 1 ? name.size() : NAMECAP - 1;
    memcpy(rec->name, name.data(), len);
    *id = (uint64_t)st.st_ino * 0x9E3779B97F4A7C15ull ^ (uint64_t)st.st_dev;
    return 0;
}

int fileopen(const char *path)
{
    std::string p;
    if (!hostpath(path, p))
        return -1;
    // No links followed at the last name, as the walk follows none.
    return open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

long fileread(int handle, void *buf, unsigned n)
{
    for (;;) {
        ssize_t r = read(handle, buf, n);
        if (r >= 0 || errno != EINTR)
            return (long)r;
    }
}

void fileclose(int handle)
{
    close(handle);
}
