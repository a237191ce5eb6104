// A batch's copies split by their bytes, and what each of its lines says
// in the record. The copies that differ from the first copy are compared
// with the first of them, which heads a class when another is its copy,
// and so on until none is left: a file is read again only when it
// differs, so a group of one class costs what it did. In each class one
// copy stays: the first under a kept folder, else the first in the
// script's order; every other goes, proved against it, but those under
// kept folders, which are kept. Where the copy that stays is not its
// class's first line, the two lines' paths change places in the record,
// so that the line naming it is above every line of its class that goes.
#include <stdio.h>
#include <unistd.h>

#include "run/run.h"

namespace {

void drop(Slot &s, const std::string &why)
{
    s.why = why;
    closeheld(s.h);
}

// Not written to since it was opened.
bool still(const Held &h)
{
    struct stat now;
    return fstat(h.fd, &now) == 0 && untouched(h.st, now);
}

long preadfull(int fd, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, (off_t)got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (long)got;
}

// A line not acted on for its proof's reason: a first copy's as it is, a
// later copy's kept with why.
void settle(Slot &s, const std::string &why)
{
    Line l;
    lineget(s.line, l);
    s.names = s.line;
    s.says = l.kind == LN_LATER ? SAY_KEPT : SAY_ASIS;
    s.why = l.kind == LN_LATER ? why : std::string();
}

// The parts of a class c (its lines in the script's order, the first the
// copy the others were compared with); pinned: that one stays.
void assign(const std::vector<Slot *> &c, bool pinned)
{
    if (c.size() < 2)
        return;
    Slot *first = c[0], *stays = first;
    if (!pinned)
        for (Slot *m : c)
            if (m->kept && (m == first || !alias(m->h.st, first->h.st))) {
                stays = m;
                break;
            }
    for (Slot *m : c) {
        m->names = m->line;
        if (m == stays && m == first) {
            m->says = SAY_FIRST;
        } else if (m == stays) { // in first's place: first goes
            m->says = SAY_ACT;
            m->goes = first;
            m->stays = &stays->h;
            m->names = first->line;
        } else if (m == first) { // names the copy that stays
            m->says = SAY_FIRST;
            m->names = stays->line;
        } else if (m->kept) {
            m->says = SAY_KEPT;
            m->why = KEPTHERE;
        } else if (alias(m->h.st, stays->h.st)) {
            settle(*m, "an alias of its first copy");
        } else {
            m->says = SAY_ACT;
            m->goes = m;
            m->stays = &stays->h;
        }
    }
}

} // namespace

void cmpstart(int hf, const int *hs, dossize *at, unsigned k, char *a, char *b)
{
    long n = preadfull(hf, a, CMPBLOCK);
    for (unsigned i = 0; i < k; i++) {
        long r = n < 0 ? -1 : preadfull(hs[i], b, CMPBLOCK);
        if (r < 0) {
            at[i] = CMP_FAILED;
            continue;
        }
        long common = n < r ? n : r, d = 0;
        while (d < common && a[d] == b[d])
            d++;
        at[i] = d == common && n == r ? CMP_SAME : (dossize)d;
    }
}

void classes(Batch &b, char *blocks)
{
    bool full = action != ACT_CLONE || dryrun;
    std::vector<Slot *> rest;
    for (Slot &s : b.slots)
        if (s.h.fd >= 0 && s.at != CMP_SAME)
            rest.push_back(&s);
    while (rest.size() > 1) {
        Slot &d = *rest[0];
        int32_t id = (int32_t)(&d - b.slots.data());
        int fds[CMPBATCH];
        Slot *open[CMPBATCH];
        unsigned k = 0;
        for (size_t i = 1; i < rest.size(); i++) {
            Slot &m = *rest[i];
            if (alias(m.h.st, d.h.st)) {
                drop(m, "an alias of its first copy");
            } else {
                open[k] = &m;
                fds[k++] = m.h.fd;
            }
        }
        rest.clear();
        dossize at[CMPBATCH];
        bool rewound = !full || lseek(d.h.fd, 0, SEEK_SET) == 0;
        for (unsigned i = 0; i < k && full; i++)
            rewound = rewound && lseek(fds[i], 0, SEEK_SET) == 0;
        if (!rewound)
            for (unsigned i = 0; i < k; i++)
                at[i] = CMP_FAILED;
        else if (full)
            cmpfds(d.h.fd, fds, at, k, blocks, blocks + CMPBLOCK);
        else
            cmpstart(d.h.fd, fds, at, k, blocks, blocks + CMPBLOCK);
        if (!still(d.h)) { // the others, with the next of them
            drop(d, "changed while it was compared");
            rest.assign(open, open + k);
            continue;
        }
        for (unsigned i = 0; i < k; i++) {
            Slot &m = *open[i];
            if (!still(m.h)) {
                drop(m, "changed while it was compared");
            } else if (at[i] == CMP_SAME) {
                m.cls = d.cls = id;
            } else if (at[i] == CMP_FAILED) {
                drop(m, "unreadable: a read failed");
            } else {
                rest.push_back(&m);
            }
        }
    }
}

void plan(Batch &b)
{
    Slot &a = b.head;
    a.says = SAY_ASIS;
    a.names = a.line;
    if (!b.fwhy.empty()) {
        for (Slot &s : b.slots)
            settle(s, s.why.empty() ? b.fwhy : s.why);
        return;
    }
    // The first copy stays where another batch of its group needs it, or
    // where its folders cannot be told.
    bool pinned = !b.whole;
    if (keeping()) {
        std::string why = keptat(a.h.dir);
        a.kept = why == KEPTHERE;
        pinned = pinned || (!why.empty() && !a.kept);
        for (Slot &s : b.slots) {
            if (s.h.fd < 0)
                continue;
            why = keptat(s.h.dir);
            if (why == KEPTHERE)
                s.kept = true;
            else if (!why.empty())
                drop(s, why);
        }
    }
    // Each line its proof's reason, or its place in its class: the first
    // copy's, then each other in the script's order (a class whose first
    // slot was dropped since is still one: its copies were each equal to
    // that one).
    std::vector<Slot *> c{&a};
    for (Slot &s : b.slots) {
        if (s.h.fd < 0)
            settle(s, s.why);
        else if (s.at == CMP_SAME)
            c.push_back(&s);
    }
    assign(c, pinned);
    std::vector<bool> seen(b.slots.size());
    for (size_t i = 0; i < b.slots.size(); i++) {
        Slot &s = b.slots[i];
        if (s.h.fd < 0 || s.at == CMP_SAME || seen[i])
            continue;
        c.assign(1, &s);
        for (size_t j = i + 1; j < b.slots.size() && s.cls >= 0; j++) {
            Slot &m = b.slots[j];
            if (m.h.fd >= 0 && m.at != CMP_SAME && m.cls == s.cls) {
                c.push_back(&m);
                seen[j] = true;
            }
        }
        if (c.size() >= 2) {
            assign(c, false);
        } else {
            char why[64];
            snprintf(why, sizeof why, "the bytes differ at offset %llu", (unsigned long long)s.at);
            settle(s, why);
        }
    }
}
