// A batch proved: its first copy and each other copy opened and checked
// against the group, then their bytes compared from the descriptors that
// the act will use, then those that differ split by their bytes. Nothing
// here changes a file.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dos/posix/attr.h"
#include "run/run.h"

namespace {

// The group's name, size, date and time, as the script's first copy had
// them when it was read.
bool ofgroup(const struct stat &st, const Line &first)
{
    uint16_t date, time;
    stamp(st.st_mtime, date, time);
    return (dossize)st.st_size == first.size && date == first.date && time == first.time;
}

// One file seen through two mounts (two mounts of one share): another
// device, but the same inode number and the same change time to the
// nanosecond, which two files that are copies never share.
bool twin(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string firstwhy(int err)
{
    if (err == ENOENT || err == ENOTDIR)
        return "the first copy is missing";
    return "the first copy: " + openwhy(err);
}

void drop(Slot &s, const std::string &why)
{
    s.why = why;
    closeheld(s.h);
}

// Proved: the first copy and its slots, before the classes.
void proveall(Batch &b, char *blocks)
{
    Line fl;
    lineget(b.first, fl);
    std::string p;
    Held &f = b.head.h;
    int err = hostof(b.first, p) ? openheld(p.c_str(), f) : ENOENT;
    f.line = b.first;
    if (err)
        b.fwhy = firstwhy(err);
    else if (!ofgroup(f.st, fl))
        b.fwhy = "the first copy changed";
    if (!b.fwhy.empty()) {
        closeheld(f);
        return;
    }

    int fds[CMPBATCH];
    Slot *open[CMPBATCH];
    unsigned k = 0;
    for (Slot &s : b.slots) {
        err = hostof(s.line, p) ? openheld(p.c_str(), s.h) : ENOENT;
        s.h.line = s.line;
        if (err) {
            drop(s, openwhy(err));
            continue;
        }
        hook("opened", s.line);
        if (!ofgroup(s.h.st, fl))
            drop(s, "changed: no longer the size, date or time of its first copy");
        else if (alias(s.h.st, f.st))
            drop(s, "an alias of its first copy");
        else {
            fds[k] = s.h.fd;
            open[k++] = &s;
        }
    }
    if (k == 0)
        return;

    // The kernel compares the bytes itself when it shares them: the first
    // block tells the classes apart.
    dossize at[CMPBATCH];
    if (action != ACT_CLONE || dryrun)
        cmpfds(f.fd, fds, at, k, blocks, blocks + CMPBLOCK);
    else
        cmpstart(f.fd, fds, at, k, blocks, blocks + CMPBLOCK);
    // Written to while they were read: what was compared is not what is
    // there, whatever the comparison found.
    struct stat now;
    bool firstsame = fstat(f.fd, &now) == 0 && untouched(f.st, now);
    for (unsigned i = 0; i < k; i++) {
        Slot &s = *open[i];
        if (!firstsame)
            drop(s, "the first copy changed");
        else if (fstat(s.h.fd, &now) != 0 || !untouched(s.h.st, now))
            drop(s, "changed while it was compared");
        else if (at[i] == CMP_FAILED)
            drop(s, "unreadable: a read failed");
        else
            s.at = at[i];
    }
}

} // namespace

bool alias(const struct stat &a, const struct stat &b)
{
    return samefile(a, b) || twin(a, b);
}

void prove(Batch &b, char *blocks)
{
    proveall(b, blocks);
    if (b.fwhy.empty())
        classes(b, blocks);
    plan(b);
}
