// Reading a host directory into a listing, on the walk's thread or ahead
// of it on another.
#include "dos/posix/readdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "dos/posix/attr.h"
#include "store/store.h"

namespace {

// File systems whose files are the kernel's views, not data: never walked.
const char *const pseudo[] = {
    "proc",     "sysfs",      "devtmpfs", "devpts",   "cgroup",    "cgroup2", "debugfs",
    "tracefs",  "securityfs", "pstore",   "bpf",      "configfs",  "fusectl", "mqueue",
    "hugetlbfs", "binfmt_misc", "autofs", "efivarfs", "selinuxfs", "nsfs",    "rpc_pipefs"};

// Mount id to file system type. Never destroyed: read-ahead threads may
// still list directories while the program ends.
std::mutex &mountmx = *new std::mutex;
std::unordered_map<uint64_t, std::string> &mounts = *new std::unordered_map<uint64_t, std::string>;

// The mount table read again, for a mount not known yet.
void readmounts()
{
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        unsigned long long id;
        const char *dash = strstr(line, " - ");
        char type[256];
        if (sscanf(line, "%llu", &id) == 1 && dash && sscanf(dash + 3, "%255s", type) == 1)
            mounts[id] = type;
    }
    fclose(f);
}

} // namespace

bool ispseudo(const std::string &type)
{
    for (const char *p : pseudo)
        if (type == p)
            return true;
    return false;
}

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

} // namespace

std::string mounttype(int dirfd, const char *name)
{
    struct statx sx;
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return std::string();
    std::lock_guard<std::mutex> lock(mountmx);
    auto it = mounts.find(sx.stx_mnt_id);
    if (it == mounts.end()) {
        readmounts();
        it = mounts.find(sx.stx_mnt_id);
    }
    return it == mounts.end() ? std::string() : it->second;
}

namespace {

#ifdef __linux__
// The directory's entries straight from the system, into a buffer on the
// stack: no second descriptor, no heap buffer, and the descriptor stays
// the caller's.
struct Entries {
    int fd;
    alignas(8) char buf[32768];
    long len = 0, at = 0;
    explicit Entries(int fd) : fd(fd) {}
    const char *next()
    {
        struct dirent64 {
            uint64_t ino;
            int64_t off;
            unsigned short reclen;
            unsigned char type;
            char name[1];
        };
        for (;;) {
            if (at >= len) {
                len = syscall(SYS_getdents64, fd, buf, sizeof buf);
                at = 0;
                if (len <= 0)
                    return nullptr;
            }
            const dirent64 *e = (const dirent64 *)(buf + at);
            at += e->reclen;
            if (e->ino) // an inode of 0: a deleted entry, which the C library skips too
                return e->name;
        }
    }
    bool ok() const { return len >= 0; }
};
#else
// Elsewhere through the C library, on a descriptor of its own.
struct Entries {
    DIR *d;
    explicit Entries(int fd)
    {
        int own = dup(fd);
        d = own < 0 ? nullptr : fdopendir(own);
        if (!d && own >= 0)
            close(own);
    }
    ~Entries()
    {
        if (d)
            closedir(d);
    }
    const char *next()
    {
        struct dirent *e = d ? readdir(d) : nullptr;
        return e ? e->d_name : nullptr;
    }
    bool ok() const { return d != nullptr; }
};
#endif

} // namespace

bool readlisting(int fd, bool root, Listing &list)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    Entries d(fd);
    if (!d.ok())
        return false;
    list.dev = st.st_dev;
    list.ino = st.st_ino;
    // Built in this thread's scratch, then copied at their size: one
    // allocation each, whatever the directory holds.
    static thread_local std::vector<Item> items;
    static thread_local std::string names;
    items.clear();
    names.clear();
    auto add = [&](const char *name, uint8_t attr, const struct stat *est) {
        Item it{};
        it.name = (uint32_t)names.size();
        it.len = (uint8_t)strlen(name);
        it.attr = attr;
        if (est) {
            stamp(est->st_mtime, it.date, it.time);
            it.size = (dossize)est->st_size;
            it.key = entkey(name, it.size, it.date, it.time);
        }
        names.append(name, it.len + 1u);
        items.push_back(it);
    };
    if (!root) {
        add(".", ATTR_DIR, nullptr);
        add("..", ATTR_DIR, nullptr);
    }
    size_t dots = items.size();
    while (const char *name = d.next()) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (strlen(name) > 255 || names.size() > 0xFFFFFF00u)
            continue; // no host file system makes such a name or directory
        struct stat est;
        if (fstatat(fd, name, &est, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
            continue; // gone since the directory was read
        uint8_t attr = attrof(name, est);
        uint8_t shut = 0;
        if (attr == ATTR_DIR && (shut = shutof(fd, name, st, est)) != 0)
            attr |= ATTR_SYSTEM; // shown to the walk as a system directory: not entered
        add(name, attr, &est);
        items.back().shut = shut;
        items.back().pass = passof(name, est, attr);
    }
    if (!d.ok())
        return false;
    // Byte order, for repeatable output.
    const char *base = names.data();
    std::sort(items.begin() + (long)dots, items.end(), [base](const Item &a, const Item &b) {
        return strcmp(base + a.name, base + b.name) < 0;
    });
    list.items.assign(items.begin(), items.end());
    list.names.assign(names);
    if (items.capacity() > 65536) { // a huge directory's scratch goes with it
        std::vector<Item>().swap(items);
        std::string().swap(names);
    }
    list.bytes = sizeof list + list.items.capacity() * sizeof(Item) + list.names.capacity();
    return true;
}

bool walkable(const Listing &list, const Item &it)
{
    return (it.attr & (ATTR_DIR | ATTR_HIDDEN | ATTR_SYSTEM)) == ATTR_DIR &&
           list.nameof(it)[0] != '.';
}
