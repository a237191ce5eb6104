// Files by path: look a file up (4Eh on one name), open (3Dh), read (3Fh)
// and close (3Eh) it, over the bytes the fixture gives; and the folder
// probe's file made new (5Bh), looked for and removed (41h). A file's
// identity is its node and the drive it was reached through, as DOS's true
// name stays on the drive a mount shows it on.
#include <cstring>

#include "dos/sim/machine.h"

using namespace sim;

namespace {

bool haswild(const char *path)
{
    return std::strpbrk(path, "*?") != nullptr;
}

// The directory node a path's file is in, or -1, and its drive and last
// name. X: names the drive, else the current one; after a leading
// separator the names start at its root, else at its current directory.
// The directories on the way must be enterable and the file's own no
// longer than a current directory may be.
int dirof(const char *path, int &drive, std::string &name)
{
    std::vector<std::string> parts;
    size_t i;
    int dir = M->startof(path, drive, parts, i);
    if (dir < 0)
        return -1;
    dir = M->descend(dir, parts, i, parts.size() - 1, M->root[drive]);
    if (dir < 0)
        return -1;
    if (M->pathof(dir, M->root[drive]).size() > 63)
        return -1;
    name = parts.back();
    return dir;
}

// The file node a path names, or -1.
int lookup(const char *path, int &drive)
{
    std::string name;
    int dir = dirof(path, drive, name);
    if (dir < 0)
        return -1;
    int k = M->child(dir, name);
    if (k < 0 || (M->nodes[k].attr & (ATTR_DIR | ATTR_VOLUME)))
        return -1;
    return k;
}

// The open file of a handle; a handle that is not open is a fault.
Open &opened(int handle, const char *call)
{
    if (handle < FIRSTHANDLE || handle >= FIRSTHANDLE + HANDLES
        || M->files[handle - FIRSTHANDLE].node < 0)
        M->fault(std::string(call) + " on handle " + std::to_string(handle)
                 + ", which is not open");
    return M->files[handle - FIRSTHANDLE];
}

// Copies n bytes of file f from offset at into out.
void copybytes(const Node &f, uint32_t at, uint32_t n, uint8_t *out)
{
    if (f.stored) {
        std::memcpy(out, f.data.data() + at, n);
        return;
    }
    std::memset(out, f.fill, n);
    if (n && at + n == f.size)
        out[n - 1] = f.last;
}

} // namespace

int filefind(const char *path, SearchRec *rec, fileid *id)
{
    breakcheck();
    if (!path || !rec)
        M->fault("filefind with a null path or record");
    if (haswild(path))
        M->fault("filefind takes one name, no wildcards: " + escape(path));
    auto t = M->touches.find(++M->findcalls);
    if (t != M->touches.end()) { // another program writes the file: its time moves on
        int td;
        int n = lookup(t->second.c_str(), td);
        if (n < 0)
            M->fault("touch of a file that is not there: " + escape(t->second));
        M->nodes[n].time = uint16_t(M->nodes[n].time + 1);
    }
    int drive;
    int k = lookup(path, drive);
    if (k < 0)
        return -1;
    const Node &f = M->nodes[k];
    std::memset(rec, 0, sizeof *rec);
    rec->attr = f.attr;
    rec->time = f.time;
    rec->date = f.date;
    rec->size = f.size;
    std::memcpy(rec->name, f.name.data(), f.name.size());
    *id = fileid(drive) << 24 | (fileid(k) + 1); // as DOS's true name names the file
    return 0;
}

int folderid(const char *path, fileid *id)
{
    breakcheck();
    int drive;
    std::vector<std::string> parts;
    size_t i;
    int dir = M->startof(path, drive, parts, i);
    if (dir >= 0 && parts.size() > i) {
        dir = M->descend(dir, parts, i, parts.size() - 1, M->root[drive]);
        const std::string &last = parts.back();
        if (dir >= 0 && !last.empty() && last != ".") {
            int k = last == ".." ? -1 : M->child(dir, last);
            dir = k >= 0 && M->nodes[k].isdir() ? k : -1;
        }
    }
    if (dir < 0)
        return -1;
    *id = fileid(drive) << 24 | (fileid(dir) + 1); // as filefind's
    return 0;
}

namespace {
int lastwhy = FW_OTHER;
} // namespace

int filewhy()
{
    return lastwhy;
}

int fileopen(const char *path)
{
    breakcheck();
    if (!path)
        M->fault("fileopen with a null path");
    lastwhy = FW_OTHER;
    if (M->openfails.count(++M->opencalls))
        return -1;
    int drive;
    int k = haswild(path) ? -1 : lookup(path, drive);
    if (k < 0) {
        lastwhy = FW_NOFILE;
        return -1;
    }
    for (int h = 0; h < HANDLES; ++h) {
        if (M->files[h].node < 0) {
            M->files[h].node = k;
            M->files[h].pos = 0;
            return FIRSTHANDLE + h;
        }
    }
    return -1;  // too many open files
}

// The script: a file of the machine; the sim has no standard input.
namespace {

// Whether a path names a directory, as DOS's find first with the directory
// attribute tells it: its last name a directory of the machine (entered
// or not), ".", "..", or nothing after a separator.
bool namesdir(const char *path)
{
    int drive;
    std::vector<std::string> parts;
    size_t i;
    std::string p = path;
    if (p.size() == 2 && p[1] == ':') // "C:", the drive's current directory
        return takedrive(p) >= 0;
    int dir = M->startof(path, drive, parts, i);
    if (dir < 0 || parts.size() <= i)
        return dir >= 0;
    dir = M->descend(dir, parts, i, parts.size() - 1, M->root[drive]);
    const std::string &last = parts.back();
    if (dir < 0 || last.empty() || last == ".")
        return dir >= 0;
    if (last == "..")
        return !M->istop(dir, drive);
    int k = M->child(dir, last);
    return k >= 0 && M->nodes[k].isdir();
}

} // namespace

int scriptopen(const char *path, int *why)
{
    int h = path && !(path[0] == '-' && !path[1]) ? fileopen(path) : -1;
    if (h < 0)
        *why = path && namesdir(path) ? FW_ISDIR : FW_NOFILE;
    return h;
}

int stdinterm()
{
    return 1; // as at a DOS prompt: nothing is piped in
}

long fileread(int handle, void *buf, unsigned n)
{
    breakcheck();
    Open &o = opened(handle, "fileread");
    if (n > 0xFFFF)
        M->fault("fileread of " + std::to_string(n) + " bytes: DOS reads at most 65535 at once");
    if (!buf && n)
        M->fault("fileread into a null buffer");
    if (M->readfails.count(++M->readcalls)) {
        lastwhy = FW_OTHER;
        return -1;
    }
    const Node &f = M->nodes[o.node];
    uint32_t k = f.size - o.pos < n ? f.size - o.pos : n;
    copybytes(f, o.pos, k, static_cast<uint8_t *>(buf));
    o.pos += k;
    return long(k);
}

int fileseek(int handle, uint32_t at)
{
    breakcheck();
    Open &o = opened(handle, "fileseek");
    o.pos = at < M->nodes[o.node].size ? at : M->nodes[o.node].size;
    return 0;
}

void fileclose(int handle)
{
    breakcheck();
    opened(handle, "fileclose").node = -1;
}

// The probe's file: made new in a directory that is there, enterable and
// not nomake; -2 when a file of the name is there (a directory of it is
// refused as DOS refuses it, access denied).
int filemake(const char *path)
{
    breakcheck();
    if (!path || haswild(path))
        M->fault("filemake takes one name, no wildcards: " + escape(path ? path : "(null)"));
    int drive;
    std::string name;
    int dir = dirof(path, drive, name);
    if (dir < 0 || name.empty() || M->nodes[dir].nomake)
        return -1;
    int k = M->child(dir, name);
    if (k >= 0)
        return M->nodes[k].isdir() ? -1 : -2;
    for (int h = 0; h < HANDLES; ++h) {
        if (M->files[h].node < 0) {
            k = M->addnode(dir, name);
            M->nodes[k].attr = ATTR_ARCH;
            M->nodes[k].stored = true;
            M->made.insert(k);
            M->files[h].node = k;
            M->files[h].pos = 0;
            return FIRSTHANDLE + h;
        }
    }
    return -1;
}

int fileseen(const char *path)
{
    breakcheck();
    if (!path || haswild(path))
        M->fault("fileseen takes one name, no wildcards: " + escape(path ? path : "(null)"));
    if (M->seenfails.count(++M->seencalls))
        return -1;
    int drive;
    std::string name;
    int dir = dirof(path, drive, name);
    if (dir < 0)
        return -1;
    int k = M->child(dir, name);
    return k < 0 ? 0 : M->nodes[k].isdir() ? -1 : 1;
}

// Closes the handle if it is open (a break may come between), then removes
// the file if it is one the program made.
void filedrop(int handle, const char *path)
{
    breakcheck();
    if (handle >= FIRSTHANDLE && handle < FIRSTHANDLE + HANDLES)
        M->files[handle - FIRSTHANDLE].node = -1;
    int drive;
    int k = lookup(path, drive);
    if (k < 0 || !M->made.count(k))
        return;
    std::vector<int> &kids = M->nodes[M->nodes[k].parent].kids;
    for (size_t i = 0; i < kids.size(); ++i)
        if (kids[i] == k)
            kids.erase(kids.begin() + long(i));
    M->made.erase(k);
}

// Standard error is the console only when the case says so; the clock
// moves half a second at each reading, so that every progress report
// shows.
int isconsole(int handle)
{
    breakcheck();
    return handle == 2 && M->console;
}

unsigned long clockcs()
{
    breakcheck();
    M->clock += 50;
    return M->clock;
}
