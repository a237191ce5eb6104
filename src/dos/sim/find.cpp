// Set DTA, Find First and Find Next over the machine's directories. The
// search state lives in the reserved bytes of the record, as on DOS.
#include <cstring>

#include "chars.h"
#include "dos/sim/machine.h"

using namespace sim;

namespace {

// Where the search state sits in the find record's reserved bytes.
enum : unsigned {
    RES_DRIVE = 0,   // drive number, as DOS keeps it: the drive searched
    RES_MASK = 1,    // attribute mask
    RES_DIR = 2,     // directory node, 4 bytes little-endian
    RES_NEXT = 6,    // index of the next entry to look at, 4 bytes
    RES_MAGIC = 10,  // two bytes saying the record holds a search
};
const uint8_t MAGIC0 = 'K', MAGIC1 = 'S';

// The record the current search writes into; faults without one.
SearchRec *record(const char *call)
{
    if (!M->dta)
        M->fault(std::string(call) + " with no DTA set");
    return M->dta;
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool wanted(uint8_t attr, uint8_t mask)
{
    if (attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIR) & ~mask)
        return false;
    return !(attr & ATTR_VOLUME) || (mask & ATTR_VOLUME);
}

// An entry whose name COMMAND.COM would split is a system entry, as the
// DOS layer reports it.
uint8_t attrof(const Entry &e)
{
    return e.attr | (splitname(e.name.c_str()) ? ATTR_SYSTEM : 0);
}

// Finds the first entry from index from on that the mask lets through, fills
// the record with it and keeps the search's state in the reserved bytes.
int search(SearchRec *r, int drive, int dir, uint32_t from, uint8_t mask)
{
    bool top = M->istop(dir, drive);
    size_t count = M->entrycount(dir, top);
    size_t i = from;
    while (i < count && !wanted(attrof(M->entry(dir, i, top)), mask))
        ++i;
    std::memset(r->reserved, 0, sizeof r->reserved);
    r->reserved[RES_DRIVE] = uint8_t(drive);
    r->reserved[RES_MASK] = mask;
    put32(r->reserved + RES_DIR, uint32_t(dir));
    put32(r->reserved + RES_NEXT, uint32_t(i < count ? i + 1 : count));
    r->reserved[RES_MAGIC] = MAGIC0;
    r->reserved[RES_MAGIC + 1] = MAGIC1;
    if (i >= count)
        return -1;
    Entry e = M->entry(dir, i, top);
    r->attr = attrof(e);
    r->time = e.time;
    r->date = e.date;
    r->size = e.size;
    std::memset(r->name, 0, sizeof r->name);
    std::memcpy(r->name, e.name.data(), e.name.size());
    return 0;
}

} // namespace

int dtaset(SearchRec *rec)
{
    breakcheck();
    if (M->dtafails.count(++M->dtacalls))
        return -1;
    if (!rec)
        M->fault("set DTA with a null record");
    M->dta = rec;
    return 0;
}

int dtafirst(const char *pattern, uint8_t attr)
{
    breakcheck();
    SearchRec *r = record("find first");
    if (!pattern || std::strcmp(pattern, "*.*") != 0)
        M->fault("find first takes only *.*, not " + escape(pattern ? pattern : "(null)"));
    return search(r, M->current, M->cwd[M->current], 0, attr);
}

int dtanext()
{
    breakcheck();
    SearchRec *r = record("find next");
    const uint8_t *res = r->reserved;
    uint32_t dir = get32(res + RES_DIR);
    int drive = res[RES_DRIVE];
    if (res[RES_MAGIC] != MAGIC0 || res[RES_MAGIC + 1] != MAGIC1 || dir >= M->nodes.size()
        || !M->nodes[dir].isdir() || drive >= 26 || M->root[drive] < 0
        || get32(res + RES_NEXT) > M->entrycount(int(dir), M->istop(int(dir), drive)))
        M->fault("find next on a record that holds no search");
    return search(r, drive, int(dir), get32(res + RES_NEXT), res[RES_MASK]);
}
