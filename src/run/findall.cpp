// Each file the script names looked up as it is now, on every core: the
// lines taken in runs from one counter, each line's record its own.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "run/run.h"

void findall()
{
    enum : uint32_t { RUN = 256 };
    unsigned n = cores();
    if (n == 1 || nlines < 4 * RUN) {
        findfiles();
        return;
    }
    std::atomic<uint32_t> next{0};
    auto work = [&] {
        for (uint32_t from; (from = next.fetch_add(RUN)) < nlines;)
            for (uint32_t i = from; i < std::min(nlines, from + RUN); i++)
                findfile(i, nullptr);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < n; t++) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (std::thread &t : threads)
        t.join();
}
