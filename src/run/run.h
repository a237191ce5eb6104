// kesprun: carries out a script kesp wrote, on POSIX. Each later copy is
// proved at the moment it goes, from descriptors held: both files opened
// with no symbolic link in their paths, two distinct ordinary files of the
// group's name, size, date and time, their bytes equal. The act itself
// keeps the first copy safe: the later copy is renamed to a private name
// first and goes only if that name holds the file compared and the first
// copy is still there, unchanged.
#ifndef KESP_RUN_H
#define KESP_RUN_H

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "chk/chk.h"

enum Action { ACT_DELETE, ACT_LINK, ACT_CLONE, ACT_MOVE };
extern Action action;
extern bool dryrun;
extern int movefd; // --move's directory, held

// A stopping signal that came (0 for none); the run ends by it once the
// act under way is done.
extern std::atomic<int> stopsig;

// One file of a proof, held open from its check to its act.
struct Held {
    int dir = -1, fd = -1; // its directory and the file itself
    std::string name;      // its name in that directory
    std::string host;      // its host path, for --move
    struct stat st;        // as compared
};

// A later copy in a batch: its line and what its proof found.
struct Slot {
    uint32_t line;
    Held h;
    std::string why; // empty once proved; else why it is kept
};

// A first copy and some of its later copies, proved together, so that the
// first copy is read once for all of them.
struct Batch {
    uint32_t first;
    std::vector<Slot> slots;
    Held f;
    std::string fwhy;    // why the first copy cannot serve, if it cannot
    unsigned done = 0;   // slots acted on or kept, by the acting thread
    int state = 0; // 0 waiting, 1 being proved, 2 proved; under the pool's lock
    unsigned fds() const { return 2 + 2 * (unsigned)slots.size(); }
};

// safeopen.cpp
// The directory and the file of a host path, opened without following a
// symbolic link anywhere; errno-like code on failure, 0 on success.
int openheld(const char *hostpath, Held &h);
void closeheld(Held &h);
// Why an open failed, in the record's words.
std::string openwhy(int err);
// True when st and now are the same file with the same size and times.
bool samefile(const struct stat &a, const struct stat &b);
bool unchanged(const struct stat &a, const struct stat &b);
// The host path of line i's file; false when it has none.
bool hostof(uint32_t i, std::string &out);

// prove.cpp: every slot of the batch proved or given its reason.
void prove(Batch &b, char *blocks);

// act.cpp: the act on a proved later copy against its first copy; empty
// when done, else why the line is kept (everything then as it was).
std::string act(Slot &s, Held &f);
uint64_t freedby(const Slot &s); // bytes the act gave back

// pool.cpp: the batches proved ahead of the acting thread on every core,
// within a budget of descriptors (fdbudget, the open-file limit raised to
// its ceiling).
unsigned fdbudget();
void poolstart(std::vector<Batch> &batches);
Batch *poolwait(size_t i); // batch i proved (by the caller if no one took it); nullptr once stopping
void poolrelease(size_t i); // batch i acted on: its descriptors closed
void poolstop();
// The progress line on a terminal: bytes compared, copies done, bytes freed.
extern std::atomic<uint64_t> ncompared, nfreed;
extern std::atomic<unsigned> ndone;
void progressstart(unsigned later, const char *gain);
void progressclear(); // the line gone, before a message and at the end
void progressstop();
std::string sizetext(uint64_t n); // 1.3 GB, 512 bytes

// The test build's hook: the program named by KESPRUN_HOOK run at each
// step of a line, to change the files there.
#if defined(KESP_RUNHOOK)
void hook(const char *step, uint32_t line);
#else
inline void hook(const char *, uint32_t) {}
#endif

#endif
