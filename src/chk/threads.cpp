// The groups on the host: spread over the cores, since reading and
// comparing one group waits on nothing of another's; and, when standard
// error is a terminal, a progress line a few times a second, cleared at
// the end.
#include <stdio.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "chk/chk.h"

namespace {

// The progress line needs a terminal that reads its escape sequences.
bool terminal()
{
#if defined(_WIN32)
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    return GetConsoleMode(h, &mode) &&
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
    return isatty(STDERR_FILENO);
#endif
}

std::atomic<uint64_t> done;    // bytes compared
std::atomic<unsigned> settled; // files decided

void show(uint64_t total, unsigned files)
{
    fprintf(stderr, "\rkespchk: %llu of %llu MiB compared, %u of %u later copies",
            (unsigned long long)(done.load() >> 20), (unsigned long long)(total >> 20),
            settled.load(), files);
    fflush(stderr);
}

} // namespace

void progress(uint64_t bytes, unsigned files)
{
    done += bytes;
    settled += files;
}

void forgroups(uint32_t nlines, uint64_t bytes, unsigned later)
{
    unsigned files = later;
    std::vector<int32_t> firsts;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (grouphead(l))
            firsts.push_back((int32_t)i);
    }
    uint32_t n = (uint32_t)firsts.size();
    std::atomic<uint32_t> next{0};
    auto work = [&] {
        for (uint32_t i; (i = next++) < n;)
            cmpgroup(firsts[i]);
    };
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned count = std::min<uint32_t>(cores, n);
    // A thread holds a batch of later copies and their first copy open:
    // threads and batches sized to the open-file limit, lest an open fail
    // and a true copy be kept.
#if !defined(_WIN32) // Windows has no such limit worth the name
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        if (lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
            getrlimit(RLIMIT_NOFILE, &lim);
        }
        if (lim.rlim_cur != RLIM_INFINITY) {
            rlim_t avail = lim.rlim_cur > 18 ? lim.rlim_cur - 16 : 2; // standard streams, spare
            count = (unsigned)std::max<rlim_t>(1, std::min<rlim_t>(count, avail / 2));
            batchcap = (unsigned)std::min<rlim_t>(CMPBATCH, avail / count - 1);
        }
    }
#endif
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < count; t++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // the threads there are do the work
        }
    }

    // The progress line, from a thread of its own that wakes 4 times a second.
    bool tty = terminal();
    std::mutex mx;
    std::condition_variable cv;
    bool over = false;
    std::thread shower;
    if (tty) {
        try {
            shower = std::thread([&] {
                std::unique_lock<std::mutex> lock(mx);
                while (!cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return over; }))
                    show(bytes, files);
            });
        } catch (const std::system_error &) {
            tty = false; // no progress line, the work all the same
        }
    }
    work();
    for (std::thread &t : pool)
        t.join();
    // Groups of several classes, one after another: kespchk's folder probe
    // has one thread's state.
    for (int32_t f : firsts)
        cmpclasses(f);
    if (tty) {
        {
            std::lock_guard<std::mutex> lock(mx);
            over = true;
        }
        cv.notify_one();
        shower.join();
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
}
