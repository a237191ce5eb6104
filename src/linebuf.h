// Standard output in whole lines, for every build's stream: what reaches
// the system ends at a line feed, so a run stopped at any moment leaves a
// script of complete lines, never a path cut short.
#ifndef KESP_LINEBUF_H
#define KESP_LINEBUF_H

#include <string.h>

// A sink takes bytes for the output file:
//   unsigned put(const char *p, unsigned n)  bytes written; fewer than n
//                                            when the disk is full or the
//                                            write failed
//   void cut(unsigned n)                     drops the last n bytes written
//                                            where the file can be cut
//   bool failed                              set once a write fell short
//
// flushlines writes the whole lines at the front of buf[0, len) and moves
// the rest (a line not yet ended) to the front; it returns the rest's
// length. After a short write the part of a line that reached the file is
// cut off again, the sink is failed, and nothing more is written.
template <class Sink>
unsigned flushlines(char *buf, unsigned len, Sink &sink)
{
    unsigned end = len;
    while (end > 0 && buf[end - 1] != '\n')
        end--;
    if (end > 0 && !sink.failed) {
        unsigned done = sink.put(buf, end);
        if (done < end) {
            unsigned whole = done;
            while (whole > 0 && buf[whole - 1] != '\n')
                whole--;
            sink.failed = true; // first: a break during the cut writes nothing more
            if (done > whole)
                sink.cut(done - whole);
        }
    }
    memmove(buf, buf + end, len - end);
    return len - end;
}

#endif
