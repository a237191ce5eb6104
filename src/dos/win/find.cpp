// Directory searches over FindFirstFileExW: entries in the file system's
// own order, attributes from the entry's bits, names in the script's code
// page, and every entry a script could not name safely a system entry.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "dirutil.h"

#include "dos/dos.h"
#include "dos/common/closing.h"
#include "dos/win/win.h"
#include "dos/win/names.h"
#include "dos/win/progress.h"

namespace {

// One search per record: the walk's levels and the file scan each have
// their own, as DOS keeps the search state in the record.
struct Search {
    SearchRec *rec;
    HANDLE h;
    uint8_t mask;
    WIN32_FIND_DATAW fd;
    // The length of the directory a subdirectory search lists, in UTF-16
    // units: a subdirectory whose path would pass MAX_PATH is not entered.
    size_t dirlen;
};

enum { MAXSEARCH = WALKDEPTH + 2 }; // every level and the file scan
Search searches[MAXSEARCH];
unsigned nsearch;
SearchRec *dta;

Search *searchof(SearchRec *rec)
{
    for (unsigned i = 0; i < nsearch; i++)
        if (searches[i].rec == rec)
            return &searches[i];
    if (nsearch == MAXSEARCH)
        return nullptr;
    Search *s = &searches[nsearch++];
    s->rec = rec;
    s->h = INVALID_HANDLE_VALUE;
    return s;
}

void stop(Search &s)
{
    if (s.h != INVALID_HANDLE_VALUE)
        FindClose(s.h);
    s.h = INVALID_HANDLE_VALUE;
}

bool dots(const wchar_t *n)
{
    return n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'));
}

// Why kesp's walk passes the entry by, as dos/common/closing.h counts it.
// A directory whose name begins with "." is not walked either.
uint8_t passof(DWORD a, const wchar_t *name, bool badname)
{
    if (a & FILE_ATTRIBUTE_DIRECTORY)
        return (a & FILE_ATTRIBUTE_REPARSE_POINT)        ? PASS_LINK
               : (a & FILE_ATTRIBUTE_HIDDEN) || *name == L'.' ? PASS_HIDDENDIR
               : (a & FILE_ATTRIBUTE_SYSTEM)     ? PASS_SYSTEMDIR
               : badname                         ? PASS_NAMEDIR
                                                 : PASS_NONE;
    return (a & FILE_ATTRIBUTE_HIDDEN)          ? PASS_HIDDEN
           : (a & FILE_ATTRIBUTE_SYSTEM)        ? PASS_SYSTEM
           : (a & FILE_ATTRIBUTE_REPARSE_POINT) ? PASS_LINK
           : (a & FILE_ATTRIBUTE_DEVICE)        ? PASS_DEVICE
           : badname                            ? PASS_NAME
           : (a & FILE_ATTRIBUTE_READONLY)      ? PASS_RDONLY
                                                : PASS_NONE;
}

// The entry in s.fd as a find record; false when the mask leaves it out.
// A file scan counts each entry the walk passes by.
bool fill(Search &s)
{
    const WIN32_FIND_DATAW &fd = s.fd;
    DWORD a = fd.dwFileAttributes;
    uint8_t attr = (uint8_t)(a & (ATTR_RDONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIR | ATTR_ARCH));
    SearchRec *rec = s.rec;
    if (dots(fd.cFileName)) {
        memcpy(rec->name, fd.cFileName[1] ? ".." : ".", 3);
    } else {
        // A link, junction or mount point is never followed; a name the
        // script cannot carry is never listed.
        bool badname = unsafe(fd.cFileName, rec->name);
        if (badname || (a & FILE_ATTRIBUTE_REPARSE_POINT))
            attr |= ATTR_SYSTEM;
        if (!(s.mask & ATTR_DIR)) {
            uint8_t kind = passof(a, fd.cFileName, badname);
            if (passby(kind)) {
                char *dir = curdir();
                passfirst(kind, dir, rec->name, '\\');
                free(dir);
            }
        } else if ((attr & (ATTR_DIR | ATTR_HIDDEN | ATTR_SYSTEM)) == ATTR_DIR &&
                   fd.cFileName[0] != L'.') {
            // One to walk: unless its path would not fit.
            if (s.dirlen + 1 + wcslen(fd.cFileName) > MAX_PATH - 2) {
                shutlong(rec->name);
                return false;
            }
        }
    }
    if (attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIR) & ~s.mask)
        return false;
    rec->attr = attr;
    winstamp(fd.ftLastWriteTime, rec->date, rec->time);
    rec->size = ((dossize)fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
    return true;
}

int next(Search &s, bool first)
{
    winbreakcheck();
    for (;;) {
        if (!first && !FindNextFileW(s.h, &s.fd)) {
            stop(s);
            return -1;
        }
        first = false;
        if (fill(s)) {
            if (!(s.mask & ATTR_DIR)) { // a file scan's file
                progseen++;
                progtick();
            }
            return 0;
        }
    }
}

} // namespace

int dtaset(SearchRec *rec)
{
    dta = rec;
    return searchof(rec) ? 0 : -1;
}

int dtafirst(const char *pattern, uint8_t attr)
{
    (void)pattern; // always "*.*": every entry
    Search *s = searchof(dta);
    stop(*s);
    s->mask = attr;
    if (attr & ATTR_DIR) {
        const wchar_t *cur = here();
        s->dirlen = wcslen(cur);
        if (cur[s->dirlen - 1] == L'\\')
            s->dirlen--; // a root, "C:\\"
    }
    s->h = FindFirstFileExW(L"*", FindExInfoBasic, &s->fd, FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
    if (s->h == INVALID_HANDLE_VALUE)
        return -1;
    progtick();
    return next(*s, true);
}

int dtanext()
{
    Search *s = searchof(dta);
    if (s->h == INVALID_HANDLE_VALUE)
        return -1;
    return next(*s, false);
}
