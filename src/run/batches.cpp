// The groups cut into batches: a group's first copy and up to cap of its
// other copies within a span of lines, so that the descriptors held stay
// within the budget. A group's copies are its later copies and the first
// copies of its name, size, date and time below its first copy's line
// (findfirsts with wholegroups); its classes are found within each batch,
// so a group of several batches may keep a copy that one batch would have
// let go.
#include <algorithm>

#include "run/run.h"

std::vector<Batch> batches;
std::vector<Place> place;

namespace {

uint32_t newbatch(uint32_t first, uint32_t start, bool lead)
{
    batches.emplace_back();
    Batch &b = batches.back();
    b.first = first;
    b.start = start;
    b.lead = lead;
    b.head.line = first;
    return (uint32_t)batches.size() - 1;
}

} // namespace

void makebatches()
{
    place.assign(nlines, Place());
    std::vector<int32_t> headof(nlines, -1); // each copy's group, by its first copy
    size_t copies = 0;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (!grouphead(l))
            continue;
        for (int32_t m = l.next; m >= 0; copies++) {
            headof[(uint32_t)m] = (int32_t)i;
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
    batches.reserve(copies); // a batch is never moved once the pool runs
    std::vector<int32_t> current(nlines, -1); // each group's batch being filled
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (grouphead(l)) {
            // Its line is its first batch's when its first copy below is
            // near; else it is written as it is.
            if ((uint32_t)l.next - i < SPAN) {
                current[i] = (int32_t)newbatch(i, i, true);
                place[i].batch = current[i];
                place[i].slot = HEADSLOT;
            }
            continue;
        }
        int32_t f = headof[i];
        if (f < 0)
            continue;
        int32_t b = current[(uint32_t)f];
        if (b < 0 || batches[(size_t)b].slots.size() >= cap || i - batches[(size_t)b].start >= SPAN) {
            b = (int32_t)newbatch((uint32_t)f, i, false);
            current[(uint32_t)f] = b;
        }
        Batch &bt = batches[(size_t)b];
        place[i].batch = b;
        place[i].slot = (uint32_t)bt.slots.size();
        bt.slots.emplace_back();
        bt.slots.back().line = i;
    }
    // A group in one batch: only there may its first copy go.
    std::vector<unsigned> count(nlines, 0);
    for (const Batch &b : batches)
        count[b.first]++;
    for (Batch &b : batches)
        b.whole = b.lead && count[b.first] == 1;
}
