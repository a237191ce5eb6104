// A group split by its bytes. Its later copies were compared with its
// first copy; those that differ are compared with the first of them, which
// heads a class of its own when another is its copy, and so on until none
// is left. A copy alone in its class stays, kept as differing from the
// group's first copy. Each class that is found is written as kesp writes a
// group: its first line a first copy, every other a later copy below it.
#include "chk/chk.h"

namespace {

// A list of lines through their next, in the script's order.
struct List {
    int32_t head = -1, tail = -1;
};

void append(List &to, int32_t i)
{
    Line l;
    if (to.tail >= 0) {
        lineget((uint32_t)to.tail, l);
        l.next = i;
        lineput((uint32_t)to.tail, l);
    } else {
        to.head = i;
    }
    to.tail = i;
}

// Line i unlinked, the end of a list. One that goes is a later copy (a
// first copy joined from below turns into one) of the group's size, where
// a difference from another class's copy had taken its place.
void settle(int32_t i, bool goes, dossize size = 0)
{
    Line l;
    lineget((uint32_t)i, l);
    l.next = -1;
    if (goes) {
        if (l.kind == LN_FIRST)
            turn(l);
        l.flags &= (uint8_t)~LF_DIFFER;
        l.size = size;
    }
    lineput((uint32_t)i, l);
}

// Sorts the copies behind first, as compared: its class (proved, or
// unreadable, which stays behind it as kept) into first's list, the ones
// that differ into rest. A first copy joined from below that is not in
// the class goes to rest when it differs and stays otherwise.
void sort(int32_t first, List &rest, dossize size)
{
    Line fl;
    lineget((uint32_t)first, fl);
    List mine;
    for (int32_t m = fl.next; m >= 0;) {
        Line ml;
        lineget((uint32_t)m, ml);
        int32_t after = ml.next;
        if (ml.flags & LF_SAME) {
            settle(m, true, size);
            append(mine, m);
        } else if (ml.flags & LF_DIFFER) {
            settle(m, false);
            append(rest, m);
        } else {
            settle(m, false);
            if (ml.kind == LN_LATER)
                append(mine, m);
        }
        m = after;
    }
    lineget((uint32_t)first, fl);
    fl.next = mine.head;
    lineput((uint32_t)first, fl);
}

} // namespace

void cmpclasses(int32_t first)
{
    Line fl;
    lineget((uint32_t)first, fl);
    dossize size = fl.size;
    bool whole = true; // one class, every copy a later copy: nothing to sort
    for (int32_t m = fl.next; m >= 0 && whole;) {
        Line ml;
        lineget((uint32_t)m, ml);
        whole = ml.kind == LN_LATER && !(ml.flags & LF_DIFFER);
        m = ml.next;
    }
    if (whole)
        return;
    List rest;
    sort(first, rest, size);
    cmpagain = true;
    while (rest.head >= 0) {
        int32_t h = rest.head;
        Line hl;
        lineget((uint32_t)h, hl);
        // The others, each in a folder that is not h's.
        List others;
        Line ml;
        int32_t m;
        for (m = h; m >= 0;) {
            lineget((uint32_t)m, ml);
            int32_t after = ml.next;
            if (m != h) {
                uint8_t also = probepair((uint32_t)h, (uint32_t)m);
                if (also) {
                    ml.also |= also;
                    ml.next = -1;
                    ml.flags &= (uint8_t)~LF_DIFFER; // kept for its folder
                    lineput((uint32_t)m, ml);
                } else {
                    settle(m, false);
                    append(others, m);
                }
            }
            m = after;
        }
        hl.next = others.head;
        lineput((uint32_t)h, hl);
        rest = List();
        if (others.head >= 0)
            cmpgroup(h);
        sort(h, rest, size);
        lineget((uint32_t)h, hl);
        bool heads = false;
        for (m = hl.next; m >= 0 && !heads; m = ml.next) {
            lineget((uint32_t)m, ml);
            heads = (ml.flags & LF_SAME) != 0;
        }
        if (heads) { // a first copy whose class is compared
            if (hl.kind == LN_LATER)
                turn(hl);
            hl.flags = (uint8_t)((hl.flags & ~LF_DIFFER) | LF_GROUPED);
            hl.size = size;
        } else {
            hl.next = -1; // alone: kept as it differs from the group's first copy
        }
        lineput((uint32_t)h, hl);
    }
    cmpagain = false;
}
