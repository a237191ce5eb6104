// Directories held open, and what the walk lets go that the read-ahead's
// workers close or free for it.
#include "dos/posix/pool.h"

#include <unistd.h>

#ifdef KESP_SERIAL

Dirfd::Dirfd(int fd) : fd(fd) {}

Dirfd::~Dirfd()
{
    if (fd >= 0)
        close(fd);
}

#else

#include <vector>

std::atomic<size_t> aheadbytes;
std::atomic<long> aheadfds;
bool pooled;
thread_local bool isworker;
int spins = 4000;
size_t gravecap = 2048;

std::atomic<bool> heavy;

namespace {

// What the walk let go, waiting for a worker. At a batch's worth a
// sleeping worker is woken for it; past gravecap the walk deals with it
// itself, the workers being slow to.
struct Grave {
    std::vector<int> fds;
    std::vector<Listing *> lists;
    std::vector<void *> mem;
    size_t size() const { return fds.size() + lists.size() + mem.size(); }
};
// Never destroyed: workers, and the walk's own descriptors, outlive exit.
Spin &gravelock = *new Spin;
Grave &grave = *new Grave;
std::atomic<bool> buried;
enum { BATCH = 128 };

void empty(Grave &g)
{
    for (int fd : g.fds)
        close(fd);
    aheadfds -= (long)g.fds.size();
    for (Listing *l : g.lists)
        delete l;
    for (void *p : g.mem)
        ::operator delete(p);
    g.fds.clear();
    g.lists.clear();
    g.mem.clear();
    relieve();
}

// After a burial, under the lock: whether the walk must empty the grave
// itself, handed back; else, at a batch, whether to wake a worker.
bool toomuch(Grave &back, bool &ask)
{
    buried = true;
    size_t n = grave.size();
    if (n >= gravecap) {
        std::swap(back, grave);
        buried = false;
        heavy = false;
        return true;
    }
    ask = n >= BATCH && !heavy.load(std::memory_order_relaxed);
    if (ask)
        heavy = true;
    return false;
}

// What the walk let go, gathered a few at a time before it takes the
// grave's lock for them.
Grave &gathered = *new Grave;
enum { FEW = 32 };

// Buries what the walk lets go; not for the workers, who close and free
// what they let go at once.
void inter()
{
    if (gathered.size() < FEW)
        return;
    Grave back;
    bool ask = false;
    gravelock.lock();
    grave.fds.insert(grave.fds.end(), gathered.fds.begin(), gathered.fds.end());
    grave.lists.insert(grave.lists.end(), gathered.lists.begin(), gathered.lists.end());
    grave.mem.insert(grave.mem.end(), gathered.mem.begin(), gathered.mem.end());
    bool self = toomuch(back, ask);
    gravelock.unlock();
    gathered.fds.clear();
    gathered.lists.clear();
    gathered.mem.clear();
    if (self)
        empty(back);
    else if (ask)
        wakeone();
}

} // namespace

void closelater()
{
    if (!buried.load(std::memory_order_relaxed) && !heavy.load())
        return;
    Grave mine;
    gravelock.lock();
    std::swap(mine, grave);
    buried = false;
    heavy = false;
    gravelock.unlock();
    empty(mine);
}

void bury(Listing *list)
{
    if (isworker || !pooled)
        delete list;
    else {
        gathered.lists.push_back(list);
        inter();
    }
}

void freelater(void *p)
{
    if (isworker || !pooled)
        ::operator delete(p);
    else {
        gathered.mem.push_back(p);
        inter();
    }
}

Dirfd::Dirfd(int fd) : fd(fd)
{
    aheadfds++;
}

Dirfd::~Dirfd()
{
    if (fd < 0) {
        aheadfds--;
    } else if (isworker || !pooled) {
        close(fd);
        aheadfds--;
        relieve();
    } else {
        gathered.fds.push_back(fd);
        inter();
    }
}

#endif
