"""Look-ups while a writer runs: a series of -K runs started while an -A or a -C
of the same database is under way, against the same look-ups on the idle
database just before."""
import os
import subprocess
import time

from .common import ENV, WORK, copy_db, remove, remove_db, say
from .data import first_lines
from .runner import run

WRITER_LINES = 300_000  # lines the writer adds or loads: long enough to outlast the series
SERIES = 20  # look-ups per writer run
STARTED_WAIT = 5.0  # seconds to wait for the writer to start reading its input


def wait_until_reading(proc):
    """Waits until proc has read from its standard input, which the tool does only
    after it has opened and locked the database, or has ended, or STARTED_WAIT
    seconds have passed. Without /proc it waits a tenth of a second."""
    info = "/proc/%d/fdinfo/0" % proc.pid
    if not os.path.exists(info):
        time.sleep(0.1)
        return
    deadline = time.monotonic() + STARTED_WAIT
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            with open(info) as f:
                if any(line.startswith("pos:") and int(line.split()[1]) > 0 for line in f):
                    return
        except (OSError, ValueError):
            return  # the writer has just ended
        time.sleep(0.001)


def lookups_beside_writers(b, ds, z, db, reps):
    """For -A and for -C: reps times, copies db, times SERIES look-ups on the idle
    copy (row "zelkov idle"), then starts the writer on the copy and, once it is
    reading, times look-ups one after the other while it runs, at most SERIES."""
    src = first_lines(ds.path(".txt"), WRITER_LINES, os.path.join(WORK, ds.name, "writer.txt"))
    busy = b.dbpath(ds, z, "busy")
    keys = ds.lookup_keys[:SERIES]
    for option in ("-A", "-C"):
        measure = "look-up during " + option
        say("%s: %s" % (ds.name, measure))
        for _ in range(reps):
            copy_db(db, busy)
            for key in keys:
                b.row(ds, measure, "zelkov idle").add(run(z.lookup(busy, ds, key)))
            with open(src, "rb") as fin:
                writer = subprocess.Popen([z.exe, option, busy], stdin=fin, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, env=ENV)
            taken = 0
            try:
                wait_until_reading(writer)
                while taken < len(keys) and writer.poll() is None:
                    b.row(ds, measure, "zelkov").add(run(z.lookup(busy, ds, keys[taken])))
                    taken += 1
            finally:
                status = writer.wait()
            if status != 0:
                say("warning: %s: the writer of %s failed (status %d)" % (ds.name, measure, status))
                b.notes.append("%s: the writer zelkov %s failed (status %d) in %s." % (ds.name, option, status, measure))
            elif taken == 0:
                say("warning: %s: the writer of %s ended before a look-up started" % (ds.name, measure))
        if (ds.name, measure, "zelkov") not in b.rows:
            b.notes.append("%s: every writer of %s ended before a look-up started." % (ds.name, measure))
    remove_db(busy)
    remove(src)
