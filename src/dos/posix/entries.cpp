// A directory's entries read and each one examined (a stat, its
// attribute, the registry's hash). A directory larger than one read of
// its entries is examined on helper threads while the rest is read: each
// stat may wait for the disk, and one thread through a directory of
// thousands of entries would hold the walk up.
#include "dos/posix/entries.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#else
#include <dirent.h>
#endif

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dos/posix/attr.h"
#include "store/store.h"

namespace {

// Why the walk may not go into this subdirectory, 0 when it may: a mount
// of a pseudo file system, or one the running user cannot enter or list.
// One call a subdirectory; a mount point takes a second.
uint8_t shutof(int dirfd, const char *name, const struct stat &parent, const struct stat &st)
{
    if (st.st_dev != parent.st_dev && ispseudo(mounttype(dirfd, name)))
        return SHUT_PSEUDO;
    if (faccessat(dirfd, name, R_OK | X_OK, AT_EACCESS) != 0)
        return (uint8_t)(errno > 0 && errno < SHUT_PSEUDO ? errno : EACCES);
    return 0;
}

// One entry of the directory open as fd, onto items and names; nothing
// for "." and "..", for a name no host file system makes, or for an
// entry gone since the directory was read.
void examine(int fd, const struct stat &dir, const char *name, std::vector<Item> &items,
             std::string &names)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return;
    size_t len = strlen(name);
    if (len > 255)
        return;
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
        return;
    Item it{};
    it.name = (uint32_t)names.size();
    it.len = (uint8_t)len;
    it.attr = attrof(name, st);
    if (it.attr == ATTR_DIR && (it.shut = shutof(fd, name, dir, st)) != 0)
        it.attr |= ATTR_SYSTEM; // shown to the walk as a system directory: not entered
    it.pass = passof(name, st, it.attr);
    stamp(st.st_mtime, it.date, it.time);
    it.size = (dossize)st.st_size;
    it.key = entkey(name, it.size, it.date, it.time);
    names.append(name, len + 1);
    items.push_back(it);
}

// The entries of one read, examined apart and joined on in order.
struct Batch {
    std::vector<char> raw; // as the system gave them
    std::vector<Item> items;
    std::string names;
};

// Appends a batch's entries, their names' places moved to follow.
bool join(Batch &b, std::vector<Item> &items, std::string &names)
{
    if (names.size() + b.names.size() > 0xFFFFFF00u)
        return false; // no host file system makes such a directory
    uint32_t base = (uint32_t)names.size();
    for (Item &it : b.items) {
        it.name += base;
        items.push_back(it);
    }
    names += b.names;
    std::vector<Item>().swap(b.items); // a huge directory is held twice at most
    std::string().swap(b.names);
    return true;
}

#ifdef __linux__

struct dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Each name of one read of the system's entries; an inode of 0 is a
// deleted entry, which the C library skips too.
template <class F> void eachname(const char *buf, long len, F f)
{
    for (long at = 0; at < len;) {
        const dirent64 *e = (const dirent64 *)(buf + at);
        at += e->reclen;
        if (e->ino)
            f(e->name);
    }
}

// The batches of a directory and the helpers that examine them.
struct Wide {
    int fd;
    const struct stat &dir;
    std::mutex m;
    std::condition_variable more;
    std::deque<Batch> batches; // a deque: a batch stays where it is as more come
    size_t next = 0;           // the first batch no thread has taken
    bool read = false;         // every batch is in
    std::vector<std::thread> helpers;

    Wide(int fd, const struct stat &dir) : fd(fd), dir(dir) {}

    void examineall(Batch &b)
    {
        eachname(b.raw.data(), (long)b.raw.size(),
                 [&](const char *name) { examine(fd, dir, name, b.items, b.names); });
        std::vector<char>().swap(b.raw);
    }

    // Takes and examines batches until every one is taken; helpers wait
    // for more while the directory is still read.
    void help(bool wait)
    {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            if (next == batches.size()) {
                if (read || !wait)
                    return;
                more.wait(g);
                continue;
            }
            Batch &b = batches[next++];
            g.unlock();
            examineall(b);
            g.lock();
        }
    }

    // One more helper, up to the cap; none if the system gives no thread.
    // A helper takes no signal: those are the walk's.
    void hire()
    {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            helpers.emplace_back([this] { help(true); });
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void add(const char *buf, long len)
    {
        std::lock_guard<std::mutex> g(m);
        batches.emplace_back();
        batches.back().raw.assign(buf, buf + len);
        more.notify_one();
    }

    // Every batch examined: what is left here, the rest by the helpers,
    // each done with its last before it ends.
    void finish()
    {
        {
            std::lock_guard<std::mutex> g(m);
            read = true;
            more.notify_all();
        }
        help(false);
        for (std::thread &t : helpers)
            t.join();
    }
};

#endif

} // namespace

#ifdef __linux__

// Helper threads a directory's examination takes at most, beside the
// thread that reads it.
enum { HELPERS = 7 };

// Straight from the system, into a buffer on the stack: no second
// descriptor, no heap buffer, and the descriptor stays the caller's.
bool readentries(int fd, const struct stat &dir, std::vector<Item> &items, std::string &names)
{
    alignas(8) char buf[32768];
    long len = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (len <= 0)
        return len == 0;
    alignas(8) char buf2[32768];
    long len2 = syscall(SYS_getdents64, fd, buf2, sizeof buf2);
    if (len2 < 0)
        return false;
    if (len2 == 0) { // all in one read: examined here
        eachname(buf, len, [&](const char *name) { examine(fd, dir, name, items, names); });
        return true;
    }
#ifdef KESP_SERIAL
    const unsigned cap = 0; // the one-thread build examines every batch itself
#else
    const unsigned cap = HELPERS;
#endif
    Wide w(fd, dir);
    w.add(buf, len);
    w.add(buf2, len2);
    bool ok = true;
    for (;;) {
        if (w.helpers.size() < cap && w.helpers.size() + 1 < w.batches.size())
            w.hire();
        len = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (len <= 0) {
            ok = len == 0;
            break;
        }
        w.add(buf, len);
    }
    w.finish();
    for (Batch &b : w.batches)
        if (!join(b, items, names))
            break;
    return ok;
}

#else

// Elsewhere through the C library, on a descriptor of its own.
bool readentries(int fd, const struct stat &dir, std::vector<Item> &items, std::string &names)
{
    int own = dup(fd);
    DIR *d = own < 0 ? nullptr : fdopendir(own);
    if (!d) {
        if (own >= 0)
            close(own);
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        if (names.size() > 0xFFFFFF00u)
            continue;
        examine(fd, dir, e->d_name, items, names);
    }
    closedir(d);
    return true;
}

#endif
