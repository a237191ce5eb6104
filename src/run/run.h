// kesprun: carries out a script kesp wrote, on POSIX. A group is every
// copy of one name, size, date and time; its copies are split by their
// bytes into classes, and in each class one copy stays (the first under a
// kept folder, else the first in the script's order) and every other goes.
// A copy under a kept folder never goes. Each copy that goes is proved at
// the moment it goes, from descriptors held: both files opened with no
// symbolic link in their paths, two distinct ordinary files of the
// group's name, size, date and time, their bytes equal. The act itself
// keeps the copy that stays safe: the one that goes is renamed to a
// private name first and goes only if that name holds the file compared,
// is under no kept folder, and the copy that stays is still there,
// unchanged, neither written since the proof.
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
    void *dirref = nullptr; // the directory's share, when held for several
    std::string name;      // its name in that directory
    std::string host;      // its host path, for --move
    uint32_t line = 0;     // the script's line that names it
    struct stat st;        // as compared
};

// What a line of a batch says in the record, worked out by its proof.
enum : uint8_t {
    SAY_ASIS,  // a first copy's line as the script has it
    SAY_FIRST, // "rem del " and the path of the copy that stays
    SAY_ACT,   // an act: "    del " and the path of the copy acted on, or kept
    SAY_KEPT,  // "rem kept " and its path, with why
};

// A copy in a batch: its line and what its proof found.
struct Slot {
    uint32_t line;
    Held h;
    std::string why; // empty once proved; else why it is kept
    uint64_t shared = 0; // with --clone: bytes shared that were not before
    dossize at = 0;      // where its bytes part from the group's first copy's (CMP_SAME: not)
    int32_t cls = -1;    // differing from the first copy: the slot heading its class, -1 none
    bool kept = false;   // under a kept folder
    uint8_t says = SAY_ASIS;
    uint32_t names = 0;     // the line whose path its line writes
    struct Slot *goes = nullptr; // SAY_ACT: the copy acted on (this one, or the one it names)
    Held *stays = nullptr;       // SAY_ACT: the copy that stays, proved against
};

// A group's first copy and some of its other copies, proved together, so
// that the first copy is read once for all of them. The first batch of a
// group holds its first copy's line too, when it is near enough.
struct Batch {
    uint32_t first;
    uint32_t start;      // its first line in the script
    bool lead = false;   // the first copy's line is among its lines
    bool whole = false;  // the only batch of its group
    std::vector<Slot> slots;
    Slot head;           // the first copy
    std::string fwhy;    // why the first copy cannot serve, if it cannot
    unsigned done = 0;   // lines written, by the acting thread
    // 0 waiting, 1 being proved (both under the pool's lock), 2 proved
    // (set by the prover, read by the acting thread without it).
    struct State {
        std::atomic<int> v{0};
        State() = default;
        State(const State &o) : v(o.v.load()) {} // batches are made before any thread
        State &operator=(int n)
        {
            v.store(n);
            return *this;
        }
        operator int() const { return v.load(); }
    } state;
    unsigned fds() const { return 2 + 2 * (unsigned)slots.size(); }
    unsigned lines() const { return (unsigned)slots.size() + lead; }
};

// safeopen.cpp
// The directory and the file of a host path, opened without following a
// symbolic link anywhere; errno-like code on failure, 0 on success.
int openheld(const char *hostpath, Held &h);
void closeheld(Held &h);
// The next openheld() walks its directory's path afresh: called at each
// run of proofs, so that a directory is shared only by lines proved
// together.
void freshdirs();
// Why an open failed, in the record's words.
std::string openwhy(int err);
// The same file; the same file, size and last-write time; and that with
// the change time too: nothing wrote to it, since every write sets it and
// no call can set it back.
bool samefile(const struct stat &a, const struct stat &b);
bool unchanged(const struct stat &a, const struct stat &b);
bool untouched(const struct stat &a, const struct stat &b);
// The host path of line i's file (in a dry run, where a stopped run left
// it); false when it has none.
bool hostof(uint32_t i, std::string &out);
// A directory opened (O_PATH) with no symbolic link followed; -1, errno.
int opendirsafe(const std::string &dir);

// findall.cpp: findfiles() on every core.
void findall();

// leftover.cpp: the private names that stopped runs left, put back under
// their names before anything is proved (in a dry run, only looked at
// there), saying so; and where a dry run finds line i's file.
void putbacks();
const std::string *leftoverof(uint32_t i);

// prove.cpp: every slot of the batch proved or given its reason, and what
// each of its lines says. alias: one file under two names, or seen
// through two mounts.
void prove(Batch &b, char *blocks);
bool alias(const struct stat &a, const struct stat &b);
// classes.cpp: the slots that differ from the first copy split by their
// bytes (compared from the start: whole, or with --clone only the first
// block, the kernel comparing the rest as it shares), and each line's
// part in the record.
void classes(Batch &b, char *blocks);
void plan(Batch &b);
void cmpstart(int hf, const int *hs, dossize *at, unsigned k, char *a, char *b);

// kept.cpp: the folders whose copies stay (-k), known by their device and
// inode. keepfolder takes one from the options; keptat: empty when the
// directory held is no kept folder and under none, up to /, else why.
extern const char *const KEPTHERE; // "under a kept folder"
void keepfolder(char *dir, int most);
bool keeping();
std::string keptat(int dir);

// aside.cpp: what every act shares.
std::string privname(const std::string &name); // a new ".kesprun-PID-N-NAME", cut to 255 bytes
std::string leftover(const std::string &priv);      // the reason when it stays
std::string failed(const char *what, int err);      // an act's failure, in the record's words
// renameat2 with RENAME_NOREPLACE; where the file system has no rename
// flags, a plain rename to a name first seen absent. 0, or -1 and errno.
int noreplace(int fromdir, const char *from, int todir, const char *to);
bool exchanges(int dir); // RENAME_EXCHANGE not yet refused on dir's file system
void noexchange(int dir);
// Empty when h is as its proof saw it (size, last-write and change time,
// or the change time the run's own acts left), else why; seen, as seen.
std::string fresh(const Held &h, const char *why, struct stat *seen = nullptr);
// The first copy still there under its name, the very file, unchanged:
// as its proof saw it (or as the run's own acts left it), or as asof when
// the act itself set its change time; seen, as seen then.
std::string firstthere(const Held &f, const struct stat *asof, struct stat *seen = nullptr);
// The change time an act of the run's own left on a first copy, whose
// change time was before just before it.
void actedon(const Held &f, const struct timespec &before);
// Right after the act's own rename or link: h as it is now, its size and
// last-write time still the proof's.
bool settled(const Held &h, struct stat &now);
// What a private name holds is the later copy compared, as asof saw it.
bool holds(const Held &h, const std::string &name, const struct stat &asof);
// The private name not seen through the first copy's directory, unless
// the two are one directory by their paths.
std::string notseen(const Held &h, const Held &f, const std::string &priv);

// act.cpp: the act on a proved copy s against f, the copy that stays of
// its class; empty when done, else why the line is kept (everything then
// as it was).
std::string act(Slot &s, Held &f);
uint64_t freedby(const Slot &s); // bytes the act gave back (or shared)
bool samemount(int a, int b);
// The directory below --move's that host's file goes to, made as needed
// (make) or only looked up; -1 with err, or with err empty when a
// directory on the way is yet to be made.
int movedest(const std::string &host, bool make, std::string &err);
// clone.cpp: --clone's act, and what a dry run can tell of it.
std::string share(Slot &s, Held &f);
std::string canshare(Slot &s, Held &f);
// foresee.cpp: a dry run's act.
std::string foresee(Slot &s, Held &f);

// batches.cpp: the groups cut into batches, in the order of their first
// lines, within the budget of descriptors; each line's batch and slot
// (HEADSLOT: the batch's first copy), batch -1 for none.
struct Place {
    int32_t batch = -1;
    uint32_t slot = 0;
};
enum : uint32_t { HEADSLOT = UINT32_MAX };
extern std::vector<Batch> batches;
extern std::vector<Place> place;
void makebatches();

// pool.cpp: the batches proved ahead of the acting thread on every core,
// within a budget of descriptors (fdbudget, the open-file limit raised to
// its ceiling).
unsigned cores(); // the cores this process may run on, at most 16
unsigned fdbudget();
void growfds(); // the descriptor table grown to the budget, before any thread
void poolstart(std::vector<Batch> &batches);
Batch *poolwait(size_t i); // batch i proved (by the caller if no one took it); nullptr once stopping
void poolrelease(size_t i); // batch i acted on: its descriptors closed
void poolstop();
// The progress line on a terminal: bytes compared, copies done, bytes freed.
extern std::atomic<uint64_t> ncompared, nfreed;
extern std::atomic<unsigned> ndone;
void progressstart(unsigned later, const char *gain);
void progresstotal(unsigned later); // later copies in all, as the record turns out
void progressclear(); // the line gone, before a message and at the end
void progressstop();
std::string sizetext(uint64_t n); // 1.3 GB, 512 bytes

// record.cpp: standard output, the record, written whole lines at a time.
void recordstart();                   // SIGPIPE ignored, the output looked at
void recput(const char *s, size_t n); // a line (its end added)
void recputs(const char *s, size_t n); // text of whole lines
bool recflush(); // what is gathered written; false once a write failed
bool recpending(); // something gathered not yet written
int recfailure(); // that write's errno

// actors.cpp: acts carried out on n threads at once (none: on the
// caller), handed over and taken back in the script's order.
void actorsstart(unsigned n);
size_t actroom(); // acts that may be under way at once
size_t actsubmit(Slot &s, Held &f, uint32_t line); // the act's number
bool actdone(size_t id);
std::string actresult(size_t id, uint64_t &size); // waits; why kept, or empty and the bytes freed
void actorsstop();

// options.cpp: the options read into action, dryrun and movefd; name,
// the script's. A bad one ends the run with its message, status 2.
void options(int argc, char **argv, const char *&name);

// alone.cpp: why a later copy that no group took is kept; each first copy
// met, in the script's order, before the later copies below it; and the
// one word said when later copies are on drives this system lacks.
std::string alone(uint32_t i, const Line &l, const char *text);
void firstmet(const Line &l, const char *text);
void otherdrives();

// The test build's hook: the program named by KESPRUN_HOOK run at each
// step of a line, to change the files there.
#if defined(KESP_RUNHOOK)
void hook(const char *step, uint32_t line);
#else
inline void hook(const char *, uint32_t) {}
#endif

#endif
