// The read-ahead pool. Each directory known ahead has a key: its parent's
// key and then its place among the parent's subdirectories, as 4-byte
// big-endian numbers, so that keys sort in the order a depth-first walk
// over sorted names enters them. Workers take the lowest key waiting; the
// walk takes listings in key order, and whatever sorts below the one it
// takes was passed by and is dropped.
#include "dos/hostahead.h"

#ifdef KESP_SERIAL

// The one-thread build: the walk reads every directory itself.
std::shared_ptr<Listing> aheadtake(const std::string &, int) { return nullptr; }
void aheadqueue(const std::string &, const Listing &) {}

#else

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

enum State { WAITING, READING, READY, FAILED };

struct Dir {
    std::string key;
    State state = WAITING;
    std::shared_ptr<Listing> list;
};

struct Pool {
    std::mutex lock;
    std::condition_variable work;  // a directory waits, or the window opened
    std::condition_variable ready; // a directory was read
    std::unordered_map<std::string, Dir> dirs; // by path
    std::map<std::string, std::string> waiting; // key to path
    std::map<std::string, std::string> held;    // key to path, read or failed
    size_t bytes = 0;        // held listings' memory
    unsigned long roots = 0; // keys of directories queued by the walk
    std::string at;          // the key of the directory the walk took last
    bool waits = false;      // the walk waits for a directory being read
    bool full = false;       // workers wait for the window to open
    unsigned idle = 0;       // workers waiting for work
};

Pool *pool; // made at the first queue, never freed: workers outlive exit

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

// Queues the walkable subdirectories of the directory at path; holds the lock.
void queuekids(const std::string &path, const std::string &key, const Listing &list)
{
    size_t i = 0;
    for (const Item &it : list.items) {
        if (!walkable(list, it))
            continue;
        const char *name = list.nameof(it);
        std::string kid = path == "/" ? "/" + std::string(name) : path + "/" + name;
        std::string k = keyof(key, i++);
        if (pool->dirs.count(kid))
            continue;
        Dir &d = pool->dirs[kid];
        d.key = k;
        pool->waiting.emplace(k, kid);
        if (pool->idle)
            pool->work.notify_one();
    }
}

// Forgets the directory at path; holds the lock.
void drop(const std::string &path)
{
    auto it = pool->dirs.find(path);
    if (it == pool->dirs.end())
        return;
    if (it->second.list)
        pool->bytes -= it->second.list->bytes;
    pool->dirs.erase(it);
    // Workers start again once a quarter of the window is free, all at
    // once rather than one at each listing taken.
    if (pool->full && pool->bytes < AHEADWINDOW / 4 * 3) {
        pool->full = false;
        pool->work.notify_all();
    }
}

void worker()
{
    std::unique_lock<std::mutex> l(pool->lock);
    for (;;) {
        pool->idle++;
        pool->work.wait(l, [] {
            if (pool->bytes >= AHEADWINDOW)
                pool->full = true;
            return !pool->full && !pool->waiting.empty();
        });
        pool->idle--;
        auto first = pool->waiting.begin();
        std::string key = first->first, path = first->second;
        pool->waiting.erase(first);
        pool->dirs[path].state = READING;
        l.unlock();
        auto list = std::make_shared<Listing>();
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool ok = fd >= 0 && readlisting(fd, false, *list);
        l.lock();
        auto it = pool->dirs.find(path);
        if (it == pool->dirs.end() || it->second.key != key || it->second.state != READING)
            continue; // dropped while it was read
        if (key < pool->at) {
            drop(path); // the walk went past it meanwhile
            continue;
        }
        it->second.state = ok ? READY : FAILED;
        if (ok) {
            it->second.list = list;
            pool->bytes += list->bytes;
            queuekids(path, key, *list);
        }
        pool->held.emplace(key, path);
        if (pool->waits)
            pool->ready.notify_all();
    }
}

void start(unsigned n)
{
    pool = new Pool;
    // Signals are the walk's: the workers block them all.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (unsigned i = n; i; i--)
        std::thread(worker).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Drops what sorts below key: the walk went past it; holds the lock.
void passed(const std::string &key)
{
    for (auto *m : {&pool->waiting, &pool->held}) {
        while (!m->empty() && m->begin()->first < key) {
            drop(m->begin()->second);
            m->erase(m->begin());
        }
    }
}

std::string lastkey; // the key of the directory the walk took last, or none

// The walk takes the lock spinning a while first: workers hold it for
// microseconds, and a sleep would cost the walk, which all wait for, a
// wake-up each time.
void walklock(std::unique_lock<std::mutex> &l)
{
    for (int spin = 0; spin < 2000; spin++) {
        if (l.try_lock())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    l.lock();
}

} // namespace

std::shared_ptr<Listing> aheadtake(const std::string &path, int fd)
{
    lastkey.clear();
    if (!pool)
        return nullptr;
    std::unique_lock<std::mutex> l(pool->lock, std::defer_lock);
    walklock(l);
    auto it = pool->dirs.find(path);
    if (it == pool->dirs.end())
        return nullptr;
    Dir &d = it->second; // stays put while other directories come and go
    lastkey = pool->at = d.key;
    passed(lastkey);
    pool->waits = true;
    pool->ready.wait(l, [&] { return d.state != READING; });
    pool->waits = false;
    std::shared_ptr<Listing> list = d.list;
    if (d.state == WAITING)
        pool->waiting.erase(lastkey);
    else
        pool->held.erase(lastkey);
    drop(path);
    if (!list)
        return nullptr;
    // The same directory as the walk entered, or it reads its own.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != list->dev || st.st_ino != list->ino) {
        lastkey.clear();
        return nullptr;
    }
    return list;
}

void aheadqueue(const std::string &path, const Listing &list)
{
    static const unsigned n = workers();
    if (!n)
        return;
    if (!pool)
        start(n);
    std::lock_guard<std::mutex> l(pool->lock);
    std::string key = lastkey;
    if (key.empty())
        key = pool->at = keyof("", ++pool->roots);
    queuekids(path, key, list);
}

#endif
