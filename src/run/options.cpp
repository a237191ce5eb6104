// kesprun's options and arguments, its usage text and its version.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "run/run.h"

namespace {

const char version[] = "kesprun version 1.00  Copyright (c) 2026 The kesp authors\n";
const char usage[] =
    "Usage: kesprun [-n] [-l | -c | -m DIR] [-k DIR]... [SCRIPT]\n"
    "\tCarries out SCRIPT, a script kesp wrote: each later copy is deleted,\n"
    "\tor linked, cloned or moved, only once it is proved a true copy of a\n"
    "\tfirst copy that stays. Copies of one name, size and time but other\n"
    "\tbytes each keep one. - or no SCRIPT reads standard input.\n"
    "\t-n, --dry-run     prove every line, change nothing\n"
    "\t-l, --link        make each later copy a hard link to its first copy\n"
    "\t-c, --clone       share the first copy's blocks (btrfs, XFS)\n"
    "\t-m, --move DIR    move each later copy under DIR, keeping its path\n"
    "\t-k, --keep DIR    the copies under DIR stay; the others of theirs go\n"
    "\t-h, --help        this text; --version: the version\n";

// Both arguments go to fprintf whatever fmt holds, so a message with fewer %s just ignores the
// rest. It doesn't return: callers need no way out after it.
[[noreturn]] void trouble(const char *fmt, const char *arg = "", const char *more = "")
{
    fputs("kesprun: ", stderr);
    fprintf(stderr, fmt, arg, more);
    fputc('\n', stderr);
    exit(2);
}

// Bad options or arguments: the message, then the usage text (as -h
// writes it), on standard error.
[[noreturn]] void misuse(const char *fmt, const char *arg = "")
{
    fputs("kesprun: ", stderr);
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    fputs(version, stderr);
    fputs(usage, stderr);
    exit(2);
}

} // namespace

// Returns only when the whole command line is good. name then points into argv or at a literal, so
// there is nothing to free.
void options(int argc, char **argv, const char *&name)
{
    // Each long option gives the letter of its short form, so one switch serves both. 'V' is not
    // in the short list below, which leaves -V refused.
    static const struct option longs[] = {
        {"dry-run", no_argument, nullptr, 'n'}, {"link", no_argument, nullptr, 'l'},
        {"clone", no_argument, nullptr, 'c'},   {"move", required_argument, nullptr, 'm'},
        {"keep", required_argument, nullptr, 'k'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},   {nullptr, 0, nullptr, 0}};
    const char *movedir = nullptr;
    int actions = 0;
    // getopt's own messages are off, since the default case writes them.
    opterr = 0;
    // The "+" ends the options at the first other argument: "kesprun a -n" leaves two arguments
    // and is refused as two scripts. at keeps optind from before each call, as getopt_long may
    // have moved past the argument it refuses.
    for (int c, at = optind; (c = getopt_long(argc, argv, "+nlcm:k:h", longs, nullptr)) != -1;
         at = optind) {
        switch (c) {
        case 'n':
            dryrun = true;
            break;
        case 'l':
            action = ACT_LINK;
            actions++;
            break;
        case 'c':
            action = ACT_CLONE;
            actions++;
            break;
        case 'm':
            action = ACT_MOVE;
            movedir = optarg;
            actions++;
            break;
        case 'k':
            // A bad folder ends the run right here. argc is above the number of -k options there
            // can be.
            keepfolder(optarg, argc);
            break;
        case 'h':
            fputs(version, stdout);
            fputs(usage, stdout);
            // stdout is buffered, so a failed write may show only at the flush.
            exit(fflush(stdout) == 0 ? 0 : 2);
        case 'V':
            fputs(version, stdout);
            fputs("MIT License: see LICENSE, in the package's documentation.\n", stdout);
            exit(fflush(stdout) == 0 ? 0 : 2);
        default: {
            // argv[at]: the argument getopt was reading, a long option's
            // whole, or a group of short ones.
            bool islong = at < argc && strncmp(argv[at], "--", 2) == 0;
            // For a missing argument optopt holds the option's letter, in the long form too; an
            // unknown long option leaves it 0.
            if (optopt == 'm')
                misuse("%s needs a directory.", islong ? "--move" : "-m");
            if (optopt == 'k')
                misuse("%s needs a folder.", islong ? "--keep" : "-k");
            if (islong)
                misuse("%s: not an option.", argv[at]);
            // Only the letter refused is named: x in "-nx" gives "-x".
            char opt[3] = {'-', (char)optopt, '\0'};
            misuse("%s: not an option.", opt);
        }
        }
    }
    // Repeats count too, so "-l -l" is refused.
    if (actions > 1)
        misuse("one action a run: -l, -c or -m.");
    if (argc - optind > 1)
        misuse("one script a run.");
    name = optind < argc ? argv[optind] : "-";
    // Only a left-out script is refused at a terminal; a plain "-" still reads from it.
    if (optind == argc && isatty(STDIN_FILENO))
        misuse("no script: give its name, or - to read standard input.");
    if (movedir) {
        // Opened in a dry run too, so a missing DIR shows there. The descriptor stays on this
        // directory even if its path is renamed later.
        movefd = open(movedir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (movefd < 0)
            trouble("%s: can't move into it: %s", movedir, strerror(errno));
    }
}
