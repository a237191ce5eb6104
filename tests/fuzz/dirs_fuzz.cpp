// exchdir and lastsep over arbitrary path bytes, on the simulated machine of
// tests/fuzz/dirs.fix. The first input byte picks the current drive and its
// directory at the start; the rest, up to a NUL, is the path.
//
// exchdir stops the program with "Invalid drive." for a drive the machine
// lacks, through quit; exit is wrapped at link time (-Wl,--wrap=exit) so
// that the target sees that stop and goes on.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "chars.h"
#include "dirutil.h"
#include "dos/sim/machine.h"
#include "kesp.h"

// What the layers the target leaves out would define: fixture.cpp sets
// the output limit and the heap limit of a case, neither used here; the
// sim's setting-up makes standard output whole lines, and no script is
// written here.
long long outroom = -1;
long long sim::heapleft = -1;
void outinit() {}

// The driver's: no path argument is begun here, and a stop (a missing
// drive) is exit's, which the target catches.
char *startdir;

[[noreturn]] void quit(int code)
{
    exit(code);
}

namespace {

// The sim's setting-up (dosinit, the first thing LLVMFuzzerInitialize
// does) reads the fixture named by KESP_SIM; this names the target's own
// fixture unless the caller named one.
struct Fixture {
    Fixture() { setenv("KESP_SIM", KESP_FUZZ_FIXTURE, 0); }
};
__attribute__((init_priority(101))) Fixture fixture;

jmp_buf exitjump;
bool exitarmed;
int exitstatus;

} // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (exitarmed) {
        exitarmed = false;
        exitstatus = status;
        longjmp(exitjump, 1);
    }
    __real_exit(status);
}

namespace {

using sim::M;

struct State {
    int current;
    int cwd[26];

    bool operator==(const State &o) const
    {
        return current == o.current && memcmp(cwd, o.cwd, sizeof cwd) == 0;
    }
    bool operator!=(const State &o) const { return !(*this == o); }
};

State now()
{
    State s;
    s.current = M->current;
    memcpy(s.cwd, M->cwd, sizeof s.cwd);
    return s;
}

void set(const State &s)
{
    M->current = s.current;
    memcpy(M->cwd, s.cwd, sizeof s.cwd);
}

State initial;
std::vector<int> reachable[26]; // every directory a change can land in, per drive
std::vector<bool> isreachable;

std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, " %02X", c);
        out += b;
    }
    return out;
}

std::string path; // the input, for messages

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "dirs fuzz: %s\n  path:%s\n", what, hex(path).c_str());
    abort();
}

// Shift-JIS lead bytes, written out again so that the check does not lean
// on the code it checks.
bool lead(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Whether the last character of s is a backslash; a character is a lead
// byte with the byte after it, or any other single byte.
bool endsinsep(const std::string &s)
{
    if (s.empty())
        return false;
    size_t last = 0;
    for (size_t i = 0; i < s.size(); i += lead((unsigned char)s[i]) && i + 1 < s.size() ? 2 : 1)
        last = i;
    return last == s.size() - 1 && s[last] == '\\';
}

struct Outcome {
    bool exited;
    int status;
    int ret;
    std::string err;    // what it wrote to standard error
    std::string buffer; // the path's bytes afterwards, its NUL included
    State after;
};

// exchdir on a copy of p (exactly sized, for the address sanitizer), with
// standard error caught in memory and exit caught.
Outcome run(const std::string &p)
{
    static Outcome o; // static: set between setjmp and longjmp
    o = Outcome();
    char *buf = (char *)malloc(p.size() + 1);
    memcpy(buf, p.c_str(), p.size() + 1);
    char *errtext = nullptr;
    size_t errlen = 0;
    FILE *err = open_memstream(&errtext, &errlen);
    FILE *saved = stderr;
    stderr = err;
    exitarmed = true;
    if (setjmp(exitjump) == 0) {
        o.ret = exchdir(buf);
        exitarmed = false;
    } else {
        o.exited = true;
        o.status = exitstatus;
    }
    stderr = saved;
    fclose(err);
    o.err.assign(errtext, errlen);
    free(errtext);
    o.buffer.assign(buf, p.size() + 1);
    free(buf);
    o.after = now();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dosinit();
    initial = now();
    isreachable.assign(M->nodes.size(), false);
    // A directory is reachable when no directory on its way from the root,
    // itself included, refuses entry and its path fits DOS's 63 bytes.
    for (size_t i = 0; i < M->nodes.size(); i++) {
        const sim::Node &n = M->nodes[i];
        bool ok = n.isdir() && M->pathof(int(i), M->root[n.drive]).size() <= 63;
        for (int d = int(i); ok && d >= 0; d = M->nodes[d].parent)
            ok = !M->nodes[d].noenter;
        if (ok) {
            isreachable[i] = true;
            reachable[n.drive].push_back(int(i));
        }
    }
    for (int d : M->drives)
        if (reachable[d].size() < 2)
            fail("the fixture needs directories below each root");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    State start = initial;
    start.current = M->drives[(data[0] & 1) % M->drives.size()];
    const std::vector<int> &dirs = reachable[start.current];
    start.cwd[start.current] = dirs[(data[0] >> 1) % dirs.size()];

    path.assign((const char *)data + 1, size - 1);
    path.resize(strlen(path.c_str()));
    if (path.size() > 200)
        path.resize(200);

    if (lastsep(path.c_str()) != endsinsep(path))
        fail("lastsep disagrees with the plain scan");

    set(start);
    Outcome o = run(path);

    // A trailing separator is dropped (one byte, to a NUL) unless it is a
    // drive's root ("C:\"); nothing else of the path is touched.
    bool cut = path.size() >= 2 && path[path.size() - 2] != ':' && endsinsep(path);
    std::string want = path + '\0';
    if (cut)
        want[path.size() - 1] = '\0';
    if (o.buffer != want)
        fail(cut ? "the trailing separator was not cut as one byte" : "the path was changed");
    std::string q = cut ? path.substr(0, path.size() - 1) : path;

    // A leading letter and colon name a drive; one the machine lacks stops
    // the program with the message, status 1, nothing changed.
    bool drivegiven = q.size() >= 2 && q[1] == ':' && !lead((unsigned char)q[0]);
    int drive = -1;
    if (drivegiven) {
        char c = q[0];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z' && M->root[c - 'A'] >= 0)
            drive = c - 'A';
    }
    if (drivegiven && drive < 0) {
        if (!o.exited || o.status != 1 || o.err != "Invalid drive.\n")
            fail("a missing drive did not stop with \"Invalid drive.\" and status 1");
        if (o.after != start)
            fail("a missing drive changed the drive or a directory");
        return 0;
    }
    if (o.exited)
        fail("exit called for a drive the machine has");
    if (!o.err.empty())
        fail("a message without a stop");
    if (o.ret != 0 && o.ret != -1)
        fail("exchdir returned neither 0 nor -1");
    if (o.after.current != (drivegiven ? drive : start.current))
        fail("the current drive is not the one the path named");

    std::string rest = drivegiven ? q.substr(2) : q;
    int changed = 0;
    for (int d = 0; d < 26; d++) {
        if (o.after.cwd[d] == start.cwd[d])
            continue;
        changed++;
        if (o.after.cwd[d] < 0 || !isreachable[size_t(o.after.cwd[d])])
            fail("a drive's directory is no directory a change can reach");
    }
    if (rest.empty() && (o.ret != 0 || changed))
        fail("a bare drive (or nothing) changed a directory or failed");
    if (o.ret != 0 && changed)
        fail("a failed change moved a directory");
    if (changed > 1)
        fail("one change moved the directories of two drives");
    if (o.ret != 0)
        return 0;

    // Where it landed, written by curdir, leads there again and nowhere else.
    char *here = curdir();
    std::string h = here;
    free(here);
    if (h.size() < 3 || h[0] != 'A' + o.after.current || h[1] != ':' || h[2] != '\\'
        || h.size() >= DIRCAP)
        fail("curdir is not \"X:\\...\" of the current drive");
    Outcome back = run(h);
    if (back.exited || back.ret != 0 || back.after != o.after)
        fail("exchdir of curdir's own string does not come back to it");

    // An absolute path lands where it names, wherever the drive was.
    if (!rest.empty() && rest[0] == '\\') {
        State other = start;
        for (int d : M->drives)
            other.cwd[d] = M->root[d] == start.cwd[d] ? reachable[d].back() : M->root[d];
        set(other);
        Outcome again = run(path);
        int d = o.after.current;
        if (again.exited || again.ret != 0 || again.after.current != d
            || again.after.cwd[d] != o.after.cwd[d])
            fail("an absolute path depends on where the drive was");
    }
    return 0;
}
