// kespchk's reading of a script line against kesp's writing of it, in the
// form of the build it is compiled for (KESP_SIM: DOS's, KESP_POSIX: the
// host's). With bit 7 of the first byte clear, the input is a directory and
// a name (lineinput.h): the line listline writes for any the layer can
// deliver must be read as a line of its kind, giving back the path and the
// name. With it set, the rest is any line: one parseline accepts must
// decode within its caps, and kesp must write the same line for what it
// decodes to.
#include "lineinput.h"

#include "chk/chk.h"

void outcheck()
{
}

namespace {

std::string input, line; // for messages

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "script fuzz (%s form): %s\n  input:%s\n  line:%s\n",
            hostform ? "host" : "DOS", what, hex(input).c_str(), hex(line).c_str());
    abort();
}

// parseline over an exactly sized copy, so that the address sanitizer sees
// a read past the line. A path or a name that does not fit its buffer
// decodes to -1 (its file then counts as not found) and comes back empty.
const char *parse(const std::string &text, Line &l, std::string &path, std::string &name)
{
    char *s = (char *)malloc(text.size() + 1);
    memcpy(s, text.data(), text.size());
    s[text.size()] = '\0';
    l = Line();
    path.clear();
    name.clear();
    const char *why = parseline(l, s, unsigned(text.size()));
    if (!why && (l.kind == LN_FIRST || l.kind == LN_LATER || l.kind == LN_KEPT)) {
        static char out[PATHCAP + 1];
        out[PATHCAP] = 1;
        if (decodepath(l, s, out, PATHCAP) == 0)
            path = out;
        if (out[PATHCAP] != 1)
            fail("decodepath wrote past its cap");
        if (decodename(l, s, out, PATHCAP) == 0)
            name = out;
        if (out[PATHCAP] != 1)
            fail("decodename wrote past its cap");
    }
    free(s);
    return why;
}

void written(const LineInput &in)
{
    line = writeline(in);
    if (!deliverable(in.below, in.name))
        return;
    if (line.empty() || line.back() != '\n')
        fail("listline wrote no whole line");
    Line l;
    std::string path, name;
    if (const char *why = parse(line.substr(0, line.size() - 1), l, path, name))
        fail(why);
    if (l.kind != (in.prefix == firstpfx ? LN_FIRST : LN_LATER))
        fail("the line is read as another kind");
    bool root = in.dir.size() == 3;
    if (path != in.dir + (root ? "" : "\\") + in.name)
        fail("the path read back differs");
    if (name != in.name)
        fail("the name read back differs");
}

void read(const std::string &text)
{
    line = text;
    Line l;
    std::string path, name;
    if (parse(text, l, path, name) || (l.kind != LN_FIRST && l.kind != LN_LATER)
        || path.empty())
        return;
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\')
        fail("an accepted path without drive and root");
    if (name.empty() || name.size() >= path.size()
        || path.compare(path.size() - name.size(), name.size(), name) != 0)
        fail("the name is not the end of the path");
    LineInput in;
    in.prefix = l.kind == LN_FIRST ? firstpfx : duppfx;
    in.dir = path.substr(0, path.size() - name.size());
    if (in.dir.size() > 3)
        in.dir.pop_back(); // the separator before the name
    if (in.dir.size() >= DIRCAP || name.size() >= NAMECAP)
        return;
    in.name = name;
    if (writeline(in) != text + "\n")
        fail("kesp writes this line's path and name otherwise");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input.assign((const char *)data, size);
    if (size >= 1 && (data[0] & 0x80)) {
        std::string text((const char *)data + 1, size - 1);
        if (text.size() > LINECAP || text.find('\n') != std::string::npos)
            return -1;
        read(text);
        return 0;
    }
    LineInput in;
    if (!takeinput(data, size, in))
        return -1;
    written(in);
    return 0;
}
