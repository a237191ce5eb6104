// The folder probe: a later copy whose folder is not its first copy's by
// their paths may still be that folder, seen through another drive (two
// mounts of one folder, a network drive of a local one), which no true
// name, volume serial or file ID need show. An empty file of a private
// name made in the later copy's folder and looked for through the first
// copy's tells: seen there, they are one folder, and DEL would delete the
// only copy. Each pair of folders is probed once.
#include <string.h>

#include "chars.h"
#include "chk/chk.h"

#if defined(KESP_POSIX)

// The POSIX build knows a file by device and inode: no probe.
void probefolders()
{
}

void probeabort()
{
}

uint8_t probepair(uint32_t, uint32_t)
{
    return 0;
}

#else

namespace {

#if defined(KESP_NATIVE)
enum : unsigned { SLOTS = 1024 };
#else
enum : unsigned { SLOTS = 32 }; // near memory is scarce
#endif

// A pair of folders probed: a first copy's line and a later copy's that
// name them, and what the probe found (0: two folders).
struct Slot {
    int32_t first, later;
    uint8_t also;
};
Slot slots[SLOTS];

char fdir[PATHCAP], ldir[PATHCAP], odir[PATHCAP], made[PATHCAP], seen[PATHCAP];
int madeh = -1; // the probe's file while it is there

// Line i's folder, its path up to and with the last separator, into out.
bool dirof(uint32_t i, char *out)
{
    static char buf[LINECAP + 1], name[PATHCAP];
    Line l;
    lineget(i, l);
    linetext(l, buf);
    if (decodepath(l, buf, out, PATHCAP) || decodename(l, buf, name, sizeof name))
        return false;
    out[strlen(out) - strlen(name)] = '\0';
    return true;
}

// Two folders' paths equal, ASCII case aside; a double-byte character's
// two bytes compared as they are.
bool samedir(const char *a, const char *b)
{
    for (;;) {
        unsigned char c = (unsigned char)*a, d = (unsigned char)*b;
        if (DBCS && islead(c) && a[1]) {
            if (c != d || a[1] != b[1])
                return false;
            a += 2;
            b += 2;
            continue;
        }
        if (foldcase(c) != foldcase(d))
            return false;
        if (!c)
            return true;
        a++;
        b++;
    }
}

unsigned hashdir(const char *s, unsigned h)
{
    for (; *s; s++)
        h = h * 31 + (unsigned)foldcase((unsigned char)*s);
    return h;
}

// dir and the private name numbered n, into out; false if too long.
bool privname(char *out, const char *dir, unsigned n)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t k = strlen(dir);
    if (k + 13 > PATHCAP)
        return false;
    memcpy(out, dir, k);
    memcpy(out + k, "KESP0000.$$$", 13);
    for (unsigned d = 0; d < 4; d++)
        out[k + 7 - d] = hex[n >> (4 * d) & 15];
    return true;
}

// The probe of the later copy's folder later against the first copy's
// folder first: 0 when they are two folders, else the LA_ mark.
uint8_t probe(const char *later, const char *first)
{
    static unsigned next; // names go on from the last one tried
    for (unsigned tries = 0; tries < 64; tries++) {
        unsigned n = next++ & 0xFFFF;
        if (!privname(made, later, n) || !privname(seen, first, n))
            return LA_NOMAKE;
        if (fileseen(seen) != 0) // taken through the first copy's folder
            continue;
        int h = filemake(made);
        if (h == -2)
            continue;
        if (h < 0)
            return LA_NOMAKE;
        madeh = h;
        int there = fileseen(seen);
        filedrop(h, made);
        madeh = -1;
        return there == 1 ? LA_FOLDER : there == 0 ? 0 : LA_UNTOLD;
    }
    return LA_NOMAKE; // every name tried is taken
}

// The probe's answer for the folders of first copy f and later copy m,
// fdir and ldir, from the cache when the pair was probed.
uint8_t answer(int32_t f, int32_t m)
{
    Slot &s = slots[(hashdir(ldir, hashdir(fdir, 0) * 131) & (SLOTS - 1))];
    if (s.later > 0) { // a later copy's line is never the first
        bool hit = dirof((uint32_t)s.first, odir) && samedir(odir, fdir) &&
                   dirof((uint32_t)s.later, odir) && samedir(odir, ldir);
        if (hit)
            return s.also;
    }
    s.first = f;
    s.later = m;
    s.also = probe(ldir, fdir);
    return s.also;
}

} // namespace

uint8_t probepair(uint32_t first, uint32_t later)
{
    if (!dirof(first, fdir) || !dirof(later, ldir))
        return LA_NOMAKE;
    return samedir(fdir, ldir) ? 0 : answer((int32_t)first, (int32_t)later);
}

void probefolders()
{
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (!grouphead(l) || !dirof(i, fdir))
            continue;
        int32_t prev = -1;
        for (int32_t m = l.next; m >= 0;) {
            Line ml;
            lineget((uint32_t)m, ml);
            int32_t after = ml.next;
            uint8_t also = 0;
            if (!dirof((uint32_t)m, ldir))
                also = LA_NOMAKE;
            else if (!samedir(fdir, ldir))
                also = answer((int32_t)i, m);
            if (!also) {
                prev = m;
                m = after;
                continue;
            }
            // Out of its group: kept, never compared.
            ml.also |= also;
            ml.next = -1;
            lineput((uint32_t)m, ml);
            Line pl;
            uint32_t p = prev < 0 ? i : (uint32_t)prev;
            lineget(p, pl);
            pl.next = after;
            lineput(p, pl);
            m = after;
        }
    }
}

void probeabort()
{
    int h = madeh;
    madeh = -1;
    if (h >= 0)
        filedrop(h, made);
}

#endif
