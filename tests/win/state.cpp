// For the golden cases under Wine: a process's drives and directories die
// with it, so this hook, linked into kesp-state.exe only, sets them from
// the file that KESP_WIN_STATE names before the run ("current X" and
// "cwd X \PATH" lines, UTF-8) and writes them there again at its end.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Set by the Hook constructor and kept for report(), which rewrites the same file at exit.
wchar_t statefile[MAX_PATH];
// Marks the drives report() writes back: those with a cwd line, plus whichever is current at exit.
bool drives[26];

// Windows keeps per-drive directories in environment variables named "=X:", so d = 2 with \SRC
// sets =C: to C:\SRC.
void setdrive(int d, const char *path)
{
    wchar_t w[MAX_PATH], name[4] = {L'=', (wchar_t)(L'A' + d), L':', 0};
    char full[MAX_PATH];
    snprintf(full, sizeof full, "%c:%s", 'A' + d, path);
    MultiByteToWideChar(CP_UTF8, 0, full, -1, w, MAX_PATH);
    SetEnvironmentVariableW(name, w);
}

void report()
{
    FILE *f = _wfopen(statefile, L"wb");
    if (!f)
        return;
    wchar_t cur[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cur);
    int now = cur[0] - L'A';
    fprintf(f, "current %c\n", 'A' + now);
    drives[now] = true;
    for (int d = 0; d < 26; d++) {
        if (!drives[d])
            continue;
        wchar_t name[4] = {L'=', (wchar_t)(L'A' + d), L':', 0}, dir[MAX_PATH];
        // The current drive is asked directly, since SetCurrentDirectoryW doesn't update its "=X:"
        // variable.
        DWORD n = d == now ? (DWORD)wcslen(wcscpy(dir, cur)) : GetEnvironmentVariableW(name, dir, MAX_PATH);
        // Unset or too long falls back to the root; the ? is never written, because dir + 2 skips
        // drive and colon.
        if (n == 0 || n >= MAX_PATH)
            wcscpy(dir, L"?:\\");
        char u[4 * MAX_PATH];
        WideCharToMultiByte(CP_UTF8, 0, dir + 2, -1, u, sizeof u, nullptr, nullptr);
        fprintf(f, "cwd %c %s\n", 'A' + d, u);
    }
    fclose(f);
}

// The static instance does its work in the constructor, so the state is in place before main
// starts.
struct Hook {
    Hook()
    {
        DWORD n = GetEnvironmentVariableW(L"KESP_WIN_STATE", statefile, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
            return;
        FILE *f = _wfopen(statefile, L"rb");
        if (!f)
            return;
        char line[1024];
        int current = -1;
        while (fgets(line, sizeof line, f)) {
            line[strcspn(line, "\r\n")] = '\0';
            char d;
            if (sscanf(line, "current %c", &d) == 1) {
                // Setting bit 0x20 folds case: C and c both give 2.
                current = (d | 0x20) - 'a';
            } else if (strncmp(line, "cwd ", 4) == 0 && line[4] && line[5] == ' ') {
                int drive = (line[4] | 0x20) - 'a';
                if (drive >= 0 && drive < 26) {
                    drives[drive] = true;
                    setdrive(drive, line + 6);
                }
            }
        }
        fclose(f);
        // Waits until the whole file is read, so a cwd line counts even when it follows the
        // current line.
        if (current >= 0 && current < 26) {
            wchar_t name[4] = {L'=', (wchar_t)(L'A' + current), L':', 0}, dir[MAX_PATH];
            if (GetEnvironmentVariableW(name, dir, MAX_PATH))
                SetCurrentDirectoryW(dir);
            else {
                wchar_t root[4] = {(wchar_t)(L'A' + current), L':', L'\\', 0};
                SetCurrentDirectoryW(root);
            }
        }
        // Reached only if the state file could be opened; otherwise nothing is written at exit.
        atexit(report);
    }
} hook;

} // namespace
