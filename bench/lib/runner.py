"""The process runner: bench/work/runone, built from bench/runone.c, starts one
command (or a list of commands), times it with the monotonic clock and reports
the child's peak resident memory."""
import os
import shutil
import subprocess

from .common import BENCH, ENV, RUNONE, SEP, WORK, die, say


def build_runner():
    src = os.path.join(BENCH, "runone.c")
    if os.path.exists(RUNONE) and os.path.getmtime(RUNONE) >= os.path.getmtime(src):
        return
    os.makedirs(WORK, exist_ok=True)
    cc = shutil.which("cc") or shutil.which("gcc") or die("no C compiler found")
    base = [cc, "-O2", "-Wall", "-o", RUNONE, src]
    if subprocess.run(base[:2] + ["-static"] + base[2:], stderr=subprocess.DEVNULL).returncode != 0:
        say("cannot link the runner statically; its own memory adds to every peak-RSS figure")
        subprocess.run(base, check=True)


class Sample:
    __slots__ = ("wall", "rss_kib", "failed")

    def __init__(self, wall, rss_kib, failed):
        self.wall, self.rss_kib, self.failed = wall, rss_kib, failed


def run(argv, stdin=None, stdout=None, listfile=None, env=None):
    """Runs one command (argv) or a list file through the runner, with the environment
    env (default ENV); returns a Sample."""
    cmd = [RUNONE]
    if stdin:
        cmd += ["-i", stdin]
    if stdout:
        cmd += ["-o", stdout]
    if listfile:
        cmd += ["-l", listfile]
    else:
        cmd += ["--"] + list(argv)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, env=env or ENV)
    if p.returncode != 0:
        die("runner failed (%d) on %r" % (p.returncode, cmd))
    wall, rss, failed = p.stdout.split()
    return Sample(float(wall), int(rss), int(failed))


def write_list(path, commands):
    """Writes a list file for the runner: one command a line, its arguments
    separated by SEP."""
    with open(path, "wb") as f:
        for argv in commands:
            f.write(SEP.join(a if isinstance(a, bytes) else a.encode() for a in argv) + b"\n")
