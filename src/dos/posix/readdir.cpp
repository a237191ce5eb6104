// Reading a host directory into a listing, on the walk's thread or ahead
// of it on another.
#include "dos/posix/readdir.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "dos/posix/entries.h"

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
    if (fstat(fd, &st) != 0)
        return false;
    list.dev = st.st_dev;
    list.ino = st.st_ino;
    // Built in this thread's scratch, then copied at their size: one
    // allocation each, whatever the directory holds.
    static thread_local std::vector<Item> items;
    static thread_local std::string names;
    items.clear();
    names.clear();
    if (!root) {
        for (const char *dots : {".", ".."}) {
            Item it{};
            it.name = (uint32_t)names.size();
            it.len = (uint8_t)strlen(dots);
            it.attr = ATTR_DIR;
            names.append(dots, it.len + 1u);
            items.push_back(it);
        }
    }
    size_t dots = items.size();
    if (!readentries(fd, st, items, names))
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
