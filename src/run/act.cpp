// The acts on a proved later copy. Each first moves the later copy aside
// to a private name in its own directory (or exchanges it there), and goes
// on only when that name holds the file compared and the first copy is
// still there under its own name, unchanged; otherwise it is put back.
// So no alias of one file (a bind mount, two mounts of one share, another
// spelling on a file system that ignores case, a path swapped meanwhile)
// can take a file's only copy.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "run/run.h"

Action action = ACT_DELETE;
bool dryrun;
int movefd = -1;

namespace {

unsigned long serial; // private names made, by the acting thread only

std::string privprefix()
{
    static const long pid = (long)getpid();
    char head[48];
    snprintf(head, sizeof head, ".kesprun-%ld-%lu-", pid, serial);
    return head;
}

// A name no one else uses, recognisable, that still tells the file's own.
std::string privname(const std::string &name)
{
    serial++;
    std::string p = privprefix() + name;
    return p.size() > 255 ? p.substr(0, 255) : p;
}

std::string leftover()
{
    return "left under a private name beginning " + privprefix();
}

std::string failed(const char *what, int err)
{
    if (err == EXDEV)
        return "another file system";
    if (err == EINVAL || err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS)
        return "not supported by the file system";
    return std::string(what) + ": " + strerror(err);
}

// The first copy where it was, the very file compared, unchanged.
std::string firstthere(const Held &f)
{
    struct stat now;
    if (fstatat(f.dir, f.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return "the first copy is missing";
    if (!unchanged(f.st, now))
        return "the first copy changed";
    return std::string();
}

// The mount a directory is on: a rename or a link never crosses one, even
// between two mounts of one file system.
uint64_t mountof(int dir)
{
    struct statx sx;
    if (statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
        return sx.stx_mnt_id;
    struct stat st;
    return fstat(dir, &st) == 0 ? (uint64_t)st.st_dev : 0;
}

bool samemount(int a, int b)
{
    return mountof(a) == mountof(b);
}

// Where the bytes of two open files first differ, from off on.
uint64_t partat(int a, int b, uint64_t off)
{
    static char x[1 << 16], y[1 << 16];
    for (;;) {
        ssize_t n = pread(a, x, sizeof x, (off_t)off), m = pread(b, y, sizeof y, (off_t)off);
        ssize_t common = n < m ? n : m, d = 0;
        while (d < common && x[d] == y[d])
            d++;
        if (d < common || n != m || n <= 0)
            return off + (uint64_t)(d > 0 ? d : 0);
        off += (uint64_t)n;
    }
}

// What a private name holds is the later copy compared.
bool holds(const Held &h, const std::string &name)
{
    struct stat now;
    return fstatat(h.dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && unchanged(h.st, now);
}

// Moved aside, checked, and either handed to go() (which does the act from
// the private name) or put back.
template <class Go> std::string aside(Slot &s, Held &f, Go go)
{
    Held &h = s.h;
    std::string priv = privname(h.name);
    if (renameat2(h.dir, h.name.c_str(), h.dir, priv.c_str(), RENAME_NOREPLACE) != 0)
        return failed(action == ACT_MOVE ? "not moved" : "not deleted", errno);
    hook("renamed", s.line);
    std::string why = holds(h, priv) ? firstthere(f) : "replaced before it could go";
    if (why.empty()) {
        hook("checked", s.line);
        why = go(priv);
        if (why.empty())
            return why;
    }
    if (renameat2(h.dir, priv.c_str(), h.dir, h.name.c_str(), RENAME_NOREPLACE) != 0)
        return leftover();
    return why;
}

std::string erase(Slot &s, Held &f)
{
    return aside(s, f, [&](const std::string &priv) {
        if (unlinkat(s.h.dir, priv.c_str(), 0) == 0)
            return std::string();
        return failed("not deleted", errno);
    });
}

// The directory below --move's that the later copy goes to, made as
// needed, no link followed.
int movedest(const std::string &host, std::string &err)
{
    int fd = dup(movefd);
    size_t at = 1, cut = host.rfind('/');
    while (fd >= 0 && at < cut) {
        size_t end = host.find('/', at);
        std::string part = host.substr(at, end - at);
        at = end + 1;
        int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && mkdirat(fd, part.c_str(), 0777) == 0)
            next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(fd);
        fd = next;
        if (fd < 0)
            err = failed("not moved", e == ELOOP ? ENOTDIR : e);
    }
    return fd;
}

std::string moveunder(Slot &s, Held &f)
{
    if (!samemount(movefd, s.h.dir))
        return "another file system";
    std::string err;
    int dest = movedest(s.h.host, err);
    if (dest < 0)
        return err;
    std::string why = aside(s, f, [&](const std::string &priv) {
        if (renameat2(s.h.dir, priv.c_str(), dest, s.h.name.c_str(), RENAME_NOREPLACE) == 0)
            return std::string();
        return failed("not moved", errno);
    });
    close(dest);
    return why;
}

// The later copy's name given to a new link of the first copy, by an
// exchange, so that the name is never missing; the old file goes once
// checked.
std::string hardlink(Slot &s, Held &f)
{
    Held &h = s.h;
    if (!samemount(f.dir, h.dir))
        return "another file system";
    std::string priv = privname(h.name);
    char self[48];
    snprintf(self, sizeof self, "/proc/self/fd/%d", f.fd);
    // A link of the very file held, not of whatever its name is now.
    int r = linkat(AT_FDCWD, self, h.dir, priv.c_str(), AT_SYMLINK_FOLLOW);
    if (r != 0 && (errno == ENOENT || errno == EACCES || errno == EPERM))
        r = linkat(f.fd, "", h.dir, priv.c_str(), AT_EMPTY_PATH);
    if (r != 0) {
        int e = errno;
        return e == EMLINK ? "the first copy has too many links" : failed("not linked", e);
    }
    if (renameat2(h.dir, priv.c_str(), h.dir, h.name.c_str(), RENAME_EXCHANGE) != 0) {
        int e = errno;
        unlinkat(h.dir, priv.c_str(), 0);
        return failed("not linked", e);
    }
    hook("renamed", s.line);
    std::string why = holds(h, priv) ? firstthere(f) : "replaced before it could go";
    if (why.empty()) {
        hook("checked", s.line);
        if (unlinkat(h.dir, priv.c_str(), 0) == 0)
            return why;
        why = failed("not linked", errno);
    }
    // Back as it was: the old file under its name, the new link gone
    // unless it is the first copy's last.
    if (renameat2(h.dir, priv.c_str(), h.dir, h.name.c_str(), RENAME_EXCHANGE) != 0)
        return leftover();
    struct stat st, now;
    if (fstat(f.fd, &st) != 0 || st.st_nlink < 2 ||
        fstatat(h.dir, priv.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(now, f.st) ||
        unlinkat(h.dir, priv.c_str(), 0) != 0)
        return leftover();
    return why;
}

// The later copy's blocks shared with its first copy's, where the kernel
// finds them equal under its own lock: name, inode, owner, mode and times
// stay.
std::string share(Slot &s, Held &f)
{
    enum : uint64_t { CHUNK = 16u << 20 };
    uint64_t size = (uint64_t)f.st.st_size, off = 0;
    alignas(file_dedupe_range) char room[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)];
    while (off < size) {
        memset(room, 0, sizeof room);
        file_dedupe_range *r = (file_dedupe_range *)room;
        r->src_offset = off;
        r->src_length = size - off < CHUNK ? size - off : CHUNK;
        r->dest_count = 1;
        r->info[0].dest_fd = s.h.fd;
        r->info[0].dest_offset = off;
        if (ioctl(f.fd, FIDEDUPERANGE, r) != 0)
            return failed("not cloned", errno);
        if (r->info[0].status < 0)
            return failed("not cloned", -r->info[0].status);
        if (r->info[0].status == FILE_DEDUPE_RANGE_DIFFERS || r->info[0].bytes_deduped == 0) {
            char why[64];
            snprintf(why, sizeof why, "the bytes differ at offset %llu",
                     (unsigned long long)partat(f.fd, s.h.fd, off));
            return why;
        }
        off += r->info[0].bytes_deduped;
        ncompared += r->info[0].bytes_deduped;
    }
    return firstthere(f);
}

// A dry run's view of the act: what would keep the line, found without
// changing anything.
std::string foresee(Slot &s, Held &f)
{
    if (action == ACT_MOVE && !samemount(movefd, s.h.dir))
        return "another file system";
    if (action == ACT_LINK && !samemount(f.dir, s.h.dir))
        return "another file system";
    if (action == ACT_CLONE) {
        // Sharing no bytes at all tells whether the file system shares.
        file_dedupe_range_info info;
        alignas(file_dedupe_range) char room[sizeof(file_dedupe_range) + sizeof info];
        memset(room, 0, sizeof room);
        file_dedupe_range *r = (file_dedupe_range *)room;
        r->dest_count = 1;
        r->info[0].dest_fd = s.h.fd;
        if (ioctl(f.fd, FIDEDUPERANGE, r) != 0)
            return failed("not cloned", errno);
    }
    return std::string();
}

} // namespace

std::string act(Slot &s, Held &f)
{
    if (dryrun)
        return foresee(s, f);
    switch (action) {
    case ACT_LINK:
        return hardlink(s, f);
    case ACT_CLONE:
        return share(s, f);
    case ACT_MOVE:
        return moveunder(s, f);
    default:
        return erase(s, f);
    }
}

uint64_t freedby(const Slot &s)
{
    return (uint64_t)s.h.st.st_size;
}
