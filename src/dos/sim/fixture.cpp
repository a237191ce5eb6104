// The fixture reader: the case file's directives (drives, current
// directories, keys, faults, limits) and its file blocks, into the machine.
// The d and f lines are entry.cpp's.
#include "dos/sim/fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dos/common/lineout.h"
#include "dos/sim/machine.h"

namespace sim {

void bad(int line, const std::string &message)
{
    put(2, "sim: " + M->file + ":" + std::to_string(line) + ": " + message + "\n");
    _exit(98);
}

namespace {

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

} // namespace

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

int driveword(const Line &l, const std::string &word)
{
    if (word.size() != 1 || word[0] < 'A' || word[0] > 'Z')
        bad(l.number, "not a drive letter: " + word);
    int d = word[0] - 'A';
    if (M->root[d] < 0)
        bad(l.number, "drive " + word + " is not in the drives line");
    return d;
}

namespace {

bool cwdset[26];       // lines seen, to refuse repeats
bool currentset;

unsigned long long number(const Line &l, const std::string &word,
                          unsigned long long min, unsigned long long max)
{
    unsigned long long v;
    if (!decimal(word, max, v) || v < min)
        bad(l.number, "not a count: " + word);
    return v;
}

char keyword(const Line &l, const std::string &word)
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

void keys(const Line &l, size_t from, std::string &into)
{
    for (size_t i = from; i < l.words.size(); ++i)
        into += keyword(l, l.words[i]);
}

void setdrives(const Line &l)
{
    if (l.words.size() < 2)
        bad(l.number, "drives names no drive");
    for (size_t i = 1; i < l.words.size(); ++i) {
        const std::string &w = l.words[i];
        if (w.size() != 1 || w[0] < 'A' || w[0] > 'Z')
            bad(l.number, "not a drive letter: " + w);
        int d = w[0] - 'A';
        if (M->root[d] >= 0)
            bad(l.number, "drive " + w + " listed twice");
        Node r;
        r.drive = d;
        M->nodes.push_back(r);
        M->root[d] = M->cwd[d] = int(M->nodes.size() - 1);
        M->drives.push_back(d);
    }
    M->current = M->drives[0];
}

void setcwd(const Line &l)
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
    int dir = M->root[drive];
    if (!(parts.size() == 2 && parts[1].empty())) {
        for (size_t i = 1; i < parts.size(); ++i) {
            int k = parts[i].empty() || parts[i] == "." || parts[i] == ".."
                  ? -1 : M->child(dir, parts[i]);
            if (k < 0 || !M->nodes[k].isdir())
                bad(l.number, "no such directory: " + l.words[2]);
            dir = k;
        }
    }
    if (M->pathof(dir, M->root[drive]).size() > 63)
        bad(l.number, "current directory longer than 63 bytes: " + l.words[2]);
    M->cwd[drive] = dir;
}

void setcurrent(const Line &l)
{
    if (l.words.size() != 2)
        bad(l.number, "current takes one drive");
    if (currentset)
        bad(l.number, "a second current line");
    currentset = true;
    M->current = driveword(l, l.words[1]);
}

void setfail(const Line &l, bool &heapset)
{
    if (l.words.size() != 3)
        bad(l.number, "fail takes what and a count");
    const std::string &what = l.words[1];
    if (what == "dtaset") {
        M->dtafails.insert(number(l, l.words[2], 1, 1ULL << 62));
    } else if (what == "open") {
        M->openfails.insert(number(l, l.words[2], 1, 1ULL << 62));
    } else if (what == "seen") {
        M->seenfails.insert(number(l, l.words[2], 1, 1ULL << 62));
    } else if (what == "read") {
        M->readfails.insert(number(l, l.words[2], 1, 1ULL << 62));
    } else if (what == "heap") {
        if (heapset)
            bad(l.number, "a second fail heap line");
        heapset = true;
        heapleft = (long long)number(l, l.words[2], 0, 1ULL << 62);
    } else {
        bad(l.number, "unknown fault " + what);
    }
}

// Cuts a directive line into words.
Line words(int number, const std::string &line)
{
    Line l{number, {}};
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
    return l;
}

bool ishead(const std::string &line)
{
    return line.compare(0, 4, "--- ") == 0;
}

// "--- noeol", which drops the line feed that ends the block before it.
bool isnoeol(std::string line)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line == "--- noeol";
}

// The blocks after the directives, from line index at: stdout and stderr
// belong to the runner; a file block's lines are the bytes of a file.
void blocks(const std::vector<std::string> &text, size_t at)
{
    while (at < text.size()) {
        Line head = words(int(at + 1), text[at]);
        ++at;
        bool isfile = head.words.size() == 3 && head.words[1] == "file";
        if (!isfile && !(head.words.size() == 2
                         && (head.words[1] == "stdout" || head.words[1] == "stderr")))
            bad(head.number, "unknown block: " + text[at - 1]);
        std::string data;
        while (at < text.size() && !ishead(text[at]))
            data += unescape(text[at++]) + "\n";
        if (at < text.size() && isnoeol(text[at])) {
            if (!data.empty())
                data.pop_back();
            ++at;
        }
        if (isfile)
            addblock(head.number, head.words[2], data);
    }
}

} // namespace

void load(const char *name)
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
    M->file = name;

    std::vector<std::string> raw;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        raw.push_back(text.substr(at, end - at));
        at = end + 1;
    }

    // Cut the directives into words; the first "--- " line ends them.
    std::vector<Line> lines;
    size_t first = 0;
    for (; first < raw.size() && !ishead(raw[first]); ++first) {
        const std::string &line = raw[first];
        if (!line.empty() && line.back() == '\r')
            bad(int(first + 1), "line ends in CR");
        Line l = words(int(first + 1), line);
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
        bad(int(first < raw.size() ? first + 1 : raw.size()), "no drives line");
    setdrives(*drivesline);
    // The mounts next, since an entry may be listed through one.
    for (const Line &l : lines)
        if (l.words[0] == "mount")
            addmount(l);

    // Entries and the rest in order, then the file blocks; the current
    // directories once the tree is complete.
    std::vector<const Line *> late;
    bool heapset = false;
    for (const Line &l : lines) {
        const std::string &w = l.words[0];
        if (w == "drives" || w == "mount" || w == "arg" || w == "status" || w == "final" || w == "run") {
            // drives is done; the others belong to the runner
        } else if (w == "d" || w == "f") {
            addentry(l);
        } else if (w == "cwd" || w == "current") {
            late.push_back(&l);
        } else if (w == "key") {
            if (l.words.size() < 3)
                bad(l.number, "key needs a poll number and at least one key");
            unsigned long long n = number(l, l.words[1], 1, 1ULL << 62);
            keys(l, 2, M->arrivals[n]);
        } else if (w == "answer") {
            if (l.words.size() < 2)
                bad(l.number, "answer needs at least one key");
            keys(l, 1, M->answers);
        } else if (w == "fail") {
            setfail(l, heapset);
        } else if (w == "touch") {
            if (l.words.size() != 3)
                bad(l.number, "touch takes the number of a filefind call and a path");
            M->touches[number(l, l.words[1], 1, 1ULL << 62)] = l.words[2];
        } else if (w == "break") {
            if (l.words.size() != 2)
                bad(l.number, "break takes the number of a service call");
            M->breaks.insert(number(l, l.words[1], 1, 1ULL << 62));
        } else if (w == "outcap") {
            if (l.words.size() != 2)
                bad(l.number, "outcap takes a number of bytes");
            outroom = (long long)number(l, l.words[1], 0, 1ULL << 62);
        } else if (w == "console") {
            if (l.words.size() != 1)
                bad(l.number, "console takes nothing");
            M->console = true;
        } else if (w == "farmem") {
            if (l.words.size() != 2)
                bad(l.number, "farmem takes a number of paragraphs");
            M->farparas = number(l, l.words[1], 0, 0xA000);
        } else if (w == "xms" || w == "xmsfail") {
            xmsline(l);
        } else {
            bad(l.number, "unknown directive " + w);
        }
    }
    xmsdone(int(first < raw.size() ? first + 1 : raw.size()));
    blocks(raw, first);
    for (const Line *l : late) {
        if (l->words[0] == "cwd")
            setcwd(*l);
        else
            setcurrent(*l);
    }
}

} // namespace sim
