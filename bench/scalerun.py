"""Running host-scale.py's tools: each command started so that its own
peak memory can be read, pinned to the --cores CPUs, checked for its
status, timed warm or with the caches dropped; every run's standard output
kept in a file, so that each script of kesp and kesp-serial is compared
with kesp's and each listing of find and fd is counted; and the checks of
what the tools wrote on a generated tree.

find and fd are told to pass by what kesp passes by, names beginning with
".": find prunes them (no hidden directory descended, no hidden file
printed), fd skips them by default (no -u, no -H). fd's -I reads no
ignore files (.gitignore would hide more), and its size filter +0b,
which every file passes, makes it stat each file, as kesp and find
-printf do: kesp needs the name, size and time of every file.
"""

import ctypes
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

ENV = dict(os.environ, TZ='UTC', LC_ALL='C', DEBIAN_FRONTEND='noninteractive')
TREE = '{tree}'          # where the tree's path goes in a command
FIND = ['find', TREE, '-name', '.*', '-prune', '-o', '-type', 'f', '-printf', '%f %s %T@\n']
PEER_CMDS = {
    'jdupes': ['jdupes', '-r', '-q', TREE],
    'rmlint': ['rmlint', '-T', 'df', '-o', 'fdupes:stdout', TREE],   # no rmlint.sh/json
    'fdupes': ['fdupes', '-r', '-q', TREE],
}
PEERS_FOR = {100000: ['jdupes', 'rmlint', 'fdupes'], 1000000: ['jdupes']}
FD = ['fdfind', '-I', '-t', 'f', '-S', '+0b', '.', TREE]
SCRIPTS = ('kesp', 'kesp-serial')       # tools whose output must be kesp's bytes
LISTERS = ('find', 'fdfind')            # tools that print a line a file
PACKAGE = {'fdfind': 'fd-find'}      # Debian package of a command, where the names differ
OPTIONAL = list(PEER_CMDS) + ['fdfind']
DROP = '/proc/sys/vm/drop_caches'


def become_subreaper():
    """A child's ru_maxrss also counts the memory of the process it was
    forked from, so each tool is started by a small sh that leaves it
    orphaned to us; as subreaper we reap it and get its own peak."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:     # PR_SET_CHILD_SUBREAPER
        sys.exit('prctl(PR_SET_CHILD_SUBREAPER) failed: this benchmark needs Linux')


PIN = None      # the CPUs of --cores, or None for this process's whole mask


def pin():
    """preexec_fn of every measured command: the --cores CPUs only (its
    children, and the tool's threads, inherit the mask)."""
    if PIN is not None:
        os.sched_setaffinity(0, PIN)


def expand(cmd, paths):
    """cmd with the tree's place taken by the paths."""
    return [x for a in cmd for x in (paths if a == TREE else [a])]


def check_status(cmd, code, cwd, err, any_status=False):
    if (code != 0 and not any_status) or os.listdir(cwd):
        with open(err, 'rb') as f:
            sys.exit('%s: status %d, left in cwd %s, stderr:\n%s'
                     % (' '.join(cmd), code, os.listdir(cwd), f.read()[-2000:].decode(errors='replace')))


def run(cmd, out, scratch, any_status=False):
    """(wall seconds, peak KiB) of one run of cmd, stdout to the path out;
    stops the benchmark if it fails (unless any_status) or leaves files in
    its cwd."""
    cwd = os.path.join(scratch, 'cwd')
    err = os.path.join(scratch, 'stderr')
    with open(out, 'wb') as fo, open(err, 'wb') as fe:
        start = time.perf_counter()
        sh = subprocess.Popen(['/bin/sh', '-c', '"$@" & exit 0', 'sh'] + cmd, stdin=subprocess.DEVNULL,
                              stdout=fo, stderr=fe, cwd=cwd, env=ENV, preexec_fn=pin)
        reaped = {}
        while len(reaped) < 2:
            pid, status, usage = os.wait4(-1, 0)
            reaped[pid] = (os.waitstatus_to_exitcode(status), usage.ru_maxrss)
        wall = time.perf_counter() - start
    sh.returncode = reaped.pop(sh.pid)[0]
    (code, peak), = reaped.values()
    check_status(cmd, code, cwd, err, any_status)
    return wall, peak


def run_watched(cmd, out, scratch, any_status=False):
    """The most threads seen in one unmeasured run of cmd (stdout to out),
    its /proc task list read every millisecond: how many threads a tool
    starts on the cores it was given."""
    cwd = os.path.join(scratch, 'cwd')
    err = os.path.join(scratch, 'stderr')
    most = 0
    with open(out, 'wb') as fo, open(err, 'wb') as fe:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=fo, stderr=fe, cwd=cwd,
                                env=ENV, preexec_fn=pin)
        tasks = '/proc/%d/task' % proc.pid
        while proc.poll() is None:
            try:
                most = max(most, len(os.listdir(tasks)))
            except OSError:
                pass
            time.sleep(0.001)
    check_status(cmd, proc.returncode, cwd, err, any_status)
    return most


def drop_caches():
    """None once the page, dentry and inode caches are dropped (after a
    sync), else why they could not be."""
    os.sync()
    try:
        with open(DROP, 'w') as f:
            f.write('3\n')
    except OSError as e:
        return '%s: %s' % (DROP, e.strerror or e)
    return None


def cold_allowed():
    """None when caches can be dropped, else why not (without dropping them)."""
    if not os.path.exists(DROP):
        return '%s does not exist (not Linux, or /proc not mounted)' % DROP
    if os.geteuid() != 0:
        return 'not root: %s can only be written by root' % DROP
    if not os.access(DROP, os.W_OK):
        return '%s is not writable here (read-only /proc/sys?)' % DROP
    return None


def check_kesp(out, meta):
    with open(out, encoding='latin-1') as f:
        text = f.read()
    dels = sum(1 for line in text.splitlines() if line.startswith('    del '))
    m = re.search(r'^rem File\(s\)\s+(\d+)\s+to\s+(\d+)', text, re.M)
    c = meta['copies']
    if dels != c or not m or (int(m.group(1)), int(m.group(2))) != (2 * c, c):
        sys.exit('kesp on %s: %d "    del " lines and summary %r; the tree has %d true copies, '
                 'each of a different original' % (meta['name'], dels, m and m.group(0), c))


def check_peer(tool, out, meta):
    """Each group of the fdupes-style output is a run of lines: the later
    copies are the lines beyond the first of each group."""
    with open(out, 'rb') as f:
        blocks = [b for b in re.split(rb'\n\s*\n', f.read()) if b.strip()]
    later = sum(len(b.strip().splitlines()) - 1 for b in blocks)
    if later != meta['copies']:
        sys.exit('%s on %s found %d later copies, the tree has %d: the tree is not what it '
                 'should be' % (tool, meta['name'], later, meta['copies']))


def peer_ready(tool, install):
    """None when the peer can run, else why it is skipped."""
    if shutil.which(tool):
        return None
    if not install:
        return 'not installed'
    sudo = [] if os.geteuid() == 0 else ['sudo', '-n'] if shutil.which('sudo') else None
    if sudo is None:
        return 'not installed; not root and no sudo'
    package = PACKAGE.get(tool, tool)
    print('installing %s (%s) ...' % (tool, package), flush=True)
    get = sudo + ['apt-get', 'install', '-y', '--no-install-recommends', package]
    res = subprocess.run(get, env=ENV, capture_output=True, text=True)
    if res.returncode != 0:
        subprocess.run(sudo + ['apt-get', 'update'], env=ENV, capture_output=True)
        res = subprocess.run(get, env=ENV, capture_output=True, text=True)
    if res.returncode != 0 or not shutil.which(tool):
        return 'apt-get install failed: ' + (res.stderr.strip().splitlines() or ['?'])[-1]
    return None


def check_fd(out, meta):
    with open(out, 'rb') as f:
        found = f.read().count(b'\n')
    if found != meta['files']:
        sys.exit('fdfind on %s listed %d files, the tree has %d' % (meta['name'], found, meta['files']))


def same_output(kesp_out, other_out, name, tool='kesp-serial'):
    """None when the two scripts are the same bytes, else what differs
    (their hashes and the first line that differs)."""
    with open(kesp_out, 'rb') as f:
        a = f.read()
    with open(other_out, 'rb') as f:
        b = f.read()
    if a == b:
        return None
    la, lb = a.split(b'\n'), b.split(b'\n')
    line = next((i for i, (x, y) in enumerate(zip(la, lb)) if x != y), min(len(la), len(lb)))
    show = lambda lines: lines[line].decode('latin-1') if line < len(lines) else '(end)'
    return ('%s: %s wrote %d bytes (sha256 %s), kesp %d bytes (sha256 %s); first '
            'difference at line %d: kesp "%s", %s "%s"'
            % (name, tool, len(b), hashlib.sha256(b).hexdigest()[:16], len(a),
               hashlib.sha256(a).hexdigest()[:16], line + 1, show(la), tool, show(lb)))


def lines(path):
    with open(path, 'rb') as f:
        return f.read().count(b'\n')


def said(scratch):
    """kesp's closing line on standard error (the entries it passed by), or None."""
    with open(os.path.join(scratch, 'stderr'), 'rb') as f:
        found = [l for l in f.read().decode(errors='replace').splitlines() if l.startswith('kesp: ')]
    return found[-1] if found else None


class Scripts:
    """Every script of kesp and kesp-serial on one tree, measured or not,
    against the reference: kesp's script of the first run. A live tree may
    change between two runs, so on a difference kesp and the tool run once
    more (unmeasured) and only a second difference counts; the script of
    that kesp run is the reference from then on."""

    def __init__(self, kesp_cmd, outs, scratch, label, mismatches):
        self.kesp_cmd, self.scratch, self.label, self.mismatches = kesp_cmd, scratch, label, mismatches
        self.ref = os.path.join(outs, 'kesp.ref')
        self.compared = self.reruns = 0

    def check(self, tool, cmd, out, when):
        self.compared += 1
        diff = same_output(self.ref, out, '%s, %s' % (self.label, when), tool)
        if not diff:
            return
        print('  %s differs from kesp once; both run again (%s)' % (tool, diff), flush=True)
        self.reruns += 1
        run(self.kesp_cmd, self.ref, self.scratch)
        run(cmd, out, self.scratch)
        diff = same_output(self.ref, out, '%s, %s, run again' % (self.label, when), tool)
        if diff:
            print('\n*** OUTPUT MISMATCH *** %s\n' % diff, flush=True)
            self.mismatches.append(diff)


def measure(tools, paths, runs, scratch, outs, scripts, lax=(), check=None):
    """{tool: {'wall': best s, 'peak': largest KiB, 'threads': most seen,
    'listed': lines of its last run}} of runs warm runs each on the paths,
    each tool run once unmeasured first (its threads counted, its output
    given to check(tool, path) when there is a check); kesp comes first
    in tools, and its unmeasured script is scripts' reference. The tools
    in lax may end with any status."""
    results = {}
    for tool, cmd in tools:
        cmd = expand(cmd, paths)
        any_status = tool in lax
        first = scripts.ref if tool == 'kesp' else os.path.join(outs, tool + '.first')
        threads = run_watched(cmd, first, scratch, any_status)
        kesp_said = said(scratch) if tool == 'kesp' else None
        if check:
            check(tool, first)
        if tool == 'kesp-serial':
            scripts.check(tool, cmd, first, 'unmeasured run')
        if first != scripts.ref:
            os.remove(first)
        timed = []
        out = os.path.join(outs, tool + '.out')
        for i in range(runs):
            timed.append(run(cmd, out, scratch, any_status))
            if tool in SCRIPTS:
                scripts.check(tool, cmd, out, 'warm run %d' % (i + 1))
        results[tool] = {'wall': min(t for t, _ in timed), 'peak': max(p for _, p in timed),
                         'threads': threads, 'listed': lines(out), 'said': kesp_said}
        os.remove(out)
    return results


def measure_cold(tools, paths, runs, scratch, outs, scripts, lax=()):
    """{tool: {'wall': best s, 'listed': lines of its last run}} of runs
    cold runs each on the paths, the caches dropped before every one (the
    tools in turn, round after round); or the reason the caches could not
    be dropped. Each script is checked against scripts' reference. The
    tools in lax may end with any status."""
    walls = {tool: [] for tool, _ in tools}
    listed = {}
    for i in range(runs):
        for tool, cmd in tools:
            why = drop_caches()
            if why:
                return why
            cmd = expand(cmd, paths)
            out = os.path.join(outs, tool + '.out')
            walls[tool].append(run(cmd, out, scratch, tool in lax)[0])
            listed[tool] = lines(out)
            if tool in SCRIPTS:
                scripts.check(tool, cmd, out, 'cold run %d' % (i + 1))
            os.remove(out)
    return {tool: {'wall': min(w), 'listed': listed[tool]} for tool, w in walls.items()}
