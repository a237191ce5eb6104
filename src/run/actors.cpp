// Acts carried out on a few threads at once where that helps (deletes and
// moves: each waits on its file system, not on the others): the acting
// thread hands each proved later copy over in the script's order, at most
// one a thread under way, and takes the results back in that order.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "run/run.h"

namespace {

struct Job {
    Slot *s;
    Held *f;
    uint32_t line;
    std::string why;
    uint64_t size;
    std::atomic<bool> done{false};
};

std::vector<std::thread> actors;
Job *ring;    // the jobs under way, by sequence number modulo its size
size_t width; // its size: the acts under way at most
std::atomic<size_t> submitted{0}, claimed{0};
std::atomic<bool> over{false};
std::atomic<unsigned> idle{0}; // actors asleep
std::atomic<bool> mainwaits{false};
std::mutex mx;
std::condition_variable wake, back;

void carry(Job &j)
{
    hook("proved", j.line);
    j.why = act(*j.s, *j.f);
    j.size = j.why.empty() ? freedby(*j.s) : 0;
    j.done.store(true);
}

// A short spin first: while the acts keep coming, no one sleeps.
template <class Ready> bool spinfor(Ready ready)
{
    for (unsigned n = 0; n < 2000; n++) {
        if (ready())
            return true;
        sched_yield();
    }
    return ready();
}

void actor()
{
    for (;;) {
        size_t id = claimed.fetch_add(1);
        auto ready = [id] { return submitted.load() > id || over.load(); };
        if (!spinfor(ready)) {
            std::unique_lock<std::mutex> lock(mx);
            idle++;
            while (!ready())
                wake.wait_for(lock, std::chrono::milliseconds(50));
            idle--;
        }
        if (submitted.load(std::memory_order_acquire) <= id)
            return; // over, and no job of this number comes
        Job &j = ring[id % width];
        carry(j);
        if (mainwaits.load()) {
            std::lock_guard<std::mutex> lock(mx);
            back.notify_one();
        }
    }
}

} // namespace

void actorsstart(unsigned n)
{
    width = n ? n : 1;
    ring = new Job[width];
    for (unsigned t = 0; t < n; t++) {
        try {
            actors.emplace_back(actor);
        } catch (const std::system_error &) {
            break;
        }
    }
    if (actors.empty())
        width = 1;
}

size_t actroom()
{
    return width;
}

size_t actsubmit(Slot &s, Held &f, uint32_t line)
{
    size_t id = submitted.load();
    Job &j = ring[id % width];
    j.s = &s;
    j.f = &f;
    j.line = line;
    j.why.clear();
    j.size = 0;
    j.done.store(false, std::memory_order_relaxed);
    if (actors.empty()) {
        submitted.store(id + 1);
        carry(j);
        return id;
    }
    submitted.store(id + 1);
    if (idle.load()) {
        std::lock_guard<std::mutex> lock(mx);
        wake.notify_all();
    }
    return id;
}

bool actdone(size_t id)
{
    return ring[id % width].done.load(std::memory_order_acquire);
}

std::string actresult(size_t id, uint64_t &size)
{
    Job &j = ring[id % width];
    auto ready = [&j] { return j.done.load(); };
    if (!spinfor(ready)) {
        std::unique_lock<std::mutex> lock(mx);
        mainwaits = true;
        while (!ready())
            back.wait_for(lock, std::chrono::milliseconds(50));
        mainwaits = false;
    }
    size = j.size;
    return j.why;
}

void actorsstop()
{
    over = true;
    {
        std::lock_guard<std::mutex> lock(mx);
        wake.notify_all();
    }
    for (std::thread &t : actors)
        t.join();
    actors.clear();
}
