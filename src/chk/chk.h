// kespchk: reads a script kesp wrote and writes it again with every later
// copy proved byte for byte against its first copy; a later copy that is
// not proved becomes a comment that deletes nothing.
#ifndef KESP_CHK_H
#define KESP_CHK_H

#include <stdint.h>

#include "dos/dos.h"
#include "script.h"

// Kinds of script line.
enum : uint8_t {
    LN_FIRST,   // "rem del PATH": a first copy, kept by the script
    LN_LATER,   // "    del PATH": a later copy, deleted by the script
    LN_KEPT,    // "rem kept PATH": a later copy kespchk could not prove
    LN_BLANK,   // the summary's blank lines
    LN_SUMMARY, // "rem File(s)", "rem Size", "rem    (...k)"
    LN_USER,    // a line of the user's own: a comment, echo off, pause
};

enum : uint8_t {
    LF_FOUND = 1,    // the file is there, an ordinary file under its name
    LF_SAME = 2,     // a later copy proved a true copy of its first copy
    LF_SHARED = 4,   // another line names the same file
    LF_GROUPED = 8,  // a later copy linked behind a first copy
    LF_NAMED = 16,   // a later copy with no group, though a first copy of its name is there
    LF_DIFFER = 32,  // a later copy whose bytes part from its first copy's at .size
    LF_ODD = 64,     // there under its name, but no ordinary file
    LF_UNREAD = 128, // a later copy that could not be opened or read: the FW_ cause at .size
};

// More of a later copy's marks, in .also.
enum : uint8_t {
    LA_SPLIT = 1,   // its unquoted path is one the interpreter would split
    LA_FOLDER = 2,  // the probe saw its folder through its first copy's
    LA_NOMAKE = 4,  // the probe could make no file in its folder
    LA_UNTOLD = 8,  // the probe's file could not be looked up through its first copy's folder
    LA_TURNED = 16, // a first copy written as a later copy, or the other way: the kind is not its text's
};

// The longest line a script can hold (a kept line's reason included), and
// the longest path of one.
enum : unsigned {
    REASONCAP = 64,
    LINECAP = 16 + 2 * (DIRCAP + NAMECAP) + REASONCAP,
    PATHCAP = DIRCAP + NAMECAP + 2,
};

// One line of the script; its text stays in the store, as written, or in
// the script's file. A store that keeps no length gives LENUNKNOWN, and
// linetext finds the length and the offsets again from the text.
enum : uint16_t { LENUNKNOWN = 0xFFFF };
#pragma pack(push, 1)
struct Line {
    uint32_t at;   // offset of the line in the text
    uint16_t len;  // its length, without the line end
    uint16_t path; // offset of the path in the line (quotes included)
    uint16_t name; // offset of the written file name in the line
    int32_t next;  // a first copy: its first later copy; a later copy: the next of its group; -1 at the end
                   // (while markshared runs: the previous line in its chain of file identities)
    int32_t chain; // a first copy: the previous first copy in its hash chain
    fileid id;     // the file's identity, when found; from findfirsts on, a first copy's name hash
    dossize size;
    uint16_t date, time;
    uint8_t kind;
    uint8_t flags;
    uint8_t also;
};
#pragma pack(pop)

void outcheck(); // stops the run when standard output failed

// groups.cpp: the script read and every later copy tied to its first copy.
// A script that cannot be taken ends the run with badstatus, its message
// naming the script (and the line).
extern const char *script; // its name, for messages
// What begins every message the program writes on standard error: its
// name and ": " on POSIX (set by its main before anything else), "" on
// DOS and Windows.
extern const char *msgprefix;
extern uint32_t nlines;    // its lines, once read
extern int badstatus;
[[noreturn]] void fail(const char *what);
[[noreturn]] void failat(uint32_t i, const char *what);
[[noreturn]] void nomem();
void linetext(Line &l, char *buf); // a line's text, NUL-terminated; its length and offsets set
void readscript();  // the file script names, into the store (or left in the file), then parsed
void checkshape();  // the summary block last, and only there
void findfiles();   // each named file as it is now
void findfile(uint32_t i, const char *asname); // line i's, or asname's in its directory
extern const char *stoppednote; // said when a script with no summary is refused, if set
void samescript(); // a script read again from its file: ends the run if it changed since
void markshared();  // lines that name one file, marked LF_SHARED
extern bool wholegroups; // kespchk: a group is every line of its name, size, date and time
void findfirsts();  // each later copy linked behind its first copy
// Whether l is a group's first copy with later copies behind it: not one
// joined to a group above it, nor a class's first found within a group.
bool grouphead(const Line &l);

// probe.cpp: every later copy whose folder is not its first copy's by
// their paths proved another folder, by a file made in it and looked for
// through the first copy's; one that is not, unlinked from its group and
// marked LA_. probeabort, at a break: the file made, if any, removed.
void probefolders();
void probeabort();
// The probe for one pair: 0 when later's folder is not first's, else its
// LA_ mark. Not thread-safe: called on one thread.
uint8_t probepair(uint32_t first, uint32_t later);
// keep.cpp: folders whose copies stay. keepopt: arg asks for one (-k, /k,
// --keep on POSIX); keepadd takes the next argument as one (of at most
// most), ending the run when it names no folder. underkept: line i's file
// is under one. keepclasses: in each class the first copy under a kept
// folder stays, moved to the class's first line, and the others under
// kept folders are kept, out of the class.
extern char **keepdirs;
extern unsigned nkeep;
bool keepopt(const char *arg);
void keepadd(char *dir, int most);
bool underkept(uint32_t i);
void keepclasses();
// Line i and its text as the script is written again: a class's first
// line and its kept folder's copy in each other's places, each line's head
// its kind's.
void lineform(uint32_t i, Line &l, char *buf);
// Why a later copy that was not proved is kept: its class, and the number
// its words in keptform take (an offset, a line, a code page), for the record; the
// classes' names, for the closing count.
enum : unsigned {
    KW_GONE, KW_ODD, KW_CHANGED, KW_NOFIRST, KW_DIFFER, KW_UNREAD, KW_TWICE,
    KW_SPLIT, KW_FOLDER, KW_NOMAKE, KW_UNTOLD,
    KW_CODEPAGE, // not found, its bytes no text of the code page (Windows): the code page at .size
    KW_KEEP,     // under a kept folder: never compared, or out of its class
    KW_COUNT
};
unsigned keptwhy(const Line &l, uint64_t &n);
extern const char *const keptform[KW_COUNT];
extern const char *const keptclass[KW_COUNT][2];

// store: the script's text and a record a line, in far memory (records in
// XMS where a driver gives a block) on DOS, on the heap elsewhere.
// textroom and lineroom are false when there is none. textroom is told
// the script's open handle h and whether it is a file that can be read
// again: a store may then keep no text and read it from that handle,
// which stays open, and textput writes nothing.
bool textroom(uint32_t len, int h, bool again);
bool textmore(uint32_t len); // room for len bytes in all, a text of unknown length read
void textend(uint32_t len);  // the text is len bytes: the records go after it
void textput(uint32_t at, const char *src, unsigned n);
void textget(uint32_t at, char *dst, unsigned n);
bool textagain(); // the text is read again from the script's file
bool lineroom(uint32_t n);
void lineget(uint32_t i, Line &l);
void lineput(uint32_t i, const Line &l);
// Chain heads for a hash of the lines, every one -1; their number, a power
// of two. A second headsopen drops the first's.
unsigned headsopen();
int32_t headget(unsigned b);
void headset(unsigned b, int32_t v);

// script.cpp: the line s[0, n) (no line end), read into l; nullptr, or why
// it is no script line. decodepath: the path as the layer takes it.
// splitkept: a later copy whose unquoted path the interpreter would split
// is marked LA_SPLIT (kespchk keeps it) where a quoting build would refuse
// the script (kesprun, which runs no interpreter, still does).
extern bool splitkept;
const char *parseline(Line &l, const char *s, unsigned n);
int decodepath(const Line &l, const char *s, char *out, unsigned cap);
unsigned nameend(const Line &l, const char *s); // where the written file name ends
unsigned pathend(const Line &l, const char *s); // where the path ends, quotes included
int decodename(const Line &l, const char *s, char *out, unsigned cap);
// A line s written with its kind's head, where it was turned (LA_TURNED).
void sethead(const Line &l, char *s);
// The kind turned: a first copy a later copy, or the other way.
void turn(Line &l);

// compare.cpp: a first copy's group, byte for byte, batchcap later copies
// (at most CMPBATCH) open at a time
#if defined(KESP_NATIVE)
enum : unsigned { CMPBATCH = 64 };
#else
enum : unsigned { CMPBATCH = 8 }; // DOS gives a program 20 handles
#endif
extern unsigned batchcap;
void cmpgroup(int32_t first);
// classes.cpp: a group compared with its first copy split by its bytes:
// the later copies that differ from it compared with the first of them,
// and so on; each class of two or more headed by its first line, a first
// copy (LN_FIRST) whose later copies are its class, the rest kept.
void cmpclasses(int32_t first);
// The open later copies hs[0, k) (k at most CMPBATCH) against the open
// first copy hf, each from where it stands, in two blocks a and b of
// CMPBLOCK bytes: at[i] is CMP_SAME when the two are equal to their ends,
// else the offset of the first byte that differs (where the shorter ends),
// or CMP_FAILED when a read failed or cmpcancel, if set, said to stop.
enum : dossize { CMP_SAME = (dossize)-1, CMP_FAILED = (dossize)-2 };
#if defined(KESP_NATIVE)
enum : unsigned { CMPBLOCK = 1u << 18 };
#else
enum : unsigned { CMPBLOCK = 4096 };
#endif
extern bool (*cmpcancel)();
extern bool cmpagain; // later copies compared again: their bytes count, not the files
void cmpfds(int hf, const int *hs, dossize *at, unsigned k, char *a, char *b);

// serial.cpp or threads.cpp: every group of the nlines lines compared, in
// any order, on as many threads as help; bytes and later copies in all,
// for the progress line on a terminal.
void forgroups(uint32_t nlines, uint64_t bytes, unsigned later);
void progress(uint64_t bytes, unsigned files);

#endif
