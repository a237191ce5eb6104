// The walk's closing lines on POSIX, after a complete run: the directories
// it passed by, closed to the user, on pseudo file systems or too deep for
// a path, and the entries of dos/common/closing.cpp.
#include "dos/posix/shut.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dos/dos.h"
#include "dos/posix/place.h"
#include "dos/common/closing.h"

namespace {

// Subdirectories the walk passed by, closed to the user or pseudo file
// systems; after a complete run one line tells of them.
unsigned long nshut;
std::string firstshut;

// The device the walk reached last, and whether it is a pseudo file system.
dev_t lastdev;
bool lastpseudo;

} // namespace

// The first one's path and reason kept: a name in the current directory,
// or (name empty) the current directory itself.
void shutnote(const char *name, uint8_t shut)
{
    if (nshut++ > 0)
        return;
    std::string dir = cwdknown ? cwd : std::string(".");
    std::string path = !*name ? dir : (dir == "/" ? dir : dir + "/") + name;
    std::string why;
    if (shut == SHUT_PSEUDO) {
        std::string type = mounttype(AT_FDCWD, path.c_str());
        why = "a " + (type.empty() ? std::string("pseudo") : type) + " file system";
    } else {
        why = strerror(shut);
    }
    firstshut = path + " (" + why + ")";
}

// A path argument on a pseudo file system is not walked either: its
// directory lists nothing. Asked only where the walk reaches another
// device, as at the top of an argument.
void pseudocheck(std::shared_ptr<Listing> &list)
{
    if (list->dev != lastdev || !lastdev) {
        lastdev = list->dev;
        lastpseudo = cwdknown && ispseudo(mounttype(AT_FDCWD, cwd.c_str()));
    }
    if (!lastpseudo)
        return;
    auto empty = std::make_shared<Listing>();
    empty->dev = list->dev;
    empty->ino = list->ino;
    for (const Item &it : list->items) // "." and ".." stay
        if (list->nameof(it)[0] == '.' && (it.attr & ATTR_DIR) &&
            (!list->nameof(it)[1] || (list->nameof(it)[1] == '.' && !list->nameof(it)[2]))) {
            Item copy = it;
            copy.name = (uint32_t)empty->names.size();
            empty->names.append(list->nameof(it), it.len + 1u);
            empty->items.push_back(copy);
        }
    if (list->items.size() > empty->items.size())
        shutnote("", SHUT_PSEUDO);
    list = empty;
}

void dosdone()
{
    fflush(stdout);
    shutsay(nshut, firstshut.c_str());
    passsay();
}
