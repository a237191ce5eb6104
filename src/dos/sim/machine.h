// The simulated DOS machine that the golden cases run on: drives, directory
// trees with the files' bytes, the find record, open files, the keyboard and
// injected faults. fixture.cpp (with entry.cpp and xms.cpp) fills it from the
// file named by KESP_SIM before main runs; the services (find.cpp, dirs.cpp,
// files.cpp, keys.cpp, memory.cpp, xms.cpp) work on it. When the program ends
// the current drive, every drive's directory and the number of extended
// memory blocks still held go to the file named by KESP_SIM_STATE.
//
// Exit statuses of the sim itself: 98 for a bad fixture, 99 for a fault of
// the case or the program (an unsupported call, an answer read with no key).
#ifndef KESP_DOS_SIM_MACHINE_H
#define KESP_DOS_SIM_MACHINE_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dos/dos.h"

namespace sim {

struct Node {
    std::string name;      // raw bytes as listed; empty for a root
    uint8_t attr = ATTR_DIR;
    uint16_t time = 0;
    uint16_t date = (10 << 9) | (1 << 5) | 1;  // 1990-01-01
    uint32_t size = 0;
    bool noenter = false;
    bool nomake = false;   // a directory where no file can be made
    int parent = -1;       // -1 for a root
    int drive = 0;
    std::vector<int> kids; // entries of a directory, in fixture order

    // A file's bytes: data when stored, else size bytes of fill of which
    // the last one is last, so that a huge file costs nothing.
    bool stored = false;
    std::string data;
    uint8_t fill = 0;
    uint8_t last = 0;

    bool isdir() const { return (attr & ATTR_DIR) != 0; }
};

// One entry as find first / find next reports it.
struct Entry {
    std::string name;
    uint8_t attr;
    uint16_t time, date;
    uint32_t size;
};

// Open files: handles FIRSTHANDLE up to FIRSTHANDLE + HANDLES - 1, the
// ones after DOS's five standard handles in its table of 20.
enum : int { FIRSTHANDLE = 5, HANDLES = 15 };

struct Open {
    int node = -1;         // -1 while the handle is free
    uint32_t pos = 0;
};

// A block of extended memory: its size in bytes and the pages of it the
// program has touched, the others being garbage that costs nothing.
enum : uint32_t { XMSPAGE = 4096 };

struct XmsBlock {
    uint64_t size = 0;
    std::map<uint64_t, std::vector<uint8_t>> pages; // by offset / XMSPAGE
};

struct Machine {
    std::string file;                   // the fixture's name, for messages
    std::vector<Node> nodes;
    int root[26];                       // root node of each drive, -1 if none
    int cwd[26];                        // current directory node of each drive
    std::vector<int> drives;            // in the order they were listed
    std::set<int> made;                 // files the program made and has not removed
    int current = 0;

    std::map<unsigned long long, std::string> arrivals;  // keys by poll number
    std::string typeahead;
    std::string answers;
    size_t answered = 0;
    unsigned long long polls = 0;

    std::set<unsigned long long> dtafails;
    unsigned long long dtacalls = 0;
    SearchRec *dta = nullptr;

    std::set<unsigned long long> openfails; // fileopen calls that fail
    unsigned long long opencalls = 0;
    std::set<unsigned long long> seenfails; // fileseen calls that fail
    unsigned long long seencalls = 0;
    std::set<unsigned long long> readfails; // fileread calls that fail
    unsigned long long readcalls = 0;
    std::map<unsigned long long, std::string> touches; // files touched before a filefind call
    unsigned long long findcalls = 0;
    Open files[HANDLES];

    std::set<unsigned long long> breaks; // service calls at which DOS takes a Ctrl-C
    unsigned long long calls = 0;
    void (*onbreak)() = nullptr;         // the program's INT 23h handler

    unsigned long long farparas = 0x8000; // 512 KiB unless the case says
    std::vector<uint8_t> farblock;
    bool fargrabbed = false;

    bool xms = false;              // an XMS driver is installed
    bool xmsfound = false;         // xmsinit has answered true
    uint64_t xmsfreekib = 0;       // free extended memory in all
    uint64_t xmsbiggest = 0;       // the largest block there can be
    bool xmsrefuse = false;        // every allocation is refused
    unsigned long long xmsfailat = 0; // the first move that fails, 0 for none
    unsigned long long xmsmoves = 0;
    std::map<uint16_t, XmsBlock> xmsblocks; // allocated, by handle
    uint16_t xmsnext = 0x5A01;     // the next handle given; none is reused

    bool console = false;          // standard error is the console (the fixture's `console`)
    unsigned long clock = 0;       // hundredths of a second, half a second a reading

    Machine()
    {
        for (int i = 0; i < 26; ++i)
            root[i] = cwd[i] = -1;
    }

    int child(int dir, const std::string &name) const;
    int descend(int dir, const std::vector<std::string> &names, size_t from, size_t to,
                int top) const;
    int startof(const char *path, int &drive, std::vector<std::string> &names,
                size_t &from) const;
    int addnode(int dir, const std::string &name);
    std::string pathof(int dir, int top) const;
    bool istop(int dir, int drive) const { return dir == root[drive] || nodes[dir].parent < 0; }
    size_t entrycount(int dir, bool top) const;
    Entry entry(int dir, size_t index, bool top) const;
    void writestate() const;
    [[noreturn]] void fault(const std::string &message) const;
};

extern Machine *M;

// Heap fault injection: allocations the program may still make, -1 for no
// limit. Set by the fixture; a global, since malloc may run before M exists.
extern long long heapleft;

// Fills the machine from the fixture file name (fixture.cpp).
void load(const char *name);

void put(int fd, const std::string &text);
std::vector<std::string> splitpath(const std::string &path);
std::string escape(const std::string &raw);

// The drive a path names with its leading X: (which it drops), else the
// current one; -1 for a drive the machine does not have.
int takedrive(std::string &path);

// Every service but the key poll looks for a Ctrl-C first (BREAK ON).
void breakcheck();
void takebreak();

} // namespace sim

#endif
