// The fixture's directories and files: the d and f lines with their
// options and contents, and the files of the file blocks.
#include <cstring>

#include "dos/sim/fixture.h"
#include "dos/sim/machine.h"

namespace sim {

namespace {

// The node for path word (X:\NAME\NAME...), missing parents made as plain
// directories; a new entry or a directory listed again.
int place(int line, const std::string &word, bool isdir)
{
    std::string path = unescape(word);
    if (path.size() < 2 || path[1] != ':')
        bad(line, "path without drive: " + word);
    int drive = driveword(Line{line, {}}, path.substr(0, 1));
    std::vector<std::string> parts = splitpath(path.substr(2));
    if (parts.size() < 2 || !parts[0].empty())
        bad(line, "not an absolute path below a root: " + word);
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string &n = parts[i];
        if (n.empty())
            bad(line, "empty name in " + word);
        if (n == "." || n == "..")
            bad(line, ". or .. in " + word);
        if (n.size() > 12)
            bad(line, "name longer than 12 bytes in " + word);
        if (n.find('\0') != std::string::npos)
            bad(line, "NUL byte in " + word);
    }
    Machine &m = *M;
    int dir = m.root[drive];
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
        int k = m.child(dir, parts[i]);
        if (k < 0)
            k = m.addnode(dir, parts[i]);
        else if (!m.nodes[k].isdir())
            bad(line, parts[i] + " is a file, in " + word);
        dir = k;
    }
    int k = m.child(dir, parts.back());
    if (k >= 0 && !(isdir && m.nodes[k].isdir()))
        bad(line, "listed twice: " + word);
    if (k < 0) {
        k = m.addnode(dir, parts.back());
        m.nodes[k].attr = isdir ? ATTR_DIR : ATTR_ARCH;
    }
    return k;
}

unsigned dateword(int line, const std::string &value)
{
    unsigned date, y, m, d;
    if (hexnumber(value, 4, date))
        return date;
    if (value.size() == 10 && value[4] == '-' && value[7] == '-'
        && field(value, 0, 4, y) && field(value, 5, 2, m)
        && field(value, 8, 2, d) && y >= 1980 && y <= 2107
        && m >= 1 && m <= 12 && d >= 1 && d <= 31)
        return ((y - 1980) << 9) | (m << 5) | d;
    bad(line, "bad date: " + value);
}

unsigned timeword(int line, const std::string &value)
{
    unsigned time, h, m, s;
    if (hexnumber(value, 4, time))
        return time;
    if (value.size() == 8 && value[2] == ':' && value[5] == ':'
        && field(value, 0, 2, h) && field(value, 3, 2, m)
        && field(value, 6, 2, s) && h <= 23 && m <= 59 && s <= 59) {
        if (s % 2)
            bad(line, "odd seconds: " + value);
        return (h << 11) | (m << 5) | (s / 2);
    }
    bad(line, "bad time: " + value);
}

unsigned attrword(int line, const std::string &value)
{
    unsigned attr;
    if (hexnumber(value, 2, attr))
        return attr;
    static const char letters[] = "rhsvda";
    attr = 0;
    if (value.empty())
        bad(line, "bad attr: " + value);
    for (char c : value) {
        const char *p = std::strchr(letters, c);
        if (!p || c == 0)
            bad(line, "bad attr: " + value);
        attr |= 1u << (p - letters);
    }
    return attr;
}

} // namespace

void addentry(const Line &l)
{
    bool isdir = l.words[0] == "d";
    if (l.words.size() < 2)
        bad(l.number, l.words[0] + " needs a path");

    // The options, checked in full before the tree changes.
    enum { ATTR, DATE, TIME, SIZE, DATA, FILL, LAST, OPTIONS };
    static const char *const names[OPTIONS] = {"attr", "date", "time", "size",
                                               "data", "fill", "last"};
    bool given[OPTIONS] = {};
    bool noenter = false, nomake = false;
    unsigned attr = 0, date = 0, time = 0, fill = 0, last = 0;
    unsigned long long size = 0;
    std::string data;
    for (size_t i = 2; i < l.words.size(); ++i) {
        const std::string &w = l.words[i];
        if (w == "noenter") {
            if (!isdir)
                bad(l.number, "noenter is for directories");
            noenter = true;
            continue;
        }
        if (w == "nomake") {
            if (!isdir)
                bad(l.number, "nomake is for directories");
            nomake = true;
            continue;
        }
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        int o = 0;
        while (o < OPTIONS && key != names[o])
            ++o;
        if (eq == std::string::npos || o == OPTIONS)
            bad(l.number, "unknown option " + w);
        if (given[o])
            bad(l.number, "option given twice: " + key);
        given[o] = true;
        if (isdir && o >= SIZE)
            bad(l.number, key + " is for files");
        if (o == SIZE) {
            if (!decimal(value, 0xFFFFFFFFULL, size))
                bad(l.number, "bad size: " + value);
        } else if (o == DATE) {
            date = dateword(l.number, value);
        } else if (o == TIME) {
            time = timeword(l.number, value);
        } else if (o == ATTR) {
            attr = attrword(l.number, value);
        } else if (o == DATA) {
            data = unescape(value);
            if (data.size() > 0xFFFFFFFFULL)
                bad(l.number, "data longer than a file can be");
        } else if (!hexnumber(value, 2, o == FILL ? fill : last)) {
            bad(l.number, "bad byte: " + w);
        }
    }
    if (given[ATTR] && isdir && !(attr & ATTR_DIR))
        bad(l.number, "a directory's attr must have d");
    if (given[ATTR] && !isdir && (attr & ATTR_DIR))
        bad(l.number, "a file's attr cannot have d");
    if (given[DATA] && given[FILL])
        bad(l.number, "data and fill exclude each other");
    if (given[DATA] && given[SIZE] && size != data.size())
        bad(l.number, "size=" + std::to_string(size) + " but data has "
                          + std::to_string(data.size()) + " bytes");
    if (given[FILL] && !given[SIZE])
        bad(l.number, "fill needs size");
    if (given[DATA])
        size = data.size();
    if (given[LAST] && size == 0)
        bad(l.number, "last on an empty file");

    Node &n = M->nodes[place(l.number, l.words[1], isdir)];
    if (given[ATTR])
        n.attr = uint8_t(attr);
    if (given[DATE])
        n.date = uint16_t(date);
    if (given[TIME])
        n.time = uint16_t(time);
    if (given[SIZE] || given[DATA])
        n.size = uint32_t(size);
    if (noenter)
        n.noenter = true;
    if (nomake)
        n.nomake = true;
    if (given[DATA]) {
        n.stored = true;
        n.data = data;
        if (given[LAST])
            n.data.back() = char(last);
    } else {
        n.fill = uint8_t(fill);
        n.last = uint8_t(given[LAST] ? last : fill);
    }
}

// mount X C:\DIR: drive X's root is that directory of another drive, its
// entries and files the same ones, as two DOSBox mounts of one folder.
void addmount(const Line &l)
{
    if (l.words.size() != 3)
        bad(l.number, "mount takes a drive and a directory");
    int d = driveword(l, l.words[1]);
    int dir = place(l.number, l.words[2], true);
    if (!M->nodes[dir].isdir() || M->nodes[dir].parent < 0 || M->nodes[dir].drive == d)
        bad(l.number, "mount needs a directory below another drive's root: " + l.words[2]);
    if (M->root[d] != M->cwd[d] || !M->nodes[M->root[d]].kids.empty()
        || M->nodes[M->root[d]].parent >= 0)
        bad(l.number, "drive " + l.words[1] + " already holds entries or is mounted");
    M->root[d] = M->cwd[d] = dir;
}

void addblock(int line, const std::string &path, const std::string &data)
{
    if (data.size() > 0xFFFFFFFFULL)
        bad(line, "file block longer than a file can be");
    Node &n = M->nodes[place(line, path, false)];
    n.size = uint32_t(data.size());
    n.stored = true;
    n.data = data;
}

} // namespace sim
