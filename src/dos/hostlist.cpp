// Reading a host directory into a listing, on the walk's thread or ahead
// of it on another.
#include "dos/hostlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dos/hostattr.h"
#include "store.h"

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
        if (fstatat(dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the directory was read
        add(e->d_name, attrof(e->d_name, est), &est);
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
