// The machine itself: its tree, the final state, faults, the break, and the
// loader that reads the fixture before the program starts.
#include "dos/sim/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "chars.h"
#include "dos/common/lineout.h"
#include "dos/dos.h"

namespace sim {

Machine *M = nullptr;

// Writes text straight to file descriptor fd, bypassing stdio.
void put(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Splits a path at its separators: the 0x5C bytes that are not the second
// byte of a Shift-JIS character. Empty pieces are kept, so "\A" gives
// {"", "A"} and "A\" gives {"A", ""}.
std::vector<std::string> splitpath(const std::string &path)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = path[i];
        if (islead(c) && i + 1 < path.size()) {
            parts.back() += path[i];
            parts.back() += path[++i];
        } else if (c == '\\') {
            parts.emplace_back();
        } else {
            parts.back() += path[i];
        }
    }
    return parts;
}

// Upper-cases the ASCII letters of a name, leaving Shift-JIS second bytes
// alone, so that names compare without regard to ASCII case.
static std::string fold(const std::string &name)
{
    std::string out = name;
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = out[i];
        if (islead(c))
            ++i;
        else if (c >= 'a' && c <= 'z')
            out[i] = char(c - 'a' + 'A');
    }
    return out;
}

// Writes bytes outside 0x21..0x7E as \xHH, as the case files spell them.
std::string escape(const std::string &raw)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        if (c >= 0x21 && c <= 0x7E) {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int takedrive(std::string &path)
{
    if (path.size() < 2 || path[1] != ':')
        return M->current;
    char c = path[0];
    if (c >= 'a' && c <= 'z')
        c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z' || M->root[c - 'A'] < 0)
        return -1;
    path.erase(0, 2);
    return c - 'A';
}

// The child of directory dir named name (any ASCII case), or -1.
int Machine::child(int dir, const std::string &name) const
{
    std::string want = fold(name);
    for (int k : nodes[dir].kids)
        if (fold(nodes[k].name) == want)
            return k;
    return -1;
}

// The directory reached from dir through names[from, to), as change
// directory goes: "." and ".." work, every directory on the way must be
// enterable; -1 for an empty name (a doubled separator), ".." above a
// root (top, the drive's, which a mount puts inside another drive's tree),
// or a name that is no directory.
int Machine::descend(int dir, const std::vector<std::string> &names, size_t from,
                     size_t to, int top) const
{
    for (size_t i = from; i < to; ++i) {
        const std::string &n = names[i];
        if (n.empty())
            return -1;
        if (n == "..") {
            if (nodes[dir].parent < 0 || dir == top)
                return -1;
            dir = nodes[dir].parent;
        } else if (n != ".") {
            int k = child(dir, n);
            if (k < 0 || !nodes[k].isdir())
                return -1;
            dir = k;
        }
        if (nodes[dir].noenter)
            return -1;
    }
    return dir;
}

// Where a path's names start: its drive (X:, else the current one) and,
// after a leading separator, that drive's root (from is then 1), else its
// current directory; the names into names. -1 for a drive that is not
// there or a path of no names.
int Machine::startof(const char *path, int &drive, std::vector<std::string> &names,
                     size_t &from) const
{
    std::string p = path;
    drive = takedrive(p);
    if (drive < 0 || p.empty())
        return -1;
    names = splitpath(p);
    from = names[0].empty() ? 1 : 0;
    return from ? root[drive] : cwd[drive];
}

int Machine::addnode(int dir, const std::string &name)
{
    Node n;
    n.name = name;
    n.parent = dir;
    n.drive = nodes[dir].drive;
    nodes.push_back(n);
    int id = int(nodes.size() - 1);
    nodes[dir].kids.push_back(id);
    return id;
}

// The path of a directory below top, its drive's root, without drive and
// leading backslash.
std::string Machine::pathof(int dir, int top) const
{
    std::string path;
    for (int d = dir; nodes[d].parent >= 0 && d != top; d = nodes[d].parent)
        path = path.empty() ? nodes[d].name : nodes[d].name + "\\" + path;
    return path;
}

// Entries as a search sees them: "." and ".." first below a root (top:
// dir is the root of the drive searched).
size_t Machine::entrycount(int dir, bool top) const
{
    return nodes[dir].kids.size() + (top ? 0 : 2);
}

Entry Machine::entry(int dir, size_t index, bool top) const
{
    const Node &d = nodes[dir];
    if (!top) {
        if (index < 2)
            return {index == 0 ? "." : "..", ATTR_DIR, d.time, d.date, 0};
        index -= 2;
    }
    const Node &n = nodes[d.kids[index]];
    return {n.name, n.attr, n.time, n.date, n.size};
}

void Machine::writestate() const
{
    const char *name = std::getenv("KESP_SIM_STATE");
    if (!name)
        return;
    std::string text = "current ";
    text += char('A' + current);
    text += '\n';
    for (int d : drives) {
        text += "cwd ";
        text += char('A' + d);
        text += " \\" + escape(pathof(cwd[d], root[d])) + "\n";
    }
    // Files the program made and left behind, by their own drive's path.
    for (int k : made) {
        text += "made ";
        text += char('A' + nodes[k].drive);
        text += ":\\" + escape(pathof(k, -1)) + "\n";
    }
    text += "xms " + std::to_string(xmsblocks.size()) + "\n";
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        put(2, "sim: cannot write the state file " + std::string(name) + "\n");
        return;
    }
    put(fd, text);
    close(fd);
}

// A fault of the case or the program: the run cannot go on.
void Machine::fault(const std::string &message) const
{
    put(2, "sim: " + message + "\n");
    writestate();
    _exit(99);
}

static void atend()
{
    M->writestate();
}

// DOS's break, taken at a Ctrl-C: "^C" and a line feed, then the program's
// INT 23h handler. Without one DOS ends the program at once with status 0,
// its unflushed standard output lost. A handler that returns lets the call
// go on, as an IRET does.
void takebreak()
{
    put(2, "^C\n");
    if (M->onbreak) {
        M->onbreak();
        return;
    }
    M->writestate();
    _exit(0);
}

void breakcheck()
{
    if (M->breaks.count(++M->calls))
        takebreak();
}

} // namespace sim

// The sim's setting-up: the machine loaded from the fixture KESP_SIM
// names, before the program's first allocation, so that heap counting
// covers every one; then standard output in whole lines.
void dosinit()
{
    sim::M = new sim::Machine;
    sim::load(std::getenv("KESP_SIM"));
    std::atexit(sim::atend);
    outinit();
}
