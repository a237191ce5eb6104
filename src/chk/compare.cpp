// A group byte for byte: its first copy read once, block by block, against
// every later copy still equal so far; a later copy drops out at its first
// difference. Only a group with more later copies than can be open at
// once reads its first copy again, once for each further batch.
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

namespace {

enum : unsigned { BLOCK = CMPBLOCK };
#if defined(KESP_DOS)
char blocks[2 * BLOCK]; // one thread, and a heap too small for them
#endif

// The path of line i as the layer takes it; false when it has none.
bool pathof(uint32_t i, char *path)
{
    Line l;
    lineget(i, l);
    char buf[LINECAP + 1];
    linetext(l, buf);
    return decodepath(l, buf, path, PATHCAP) == 0;
}

void setsame(int32_t i)
{
    Line l;
    lineget((uint32_t)i, l);
    l.flags |= LF_SAME;
    lineput((uint32_t)i, l);
}

// Where its bytes part from its first copy's, for the record; its size is
// no longer needed. Compared again with another copy, it keeps the place
// it parted from the group's first copy.
void setdiffer(int32_t i, dossize at)
{
    Line l;
    lineget((uint32_t)i, l);
    if (l.flags & LF_DIFFER)
        return;
    l.flags |= LF_DIFFER;
    l.size = at;
    lineput((uint32_t)i, l);
}

// Why it could not be opened or read, for the record.
void setunread(int32_t i, int why)
{
    Line l;
    lineget((uint32_t)i, l);
    l.flags &= (uint8_t)~LF_DIFFER;
    l.flags |= LF_UNREAD;
    l.size = (dossize)why;
    lineput((uint32_t)i, l);
}

int32_t nextof(int32_t i)
{
    Line l;
    lineget((uint32_t)i, l);
    return l.next;
}

// Reads up to n bytes, fewer only at the end of the file; -1 on failure.
long readfull(int h, char *buf, unsigned n)
{
    unsigned got = 0;
    while (got < n) {
        long r = fileread(h, buf + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (unsigned)r;
    }
    return (long)got;
}

} // namespace

bool (*cmpcancel)();
bool cmpagain;

void cmpfds(int hf, const int *hs, dossize *at, unsigned k, char *a, char *b)
{
    unsigned left[CMPBATCH]; // the later copies still equal so far
    for (unsigned i = 0; i < k; i++) {
        left[i] = i;
        at[i] = CMP_FAILED;
    }
    dossize pos = 0;
    while (k > 0) {
        long n = cmpcancel && cmpcancel() ? -1 : readfull(hf, a, BLOCK);
        unsigned files = 0;
        uint64_t bytes = n > 0 ? (uint64_t)n : 0;
        for (unsigned i = 0; i < k;) {
            unsigned c = left[i];
            // At the first copy's end a later copy must end too.
            long want = n > 0 ? n : 1;
            long r = n < 0 ? -1 : readfull(hs[c], b, (unsigned)want);
            long common = n < r ? n : r, d = common > 0 ? common : 0;
            if (d > 0 && memcmp(a, b, (size_t)d) != 0) // where they part, for the record
                for (d = 0; a[d] == b[d]; d++) {
                }
            bool equal = n >= 0 && r == (n > 0 ? n : 0) && d == common;
            if (equal && n > 0) {
                bytes += (uint64_t)n;
                i++;
                continue;
            }
            if (n >= 0 && r >= 0)
                at[c] = equal ? CMP_SAME : pos + (dossize)d;
            files++;
            left[i] = left[--k];
        }
        progress(bytes, cmpagain ? 0 : files);
        if (n <= 0)
            break;
        pos += (dossize)n;
    }
}

unsigned batchcap = CMPBATCH;

void cmpgroup(int32_t first)
{
#if defined(KESP_DOS)
    char *a = blocks;
#else
    char *a = (char *)malloc(2 * BLOCK);
    if (!a)
        return; // nothing proved: every later copy of the group is kept
#endif
    char *b = a + BLOCK;
    char fpath[PATHCAP], mpath[PATHCAP];
    int32_t m = nextof(first);
    while (m >= 0) {
        int hf = pathof((uint32_t)first, fpath) ? fileopen(fpath) : -1;
        if (hf < 0)
            break;
        int hs[CMPBATCH];
        int32_t ids[CMPBATCH];
        unsigned k = 0;
        for (; m >= 0 && (k < batchcap || k == 0); m = nextof(m)) {
            int h = pathof((uint32_t)m, mpath) ? fileopen(mpath) : -1;
            if (h < 0) {
                setunread(m, filewhy());
                continue;
            }
            hs[k] = h;
            ids[k] = m;
            k++;
        }
        dossize at[CMPBATCH];
        cmpfds(hf, hs, at, k, a, b);
        for (unsigned i = 0; i < k; i++) {
            if (at[i] == CMP_SAME)
                setsame(ids[i]);
            else if (at[i] != CMP_FAILED)
                setdiffer(ids[i], at[i]);
            else
                setunread(ids[i], FW_OTHER);
            fileclose(hs[i]);
        }
        fileclose(hf);
    }
#if !defined(KESP_DOS)
    free(a);
#endif
}
