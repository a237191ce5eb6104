"""The checker of the property test on real trees (hostprop.py), for the
POSIX build (build/kesp): what the arguments make a run do (HPlan), the
run of build/kesp on a laid-out tree, and the check of what it wrote.

A tree is a sketch laid out below a fresh directory T (hostgen.py).
The checker reads the laid-out tree back from the file system and states
the README's host rules itself:

- Z: is the only drive, its root /; `Z:\\a\\b` and `/a/b` name one
  directory; after `Z:` both `\\` and `/` separate; another letter, or none,
  before a colon is "Invalid drive."; `-` starts an option; a trailing
  separator is cut (the message names the argument without it).
- Never named and never walked: names beginning with `.`, symbolic links,
  devices, FIFOs and sockets, names with a control byte (below 20h, and
  7Fh; bytes 80h-9Fh are no control bytes of a name's bytes), any of
  `" * : < > ? \\ | !`, a trailing space or dot, or a device name (CON,
  PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, any case, any extension,
  blanks before the dot ignored). A file whose owner write
  bit is clear is read-only: never named.
- Keys are the name's bytes in full, the 64-bit size, and the DOS date and
  time words of the modification time in local time (seconds halved,
  rounded down).
- A directory that cannot be entered and read stops the run ("NAME:
  exchdir failed."), unless the run is root's, whom permissions do not
  stop. A directory whose path would pass PATH_MAX is not walked.
- After a complete run, one line counts the directories not walked as
  closed or too deep, and one the entries passed by, by kind.
- Listing paths are Z:\\ and the absolute path with / written \\; `%` is
  written `%%`; the whole path is in double quotes when it holds a space
  or any of & ( ) [ ] { } ^ = ; ! ' + , ` ~.
- Entries are taken in byte order of their names.

What the README leaves out, so the model need not say: arguments through a
symbolic link, at or below a hidden or unsafe directory, doubled
separators, directories that can be entered but not read as non-root,
times outside 1980-2107, paths near PATH_MAX.
"""

import atexit
import os
import shutil
import stat
import subprocess
import tempfile

import check
import hostlib
from closing import passed_line
from hostgen import (ZONES, HNode, HTree, expand, hidden_or_unsafe,
                     layout)

TIMEOUT = 60
QUOTED = set(b' &()[]{}^=;!\'+,`~')


# What the arguments make a run do.
class Unmodelled(Exception):
    pass


class HPlan:
    """What the arguments make the host run do (see dosmodel.Plan)."""

    def __init__(self, args, cwd, offset, perms, top):
        self.steps, self.trees, self.stop, self.files = [], [], None, {}
        self.offset, self.perms = offset, perms
        self.top, self.cwd = top, cwd
        for i, arg in enumerate(args or [None]):
            kind, what = (self.resolve(arg, cwd) if arg is not None
                          else ('walk', cwd))
            self.steps.append((kind, what))
            if kind == 'option':
                self.trees.append(None)
                self.stop = {'usage'}
                break
            if kind in ('baddrive', 'nosuch'):
                self.trees.append(None)
                self.stop = what if kind == 'nosuch' else {what}
                break
            node = HNode(what, None, os.lstat(what), offset)
            if perms and node.st.st_mode & 0o500 != 0o500:
                # The working directory itself, which cannot be read.
                self.trees.append(None)
                given = arg or b'.'
                self.stop = {x + b': exchdir failed.' for x in
                             (node.full(), what, given, given[:-1], node.name)}
                break
            t = HTree(node, offset, perms)
            self.trees.append(t)
            for f in t.files:
                self.files.setdefault(f, i)
            if t.blockers:
                self.stop = set()
                for _, msgs in t.blockers:
                    self.stop |= msgs
                break

    def resolve(self, arg, cwd):
        if arg[:1] == b'-':
            return 'option', None
        a = arg
        if len(a) > 1 and a[-1:] in (b'/', b'\\') and a.upper() not in (b'Z:\\', b'Z:/'):
            a = a[:-1]
        # The message names the argument; README does not say whether a
        # trailing / is cut as a trailing \ is.
        message = {a + b': exchdir failed.', arg + b': exchdir failed.'}
        if a[1:2] == b':':
            if a[:1].upper() != b'Z':
                return 'baddrive', b'Invalid drive.'
            rest = a[2:].replace(b'\\', b'/')
            if rest == b'':
                return 'walk', cwd
        else:
            rest = a.replace(b'\\', b'/')
        if b'//' in rest:
            raise Unmodelled('doubled separator in %r' % arg)
        node = b'/' if rest.startswith(b'/') else cwd
        parts = rest.split(b'/')
        for k, part in enumerate(parts):
            if part in (b'', b'.'):
                continue
            if part == b'..':
                node = os.path.dirname(node) or b'/'
                continue
            nxt = os.path.join(node, part)
            try:
                st = os.lstat(nxt)
            except OSError:
                return 'nosuch', message
            if stat.S_ISLNK(st.st_mode):
                raise Unmodelled('argument through a symbolic link: %r' % arg)
            if not stat.S_ISDIR(st.st_mode):
                return 'nosuch', message
            if self.perms and st.st_mode & 0o500 != 0o500:
                if st.st_mode & 0o500 == 0o100 and k < len(parts) - 1:
                    raise Unmodelled('through a directory that can only be '
                                     'entered: %r' % arg)
                return 'nosuch', message
            node = nxt
        if not node.startswith(self.top + b'/') and node != self.top:
            raise Unmodelled('argument outside the tree: %r' % arg)
        rel = node[len(self.top):].split(b'/')
        if any(hidden_or_unsafe(x) for x in rel if x):
            raise Unmodelled('argument at or below a hidden or unsafe '
                             'directory: %r' % arg)
        return 'walk', node

    def groups(self):
        g = {}
        for f in self.files:
            g.setdefault(f.key(), []).append(f)
        return {k: v for k, v in g.items() if len(v) > 1}


def unquote(raw):
    """A host listing line's path: quotes off (exactly when needed), %%
    back to %, Z:\\ form to the host path; (path, problem)."""
    quoted = raw.startswith(b'"')
    if quoted:
        if len(raw) < 2 or not raw.endswith(b'"') or b'"' in raw[1:-1]:
            return None, 'Lines: badly quoted path %r' % raw
        raw = raw[1:-1]
    elif b'"' in raw:
        return None, 'Lines: a quote inside the path %r' % raw
    path = check.decode_path(raw)
    if path is None:
        return None, 'Lines: a lone %% in %r' % raw
    needs = any(b in QUOTED for b in path)
    if needs != quoted:
        return None, ('Lines: %r %s quotes' % (raw, 'needs' if needs else
                                                'has needless'))
    if not path.startswith(b'Z:\\'):
        return None, 'Lines: %r is not a Z:\\ path' % raw
    return path[2:].replace(b'\\', b'/'), None


# Running kesp on a laid-out tree and checking the run.
_COPIES = {}


def runnable_by_all(kesp):
    """A copy of the program that another user can run: a build folder
    inside a private directory (a clone in mktemp's 0700 one) cannot be
    entered by them. Made once per program, removed at exit."""
    if kesp not in _COPIES:
        d = tempfile.mkdtemp(prefix='kesp-prog-')
        atexit.register(shutil.rmtree, d, True)
        os.chmod(d, 0o755)
        copy = os.path.join(d, os.path.basename(kesp))
        shutil.copy2(kesp, copy)
        os.chmod(copy, 0o755)
        _COPIES[kesp] = copy
    return _COPIES[kesp]


def run_kesp(kesp, args, cwd, tz, full, tmp, user=None):
    env = dict(os.environ, TZ=tz)
    who = {}
    if user:
        import pwd
        pw = pwd.getpwnam(user)
        who = {'user': pw.pw_uid, 'group': pw.pw_gid, 'extra_groups': []}
        kesp = runnable_by_all(kesp)
    outpath = os.path.join(tmp, 'stdout') if not full else '/dev/full'
    with open(outpath, 'w+b') as out:
        try:
            p = subprocess.run([kesp] + args, cwd=cwd, env=env,
                               stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.PIPE, timeout=TIMEOUT, **who)
            status, err = p.returncode, p.stderr
        except subprocess.TimeoutExpired as e:
            status, err = 'timeout', e.stderr or b''
        data = b''
        if not full:
            out.seek(0)
            data = out.read()
    return check.Result(status, data, err, None)


def check_host(plan, r, twin=None, full=False):
    """Problems of one host run (see check.py for the promises)."""
    if r.status == 'timeout':
        return ['Stop: no end within %d s' % TIMEOUT]
    p = []
    out = check.Output(r.stdout)
    p += out.problems

    cache = {}

    def resolve(raw):
        path, problem = unquote(raw)
        if path is None:
            return None, problem
        if path not in cache:
            try:
                st = os.lstat(path)
            except OSError:
                cache[path] = (None, 'Safe: %r names no file' % raw)
            else:
                parent = os.path.dirname(path)
                parent = HNode(parent, None, os.lstat(parent), 0)
                cache[path] = (HNode(path, parent, st, plan.offset), None)
        return cache[path]

    lp, named, firsts = check.listing_problems(out, plan, resolve, r.status == 0)
    p += lp
    usage_stop = plan.stop is not None and 'usage' in plan.stop
    if out.rest and not usage_stop:
        p.append('Lines: text other than listing lines: %r' % out.rest[:3])
    allowed = set(x for x in (plan.stop or ()) if x != 'usage')
    err = r.stderr
    # One message line; an argument's own line feeds come back in it.
    message = err[:-1] if err.endswith(b'\n') else None
    if message is not None and b'\n' in message and message not in allowed:
        message = None
    if err and message is None and r.status != 0:
        p.append('Stop: standard error is not one message line: %r' % err[:300])
    if full:
        # Standard output is a full disk: nothing of the script is kept.
        if twin is not None and twin.stdout == b'' and twin.status == 1:
            if (r.status, r.stderr) != (twin.status, twin.stderr):
                p.append('Twin: nothing to write, yet on a full disk status %r '
                         '%r (the twin: %r %r)' % (r.status, r.stderr,
                                                   twin.status, twin.stderr))
        elif usage_stop and r.status == 1 and not err:
            p.append('Stop: the usage text did not fit the full disk, and no '
                     'message says why the run stopped')
        elif r.status != 1 or message not in allowed | {check.MSG_OUT}:
            p.append('Stop: on a full disk status %r and %r' % (r.status, err[:200]))
        return p
    if r.status == 0:
        shut = [n for t in plan.trees if t for n in t.shut]
        if shut:
            first = b'%s (%s)' % (shut[0][0].path, shut[0][1])
            note = (b'kesp: 1 directory could not be read and was not walked: ' + first
                    if len(shut) == 1 else
                    b'kesp: %d directories could not be read and were not walked; '
                    b'the first: %s' % (len(shut), first)) + b'\n'
        else:
            note = b''
        note += passed_line([x for t in plan.trees if t for x in t.passed])
        if err != note:
            p.append('Stop: status 0 with standard error %r, not %r' % (err[:200], note))
        if plan.stop is not None:
            p.append('Stop: status 0, but the tree stops the run: %r'
                     % sorted(plan.stop, key=str))
        if out.summary is None:
            p.append('Lines: status 0 without the summary block')
        if plan.stop is None:
            p += check.complete(plan, named, firsts)
        if out.summary is not None:
            want = check.counted(named, firsts)
            if out.summary != want:
                p.append('Counted: summary %r, but the lines make %r'
                         % (out.summary, want))
    elif r.status == 1:
        if out.summary is not None:
            p.append('Lines: status 1 but the whole summary block was written')
        start = b'Z:' + plan.cwd.replace(b'/', b'\\') + b': exchdir failed.'
        if message in allowed or (message is None and usage_stop and out.rest):
            # The tree's own stop, at the last argument the plan reaches.
            p += check.complete_before(plan, named, len(plan.steps) - 1)
        if message is not None:
            if message == start and message not in allowed:
                p.append('Stop: the run fails on its start directory %r (mode '
                         '%o), which no argument walks: %r' % (
                             plan.cwd, os.stat(plan.cwd).st_mode & 0o777, message))
            elif message not in allowed:
                p.append('Stop: message %r, but the tree holds only %r'
                         % (message, sorted(allowed)))
        elif not (usage_stop and out.rest):
            p.append('Stop: status 1 without a cause (no message, no usage)')
    else:
        p.append('Stop: exit status %r, %r' % (r.status, err[:200]))
    if twin is not None and (twin.status, twin.stdout, twin.stderr) != (
            r.status, r.stdout, r.stderr):
        p.append('Order: a second run on the same tree differs (status %r/%r, '
                 '%d/%d bytes): entries are taken in byte order'
                 % (r.status, twin.status, len(r.stdout), len(twin.stdout)))
    return p


def startable(top, cwd, perms):
    """Whether a run can start in cwd: every directory from top to it
    can be entered."""
    walk = cwd
    while perms and len(walk) >= len(top):
        if os.stat(walk).st_mode & 0o100 == 0:
            return False
        walk = os.path.dirname(walk)
    return True


def sketch_problems(kesp, sketch, tmp, perms, again=False):
    """Lays the sketch out in a fresh directory below tmp, runs kesp, checks;
    returns problems (None when outside the model) and the result."""
    top = os.fsencode(hostlib.plain_tempdir())
    try:
        layout(sketch, top)
        cwd = os.path.join(top, *sketch['cwd']) if sketch['cwd'] else top
        try:
            os.makedirs(cwd, exist_ok=True)
        except OSError:
            return None, None
        args = [expand(a, top) for a in sketch['args']]
        offset = ZONES[sketch['tz']]
        user = sketch.get('user') if os.geteuid() == 0 else None
        if user:
            # The tree becomes the user's, whom permissions stop.
            import pwd
            pw = pwd.getpwnam(user)
            for dirpath, dirnames, filenames in os.walk(top):
                for n in [dirpath] + [os.path.join(dirpath, x)
                                      for x in dirnames + filenames]:
                    os.lchown(n, pw.pw_uid, pw.pw_gid)
            perms = True
        if not startable(top, cwd, perms):
            return None, None
        try:
            plan = HPlan(args, cwd, offset, perms, top)
        except (Unmodelled, OSError):
            return None, None
        r = run_kesp(kesp, args, cwd, sketch['tz'], sketch['full'], tmp, user)
        twin = None
        if sketch['full'] or again:
            twin = run_kesp(kesp, args, cwd, sketch['tz'], False, tmp, user)
        return check_host(plan, r, twin, sketch['full']), r
    finally:
        hostlib.remove_tree(top)
