// Folders whose copies stay, given by the user and known by their
// identity (folderid), so that a copy under one is found through any path
// the system resolves to it. In each class the first copy under a kept
// folder stays, written as the class's first copy, and the other copies
// under kept folders are kept; every other copy goes as before.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chars.h"
#include "chk/chk.h"

char **keepdirs;
unsigned nkeep;

namespace {

fileid *keepids;

int32_t nextof(int32_t i)
{
    Line l;
    lineget((uint32_t)i, l);
    return l.next;
}

bool iskept(fileid id)
{
    for (unsigned k = 0; k < nkeep; k++)
        if (keepids[k] == id)
            return true;
    return false;
}

// Where the last separator before end is in path, a double-byte
// character's second byte no separator; -1 if none.
int lastsep(const char *path, int end)
{
    int at = -1;
    for (int i = 0; i < end; i++) {
        if (islead((unsigned char)path[i]) && i + 1 < end) {
            i++;
            continue;
        }
        if (path[i] == '\\' || path[i] == '/')
            at = i;
    }
    return at;
}

// Whether one of the folders of path, its own up to its root, is kept;
// a folder whose identity cannot be had may be one, and counts as kept.
// A share's path (\\server\share\...) goes up to the share.
bool folderkept(char *path)
{
    bool unc = (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    int top = -1; // the share's own separator, the last folder looked at
    if (unc) {
        top = 1;
        for (int seps = 0, i = 2; path[i] && seps < 2; i++)
            if (path[i] == '\\' || path[i] == '/') {
                seps++;
                top = i;
            }
    }
    int end = lastsep(path, (int)strlen(path));
    while (end >= 0 && end >= top) {
        // A root keeps its separator: "C:\", "\", "/", a share's.
        bool root = end == 0 || (end == 2 && path[1] == ':') || end == top;
        char c = path[end + root];
        path[end + root] = '\0';
        fileid id;
        bool kept = folderid(path, &id) != 0 || iskept(id);
        path[end + root] = c;
        if (kept)
            return true;
        if (root)
            break;
        end = lastsep(path, end);
    }
    return false;
}

// Out of the class: m, after prev in its chain, kept where it is.
void unlink(int32_t prev, int32_t m, uint8_t also)
{
    Line ml, pl;
    lineget((uint32_t)m, ml);
    int32_t after = ml.next;
    ml.flags &= (uint8_t)~LF_SAME;
    ml.also |= also;
    ml.next = -1;
    lineput((uint32_t)m, ml);
    lineget((uint32_t)prev, pl);
    pl.next = after;
    lineput((uint32_t)prev, pl);
}

} // namespace

bool keepopt(const char *arg)
{
    if (isopt(arg[0]) && (arg[1] | 0x20) == 'k' && !arg[2])
        return true;
#if defined(KESP_POSIX)
    return strcmp(arg, "--keep") == 0;
#else
    return false;
#endif
}

void keepadd(char *dir, int most)
{
    // Known as its folders are when a line's path is cut: with no
    // separator at its end but a root's.
    int n = (int)strlen(dir);
    if (n > 1 && lastsep(dir, n) == n - 1 && !(n == 3 && dir[1] == ':'))
        dir[n - 1] = '\0';
    if (!keepdirs) {
        keepdirs = (char **)malloc((unsigned)most * sizeof *keepdirs);
        keepids = (fileid *)malloc((unsigned)most * sizeof *keepids);
        if (!keepdirs || !keepids)
            nomem();
    }
    fileid id;
    if (folderid(dir, &id) != 0) {
        fprintf(stderr, "%s%s: no such folder to keep.\n", msgprefix, dir);
        exit(2);
    }
    keepdirs[nkeep] = dir;
    keepids[nkeep++] = id;
}

bool underkept(uint32_t i)
{
    static char buf[LINECAP + 1], path[PATHCAP];
    if (!nkeep)
        return false;
    Line l;
    lineget(i, l);
    linetext(l, buf);
    return decodepath(l, buf, path, sizeof path) == 0 && folderkept(path);
}

void keepclasses()
{
    if (!nkeep)
        return;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind != LN_FIRST || l.next < 0)
            continue;
        // The class: this first copy and its proved later copies.
        int32_t stays = underkept(i) ? (int32_t)i : -1;
        int32_t prev = (int32_t)i;
        for (int32_t m = l.next; m >= 0;) {
            int32_t after = nextof(m);
            Line ml;
            lineget((uint32_t)m, ml);
            bool kept = (ml.flags & LF_SAME) && underkept((uint32_t)m);
            if (kept && stays >= 0)
                unlink(prev, m, 0); // kept where it is, out of the class
            else
                prev = m;
            if (kept && stays < 0)
                stays = m;
            m = after;
        }
        if (stays <= (int32_t)i)
            continue;
        // The copy that stays, and every one that goes, the first copy's
        // file among them, proved not to be its folder seen through
        // another drive.
        uint32_t q = (uint32_t)stays;
        if (probepair(q, i)) { // the first copy's file may be the kept one
            for (prev = (int32_t)i; nextof(prev) != stays;)
                prev = nextof(prev);
            unlink(prev, stays, 0);
            continue;
        }
        prev = (int32_t)i;
        for (int32_t m = nextof((int32_t)i); m >= 0;) {
            int32_t after = nextof(m);
            Line ml;
            lineget((uint32_t)m, ml);
            uint8_t also = m != stays && (ml.flags & LF_SAME) ? probepair(q, (uint32_t)m) : 0;
            if (also)
                unlink(prev, m, also);
            else
                prev = m;
            m = after;
        }
        // Written in each other's places: the first line names the copy
        // that stays, the kept folder's line the first copy's file.
        Line ql;
        lineget(i, l);
        lineget(q, ql);
        l.chain = (int32_t)q;
        ql.chain = (int32_t)i;
        lineput(i, l);
        lineput(q, ql);
    }
}

void lineform(uint32_t i, Line &l, char *buf)
{
    lineget(i, l);
    int32_t o = l.chain;
    bool linked = nkeep && o >= 0 &&
                  ((l.kind == LN_FIRST && o > (int32_t)i) ||
                   (l.kind == LN_LATER && (l.flags & LF_GROUPED) && !(l.flags & LF_SHARED) &&
                    o < (int32_t)i));
    if (!linked) {
        linetext(l, buf);
        sethead(l, buf);
        return;
    }
    Line ol;
    lineget((uint32_t)o, ol);
    linetext(ol, buf);
    l.at = ol.at;
    l.len = ol.len;
    l.path = ol.path;
    l.name = ol.name;
    l.also = (uint8_t)(l.also | LA_TURNED); // its head is written as its kind's
    sethead(l, buf);
}
