"""Paths, the environment every measured run gets, messages and the file helpers
the bench's modules share."""
import os
import shutil
import sys

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(BENCH)
DATA = os.path.join(BENCH, "data")
WORK = os.path.join(BENCH, "work")
RUNONE = os.path.join(WORK, "runone")
SAVED = os.path.join(WORK, "last-run.pickle")

ENV = dict(os.environ, LC_ALL="C")
ENV.pop("ZELKOV_CACHE_SIZE", None)  # the default pool, unless a row sets its own
BIG_CACHE = 64_000_000  # bytes of pool for the "64 MB cache" load
ENV_BIG_CACHE = dict(ENV, ZELKOV_CACHE_SIZE=str(BIG_CACHE))
SEP = b"\x1f"


def say(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


def die(msg):
    say("error:", msg)
    sys.exit(1)


def fmt(seconds):
    if seconds < 1e-3:
        return "%.0f µs" % (seconds * 1e6)
    if seconds < 1:
        return "%.2f ms" % (seconds * 1e3)
    return "%.2f s" % seconds


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# Files a run may leave beside a database: its journal or its log.
LEFTOVERS = ("-journal", "-wal")


def remove_db(path):
    """Removes a database and the journal or log a run may have left beside it."""
    remove(path)
    for suffix in LEFTOVERS:
        remove(path + suffix)


def copy_db(src, dst):
    """Copies a database to dst, without the journal or log an earlier run left there."""
    for suffix in LEFTOVERS:
        remove(dst + suffix)
    shutil.copyfile(src, dst)
