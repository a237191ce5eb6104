// The Windows build's progress line: files seen, later copies found and the
// directory being walked, on standard error when it is a console (and
// standard output is not, where the script itself shows the run going),
// from a second into the run, at most four times a second. It goes away
// before any message or prompt (the core's writes to standard error reach
// dos/win/out.cpp, which calls progclear first), when a console control
// event comes in, and at the end.
#include "dos/win/progress.h"

#include <windows.h>

#include <stdlib.h>

#include <string>

#include "dos/common/progline.h"
#include "dos/win/out.h"
#include "dos/win/win.h"
#include "kesp.h"

uint64_t progseen;

namespace {

HANDLE err;                  // standard error's console, when the line is on
ULONGLONG due;               // when the next line may show
SRWLOCK lock = SRWLOCK_INIT; // held to draw or clear: a control event's thread clears too
bool shown;                  // a line stands on the console now, on row
SHORT row;
volatile LONG ended; // the run ends: no line any more
bool hooked;         // the control handler is in

bool console(HANDLE h)
{
    DWORD mode;
    return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// Length in UTF-16 units of a printable character at p, or 0 for a unit
// the console should not be given as it is.
size_t printable(const wchar_t *p, size_t left)
{
    unsigned c = p[0];
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return 0;
    if (c >= 0xD800 && c < 0xDC00)
        return left >= 2 && p[1] >= 0xDC00 && p[1] < 0xE000 ? 2 : 0;
    return c >= 0xDC00 && c < 0xE000 ? 0 : 1;
}

// Blanks the row and puts the cursor at its start. Under the lock.
void blank(SHORT y, SHORT width)
{
    COORD at = {0, y};
    DWORD n;
    FillConsoleOutputCharacterW(err, L' ', (DWORD)width, at, &n);
    SetConsoleCursorPosition(err, at);
}

// A console control event (Ctrl-C, Ctrl-Break, the window closed): the
// line goes at once, and the program's own handler, installed before
// this one and so called after it, takes the event.
BOOL WINAPI onevent(DWORD)
{
    InterlockedExchange(&ended, 1);
    progclear();
    return FALSE;
}

void show()
{
    due = GetTickCount64() + PROGEVERY;
    if (!hooked) { // by now the program has installed its own handler
        hooked = true;
        SetConsoleCtrlHandler(onevent, TRUE);
    }
    static wchar_t dir[32768];
    DWORD len = GetCurrentDirectoryW(sizeof dir / sizeof *dir, dir);
    if (len >= sizeof dir / sizeof *dir)
        len = 0;
    AcquireSRWLockExclusive(&lock);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!ended && GetConsoleScreenBufferInfo(err, &info)) {
        SHORT width = (SHORT)(info.srWindow.Right - info.srWindow.Left + 1);
        if (width > info.dwSize.X || width <= 0)
            width = info.dwSize.X;
        // The last column left free: the line never wraps.
        unsigned room = width > 1 ? (unsigned)width - 1 : 0;
        std::wstring line =
            progtext(progseen, totals.ndups, std::wstring(dir, len), room, printable);
        row = info.dwCursorPosition.Y; // the line's own, when it shows
        blank(row, info.dwSize.X);
        DWORD n;
        WriteConsoleW(err, line.data(), (DWORD)line.size(), &n, nullptr);
        shown = true;
    }
    ReleaseSRWLockExclusive(&lock);
}

void progend()
{
    InterlockedExchange(&ended, 1);
    progclear();
}

} // namespace

void proginit()
{
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (!console(h) || console(GetStdHandle(STD_OUTPUT_HANDLE)))
        return;
    err = h;
    due = GetTickCount64() + PROGFIRST;
    winerrclear = progclear;
    atexit(progend);
}

void progtick()
{
    if (err && GetTickCount64() >= due)
        show();
}

void progclear()
{
    if (!err)
        return;
    AcquireSRWLockExclusive(&lock);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (shown && GetConsoleScreenBufferInfo(err, &info))
        blank(row, info.dwSize.X);
    shown = false;
    ReleaseSRWLockExclusive(&lock);
}
