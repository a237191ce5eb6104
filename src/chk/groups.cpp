// The script read into the store and every later copy tied to its first
// copy, as kespchk and kesprun both take it: the same lines refused, the
// same first copy found for each later copy.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

const char *script;
uint32_t nlines;
int badstatus = 1;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "%s: %s\n", script, what);
    exit(badstatus);
}

[[noreturn]] void failat(uint32_t i, const char *what)
{
    fprintf(stderr, "%s:%lu: %s.\n", script, (unsigned long)i + 1, what);
    exit(badstatus);
}

[[noreturn]] void nomem()
{
    fputs("Memory allocation error.\n", stderr);
    exit(badstatus);
}

// A line's text, into buf (NUL-terminated).
void linetext(const Line &l, char *buf)
{
    textget(l.at, buf, l.len);
    buf[l.len] = '\0';
}

namespace {

char block[4096];

} // namespace

// The script, whole, into the store, in blocks, its lines counted; then
// every line parsed into its record.
void readscript()
{
    SearchRec rec;
    fileid id;
    int h = filefind(script, &rec, &id) ? -1 : fileopen(script);
    if (h < 0)
        fail("can't read the script.");
    if ((uint64_t)rec.size >= 0xFFFFFFF0u)
        fail("too large a script.");
    uint32_t textlen = (uint32_t)rec.size;
    if (!textroom(textlen))
        nomem();
    // The lines are counted first, to give their records room.
    uint32_t got = 0;
    while (got < textlen) {
        unsigned want = textlen - got > sizeof block ? sizeof block : textlen - got;
        long r = fileread(h, block, want);
        if (r <= 0)
            break;
        textput(got, block, (unsigned)r);
        for (long i = 0; i < r; i++)
            nlines += block[i] == '\n';
        got += (uint32_t)r;
    }
    fileclose(h);
    if (got != textlen)
        fail("can't read the script.");
    parsescript(textlen);
}

void parsescript(uint32_t textlen)
{
    static char buf[LINECAP + 1];
    if (!lineroom(nlines))
        nomem();
    // Each line gathered from the blocks into buf, then parsed.
    uint32_t at = 0, i = 0, n = 0;
    for (uint32_t pos = 0; pos < textlen;) {
        unsigned want = textlen - pos > sizeof block ? sizeof block : textlen - pos;
        textget(pos, block, want);
        for (unsigned k = 0; k < want; k++) {
            if (block[k] != '\n') {
                if (n < LINECAP)
                    buf[n] = block[k];
                n++;
                continue;
            }
            if (n > LINECAP)
                failat(i, "a line longer than kesp writes");
            if (n && buf[n - 1] == '\r') // a script written on DOS
                n--;
            Line l;
            l.at = at;
            if (const char *why = parseline(l, buf, n))
                failat(i, why);
            lineput(i++, l);
            at = pos + k + 1;
            n = 0;
        }
        pos += want;
    }
    if (at != textlen)
        fail("its last line is not whole: not a complete script.");
}

// The summary block is the last five lines, and only there.
void checkshape()
{
    static const uint8_t tail[] = {LN_BLANK, LN_SUMMARY, LN_BLANK, LN_SUMMARY, LN_SUMMARY};
    static const char *const heads[] = {"", "rem File(s)", "", "rem Size", "rem   "};
    static char buf[LINECAP + 1];
    bool whole = nlines >= 5;
    for (unsigned k = 0; whole && k < 5; k++) {
        Line l;
        lineget(nlines - 5 + k, l);
        linetext(l, buf);
        whole = l.kind == tail[k] && memcmp(buf, heads[k], strlen(heads[k])) == 0;
    }
    if (!whole)
        fail("no summary at its end: not a complete script.");
    for (uint32_t i = 0; i + 5 < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind == LN_BLANK || l.kind == LN_SUMMARY)
            failat(i, "a summary line before the end");
    }
}

// Each named file as it is now: there, an ordinary file (hidden and system
// files kesp never names), under the name the script gives, and its size,
// date and time.
void findfiles()
{
    static char buf[LINECAP + 1];
    static char path[PATHCAP], name[PATHCAP];
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind != LN_FIRST && l.kind != LN_LATER)
            continue;
        linetext(l, buf);
        SearchRec rec;
        fileid id;
        if (decodepath(l, buf, path, sizeof path) || decodename(l, buf, name, sizeof name) ||
            filefind(path, &rec, &id))
            continue;
        if (strcmp(rec.name, name) != 0 ||
            (rec.attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME | ATTR_DIR)))
            continue;
        l.flags |= LF_FOUND;
        l.id = id;
        l.size = rec.size;
        l.date = rec.date;
        l.time = rec.time;
        lineput(i, l);
    }
}

namespace {

// Chain heads for a hash of the lines: as many as lines on the host, a
// fixed near table on DOS.
#if defined(KESP_NATIVE)
int32_t *chainheads(unsigned &size)
{
    size = 1024;
    while (size < nlines && size < (1u << 20))
        size <<= 1;
    int32_t *heads = (int32_t *)malloc(size * sizeof(int32_t));
    if (!heads)
        nomem();
    for (unsigned i = 0; i < size; i++)
        heads[i] = -1;
    return heads;
}
void freeheads(int32_t *heads)
{
    free(heads);
}
#else
int32_t *chainheads(unsigned &size)
{
    static int32_t heads[1024]; // near memory is scarce
    size = 1024;
    for (unsigned i = 0; i < size; i++)
        heads[i] = -1;
    return heads;
}
void freeheads(int32_t *)
{
}
#endif

} // namespace

// A file that two lines name is no line's to delete: not through two
// overlapping scripts run one after the other, nor a later copy that is
// its first copy under another name (a hard link, a SUBST drive, a path in
// another case). Every line naming it is marked; a marked later copy is
// never proved.
void markshared()
{
    unsigned size;
    int32_t *heads = chainheads(size);
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if ((l.kind != LN_FIRST && l.kind != LN_LATER) || !(l.flags & LF_FOUND))
            continue;
        unsigned b = (unsigned)(l.id ^ (l.id >> 16) ^ (uint64_t)l.id >> 32) & (size - 1);
        for (int32_t o = heads[b]; o >= 0;) {
            Line ol;
            lineget((uint32_t)o, ol);
            if (ol.id == l.id) {
                ol.flags |= LF_SHARED;
                l.flags |= LF_SHARED;
                lineput((uint32_t)o, ol);
            }
            o = ol.same;
        }
        l.same = heads[b];
        heads[b] = (int32_t)i;
        lineput(i, l);
    }
    freeheads(heads);
}

namespace {

unsigned hashname(const char *s, unsigned from, unsigned to, unsigned mask)
{
    unsigned h = 0;
    for (unsigned i = from; i < to; i++)
        h = h * 31 + (unsigned char)s[i];
    return h & mask;
}

} // namespace

// A later copy's first copy: the nearest first copy above it with the same
// name whose file has the same size, date and time.
void findfirsts()
{
    static char buf[LINECAP + 1], other[LINECAP + 1];
    unsigned size;
    int32_t *heads = chainheads(size);
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind != LN_FIRST && !(l.kind == LN_LATER && (l.flags & LF_FOUND) &&
                                    !(l.flags & LF_SHARED)))
            continue;
        linetext(l, buf);
        unsigned end = nameend(l, buf), nlen = end - l.name;
        unsigned b = hashname(buf, l.name, end, size - 1);
        if (l.kind == LN_FIRST) {
            l.chain = heads[b];
            heads[b] = (int32_t)i;
            lineput(i, l);
            continue;
        }
        for (int32_t f = heads[b]; f >= 0;) {
            Line fl;
            lineget((uint32_t)f, fl);
            if ((fl.flags & LF_FOUND) && fl.size == l.size && fl.date == l.date &&
                fl.time == l.time) {
                linetext(fl, other);
                unsigned fend = nameend(fl, other);
                if (fend - fl.name == nlen && memcmp(other + fl.name, buf + l.name, nlen) == 0) {
                    l.next = fl.next;
                    fl.next = (int32_t)i;
                    lineput(i, l);
                    lineput((uint32_t)f, fl);
                    break;
                }
            }
            f = fl.chain;
        }
    }
    freeheads(heads);
    // Each group's later copies were linked newest first: put them in the
    // script's order, the order they are opened and compared in.
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind != LN_FIRST)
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

