// The progress line on a terminal, from a thread of its own: bytes
// compared, later copies done, bytes freed, at most four times a second.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "run/run.h"

// Counters that other code raises are read by a background thread, which redraws one stderr line
// from them. The counters are atomic, so raising them takes no lock; showmx guards the drawing and
// the shown and showover flags. progressstart comes first, progressstop last, and where stderr is
// no terminal no thread starts.
std::atomic<uint64_t> ncompared, nfreed;
std::atomic<unsigned> ndone;

void progress(uint64_t bytes, unsigned)
{
    ncompared += bytes;
}

namespace {

std::thread shower;
std::mutex showmx;
std::condition_variable showcv;
bool showing, shown, showover;
std::atomic<unsigned> nlater;
const char *gained; // freed, shared, moved, would be freed

void human(uint64_t n, char *out, size_t cap);

void show()
{
    char freed[32];
    human(nfreed.load(), freed, sizeof freed);
    fprintf(stderr, "\rkesprun: %llu MiB compared, %u of %u later copies done, %s %s\033[K",
            (unsigned long long)(ncompared.load() >> 20), ndone.load(), nlater.load(), freed, gained);
    fflush(stderr);
    shown = true;
}

void human(uint64_t n, char *out, size_t cap)
{
    if (n < 1000) {
        snprintf(out, cap, "%llu bytes", (unsigned long long)n);
        return;
    }
    static const char *const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double v = (double)n / 1000;
    unsigned u = 0;
    // The limit is 999.95, not 1000, because %.1f rounds up: 999960 bytes give v = 999.96, which
    // would print as 1000.0 kB, and become 1.0 MB instead.
    while (v >= 999.95 && u < 5) {
        v /= 1000;
        u++;
    }
    snprintf(out, cap, "%.1f %s", v, units[u]);
}

} // namespace

std::string sizetext(uint64_t n)
{
    char buf[32];
    human(n, buf, sizeof buf);
    return buf;
}

void progressstart(unsigned later, const char *gain)
{
    nlater = later;
    // Set before the thread exists, so show() can read this plain pointer without a lock.
    gained = gain;
    if (!isatty(STDERR_FILENO))
        return;
    try {
        shower = std::thread([] {
            std::unique_lock<std::mutex> lock(showmx);
            // A timeout with showover unset draws; showover ends the loop. The lock is held while
            // drawing, so progressclear never cuts into a half-written line.
            while (!showcv.wait_for(lock, std::chrono::milliseconds(250), [] { return showover; }))
                show();
        });
        showing = true;
    } catch (const std::system_error &) {
        // no progress line, the work all the same
    }
}

void progresstotal(unsigned later)
{
    nlater = later;
}

void progressclear()
{
    std::lock_guard<std::mutex> lock(showmx);
    if (shown) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        shown = false;
    }
}

void progressstop()
{
    if (!showing)
        return;
    {
        std::lock_guard<std::mutex> lock(showmx);
        showover = true;
    }
    showcv.notify_one();
    // Joined before the final clear, or a late draw could leave the line behind.
    shower.join();
    showing = false;
    progressclear();
}
