// Files by path for kespchk on the host: a script's Z: paths (or the host's
// own) opened, read and looked up as the walk saw them, a file known by its
// device and inode.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dos/dos.h"
#include "dos/posix/attr.h"

int filefind(const char *path, SearchRec *rec, fileid *id)
{
    std::string p;
    struct stat st;
    if (!hostpath(path, p) || lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return -1; // a directory is no file, as DOS finds none
    size_t cut = p.rfind('/');
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    memset(rec, 0, sizeof *rec);
    rec->attr = attrof(name.c_str(), st); // a link or a device: a system entry, never opened
    stamp(st.st_mtime, rec->date, rec->time);
    rec->size = (dossize)st.st_size;
    size_t len = name.size() < NAMECAP - 1 ? name.size() : NAMECAP - 1;
    memcpy(rec->name, name.data(), len);
    *id = (uint64_t)st.st_ino * 0x9E3779B97F4A7C15ull ^ (uint64_t)st.st_dev;
    return 0;
}

int folderid(const char *path, fileid *id)
{
    std::string p;
    struct stat st;
    if (!hostpath(path, p) || stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    *id = (uint64_t)st.st_ino * 0x9E3779B97F4A7C15ull ^ (uint64_t)st.st_dev;
    return 0;
}

int filewhy()
{
    int e = errno;
    return e == ENOENT || e == ENOTDIR ? FW_NOFILE
           : e == EISDIR               ? FW_ISDIR
           : e == EACCES || e == EPERM ? FW_DENIED
                                       : FW_OTHER;
}

int fileopen(const char *path)
{
    std::string p;
    if (!hostpath(path, p))
        return -1;
    // No links followed at the last name, as the walk follows none.
    return open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int scriptopen(const char *path, int *why)
{
    std::string p;
    if (!(path[0] == '-' && !path[1]) && !hostpath(path, p)) {
        *why = FW_NOFILE; // another drive
        return -1;
    }
    int fd = p.empty() ? dup(STDIN_FILENO) : open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    int err = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (!err)
        return fd;
    if (fd >= 0)
        close(fd);
    *why = err == ENOENT || err == ENOTDIR ? FW_NOFILE
           : err == EISDIR                 ? FW_ISDIR
           : err == EACCES || err == EPERM ? FW_DENIED
                                           : FW_OTHER;
    return -1;
}

int stdinterm()
{
    return isatty(STDIN_FILENO);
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
