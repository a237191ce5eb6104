// Standard output (buffered, in whole lines) and standard error (written at
// the end of each call) as text streams over DOS handles 1 and 2, and
// printf's conversions: %s %c %d %i %u %x with l/ll, field width, '-' and
// '0'.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "linebuf.h"

struct dosfile {
    uint16_t handle;
    bool unbuffered;
    uint16_t pos;
    uint16_t cap;
    char *buf;
    bool failed; // a write fell short (disk full): nothing more is written
};

static char outbuf[BUFSIZ];
static char errbuf[128];
FILE __dos_stdout = {1, false, 0, sizeof outbuf, outbuf, false};
FILE __dos_stderr = {2, true, 0, sizeof errbuf, errbuf, false};

// The calls here read the carry without the clc that call.h's int21cf
// puts first: 40h, 42h and 44h set it either way, and a clc is a byte a
// call in every program.
static unsigned write40(unsigned handle, const char *p, unsigned n)
{
    unsigned ax = 0x4000, cx = n;
    bool cf;
    asm volatile("int $0x21"
                 : "=@ccc"(cf), "+a"(ax), "+c"(cx)
                 : "b"(handle), "d"(p)
                 : "memory");
    return cf ? 0 : (ax & 0xFFFF);
}

// Bytes a file handle can still grow by on its disk: the rest of its last
// cluster and the free clusters (4400h for its drive, 36h, 42h for where
// it stands). 0FFFFh for a device, or when DOS cannot tell.
static unsigned room(unsigned handle)
{
    unsigned ax = 0x4400, dx = 0;
    bool cf;
    asm volatile("int $0x21" : "=@ccc"(cf), "+a"(ax), "=d"(dx) : "b"(handle) : "memory");
    if (cf || (dx & 0x80))
        return 0xFFFF;
    unsigned bx = 0, cx = 0;
    ax = 0x3600;
    dx = (dx & 0x3F) + 1; // 36h: 1 = A; DX comes back as the total clusters
    asm volatile("int $0x21" : "+a"(ax), "=b"(bx), "=c"(cx), "+d"(dx) : : "cc");
    if ((ax & 0xFFFF) == 0xFFFF)
        return 0xFFFF;
    uint32_t cluster = (uint32_t)(ax & 0xFFFF) * (cx & 0xFFFF);
    unsigned lo = 0x4201, hi = 0, off = 0;
    asm volatile("int $0x21"
                 : "=@ccc"(cf), "+a"(lo), "+c"(hi), "+d"(off)
                 : "b"(handle)
                 : "memory");
    if (cf || cluster == 0)
        return 0xFFFF;
    uint32_t pos = ((uint32_t)(off & 0xFFFF) << 16) | (lo & 0xFFFF);
    uint32_t left = (cluster - pos % cluster) % cluster + (uint32_t)(bx & 0xFFFF) * cluster;
    return left > 0xFFFF ? 0xFFFF : (unsigned)left;
}

// Handle writes for flushlines. Standard output hands DOS only the whole
// lines its disk has room for, since not every DOS cuts a file back
// (DOSBox ignores the write of no bytes on its disk images); a write that
// still falls short is cut back. One 40h call a flush, so that a break
// DOS takes at the call finds the stream as it was before it.
struct Handle {
    FILE *f;
    bool &failed;

    unsigned put(const char *p, unsigned n)
    {
        unsigned fit = room(f->handle);
        if (fit < n) {
            while (fit > 0 && p[fit - 1] != '\n')
                fit--;
            n = fit;
        }
        return n ? write40(f->handle, p, n) : 0;
    }

    // Back by n bytes from the current position (42h, AL = 1), then a write
    // of no bytes, which ends the file there. Devices ignore both.
    void cut(unsigned n)
    {
        uint32_t back = 0 - (uint32_t)n;
        unsigned ax = 0x4201, cx = back >> 16, dx = back & 0xFFFF;
        bool cf;
        asm volatile("int $0x21"
                     : "=@ccc"(cf), "+a"(ax), "+c"(cx), "+d"(dx)
                     : "b"((unsigned)f->handle)
                     : "memory");
        if (cf)
            return;
        write40(f->handle, f->buf, 0);
    }
};

// Standard output keeps a line not yet ended for the next write; standard
// error writes what it has.
extern "C" int fflush(FILE *f)
{
    Handle h{f, f->failed};
    if (f->unbuffered) {
        if (f->pos && !f->failed && write40(f->handle, f->buf, f->pos) < f->pos)
            f->failed = true;
        f->pos = 0;
    } else {
        f->pos = (uint16_t)flushlines(f->buf, f->pos, h);
    }
    return f->failed ? EOF : 0;
}

extern "C" int ferror(FILE *f)
{
    return f->failed;
}

// A full buffer that holds no line end cannot be written whole: the
// stream fails rather than cut the line. The program's lines all fit.
static void rawput(FILE *f, char c)
{
    if (f->pos == f->cap) {
        fflush(f);
        if (f->pos == f->cap) {
            f->failed = true;
            f->pos = 0;
        }
    }
    f->buf[f->pos++] = c;
}

static void put(FILE *f, char c)
{
    if (c == '\n')
        rawput(f, '\r');
    rawput(f, c);
}

static int done(FILE *f, int r)
{
    if (f->unbuffered)
        fflush(f);
    return r;
}

extern "C" int fputc(int c, FILE *f)
{
    put(f, (char)c);
    return done(f, (unsigned char)c);
}

extern "C" int fputs(const char *s, FILE *f)
{
    while (*s)
        put(f, *s++);
    return done(f, 0);
}

// v / base, remainder returned, with 32-bit divides only (no libgcc).
static unsigned divmod(uint64_t &v, uint32_t base)
{
    uint32_t hi = (uint32_t)(v >> 32), lo = (uint32_t)v;
    uint32_t qhi = hi / base, r = hi % base, qlo;
    asm("divl %4" : "=a"(qlo), "=d"(r) : "a"(lo), "d"(r), "rm"(base));
    v = ((uint64_t)qhi << 32) | qlo;
    return r;
}

static void pad(FILE *f, char c, int n)
{
    while (n-- > 0)
        put(f, c);
}

extern "C" int vfprintf(FILE *f, const char *fmt, va_list ap)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            put(f, *fmt);
            continue;
        }
        fmt++;
        bool left = false, zero = false;
        for (;; fmt++) {
            if (*fmt == '-')
                left = true;
            else if (*fmt == '0')
                zero = true;
            else
                break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        int longs = 0;
        while (*fmt == 'l') {
            longs++;
            fmt++;
        }
        char num[24];
        const char *text = num;
        int len;
        switch (*fmt) {
        case 's':
            text = va_arg(ap, const char *);
            if (!text)
                text = "(null)";
            len = (int)strlen(text);
            break;
        case 'c':
            num[0] = (char)va_arg(ap, int);
            len = 1;
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x': {
            uint64_t v;
            bool neg = false;
            bool sign = *fmt == 'd' || *fmt == 'i';
            if (longs >= 2)
                v = (uint64_t)va_arg(ap, long long);
            else if (sign)
                v = (uint64_t)(int64_t)(longs ? va_arg(ap, long) : va_arg(ap, int));
            else
                v = longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            if (sign && (int64_t)v < 0) {
                neg = true;
                v = 0 - v;
            }
            uint32_t base = *fmt == 'x' ? 16 : 10;
            char *p = num + sizeof num;
            do
                *--p = "0123456789abcdef"[divmod(v, base)];
            while (v);
            if (neg)
                *--p = '-';
            text = p;
            len = (int)(num + sizeof num - p);
            break;
        }
        case '%':
            num[0] = '%';
            len = 1;
            break;
        default: // unknown conversion: written as it stands
            if (!*fmt)
                return done(f, 0);
            put(f, '%');
            put(f, *fmt);
            continue;
        }
        if (!left) {
            if (zero && *text == '-') {
                put(f, *text++);
                len--;
                width--;
            }
            pad(f, zero ? '0' : ' ', width - len);
        }
        for (int i = 0; i < len; i++)
            put(f, text[i]);
        if (left)
            pad(f, ' ', width - len);
    }
    return done(f, 0);
}

extern "C" int fprintf(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}
