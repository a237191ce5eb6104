// The script read into the store, its lines parsed into records and its
// shape checked, as kespchk and kesprun both take it: the same lines
// refused. A store may keep a file's text there and read it again; the
// file must then stay what it was.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

const char *script;
const char *msgprefix = "";
uint32_t nlines;
int badstatus = 1;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "%s%s: %s\n", msgprefix, script, what);
    exit(badstatus);
}

[[noreturn]] void failat(uint32_t i, const char *what)
{
    fprintf(stderr, "%s%s:%lu: %s.\n", msgprefix, script, (unsigned long)i + 1, what);
    exit(badstatus);
}

[[noreturn]] void nomem()
{
    fprintf(stderr, "%sMemory allocation error.\n", msgprefix);
    exit(badstatus);
}

namespace {

char block[4096];
uint32_t textlen;

// The script's file as it was first read, to tell a change.
struct Stamp {
    dossize size;
    uint16_t date, time;
};
const char *scriptpath;
Stamp first;

bool stampof(Stamp &s)
{
    SearchRec rec;
    fileid id;
    if (filefind(scriptpath, &rec, &id))
        return false;
    s.size = rec.size;
    s.date = rec.date;
    s.time = rec.time;
    return true;
}

[[noreturn]] void changed()
{
    fail("the script changed while it was read: check it again.");
}

[[noreturn]] void toolarge()
{
    fail("too large a script for the memory here; check it in parts: run kesp on fewer paths "
         "at a time.");
}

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

// A line's text, into buf (NUL-terminated). A record without its length
// has its line read up to the line end, parsed again and checked to be of
// its kind still.
void linetext(Line &l, char *buf)
{
    if (l.len != LENUNKNOWN) {
        textget(l.at, buf, l.len);
        buf[l.len] = '\0';
        return;
    }
    unsigned want = l.at < textlen && textlen - l.at < LINECAP + 1 ? textlen - l.at : LINECAP + 1;
    if (l.at >= textlen)
        changed();
    textget(l.at, buf, want);
    unsigned n = 0;
    while (n < want && buf[n] != '\n')
        n++;
    if (n == want)
        changed();
    if (n && buf[n - 1] == '\r')
        n--;
    buf[n] = '\0';
    Line t;
    t.at = l.at;
    Line k = l;
    if (l.also & LA_TURNED)
        turn(k);
    if (parseline(t, buf, n) || t.kind != k.kind)
        changed();
    l.len = t.len;
    l.path = t.path;
    l.name = t.name;
}

// The script, whole, through the store, in blocks, its lines counted; then
// every line parsed into its record. A pipe reads like a file.
static void parsescript(uint32_t textlen); // the store's text of nlines lines, parsed

void readscript()
{
    int why = FW_OTHER;
    const char *path = script;
    bool piped = path[0] == '-' && !path[1];
    if (piped)
        script = "standard input"; // for the messages
    int h = scriptopen(path, &why);
    if (h < 0)
        fail(openfailure(why));
    scriptpath = path;
    bool again = !piped && stampof(first);
    if (!textroom(0, h, again))
        toolarge();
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
            toolarge();
        }
        textput(got, block, (unsigned)r);
        for (long i = 0; i < r; i++)
            nlines += block[i] == '\n';
        got += (uint32_t)r;
    }
    if (!textagain())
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
    textlen = got;
    checkencoding(got);
    parsescript(got);
    samescript();
}

void samescript()
{
    Stamp now;
    if (textagain() && (!stampof(now) || now.size != first.size || now.date != first.date ||
                        now.time != first.time))
        changed();
}

static void parsescript(uint32_t len)
{
    static char buf[LINECAP + 1];
    textlen = len;
    if (!lineroom(nlines))
        toolarge();
    // Each line gathered from the blocks into buf, then parsed.
    uint32_t at = 0, i = 0, n = 0;
    for (uint32_t pos = 0; pos < len;) {
        unsigned want = len - pos > sizeof block ? sizeof block : len - pos;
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
    if (at != len)
        fail("its last line is not whole: not a complete script.");
    if (i != nlines) // lines counted in a first read and found in this one
        changed();
}

// The summary block is the last five lines, and only there.
void checkshape()
{
    static const uint8_t tail[] = {LN_BLANK, LN_SUMMARY, LN_BLANK, LN_SUMMARY, LN_SUMMARY};
    static const char *const heads[] = {"", SCRIPT_FILES, "", SCRIPT_SIZE, SCRIPT_KIB};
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
            fprintf(stderr, "%s%s: %s\n", msgprefix, script, what);
            fputs(stoppednote, stderr);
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
