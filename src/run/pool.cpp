// Batches proved ahead of the acting thread, on every core: a worker takes
// the next batch in the acting order while the descriptors held stay within
// the budget; the acting thread proves a batch itself when no one has taken
// it.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "run/run.h"

namespace {

std::vector<Batch> *all;
std::mutex mx;
std::condition_variable ready, room;
size_t taken;          // batches handed out, in order
size_t outstanding;    // taken and not yet released
unsigned heldfds, budget;
bool mainroom;            // the acting thread waits for descriptors to be closed
size_t closingnow;        // batches workers are closing
unsigned sleepers;     // workers waiting for room
bool over;
std::vector<size_t> closing; // batches acted on, their descriptors still open
std::vector<std::thread> workers;
char *ownblocks; // the acting thread's, when it proves a batch itself

enum : size_t { AHEAD = 4096, RUN = 16 }; // batches held ahead at most; taken at once

} // namespace

unsigned cores()
{
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = std::min(n, (unsigned)std::max(1, CPU_COUNT(&set)));
    return std::min(n, 16u);
}

// Descriptors the held batches may take: most of what the limit allows,
// raised to its ceiling first.
unsigned fdbudget()
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 256;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    rlim_t n = lim.rlim_cur == RLIM_INFINITY ? 65536 : lim.rlim_cur;
    n = std::min<rlim_t>(n, 65536);
    return n > 512 ? (unsigned)(n - 256) : (unsigned)(n / 2);
}

void growfds()
{
    // Grown later, while threads share it, each doubling of the table
    // stops every thread that opens a file for a grace period of the
    // kernel's: grown now to all the batches may hold.
    struct rlimit lim;
    unsigned want = fdbudget() + 128;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        lim.rlim_cur <= want)
        want = (unsigned)lim.rlim_cur - 1;
    int high = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, (int)want);
    if (high >= 0)
        close(high);
}

namespace {

bool fits(size_t i)
{
    return i < all->size() && outstanding < AHEAD && heldfds + (*all)[i].fds() <= budget;
}

void takeone(size_t i)
{
    taken = i + 1;
    outstanding++;
    heldfds += (*all)[i].fds();
    (*all)[i].state = 1;
}

// Proved: the acting thread woken only when it sleeps waiting for this
// one; otherwise no lock is taken.
std::atomic<size_t> sleepingfor{SIZE_MAX};

void proved(size_t i)
{
    (*all)[i].state = 2; // both sequentially consistent: one of the two sees the other
    if (sleepingfor.load() == i) {
        std::lock_guard<std::mutex> lock(mx);
        ready.notify_one();
    }
}

// A batch's descriptors closed; the caller gives them back to the budget.
unsigned closebatch(size_t i)
{
    Batch &b = (*all)[i];
    closeheld(b.head.h);
    for (Slot &s : b.slots)
        closeheld(s.h);
    return b.fds();
}

// Descriptors given back to the budget: sleeping workers start again once
// a quarter of the room is free, not at each batch. Under the lock.
void giveback(unsigned n)
{
    heldfds -= n;
    if (mainroom)
        ready.notify_one();
    if (sleepers && taken < all->size() && outstanding <= AHEAD * 3 / 4 &&
        heldfds <= budget - budget / 4)
        room.notify_all();
}

[[maybe_unused]] void work()
{
    char *blocks = (char *)malloc(2 * CMPBLOCK);
    std::vector<size_t> shut;
    for (;;) {
        size_t from, to, mine;
        {
            std::unique_lock<std::mutex> lock(mx);
            sleepers++;
            room.wait(lock, [] { return over || stopsig || fits(taken) || !closing.empty(); });
            sleepers--;
            shut.swap(closing);
            mine = shut.size();
            closingnow += mine;
            from = to = taken;
            if (!over && !stopsig && blocks)
                for (; to < from + RUN && fits(to); to++)
                    takeone(to);
        }
        // Closing a deleted file's last descriptor frees it: work the
        // acting thread leaves here. The descriptors count until closed.
        unsigned closed = 0;
        for (size_t i : shut)
            closed += closebatch(i);
        shut.clear();
        if (closed || from == to) {
            std::lock_guard<std::mutex> lock(mx);
            closingnow -= mine;
            giveback(closed);
            if (from == to && (over || stopsig || !blocks))
                break;
            if (from == to)
                continue;
        }
        for (size_t i = from; i < to; i++) {
            prove((*all)[i], blocks);
            proved(i);
        }
        freshdirs(); // a directory stays open only while a batch holds it
    }
    free(blocks);
}

} // namespace

void poolstart(std::vector<Batch> &batches)
{
    all = &batches;
    budget = fdbudget();
    ownblocks = (char *)malloc(2 * CMPBLOCK);
    if (!ownblocks)
        nomem();
#if !defined(KESP_RUNHOOK) // the test build proves each batch as it comes
    unsigned n = cores();
    for (unsigned t = 0; t < n && batches.size() > 1; t++) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
#endif
}

namespace {

// The acting thread waits for batch i: a short spin, since the provers
// are mostly just ahead, then asleep until proved() wakes it.
Batch *waitfor(Batch &b, size_t i)
{
    for (unsigned spin = 0; spin < 4000 && b.state != 2 && !stopsig; spin++)
        sched_yield();
    if (b.state != 2) {
        std::unique_lock<std::mutex> lock(mx);
        sleepingfor.store(i);
        while (b.state != 2 && !stopsig)
            ready.wait_for(lock, std::chrono::milliseconds(50));
        sleepingfor.store(SIZE_MAX);
    }
    return stopsig ? nullptr : &b;
}

std::vector<size_t> released; // acted on, handed to the workers in runs

// What the acting thread released, handed over to be closed. Under the lock.
void handover()
{
    outstanding -= released.size();
    closing.insert(closing.end(), released.begin(), released.end());
    released.clear();
}

} // namespace

Batch *poolwait(size_t i)
{
    Batch &b = (*all)[i];
    if (b.state == 2)
        return stopsig ? nullptr : &b;
    std::unique_lock<std::mutex> lock(mx);
    handover(); // what it holds may be the room it waits for
    if (b.state == 0 && taken == i) {
        // No one has it: the acting thread proves it, once the descriptors
        // held leave room for it (closing what waits to be closed itself).
        takeone(i);
        while (heldfds > b.fds() && heldfds > budget && !stopsig) {
            std::vector<size_t> shut;
            shut.swap(closing);
            if (shut.empty()) {
                if (!closingnow)
                    break; // what holds them waits for lines further on
                mainroom = true;
                ready.wait_for(lock, std::chrono::milliseconds(10));
                mainroom = false;
                continue;
            }
            lock.unlock();
            unsigned closed = 0;
            for (size_t k : shut)
                closed += closebatch(k);
            lock.lock();
            giveback(closed);
        }
        lock.unlock();
        prove(b, ownblocks);
        freshdirs();
        lock.lock();
        b.state = 2;
    }
    lock.unlock();
    return waitfor(b, i);
}

void poolrelease(size_t i)
{
    // Handed over in runs: each hand-over may wake a worker, and a wake
    // costs the acting thread more than the closes it gives away.
    released.push_back(i);
    if (released.size() < std::min<size_t>(64, budget / 64) && !workers.empty())
        return;
    std::lock_guard<std::mutex> lock(mx);
    handover();
    if (workers.empty()) {
        std::vector<size_t> shut;
        shut.swap(closing);
        for (size_t k : shut)
            giveback(closebatch(k));
        return;
    }
    if (sleepers)
        room.notify_one();
}

void poolstop()
{
    {
        std::lock_guard<std::mutex> lock(mx);
        over = true;
        handover();
    }
    room.notify_all();
    for (std::thread &t : workers)
        t.join();
    workers.clear();
    for (size_t i : closing)
        heldfds -= closebatch(i);
    closing.clear();
}
