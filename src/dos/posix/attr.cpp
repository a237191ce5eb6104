// Host entries as DOS sees them, and script paths as host paths.
#include "dos/posix/attr.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include "chars.h"
#include "dos/dos.h"
#include "dos/common/stamp.h"

namespace {

// The bytes no script name may hold: control bytes, DEL, and those the
// interpreters and Windows read as more than a name's. A table: every
// byte of every name met is looked up.
struct Barred {
    bool no[256];
    constexpr Barred() : no()
    {
        for (int c = 0; c < 0x20; c++)
            no[c] = true;
        no[0x7F] = true;
        for (const char *p = "\"*/:<>?\\|!"; *p; p++)
            no[(unsigned char)*p] = true;
    }
};
constexpr Barred barred;

} // namespace

bool unsafe(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || name[len - 1] == ' ' || name[len - 1] == '.')
        return true;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (barred.no[*p])
            return true;
    return isdevice(name);
}

uint8_t attrof(const char *name, const struct stat &st)
{
    bool dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    uint8_t attr;
    if (S_ISDIR(st.st_mode))
        attr = ATTR_DIR;
    else if (S_ISREG(st.st_mode))
        attr = ATTR_ARCH | ((st.st_mode & S_IWUSR) ? 0 : ATTR_RDONLY);
    else
        attr = ATTR_SYSTEM; // links are never followed, nor special files read
    if (!dots) {
        if (name[0] == '.')
            attr |= ATTR_HIDDEN;
        if (unsafe(name))
            attr |= ATTR_SYSTEM;
    }
    return attr;
}

uint8_t passof(const char *name, const struct stat &st, uint8_t attr)
{
    if (S_ISDIR(st.st_mode))
        return name[0] == '.' ? PASS_HIDDENDIR : unsafe(name) ? PASS_NAMEDIR : PASS_NONE;
    if (attr & ATTR_HIDDEN)
        return PASS_HIDDEN;
    if (S_ISLNK(st.st_mode))
        return PASS_LINK;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return PASS_DEVICE;
    if (!S_ISREG(st.st_mode))
        return PASS_OTHER;
    if (attr & ATTR_SYSTEM)
        return PASS_NAME;
    return (attr & ATTR_RDONLY) ? PASS_RDONLY : PASS_NONE;
}

namespace {

// The date and time of a second counted from 1970 on the proleptic
// Gregorian calendar, by arithmetic.
void civil(long long secs, struct tm &tm)
{
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rem = secs - days * 86400;
    tm.tm_hour = (int)(rem / 3600);
    tm.tm_min = (int)(rem / 60 % 60);
    tm.tm_sec = (int)(rem % 60);
    days += 719468; // from 0000-03-01
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long doe = days - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    tm.tm_mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    tm.tm_mon = (int)(mp < 10 ? mp + 2 : mp - 10);
    tm.tm_year = (int)(yoe + era * 400 + (tm.tm_mon <= 1) - 1900);
}

bool same(const struct tm &a, const struct tm &b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// localtime_r takes a lock that every thread shares and costs more than
// the rest of an entry. A day (UTC) whose local time is its UTC time and
// one offset at its first and at its last second, as every day is but
// one with a change of offset or a leap second, has that offset noted and
// its seconds converted by arithmetic. A few days a thread are noted.
struct Day {
    long long day = LLONG_MIN; // none
    long offset = 0;
    bool plain = false;
};
thread_local Day days[64];

bool local(time_t t, struct tm &tm)
{
    long long day = t >= 0 ? t / 86400 : -((-(long long)t + 86399) / 86400);
    Day &d = days[(unsigned long long)day & 63];
    if (d.day != day) {
        d.day = day;
        d.plain = false;
        struct tm a, b, ca, cb;
        time_t first = (time_t)(day * 86400), last = first + 86399;
        if (localtime_r(&first, &a) && localtime_r(&last, &b) && a.tm_gmtoff == b.tm_gmtoff) {
            civil((long long)first + a.tm_gmtoff, ca);
            civil((long long)last + b.tm_gmtoff, cb);
            d.offset = a.tm_gmtoff;
            d.plain = same(a, ca) && same(b, cb);
        }
    }
    if (!d.plain)
        return localtime_r(&t, &tm) != nullptr;
    civil((long long)t + d.offset, tm);
    return true;
}

// The words of a local time, or of a time the system cannot convert: the
// first or the last the words hold.
void words(bool ok, const struct tm &tm, time_t t, uint16_t &date, uint16_t &time)
{
    long year = ok ? tm.tm_year + 1900L : (t < 0 ? 0 : 9999);
    dosstamp(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, date, time);
}

} // namespace

void stamp(time_t t, uint16_t &date, uint16_t &time)
{
    struct tm tm;
    bool ok = local(t, tm);
    words(ok, tm, t, date, time);
}

void stampslow(time_t t, uint16_t &date, uint16_t &time)
{
    struct tm tm;
    bool ok = localtime_r(&t, &tm) != nullptr;
    words(ok, tm, t, date, time);
}

bool hostpath(const char *path, std::string &out)
{
    out = path;
    if (out.size() >= 2 && out[1] == ':') {
        if (out[0] != 'Z' && out[0] != 'z')
            return false;
        out.erase(0, 2);
    }
    std::replace(out.begin(), out.end(), '\\', '/');
    return !out.empty();
}
