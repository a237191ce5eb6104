// Directories held open, and what the walk lets go that the read-ahead's
// workers close or free for it.
#include "dos/hostpool.h"

#include <unistd.h>

#ifdef KESP_SERIAL

Dirfd::Dirfd(int fd) : fd(fd) {}

Dirfd::~Dirfd()
{
    if (fd >= 0)
        close(fd);
}

#else

#include <mutex>
#include <vector>

std::atomic<size_t> aheadbytes;
std::atomic<long> aheadfds;
bool pooled;
thread_local bool isworker;

namespace {

// What the walk let go, waiting for a worker. Past a batch's worth the
// walk deals with it itself: the workers are busy or gone idle.
struct Grave {
    std::vector<int> fds;
    std::vector<Listing *> lists;
};
// Never destroyed: workers, and the walk's own descriptors, outlive exit.
std::mutex &gravelock = *new std::mutex;
Grave &grave = *new Grave;
std::atomic<bool> buried;
enum { BATCH = 256 };

void empty(Grave &g)
{
    for (int fd : g.fds)
        close(fd);
    aheadfds -= (long)g.fds.size();
    for (Listing *l : g.lists)
        delete l;
    g.fds.clear();
    g.lists.clear();
    relieve();
}

// Into the grave; true when it is full and was handed back as mine.
bool full(Grave &mine)
{
    buried = true;
    if (grave.fds.size() + grave.lists.size() < BATCH)
        return false;
    std::swap(mine, grave);
    buried = false;
    return true;
}

} // namespace

void closelater()
{
    if (!buried.load(std::memory_order_relaxed))
        return;
    Grave mine;
    {
        std::lock_guard<std::mutex> l(gravelock);
        std::swap(mine, grave);
        buried = false;
    }
    empty(mine);
}

void bury(Listing *list)
{
    if (isworker || !pooled) {
        delete list;
        return;
    }
    Grave mine;
    {
        std::lock_guard<std::mutex> l(gravelock);
        grave.lists.push_back(list);
        if (!full(mine))
            return;
    }
    empty(mine);
}

Dirfd::Dirfd(int fd) : fd(fd)
{
    aheadfds++;
}

Dirfd::~Dirfd()
{
    if (fd < 0) {
        aheadfds--;
        return;
    }
    if (isworker || !pooled) {
        close(fd);
        aheadfds--;
        relieve();
        return;
    }
    Grave mine;
    {
        std::lock_guard<std::mutex> l(gravelock);
        grave.fds.push_back(fd);
        if (!full(mine))
            return;
    }
    empty(mine);
}

#endif
