// Directory searches on POSIX: each directory's entries in byte order of
// names, read by the walk or ahead of it, with attributes mapped from file
// types, modes and names.
#include "dos/dos.h"
#include "dos/posix/attr.h"
#include "dos/posix/place.h"
#include "dos/posix/progress.h"
#include "dos/posix/readahead.h"
#include "dos/posix/readdir.h"
#include "dos/posix/shut.h"
#include "dos/common/closing.h"
#include "store/store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef KESP_WALKHOOK
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

const Listing *lastdir;
size_t lastdiri;

namespace {

// The walk searches each directory twice (its files, then its
// subdirectories), so the latest listing serves the second search too, as
// long as the program has not moved since.
struct Search {
    SearchRec *rec = nullptr; // the record the search fills
    std::shared_ptr<const Listing> list;
    uint8_t mask = 0;
    size_t next = 0;
};

std::vector<Search> searches; // at most one per record: the walk's levels and the file scan
SearchRec *dta;
std::shared_ptr<const Listing> latest;

Search &searchof(SearchRec *rec)
{
    for (Search &s : searches)
        if (s.rec == rec)
            return s;
    searches.emplace_back();
    searches.back().rec = rec;
    return searches.back();
}

bool atroot(int fd)
{
    static struct stat root;
    static bool known = stat("/", &root) == 0;
    struct stat st;
    return known && fstat(fd, &st) == 0 && st.st_dev == root.st_dev &&
           st.st_ino == root.st_ino;
}

// Whether the walk can go into this entry of the directory it is in, if
// it is one to walk: a directory whose path would not fit the directory
// string is passed by, and the closing line counts it.
bool deeper(const Listing &list, const Item &it)
{
    if (!cwdknown || cwd.size() + 1 + it.len <= DIRMAX || !walkable(list, it))
        return true;
    shutnote(list.nameof(it), ENAMETOOLONG);
    return false;
}

void endsearch(Search &s)
{
    if (lastdir == s.list.get())
        lastdir = nullptr;
    s.list.reset();
    s.next = 0;
}

// The next entry of s that the mask lets through, into its record.
int findnext(Search &s)
{
    while (s.list && s.next < s.list->items.size()) {
        const Item &it = s.list->items[s.next++];
        if (s.mask & ATTR_DIR) {
            if (it.shut)
                shutnote(s.list->nameof(it), it.shut);
            else if (!deeper(*s.list, it))
                continue;
        } else if (it.pass && passby(it.pass)) {
            // Each directory's file scan meets every entry once.
            passfirst(it.pass, cwdknown ? cwd.c_str() : ".", s.list->nameof(it), '/');
        }
        if (it.attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIR) & ~s.mask)
            continue;
        SearchRec *rec = s.rec;
        rec->attr = it.attr;
        rec->date = it.date;
        rec->time = it.time;
        rec->size = it.size;
        size_t len = std::min((size_t)it.len, (size_t)NAMECAP - 1);
        memcpy(rec->name, s.list->nameof(it), len);
        rec->name[len] = '\0';
        if (!(s.mask & ATTR_DIR)) {
            if ((++progseen & 4095) == 0)
                progtick();
            // A file scan: the registry looks this file up next. The
            // chains of the files after it are fetched meanwhile, a step
            // a file: the head's slot three on, its first entry once that
            // is in, then the entry after it.
            const std::vector<Item> &items = s.list->items;
            enthint(rec, it.key);
            size_t n = items.size();
            if (s.next < n)
                entahead(items[s.next].key, FETCHNEXT);
            if (s.next + 1 < n)
                entahead(items[s.next + 1].key, FETCHENTRY);
            if (s.next + 3 < n)
                entahead(items[s.next + 3].key, FETCHHEAD);
        } else {
            enthint(nullptr, 0); // no file's hash may outlive its record
            lastdir = s.list.get();
            lastdiri = s.next - 1;
        }
        return 0;
    }
    endsearch(s);
    return -1;
}

#ifdef KESP_WALKHOOK
// The test build: the program KESP_WALKHOOK names runs with the directory
// about to be listed, and is waited for, so that a test can look at the
// process or change the tree at that moment.
void walkhook()
{
    const char *prog = getenv("KESP_WALKHOOK");
    if (!prog || !*prog)
        return;
    std::string dir = cwdknown ? cwd : std::string(".");
    char *argv[] = {(char *)prog, (char *)dir.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
}
#else
void walkhook() {}
#endif

} // namespace

int dtaset(SearchRec *rec)
{
    dta = rec;
    return 0;
}

int dtafirst(const char *pattern, uint8_t attr)
{
    (void)pattern; // always "*.*"
    Search &s = searchof(dta);
    endsearch(s);
    s.mask = attr;
    if (latest && latest->moves == moves) {
        s.list = latest;
    } else {
        latest.reset();
        // The read-ahead's listing, taken as the walk stepped in; else the
        // walk reads it, through a descriptor of its own.
        std::shared_ptr<Listing> list;
        if (enteredat == moves)
            list = std::move(entered);
        if (!list) {
            int fd = openat(curfd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return -1;
            Fd dir = std::make_shared<Dirfd>(fd);
            bool root = cwdknown ? cwd == "/" : atroot(fd);
            list = std::make_shared<Listing>();
            if (!readlisting(fd, root, *list))
                return -1;
            if (cwdknown)
                aheadqueue(dir, list, enteredat == moves ? claimed : nullptr);
        }
        pseudocheck(list);
        walkhook();
        list->moves = moves;
        list->place = place;
        s.list = latest = list;
        if (cwdknown)
            progtick(cwd);
    }
    return findnext(s);
}

int dtanext()
{
    return findnext(searchof(dta));
}
