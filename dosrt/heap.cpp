// Near heap between the end of .bss and the stack's reserve. Each block has
// a 2-byte header holding its payload size; freed blocks go on a first-fit
// free list, and a freed block at the top gives its space back to the break.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" char __bss_end[], __heap_end[];

namespace {

struct Free {
    Free *next;
};

char *brk;      // first byte not yet handed out
Free *freelist; // freed blocks below the break

inline uint16_t &sizeof_block(void *p) { return ((uint16_t *)p)[-1]; }

// Lowers the break over every free block that ends at it.
void trimtop()
{
    for (bool again = true; again;) {
        again = false;
        for (Free **l = &freelist; *l; l = &(*l)->next) {
            char *p = (char *)*l;
            if (p + sizeof_block(p) == brk) {
                *l = (*l)->next;
                brk = p - 2;
                again = true;
                break;
            }
        }
    }
}

} // namespace

extern "C" void *malloc(size_t size)
{
    if (!brk)
        brk = __bss_end;
    if (size > 0xF000)
        return nullptr;
    uint16_t n = (uint16_t)((size + 1) & ~1u);
    if (n < sizeof(Free))
        n = sizeof(Free);
    for (Free **l = &freelist; *l; l = &(*l)->next) {
        char *p = (char *)*l;
        uint16_t have = sizeof_block(p);
        if (have < n)
            continue;
        if (have >= n + 2 + sizeof(Free)) {
            // Split: the rest stays on the list in this block's place.
            Free *rest = (Free *)(p + n + 2);
            sizeof_block(rest) = (uint16_t)(have - n - 2);
            rest->next = (*l)->next;
            *l = rest;
            sizeof_block(p) = n;
        } else {
            *l = (*l)->next;
        }
        return p;
    }
    if ((size_t)(__heap_end - brk) < (size_t)n + 2)
        return nullptr;
    char *p = brk + 2;
    sizeof_block(p) = n;
    brk = p + n;
    return p;
}

extern "C" void *calloc(size_t nmemb, size_t size)
{
    if (size && nmemb > 0xF000 / size)
        return nullptr;
    void *p = malloc(nmemb * size);
    if (p)
        memset(p, 0, nmemb * size);
    return p;
}

extern "C" void free(void *p)
{
    if (!p)
        return;
    Free *f = (Free *)p;
    f->next = freelist;
    freelist = f;
    trimtop();
}
