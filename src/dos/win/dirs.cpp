// The Windows layer's drives and directories: the letters GetLogicalDrives
// reports, each with its own current directory kept in the process's "=X:"
// variable as CMD keeps it, and the current drive the one of the process's
// current directory.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "dos/dos.h"
#include "dos/win/win.h"
#include "dos/win/names.h"
#include "dos/win/progress.h"

namespace {

enum : unsigned { WCAP = 32768 }; // the longest path Win32 returns

int driveof(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? c - L'a' : c - L'A';
}

// "=X:", the variable that keeps drive X's directory.
void varname(int drive, wchar_t *name)
{
    name[0] = L'=';
    name[1] = (wchar_t)(L'A' + drive);
    name[2] = L':';
    name[3] = L'\0';
}

void remember(const wchar_t *dir)
{
    wchar_t name[4];
    varname(driveof(dir[0]), name);
    SetEnvironmentVariableW(name, dir);
}

// Whether every name of the directory path can be written in a script
// line, and the path fits MAX_PATH.
bool usable(const wchar_t *dir)
{
    size_t len = wcslen(dir);
    if (len + 1 > MAX_PATH)
        return false;
    wchar_t name[MAX_PATH];
    const wchar_t *p = dir + 3;
    while (*p) {
        const wchar_t *e = wcschr(p, L'\\');
        size_t n = e ? (size_t)(e - p) : wcslen(p);
        wmemcpy(name, p, n);
        name[n] = L'\0';
        if (n && unsafe(name))
            return false;
        p += n + (e ? 1 : 0);
    }
    char bytes[DIRCAP];
    return tobytes(dir, (int)len, bytes, sizeof bytes);
}

// The directory as the file system spells its names: a path typed as
// c:\work or through a short name reaches the same directory as C:\WORK,
// and the registry knows a file by its directory's string, so every
// string must be the one spelling. Renames the process's directory to it.
void spell(bool lastonly)
{
    static wchar_t cur[WCAP], out[WCAP];
    wcscpy(cur, here());
    size_t len = wcslen(cur);
    if (len <= 3)
        return;
    size_t at = 3; // where the names to look up begin
    if (lastonly)
        at = (size_t)(wcsrchr(cur, L'\\') - cur) + 1;
    wmemcpy(out, cur, at);
    size_t o = at;
    for (size_t i = at; i < len;) {
        size_t e = i;
        while (e < len && cur[e] != L'\\')
            e++;
        // Look up out's path so far plus this name, as its directory holds it.
        wmemcpy(out + o, cur + i, e - i);
        out[o + (e - i)] = L'\0';
        WIN32_FIND_DATAW fd;
        HANDLE f = FindFirstFileExW(out, FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
        size_t n = e - i;
        if (f != INVALID_HANDLE_VALUE) {
            FindClose(f);
            size_t m = wcslen(fd.cFileName);
            if (o + m + 2 < WCAP) {
                wmemcpy(out + o, fd.cFileName, m);
                n = m;
            }
        }
        o += n;
        if (e < len)
            out[o++] = L'\\';
        out[o] = L'\0';
        i = e + 1;
    }
    if (wcscmp(out, cur) != 0)
        SetCurrentDirectoryW(out);
}

bool plainname(const wchar_t *p)
{
    return !wcschr(p, L'\\') && !wcschr(p, L'/') && wcscmp(p, L".") != 0 && wcscmp(p, L"..") != 0;
}

} // namespace

const wchar_t *here()
{
    static wchar_t buf[WCAP];
    DWORD n = GetCurrentDirectoryW(WCAP, buf);
    if (n == 0 || n >= WCAP || buf[1] != L':' || buf[2] != L'\\') {
        progclear();
        fputs("Can't read the current directory.\n", stderr);
        exit(1);
    }
    return buf;
}

int curdrive()
{
    winbreakcheck();
    return driveof(here()[0]);
}

void seldrive(int drive)
{
    winbreakcheck();
    if (drive < 0 || drive >= 26 || !(GetLogicalDrives() & (1u << drive)))
        return;
    const wchar_t *cur = here();
    if (driveof(cur[0]) == drive)
        return;
    remember(cur);
    wchar_t name[4], dir[WCAP];
    varname(drive, name);
    DWORD n = GetEnvironmentVariableW(name, dir, WCAP);
    if (n == 0 || n >= WCAP || driveof(dir[0]) != drive) {
        dir[0] = (wchar_t)(L'A' + drive);
        dir[1] = L':';
        dir[2] = L'\\';
        dir[3] = L'\0';
    }
    // A drive whose directory is gone or has no medium is not selected:
    // the caller sees the old drive and stops.
    if (SetCurrentDirectoryW(dir))
        spell(false); // kept by another program in its own spelling
}

void getdir(char *buf)
{
    winbreakcheck();
    const wchar_t *cur = here() + 3;
    // Every directory entered was checked to fit; the start directory may
    // not be, and is then named as near as the code page allows.
    if (!tobytes(cur, (int)wcslen(cur), buf, DIRCAP - 3))
        tobytes(cur, (int)wcslen(cur), buf, DIRCAP - 3, LOSSY);
}

int setdir(const char *path)
{
    winbreakcheck();
    static wchar_t wpath[WCAP], old[WCAP];
    if (!towide(path, wpath, WCAP))
        return -1;
    wcscpy(old, here());
    if (!SetCurrentDirectoryW(wpath))
        return -1;
    // ".." leaves a spelled path spelled; one name from a search is
    // spelled as the search gave it, but a name typed may not be.
    if (wcscmp(wpath, L"..") != 0)
        spell(plainname(wpath));
    const wchar_t *now = here();
    // Only a directory of the same drive whose path a script can carry.
    if (driveof(now[0]) != driveof(old[0]) || !usable(now)) {
        SetCurrentDirectoryW(old);
        return -1;
    }
    remember(now);
    return 0;
}
