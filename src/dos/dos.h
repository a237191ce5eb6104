// DOS services: the find record, the attribute bits and the operations the
// core calls. One layer implements them per build, each in a folder beside
// this header: sim/ for the tests, posix/, win/ (Win32) and int21/ (DOS);
// common/ holds what several share. The constants below differ between
// layers.
#ifndef KESP_DOS_H
#define KESP_DOS_H

#include <stdint.h>

// The POSIX and Windows builds run on a modern machine: 64-bit sizes, the
// heap for the registry, no memory beyond the program's to manage.
#if defined(KESP_POSIX) || defined(KESP_WIN)
#define KESP_NATIVE 1
#endif

#if defined(KESP_POSIX)
#include <limits.h>
#endif
#if defined(KESP_DOS)
#include <stdio.h>
#endif

// Attribute bits of a directory entry.
enum : uint8_t {
    ATTR_RDONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIR = 0x10,
    ATTR_ARCH = 0x20,
};

#if defined(KESP_WIN)
typedef uint64_t dossize;
// A name of 255 UTF-16 units and a directory of MAX_PATH + 3, in the
// script's code page: up to three bytes a unit (UTF-8).
enum : unsigned { NAMECAP = 3 * 255 + 1, DIRCAP = 3 * (260 + 3) };
// The walk enters a directory only where its path fits MAX_PATH, one name
// and a backslash a level at least: the levels that allows.
enum : unsigned { WALKDEPTH = 260 / 2 + 1 };
inline bool isopt(char c) { return c == '/' || c == '-'; }
constexpr bool QUOTEPATHS = true; // CMD reads "quoted paths"
constexpr bool DBCS = true;       // the code page's own lead bytes
#elif defined(KESP_POSIX)
typedef uint64_t dossize;            // file sizes are 64-bit on POSIX and Windows
enum : unsigned { NAMECAP = 256, DIRCAP = PATH_MAX + 3 };
// The walk enters a directory only where its path fits the directory
// string, one name and a slash a level at least: the levels that allows.
enum : unsigned { WALKDEPTH = DIRCAP / 2 + 1 };
inline bool isopt(char c) { return c == '-'; }  // '/' starts an absolute path
#define KESP_USAGE "Usage: kesp -[option] [path...]\n\t-h\tDisplay usage\n"
constexpr bool QUOTEPATHS = true; // its batch interpreter reads "quoted paths"
constexpr bool DBCS = false;      // UTF-8 has no double-byte character that takes 5Ch
#else
typedef uint32_t dossize;
enum : unsigned { NAMECAP = 13, DIRCAP = 80 };
enum : unsigned { WALKDEPTH = 30 }; // the 31st level is a stack overflow
inline bool isopt(char c) { return c == '/' || c == '-'; }
constexpr bool QUOTEPATHS = false; // COMMAND.COM has no quoting
constexpr bool DBCS = true;        // names may hold Shift-JIS pairs
#endif

// The find record that Find First and Find Next fill. On DOS it is the
// 43-byte disk transfer area; the reserved bytes hold the search state.
#pragma pack(push, 1)
struct SearchRec {
    uint8_t reserved[21];
    uint8_t attr;
    uint16_t time;
    uint16_t date;
    dossize size;
    char name[NAMECAP];
};
#pragma pack(pop)

// Lines 2 and 3 of the usage text: the options as the build takes them.
#if !defined(KESP_USAGE)
#define KESP_USAGE "Usage: kesp /[option] [path...]\n\t/h,/?\tDisplay usage\n"
#endif

// Standard output's buffer, which every line of the script must fit.
#if defined(KESP_DOS)
enum : unsigned { OUTCAP = BUFSIZ }; // the runtime's
#else
enum : unsigned { OUTCAP = 1 << 17 }; // dos/common/lineout.cpp's
#endif

#if !defined(KESP_NATIVE)
static_assert(sizeof(SearchRec) == 43, "the DOS find record is 43 bytes");
#endif

// Every operation returns 0 on success and -1 on failure unless noted.
int dtaset(SearchRec *rec);                      // 1Ah set DTA
int dtafirst(const char *pattern, uint8_t attr); // 4Eh find first
int dtanext();                                   // 4Fh find next
int curdrive();                                  // 19h: 0 = A
void seldrive(int drive);                        // 0Eh
void getdir(char *buf);                          // 47h, default drive
int setdir(const char *path);                    // 3Bh
int keypoll();                                   // 06h, DL=FFh: 1 if a key was waiting
int keyread();                                   // 0Ch/08h: flush, then read one key

// The layer's setting-up, which main makes first: standard output in whole
// lines and, as far as the program has them, the breaks, the terminal and
// the progress line. Nothing of the layer runs before it. DOS needs none.
#if defined(KESP_DOS)
inline void dosinit() {}
#else
void dosinit();
#endif

// kesp's complete run ends: the layer's closing lines on standard error,
// after the script, of what the walk passed by. DOS and the sim have none.
#if defined(KESP_NATIVE)
void dosdone();
#else
inline void dosdone() {}
#endif

// 25h, INT 23h: the program's own handler for Ctrl-C and Ctrl-Break, run
// where DOS takes the break; it ends the program and never returns. DOS
// puts the old handler back when the program ends. On DOS it also sets the
// critical-error handler (INT 24h) for the run: the shell's prompt, with
// Abort taken as Fail. On POSIX a signal ends the run in the layer
// itself (dos/posix/signals.cpp).
void setbreak(void (*handler)());

// Files by path, read only, for kespchk. A path is written as the script
// writes it: drive, colon, backslashes (on POSIX the Z: form, or a path
// of its own). Handles are the system's; every call may run on any thread.
// filefind also gives the file's identity: equal for every path that
// reaches the one file (POSIX's device and inode; DOS's 60h true name,
// through SUBST and JOIN), and unequal, but for a hash's rare collision,
// for two files.
#if defined(KESP_NATIVE)
typedef uint64_t fileid;
#else
typedef uint32_t fileid;
#endif
int filefind(const char *path, SearchRec *rec, fileid *id); // 4Eh (DTA = rec) and 60h: 0 and its entry, -1 if no ordinary file
// The identity of the folder path names, as filefind's of a file (links,
// SUBST drives and bind mounts followed); -1 if it names none.
int folderid(const char *path, fileid *id); // 4Eh and 60h
int fileopen(const char *path);                 // 3Dh, AL = 0: a handle, -1 on failure
long fileread(int handle, void *buf, unsigned n); // 3Fh: bytes read, 0 at the end, -1 on failure
void fileclose(int handle);                     // 3Eh

// kespchk's folder probe, on DOS, the sim and Windows (POSIX has none):
// filemake makes an empty file of that path, new (5Bh, CREATE_NEW), never
// over one there: a handle, -2 when the name is taken, -1 when no file can
// be made. fileseen: 1 when the path names a file, 0 when nothing is there,
// -1 when the lookup fails. filedrop closes a made file and removes it.
int filemake(const char *path);
int fileseen(const char *path);
void filedrop(int handle, const char *path);

// The script itself: a path (links followed) or "-", standard input; any
// file that reads, seekable or not. A handle, or -1 and why in *why.
enum { FW_NOFILE = 1, FW_ISDIR, FW_DENIED, FW_OTHER };
int scriptopen(const char *path, int *why);     // 3Dh, or handle 0
int filewhy(); // the FW_ cause of this thread's last failed fileopen or fileread
int stdinterm();                                // 4400h on handle 0: 1 when standard input is the keyboard

#if !defined(KESP_NATIVE)
// 4200h: a file's position set to at bytes from its start; for kespchk to
// read its script again.
int fileseek(int handle, uint32_t at);
// For kespchk's progress line on DOS (POSIX and Windows have their own).
int isconsole(int handle);     // 4400h: 1 when the handle is the console's output device
unsigned long clockcs();       // 2Ch: the time of day in hundredths of a second
#endif

#if !defined(KESP_NATIVE)
// Extended memory through an XMS driver (INT 2Fh 4300h, 4310h). xmsinit:
// true when a driver answers. xmslargest: its largest free block in KiB.
// xmsalloc: a block of kib KiB, its handle, 0 when refused. xmsput and
// xmsget move n bytes (n even, as the driver requires) between near
// memory and offset off of block h; false when the driver reports an
// error. xmsfree gives the block back: DOS does not at the program's end.
bool xmsinit();
uint32_t xmslargest();
uint16_t xmsalloc(uint32_t kib);
bool xmsput(uint16_t h, uint32_t off, const void *src, unsigned n);
bool xmsget(uint16_t h, uint32_t off, void *dst, unsigned n);
void xmsfree(uint16_t h);

// Memory beyond the program's own block, addressed linearly (segment * 16
// + offset). fargrab takes the largest block DOS can give (48h) and returns
// its segment and size in paragraphs, or 0 when there is none.
uint16_t fargrab(uint16_t *paras);
void farget(uint32_t addr, void *dst, unsigned n);
void farput(uint32_t addr, const void *src, unsigned n);
int farcmp(uint32_t addr, const void *src, unsigned n); // 0 when equal; n > 0
#endif

#endif
