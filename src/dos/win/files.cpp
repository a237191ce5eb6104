// Files by path for kespchk on Windows: a script's paths looked up as the
// walk saw them, opened and read; a file known by its volume and file
// index, the same through every path that reaches it.
#include <windows.h>

#include <string.h>

#include "dos/dos.h"
#include "dos/win/win.h"
#include "dos/win/names.h"

namespace {

enum : unsigned { WCAP = MAX_PATH + 1 };

HANDLE openpath(const wchar_t *path)
{
    // The walk follows no link, junction or mount point at the last name.
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

} // namespace

int filefind(const char *path, SearchRec *rec, fileid *id)
{
    wchar_t w[WCAP];
    if (!towide(path, w, WCAP))
        return -1;
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileExW(w, FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (f == INVALID_HANDLE_VALUE)
        return -1;
    FindClose(f);
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT) ||
        wcschr(w, L'*') || wcschr(w, L'?'))
        return -1;
    HANDLE h = openpath(w);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok)
        return -1;
    // The entry as a search of its directory reports it.
    memset(rec, 0, sizeof *rec);
    DWORD a = fd.dwFileAttributes;
    rec->attr = (uint8_t)(a & (ATTR_RDONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCH));
    if (unsafe(fd.cFileName, rec->name))
        rec->attr |= ATTR_SYSTEM;
    winstamp(fd.ftLastWriteTime, rec->date, rec->time);
    rec->size = ((dossize)fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
    *id = (((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow) * 0x9E3779B97F4A7C15ull ^
          info.dwVolumeSerialNumber;
    return 0;
}

// A folder as its identity: links and junctions on the way followed.
int folderid(const char *path, fileid *id)
{
    wchar_t w[WCAP];
    if (!towide(path, w, WCAP))
        return -1;
    HANDLE h = CreateFileW(w, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    *id = (((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow) * 0x9E3779B97F4A7C15ull ^
          info.dwVolumeSerialNumber;
    return 0;
}

// Handles as ints: Windows keeps kernel handles within 32 bits.
int filewhy()
{
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FW_NOFILE
           : e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? FW_DENIED
                                                                      : FW_OTHER;
}

int fileopen(const char *path)
{
    wchar_t w[WCAP];
    if (!towide(path, w, WCAP))
        return -1;
    HANDLE h = openpath(w);
    return h == INVALID_HANDLE_VALUE ? -1 : (int)(intptr_t)h;
}

int scriptopen(const char *path, int *why)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    if (path[0] == '-' && !path[1]) {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE), self = GetCurrentProcess();
        if (in == INVALID_HANDLE_VALUE || !in ||
            !DuplicateHandle(self, in, self, &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
            h = INVALID_HANDLE_VALUE;
    } else {
        wchar_t w[WCAP];
        if (!towide(path, w, WCAP)) {
            *why = FW_NOFILE;
            return -1;
        }
        DWORD a = GetFileAttributesW(w);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
            *why = FW_ISDIR;
            return -1;
        }
        h = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    }
    if (h != INVALID_HANDLE_VALUE)
        return (int)(intptr_t)h;
    DWORD e = GetLastError();
    *why = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FW_NOFILE
           : e == ERROR_ACCESS_DENIED                             ? FW_DENIED
                                                                  : FW_OTHER;
    return -1;
}

int stdinterm()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

long fileread(int handle, void *buf, unsigned n)
{
    winbreakcheck();
    DWORD got = 0;
    if (!ReadFile((HANDLE)(intptr_t)handle, buf, n, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1; // a pipe's writer is done
    return (long)got;
}

void fileclose(int handle)
{
    CloseHandle((HANDLE)(intptr_t)handle);
}

// The folder probe's file: new (CREATE_NEW), removed when its handle
// closes, so that nothing stays behind even if the program is killed.
int filemake(const char *path)
{
    wchar_t w[WCAP];
    if (!towide(path, w, WCAP))
        return -1;
    HANDLE h = CreateFileW(w, GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE)
        return (int)(intptr_t)h;
    DWORD e = GetLastError();
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? -2 : -1;
}

// Looked for by opening it, as fileopen does, through the other path.
int fileseen(const char *path)
{
    wchar_t w[WCAP];
    if (!towide(path, w, WCAP))
        return -1;
    HANDLE h = openpath(w);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 1;
    }
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? 0 : -1;
}

void filedrop(int handle, const char *)
{
    CloseHandle((HANDLE)(intptr_t)handle);
}
