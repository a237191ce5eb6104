// kesprun's driver: reads the script as kespchk does, ties each copy to
// its group's first copy, has the groups proved ahead on every core, and
// acts on the copies that go in the script's order, a few at a time where
// that helps. Standard output is the script as carried out, each act's
// line written once it and those before it are done.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <deque>

#include "run/run.h"

std::atomic<int> stopsig{0};

namespace {

void onsignal(int sig)
{
    int none = 0;
    if (!stopsig.compare_exchange_strong(none, sig)) { // a second one ends it now
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

void catchstops()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue; // as under nohup
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onsignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

bool cancelled()
{
    return stopsig.load() != 0;
}

const char *verb()
{
    static const char *const done[] = {"deleted", "linked", "cloned", "moved"};
    static const char *const would[] = {"would be deleted", "would be linked",
                                        "would be cloned", "would be moved"};
    return dryrun ? would[action] : done[action];
}

const char *gain()
{
    static const char *const done[] = {"freed", "freed", "shared", "moved"};
    static const char *const would[] = {"would be freed", "would be freed", "would be shared",
                                        "would be moved"};
    return dryrun ? would[action] : done[action];
}

uint64_t nowms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

// What was done so far, and the count line that says it.
unsigned nlater;
int64_t ndups, bdups;

void count()
{
    progressclear();
    fprintf(stderr, "kesprun: %lld of %u later copies %s, %lld kept; %s %s\n", (long long)ndups,
            nlater, verb(), (long long)(nlater - ndups), sizetext(nfreed.load()).c_str(), gain());
}

// A line on its way to the record: its act under way, or what it says.
struct Out {
    uint32_t line;
    uint32_t names;         // the line whose path it writes
    uint8_t says = SAY_ASIS;
    int64_t job = -1;       // the act under way, or none
    Batch *batch = nullptr; // the batch it belongs to, released once all its lines are out
    int32_t stays = -1;     // an act's: the line of the copy that stays
    std::string why;        // why it is kept; empty once acted on
};
std::deque<Out> outs;
size_t underway;            // acts handed over and not yet taken back
int32_t last = -1, lastnames = -1; // the last line acted on, and the line it names
bool started;
uint64_t lastflush;
std::vector<bool> stayed; // each copy that stays whose class had an act
unsigned unsupported; // lines the file system could not act on
char buf[LINECAP + 1];

// Whether the record holds the last line acted on.
enum Held { HELD, LACKED };
[[noreturn]] void recordfailed(int32_t last, int32_t lastnames, Held held);

// The path of line n, as the script writes it: to its end, or (cut)
// without what follows it.
std::string pathof(uint32_t n, bool cut = false)
{
    Line l;
    lineget(n, l);
    linetext(l, buf);
    return std::string(buf + l.path, (cut ? pathend(l, buf) : l.len) - l.path);
}

// One line into the record, in the script's order; an act's line written
// out at once, so that no act done is missing from it.
void emit(Out &o)
{
    Line l;
    lineget(o.line, l);
    uint64_t size = 0;
    if (o.job >= 0) {
        o.why = actresult((size_t)o.job, size);
        o.job = -1;
        underway--;
    }
    if (o.batch && ++o.batch->done == o.batch->lines())
        poolrelease((size_t)(o.batch - batches.data()));
    if (o.says == SAY_ASIS) {
        linetext(l, buf);
        recput(buf, l.len);
        return;
    }
    // A first copy written as a later copy, or the other way, changes the
    // count of later copies.
    bool later = o.says != SAY_FIRST;
    if (later != (l.kind == LN_LATER)) {
        if (later)
            nlater++;
        else
            nlater--;
        progresstotal(nlater);
    }
    std::string text;
    if (!later) {
        text = SCRIPT_FIRST + pathof(o.names);
        recput(text.data(), text.size());
        return;
    }
    ndone++;
    if (o.says == SAY_ACT && o.why.empty()) {
        ndups++;
        bdups += (int64_t)l.size;
        nfreed += size;
        stayed[(uint32_t)o.stays] = true;
        last = (int32_t)o.line;
        lastnames = (int32_t)o.names;
        text = SCRIPT_LATER + pathof(o.names);
        recput(text.data(), text.size());
        if (!recflush())
            recordfailed(last, lastnames, LACKED);
        lastflush = nowms();
        return;
    }
    unsupported += o.why == "not supported by the file system";
    text = SCRIPT_KEPT + pathof(o.names, true) + " (" + o.why + ")";
    recput(text.data(), std::min(text.size(), (size_t)LINECAP + 15));
}

// The lines ready, out in order, until at most most acts are under way
// (waiting for the oldest as needed); SIZE_MAX: only what is ready.
void drain(size_t most)
{
    while (!outs.empty()) {
        Out &o = outs.front();
        if (o.job >= 0 && !actdone((size_t)o.job) && (most == SIZE_MAX || underway <= most))
            return;
        emit(o);
        outs.pop_front();
    }
}

[[noreturn]] void stopnow()
{
    int sig = stopsig.load();
    drain(0); // the acts under way done, and written
    recflush();
    progressstop();
    count();
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

// The record refused a line: no act more, and the count of what was
// done, with the last line acted on and whether the record holds it.
[[noreturn]] void recordfailed(int32_t last, int32_t lastnames, Held held)
{
    bool lacks = held == LACKED;
    // The acts under way go on to their ends: counted, their lines lacking.
    for (Out &o : outs) {
        uint64_t size;
        if (o.job >= 0 && actresult((size_t)o.job, size).empty()) {
            ndups++;
            nfreed += size;
            if ((int32_t)o.line > last) {
                last = (int32_t)o.line;
                lastnames = (int32_t)o.names;
            }
            lacks = true;
        }
        o.job = -1;
    }
    progressstop();
    fprintf(stderr, "kesprun: can't write the record (%s); stopped ", strerror(recfailure()));
    if (last < 0)
        fputs("before any action.\n", stderr);
    else
        fprintf(stderr, "after line %lu, the last acted on%s: %s\n", (unsigned long)last + 1,
                lacks ? ", which the record lacks" : "", pathof((uint32_t)lastnames, true).c_str());
    count();
    fflush(stderr);
    _exit(2); // the proving threads are mid-work: nothing of theirs to keep
}

// As many acts under way as help, up to 4: one a core beside the
// proving ones on a small machine.
unsigned actorcount()
{
#if defined(KESP_RUNHOOK)
    return 0; // the test build acts on one thread, its hook at each step
#else
    unsigned n = cores();
    return n >= 8 ? 4 : n >= 4 ? 2 : 0;
#endif
}

} // namespace

int main(int argc, char **argv)
{
    msgprefix = "kesprun: ";
    dosinit();
    badstatus = 2;
    const char *name;
    options(argc, argv, name);
    growfds();
    catchstops();
    recordstart();
    cmpcancel = cancelled;
    script = name;
    stoppednote = "kesprun: a stopped run's record has no summary: run the script it was made "
                  "from again instead, which goes on where the run stopped.\n";
    readscript();
    checkshape();
    findall();
    putbacks();
    markshared();
    wholegroups = true; // a group is every copy of its name, size, date and time
    findfirsts();
    makebatches();
    otherdrives();

    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        nlater += l.kind == LN_LATER;
    }
    progressstart(nlater, gain());
    poolstart(batches);
    stayed.assign(nlines, false);
    lastflush = nowms();

    // Acts on a few threads where each waits on the disk, not on the others.
    bool several = dryrun || action == ACT_DELETE || action == ACT_MOVE;
    actorsstart(several ? actorcount() : 0);
    for (uint32_t i = 0; i + 5 < nlines; i++) {
        if (stopsig)
            stopnow();
        Line l;
        lineget(i, l);
        if (l.kind == LN_FIRST) {
            linetext(l, buf);
            firstmet(l, buf);
        }
        Out o;
        o.line = o.names = i;
        Place pl = place[i];
        if (l.kind == LN_LATER && pl.batch < 0) {
            linetext(l, buf);
            o.says = SAY_KEPT;
            o.why = alone(i, l, buf);
        } else if (pl.batch >= 0) {
            Batch *b = poolwait((size_t)pl.batch);
            if (!b || stopsig) // a proof cut short says nothing of the file
                stopnow();
            o.batch = b;
            Slot &s = pl.slot == HEADSLOT ? b->head : b->slots[pl.slot];
            o.says = s.says;
            o.names = s.names;
            o.why = s.why;
            if (s.says == SAY_ACT) {
                // Before the first act, the lines so far: a record that
                // takes nothing stops the run before it changes anything.
                if (!started) {
                    drain(0);
                    if (!recflush())
                        recordfailed(-1, -1, HELD);
                    started = true;
                }
                if (stopsig)
                    stopnow();
                drain(actroom() - 1); // room for one more under way
                o.stays = (int32_t)s.stays->line;
                o.job = (int64_t)actsubmit(*s.goes, *s.stays, s.goes->line);
                underway++;
            }
        }
        outs.push_back(std::move(o));
        drain(SIZE_MAX);
        // Lines kept go out now and then, so that a long run shows them.
        uint64_t now = nowms();
        if (now - lastflush >= 250 && recpending()) {
            if (!recflush())
                recordfailed(last, lastnames, HELD);
            lastflush = now;
        }
    }
    drain(0);
    actorsstop();
    if (stopsig)
        stopnow();
    poolstop();

    // Each copy that stays counts while a copy of its class went.
    int64_t nlisted = ndups, blisted = bdups;
    for (uint32_t i = 0; i < nlines; i++) {
        if (!stayed[i])
            continue;
        Line l;
        lineget(i, l);
        nlisted++;
        blisted += (int64_t)l.size;
    }
    long long keptn = nlisted - ndups, bkept = blisted - bdups;
    char text[256];
    int n = snprintf(text, sizeof text, SCRIPT_SUMMARY, (long long)nlisted, keptn, (long long)blisted,
                     bkept, (long long)(blisted / 1024), bkept / 1024);
    recputs(text, (size_t)n);
    if (!recflush())
        recordfailed(last, lastnames, HELD);
    progressstop();
    count();
    if (action == ACT_CLONE && ndups == 0 && unsupported > 0) {
        fputs("kesprun: no later copy could share its first copy's blocks: the file system "
              "does not support it.\n",
              stderr);
        return 2;
    }
    return ndups == (int64_t)nlater ? 0 : 1;
}
