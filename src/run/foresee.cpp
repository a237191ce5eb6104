// A dry run's view of an act: every failure the real act would meet that
// can be found without changing anything.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "run/run.h"

namespace {

// The inode flags that refuse every change to a file or a directory.
bool frozen(int fd)
{
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
}

// Write and search permission on the very directory held (O_PATH), asked
// through its descriptor's own link, not its path, which may now lead
// elsewhere: 0, or the error.
int denied(int dir)
{
    char self[48];
    snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
    return faccessat(AT_FDCWD, self, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// What a directory allows this user, by its device and inode: looked at
// once for all the lines in it.
struct DirState {
    int err;           // why no name can be added or removed there, or 0
    uid_t owner;
    bool sticky;
};
std::mutex statemx;
std::map<std::pair<dev_t, ino_t>, DirState> states;

DirState dirstate(int dir)
{
    struct stat ds;
    if (fstat(dir, &ds) != 0)
        return {errno, 0, false};
    auto key = std::make_pair(ds.st_dev, ds.st_ino);
    {
        std::lock_guard<std::mutex> lock(statemx);
        auto it = states.find(key);
        if (it != states.end())
            return it->second;
    }
    DirState st{0, ds.st_uid, (ds.st_mode & S_ISVTX) != 0};
    struct statvfs vfs;
    if (fstatvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        st.err = EROFS;
    else if ((st.err = denied(dir)) == 0) {
        int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        st.err = fd >= 0 && frozen(fd) ? EPERM : 0;
        if (fd >= 0)
            close(fd);
    }
    std::lock_guard<std::mutex> lock(statemx);
    states[key] = st;
    return st;
}

// A name in dir (held) can be added or removed by this user; a file
// of owner, when one is named, can be taken out of it.
int changeable(int dir, const struct stat *file)
{
    DirState ds = dirstate(dir);
    uid_t me = geteuid();
    if (ds.err)
        return ds.err;
    if (file && me != 0 && ds.sticky && me != file->st_uid && me != ds.owner)
        return EPERM; // a sticky directory: another user's file
    return 0;
}

// The later copy can leave its directory, renamed and removed.
std::string leaves(const Held &h, const char *what)
{
    int err = changeable(h.dir, &h.st);
    if (!err && frozen(h.fd))
        err = EPERM;
    return err ? failed(what, err) : std::string();
}

// The place under --move's directory: a name already there, or a
// directory on the way that is not one, or one that cannot take it.
std::string canmove(const Held &h)
{
    std::string err;
    int dest = movedest(h.host, false, err);
    if (dest < 0) {
        if (!err.empty())
            return err;
        return std::string(); // a directory the run makes: checked no further
    }
    struct stat st;
    int e = 0;
    if (fstatat(dest, h.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        e = EEXIST;
    else if (errno != ENOENT)
        e = errno;
    else
        e = changeable(dest, nullptr);
    close(dest);
    return e ? failed("not moved", e) : std::string();
}

} // namespace

std::string foresee(Slot &s, Held &f)
{
    switch (action) {
    case ACT_CLONE:
        return canshare(s, f);
    case ACT_MOVE:
        if (!samemount(movefd, s.h.dir))
            return "another file system";
        if (std::string why = leaves(s.h, "not moved"); !why.empty())
            return why;
        return canmove(s.h);
    case ACT_LINK: {
        if (!samemount(f.dir, s.h.dir))
            return "another file system";
        long most = fpathconf(f.fd, _PC_LINK_MAX);
        if (most > 0 && (long)f.st.st_nlink >= most)
            return "the first copy has too many links";
        return leaves(s.h, "not linked");
    }
    default:
        return leaves(s.h, "not deleted");
    }
}
