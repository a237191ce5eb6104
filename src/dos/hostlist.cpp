// Reading a host directory into a listing, on the walk's thread or ahead
// of it on another.
#include "dos/hostlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "dos/hostattr.h"
#include "store.h"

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

bool readlisting(int fd, bool root, Listing &list)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    list.dev = st.st_dev;
    list.ino = st.st_ino;
    std::vector<Item> &items = list.items;
    std::string &names = list.names;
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
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (strlen(e->d_name) > 255 || names.size() > 0xFFFFFF00u)
            continue; // no host file system makes such a name or directory
        struct stat est;
        if (fstatat(dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
            continue; // gone since the directory was read
        uint8_t attr = attrof(e->d_name, est);
        uint8_t shut = 0;
        if (attr == ATTR_DIR && (shut = shutof(dirfd(d), e->d_name, st, est)) != 0)
            attr |= ATTR_SYSTEM; // shown to the walk as a system directory: not entered
        add(e->d_name, attr, &est);
        items.back().shut = shut;
    }
    closedir(d);
    // Byte order, for repeatable output.
    const char *base = names.data();
    std::sort(items.begin() + (long)dots, items.end(), [base](const Item &a, const Item &b) {
        return strcmp(base + a.name, base + b.name) < 0;
    });
    items.shrink_to_fit();
    names.shrink_to_fit();
    list.bytes = sizeof list + items.capacity() * sizeof(Item) + names.capacity();
    return true;
}

bool walkable(const Listing &list, const Item &it)
{
    return (it.attr & (ATTR_DIR | ATTR_HIDDEN | ATTR_SYSTEM)) == ATTR_DIR &&
           list.nameof(it)[0] != '.';
}
