// The script's format, which kesp writes and kespchk and kesprun read: the
// heads of its lines and the summary block that ends it. String literals,
// so that a format can be pasted together with them at compile time.
#ifndef KESP_SCRIPT_H
#define KESP_SCRIPT_H

#include <stdint.h>
#include <stdio.h>

#define SCRIPT_FIRST "rem del "  // a first copy: the one that stays
#define SCRIPT_LATER "    del "  // a later copy, deleted by the script
#define SCRIPT_KEPT "rem kept "  // a later copy kespchk could not prove
// The summary block's three lines (each after a blank line but the last).
#define SCRIPT_FILES "rem File(s)  "
#define SCRIPT_SIZE "rem Size     "
#define SCRIPT_KIB "rem            ("

// The summary block: files listed and kept, bytes listed and kept, and
// the two byte counts in KiB.
#define SCRIPT_SUMMARY                                   \
    "\n" SCRIPT_FILES "%10lld       to %10lld\n"         \
    "\n" SCRIPT_SIZE "%10lld bytes to %10lld bytes\n"    \
    SCRIPT_KIB "%7lldk)     to   (%7lldk)\n"

// Writes the summary block to standard output: of nlisted files of
// blisted bytes, ndups later copies of bdups bytes go.
inline void printsummary(int64_t nlisted, int64_t ndups, int64_t blisted, int64_t bdups)
{
    long long kept = nlisted - ndups, bkept = blisted - bdups;
    printf(SCRIPT_SUMMARY, (long long)nlisted, kept, (long long)blisted, bkept,
           (long long)(blisted / 1024), bkept / 1024);
}

#endif
