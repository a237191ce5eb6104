// The POSIX layer: one drive Z: rooted at /, directory searches in byte
// order of names, attributes mapped from file types, modes and names (the
// keyboard is dos/posix/keys.cpp's).
#include "dos/dos.h"
#include "dos/posix/readahead.h"
#include "dos/posix/attr.h"
#include "dos/posix/readdir.h"
#include "dos/posix/progress.h"
#include "store/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

namespace {

const int ZDRIVE = 'Z' - 'A';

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
unsigned long moves; // successful changes of directory so far
// The walk's current directory is its own: the process's never changes
// (nothing would restore it for the user, and none is needed). cur is
// held open; none is the process's directory, until the first move.
Fd cur;

int curfd()
{
    return cur ? cur->fd : AT_FDCWD;
}

// What the walk's last step into a subdirectory found of the read-ahead:
// the listing it took, or the directory it claimed to read itself.
std::shared_ptr<Listing> entered;
std::shared_ptr<Ahead> claimed;
unsigned long enteredat; // the move it is of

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

// The working directory as the walk keeps it: an absolute path, updated
// for the moves the walk makes and read back from the system otherwise.
std::string cwd;
bool cwdknown;

// Subdirectories the walk passed by, closed to the user or pseudo file
// systems; after a complete run one line tells of them.
unsigned long nshut;
std::string firstshut;

// The first one's path and reason kept: a name in the current directory,
// or (name empty) the current directory itself.
void shutnote(const char *name, uint8_t shut)
{
    if (nshut++ > 0)
        return;
    std::string dir = cwdknown ? cwd : std::string(".");
    std::string path = !*name ? dir : (dir == "/" ? dir : dir + "/") + name;
    std::string why;
    if (shut == SHUT_PSEUDO) {
        std::string type = mounttype(AT_FDCWD, path.c_str());
        why = "a " + (type.empty() ? std::string("pseudo") : type) + " file system";
    } else {
        why = strerror(shut);
    }
    firstshut = path + " (" + why + ")";
}

// A path argument on a pseudo file system is not walked either: its
// directory lists nothing. Asked only where the walk reaches another
// device, as at the top of an argument.
dev_t lastdev;
bool lastpseudo;

void pseudocheck(std::shared_ptr<Listing> &list)
{
    if (list->dev != lastdev || !lastdev) {
        lastdev = list->dev;
        lastpseudo = cwdknown && ispseudo(mounttype(AT_FDCWD, cwd.c_str()));
    }
    if (!lastpseudo)
        return;
    auto empty = std::make_shared<Listing>();
    empty->dev = list->dev;
    empty->ino = list->ino;
    for (const Item &it : list->items) // "." and ".." stay
        if (list->nameof(it)[0] == '.' && (it.attr & ATTR_DIR) &&
            (!list->nameof(it)[1] || (list->nameof(it)[1] == '.' && !list->nameof(it)[2]))) {
            Item copy = it;
            copy.name = (uint32_t)empty->names.size();
            empty->names.append(list->nameof(it), it.len + 1u);
            empty->items.push_back(copy);
        }
    if (list->items.size() > empty->items.size())
        shutnote("", SHUT_PSEUDO);
    list = empty;
}

void shutsay(int status, void *)
{
    if (status != 0 || nshut == 0)
        return;
    fflush(stdout);
    if (nshut == 1)
        fprintf(stderr, "kesp: 1 directory could not be read and was not walked: %s\n",
                firstshut.c_str());
    else
        fprintf(stderr, "kesp: %lu directories could not be read and were not walked; the first: %s\n",
                nshut, firstshut.c_str());
}

struct Shutsay {
    Shutsay() { on_exit(shutsay, nullptr); }
} shutsayer;

// The subdirectory a search returned last, which the walk enters next;
// its listing is the search's, and forgotten when the search ends.
const Listing *lastdir;
size_t lastdiri;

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
        if (it.shut && (s.mask & ATTR_DIR))
            shutnote(s.list->nameof(it), it.shut);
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
            // A file scan: the registry looks this file up next; the
            // chains of the two after it are fetched meanwhile.
            const std::vector<Item> &items = s.list->items;
            enthint(rec, it.key);
            if (s.next < items.size())
                entahead(items[s.next].key, true);
            if (s.next + 1 < items.size())
                entahead(items[s.next + 1].key, false);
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

// Whether a path of directory names fits a directory string and holds no
// name a script could not carry.
bool usablepath(const std::string &path)
{
    if (path.size() > DIRCAP - 4)
        return false;
    size_t i = 1;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (unsafe(path.substr(i, j - i).c_str()))
            return false;
        i = j + 1;
    }
    return true;
}

// Whether cwd is known to be usable: then a step down by one name needs
// only that name and the length checked.
bool cwdok;

bool stepusable(const std::string &to, const std::string &name)
{
    return cwdok ? to.size() <= DIRCAP - 4 && !unsafe(name.c_str()) : usablepath(to);
}

} // namespace

int dtaset(SearchRec *rec)
{
    dta = rec;
    return 0;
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
        if (cwdknown)
            list->at = cwd;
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

int curdrive()
{
    return ZDRIVE;
}

void seldrive(int drive)
{
    (void)drive; // Z: is the only drive, and always current
}

void getdir(char *buf)
{
    // The walk enters only directories whose path fits; a directory removed
    // under it has no name, and naming it the root would be worse than
    // stopping.
    if (!cwdknown) {
        char path[DIRCAP - 3];
        if (!getcwd(path, sizeof path)) {
            fputs("Can't read the current directory.\n", stderr);
            exit(1);
        }
        cwd = path;
        cwdknown = true;
    }
    memcpy(buf, cwd.c_str() + 1, cwd.size()); // without the leading '/', with the NUL
    for (char *p = buf; *p; p++)
        if (*p == '/')
            *p = '\\';
}

// The directories the walk stepped down from by one name, nearest last,
// held open for its step back up (none where the stack was full: that step
// opens ".." instead). Every other move empties it.
std::vector<Fd> ups;
const size_t MAXUPS = 64; // deeper than the walk goes

// After a move into the directory open as fd: it is the walk's current
// directory. down: a step into one of its subdirectories, whose directory
// is kept for the step back; up: the step back, to the directory kept.
void moved(Fd fd, bool down = false, bool up = false)
{
    entered.reset();
    claimed.reset();
    if (down)
        ups.push_back(ups.size() < MAXUPS ? std::move(cur) : nullptr);
    else if (!up)
        ups.clear();
    cur = std::move(fd);
    moves++;
}

// The absolute path of the directory open as fd, from the system.
bool pathof(int fd, char *buf, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) // removed
        return false;
#ifdef F_GETPATH
    return fcntl(fd, F_GETPATH, buf) == 0 && buf[0] == '/';
#else
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, size - 1);
    if (n <= 0 || buf[0] != '/')
        return false;
    buf[n] = '\0';
    return true;
#endif
}

// Whether name is the subdirectory a search of the directory the walk is
// in returned last: the walk entering it, as listed (and found open to
// the user then).
bool metasdir(const std::string &name)
{
    if (!lastdir || !cwdknown || lastdir->at != cwd)
        return false;
    const Item &it = lastdir->items[lastdiri];
    return it.len == name.size() && memcmp(lastdir->nameof(it), name.data(), it.len) == 0 &&
           walkable(*lastdir, it);
}

// Whether the walk may enter the directory open as fd: a change of
// directory would need search permission on it.
bool enterable(int fd)
{
    return faccessat(fd, ".", X_OK, AT_EACCESS) == 0;
}

// Moves to fd with the path the system gives it, unless that path cannot
// be walked; then nothing changes.
int resolve(int fd)
{
    char buf[PATH_MAX];
    if (!enterable(fd) || !pathof(fd, buf, sizeof buf) || !usablepath(buf)) {
        close(fd);
        return -1;
    }
    cwd = buf;
    cwdknown = true;
    cwdok = true;
    moved(std::make_shared<Dirfd>(fd));
    return 0;
}

#ifdef O_PATH
const int UPFLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
const int UPFLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

int setdir(const char *path)
{
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    // Opening it for reading is what listing it needs.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!cwdknown || p.empty() || p == "." || p.find('/') != std::string::npos) {
        int fd = openat(curfd(), p.c_str(), flags);
        return fd < 0 ? -1 : resolve(fd);
    }
    if (p == "..") {
        // Back up, as the walk does after each directory: to the directory
        // it stepped down from, kept open, or else through "..".
        std::string to = cwd;
        to.resize(to.rfind('/') == 0 ? 1 : to.rfind('/'));
        if (!cwdok && !usablepath(to)) // a usable path's parent is usable
            return -1;
        // Search permission is what backing up needs, as a change of
        // directory would: a parent that cannot be listed is passed through.
        Fd fd = ups.empty() || !ups.back() ? nullptr : std::move(ups.back());
        if (!fd) {
            int up = openat(curfd(), "..", UPFLAGS);
            if (up < 0)
                return -1; // nothing changes
            fd = std::make_shared<Dirfd>(up);
        }
        if (!ups.empty())
            ups.pop_back();
        cwd = to;
        cwdok = true;
        moved(std::move(fd), false, true);
        return 0;
    }
    // One name, as the walk moves: the path follows without asking, unless
    // the name is a link (the system names where it leads). A directory
    // the walk listed here that is a link now, put there since, is not
    // followed: it could lead out of the tree. One listed was found open
    // to the user by its listing.
    bool listed = metasdir(p);
    std::string to = cwd;
    to += to == "/" ? p : "/" + p;
    std::shared_ptr<Ahead> claim;
    if (listed) {
        // Read ahead: opened as below, and listed, by a worker.
        Fd dir;
        std::shared_ptr<Listing> got;
        if (!stepusable(to, p))
            return -1;
        if (aheadenter(*lastdir, lastdiri, dir, got, claim)) {
            cwd = to;
            cwdok = true;
            moved(std::move(dir), true);
            entered = std::move(got);
            enteredat = moves;
            return 0;
        }
    }
    int fd = openat(curfd(), p.c_str(), flags | O_NOFOLLOW);
    if (fd < 0) {
        if (listed)
            return -1;
        fd = openat(curfd(), p.c_str(), flags);
        return fd < 0 ? -1 : resolve(fd);
    }
    if (!stepusable(to, p) || (!listed && !enterable(fd))) {
        close(fd);
        return -1;
    }
    cwd = to;
    cwdok = true;
    moved(std::make_shared<Dirfd>(fd), true);
    claimed = std::move(claim);
    enteredat = moves;
    return 0;
}
