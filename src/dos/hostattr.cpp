// Host entries as DOS sees them, and script paths as host paths.
#include "dos/hostattr.h"

#include <string.h>

#include <algorithm>

#include "chars.h"
#include "dos.h"
#include "dos/dosstamp.h"

bool unsafe(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || name[len - 1] == ' ' || name[len - 1] == '.')
        return true;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p < 0x20 || *p == 0x7F || strchr("\"*/:<>?\\|!", *p))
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

void stamp(time_t t, uint16_t &date, uint16_t &time)
{
    struct tm tm;
    bool ok = localtime_r(&t, &tm) != nullptr;
    long year = ok ? tm.tm_year + 1900L : (t < 0 ? 0 : 9999);
    dosstamp(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, date, time);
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
