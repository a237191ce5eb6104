// Files opened the way an act needs them: the directory and the file of a
// path, with no symbolic link followed anywhere in it, held open so that
// the file checked is the file acted on.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dos/posix/attr.h"
#include "run/run.h"

namespace {

std::atomic<bool> noopenat2{false}; // the kernel has no openat2

} // namespace

int opendirsafe(const std::string &dir)
{
    if (!noopenat2.load(std::memory_order_relaxed)) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int fd = (int)syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS)
            return fd;
        noopenat2 = true;
    }
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = 1;
    while (fd >= 0 && at < dir.size()) {
        size_t end = dir.find('/', at);
        if (end == std::string::npos)
            end = dir.size();
        std::string part = dir.substr(at, end - at);
        at = end + 1;
        if (part.empty())
            continue;
        // O_PATH with O_NOFOLLOW opens a link itself: refused as a link.
        int next = openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        int err = next < 0 ? errno : fstat(next, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP
                                                                   : !S_ISDIR(st.st_mode) ? ENOTDIR
                                                                                           : 0;
        close(fd);
        if (err) {
            if (next >= 0)
                close(next);
            errno = err;
            return -1;
        }
        fd = next;
    }
    return fd;
}

namespace {

// A directory held open for the Helds that share it; closed with the last.
struct DirRef {
    int fd;
    std::atomic<int> refs;
};

void unref(DirRef *r)
{
    if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        close(r->fd);
        delete r;
    }
}

// Each thread's last directory, for the next files in it while it proves
// a run of batches: the lines of a folder come together, and a path walked
// once for them all keeps threads from contending for the same entries.
thread_local std::string lastpath;
thread_local DirRef *last;

} // namespace

void freshdirs()
{
    unref(last);
    last = nullptr;
    lastpath.clear();
}

int openheld(const char *hostpath, Held &h)
{
    std::string p = hostpath;
    size_t cut = p.rfind('/');
    if (p.empty() || p[0] != '/' || cut == std::string::npos || cut + 1 == p.size())
        return ENOENT;
    h.host = p;
    h.name = p.substr(cut + 1);
    size_t dirlen = cut == 0 ? 1 : cut;
    if (!last || lastpath.size() != dirlen || p.compare(0, dirlen, lastpath) != 0) {
        freshdirs();
        int fd = opendirsafe(p.substr(0, dirlen));
        if (fd < 0)
            return errno;
        last = new DirRef{fd, {1}};
        lastpath.assign(p, 0, dirlen);
    }
    last->refs.fetch_add(1, std::memory_order_relaxed);
    h.dirref = last;
    h.dir = last->fd;
    // Read without touching the access time where the owner allows it.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    h.fd = openat(h.dir, h.name.c_str(), flags | O_NOATIME);
    if (h.fd < 0 && errno == EPERM)
        h.fd = openat(h.dir, h.name.c_str(), flags);
    int err = h.fd < 0 ? errno : fstat(h.fd, &h.st) != 0 ? errno : 0;
    if (!err && !S_ISREG(h.st.st_mode))
        err = -1;
    if (err)
        closeheld(h);
    return err;
}

void closeheld(Held &h)
{
    if (h.fd >= 0)
        close(h.fd);
    unref((DirRef *)h.dirref);
    h.dirref = nullptr;
    h.fd = h.dir = -1;
}

std::string openwhy(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return "gone";
    case ELOOP:
    case EXDEV: // a magic link
        return "a symbolic link in its path";
    case -1:
    case ENXIO:
        return "not an ordinary file";
    default:
        return std::string("unreadable: ") + strerror(err);
    }
}

bool samefile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool unchanged(const struct stat &a, const struct stat &b)
{
    return samefile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool untouched(const struct stat &a, const struct stat &b)
{
    return unchanged(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool hostof(uint32_t i, std::string &out)
{
    if (const std::string *left = leftoverof(i)) {
        out = *left;
        return true;
    }
    static thread_local char buf[LINECAP + 1], path[PATHCAP];
    Line l;
    lineget(i, l);
    linetext(l, buf);
    return decodepath(l, buf, path, sizeof path) == 0 && hostpath(path, out) && out[0] == '/';
}
