// kesprun's driver: reads the script as kespchk does, ties each later copy
// to its first copy, has the groups proved ahead on every core, and acts
// on the later copies in the script's order, a few at a time where that
// helps. Standard output is the script as carried out, each act's line
// written once it and those before it are done.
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

struct Place {
    int32_t batch = -1;
    uint32_t slot = 0;
};

std::vector<Batch> batches;
std::vector<Place> place; // each later copy's batch and slot
std::vector<int32_t> firstof; // each later copy's first copy, -1 for none

// Batches in the order of their first later copies, each the later copies
// of one group within a span of lines, so that the descriptors held stay
// within the budget.
void makebatches()
{
    place.assign(nlines, Place());
    firstof.assign(nlines, -1);
    std::vector<int32_t> current(nlines, -1); // each group's batch being filled
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind != LN_FIRST)
            continue;
        for (int32_t m = l.next; m >= 0;) {
            firstof[(uint32_t)m] = (int32_t)i;
            Line ml;
            lineget((uint32_t)m, ml);
            m = ml.next;
        }
    }
    // A batch holds two descriptors a file: a few batches fit the budget.
    // Held from its proof until its last line is acted on, a batch spans
    // at most SPAN lines: then at most SPAN batches are held at once, with
    // at most 2 SPAN later copies, 6 SPAN descriptors in all.
    unsigned budget = fdbudget();
    const uint32_t SPAN = std::max(1u, budget / 6);
    unsigned cap = budget >= 16 ? std::max(1u, std::min<unsigned>(CMPBATCH, (budget / 4 - 2) / 2)) : 1;
    size_t count = 0;
    for (uint32_t i = 0; i < nlines; i++)
        count += firstof[i] >= 0;
    batches.reserve(count); // a batch is never moved once the pool runs
    for (uint32_t i = 0; i < nlines; i++) {
        int32_t f = firstof[i];
        if (f < 0)
            continue;
        int32_t b = current[(uint32_t)f];
        if (b < 0 || batches[(size_t)b].slots.size() >= cap ||
            i - batches[(size_t)b].slots[0].line >= SPAN) {
            batches.emplace_back();
            b = (int32_t)batches.size() - 1;
            batches.back().first = (uint32_t)f;
            current[(uint32_t)f] = b;
        }
        Batch &bt = batches[(size_t)b];
        place[i].batch = b;
        place[i].slot = (uint32_t)bt.slots.size();
        bt.slots.emplace_back();
        bt.slots.back().line = i;
    }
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
    fprintf(stderr, "%lld of %u later copies %s, %lld kept; %s %s\n", (long long)ndups, nlater,
            verb(), (long long)(nlater - ndups), sizetext(nfreed.load()).c_str(), gain());
}

// A line on its way to the record: its act under way, or what it says.
struct Out {
    uint32_t line;
    int64_t job = -1;       // the act under way, or none
    Batch *batch = nullptr; // the batch it belongs to, released once all its lines are out
    std::string why;        // why it is kept; empty once acted on
};
std::deque<Out> outs;
size_t underway;            // acts handed over and not yet taken back
int32_t last = -1;          // the last line acted on
bool started;
uint64_t lastflush;
std::vector<bool> firstacted;
unsigned unsupported; // lines the file system could not act on
char buf[LINECAP + 1];

// Whether the record holds the last line acted on.
enum Held { HELD, LACKED };
[[noreturn]] void recordfailed(int32_t last, Held held);

// One line into the record, in the script's order; an act's line written
// out at once, so that no act done is missing from the record.
void emit(Out &o)
{
    Line l;
    lineget(o.line, l);
    linetext(l, buf);
    uint64_t size = 0;
    if (o.job >= 0) {
        o.why = actresult((size_t)o.job, size);
        o.job = -1;
        underway--;
    }
    if (o.batch && ++o.batch->done == o.batch->slots.size())
        poolrelease((size_t)(o.batch - batches.data()));
    if (l.kind != LN_LATER) {
        recput(buf, l.len);
        return;
    }
    ndone++;
    if (o.why.empty()) {
        ndups++;
        bdups += (int64_t)l.size;
        nfreed += size;
        firstacted[(uint32_t)firstof[o.line]] = true;
        last = (int32_t)o.line;
        recput(buf, l.len);
        if (!recflush())
            recordfailed(last, LACKED);
        lastflush = nowms();
        return;
    }
    unsupported += o.why == "not supported by the file system";
    char kept[LINECAP + 16];
    int n = snprintf(kept, sizeof kept, SCRIPT_KEPT "%.*s (%s)", (int)(pathend(l, buf) - l.path),
                     buf + l.path, o.why.c_str());
    recput(kept, (size_t)std::min(n, (int)sizeof kept - 1));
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
[[noreturn]] void recordfailed(int32_t last, Held held)
{
    bool lacks = held == LACKED;
    // The acts under way go on to their ends: counted, their lines lacking.
    for (Out &o : outs) {
        uint64_t size;
        if (o.job >= 0 && actresult((size_t)o.job, size).empty()) {
            ndups++;
            nfreed += size;
            last = std::max(last, (int32_t)o.line);
            lacks = true;
        }
        o.job = -1;
    }
    progressstop();
    fprintf(stderr, "kesprun: can't write the record (%s); stopped ", strerror(recfailure()));
    if (last < 0) {
        fputs("before any action.\n", stderr);
    } else {
        Line l;
        lineget((uint32_t)last, l);
        linetext(l, buf);
        fprintf(stderr, "after line %lu, the last acted on%s: %.*s\n", (unsigned long)last + 1,
                lacks ? ", which the record lacks" : "", (int)(pathend(l, buf) - l.path),
                buf + l.path);
    }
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
    firstacted.assign(nlines, false);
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
        o.line = i;
        if (l.kind == LN_LATER && place[i].batch < 0) {
            linetext(l, buf);
            o.why = alone(i, l, buf);
        } else if (l.kind == LN_LATER) {
            Place pl = place[i];
            Batch *b = poolwait((size_t)pl.batch);
            if (!b || stopsig) // a proof cut short says nothing of the file
                stopnow();
            o.batch = b;
            Slot &s = b->slots[pl.slot];
            o.why = !b->fwhy.empty() ? b->fwhy : s.why;
            if (o.why.empty()) {
                // Before the first act, the lines so far: a record that
                // takes nothing stops the run before it changes anything.
                if (!started) {
                    drain(0);
                    if (!recflush())
                        recordfailed(-1, HELD);
                    started = true;
                }
                if (stopsig)
                    stopnow();
                drain(actroom() - 1); // room for one more under way
                o.job = (int64_t)actsubmit(s, b->f, i);
                underway++;
            }
        }
        outs.push_back(std::move(o));
        drain(SIZE_MAX);
        // Lines kept go out now and then, so that a long run shows them.
        uint64_t now = nowms();
        if (now - lastflush >= 250 && recpending()) {
            if (!recflush())
                recordfailed(last, HELD);
            lastflush = now;
        }
    }
    drain(0);
    actorsstop();
    if (stopsig)
        stopnow();
    poolstop();

    int64_t nlisted = ndups, blisted = bdups;
    for (uint32_t i = 0; i < nlines; i++) {
        if (!firstacted[i])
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
        recordfailed(last, HELD);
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
