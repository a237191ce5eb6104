// The DOS start-up's command-tail splitter, built for the host: every tail
// of up to 126 bytes (what the PSP holds before its CR) must split into the
// words a plain reading of the rules gives, in place, inside the tail.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tail.cpp"

namespace {

[[noreturn]] void fail(const char *what, const std::string &tail)
{
    fprintf(stderr, "tail fuzz: %s\n  tail:", what);
    for (unsigned char c : tail)
        fprintf(stderr, " %02X", c);
    fputc('\n', stderr);
    abort();
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The rules read as a state machine over the whole tail: blanks outside
// quotes end a word; a quote toggles quoting, is dropped, and begins a word
// even when nothing else does (`""` is an empty word). The start-up keeps
// the first MAXARGS - 1 words, argv[0] being the program's name.
std::vector<std::string> expected(const std::string &tail)
{
    std::vector<std::string> words;
    std::string word;
    bool inword = false, quoted = false;
    for (char c : tail) {
        if (c == '"') {
            quoted = !quoted;
            inword = true;
        } else if (blank(c) && !quoted) {
            if (inword)
                words.push_back(word);
            word.clear();
            inword = false;
        } else {
            word += c;
            inword = true;
        }
    }
    if (inword)
        words.push_back(word);
    if (words.size() > MAXARGS - 1)
        words.resize(MAXARGS - 1);
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The start-up copies at most 126 bytes, up to the CR; a NUL ends the
    // string the splitter sees.
    size_t len = size < 126 ? size : 126;
    const void *cr = memchr(data, '\r', len);
    if (cr)
        len = size_t((const uint8_t *)cr - data);
    std::string raw((const char *)data, len);
    std::string tail = raw.substr(0, strlen(raw.c_str()));

    // Exactly sized, so that the address sanitizer sees any write past the
    // tail's NUL or past argv's last entry.
    char *buf = (char *)malloc(len + 1);
    memcpy(buf, raw.data(), len);
    buf[len] = '\0';
    char **argv = (char **)malloc((MAXARGS + 1) * sizeof *argv);
    static char name[] = "KESP";
    argv[0] = name;
    for (int i = 1; i <= MAXARGS; i++)
        argv[i] = (char *)&argv; // anything but a word or null

    int argc = splitargs(buf, argv, 1);

    std::vector<std::string> want = expected(tail);
    if (argc < 1 || argc > MAXARGS)
        fail("argc out of bounds", tail);
    if (argv[0] != name)
        fail("argv[0] changed", tail);
    if (argv[argc] != nullptr)
        fail("argv not ended by a null pointer", tail);
    if (size_t(argc - 1) != want.size())
        fail("word count differs from the rules", tail);

    const char *end = buf + tail.size(); // the NUL the splitter stopped at
    const char *prev = buf;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (w < prev || w >= end)
            fail("word outside the tail, out of order or overlapping", tail);
        size_t n = strnlen(w, size_t(end - w) + 1);
        if (w + n > end)
            fail("word runs past the tail", tail);
        if (std::string(w, n) != want[size_t(i - 1)])
            fail("word differs from the rules", tail);
        // A word starts where its first byte of the tail was (the split is
        // in place, never moving a word's start), on no blank.
        if (blank(tail[size_t(w - buf)]))
            fail("word starts on a blank", tail);
        if (memchr(w, '"', n))
            fail("quote kept in a word", tail);
        prev = w + n + 1;
    }
    free(argv);
    free(buf);
    return 0;
}
