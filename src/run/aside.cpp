// What every act shares: the later copy's private name, renames that never
// replace a file (where the kernel's rename flags are missing too, as on
// network shares and FUSE), and the checks made from the descriptors held
// right before and after the move aside.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "run/run.h"

namespace {

std::atomic<unsigned long> serial{0}; // private names made

// The devices whose file system refused a rename flag: EINVAL, or no
// such call. Few, so a short list looked through without a lock.
enum : unsigned { NODEVS = 32 };
std::atomic<uint64_t> noflagdev[NODEVS];
std::atomic<unsigned> nnoflag{0};

uint64_t devof(int dir)
{
    struct stat st;
    return fstat(dir, &st) == 0 ? (uint64_t)st.st_dev + 1 : 0;
}

bool noflags(uint64_t dev)
{
    unsigned n = nnoflag.load(std::memory_order_acquire);
    for (unsigned i = 0; i < n && i < NODEVS; i++)
        if (noflagdev[i].load(std::memory_order_relaxed) == dev)
            return true;
    return false;
}

void marknoflags(uint64_t dev)
{
    if (noflags(dev))
        return;
    unsigned i = nnoflag.load();
    if (i < NODEVS) {
        noflagdev[i].store(dev, std::memory_order_relaxed);
        nnoflag.store(i + 1, std::memory_order_release);
    }
}

bool unsupported(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// dir's file system refused a rename flag before; its device looked up
// only once some file system has.
bool refused(int dir)
{
    return nnoflag.load(std::memory_order_acquire) && noflags(devof(dir));
}

} // namespace

std::string privname(const std::string &name)
{
    static const long pid = (long)getpid();
    char head[48];
    snprintf(head, sizeof head, ".kesprun-%ld-%lu-", pid, ++serial);
    std::string p = head + name;
    return p.size() > 255 ? p.substr(0, 255) : p;
}

std::string leftover(const std::string &priv)
{
    size_t n = priv.find('-', 9);                            // after the PID
    n = n == std::string::npos ? n : priv.find('-', n + 1); // after the serial
    return "left under a private name beginning " + priv.substr(0, n == std::string::npos ? n : n + 1);
}

std::string failed(const char *what, int err)
{
    if (err == EXDEV)
        return "another file system";
    if (unsupported(err) || err == ENOTTY)
        return "not supported by the file system";
    return std::string(what) + ": " + strerror(err);
}

int noreplace(int fromdir, const char *from, int todir, const char *to)
{
    if (!refused(todir)) {
        if (renameat2(fromdir, from, todir, to, RENAME_NOREPLACE) == 0)
            return 0;
        if (!unsupported(errno))
            return -1;
        marknoflags(devof(todir));
    }
    // No flags: a name first seen absent, through the same held directory.
    // Private names are this run's own, so nothing else makes one meanwhile.
    struct stat st;
    if (fstatat(todir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return renameat(fromdir, from, todir, to);
}

bool exchanges(int dir)
{
    return !refused(dir);
}

void noexchange(int dir)
{
    marknoflags(devof(dir));
}

namespace {

bool sametime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Each first copy's change times, by its line, as the run's own acts
// (a link of it) set them one after another: a proof that saw any of
// them saw the file as it is, if the last is its change time now.
std::unordered_map<uint32_t, std::vector<struct timespec>> own;
std::mutex ownmx;

bool asleft(const Held &h, const struct stat &now)
{
    if (untouched(h.st, now))
        return true;
    if (!unchanged(h.st, now))
        return false;
    std::lock_guard<std::mutex> lock(ownmx);
    auto it = own.find(h.line);
    if (it == own.end() || !sametime(it->second.back(), now.st_ctim))
        return false;
    for (const struct timespec &t : it->second)
        if (sametime(t, h.st.st_ctim))
            return true;
    return false;
}

} // namespace

void actedon(const Held &f, const struct timespec &before)
{
    struct stat now;
    if (fstat(f.fd, &now) != 0)
        return;
    std::lock_guard<std::mutex> lock(ownmx);
    std::vector<struct timespec> &v = own[f.line];
    if (v.empty() || !sametime(v.back(), before))
        v.assign(1, before);
    v.push_back(now.st_ctim);
}

std::string fresh(const Held &h, const char *why, struct stat *seen)
{
    struct stat now;
    if (fstat(h.fd, &now) != 0 || !asleft(h, now))
        return why;
    if (seen)
        *seen = now;
    return std::string();
}

std::string firstthere(const Held &f, const struct stat *asof, struct stat *seen)
{
    struct stat now;
    if (fstatat(f.dir, f.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return "the first copy is missing";
    if (asof ? !samefile(f.st, now) || !untouched(*asof, now) : !asleft(f, now))
        return "the first copy changed";
    if (seen)
        *seen = now;
    return std::string();
}

bool settled(const Held &h, struct stat &now)
{
    return fstat(h.fd, &now) == 0 && unchanged(h.st, now);
}

bool holds(const Held &h, const std::string &name, const struct stat &asof)
{
    struct stat now;
    return fstatat(h.dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && samefile(h.st, now) &&
           untouched(asof, now);
}

std::string notseen(const Held &h, const Held &f, const std::string &priv)
{
    size_t a = h.host.rfind('/'), b = f.host.rfind('/');
    if (a == b && h.host.compare(0, a, f.host, 0, b) == 0)
        return std::string(); // one directory by its path: the name is there by right
    // A name never looked up there before: every client asks afresh.
    struct stat st;
    if (fstatat(f.dir, priv.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return "an alias of its first copy";
    if (errno == ENOENT)
        return std::string();
    return std::string("the first copy's folder: ") + strerror(errno);
}
