// kespchk's driver: reads the script whole, finds each later copy's first
// copy from the files themselves, has every group compared, and writes the
// script again with the unproved later copies as comments and the summary
// recomputed from what still deletes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

char *text;
uint32_t textlen;
Line *lines;
uint32_t nlines;

namespace {

const char usage[] =
    "kespchk version 1.00  Copyright (c) 2026 The kesp authors\n"
    "Usage: kespchk SCRIPT\n"
    "\tWrites SCRIPT again, each later copy that is not proved a true copy\n"
    "\tof its first copy turned into a \"rem kept\" line.\n";

const char *script; // its name, for messages

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "%s: %s\n", script, what);
    exit(1);
}

[[noreturn]] void nomem()
{
    fputs("Memory allocation error.\n", stderr);
    exit(1);
}

void onbreak()
{
    exit(1); // the whole lines written stay; no summary
}

// The script, whole, into text; its lines cut at their line feeds.
void readscript()
{
    SearchRec rec;
    int h = filefind(script, &rec) ? -1 : fileopen(script);
    if (h < 0)
        fail("can't read the script.");
    if ((uint64_t)rec.size >= 0xFFFFFFF0u)
        fail("too large a script.");
    textlen = (uint32_t)rec.size;
    text = (char *)malloc(textlen + 1);
    if (!text)
        nomem();
    uint32_t got = 0;
    while (got < textlen) {
        unsigned want = textlen - got > 0x8000 ? 0x8000 : textlen - got;
        long r = fileread(h, text + got, want);
        if (r <= 0)
            break;
        got += (uint32_t)r;
    }
    fileclose(h);
    if (got != textlen)
        fail("can't read the script.");
    text[textlen] = '\0';
    for (uint32_t i = 0; i < textlen; i++)
        nlines += text[i] == '\n';
    if (textlen && text[textlen - 1] != '\n')
        fail("its last line is not whole: not a complete script.");
    lines = (Line *)calloc(nlines ? nlines : 1, sizeof(Line));
    if (!lines)
        nomem();
    uint32_t at = 0;
    for (uint32_t i = 0; i < nlines; i++) {
        uint32_t end = at;
        while (text[end] != '\n')
            end++;
        if (const char *why = parseline(lines[i], at, end)) {
            fprintf(stderr, "%s:%lu: %s.\n", script, (unsigned long)i + 1, why);
            exit(1);
        }
        text[end] = '\0';
        if (end > at && text[end - 1] == '\r')
            text[end - 1] = '\0';
        at = end + 1;
    }
}

// The summary block is the last five lines, and only there.
void checkshape()
{
    static const uint8_t tail[] = {LN_BLANK, LN_SUMMARY, LN_BLANK, LN_SUMMARY, LN_SUMMARY};
    static const char *const heads[] = {"", "rem File(s)", "", "rem Size", "rem   "};
    bool whole = nlines >= 5;
    for (unsigned k = 0; whole && k < 5; k++) {
        const Line &l = lines[nlines - 5 + k];
        whole = l.kind == tail[k] && memcmp(text + l.at, heads[k], strlen(heads[k])) == 0;
    }
    if (!whole)
        fail("no summary at its end: not a complete script.");
    for (uint32_t i = 0; i + 5 < nlines; i++)
        if (lines[i].kind == LN_BLANK || lines[i].kind == LN_SUMMARY) {
            fprintf(stderr, "%s:%lu: a summary line before the end.\n", script,
                    (unsigned long)i + 1);
            exit(1);
        }
}

enum : unsigned { PATHCAP = 2 * DIRCAP + NAMECAP + 4 };

// Each named file as it is now: there, an ordinary file, under the name
// the script gives, and its size, date and time.
void findfiles()
{
    char path[PATHCAP];
    for (uint32_t i = 0; i < nlines; i++) {
        Line &l = lines[i];
        if (l.kind != LN_FIRST && l.kind != LN_LATER)
            continue;
        SearchRec rec;
        if (decodepath(l, path, sizeof path) || filefind(path, &rec))
            continue;
        const char *name = path + strlen(path);
        while (name > path && name[-1] != '\\')
            name--;
        // Hidden and system files, and what is no file, kesp never names.
        if (strcmp(rec.name, name) != 0 ||
            (rec.attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME | ATTR_DIR)))
            continue;
        l.found = true;
        l.size = rec.size;
        l.date = rec.date;
        l.time = rec.time;
    }
}

bool samename(const Line &a, const Line &b)
{
    return a.nlen == b.nlen && memcmp(text + a.name, text + b.name, a.nlen) == 0;
}

unsigned hashname(const Line &l, unsigned mask)
{
    unsigned h = 0;
    for (uint32_t i = 0; i < l.nlen; i++)
        h = h * 31 + (unsigned char)text[l.name + i];
    return h & mask;
}

// A later copy's first copy: the nearest first copy above it with the same
// name whose file has the same size, date and time.
void findfirsts()
{
    unsigned size = 1024;
    while (size < nlines && size < (1u << 20))
        size <<= 1;
    int32_t *heads = (int32_t *)malloc(size * sizeof(int32_t));
    if (!heads)
        nomem();
    for (unsigned i = 0; i < size; i++)
        heads[i] = -1;
    for (uint32_t i = 0; i < nlines; i++) {
        Line &l = lines[i];
        if (l.kind == LN_FIRST) {
            unsigned b = hashname(l, size - 1);
            l.chain = heads[b];
            heads[b] = (int32_t)i;
        } else if (l.kind == LN_LATER && l.found) {
            for (int32_t f = heads[hashname(l, size - 1)]; f >= 0; f = lines[f].chain) {
                Line &fl = lines[f];
                if (fl.found && samename(fl, l) && fl.size == l.size && fl.date == l.date &&
                    fl.time == l.time) {
                    l.first = f;
                    l.next = fl.next;
                    fl.next = (int32_t)i;
                    break;
                }
            }
        }
    }
    free(heads);
    // Each group's later copies were linked newest first: put them in the
    // script's order, the order they are opened and compared in.
    for (uint32_t i = 0; i < nlines; i++) {
        if (lines[i].kind != LN_FIRST)
            continue;
        int32_t prev = -1, m = lines[i].next;
        while (m >= 0) {
            int32_t after = lines[m].next;
            lines[m].next = prev;
            prev = m;
            m = after;
        }
        lines[i].next = prev;
    }
}

void writeout()
{
    int64_t nlisted = 0, ndups = 0, blisted = 0, bdups = 0, nlater = 0;
    for (uint32_t i = 0; i < nlines; i++) {
        const Line &l = lines[i];
        if (l.kind == LN_BLANK || l.kind == LN_SUMMARY)
            continue;
        if (l.kind == LN_LATER) {
            nlater++;
            if (!l.same) {
                printf("rem kept %s\n", text + l.path);
                outcheck();
                continue;
            }
            ndups++;
            bdups += (int64_t)l.size;
        } else if (l.kind == LN_FIRST) {
            bool deletes = false; // a first copy counts while a later copy of it goes
            for (int32_t m = l.next; m >= 0 && !deletes; m = lines[m].next)
                deletes = lines[m].same;
            if (deletes) {
                nlisted++;
                blisted += (int64_t)l.size;
            }
        }
        printf("%s\n", text + l.at);
        outcheck();
    }
    nlisted += ndups;
    blisted += bdups;
    long long kept = nlisted - ndups, bkept = blisted - bdups;
    printf("\nrem File(s)  %10lld       to %10lld\n"
           "\nrem Size     %10lld bytes to %10lld bytes\n"
           "rem            (%7lldk)     to   (%7lldk)\n",
           (long long)nlisted, kept, (long long)blisted, bkept, (long long)(blisted / 1024),
           bkept / 1024);
    fflush(stdout);
    outcheck();
    int64_t notcopies = nlater - ndups;
    if (notcopies) {
        fprintf(stderr, "%lld of %lld later copies differ from their first copy.\n",
                (long long)notcopies, (long long)nlater);
        exit(1);
    }
}

} // namespace

void outcheck()
{
    if (ferror(stdout)) {
        fputs("Can't write the script.\n", stderr);
        exit(1);
    }
}

int main(int argc, char **argv)
{
    setbreak(onbreak);
    if (argc != 2 || isopt(argv[1][0])) {
        fputs(usage, stdout);
        return 1;
    }
    script = argv[1];
    readscript();
    checkshape();
    findfiles();
    findfirsts();
    uint32_t ngroups = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < nlines; i++)
        if (lines[i].kind == LN_FIRST && lines[i].next >= 0)
            ngroups++;
    int32_t *firsts = (int32_t *)malloc((ngroups ? ngroups : 1) * sizeof(int32_t));
    if (!firsts)
        nomem();
    ngroups = 0;
    for (uint32_t i = 0; i < nlines; i++) {
        if (lines[i].kind != LN_FIRST || lines[i].next < 0)
            continue;
        firsts[ngroups++] = (int32_t)i;
        for (int32_t m = (int32_t)i; m >= 0; m = lines[m].next)
            bytes += (uint64_t)lines[m].size;
    }
    forgroups(firsts, ngroups, bytes);
    writeout();
    return 0;
}
