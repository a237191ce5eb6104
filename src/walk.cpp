// The tree walk: every directory below the current one, depth first, files
// before subdirectories, with a keyboard poll between directory entries.
#include <stdio.h>

#include "chars.h"
#include "dirutil.h"
#include "kesp.h"
#include "registry.h"

enum { MAXDEPTH = WALKDEPTH };

// One search record per nesting level; the outermost level uses the last.
static SearchRec dtastack[MAXDEPTH];
static SearchRec *dtatop = dtastack + MAXDEPTH;
static SearchRec filerec; // the file scan's record, shared by every level

static void usedta(SearchRec *rec)
{
    if (dtaset(rec)) {
        fputs("Can't set DTA.\n", stderr);
        quit(1);
    }
}

static void chkkey()
{
    if (!keypoll())
        return;
    for (;;) {
        fputs("Suspended. Abort(y/[n])? ", stderr);
        int key = foldcase(keyread());
        if (key == 'y') {
            fputs("yes.\n", stderr);
            quit(1);
        }
        if (key == 'n' || key == '\r') {
            fputs("no.\n", stderr);
            return;
        }
        fputs("\n", stderr);
    }
}

static void scanfiles()
{
    usedta(&filerec);
    regscan();
    for (int r = dtafirst("*.*", ATTR_ARCH); r == 0; r = dtanext()) {
        if (filerec.attr & (ATTR_RDONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME | ATTR_DIR))
            continue;
        if (regfile(&filerec) != REG_COPY)
            continue;
        listline(duppfx, regdir(), filerec.name);
        totals.blisted += filerec.size;
        totals.bdups += filerec.size;
        totals.nlisted++;
        totals.ndups++;
    }
}

void walkdir()
{
    if (dtatop == dtastack) {
        fputs("Stack overflow.\n", stderr);
        quit(1);
    }
    --dtatop;
    scanfiles();
    usedta(dtatop);
    for (int r = dtafirst("*.*", ATTR_DIR); r == 0; r = dtanext()) {
        chkkey();
        if (dtatop->name[0] != '.' && (dtatop->attr & ATTR_DIR)) {
            enterdir(dtatop->name);
            walkdir();
            usedta(dtatop); // the deeper levels installed their own records
        }
    }
    static char parent[] = "..";
    exchdir(parent); // fails harmlessly at a root
    ++dtatop;
}
