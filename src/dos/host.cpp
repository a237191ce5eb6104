// The POSIX layer: one drive Z: rooted at /, directory searches in byte
// order of names, attributes mapped from file types, modes and names, and
// the keyboard through the terminal when standard input is one.
#include "dos.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const int ZDRIVE = 'Z' - 'A';

// A name that a script line could not carry safely, or that a DOS or
// Windows interpreter would read as another name.
bool unsafe(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || name[len - 1] == ' ' || name[len - 1] == '.')
        return true;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p < 0x20 || *p == 0x7F || strchr("\"*/:<>?\\|", *p))
            return true;
    return false;
}

uint8_t attrof(const char *name, const struct stat &st)
{
    bool dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    uint8_t attr;
    if (S_ISDIR(st.st_mode))
        attr = ATTR_DIR;
    else if (S_ISREG(st.st_mode))
        attr = ATTR_ARCH | ((st.st_mode & S_IWUSR) ? 0 : ATTR_RDONLY);
    else
        attr = ATTR_SYSTEM; // links are never followed, nor special files read
    if (!dots) {
        if (name[0] == '.')
            attr |= ATTR_HIDDEN;
        if (unsafe(name))
            attr |= ATTR_SYSTEM;
    }
    return attr;
}

// DOS date and time words of a modification time, in local time, clamped
// to the range the words can hold.
void stamp(time_t t, uint16_t &date, uint16_t &time)
{
    struct tm tm;
    bool ok = localtime_r(&t, &tm) != nullptr;
    long year = ok ? tm.tm_year + 1900L : (t < 0 ? 0 : 9999);
    if (year < 1980) {
        date = 0x0021;
        time = 0x0000;
    } else if (year > 2107) {
        date = 0xFF9F;
        time = 0xBF7D;
    } else {
        int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec; // a leap second
        date = (uint16_t)(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
        time = (uint16_t)((tm.tm_hour << 11) | (tm.tm_min << 5) | (sec / 2));
    }
}

// One directory search: the names read at find first, sorted, and the
// directory itself, kept open so that entries are examined where they are.
struct Search {
    SearchRec *rec = nullptr; // the record the search fills
    int dirfd = -1;
    uint8_t mask = 0;
    std::vector<std::string> names;
    size_t next = 0;
};

std::vector<Search> searches; // at most one per record: the walk's levels and the file scan
SearchRec *dta;

Search &searchof(SearchRec *rec)
{
    for (Search &s : searches)
        if (s.rec == rec)
            return s;
    searches.emplace_back();
    searches.back().rec = rec;
    return searches.back();
}

void endsearch(Search &s)
{
    if (s.dirfd >= 0)
        close(s.dirfd);
    s.dirfd = -1;
    s.names.clear();
    s.names.shrink_to_fit();
    s.next = 0;
}

bool atroot(int dirfd)
{
    struct stat here, root;
    return fstat(dirfd, &here) == 0 && stat("/", &root) == 0 && here.st_dev == root.st_dev &&
           here.st_ino == root.st_ino;
}

// The next entry of s that the mask lets through, into its record.
int findnext(Search &s)
{
    while (s.next < s.names.size()) {
        const std::string &name = s.names[s.next++];
        struct stat st;
        if (fstatat(s.dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the directory was read
        uint8_t attr = attrof(name.c_str(), st);
        if (attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIR) & ~s.mask)
            continue;
        SearchRec *rec = s.rec;
        rec->attr = attr;
        stamp(st.st_mtime, rec->date, rec->time);
        rec->size = (dossize)st.st_size;
        size_t len = std::min(name.size(), (size_t)NAMECAP - 1);
        memcpy(rec->name, name.data(), len);
        rec->name[len] = '\0';
        return 0;
    }
    endsearch(s);
    return -1;
}

// Whether the current directory may be walked: it can be listed, and its
// absolute path fits a directory string and holds no unsafe name.
bool usable()
{
    DIR *d = opendir(".");
    if (!d)
        return false;
    closedir(d);
    char path[DIRCAP - 3];
    if (!getcwd(path, sizeof path))
        return false;
    for (char *name = strtok(path, "/"); name; name = strtok(nullptr, "/"))
        if (unsafe(name))
            return false;
    return true;
}

// ---- keyboard

bool tty;              // standard input is our terminal, in key-at-a-time mode
struct termios saved;  // its settings before

void restore()
{
    if (tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void onsignal(int sig)
{
    restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Takes the terminal over at start, so that a key typed before the walk
// begins is seen by the first poll. A background run leaves it alone.
struct Keyboard {
    Keyboard()
    {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
            return;
        pid_t fg = tcgetpgrp(STDIN_FILENO); // -1 when it is not our controlling terminal
        if (fg != -1 && fg != getpgrp())
            return;
        const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
        for (int sig : sigs) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
                continue; // keep what the caller asked for, as under nohup
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = onsignal;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
        struct termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_iflag &= ~ICRNL; // Enter arrives as CR, the key that answers no
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tty = true;
        atexit(restore);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
} keyboard;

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
    s.dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dirfd < 0)
        return -1;
    int listfd = dup(s.dirfd);
    DIR *d = listfd < 0 ? nullptr : fdopendir(listfd);
    if (!d) {
        if (listfd >= 0)
            close(listfd);
        endsearch(s);
        return -1;
    }
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            s.names.push_back(e->d_name);
    closedir(d);
    std::sort(s.names.begin(), s.names.end()); // byte order, for repeatable output
    if (!atroot(s.dirfd))
        s.names.insert(s.names.begin(), {".", ".."});
    return findnext(s);
}

int dtanext()
{
    Search &s = searchof(dta);
    if (s.dirfd < 0)
        return -1;
    return findnext(s);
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
    if (!getcwd(buf, DIRCAP - 3)) {
        fputs("Can't read the current directory.\n", stderr);
        exit(1);
    }
    size_t len = strlen(buf);
    memmove(buf, buf + 1, len); // drop the leading '/', keep the NUL
    for (char *p = buf; *p; p++)
        if (*p == '/')
            *p = '\\';
}

int setdir(const char *path)
{
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (chdir(p.c_str()) != 0) {
        if (back >= 0)
            close(back);
        return -1;
    }
    bool ok = usable();
    if (!ok && back >= 0 && fchdir(back) != 0) {
        // Left where it cannot walk; the caller's next move is absolute.
    }
    if (back >= 0)
        close(back);
    return ok ? 0 : -1;
}

int keypoll()
{
    if (!tty)
        return 0;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    unsigned char c;
    return poll(&p, 1, 0) > 0 && read(STDIN_FILENO, &c, 1) == 1;
}

int keyread()
{
    tcflush(STDIN_FILENO, TCIFLUSH);
    unsigned char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n == 0 || errno != EINTR)
            return 'y'; // the terminal is gone: nobody can answer, so stop
    }
}
