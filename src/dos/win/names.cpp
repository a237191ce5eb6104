// The script's code page: conversions that must be exact, the lead-byte
// test of its double-byte characters, and the names it cannot carry.
#include "dos/win/names.h"

#include <windows.h>

#include <string.h>

#include "chars.h"
#include "dos/dos.h"

namespace {

struct CodePage {
    unsigned cp;
    bool lead[256];
    CodePage()
    {
        cp = GetConsoleOutputCP();
        if (cp == 0)
            cp = GetOEMCP();
        for (int c = 0; c < 256; c++)
            lead[c] = IsDBCSLeadByteEx(cp, (BYTE)c) != 0;
    }
};

const CodePage &page()
{
    static CodePage p;
    return p;
}

// The code page the script is written in: the console's output code page
// when there is a console, the OEM code page otherwise (CMD reads a batch
// file in it).
unsigned scriptcp()
{
    return page().cp;
}

} // namespace

bool islead(unsigned char c)
{
    return page().lead[c];
}

bool tobytes(const wchar_t *w, int n, char *out, unsigned cap, Convert how)
{
    bool lossy = how == LOSSY;
    unsigned cp = scriptcp();
    if (cap == 0)
        return false;
    if (n == 0) {
        out[0] = '\0';
        return true;
    }
    // UTF-8 takes no best-fit flag and has no default character.
    bool utf8 = cp == CP_UTF8;
    DWORD flags = lossy ? 0 : (utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS);
    BOOL defused = FALSE;
    int len = WideCharToMultiByte(cp, flags, w, n, out, (int)cap - 1, nullptr,
                                  utf8 || lossy ? nullptr : &defused);
    if (len <= 0) {
        out[0] = '\0';
        return false;
    }
    out[len] = '\0';
    if (lossy)
        return true;
    if (defused)
        return false;
    // Back again, to the same text: no character stood in for another.
    wchar_t back[2 * 256];
    if (n > (int)(sizeof back / sizeof back[0]))
        return false;
    int m = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, out, len, back,
                                (int)(sizeof back / sizeof back[0]));
    return m == n && memcmp(back, w, (size_t)n * sizeof(wchar_t)) == 0;
}

bool towide(const char *s, wchar_t *out, unsigned cap)
{
    int n = (int)strlen(s);
    if (n == 0) {
        if (cap)
            out[0] = L'\0';
        return cap > 0;
    }
    int len = MultiByteToWideChar(scriptcp(), MB_ERR_INVALID_CHARS, s, n, out, (int)cap - 1);
    if (len <= 0)
        return false;
    out[len] = L'\0';
    // '/' separates names as '\' does, as DOS takes it; Wine would take a
    // path that begins with one for a path of its host.
    for (int i = 0; i < len; i++)
        if (out[i] == L'/')
            out[i] = L'\\';
    return true;
}

unsigned notincp(const char *s)
{
    unsigned cp = scriptcp();
    int n = (int)strlen(s);
    if (n && MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s, n, nullptr, 0) <= 0)
        return cp;
    if (cp == CP_UTF8)
        return 0;
    const unsigned char *p = (const unsigned char *)s;
    bool multi = false;
    while (*p) {
        if (*p < 0x80) {
            p++;
            continue;
        }
        int k = *p >= 0xC2 && *p <= 0xDF ? 1 : *p >= 0xE0 && *p <= 0xEF ? 2
              : *p >= 0xF0 && *p <= 0xF4 ? 3 : -1;
        if (k < 0)
            return 0;
        for (int j = 1; j <= k; j++)
            if ((p[j] & 0xC0) != 0x80)
                return 0;
        multi = true;
        p += k + 1;
    }
    return multi ? cp : 0;
}

// A blank other than the space (the no-break space is byte FFh in the OEM
// code pages): CMD may split a line at it, where a script line must stay
// one path.
static bool otherblank(wchar_t c)
{
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool unsafe(const wchar_t *name, char *bytes)
{
    size_t len = wcslen(name);
    char mine[NAMECAP];
    if (!bytes)
        bytes = mine;
    // The name in the code page, as near as it goes when not exactly.
    bool exact = tobytes(name, (int)len, bytes, NAMECAP);
    if (!exact)
        tobytes(name, (int)len, bytes, NAMECAP, LOSSY);
    if (!exact || len == 0 || name[len - 1] == L' ' || name[len - 1] == L'.')
        return true;
    for (const wchar_t *p = name; *p; p++)
        if (*p < 0x20 || *p == 0x7F || wcschr(L"\"*/:<>?\\|!", *p) || otherblank(*p))
            return true;
    return isdevice(bytes);
}
