// Clone: the later copy's blocks shared with its first copy's, where the
// kernel finds them equal under its own lock (FIDEDUPERANGE): name, inode,
// owner, mode and times stay. Only what was not shared before counts.
#include <errno.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "run/run.h"

namespace {

struct Extent {
    uint64_t logical, physical, length;
};

// The file's extents with data on disk, in order; empty when the file
// system cannot tell.
std::vector<Extent> extents(int fd)
{
    enum : unsigned { BATCH = 64 };
    std::vector<Extent> out;
    alignas(fiemap) char room[sizeof(fiemap) + BATCH * sizeof(fiemap_extent)];
    for (uint64_t from = 0;;) {
        memset(room, 0, sizeof room);
        fiemap *m = (fiemap *)room;
        m->fm_start = from;
        m->fm_length = FIEMAP_MAX_OFFSET - from;
        m->fm_flags = FIEMAP_FLAG_SYNC;
        m->fm_extent_count = BATCH;
        if (ioctl(fd, FS_IOC_FIEMAP, m) != 0 || m->fm_mapped_extents == 0)
            return out;
        for (unsigned i = 0; i < m->fm_mapped_extents; i++) {
            const fiemap_extent &e = m->fm_extents[i];
            if (!(e.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_UNWRITTEN)))
                out.push_back({e.fe_logical, e.fe_physical, e.fe_length});
            from = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST)
                return out;
        }
    }
}

// Bytes at the same offsets of a and b that are the same blocks on disk.
uint64_t sharedalready(int a, int b)
{
    std::vector<Extent> x = extents(a), y = extents(b);
    uint64_t n = 0;
    for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
        uint64_t lo = std::max(x[i].logical, y[j].logical);
        uint64_t xe = x[i].logical + x[i].length, ye = y[j].logical + y[j].length;
        uint64_t hi = std::min(xe, ye);
        if (lo < hi && x[i].physical - x[i].logical == y[j].physical - y[j].logical)
            n += hi - lo;
        if (xe <= ye)
            i++;
        else
            j++;
    }
    return n;
}

// Where the bytes of two open files first differ, from off on.
uint64_t partat(int a, int b, uint64_t off)
{
    static char x[1 << 16], y[1 << 16];
    for (;;) {
        ssize_t n = pread(a, x, sizeof x, (off_t)off), m = pread(b, y, sizeof y, (off_t)off);
        ssize_t common = n < m ? n : m, d = 0;
        while (d < common && x[d] == y[d])
            d++;
        if (d < common || n != m || n <= 0)
            return off + (uint64_t)(d > 0 ? d : 0);
        off += (uint64_t)n;
    }
}

// One FIDEDUPERANGE call: len bytes at off; bytes shared, or -1 with why.
int64_t dedupe(const Held &f, const Held &h, uint64_t off, uint64_t len, std::string &why)
{
    alignas(file_dedupe_range) char room[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)];
    memset(room, 0, sizeof room);
    file_dedupe_range *r = (file_dedupe_range *)room;
    r->src_offset = off;
    r->src_length = len;
    r->dest_count = 1;
    r->info[0].dest_fd = h.fd;
    r->info[0].dest_offset = off;
    if (ioctl(f.fd, FIDEDUPERANGE, r) != 0) {
        why = failed("not cloned", errno);
        return -1;
    }
    if (r->info[0].status < 0) {
        why = failed("not cloned", -r->info[0].status);
        return -1;
    }
    if (len && (r->info[0].status == FILE_DEDUPE_RANGE_DIFFERS || r->info[0].bytes_deduped == 0)) {
        char text[64];
        snprintf(text, sizeof text, "the bytes differ at offset %llu",
                 (unsigned long long)partat(f.fd, h.fd, off));
        why = text;
        return -1;
    }
    return (int64_t)r->info[0].bytes_deduped;
}

} // namespace

std::string share(Slot &s, Held &f)
{
    enum : uint64_t { CHUNK = 16u << 20 };
    uint64_t size = (uint64_t)f.st.st_size, off = 0;
    std::string why;
    // Sharing no bytes at all tells whether the file system shares: an
    // empty file too is kept where nothing can be shared.
    if (dedupe(f, s.h, 0, 0, why) < 0)
        return why;
    uint64_t before = size ? sharedalready(f.fd, s.h.fd) : 0;
    while (off < size) {
        int64_t n = dedupe(f, s.h, off, size - off < CHUNK ? size - off : CHUNK, why);
        if (n < 0)
            return why;
        off += (uint64_t)n;
        ncompared += (uint64_t)n;
    }
    s.shared = size > before ? size - before : 0;
    // The source's change time may move with the sharing: the rest holds.
    struct stat now;
    return settled(f, now) ? firstthere(f, &now) : "the first copy changed";
}

std::string canshare(Slot &s, Held &f)
{
    std::string why;
    if (dedupe(f, s.h, 0, 0, why) < 0)
        return why;
    uint64_t size = (uint64_t)f.st.st_size, before = size ? sharedalready(f.fd, s.h.fd) : 0;
    s.shared = size > before ? size - before : 0;
    return why;
}
