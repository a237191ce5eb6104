#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "dos/posix/attr.h"

// Seconds where stamp and the C library's own conversion disagree, in one
// time zone, counted in a child process so that each zone starts afresh.
static int mismatches(const char *tz)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TZ", tz, 1);
        tzset();
        int bad = 0;
        auto check = [&](time_t t) {
            uint16_t d1, t1, d2, t2;
            stamp(t, d1, t1);
            stampslow(t, d2, t2);
            if (d1 != d2 || t1 != t2)
                bad++;
        };
        // Every 10,007 seconds from 1979 to 2110, at every time of day.
        for (time_t t = 283996800; t < 4418064000; t += 10007)
            check(t);
        // Each second of the hours around the changes of 2021 and 2024.
        for (time_t t = 1609459200; t < 1735689600; t += 3600) {
            struct tm a, b;
            time_t next = t + 3600;
            localtime_r(&t, &a);
            localtime_r(&next, &b);
            if (a.tm_gmtoff != b.tm_gmtoff || a.tm_sec != b.tm_sec)
                for (time_t s = t - 3600; s < t + 7200; s++)
                    check(s);
        }
        // Random seconds, some far out, and the days around the epoch.
        std::mt19937_64 rng(1);
        for (int i = 0; i < 100000; i++)
            check((time_t)(rng() % 8000000000ull) - 1000000000);
        for (time_t t = -200000; t < 200000; t += 7)
            check(t);
        _exit(bad > 255 ? 255 : bad);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(stamp, agrees_with_localtime_in_every_zone)
{
    // Fixed offsets, hour, half-hour and 45-minute changes, southern
    // summers, a zone with leap seconds, and a zone the system lacks.
    const char *zones[] = {"UTC",
                           "Europe/Berlin",
                           "America/New_York",
                           "Australia/Lord_Howe",
                           "Asia/Kathmandu",
                           "America/Sao_Paulo",
                           "Pacific/Chatham",
                           "right/UTC",
                           "right/Europe/London",
                           "EST5EDT,M3.2.0,M11.1.0",
                           "No/Such_Zone"};
    for (const char *tz : zones)
        EXPECT_EQ(mismatches(tz), 0) << tz;
}
