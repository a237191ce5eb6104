// The script's listing line over arbitrary directory and name bytes, in the
// form of the build it is compiled for: KESP_SIM for DOS's (no quoting,
// Shift-JIS paths), KESP_POSIX for the host's (quoted paths). The line is
// caught in memory and read back by a parser written from the line format
// that README.md gives; for every directory and name the layer can deliver,
// it must give them back exactly. The input's layout: lineinput.h.
#include "lineinput.h"

namespace {

int outchecks;

} // namespace

void outcheck()
{
    outchecks++;
}

namespace {

std::string indir, inname, outline; // for messages

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "listing fuzz (%s form): %s\n  dir: %s\n  name:%s\n  line:%s\n",
            hostform ? "host" : "DOS", what, hex(indir).c_str(), hex(inname).c_str(),
            hex(outline).c_str());
    abort();
}

// ---- the line read back

// Whether the directory read back ends in a separator: its last byte a
// backslash that is no Shift-JIS second byte (on the host, any backslash).
bool endsinsep(const std::string &d)
{
    bool sep = false;
    for (size_t i = 0; i < d.size(); i++) {
        sep = d[i] == '\\';
        if (!hostform && lead((unsigned char)d[i]) && i + 1 < d.size()) {
            sep = false;
            i++;
        }
    }
    return sep;
}

// Characters for which the host's lines enclose a path in double quotes.
bool special(char c)
{
    return strchr(" &()[]{}^=;!'+,`~", c) && c != '\0';
}

struct Parsed {
    std::string prefix, dir, name;
    bool quoted;
};

// Reads one line: the prefix, the path (in quotes on the host when it
// holds a special character), "%%" for each '%', and the path cut at its
// last separator into the directory ("X:\" for a root) and the name.
const char *parse(const std::string &line, Parsed &p)
{
    if (line.empty() || line.back() != '\n')
        return "the line does not end in a line feed";
    std::string body = line.substr(0, line.size() - 1);
    if (body.find('\n') != std::string::npos || body.find('\r') != std::string::npos)
        return "a line feed or CR inside the line";
    if (body.size() < 8)
        return "no prefix";
    p.prefix = body.substr(0, 8);
    if (p.prefix != "rem del " && p.prefix != "    del ")
        return "unknown prefix";
    body = body.substr(8);
    p.quoted = hostform && !body.empty() && body[0] == '"';
    if (p.quoted) {
        if (body.size() < 2 || body.back() != '"')
            return "an opening quote without its closing one";
        body = body.substr(1, body.size() - 2);
    }
    if (body.find('"') != std::string::npos)
        return "a quote inside the path";
    std::string path;
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] == '%') {
            if (i + 1 >= body.size() || body[i + 1] != '%')
                return "a lone %";
            i++;
        }
        path += body[i];
    }
    bool needs = false;
    for (char c : path)
        needs = needs || special(c);
    if (hostform && needs != p.quoted)
        return needs ? "a path with a special character not in quotes"
                     : "a path in quotes without a special character";
    size_t sep = std::string::npos;
    for (size_t i = 0; i < path.size(); i++) {
        if (!hostform && lead((unsigned char)path[i]) && i + 1 < path.size())
            i++;
        else if (path[i] == '\\')
            sep = i;
    }
    if (sep == std::string::npos)
        return "no separator";
    p.dir = path.substr(0, sep);
    p.name = path.substr(sep + 1);
    if (p.dir.size() < 2 || p.dir[1] != ':' || p.dir[0] < 'A' || p.dir[0] > 'Z')
        return "the path does not start with a drive";
    if (p.dir.size() == 2)
        p.dir += '\\'; // the root's separator is the one before the name
    else if (p.dir[2] != '\\')
        return "the directory is not absolute";
    else if (endsinsep(p.dir))
        return "a doubled separator before the name";
    if (p.name.empty())
        return "no name after the separator";
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LineInput in;
    if (!takeinput(data, size, in))
        return -1;
    indir = in.dir;
    inname = in.name;
    outchecks = 0;
    outline = writeline(in);

    if (outchecks != 1)
        fail("the line was not checked for a failed write exactly once");
    if (outline.compare(0, 8, in.prefix) != 0)
        fail("the line does not start with its prefix");
    bool breaks = (in.dir + in.name).find_first_of("\r\n") != std::string::npos;
    if (!breaks && (outline.find_first_of("\r\n") != outline.size() - 1 || outline.back() != '\n'))
        fail("not one line ended by a line feed");

    if (!deliverable(in.below, in.name))
        return 0;
    Parsed p;
    if (const char *why = parse(outline, p))
        fail(why);
    if (p.prefix != in.prefix)
        fail("the prefix read back differs");
    if (p.dir != in.dir)
        fail("the directory read back differs");
    if (p.name != in.name)
        fail("the name read back differs");
    return 0;
}
