// What the read-ahead's pool shares with the descriptors and listings it
// hands the walk (dos/posix/readahead.cpp, dos/posix/later.cpp).
#ifndef KESP_DOS_POSIX_POOL_H
#define KESP_DOS_POSIX_POOL_H

#include <atomic>
#include <mutex>
#include <stddef.h>

#include "dos/posix/readdir.h"

extern std::atomic<size_t> aheadbytes; // memory of listings ready and not taken
extern std::atomic<long> aheadfds; // directories held open, by the walk or ahead of it
extern bool pooled;               // the pool is running
extern thread_local bool isworker;
// How long a thread spins for a lock or a listing before it sleeps: on a
// few cores the thread it waits for may need the very core it spins on.
extern int spins;
// What the walk may leave waiting to be closed and freed before it does
// that itself: a share of the descriptors the read-ahead may hold, so that
// workers slow to come to it never bring the program to its limit.
extern size_t gravecap;

// Workers start again once enough of the window is free again.
void relieve();
// Wakes a sleeping worker, if one sleeps, to empty the grave.
void wakeone();
extern std::atomic<bool> heavy; // the grave holds a batch for the workers

// What the walk lets go is closed or freed by the workers between
// directories: a close and the frees of memory another thread allocated
// are the dearest things the walk would do in a directory read ahead.
void closelater();
void bury(Listing *list); // a listing a worker made, as its shared_ptr's deleter
void freelater(void *p);  // memory a worker allocated

// The allocator of what a worker makes and hands the walk, the shared
// pointers' own blocks too: the walk's free of each would take the lock
// of the worker's arena, which that worker allocates from meanwhile.
template <class T> struct Later {
    typedef T value_type;
    Later() = default;
    template <class U> Later(const Later<U> &) {}
    T *allocate(size_t n) { return (T *)::operator new(n * sizeof(T)); }
    void deallocate(T *p, size_t) { freelater(p); }
    template <class U> bool operator==(const Later<U> &) const { return true; }
    template <class U> bool operator!=(const Later<U> &) const { return false; }
};

inline void spinpause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A lock held for a microsecond at a time by many threads: taken
// spinning a while first, since a sleep costs a wake-up each time, and
// then waited for asleep, since its holder may not be running at all.
struct Spin {
    std::mutex m;
    void lock()
    {
        for (int n = 0; n < spins / 10; n++) {
            if (m.try_lock())
                return;
            spinpause();
        }
        m.lock();
    }
    void unlock() { m.unlock(); }
};

#endif
