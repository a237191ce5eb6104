// kespchk: reads a script kesp wrote and writes it again with every later
// copy proved byte for byte against its first copy; a later copy that is
// not proved becomes a comment that deletes nothing.
#ifndef KESP_CHK_H
#define KESP_CHK_H

#include <stdint.h>

#include "dos.h"

// Kinds of script line.
enum : uint8_t {
    LN_FIRST,   // "rem del PATH": a first copy, kept by the script
    LN_LATER,   // "    del PATH": a later copy, deleted by the script
    LN_KEPT,    // "rem kept PATH": a later copy kespchk could not prove
    LN_BLANK,   // the summary's blank lines
    LN_SUMMARY, // "rem File(s)", "rem Size", "rem    (...k)"
};

// One line of the script. Paths stay in the script's text, as written.
struct Line {
    uint32_t at;     // offset of the line in the text
    uint32_t path;   // offset of the path as written (quotes included)
    uint32_t len;    // length of the path as written
    uint32_t name;   // offset of the written file name (after the last separator)
    uint32_t nlen;   // its length
    int32_t first;   // a later copy: the index of its first copy's line, or -1
    int32_t next;    // the next later copy of the same first copy, or -1
    int32_t chain;   // a first copy: the previous first copy of a name in its hash chain
    uint8_t kind;
    bool found;      // the file was there, an ordinary file
    bool same;       // a later copy: proved a true copy of its first copy
    uint16_t date, time;
    dossize size;
};

extern char *text;      // the whole script
extern uint32_t textlen;
extern Line *lines;
extern uint32_t nlines;

void outcheck(); // stops the run when standard output failed

// script.cpp: reading the lines
const char *parseline(Line &l, uint32_t at, uint32_t end); // nullptr, or why it is no script line
int decodepath(const Line &l, char *out, unsigned cap);    // the path as the layer takes it; -1 if too long

// compare.cpp: a first copy's group, byte for byte
void cmpgroup(int32_t first);

// run.cpp (one per build): the groups in any order, on as many threads as
// help; progress on a terminal.
void forgroups(const int32_t *firsts, uint32_t n, uint64_t bytes);
void progress(uint64_t bytes, unsigned files);

#endif
