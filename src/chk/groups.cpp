// Every later copy of the script tied to its first copy, as kespchk and
// kesprun both take it: the same first copy found for each later copy.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"
#if defined(KESP_WIN)
#include "dos/win/names.h"
#endif

const char *stoppednote;

// A named file as it is now: there, an ordinary file (hidden and system
// files kesp never names), under the name the script gives (or asname in
// its directory, hidden or not), and its size, date and time.
#if defined(KESP_NATIVE)
#define PERTHREAD thread_local // kesprun looks files up on several threads
#else
#define PERTHREAD
#endif

void findfile(uint32_t i, const char *asname)
{
    static PERTHREAD char buf[LINECAP + 1];
    static PERTHREAD char path[PATHCAP], name[PATHCAP];
    Line l;
    lineget(i, l);
    if (l.kind != LN_FIRST && l.kind != LN_LATER)
        return;
    linetext(l, buf);
    SearchRec rec;
    fileid id;
    if (decodepath(l, buf, path, sizeof path) || decodename(l, buf, name, sizeof name))
        return;
    unsigned hide = ATTR_HIDDEN;
    if (asname) {
        size_t cut = strlen(path), n = strlen(asname);
        while (cut && path[cut - 1] != '\\')
            cut--;
        if (!cut || cut + n >= sizeof path)
            return;
        memcpy(path + cut, asname, n + 1);
        memcpy(name, asname, n + 1);
        hide = 0;
    }
    if (filefind(path, &rec, &id)) {
#if defined(KESP_WIN)
        l.size = notincp(path); // written in another code page than it is read in
        lineput(i, l);
#endif
        return;
    }
    if (strcmp(rec.name, name) != 0)
        return;
    l.flags &= (uint8_t)~(LF_ODD | LF_FOUND);
    if (rec.attr & (hide | ATTR_SYSTEM | ATTR_VOLUME | ATTR_DIR)) {
        l.flags |= LF_ODD;
        lineput(i, l);
        return;
    }
    l.flags |= LF_FOUND;
    l.id = id;
    l.size = rec.size;
    l.date = rec.date;
    l.time = rec.time;
    lineput(i, l);
}

void findfiles()
{
    for (uint32_t i = 0; i < nlines; i++)
        findfile(i, nullptr);
}

// A file that two lines name is no line's to delete: not through two
// overlapping scripts run one after the other, nor a later copy that is
// its first copy under another name (a hard link, a SUBST drive, a path in
// another case). Every line naming it is marked; a marked later copy is
// never proved.
void markshared()
{
    unsigned size = headsopen();
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if ((l.kind != LN_FIRST && l.kind != LN_LATER) || !(l.flags & LF_FOUND))
            continue;
        unsigned b = (unsigned)(l.id ^ (l.id >> 16) ^ (uint64_t)l.id >> 32) & (size - 1);
        for (int32_t o = headget(b); o >= 0;) {
            Line ol;
            lineget((uint32_t)o, ol);
            if (ol.id == l.id) {
                // Each later copy keeps a line that names its file too, for
                // the record (its chain is no first copy's).
                ol.flags |= LF_SHARED;
                l.flags |= LF_SHARED;
                if (ol.kind == LN_LATER && ol.chain < 0)
                    ol.chain = (int32_t)i;
                if (l.kind == LN_LATER && l.chain < 0)
                    l.chain = o;
                lineput((uint32_t)o, ol);
            }
            o = ol.next;
        }
        l.next = headget(b);
        headset(b, (int32_t)i);
        lineput(i, l);
    }
    // The identities' chains went through next, which the groups take.
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.next >= 0) {
            l.next = -1;
            lineput(i, l);
        }
    }
}

namespace {

// FNV-1a over the written name.
uint32_t hashname(const char *s, unsigned from, unsigned to)
{
    uint32_t h = 2166136261u;
    for (unsigned i = from; i < to; i++)
        h = (h ^ (unsigned char)s[i]) * 16777619u;
    return h;
}

} // namespace

// A later copy's first copy: the nearest first copy above it with the same
// name whose file has the same size, date and time. With wholegroups, the
// topmost such first copy, and a first copy below one of its own name,
// size, date and time joins that group too (LF_GROUPED), so that the group
// is every line of the one name, size, date and time, split by its bytes
// later. A first copy keeps its name's hash in id, which no one needs any
// more, so that only a first copy of that hash has its text read.
bool wholegroups;

void findfirsts()
{
    static char buf[LINECAP + 1], other[LINECAP + 1];
    unsigned size = headsopen();
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        bool usable = (l.flags & LF_FOUND) && !(l.flags & LF_SHARED);
        if (l.kind != LN_FIRST && !(l.kind == LN_LATER && usable && !(l.also & LA_SPLIT)))
            continue;
        linetext(l, buf);
        unsigned end = nameend(l, buf), nlen = end - l.name;
        uint32_t h = hashname(buf, l.name, end);
        unsigned b = h & (size - 1);
        int32_t to = -1; // the first copy it goes behind
        Line tl;
        if (l.kind == LN_LATER || (wholegroups && usable)) {
            for (int32_t f = headget(b); f >= 0;) {
                Line fl;
                lineget((uint32_t)f, fl);
                if ((fl.flags & LF_FOUND) && fl.id == h) {
                    linetext(fl, other);
                    unsigned fend = nameend(fl, other);
                    if (fend - fl.name == nlen && memcmp(other + fl.name, buf + l.name, nlen) == 0) {
                        l.flags |= LF_NAMED;
                        if (fl.size == l.size && fl.date == l.date && fl.time == l.time) {
                            to = f;
                            tl = fl;
                            if (!wholegroups)
                                break;
                        }
                    }
                }
                f = fl.chain;
            }
        }
        if (to >= 0) {
            l.flags |= LF_GROUPED;
            l.next = tl.next;
            tl.next = (int32_t)i;
            lineput((uint32_t)to, tl);
        } else if (l.kind == LN_FIRST) {
            l.flags &= (uint8_t)~LF_NAMED;
            l.chain = headget(b);
            l.id = h;
            headset(b, (int32_t)i);
        }
        lineput(i, l);
    }
    // Each group's later copies were linked newest first: put them in the
    // script's order, the order they are opened and compared in.
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind != LN_FIRST || (l.flags & LF_GROUPED))
            continue;
        int32_t prev = -1, m = l.next;
        while (m >= 0) {
            Line ml;
            lineget((uint32_t)m, ml);
            int32_t after = ml.next;
            ml.next = prev;
            lineput((uint32_t)m, ml);
            prev = m;
            m = after;
        }
        l.next = prev;
        lineput(i, l);
    }
}


bool grouphead(const Line &l)
{
    return l.kind == LN_FIRST && l.next >= 0 && !(l.flags & LF_GROUPED);
}

// Each class for one line and for more.
const char *const keptclass[KW_COUNT][2] = {
    {"gone", "gone"},
    {"not an ordinary file", "not ordinary files"},
    {"changed", "changed"},
    {"without its first copy", "without their first copies"},
    {"with other bytes", "with other bytes"},
    {"unreadable", "unreadable"},
    {"named twice", "named twice"},
    {"with a name the interpreter would split", "with names the interpreter would split"},
    {"in one folder seen through two drives", "in folders seen through two drives"},
    {"in a folder where no file can be made", "in folders where no file can be made"},
    {"in a folder not told from its first copy's", "in folders not told from their first copies'"},
    {"not in the code page", "not in the code page"},
    {"under a kept folder", "under kept folders"},
};

unsigned keptwhy(const Line &l, uint64_t &n)
{
    n = 0;
    if (l.also & LA_SPLIT)
        return KW_SPLIT;
    if (l.flags & LF_SHARED) {
        n = (uint64_t)(l.chain >= 0 ? l.chain : 0) + 1;
        return KW_TWICE;
    }
    if (!(l.flags & LF_FOUND)) {
        n = l.flags & LF_ODD ? 0 : (uint64_t)l.size;
        return l.flags & LF_ODD ? KW_ODD : n ? KW_CODEPAGE : KW_GONE;
    }
    if (!(l.flags & LF_GROUPED))
        return l.flags & LF_NAMED ? KW_CHANGED : KW_NOFIRST;
    if (l.also & (LA_FOLDER | LA_NOMAKE | LA_UNTOLD))
        return l.also & LA_FOLDER ? KW_FOLDER : l.also & LA_NOMAKE ? KW_NOMAKE : KW_UNTOLD;
    if (l.flags & LF_DIFFER) {
        n = (uint64_t)l.size;
        return KW_DIFFER;
    }
    if (l.flags & LF_UNREAD)
        n = (uint64_t)l.size;
    return KW_UNREAD;
}

const char *const keptform[KW_COUNT] = {
    "gone",
    "not an ordinary file",
    "changed: no longer the size, date or time of its first copy",
    "the first copy is missing",
    "the bytes differ at offset %llu",
    "unreadable%s",
    "the same file as line %llu",
    "a name the interpreter would split",
    "one folder seen through two drives",
    "no file can be made in its folder",
    "a file made in its folder could not be looked for",
    "not found: the script's bytes are not in code page %llu",
    "under a kept folder",
};

