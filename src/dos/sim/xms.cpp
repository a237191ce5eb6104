// Extended memory: an XMS driver when the case installs one (xms), blocks
// by handle holding garbage until written, and the failures a case injects
// (xmsfail). A move the driver would refuse for a bad request (odd or zero
// length, a handle not held, outside the block) is a fault of the program.
// These are far calls to the driver, not DOS services: DOS takes no break
// at them, so they do not count for `break N`.
#include <cstdio>
#include <cstring>

#include "dos/sim/fixture.h"
#include "dos/sim/machine.h"

namespace sim {

namespace {

bool xmsset, refuseset, moveset; // lines seen, to refuse repeats

uint64_t kibword(const Line &l, const std::string &word)
{
    unsigned long long v;
    if (!decimal(word, 0xFFFFFFFFULL, v))
        bad(l.number, "not a size in KiB below 2^32: " + word);
    return v;
}

// DOS does not clear memory: every byte reads as non-zero garbage until the
// program writes it, different from place to place.
uint8_t garbage(uint64_t at)
{
    return uint8_t(1 + (at * 2654435761ULL >> 11) % 255);
}

// A held block; any other handle is a fault.
XmsBlock &held(uint16_t h, const char *call)
{
    auto it = M->xmsblocks.find(h);
    if (it == M->xmsblocks.end()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", unsigned(h));
        M->fault(std::string(call) + " on XMS handle " + hex + "h, which is not allocated");
    }
    return it->second;
}

void needdriver(const char *call)
{
    if (!M->xmsfound)
        M->fault(std::string(call) + " before xmsinit found a driver");
}

// The bytes [off, off + n) of block h, which must lie inside it; false
// when the case makes this move fail.
bool movecheck(uint16_t h, uint32_t off, unsigned n, const char *call, XmsBlock *&b)
{
    needdriver(call);
    b = &held(h, call);
    if (n == 0 || n % 2 || n > 0xFFFF)
        M->fault(std::string(call) + " of " + std::to_string(n)
                 + " bytes: the driver moves an even count, 2 to 65534");
    if (uint64_t(off) + n > b->size)
        M->fault(std::string(call) + " outside the block: " + std::to_string(off) + "+"
                 + std::to_string(n) + " of " + std::to_string(b->size));
    ++M->xmsmoves;
    return !(M->xmsfailat && M->xmsmoves >= M->xmsfailat);
}

std::vector<uint8_t> &page(XmsBlock &b, uint64_t p)
{
    std::vector<uint8_t> &bytes = b.pages[p];
    if (bytes.empty()) {
        bytes.resize(XMSPAGE);
        for (uint32_t i = 0; i < XMSPAGE; ++i)
            bytes[i] = garbage(p * XMSPAGE + i);
    }
    return bytes;
}

// Copies n bytes between the block at off and near memory at p.
void copy(XmsBlock &b, uint64_t off, uint8_t *p, unsigned n, bool toblock)
{
    while (n) {
        uint64_t at = off % XMSPAGE;
        unsigned k = unsigned(XMSPAGE - at < n ? XMSPAGE - at : n);
        uint8_t *q = page(b, off / XMSPAGE).data() + at;
        if (toblock)
            std::memcpy(q, p, k);
        else
            std::memcpy(p, q, k);
        off += k;
        p += k;
        n -= k;
    }
}

} // namespace

void xmsline(const Line &l)
{
    if (l.words[0] == "xms") {
        if (xmsset)
            bad(l.number, "a second xms line");
        xmsset = true;
        if (l.words.size() < 2 || l.words.size() > 3)
            bad(l.number, "xms takes the free KiB and largest=KIB");
        M->xms = true;
        M->xmsfreekib = M->xmsbiggest = kibword(l, l.words[1]);
        if (l.words.size() == 3) {
            const std::string &w = l.words[2];
            if (w.compare(0, 8, "largest=") != 0)
                bad(l.number, "unknown xms option " + w);
            M->xmsbiggest = kibword(l, w.substr(8));
            if (M->xmsbiggest > M->xmsfreekib)
                bad(l.number, "largest block above the free KiB: " + w);
        }
        return;
    }
    if (l.words.size() == 2 && l.words[1] == "alloc") {
        if (refuseset)
            bad(l.number, "a second xmsfail alloc line");
        refuseset = true;
        M->xmsrefuse = true;
    } else if (l.words.size() == 3 && l.words[1] == "move") {
        if (moveset)
            bad(l.number, "a second xmsfail move line");
        moveset = true;
        unsigned long long v;
        if (!decimal(l.words[2], 1ULL << 62, v) || v < 1)
            bad(l.number, "not a count: " + l.words[2]);
        M->xmsfailat = v;
    } else {
        bad(l.number, "xmsfail takes alloc, or move and a count");
    }
}

void xmsdone(int line)
{
    if ((refuseset || moveset) && !xmsset)
        bad(line, "xmsfail without an xms driver");
}

} // namespace sim

using namespace sim;

bool xmsinit()
{
    M->xmsfound = M->xms;
    return M->xms;
}

uint32_t xmslargest()
{
    needdriver("xmslargest");
    return uint32_t(M->xmsbiggest < M->xmsfreekib ? M->xmsbiggest : M->xmsfreekib);
}

uint16_t xmsalloc(uint32_t kib)
{
    needdriver("xmsalloc");
    if (M->xmsrefuse || kib > xmslargest() || M->xmsnext == 0)
        return 0;
    uint16_t h = M->xmsnext++;
    M->xmsblocks[h].size = uint64_t(kib) * 1024;
    M->xmsfreekib -= kib;
    return h;
}

bool xmsput(uint16_t h, uint32_t off, const void *src, unsigned n)
{
    XmsBlock *b;
    if (!movecheck(h, off, n, "xmsput", b))
        return false;
    copy(*b, off, (uint8_t *)src, n, true);
    return true;
}

bool xmsget(uint16_t h, uint32_t off, void *dst, unsigned n)
{
    XmsBlock *b;
    if (!movecheck(h, off, n, "xmsget", b))
        return false;
    copy(*b, off, (uint8_t *)dst, n, false);
    return true;
}

void xmsfree(uint16_t h)
{
    needdriver("xmsfree");
    M->xmsfreekib += held(h, "xmsfree").size / 1024;
    M->xmsblocks.erase(h);
}
