// The walk's moves on POSIX: one drive Z: rooted at /, a current
// directory of the walk's own, held open, and the path it keeps for it.
#include "dos/dos.h"
#include "dos/posix/attr.h"
#include "dos/posix/place.h"
#include "dos/posix/readahead.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

std::string cwd;
bool cwdknown;
unsigned long moves;
unsigned long place;
std::shared_ptr<Listing> entered;
std::shared_ptr<Ahead> claimed;
unsigned long enteredat;

namespace {

const int ZDRIVE = 'Z' - 'A';

// The walk's current directory is its own: the process's never changes
// (nothing would restore it for the user, and none is needed). cur is
// held open; none is the process's directory, until the first move.
Fd cur;

// Whether a path of directory names fits a directory string and holds no
// name a script could not carry.
bool usablepath(const std::string &path)
{
    if (path.size() > DIRMAX)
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
    return cwdok ? to.size() <= DIRMAX && !unsafe(name.c_str()) : usablepath(to);
}

// The directories the walk stepped down from by one name, nearest last,
// held open for its step back up. Below the first MAXUPS levels only their
// device and inode are kept: that step opens ".." and must find the same
// directory. Every other move empties it.
struct Up {
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long place = 0;
};
std::vector<Up> ups;
const size_t MAXUPS = 64; // descriptors held, of the open files a process may have

// How the walk came to a directory: a step down into a subdirectory of
// the last, whose directory is kept for the step back; that step back, to
// the directory kept; or any other move.
enum Step { STEPDOWN, STEPUP, ELSEWHERE };

unsigned long places; // place numbers given

// After a move into the directory open as fd: it is the walk's current
// directory. A step up has set its place already.
void moved(Fd fd, Step step)
{
    entered.reset();
    claimed.reset();
    if (step == STEPDOWN) {
        Up up;
        up.place = place;
        struct stat st;
        if (ups.size() < MAXUPS && cur)
            up.fd = std::move(cur);
        else if (fstatat(curfd(), ".", &st, 0) == 0)
            up.dev = st.st_dev, up.ino = st.st_ino;
        ups.push_back(std::move(up));
    } else if (step == ELSEWHERE)
        ups.clear();
    if (step != STEPUP)
        place = ++places;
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
    if (!lastdir || !cwdknown || lastdir->place != place)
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
    moved(std::make_shared<Dirfd>(fd), ELSEWHERE);
    return 0;
}

#ifdef O_PATH
const int UPFLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
const int UPFLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

} // namespace

int curfd()
{
    return cur ? cur->fd : AT_FDCWD;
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

int setdir(const char *path)
{
    // The walk's own strings, kept from move to move: no allocation a move.
    static std::string p, to;
    p.assign(path);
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
        to.assign(cwd);
        to.resize(to.rfind('/') == 0 ? 1 : to.rfind('/'));
        if (!cwdok && !usablepath(to)) // a usable path's parent is usable
            return -1;
        // Search permission is what backing up needs, as a change of
        // directory would: a parent that cannot be listed is passed through.
        Up back = ups.empty() ? Up() : std::move(ups.back());
        Fd fd = std::move(back.fd);
        if (!fd) {
            int up = openat(curfd(), "..", UPFLAGS);
            if (up < 0)
                return -1; // nothing changes
            fd = std::make_shared<Dirfd>(up);
            struct stat st;
            if (!ups.empty() && (fstat(up, &st) != 0 || st.st_dev != back.dev || st.st_ino != back.ino)) {
                // Moved away while the walk was below it: the rest of its
                // listing would be looked for in another directory.
                fflush(stdout);
                fprintf(stderr, "kesp: can't go back up to %s: a directory was moved while the walk was in it.\n",
                        to.c_str());
                exit(1);
            }
        }
        if (!ups.empty())
            ups.pop_back();
        cwd.assign(to);
        cwdok = true;
        place = back.place ? back.place : ++places;
        moved(std::move(fd), STEPUP);
        return 0;
    }
    // One name, as the walk moves: the path follows without asking, unless
    // the name is a link (the system names where it leads). A directory
    // the walk listed here that is a link now, put there since, is not
    // followed: it could lead out of the tree. One listed was found open
    // to the user by its listing.
    bool listed = metasdir(p);
    to.assign(cwd);
    if (to != "/")
        to += '/';
    to += p;
    std::shared_ptr<Ahead> claim;
    if (listed) {
        // Read ahead: opened as below, and listed, by a worker.
        Fd dir;
        std::shared_ptr<Listing> got;
        if (!stepusable(to, p))
            return -1;
        if (aheadenter(*lastdir, lastdiri, dir, got, claim)) {
            cwd.assign(to);
            cwdok = true;
            moved(std::move(dir), STEPDOWN);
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
    cwd.assign(to);
    cwdok = true;
    moved(std::make_shared<Dirfd>(fd), STEPDOWN);
    claimed = std::move(claim);
    enteredat = moves;
    return 0;
}
