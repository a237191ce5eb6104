// The record: the script as carried out, on standard output. Its lines
// gather here and go out whole, in one write, right after each act and
// before the next, so that no act done is missing from it even when the
// run is killed. A write that fails (a full disk, a closed pipe: SIGPIPE
// is ignored, so that it is a failed write) ends the acts.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run/run.h"

namespace {

std::string pending;
bool cuttable; // standard output a file that can be cut back
int failure;   // the errno of the write that failed, 0 while none has

} // namespace

void recordstart()
{
    signal(SIGPIPE, SIG_IGN);
    struct stat st;
    cuttable = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    pending.reserve(1 << 16);
}

void recput(const char *s, size_t n)
{
    pending.append(s, n);
    pending.push_back('\n');
}

void recputs(const char *s, size_t n)
{
    pending.append(s, n);
}

bool recflush()
{
    if (failure)
        return false;
    size_t at = 0;
    while (at < pending.size()) {
        ssize_t n = write(STDOUT_FILENO, pending.data() + at, pending.size() - at);
        if (n > 0) {
            at += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        failure = n < 0 ? errno : EIO;
        // What reached a file of the last line, cut back: the record ends
        // at a whole line.
        size_t whole = pending.rfind('\n', at ? at - 1 : 0);
        whole = at == 0 || whole == std::string::npos ? 0 : whole + 1;
        off_t end = cuttable && at > whole ? lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1;
        if (end >= (off_t)(at - whole))
            (void)!ftruncate(STDOUT_FILENO, end - (off_t)(at - whole));
        pending.clear();
        return false;
    }
    pending.clear();
    return true;
}

bool recpending()
{
    return !pending.empty();
}

int recfailure()
{
    return failure;
}
