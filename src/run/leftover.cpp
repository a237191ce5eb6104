// A run killed between the move aside and the act leaves the copy that
// went under a private name, .kesprun-PID-N-NAME, in its directory. A later
// run that finds the line's file gone puts it back under NAME first, when
// PID is no kesprun still running, and then proves and acts as usual.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "run/run.h"

namespace {

std::unordered_map<uint32_t, std::string> asleft; // a dry run's lines: where the file is

// A process still running that may be a kesprun at work.
bool running(long pid)
{
    if (pid == (long)getpid())
        return true;
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH)
        return false;
    char path[48], comm[32] = {0};
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = fopen(path, "re");
    if (!f)
        return true; // there, and no way to tell what it is
    bool ours = fgets(comm, sizeof comm, f) && strncmp(comm, "kesprun", 7) == 0;
    fclose(f);
    return ours;
}

// A private name's process and where the file's own name begins in it.
bool parse(const char *n, long &pid, size_t &rest)
{
    if (strncmp(n, ".kesprun-", 9) != 0)
        return false;
    char *end;
    pid = strtol(n + 9, &end, 10);
    if (end == n + 9 || *end != '-' || pid <= 0)
        return false;
    const char *serial = end + 1;
    strtoul(serial, &end, 10);
    if (end == serial || *end != '-')
        return false;
    rest = (size_t)(end + 1 - n);
    return true;
}

// Each directory's private names of runs no longer running, read once.
std::unordered_map<std::string, std::vector<std::string>> stale;

std::vector<std::string> &staleof(const std::string &dir)
{
    auto it = stale.find(dir);
    if (it != stale.end())
        return it->second;
    std::vector<std::string> &v = stale[dir];
    int path = opendirsafe(dir);
    int fd = path < 0 ? -1 : openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (path >= 0)
        close(path);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        if (fd >= 0)
            close(fd);
        return v;
    }
    while (struct dirent *e = readdir(d)) {
        long pid;
        size_t rest;
        if (parse(e->d_name, pid, rest) && !running(pid))
            v.push_back(e->d_name);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// A private name left for name: the whole name after the prefix, or its
// start where the whole was cut to 255 bytes.
bool leftfor(const std::string &left, const std::string &name)
{
    long pid;
    size_t rest;
    if (!parse(left.c_str(), pid, rest))
        return false;
    std::string own = left.substr(rest);
    return own == name || (left.size() == 255 && name.compare(0, own.size(), own) == 0);
}

} // namespace

void putbacks()
{
    static char buf[LINECAP + 1];
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        std::string p;
        // A first copy's too: one that went as a copy of another in its class.
        if ((l.kind != LN_LATER && l.kind != LN_FIRST) || (l.flags & (LF_FOUND | LF_ODD)) ||
            !hostof(i, p))
            continue;
        size_t cut = p.rfind('/');
        std::string dir = cut == 0 ? "/" : p.substr(0, cut), name = p.substr(cut + 1);
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 || errno != ENOENT)
            continue; // there after all, or no way to tell: as it is
        std::vector<std::string> &lefts = staleof(dir);
        auto it = std::find_if(lefts.begin(), lefts.end(),
                               [&](const std::string &n) { return leftfor(n, name); });
        if (it == lefts.end())
            continue;
        linetext(l, buf);
        unsigned end = pathend(l, buf);
        if (dryrun) {
            asleft[i] = dir + "/" + *it;
            findfile(i, it->c_str());
        } else {
            int d = opendirsafe(dir);
            int r = d < 0 ? -1 : noreplace(d, it->c_str(), d, name.c_str());
            int e = errno;
            if (d >= 0)
                close(d);
            if (r != 0) {
                fprintf(stderr, "kesprun: %.*s: can't put back %s: %s\n", (int)(end - l.path),
                        buf + l.path, it->c_str(), strerror(e));
                continue;
            }
            findfile(i, nullptr);
        }
        fprintf(stderr, "kesprun: %.*s: %s from %s, left by a stopped run.\n",
                (int)(end - l.path), buf + l.path, dryrun ? "would be put back" : "put back",
                it->c_str());
        lefts.erase(it);
    }
}

const std::string *leftoverof(uint32_t i)
{
    if (asleft.empty())
        return nullptr;
    auto it = asleft.find(i);
    return it == asleft.end() ? nullptr : &it->second;
}
