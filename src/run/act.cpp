// The acts on a proved copy that goes (here the later copy) against the
// copy that stays (the first copy). Each first checks that neither file
// was written since the proof (size, last-write and change time, from the
// descriptors held), then moves the later copy aside to a private name in
// its own directory (or exchanges it there), and goes on only when that
// name holds the file compared, the first copy is still there under its
// own name, unchanged, the private name is not seen through the first
// copy's directory, and the later copy's directory is under no kept
// folder; otherwise it is put back. So no alias of one file (a
// bind mount, two mounts of one share, another spelling on a file system
// that ignores case, a path swapped meanwhile) can take a file's only copy.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "run/run.h"

Action action = ACT_DELETE;
bool dryrun;
int movefd = -1;

namespace {

const char *const LATERCHANGED = "changed since it was proved";
const char *const FIRSTCHANGED = "the first copy changed";

// Moved aside, checked, and either handed to go() (which does the act from
// the private name) or put back.
template <class Go> std::string aside(Slot &s, Held &f, Go go)
{
    Held &h = s.h;
    // The rename sets the later copy's change time: it is checked before.
    // The first copy's is checked after, when the name is checked too.
    std::string why = fresh(h, LATERCHANGED);
    if (!why.empty())
        return why;
    std::string priv = privname(h.name);
    if (noreplace(h.dir, h.name.c_str(), h.dir, priv.c_str()) != 0)
        return failed(action == ACT_MOVE ? "not moved" : "not deleted", errno);
    // Its change time as the rename left it: a write after it shows.
    struct stat moved, fs;
    bool same = settled(h, moved);
    hook("renamed", s.line);
    if (!same)
        why = LATERCHANGED;
    else
        why = holds(h, priv, moved) ? firstthere(f, nullptr, &fs) : "replaced before it could go";
    if (why.empty())
        why = notseen(h, f, priv);
    if (why.empty())
        why = keptat(h.dir); // its directory moved under a kept folder meanwhile
    if (why.empty()) {
        hook("checked", s.line);
        why = go(priv, fs);
        if (why.empty())
            return why;
    }
    if (noreplace(h.dir, priv.c_str(), h.dir, h.name.c_str()) != 0)
        return leftover(priv);
    return why;
}

std::string erase(Slot &s, Held &f)
{
    return aside(s, f, [&](const std::string &priv, const struct stat &) {
        if (unlinkat(s.h.dir, priv.c_str(), 0) == 0)
            return std::string();
        return failed("not deleted", errno);
    });
}

std::string moveunder(Slot &s, Held &f)
{
    if (!samemount(movefd, s.h.dir))
        return "another file system";
    std::string err;
    int dest = movedest(s.h.host, true, err);
    if (dest < 0)
        return err;
    std::string why = aside(s, f, [&](const std::string &priv, const struct stat &) {
        const char *name = s.h.name.c_str();
        if (noreplace(s.h.dir, priv.c_str(), dest, name) != 0)
            return failed("not moved", errno);
        // Moved: the first copy once more, the move undone if it changed
        // (and where it cannot be, moved it stays: nothing was removed).
        std::string after = firstthere(f, nullptr);
        if (!after.empty() && noreplace(dest, name, s.h.dir, priv.c_str()) != 0)
            return std::string();
        return after;
    });
    close(dest);
    return why;
}

// The first copy's file itself linked under name in dir, not whatever its
// name holds now.
int linkfirst(const Held &f, int dir, const char *name)
{
    char self[48];
    snprintf(self, sizeof self, "/proc/self/fd/%d", f.fd);
    int r = linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW);
    if (r != 0 && (errno == ENOENT || errno == EACCES || errno == EPERM))
        r = linkat(f.fd, "", dir, name, AT_EMPTY_PATH);
    return r;
}

std::string linkfailed(int err)
{
    return err == EMLINK ? "the first copy has too many links" : failed("not linked", err);
}

// Where the kernel cannot exchange two names: the later copy moved aside,
// the first copy linked under its name (never replacing a file), then the
// old file removed.
std::string linkaside(Slot &s, Held &f)
{
    return aside(s, f, [&](const std::string &priv, const struct stat &fs) {
        const char *name = s.h.name.c_str();
        if (linkfirst(f, s.h.dir, name) != 0)
            return linkfailed(errno);
        std::string why;
        if (unlinkat(s.h.dir, priv.c_str(), 0) != 0) {
            why = failed("not linked", errno);
            struct stat now;
            if (fstatat(s.h.dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && samefile(now, f.st))
                unlinkat(s.h.dir, name, 0);
        }
        actedon(f, fs.st_ctim);
        return why;
    });
}

// The later copy's name given to a new link of the first copy, by an
// exchange, so that the name is never missing; the old file goes once
// checked.
std::string hardlink(Slot &s, Held &f)
{
    Held &h = s.h;
    if (!samemount(f.dir, h.dir))
        return "another file system";
    if (!exchanges(h.dir))
        return linkaside(s, f);
    // The link and the exchange set both change times: checked before.
    struct stat fs;
    std::string why = fresh(f, FIRSTCHANGED, &fs);
    if (why.empty())
        why = fresh(h, LATERCHANGED);
    if (!why.empty())
        return why;
    std::string priv = privname(h.name);
    if (linkfirst(f, h.dir, priv.c_str()) != 0)
        return linkfailed(errno);
    if (renameat2(h.dir, priv.c_str(), h.dir, h.name.c_str(), RENAME_EXCHANGE) != 0) {
        int e = errno;
        unlinkat(h.dir, priv.c_str(), 0);
        actedon(f, fs.st_ctim);
        if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP)
            return failed("not linked", e);
        noexchange(h.dir);
        return linkaside(s, f);
    }
    // Both change times as the link and the exchange left them.
    struct stat hs, linked;
    bool same = settled(h, hs) && settled(f, linked);
    hook("renamed", s.line);
    if (!same)
        why = "changed while it was linked";
    else
        why = holds(h, priv, hs) ? firstthere(f, &linked) : "replaced before it could go";
    bool firstok = why.empty(); // then every change of its change time since is the run's
    if (why.empty())
        why = notseen(h, f, priv);
    if (why.empty())
        why = keptat(h.dir);
    if (why.empty()) {
        hook("checked", s.line);
        if (unlinkat(h.dir, priv.c_str(), 0) == 0) {
            actedon(f, fs.st_ctim);
            return why;
        }
        why = failed("not linked", errno);
    }
    // Back as it was: the old file under its name, the new link gone
    // unless it is the first copy's last.
    if (renameat2(h.dir, priv.c_str(), h.dir, h.name.c_str(), RENAME_EXCHANGE) != 0)
        return leftover(priv);
    struct stat st, now;
    if (fstat(f.fd, &st) != 0 || st.st_nlink < 2 ||
        fstatat(h.dir, priv.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !samefile(now, f.st) ||
        unlinkat(h.dir, priv.c_str(), 0) != 0)
        return leftover(priv);
    if (firstok)
        actedon(f, fs.st_ctim);
    return why;
}

} // namespace

static uint64_t mountof(int dir)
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

int movedest(const std::string &host, bool make, std::string &err)
{
    int fd = dup(movefd);
    size_t at = 1, cut = host.rfind('/');
    while (fd >= 0 && at < cut) {
        size_t end = host.find('/', at);
        std::string part = host.substr(at, end - at);
        at = end + 1;
        int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && !make) {
            close(fd);
            err.clear(); // made by the run: nothing there to be in the way
            return -1;
        }
        // Made here, or by another act at the same moment.
        if (next < 0 && errno == ENOENT && (mkdirat(fd, part.c_str(), 0777) == 0 || errno == EEXIST))
            next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(fd);
        fd = next;
        if (fd < 0)
            err = failed("not moved", e == ELOOP ? ENOTDIR : e);
    }
    return fd;
}

std::string act(Slot &s, Held &f)
{
    // Under a kept folder now, by a path swapped since the proof: never.
    if (std::string why = keptat(s.h.dir); !why.empty())
        return why;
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
    // Only a file's last link gives its blocks back; a clone frees none.
    if (action == ACT_CLONE)
        return s.shared;
    if (action == ACT_MOVE || s.h.st.st_nlink <= 1)
        return (uint64_t)s.h.st.st_size;
    return 0;
}
