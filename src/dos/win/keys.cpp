// The Windows console: keys when standard input is a console (nothing
// waits otherwise), and Ctrl-C, Ctrl-Break and the console's other control
// events taken as DOS takes a break: the program's handler runs on the
// main thread at its next service call (or on kespchk's thread that reads
// next), so the run ends between whole lines, back in its start directory.
#include <windows.h>

#include <stdio.h>

#include "dos/dos.h"
#include "dos/win/win.h"

namespace {

void (*onbreak)();
volatile LONG broken;  // a control event came in
volatile LONG handled; // the handler has run: later events change nothing
volatile LONG reading; // keyread waits for a key
HANDLE in = INVALID_HANDLE_VALUE;
DWORD inmode;

bool console()
{
    static int known = -1;
    if (known < 0) {
        in = GetStdHandle(STD_INPUT_HANDLE);
        known = in != INVALID_HANDLE_VALUE && in && GetConsoleMode(in, &inmode);
        // A console may start reading its terminal only at the first peek
        // (Wine's does): a moment for what was typed ahead to arrive.
        if (known) {
            INPUT_RECORD r;
            DWORD n = 0;
            if (PeekConsoleInputW(in, &r, 1, &n) && n == 0)
                WaitForSingleObject(in, 50);
        }
    }
    return known == 1;
}

// A key as DOS counts one: a key press that gives a character or is no
// modifier or lock key alone.
bool iskey(const INPUT_RECORD &r)
{
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown)
        return false;
    if (r.Event.KeyEvent.uChar.UnicodeChar)
        return true;
    switch (r.Event.KeyEvent.wVirtualKeyCode) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL:
    case VK_NUMLOCK: case VK_SCROLL: case VK_LWIN: case VK_RWIN:
        return false;
    default:
        return true;
    }
}

// A key that ends the wait of keyread: the handler's wake-up call.
void wake()
{
    INPUT_RECORD r = {};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.uChar.UnicodeChar = 3;
    DWORD n;
    WriteConsoleInputW(in, &r, 1, &n);
}

BOOL WINAPI onevent(DWORD event)
{
    InterlockedExchange(&broken, 1);
    if (reading)
        wake();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the window, logging off, shutting down: the process ends
    // when this returns, so give the main thread time to end the run.
    Sleep(4000);
    return TRUE;
}

} // namespace

void winbreakcheck()
{
    if (!broken || !onbreak || InterlockedExchange(&handled, 1))
        return;
    fputs("^C\n", stderr);
    onbreak();
}

void setbreak(void (*handler)())
{
    onbreak = handler;
    SetConsoleCtrlHandler(onevent, TRUE);
}

// The console stopped answering (closed, or its input at an end): no key
// from then on, and the walk goes on.
static bool gone;

int keypoll()
{
    winbreakcheck();
    if (!console() || gone)
        return 0;
    for (;;) {
        DWORD n = 0;
        INPUT_RECORD r;
        // A peek, not a count: a count alone does not make Wine's console
        // read its terminal.
        if (!PeekConsoleInputW(in, &r, 1, &n)) {
            gone = true;
            return 0;
        }
        if (n == 0)
            return 0;
        if (!ReadConsoleInputW(in, &r, 1, &n) || n == 0) {
            gone = true;
            return 0;
        }
        if (iskey(r))
            return 1;
    }
}

int keyread()
{
    winbreakcheck();
    if (!console() || gone)
        return 'n'; // nobody can answer: the walk goes on
    FlushConsoleInputBuffer(in);
    // Ctrl-C comes as a key while the answer is read, and is a break.
    SetConsoleMode(in, inmode & ~(DWORD)ENABLE_PROCESSED_INPUT);
    InterlockedExchange(&reading, 1);
    int key = 'n';
    for (;;) {
        if (broken) {
            key = 3;
            break;
        }
        INPUT_RECORD r;
        DWORD n = 0;
        if (!ReadConsoleInputW(in, &r, 1, &n) || n == 0) {
            gone = true; // no answer will come
            break;
        }
        if (!iskey(r))
            continue;
        wchar_t c = r.Event.KeyEvent.uChar.UnicodeChar;
        key = c < 0x80 ? (int)c : 0xFF;
        break;
    }
    InterlockedExchange(&reading, 0);
    SetConsoleMode(in, inmode);
    if (key == 3) {
        InterlockedExchange(&broken, 1);
        winbreakcheck();
    }
    return key;
}
