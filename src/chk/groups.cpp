// The script read into the store and every later copy tied to its first
// copy, as kespchk and kesprun both take it: the same lines refused, the
// same first copy found for each later copy.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"
#if defined(KESP_WIN)
#include "dos/winname.h"
#endif

const char *script;
uint32_t nlines;
int badstatus = 1;

const char *stoppednote;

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

// Why a script cannot be opened, in the message's words.
const char *openfailure(int why)
{
    switch (why) {
    case FW_NOFILE:
        return "can't read the script: no such file.";
    case FW_ISDIR:
        return "can't read the script: is a directory.";
    case FW_DENIED:
        return "can't read the script: permission denied.";
    default:
        return "can't read the script.";
    }
}

// A script another program wrote again in an encoding no DOS or Windows
// interpreter runs, as PowerShell's > does.
void checkencoding(uint32_t len)
{
    unsigned char b[3] = {0, 0, 0};
    textget(0, (char *)b, len < 3 ? len : 3);
    if (len >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF) ||
                     (b[0] && !b[1]) || (!b[0] && b[1])))
        fail("a UTF-16 text, as PowerShell writes with >: write the script from CMD, "
             "cmd /c \"kesp ... > dups.bat\".");
    if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        fail("a UTF-8 text with a byte-order mark, as PowerShell writes: write the script from "
             "CMD, cmd /c \"kesp ... > dups.bat\".");
}

} // namespace

// The script, whole, into the store, in blocks, its lines counted; then
// every line parsed into its record. A pipe reads like a file.
void readscript()
{
    int why = FW_OTHER;
    const char *path = script;
    if (path[0] == '-' && !path[1])
        script = "standard input"; // for the messages
    int h = scriptopen(path, &why);
    if (h < 0)
        fail(openfailure(why));
    if (!textroom(0))
        nomem();
    uint32_t got = 0;
    bool failed = false;
    for (;;) {
        long r = fileread(h, block, sizeof block);
        if (r <= 0) {
            failed = r < 0;
            break;
        }
        if (got + (uint32_t)r >= 0xFFFFFFF0u || !textmore(got + (uint32_t)r)) {
            fileclose(h);
            fail("too large a script.");
        }
        textput(got, block, (unsigned)r);
        for (long i = 0; i < r; i++)
            nlines += block[i] == '\n';
        got += (uint32_t)r;
    }
    fileclose(h);
    if (failed)
        fail("can't read the script: a read failed.");
    char last = 0;
    if (got)
        textget(got - 1, &last, 1);
    if (last == 0x1A) // a DOS editor's end of file
        got--;
    if (got == 0)
        fail("empty file: no script.");
    textend(got);
    checkencoding(got);
    parsescript(got);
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
    if (!whole) {
        const char *what = "no summary at its end: not a complete script.";
        if (stoppednote) {
            fprintf(stderr, "%s: %s\n%s", script, what, stoppednote);
            exit(badstatus);
        }
        fail(what);
    }
    for (uint32_t i = 0; i + 5 < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind == LN_BLANK || l.kind == LN_SUMMARY)
            failat(i, "a summary line before the end");
    }
}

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
                                    !(l.flags & LF_SHARED) && !(l.also & LA_SPLIT)))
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
            if (fl.flags & LF_FOUND) {
                linetext(fl, other);
                unsigned fend = nameend(fl, other);
                if (fend - fl.name == nlen && memcmp(other + fl.name, buf + l.name, nlen) == 0) {
                    l.flags |= LF_NAMED;
                    if (fl.size == l.size && fl.date == l.date && fl.time == l.time) {
                        l.flags |= LF_GROUPED;
                        l.next = fl.next;
                        fl.next = (int32_t)i;
                        lineput((uint32_t)f, fl);
                        break;
                    }
                }
            }
            f = fl.chain;
        }
        lineput(i, l);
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
};

const char summaryform[] = "\nrem File(s)  %10lld       to %10lld\n"
                          "\nrem Size     %10lld bytes to %10lld bytes\n"
                          "rem            (%7lldk)     to   (%7lldk)\n";

void printsummary(int64_t nlisted, int64_t ndups, int64_t blisted, int64_t bdups)
{
    long long kept = nlisted - ndups, bkept = blisted - bdups;
    printf(summaryform, (long long)nlisted, kept, (long long)blisted, bkept,
           (long long)(blisted / 1024), bkept / 1024);
}
