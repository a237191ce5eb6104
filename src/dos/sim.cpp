// The simulated DOS machine that the golden cases run on: drives, directory
// trees, the find record, the keyboard and injected faults, all read from the
// fixture file named by KESP_SIM before main runs. When the program ends the
// current drive and every drive's directory go to the file named by
// KESP_SIM_STATE.
//
// Exit statuses of the sim itself: 98 for a bad fixture, 99 for a fault of
// the case or the program (an unsupported call, an answer read with no key).

#include "dos.h"
#include "chars.h"
#include "dos/lineout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Small helpers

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
std::string fold(const std::string &name)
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

int hexdigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns every \x followed by two hex digits into that byte; any other
// backslash stands for itself.
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x'
            && hexdigit(text[i + 2]) >= 0 && hexdigit(text[i + 3]) >= 0) {
            out += char(hexdigit(text[i + 2]) * 16 + hexdigit(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Parses a decimal number of at most max; false if it is not one.
bool decimal(const std::string &text, unsigned long long max, unsigned long long &value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned d = unsigned(c - '0');
        if (value > (max - d) / 10)
            return false;
        value = value * 10 + d;
    }
    return true;
}

// Parses "0x" followed by 1 to `digits` hex digits.
bool hexnumber(const std::string &text, size_t digits, unsigned &value)
{
    if (text.size() < 3 || text.size() > 2 + digits || text.compare(0, 2, "0x") != 0)
        return false;
    value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        int d = hexdigit(text[i]);
        if (d < 0)
            return false;
        value = value * 16 + unsigned(d);
    }
    return true;
}

// Parses the fixed-width number in text[at, at + width) into value.
bool field(const std::string &text, size_t at, size_t width, unsigned &value)
{
    unsigned long long v;
    if (!decimal(text.substr(at, width), 9999, v))
        return false;
    value = unsigned(v);
    return true;
}

// ---------------------------------------------------------------------------
// The machine

struct Node {
    std::string name;      // raw bytes as listed; empty for a root
    uint8_t attr = ATTR_DIR;
    uint16_t time = 0;
    uint16_t date = (10 << 9) | (1 << 5) | 1;  // 1990-01-01
    uint32_t size = 0;
    bool noenter = false;
    int parent = -1;       // -1 for a root
    int drive = 0;
    std::vector<int> kids; // entries of a directory, in fixture order

    bool isdir() const { return (attr & ATTR_DIR) != 0; }
};

// One entry as find first / find next reports it.
struct Entry {
    std::string name;
    uint8_t attr;
    uint16_t time, date;
    uint32_t size;
};

// Where the search state sits in the find record's reserved bytes.
enum : unsigned {
    RES_DRIVE = 0,   // drive number, as DOS keeps it
    RES_MASK = 1,    // attribute mask
    RES_DIR = 2,     // directory node, 4 bytes little-endian
    RES_NEXT = 6,    // index of the next entry to look at, 4 bytes
    RES_MAGIC = 10,  // two bytes saying the record holds a search
};
const uint8_t MAGIC0 = 'K', MAGIC1 = 'S';

struct Machine {
    std::string file;                   // the fixture's name, for messages
    std::vector<Node> nodes;
    int root[26];                       // root node of each drive, -1 if none
    int cwd[26];                        // current directory node of each drive
    std::vector<int> drives;            // in the order they were listed
    int current = 0;
    bool cwdset[26] = {};               // fixture lines seen, to refuse repeats
    bool currentset = false;

    std::map<unsigned long long, std::string> arrivals;  // keys by poll number
    std::string typeahead;
    std::string answers;
    size_t answered = 0;
    unsigned long long polls = 0;

    std::set<unsigned long long> dtafails;
    unsigned long long dtacalls = 0;
    SearchRec *dta = nullptr;

    std::set<unsigned long long> breaks; // service calls at which DOS takes a Ctrl-C
    unsigned long long calls = 0;
    void (*onbreak)() = nullptr;         // the program's INT 23h handler

    Machine()
    {
        for (int i = 0; i < 26; ++i)
            root[i] = cwd[i] = -1;
    }

    // --- the tree ----------------------------------------------------------

    // The child of directory dir named name (any ASCII case), or -1.
    int child(int dir, const std::string &name) const
    {
        std::string want = fold(name);
        for (int k : nodes[dir].kids)
            if (fold(nodes[k].name) == want)
                return k;
        return -1;
    }

    int addnode(int dir, const std::string &name)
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

    // The path of a directory without drive and leading backslash.
    std::string pathof(int dir) const
    {
        std::string path;
        for (int d = dir; nodes[d].parent >= 0; d = nodes[d].parent)
            path = path.empty() ? nodes[d].name : nodes[d].name + "\\" + path;
        return path;
    }

    // Entries as a search sees them: "." and ".." first below a root.
    size_t entrycount(int dir) const
    {
        return nodes[dir].kids.size() + (nodes[dir].parent >= 0 ? 2 : 0);
    }

    Entry entry(int dir, size_t index) const
    {
        const Node &d = nodes[dir];
        if (d.parent >= 0) {
            if (index < 2)
                return {index == 0 ? "." : "..", ATTR_DIR, d.time, d.date, 0};
            index -= 2;
        }
        const Node &n = nodes[d.kids[index]];
        return {n.name, n.attr, n.time, n.date, n.size};
    }

    // --- the end of a run --------------------------------------------------

    void writestate() const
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
            text += " \\" + escape(pathof(cwd[d])) + "\n";
        }
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            put(2, "sim: cannot write the state file " + std::string(name) + "\n");
            return;
        }
        put(fd, text);
        close(fd);
    }

    // A fault of the case or the program: the run cannot go on.
    [[noreturn]] void fault(const std::string &message) const
    {
        put(2, "sim: " + message + "\n");
        writestate();
        _exit(99);
    }

    // --- loading -----------------------------------------------------------

    [[noreturn]] void bad(int line, const std::string &message) const
    {
        put(2, "sim: " + file + ":" + std::to_string(line) + ": " + message + "\n");
        _exit(98);
    }

    struct Line {
        int number;
        std::vector<std::string> words;
    };

    void load(const char *name);
    void setdrives(const Line &l);
    void addentry(const Line &l);
    void setcwd(const Line &l);
    void setcurrent(const Line &l);
    int driveword(const Line &l, const std::string &word) const;
    unsigned long long number(const Line &l, const std::string &word,
                              unsigned long long min, unsigned long long max) const;
    char keyword(const Line &l, const std::string &word) const;
    void keys(const Line &l, size_t from, std::string &into) const;
};

Machine *M = nullptr;

// Heap fault injection: the program's malloc and calloc come here. -1 means
// allocations never fail.
long long heapleft = -1;

// Far memory: the block the program may take from DOS, at a fixed segment.
const uint16_t FARSEG = 0x2000;
unsigned long long farparas = 0x8000; // 512 KiB unless the case says
std::vector<uint8_t> farblock;
bool fargrabbed;

void Machine::load(const char *name)
{
    std::string text;
    int fd = name ? open(name, O_RDONLY) : -1;
    if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, size_t(n));
        close(fd);
        if (n < 0)
            fd = -1;
    }
    if (fd < 0) {
        put(2, "sim: KESP_SIM names no readable fixture\n");
        _exit(98);
    }
    file = name;

    // Cut the directives into words; the first "--- " line ends them.
    std::vector<Line> lines;
    int lineno = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineno;
        if (line.compare(0, 4, "--- ") == 0)
            break;
        if (!line.empty() && line.back() == '\r')
            bad(lineno, "line ends in CR");
        Line l{lineno, {}};
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > start)
                l.words.push_back(line.substr(start, i - start));
        }
        if (l.words.empty() || l.words[0][0] == '#')
            continue;
        lines.push_back(l);
    }

    // The drives first, since every path names one.
    const Line *drivesline = nullptr;
    for (const Line &l : lines) {
        if (l.words[0] != "drives")
            continue;
        if (drivesline)
            bad(l.number, "a second drives line");
        drivesline = &l;
    }
    if (!drivesline)
        bad(lineno, "no drives line");
    setdrives(*drivesline);

    // Entries and the rest in order; the current directories once the tree
    // is complete.
    std::vector<const Line *> late;
    bool heapset = false;
    for (const Line &l : lines) {
        const std::string &w = l.words[0];
        if (w == "drives" || w == "arg" || w == "status" || w == "final") {
            // drives is done; the others belong to the runner
        } else if (w == "d" || w == "f") {
            addentry(l);
        } else if (w == "cwd" || w == "current") {
            late.push_back(&l);
        } else if (w == "key") {
            if (l.words.size() < 3)
                bad(l.number, "key needs a poll number and at least one key");
            unsigned long long n = number(l, l.words[1], 1, 1ULL << 62);
            keys(l, 2, arrivals[n]);
        } else if (w == "answer") {
            if (l.words.size() < 2)
                bad(l.number, "answer needs at least one key");
            keys(l, 1, answers);
        } else if (w == "fail") {
            if (l.words.size() != 3)
                bad(l.number, "fail takes what and a count");
            if (l.words[1] == "dtaset") {
                dtafails.insert(number(l, l.words[2], 1, 1ULL << 62));
            } else if (l.words[1] == "heap") {
                if (heapset)
                    bad(l.number, "a second fail heap line");
                heapset = true;
                heapleft = (long long)number(l, l.words[2], 0, 1ULL << 62);
            } else {
                bad(l.number, "unknown fault " + l.words[1]);
            }
        } else if (w == "break") {
            if (l.words.size() != 2)
                bad(l.number, "break takes the number of a service call");
            breaks.insert(number(l, l.words[1], 1, 1ULL << 62));
        } else if (w == "outcap") {
            if (l.words.size() != 2)
                bad(l.number, "outcap takes a number of bytes");
            outroom = (long long)number(l, l.words[1], 0, 1ULL << 62);
        } else if (w == "farmem") {
            if (l.words.size() != 2)
                bad(l.number, "farmem takes a number of paragraphs");
            farparas = number(l, l.words[1], 0, 0xA000);
        } else {
            bad(l.number, "unknown directive " + w);
        }
    }
    for (const Line *l : late) {
        if (l->words[0] == "cwd")
            setcwd(*l);
        else
            setcurrent(*l);
    }
}

int Machine::driveword(const Line &l, const std::string &word) const
{
    if (word.size() != 1 || word[0] < 'A' || word[0] > 'Z')
        bad(l.number, "not a drive letter: " + word);
    int d = word[0] - 'A';
    if (root[d] < 0)
        bad(l.number, "drive " + word + " is not in the drives line");
    return d;
}

unsigned long long Machine::number(const Line &l, const std::string &word,
                                   unsigned long long min, unsigned long long max) const
{
    unsigned long long v;
    if (!decimal(word, max, v) || v < min)
        bad(l.number, "not a count: " + word);
    return v;
}

char Machine::keyword(const Line &l, const std::string &word) const
{
    if (word == "enter")
        return 0x0D;
    if (word == "ctrl-c")
        return 0x03;
    if (word == "space")
        return 0x20;
    if (word.size() == 1 && word[0] >= 0x21 && word[0] <= 0x7E)
        return word[0];
    if (word.size() == 4 && word[0] == '\\' && word[1] == 'x' && unescape(word).size() == 1)
        return unescape(word)[0];
    bad(l.number, "not a key: " + word);
}

void Machine::keys(const Line &l, size_t from, std::string &into) const
{
    for (size_t i = from; i < l.words.size(); ++i)
        into += keyword(l, l.words[i]);
}

void Machine::setdrives(const Line &l)
{
    if (l.words.size() < 2)
        bad(l.number, "drives names no drive");
    for (size_t i = 1; i < l.words.size(); ++i) {
        const std::string &w = l.words[i];
        if (w.size() != 1 || w[0] < 'A' || w[0] > 'Z')
            bad(l.number, "not a drive letter: " + w);
        int d = w[0] - 'A';
        if (root[d] >= 0)
            bad(l.number, "drive " + w + " listed twice");
        Node r;
        r.drive = d;
        nodes.push_back(r);
        root[d] = cwd[d] = int(nodes.size() - 1);
        drives.push_back(d);
    }
    current = drives[0];
}

void Machine::addentry(const Line &l)
{
    bool isdir = l.words[0] == "d";
    if (l.words.size() < 2)
        bad(l.number, l.words[0] + " needs a path");

    // The options, checked in full before the tree changes.
    bool hasattr = false, hasdate = false, hastime = false, hassize = false, noenter = false;
    unsigned attr = 0, date = 0, time = 0;
    unsigned long long size = 0;
    for (size_t i = 2; i < l.words.size(); ++i) {
        const std::string &w = l.words[i];
        if (w == "noenter") {
            if (!isdir)
                bad(l.number, "noenter is for directories");
            noenter = true;
            continue;
        }
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        bool *given = key == "attr" ? &hasattr : key == "date" ? &hasdate
                    : key == "time" ? &hastime : key == "size" ? &hassize : nullptr;
        if (eq == std::string::npos || !given)
            bad(l.number, "unknown option " + w);
        if (*given)
            bad(l.number, "option given twice: " + key);
        *given = true;
        if (key == "size") {
            if (isdir)
                bad(l.number, "size is for files");
            if (!decimal(value, 0xFFFFFFFFULL, size))
                bad(l.number, "bad size: " + value);
        } else if (key == "date") {
            unsigned y, m, d;
            if (hexnumber(value, 4, date)) {
            } else if (value.size() == 10 && value[4] == '-' && value[7] == '-'
                       && field(value, 0, 4, y) && field(value, 5, 2, m)
                       && field(value, 8, 2, d) && y >= 1980 && y <= 2107
                       && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
                date = ((y - 1980) << 9) | (m << 5) | d;
            } else {
                bad(l.number, "bad date: " + value);
            }
        } else if (key == "time") {
            unsigned h, m, s;
            if (hexnumber(value, 4, time)) {
            } else if (value.size() == 8 && value[2] == ':' && value[5] == ':'
                       && field(value, 0, 2, h) && field(value, 3, 2, m)
                       && field(value, 6, 2, s) && h <= 23 && m <= 59 && s <= 59) {
                if (s % 2)
                    bad(l.number, "odd seconds: " + value);
                time = (h << 11) | (m << 5) | (s / 2);
            } else {
                bad(l.number, "bad time: " + value);
            }
        } else if (key == "attr") {
            if (!hexnumber(value, 2, attr)) {
                static const char letters[] = "rhsvda";
                attr = 0;
                if (value.empty())
                    bad(l.number, "bad attr: " + value);
                for (char c : value) {
                    const char *p = std::strchr(letters, c);
                    if (!p || c == 0)
                        bad(l.number, "bad attr: " + value);
                    attr |= 1u << (p - letters);
                }
            }
        }
    }
    if (hasattr && isdir && !(attr & ATTR_DIR))
        bad(l.number, "a directory's attr must have d");
    if (hasattr && !isdir && (attr & ATTR_DIR))
        bad(l.number, "a file's attr cannot have d");

    // The path: X:\NAME\NAME..., missing parents made as plain directories.
    std::string path = unescape(l.words[1]);
    if (path.size() < 2 || path[1] != ':')
        bad(l.number, "path without drive: " + l.words[1]);
    int drive = driveword(l, path.substr(0, 1));
    std::vector<std::string> parts = splitpath(path.substr(2));
    if (parts.size() < 2 || !parts[0].empty())
        bad(l.number, "not an absolute path below a root: " + l.words[1]);
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string &n = parts[i];
        if (n.empty())
            bad(l.number, "empty name in " + l.words[1]);
        if (n == "." || n == "..")
            bad(l.number, ". or .. in " + l.words[1]);
        if (n.size() > 12)
            bad(l.number, "name longer than 12 bytes in " + l.words[1]);
        if (n.find('\0') != std::string::npos)
            bad(l.number, "NUL byte in " + l.words[1]);
    }
    int dir = root[drive];
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        int k = child(dir, parts[i]);
        if (k < 0)
            k = addnode(dir, parts[i]);
        else if (!nodes[k].isdir())
            bad(l.number, parts[i] + " is a file, in " + l.words[1]);
        dir = k;
    }
    int k = child(dir, parts.back());
    if (k >= 0 && !(isdir && nodes[k].isdir()))
        bad(l.number, "listed twice: " + l.words[1]);
    if (k < 0) {
        k = addnode(dir, parts.back());
        nodes[k].attr = isdir ? ATTR_DIR : ATTR_ARCH;
    }
    Node &n = nodes[k];
    if (hasattr)
        n.attr = uint8_t(attr);
    if (hasdate)
        n.date = uint16_t(date);
    if (hastime)
        n.time = uint16_t(time);
    if (hassize)
        n.size = uint32_t(size);
    if (noenter)
        n.noenter = true;
}

void Machine::setcwd(const Line &l)
{
    if (l.words.size() != 3)
        bad(l.number, "cwd takes a drive and a path");
    int drive = driveword(l, l.words[1]);
    if (cwdset[drive])
        bad(l.number, "a second cwd line for drive " + l.words[1]);
    cwdset[drive] = true;
    std::vector<std::string> parts = splitpath(unescape(l.words[2]));
    if (parts.size() < 2 || !parts[0].empty())
        bad(l.number, "cwd path must start with \\: " + l.words[2]);
    int dir = root[drive];
    if (!(parts.size() == 2 && parts[1].empty())) {
        for (size_t i = 1; i < parts.size(); ++i) {
            int k = parts[i].empty() || parts[i] == "." || parts[i] == ".."
                  ? -1 : child(dir, parts[i]);
            if (k < 0 || !nodes[k].isdir())
                bad(l.number, "no such directory: " + l.words[2]);
            dir = k;
        }
    }
    if (pathof(dir).size() > 63)
        bad(l.number, "current directory longer than 63 bytes: " + l.words[2]);
    cwd[drive] = dir;
}

void Machine::setcurrent(const Line &l)
{
    if (l.words.size() != 2)
        bad(l.number, "current takes one drive");
    if (currentset)
        bad(l.number, "a second current line");
    currentset = true;
    current = driveword(l, l.words[1]);
}

// The record the current search writes into; faults without one.
SearchRec *record(const char *call)
{
    if (!M->dta)
        M->fault(std::string(call) + " with no DTA set");
    return M->dta;
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool wanted(uint8_t attr, uint8_t mask)
{
    if (attr & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIR) & ~mask)
        return false;
    return !(attr & ATTR_VOLUME) || (mask & ATTR_VOLUME);
}

// Finds the first entry from index from on that the mask lets through, fills
// the record with it and keeps the search's state in the reserved bytes.
int search(SearchRec *r, int dir, uint32_t from, uint8_t mask)
{
    size_t count = M->entrycount(dir);
    size_t i = from;
    while (i < count && !wanted(M->entry(dir, i).attr, mask))
        ++i;
    std::memset(r->reserved, 0, sizeof r->reserved);
    r->reserved[RES_DRIVE] = uint8_t(M->nodes[dir].drive);
    r->reserved[RES_MASK] = mask;
    put32(r->reserved + RES_DIR, uint32_t(dir));
    put32(r->reserved + RES_NEXT, uint32_t(i < count ? i + 1 : count));
    r->reserved[RES_MAGIC] = MAGIC0;
    r->reserved[RES_MAGIC + 1] = MAGIC1;
    if (i >= count)
        return -1;
    Entry e = M->entry(dir, i);
    r->attr = e.attr;
    r->time = e.time;
    r->date = e.date;
    r->size = e.size;
    std::memset(r->name, 0, sizeof r->name);
    std::memcpy(r->name, e.name.data(), e.name.size());
    return 0;
}

void atend()
{
    M->writestate();
}

// Loads the fixture before any other static object of the program is made,
// so that heap counting covers every allocation of the program.
struct Loader {
    Loader()
    {
        M = new Machine;
        M->load(std::getenv("KESP_SIM"));
        std::atexit(atend);
    }
};
__attribute__((init_priority(101))) Loader loader;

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

// Every service but the key poll, with BREAK ON, looks for a Ctrl-C first.
void breakcheck()
{
    if (M->breaks.count(++M->calls))
        takebreak();
}

} // namespace

// ---------------------------------------------------------------------------
// The DOS services

int dtaset(SearchRec *rec)
{
    breakcheck();
    if (M->dtafails.count(++M->dtacalls))
        return -1;
    if (!rec)
        M->fault("set DTA with a null record");
    M->dta = rec;
    return 0;
}

int dtafirst(const char *pattern, uint8_t attr)
{
    breakcheck();
    SearchRec *r = record("find first");
    if (!pattern || std::strcmp(pattern, "*.*") != 0)
        M->fault("find first takes only *.*, not " + escape(pattern ? pattern : "(null)"));
    return search(r, M->cwd[M->current], 0, attr);
}

int dtanext()
{
    breakcheck();
    SearchRec *r = record("find next");
    const uint8_t *res = r->reserved;
    uint32_t dir = get32(res + RES_DIR);
    if (res[RES_MAGIC] != MAGIC0 || res[RES_MAGIC + 1] != MAGIC1 || dir >= M->nodes.size()
        || !M->nodes[dir].isdir() || M->nodes[dir].drive != res[RES_DRIVE]
        || get32(res + RES_NEXT) > M->entrycount(dir))
        M->fault("find next on a record that holds no search");
    return search(r, int(dir), get32(res + RES_NEXT), res[RES_MASK]);
}

int curdrive()
{
    breakcheck();
    return M->current;
}

void seldrive(int drive)
{
    breakcheck();
    if (drive >= 0 && drive < 26 && M->root[drive] >= 0)
        M->current = drive;
}

void getdir(char *buf)
{
    breakcheck();
    std::string path = M->pathof(M->cwd[M->current]);
    std::memcpy(buf, path.c_str(), path.size() + 1);
}

int setdir(const char *path)
{
    breakcheck();
    std::string p = path;
    int drive = M->current;
    if (p.size() >= 2 && p[1] == ':') {
        char c = p[0];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c < 'A' || c > 'Z' || M->root[c - 'A'] < 0)
            return -1;
        drive = c - 'A';
        p.erase(0, 2);
    }
    if (p.empty())
        return -1;
    std::vector<std::string> parts = splitpath(p);
    int dir = M->cwd[drive];
    size_t i = 0;
    if (parts[0].empty()) {
        dir = M->root[drive];
        i = 1;
        if (parts.size() == 2 && parts[1].empty()) {
            M->cwd[drive] = dir;
            return 0;
        }
    }
    for (; i < parts.size(); ++i) {
        const std::string &n = parts[i];
        if (n.empty())
            return -1;  // doubled or trailing separator
        if (n == "..") {
            if (M->nodes[dir].parent < 0)
                return -1;
            dir = M->nodes[dir].parent;
        } else if (n != ".") {
            int k = M->child(dir, n);
            if (k < 0 || !M->nodes[k].isdir())
                return -1;
            dir = k;
        }
        if (M->nodes[dir].noenter)
            return -1;
    }
    if (M->pathof(dir).size() > 63)
        return -1;
    M->cwd[drive] = dir;
    return 0;
}

void setbreak(void (*handler)())
{
    breakcheck();
    M->onbreak = handler;
}

int keypoll()
{
    auto it = M->arrivals.find(++M->polls);
    if (it != M->arrivals.end())
        M->typeahead += it->second;
    if (M->typeahead.empty())
        return 0;
    M->typeahead.erase(0, 1);
    return 1;
}

int keyread()
{
    breakcheck();
    M->typeahead.clear();
    if (M->answered >= M->answers.size())
        M->fault("answer read with no key left");
    unsigned char key = M->answers[M->answered++];
    if (key == 0x03) { // the answer read checks for a break
        takebreak();
        return keyread();
    }
    return key;
}

// ---------------------------------------------------------------------------
// The program's heap, so that a case can make allocations fail

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);

static bool heapgrant()
{
    if (heapleft < 0)
        return true;
    if (heapleft == 0)
        return false;
    --heapleft;
    return true;
}

extern "C" void *__wrap_malloc(size_t size)
{
    return heapgrant() ? __real_malloc(size) : nullptr;
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    return heapgrant() ? __real_calloc(count, size) : nullptr;
}

// ---------------------------------------------------------------------------
// Far memory. Every access must lie inside the block that fargrab gave.

uint16_t fargrab(uint16_t *paras)
{
    breakcheck();
    if (fargrabbed)
        M->fault("far memory taken twice");
    fargrabbed = true;
    *paras = (uint16_t)farparas;
    if (!farparas)
        return 0;
    farblock.assign(size_t(farparas) * 16, 0xA5); // DOS does not clear it
    return FARSEG;
}

static uint8_t *farbytes(uint32_t addr, unsigned n)
{
    uint32_t start = uint32_t(FARSEG) << 4;
    if (!fargrabbed || n == 0 || addr < start || addr - start + n > farblock.size())
        M->fault("far access outside the block: " + std::to_string(addr) + "+" +
                 std::to_string(n));
    return farblock.data() + (addr - start);
}

void farget(uint32_t addr, void *dst, unsigned n)
{
    memcpy(dst, farbytes(addr, n), n);
}

void farput(uint32_t addr, const void *src, unsigned n)
{
    memcpy(farbytes(addr, n), src, n);
}

int farcmp(uint32_t addr, const void *src, unsigned n)
{
    return memcmp(farbytes(addr, n), src, n) != 0;
}
