// The read-ahead pool. Each directory known ahead has a key: its parent's
// key and then its place among the parent's subdirectories, as 4-byte
// big-endian numbers, so that keys sort in the order a depth-first walk
// over sorted names enters them. Workers take the lowest key waiting. The
// walk finds each subdirectory it enters in its parent's listing, without
// a lock: a state word says whether it is still waiting (then the walk
// claims it and reads it itself), being read (waited for), or ready.
#include "dos/posix/readahead.h"

#ifdef KESP_SERIAL

// The one-thread build: the walk reads every directory itself.
bool aheadenter(const Listing &, size_t, Fd &, std::shared_ptr<Listing> &,
                std::shared_ptr<Ahead> &claim)
{
    claim.reset();
    return false;
}

void aheadqueue(const Fd &, const std::shared_ptr<Listing> &, const std::shared_ptr<Ahead> &) {}

#else

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h> // major(), elsewhere in sys/types.h
#endif
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dos/posix/clock.h"
#include "dos/posix/pool.h"

enum State { WAITING, READING, READY, FAILED, TAKEN };

struct Ahead {
    std::atomic<int> state{WAITING};
    std::string key, name;
    Fd parent; // the directory it is opened in, until it is
    Fd fd;     // once ready, until the walk takes it
    std::shared_ptr<Listing> list;
    ~Ahead();
};

namespace {

// The subdirectories of one listing still to be taken, in order: a
// listing's kids are queued as one, so that the queue allocates nothing
// for each. The queue does not keep the listing: once the walk is done
// with it, its kids go, and the descriptor they would be opened in.
struct Range {
    std::weak_ptr<Listing> list;
    size_t next = 0; // the first kid not yet taken
};

struct Pool {
    Spin lock; // the queue's
    // By the key of each range's next kid: the lowest is the next to read.
    std::map<std::string, std::unique_ptr<Range>> waiting;
    unsigned long roots = 0; // keys of directories queued by the walk
    // Workers with nothing to do sleep here; the spare ones, while the
    // walk does not wait, on spare.
    std::mutex sleeplock;
    std::condition_variable work, spare;
    // The walk waiting for a directory being read.
    std::mutex readylock;
    std::condition_variable ready;
};

Pool *pool; // made at the first queue, never freed: workers outlive exit

std::atomic<size_t> nwaiting; // pool->waiting's size
std::atomic<bool> full;       // workers wait for the window to open
std::atomic<unsigned> idle;   // workers asleep
std::atomic<bool> waits;      // the walk waits on pool->ready
std::atomic<bool> boost;      // the spare workers work too
std::atomic<long long> blockedat; // when a read was last seen to wait (ms)
long fdcap;                   // workers start no directory while fds reach it
// This thread holds the queue's lock: what is let go there (a listing, a
// descriptor) must not take it again.
thread_local bool haslock;

void qlock()
{
    pool->lock.lock();
    haslock = true;
}

void qunlock()
{
    haslock = false;
    pool->lock.unlock();
}

// Descriptors the read-ahead may hold: half of what the program may open
// beyond a margin for the walk's own, at most 4096.
long fdlimit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 4096;
    long n = ((long)rl.rlim_cur - 192) / 2;
    return n < 0 ? 0 : n > 4096 ? 4096 : n;
}

// The soft limit of descriptors raised, within the hard one, to what the
// read-ahead holds at most: many systems start programs at 1,024, which
// would hold a tenth of it.
bool morefds()
{
    struct rlimit rl;
    const rlim_t want = 2 * 4096 + 192;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want ? want : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    return true;
}

bool over()
{
    return aheadbytes.load(std::memory_order_relaxed) >= AHEADWINDOW ||
           aheadfds.load(std::memory_order_relaxed) >= fdcap;
}

const size_t EVERYONE = SIZE_MAX; // wake's n for every idle worker

void wake(size_t n)
{
    if (!idle.load())
        return;
    std::lock_guard<std::mutex> g(pool->sleeplock);
    if (n >= idle.load())
        pool->work.notify_all();
    else
        for (; n; n--)
            pool->work.notify_one();
}

} // namespace

void wakeone()
{
    if (pool)
        wake(1);
}

// Workers start again once a quarter of the window is free, all at once
// rather than one at each listing taken.
void relieve()
{
    if (!pool || !full.load(std::memory_order_relaxed))
        return;
    if (aheadbytes.load() >= AHEADWINDOW / 4 * 3 || aheadfds.load() >= fdcap / 4 * 3)
        return;
    bool mine = !haslock;
    if (mine)
        qlock();
    bool was = full.exchange(false);
    if (mine)
        qunlock();
    if (was)
        wake(EVERYONE);
}

Ahead::~Ahead()
{
    if (state.load(std::memory_order_acquire) == READY && list) {
        aheadbytes -= list->bytes; // passed by: the walk stopped before it
        relieve();
    }
}

namespace {

// One worker a core the program may run on, at most 16; none on one core.
unsigned workers()
{
    unsigned n = std::thread::hardware_concurrency(); // the cores online
#ifdef __linux__
    // Fewer where the program may run on fewer: its affinity.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        unsigned mine = (unsigned)CPU_COUNT(&set);
        if (mine && (mine < n || !n))
            n = mine;
    }
#endif
    return n <= 1 ? 0 : n > 16 ? 16 : n;
}

std::string keyof(const std::string &parent, size_t i)
{
    std::string k = parent;
    for (int shift = 24; shift >= 0; shift -= 8)
        k += (char)(unsigned char)(i >> shift);
    return k;
}

// The walkable subdirectories of a listing read through dir, made known
// to it, to be opened in dir.
void makekids(const Fd &dir, const std::string &key, Listing &list)
{
    size_t n = 0;
    for (size_t i = 0; i < list.items.size(); i++) {
        const Item &it = list.items[i];
        if (!walkable(list, it))
            continue;
        auto d = std::allocate_shared<Ahead>(Later<Ahead>());
        d->key = keyof(key, n++);
        d->name = list.nameof(it);
        d->parent = dir;
        list.kids.push_back({i, std::move(d)});
    }
    list.kids.shrink_to_fit();
    list.bytes += list.kids.capacity() * sizeof(Kid) + n * (sizeof(Ahead) + 32);
}

// Queues a listing's subdirectories; holds the lock.
void queuekids(const std::shared_ptr<Listing> &list)
{
    if (list->kids.empty())
        return;
    auto r = std::unique_ptr<Range>(new Range);
    r->list = list;
    pool->waiting.emplace(list->kids[0].dir->key, std::move(r));
    nwaiting = pool->waiting.size();
}

// Opens and reads one directory, as the walk would: by its one name, no
// link followed.
void readone(Ahead &d)
{
    int fd = openat(d.parent->fd, d.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    d.parent.reset();
    if (fd < 0)
        return;
    Fd dir = std::allocate_shared<Dirfd>(Later<Dirfd>(), fd);
    std::shared_ptr<Listing> list(new Listing, bury, Later<Listing>());
    if (!readlisting(fd, false, *list))
        return;
    makekids(dir, d.key, *list);
    d.fd = std::move(dir);
    d.list = std::move(list);
}

// Whether a worker has something to do.
bool todo()
{
    return (!full.load() && nwaiting.load() > 0) || heavy.load();
}

// The next directory to read, claimed; sleeps while there is none, or
// while the window is full. A spare worker sleeps, too, while the walk
// finds what it enters ready.
std::shared_ptr<Ahead> take(bool spare)
{
    for (;;) {
        if (spare && !boost.load()) {
            std::unique_lock<std::mutex> g(pool->sleeplock);
            pool->spare.wait(g, [] { return boost.load(); });
        }
        qlock();
        if (!full && over())
            full = true;
        if (full && !pool->waiting.empty() && pool->waiting.begin()->second->list.expired()) {
            // Passed by while the window is full: let go of it all the same.
            auto gone = pool->waiting.extract(pool->waiting.begin());
            nwaiting = pool->waiting.size();
            qunlock();
            continue;
        }
        if (!full && !pool->waiting.empty()) {
            auto first = pool->waiting.extract(pool->waiting.begin());
            Range &r = *first.mapped();
            // Gone when the walk is done with it: its kids were passed by.
            std::shared_ptr<Listing> list = r.list.lock();
            std::shared_ptr<Ahead> d;
            if (list)
                d = list->kids[r.next].dir;
            if (d && ++r.next < list->kids.size()) {
                first.key() = list->kids[r.next].dir->key;
                pool->waiting.insert(std::move(first));
                first = {};
            }
            nwaiting = pool->waiting.size();
            // The walk may have taken it meanwhile.
            int s = WAITING;
            bool mine = d && d->state.compare_exchange_strong(s, READING);
            qunlock();
            if (mine)
                return d;
            continue; // what was let go goes here, not under the lock
        }
        qunlock();
        closelater();
        std::unique_lock<std::mutex> g(pool->sleeplock);
        idle++;
        pool->work.wait(g, [=] { return todo() || (spare && !boost.load()); });
        idle--;
        if (spare && !boost.load() && todo())
            pool->work.notify_one(); // the wake-up was meant for another
    }
}

// One read in eight, a worker counts the blocks it read from a disk: a
// read that needed the disk waits for it, and then more reads at once are
// what speeds the walk.
void sampledread(Ahead &d)
{
#ifdef RUSAGE_THREAD
    static thread_local unsigned n;
    struct rusage before, after;
    if ((++n & 7) == 0 && getrusage(RUSAGE_THREAD, &before) == 0) {
        readone(d);
        if (getrusage(RUSAGE_THREAD, &after) == 0 && after.ru_inblock > before.ru_inblock)
            blockedat = msnow();
        return;
    }
#endif
    readone(d);
}

// Whether the walk waits for reads that wait, on the file system of dev:
// one on a disk that reads have needed lately. A file system of no disk
// (the network's, or one of memory) is not told apart: any wait counts.
bool slowreads(dev_t dev)
{
#ifdef RUSAGE_THREAD
    return major(dev) == 0 || msnow() - blockedat.load(std::memory_order_relaxed) < 100;
#else
    (void)dev;
    return true;
#endif
}

void worker(bool spare)
{
    isworker = true;
    for (;;) {
        std::shared_ptr<Ahead> d = take(spare);
        closelater();
        sampledread(*d);
        bool ok = d->list != nullptr;
        size_t kids = ok ? d->list->kids.size() : 0;
        if (ok)
            aheadbytes += d->list->bytes;
        if (kids) {
            qlock();
            queuekids(d->list); // before the walk can come to them
            qunlock();
        }
        d->state.store(ok ? READY : FAILED);
        if (waits.load()) {
            std::lock_guard<std::mutex> g(pool->readylock);
            pool->ready.notify_all();
        }
        wake(kids);
    }
}

void start(unsigned n, int fd)
{
    pool = new Pool;
    pooled = true;
    if (n < 4)
        spins = 40;
    fdcap = fdlimit();
    gravecap = (size_t)std::max(16L, std::min(2048L, fdcap / 2));
    // The descriptor table grown now to all the read-ahead may hold: grown
    // later, while threads share it, each doubling stops every thread
    // that opens a file for a grace period of the kernel's.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, (int)fdcap + 128);
    if (high >= 0)
        close(high);
    // Signals are the walk's: the workers block them all.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // One worker a core, and as many spare ones: they work while the walk
    // waits for reads that wait, as they do when the disk or the network
    // is slower than the cores and reads at once are what speeds the
    // walk. On the cores alone they would only take turns with the walk.
    for (unsigned i = 0; i < 2 * n; i++)
        std::thread(worker, i >= n).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The walk waits for a directory a worker is reading, spinning a while
// first: a listing takes microseconds, and a sleep would cost the walk,
// which all wait for, a wake-up each time.
int settled(Ahead &d, dev_t dev)
{
    int s = d.state.load(std::memory_order_acquire);
    for (int spin = 0; s == READING && spin < spins; spin++) {
        spinpause();
        s = d.state.load(std::memory_order_acquire);
    }
    if (s != READING)
        return s;
    bool slow = slowreads(dev);
    if (!boost.load() && slow) {
        std::lock_guard<std::mutex> g(pool->sleeplock);
        boost = true;
        pool->spare.notify_all();
    } else if (!slow) {
        boost = false; // the reads are at the cores' pace again
    }
    std::unique_lock<std::mutex> g(pool->readylock);
    waits = true;
    pool->ready.wait(g, [&] { return (s = d.state.load()) != READING; });
    waits = false;
    return s;
}

// What the walk will read of the subdirectories after the one at kid i of
// list, on its way while the walk is in that one: it was written on other
// cores. In three steps as they come nearer: the state of the third on,
// the listing and descriptor of the second once ready, and what the
// listing of the next holds.
void fetchkids(const Listing &list, size_t i)
{
    const std::vector<Kid> &kids = list.kids;
    if (i + 3 < kids.size())
        __builtin_prefetch(kids[i + 3].dir.get());
    if (i + 2 < kids.size()) {
        const Ahead &n = *kids[i + 2].dir;
        if (n.state.load(std::memory_order_acquire) == READY) {
            __builtin_prefetch(n.list.get());
            __builtin_prefetch(n.fd.get());
        }
    }
    if (i + 1 < kids.size()) {
        const Ahead &n = *kids[i + 1].dir;
        if (n.state.load(std::memory_order_acquire) == READY) {
            __builtin_prefetch(n.list->items.data());
            __builtin_prefetch(n.list->names.data());
        }
    }
}

} // namespace

bool aheadenter(const Listing &list, size_t item, Fd &fd, std::shared_ptr<Listing> &got,
                std::shared_ptr<Ahead> &claim)
{
    claim.reset();
    auto k = std::lower_bound(list.kids.begin(), list.kids.end(), item,
                              [](const Kid &a, size_t i) { return a.item < i; });
    if (k == list.kids.end() || k->item != item)
        return false;
    fetchkids(list, (size_t)(k - list.kids.begin()));
    Ahead &d = *k->dir;
    int s = WAITING;
    if (d.state.compare_exchange_strong(s, TAKEN)) {
        claim = k->dir; // not started: the walk reads it itself
        return false;
    }
    // The spare workers rest again once the walk has found a few thousand
    // directories ready in a row.
    static unsigned readyrun;
    if (s == READING) {
        s = settled(d, list.dev);
        readyrun = 0;
    } else if (boost.load(std::memory_order_relaxed) && ++readyrun >= 4096) {
        boost = false;
        readyrun = 0;
    }
    if (s != READY) { // it could not be opened or read ahead: the walk tries
        claim = k->dir;
        return false;
    }
    d.state.store(TAKEN, std::memory_order_relaxed);
    got = std::move(d.list);
    fd = std::move(d.fd);
    // Counted off a few at a time: the count is the workers' too.
    static size_t taken;
    if ((taken += got->bytes) >= AHEADWINDOW / 64) {
        aheadbytes -= taken;
        taken = 0;
        relieve();
    }
    return true;
}

void aheadqueue(const Fd &dir, const std::shared_ptr<Listing> &list,
                const std::shared_ptr<Ahead> &claim)
{
    // None where the program may open too few descriptors to hold any
    // directories ahead.
    static const unsigned n = morefds() && fdlimit() >= 32 ? workers() : 0;
    if (!n)
        return;
    if (!pool)
        start(n, dir->fd);
    std::string key;
    if (claim) {
        key = claim->key;
    } else {
        qlock();
        key = keyof("", ++pool->roots);
        qunlock();
    }
    makekids(dir, key, *list);
    qlock();
    queuekids(list);
    qunlock();
    wake(list->kids.size());
}

#endif
