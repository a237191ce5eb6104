// kespchk's driver: reads the script into the store, finds each later
// copy's first copy from the files themselves, has every group compared,
// and writes the script again with the unproved later copies as comments
// and the summary recomputed from what still deletes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

namespace {

const char version[] = "kespchk version 1.00  Copyright (c) 2026 The kesp authors\n";
const char usage[] =
    "Usage: kespchk [-k DIR]... [SCRIPT]\n"
    "\tWrites SCRIPT again, each later copy that is not proved a true copy\n"
    "\tof its first copy turned into a \"rem kept\" line that says why;\n"
    "\tcopies of one name, size and time but other bytes each keep one.\n"
    "\t-k DIR: the copies under DIR stay, and the others of theirs go.\n"
    "\t- or no SCRIPT reads standard input. Status 0: all proved, 1: some\n"
    "\tkept, 2: trouble.\n";

const char license[] = "MIT License: see LICENSE, in the package's documentation.\n";

// Bad options or arguments: the message, then the usage text, on standard
// error.
[[noreturn]] void misuse(const char *fmt, const char *arg = "")
{
    fputs(msgprefix, stderr);
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    fputs(version, stderr);
    fputs(usage, stderr);
    exit(2);
}

// The usage text or the version written: status 0, or 2 when standard
// output did not take it.
int says()
{
    fflush(stdout);
    return ferror(stdout) ? 2 : 0;
}

void onbreak()
{
    probeabort();
    exit(2); // the whole lines written stay; no summary
}

// A kept line: its path as written, and why, in words no interpreter acts
// on in a comment.
void keptline(uint32_t i, const Line &l, char *buf, unsigned *classes)
{
    uint64_t n;
    unsigned c = keptwhy(l, n);
    if (c == KW_UNREAD && !(l.flags & LF_UNREAD) && underkept(i))
        c = KW_KEEP; // out of its class, or never compared
    classes[c]++;
    buf[pathend(l, buf)] = '\0';
    // An unquoted path that needs quotes gets them, as kesp writes it, so
    // that the kept line reads back whole.
    const char *q = QUOTEPATHS && (l.also & LA_SPLIT) ? "\"" : "";
    printf(SCRIPT_KEPT "%s%s%s (", q, buf + l.path, q);
    if (c == KW_UNREAD) // n: the cause, FW_ (0 where its first copy could not be read)
        printf(keptform[c], n == FW_NOFILE   ? ": no such file"
                            : n == FW_DENIED ? ": permission denied"
                            : n == FW_OTHER  ? ": an open or read failed"
                                             : "");
    else
        printf(keptform[c], (unsigned long long)n);
    printf(")\n");
}

void writeout()
{
    static char buf[LINECAP + 1];
    unsigned classes[KW_COUNT] = {};
    int64_t nlisted = 0, ndups = 0, blisted = 0, bdups = 0, nlater = 0;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind == LN_BLANK || l.kind == LN_SUMMARY)
            continue;
        lineform(i, l, buf);
        if (l.kind == LN_LATER) {
            nlater++;
            if (!(l.flags & LF_SAME)) {
                keptline(i, l, buf, classes);
                outcheck();
                continue;
            }
            ndups++;
            bdups += (int64_t)l.size;
        } else if (l.kind == LN_FIRST) {
            bool deletes = false; // a first copy counts while a later copy of it goes
            for (int32_t m = l.next; m >= 0 && !deletes;) {
                Line ml;
                lineget((uint32_t)m, ml);
                deletes = (ml.flags & LF_SAME) != 0;
                m = ml.next;
            }
            if (deletes) {
                nlisted++;
                blisted += (int64_t)l.size;
            }
        }
        printf("%s\n", buf);
        outcheck();
    }
    nlisted += ndups;
    blisted += bdups;
    printsummary(nlisted, ndups, blisted, bdups);
    fflush(stdout);
    outcheck();
    int64_t notcopies = nlater - ndups;
    if (notcopies) {
        fprintf(stderr, "%s%lld of %lld later copies kept:", msgprefix, (long long)notcopies,
                (long long)nlater);
        const char *sep = " ";
        for (unsigned c = 0; c < KW_COUNT; c++)
            if (classes[c]) {
                fprintf(stderr, "%s%u %s", sep, classes[c], keptclass[c][classes[c] > 1]);
                sep = ", ";
            }
        fputs(".\n", stderr);
        exit(1);
    }
}

} // namespace

void outcheck()
{
    if (ferror(stdout)) {
        fprintf(stderr, "%sCan't write the script.\n", msgprefix);
        exit(2);
    }
}

int main(int argc, char **argv)
{
#if defined(KESP_POSIX)
    msgprefix = "kespchk: ";
#endif
    dosinit();
    setbreak(onbreak);
    badstatus = 2;
    splitkept = true;
    wholegroups = true;
    // "-" is standard input, and so is no script unless that is the
    // keyboard. Each -k takes the argument after it as a folder to keep;
    // /?, -h and --help ask for the usage text, --version for the version.
    const char *a = nullptr;
    for (int i = 1; i < argc; i++) {
        char *s = argv[i];
        if (keepopt(s)) {
            if (i + 1 == argc)
                misuse("%s needs a folder.", s);
            keepadd(argv[++i], argc);
        } else if ((isopt(s[0]) && (s[1] == '?' || (s[1] | 0x20) == 'h') && !s[2]) ||
                   strcmp(s, "--help") == 0) {
            fputs(version, stdout);
            fputs(usage, stdout);
            return says();
        } else if (strcmp(s, "--version") == 0) {
            fputs(version, stdout);
            fputs(license, stdout);
            return says();
        } else if (isopt(s[0]) && s[1]) {
            misuse("%s: not an option.", s);
        } else if (a) {
            misuse("one script a run.");
        } else {
            a = s;
        }
    }
    if (!a && stdinterm())
        misuse("no script: give its name, or - to read standard input.");
    script = a ? a : "-";
    readscript();
    checkshape();
    findfiles();
    markshared();
    findfirsts();
    probefolders();
    // What the groups hold, for the progress line.
    uint64_t bytes = 0;
    unsigned later = 0;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (!grouphead(l))
            continue;
        bytes += (uint64_t)l.size;
        for (int32_t m = l.next; m >= 0;) {
            Line ml;
            lineget((uint32_t)m, ml);
            bytes += (uint64_t)ml.size;
            later++;
            m = ml.next;
        }
    }
    forgroups(nlines, bytes, later);
    keepclasses();
    samescript(); // the script written again from the text that was checked
    writeout();
    return 0;
}
