#!/usr/bin/env python3
"""Benchmark driver: prepares the data sets, runs every measurement for zelkov and
its peers (sqlite3, tcbmgr, kctreemgr) beside the plain-text references (true,
look, cat, sort), alternating the commands run by run, and prints one table of
medians with min-max, peak memory, ratios to the references and zelkov's verdicts
against the project's targets; with --results it writes the table to a file and
an SVG chart of the time per record beside it.

Normally started through bench/run.sh, which builds the tool and installs the
peers first. Every process is timed by bench/work/runone (built here from
bench/runone.c), which also reports the child's peak resident memory.
"""
import argparse
import pickle
import bisect
import datetime
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
from xml.sax.saxutils import escape

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
DATA = os.path.join(BENCH, "data")
WORK = os.path.join(BENCH, "work")
RUNONE = os.path.join(WORK, "runone")
DATA_VERSION = "2"  # bump when the generators change, so old data is rebuilt

ENV = dict(os.environ, LC_ALL="C")
ENV.pop("ZELKOV_CACHE_SIZE", None)  # the default pool, unless a row sets its own
BIG_CACHE = 64_000_000  # bytes of pool for the "64 MB cache" load
ENV_BIG_CACHE = dict(ENV, ZELKOV_CACHE_SIZE=str(BIG_CACHE))
WHITE = b" \t\n\v\f\r"
SEP = b"\x1f"
CONTROL = bytes(c for c in range(32) if c != 9) + b"\x7f"

PEER_COMMANDS = {"sqlite3": "sqlite3", "tcbmgr": "tcbmgr", "kctreemgr": "kctreemgr"}


def say(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


def die(msg):
    say("error:", msg)
    sys.exit(1)


# ---------------------------------------------------------------- the runner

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


SAVED = os.path.join(WORK, "last-run.pickle")


def write_list(path, commands):
    with open(path, "wb") as f:
        for argv in commands:
            f.write(SEP.join(a if isinstance(a, bytes) else a.encode() for a in argv) + b"\n")


# ---------------------------------------------------------------- data

def line_key(line):
    """The key of an acceptable line, or None when the tool (or a peer) would refuse it."""
    if not line or line[0] in b" \t":
        return None
    # No control bytes but the tab: keeps keys free of separators the peers use
    # and makes the order of sorted lines the order of their keys (every key byte
    # is above the blank and the tab that end a key), as zelkov-admin load needs.
    if len(line.translate(None, CONTROL)) != len(line):
        return None
    i = 0
    n = len(line)
    while i < n and line[i] not in WHITE:
        i += 1
    if i == n or i > 300:
        return None
    key = line[:i]
    if key.startswith(b"-"):
        return None  # would read as an option on the peers' command lines
    if not line[i:].strip(WHITE):
        return None
    return key


def sort_file(src, dst):
    subprocess.run(["sort", "-o", dst, src], env=ENV, check=True)


def make_ctags(name):
    raw = os.path.join(DATA, name + ".raw")
    out = os.path.join(DATA, name + ".txt")
    say("collecting ctags -x records of /usr/include (file order)")
    with open(raw, "wb") as f:
        subprocess.run(["ctags", "-x", "--sort=no", "-R", "/usr/include"], stdout=f,
                       stderr=subprocess.DEVNULL, env=ENV, check=True)
    kept = dropped = 0
    with open(raw, "rb") as src, open(out, "wb") as dst:
        for line in src:
            line = line.rstrip(b"\n")
            if line_key(line) is None:
                dropped += 1
                continue
            dst.write(line + b"\n")
            kept += 1
    os.unlink(raw)
    say("ctags: kept %d lines, dropped %d the tool or the peers would refuse" % (kept, dropped))


ALPHABET = b"abcdefghijklmnopqrstuvwxyz0123456789_"
WORDS_SEED = 7


def word_text(size):
    rng = random.Random(WORDS_SEED)
    words = []
    total = 0
    while total < size:
        w = bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 10)))
        words.append(w)
        total += len(w) + 1
    return b" ".join(words)


def key_pool(size, seed):
    rng = random.Random(seed)
    return [bytes(rng.choices(ALPHABET, k=rng.randint(4, 40))) for _ in range(size)]


def synthetic_lines(n, pool, seed, text):
    """n lines "key tagNN words...": keys drawn from the pool with a skew towards its
    front (many duplicates), data parts of 20-200 bytes whose first field is one of
    100 tags (each about 1% of the records, for the delete by field)."""
    rng = random.Random(seed)
    rand, randint, randrange = rng.random, rng.randint, rng.randrange
    size = len(pool)
    limit = len(text) - 210
    for _ in range(n):
        key = pool[int(size * rand() * rand())]
        rest_len = randint(20, 200)
        off = randrange(limit)
        filler = text[off:off + rest_len - 6].strip(b" ")
        yield b"%s tag%02d %s" % (key, randrange(100), filler)


def make_synthetic(name, n, seed, extra=0):
    out = os.path.join(DATA, name + ".txt")
    say("generating %s: %d synthetic lines (seed %d)" % (name, n, seed))
    text = word_text(1 << 22)
    pool = key_pool(max(1000, n // 4), seed)
    with open(out, "wb") as f:
        buf = []
        for line in synthetic_lines(n, pool, seed + 1, text):
            buf.append(line)
            if len(buf) >= 10000:
                f.write(b"\n".join(buf) + b"\n")
                buf = []
        if buf:
            f.write(b"\n".join(buf) + b"\n")
    if extra:
        # 10% more records for the append: same keys, new lines.
        with open(os.path.join(DATA, name + ".extra.txt"), "wb") as f:
            for line in synthetic_lines(extra, pool, seed + 2, text):
                f.write(line + b"\n")


def peer_inputs(txt):
    """Writes the peers' inputs beside a text file: key<TAB>line (.tsv, tabs in the line
    turned into blanks since the peers split on every tab) and key<0x1F>line (.us, for
    sqlite3's import without quoting)."""
    base = txt[:-4]
    tsv, us = base + ".tsv", base + ".us"
    if os.path.exists(tsv) and os.path.exists(us):
        return
    with open(txt, "rb") as src, open(tsv, "wb") as t, open(us, "wb") as u:
        for line in src:
            line = line.rstrip(b"\n")
            key = line_key(line)
            t.write(key + b"\t" + line.replace(b"\t", b" ") + b"\n")
            u.write(key + SEP + line + b"\n")


class Dataset:
    def __init__(self, name, kind, lines=0, seed=0, extra=0):
        self.name, self.kind, self.lines, self.seed, self.extra = name, kind, lines, seed, extra

    def path(self, suffix):
        return os.path.join(DATA, self.name + suffix)

    def prepare(self, want_peers):
        stamp = self.path(".stamp")
        needed = [".txt", ".sorted.txt"] + ([".extra.txt"] if self.extra else [])
        ok = (os.path.exists(stamp) and open(stamp).read() == DATA_VERSION and
              all(os.path.exists(self.path(n)) for n in needed))
        if not ok:
            for f in os.listdir(DATA):
                if f.startswith(self.name + "."):
                    os.unlink(os.path.join(DATA, f))
            if self.kind == "ctags":
                make_ctags(self.name)
            else:
                make_synthetic(self.name, self.lines, self.seed, self.extra)
            say("sorting %s" % self.name)
            sort_file(self.path(".txt"), self.path(".sorted.txt"))
            with open(stamp, "w") as f:
                f.write(DATA_VERSION)
        if want_peers:
            peer_inputs(self.path(".txt"))
            peer_inputs(self.path(".sorted.txt"))
            if self.extra:
                peer_inputs(self.path(".extra.txt"))
        self.input_bytes = os.path.getsize(self.path(".txt"))
        self.load_samples()

    def load_samples(self):
        """Reads the sorted keys and picks the look-up keys, prefixes, delete keys and
        the field value of the delete by field, all with fixed seeds."""
        keys = []
        field_counts = {}
        with open(self.path(".sorted.txt"), "rb") as f:
            for line in f:
                parts = line.split(None, 2)
                keys.append(parts[0])
                field_counts[parts[1]] = field_counts.get(parts[1], 0) + 1
        self.records = len(keys)
        distinct, counts = [], []
        for k in keys:
            if distinct and distinct[-1] == k:
                counts[-1] += 1
            else:
                distinct.append(k)
                counts.append(1)
        self.distinct = len(distinct)
        rng = random.Random(1000 + self.records)
        picks = rng.sample(range(len(distinct)), min(len(distinct), 200))
        self.lookup_keys = [distinct[i] for i in picks]
        self.lookup_counts = {distinct[i]: counts[i] for i in picks}
        ndel = max(1, len(distinct) // 100)
        picks = rng.sample(range(len(distinct)), ndel)
        self.delete_keys = [(distinct[i], counts[i]) for i in picks]
        # Prefixes: the shortest prefix of a random key matching at most 0.1% of
        # the records (at least 20), so each scan prints a few hundred lines.
        limit = max(20, self.records // 1000)
        self.prefixes = []
        for i in rng.sample(range(len(distinct)), min(len(distinct), 20)):
            k = distinct[i]
            for n in range(1, len(k) + 1):
                p = k[:n]
                lo = bisect.bisect_left(keys, p)
                hi = bisect.bisect_left(keys, prefix_end(p)) if prefix_end(p) else len(keys)
                if hi - lo <= limit or n == len(k):
                    d_lo = bisect.bisect_left(distinct, p)
                    d_hi = bisect.bisect_left(distinct, prefix_end(p)) if prefix_end(p) else len(distinct)
                    self.prefixes.append((p, hi - lo, d_hi - d_lo))
                    break
        target = self.records / 100
        self.field_value = min(field_counts, key=lambda v: abs(field_counts[v] - target))
        self.field_count = field_counts[self.field_value]


def prefix_end(p):
    """The least byte string above every string that begins with p, or None."""
    p = p.rstrip(b"\xff")
    if not p:
        return None
    return p[:-1] + bytes([p[-1] + 1])


def sql_quote(b):
    return b"'" + b.replace(b"'", b"''") + b"'"


# ---------------------------------------------------------------- tools

class Tool:
    """One program under test: how to load, append, read, delete with it. Each method
    returns (argv, stdin) or a list of argv for a run of many processes, or None when
    the program has no equivalent."""
    name = ""
    ext = ".db"

    def __init__(self, exe):
        self.exe = exe


class Zelkov(Tool):
    name = "zelkov"

    def __init__(self, exe, admin=None):
        super().__init__(exe)
        self.admin = admin  # zelkov-admin, or None when it is missing

    def load(self, db, ds, sorted_input):
        return [self.exe, "-C", db], ds.path(".sorted.txt" if sorted_input else ".txt")

    def admin_load(self, db, ds):
        return [self.admin, "load", db], ds.path(".sorted.txt")

    def compact(self, db):
        return [self.admin, "compact", db]

    def append(self, db, ds):
        return [self.exe, "-A", db], ds.path(".extra.txt")

    def lookup(self, db, ds, key):
        return [self.exe, "-K", key, db]

    def scan(self, db, ds):
        return [self.exe, db]

    def prefix(self, db, ds, p, nrec, nkeys):
        return [self.exe, "-k", p, db]

    def list_keys(self, db, ds):
        return [self.exe, "-L", db]

    def delete_keys(self, db, ds):
        return [[self.exe, "-D", k, db] for k, _ in ds.delete_keys]

    def delete_field(self, db, ds):
        return [self.exe, "-D1", ds.field_value, db]


class Sqlite(Tool):
    name = "sqlite3"

    def load(self, db, ds, sorted_input):
        src = ds.path(".sorted.us" if sorted_input else ".us")
        return [self.exe, db, "CREATE TABLE t(key TEXT, data TEXT);", ".mode ascii",
                '.separator "\\037" "\\n"', ".import %s t" % src,
                "CREATE INDEX t_key ON t(key);"], None

    def append(self, db, ds):
        return [self.exe, db, ".mode ascii", '.separator "\\037" "\\n"',
                ".import %s t" % ds.path(".extra.us")], None

    def query(self, db, sql):
        return [self.exe, "-readonly", db, sql]

    def lookup(self, db, ds, key):
        return self.query(db, b"SELECT data FROM t WHERE key=" + sql_quote(key))

    def scan(self, db, ds):
        return self.query(db, "SELECT data FROM t ORDER BY key")

    def prefix(self, db, ds, p, nrec, nkeys):
        sql = b"SELECT data FROM t WHERE key>=" + sql_quote(p)
        end = prefix_end(p)
        if end:
            sql += b" AND key<" + sql_quote(end)
        return self.query(db, sql + b" ORDER BY key")

    def list_keys(self, db, ds):
        return self.query(db, "SELECT DISTINCT key FROM t ORDER BY key")

    def delete_keys(self, db, ds):
        return [[self.exe, db, b"DELETE FROM t WHERE key=" + sql_quote(k)] for k, _ in ds.delete_keys]

    def delete_field(self, db, ds):
        # Field 1 of the stored line: the word after the key and its white space.
        rest = "ltrim(substr(data, length(key) + 1), ' ' || char(9))"
        v = sql_quote(ds.field_value).decode("latin-1")
        n = len(ds.field_value)
        sql = ("DELETE FROM t WHERE substr({r}, 1, {n}) = {v} AND "
               "(length({r}) = {n} OR substr({r}, {n1}, 1) IN (' ', char(9)))"
               ).format(r=rest, n=n, n1=n + 1, v=v)
        return [self.exe, db, sql.encode("latin-1")]


class Tcb(Tool):
    name = "tcbmgr"

    def load(self, db, ds, sorted_input):
        return [self.exe, "importtsv", "-nl", db, ds.path(".sorted.tsv" if sorted_input else ".tsv")], None

    def append(self, db, ds):
        return [self.exe, "importtsv", "-nl", db, ds.path(".extra.tsv")], None

    def lookup(self, db, ds, key):
        return [self.exe, "get", "-nl", db, key]

    def scan(self, db, ds):
        return [self.exe, "list", "-nl", "-pv", db]

    def prefix(self, db, ds, p, nrec, nkeys):
        return [self.exe, "list", "-nl", "-pv", "-fm", p, db]

    def list_keys(self, db, ds):
        return [self.exe, "list", "-nl", db]

    def delete_keys(self, db, ds):
        # `out` removes one record of a key per call, so one call per record.
        return [[self.exe, "out", "-nl", db, k] for k, c in ds.delete_keys for _ in range(c)]

    def delete_field(self, db, ds):
        return None


class Kc(Tool):
    name = "kctreemgr"

    def load(self, db, ds, sorted_input):
        return [self.exe, "import", "-onl", db, ds.path(".sorted.tsv" if sorted_input else ".tsv")], None

    def append(self, db, ds):
        return [self.exe, "import", "-onl", db, ds.path(".extra.tsv")], None

    def lookup(self, db, ds, key):
        return [self.exe, "get", "-onl", db, key]

    def scan(self, db, ds):
        return [self.exe, "list", "-onl", "-pv", db]

    def prefix(self, db, ds, p, nrec, nkeys):
        # No prefix bound: start at the prefix and stop after the matching keys.
        return [self.exe, "list", "-onl", "-pv", "-max", str(nkeys), db, p]

    def list_keys(self, db, ds):
        return [self.exe, "list", "-onl", db]

    def delete_keys(self, db, ds):
        return [[self.exe, "remove", "-onl", db, k] for k, _ in ds.delete_keys]

    def delete_field(self, db, ds):
        return None


# ---------------------------------------------------------------- measurements

class Row:
    def __init__(self, ds, measure, who):
        self.ds, self.measure, self.who = ds, measure, who
        self.samples = []

    def add(self, s):
        self.samples.append(s)

    @property
    def walls(self):
        return [s.wall for s in self.samples]

    @property
    def median(self):
        return statistics.median(self.walls)

    @property
    def rss(self):
        return max(s.rss_kib for s in self.samples)

    @property
    def failed(self):
        return sum(s.failed for s in self.samples)


# Targets for zelkov, of two kinds. The first: be the fastest and leanest of the
# programs a user would pick instead, so in each measurement of BEAT_PEERS zelkov's
# median and peak RSS must be below those of the best peer. A peer measured in the
# same run counts with its own figures; one not measured here counts with its
# reference figure on this machine, either a multiple of a reference program
# ("ratio") or seconds per data set ("seconds").
PEERS = ("look", "sqlite3", "tcbmgr", "kctreemgr")
BEAT_PEERS = ("load unsorted", "load sorted", "append 10%", "look-up", "scan", "prefix scan",
              "list keys", "delete 1% keys", "delete by field")
PEER_FIGURES = {
    "look-up": [("look", "ratio", "true", 1.2), ("tcbmgr", "ratio", "true", 1.8),
                ("sqlite3", "ratio", "true", 2.5)],
    "scan": [("sqlite3", "ratio", "cat", 10.0), ("LMDB", "ratio", "cat", 27.0),
             ("tcbmgr", "ratio", "cat", 110.0), ("kctreemgr", "ratio", "cat", 110.0)],
    "prefix scan": [("sqlite3", "ratio", "look", 1.1), ("tcbmgr", "ratio", "look", 4.5)],
    "load unsorted": [("sqlite3", "seconds", {"ctags": 2.2, "syn1m": 2.9}),
                      ("kctreemgr", "seconds", {"ctags": 3.2, "syn1m": 10.5}),
                      ("tcbmgr", "seconds", {"ctags": 10.0, "syn1m": 45.0})],
    "load sorted": [("sqlite3", "ratio", "sort", 6.0)],
}
FIGURE = "ref. figure"  # how a reference figure is marked in the table
# File size over input size: the B+ tree peers and sqlite3 give 1.30-1.47x. kctreemgr's
# tree keeps one record per key, so its file does not hold the same records.
SIZE_PEERS = ("sqlite3", "tcbmgr")
SIZE_FIGURE = 1.30
# The second kind, the project's limits: for each measurement, (reference, factor,
# text, data sets it applies to or None for all). zelkov's median may be at most
# factor times the reference's median, or below it when the text starts with "<".
LIMITS = {
    "load unsorted": [("sqlite3", 1.0, "<= sqlite3", ("ctags", "syn100k")),
                      ("sqlite3", 1.5, "<= 1.5× sqlite3", ("syn1m",))],
    "load unsorted, 64 MB cache": [("sqlite3", 0.7, "<= 0.7× sqlite3", ("syn1m", "syn5m"))],
    "load sorted": [("sort", 2.5, "<= 2.5× sort", None)],
    "admin load sorted": [("sort", 1.5, "<= 1.5× sort", ("syn1m", "syn5m"))],
    "look-up": [("true", 1.1, "<= 1.1× true", None), ("look", 1.0, "< look", None)],
    "scan": [("cat", 5.0, "<= 5× cat", None)],
    "scan after sorted load": [("cat", 3.0, "<= 3× cat", None)],
    "scan after compact": [("cat", 3.0, "<= 3× cat", None)],
    "prefix scan": [("look", 1.2, "<= 1.2× look", None)],
    "list keys": [("sqlite3", 1.0, "< sqlite3", None)],
}
# Peak RSS: 2 MB with the default pool; the bigger pool plus 1.5 MiB with it.
RSS_LIMIT = (2_000_000 / 1024, "RSS <= 2 MB")
RSS_LIMITS = {"load unsorted, 64 MB cache": ((BIG_CACHE + 1.5 * 2**20) / 1024, "RSS <= cache + 1.5 MiB")}
# File size over input size, after the load of each kind.
SIZE_LIMITS = {"sorted": 1.3, "admin load": 1.25, "compact": 1.25}
SIZE_KINDS = (("unsorted", "unsorted load"), ("sorted", "sorted load"),
              ("admin load", "admin load"), ("compact", "after compact"))
# Time per record across the synthetic sizes (100k to 5M): (measurement, judged).
FLAT_LIMIT = 1.5
FLAT = (("load unsorted", False), ("load unsorted, 64 MB cache", True), ("load sorted", True),
        ("admin load sorted", False))
# Rows of zelkov alone, run in the same rotation as a measurement of all programs,
# whose references they share.
BASE = {"load unsorted, 64 MB cache": "load unsorted", "admin load sorted": "load sorted",
        "scan after sorted load": "scan", "scan after compact": "scan"}
REFERENCES = {
    "load unsorted": ["sort", "sqlite3"],
    "load unsorted, 64 MB cache": ["sort", "sqlite3"],
    "load sorted": ["sort", "sqlite3"],
    "admin load sorted": ["sort", "sqlite3"],
    "append 10%": ["sqlite3"],
    "look-up": ["true", "look"],
    "scan": ["cat"],
    "scan after sorted load": ["cat"],
    "scan after compact": ["cat"],
    "prefix scan": ["look"],
    "list keys": ["cat", "sqlite3"],
    "delete 1% keys": ["sqlite3"],
    "delete by field": ["sqlite3"],
}
PLAIN_REFERENCES = ("true", "look", "cat", "sort")
ORDER = ["load unsorted", "load unsorted, 64 MB cache", "load sorted", "admin load sorted",
         "admin compact", "append 10%", "look-up", "scan", "scan after sorted load",
         "scan after compact", "prefix scan", "list keys", "delete 1% keys", "delete by field"]


class Bench:
    def __init__(self, args, tools):
        self.args = args
        self.tools = tools
        self.rows = {}
        self.sizes = {}  # (ds, tool, kind of load: a SIZE_KINDS name) -> bytes
        self.syscalls = []  # (ds, command, records, {name: calls})
        self.problems = []  # wrong answers of zelkov found by check_output
        self.notes = []  # rows left out, and why

    def row(self, ds, measure, who):
        key = (ds.name, measure, who)
        if key not in self.rows:
            self.rows[key] = Row(ds, measure, who)
        return self.rows[key]

    def dbpath(self, ds, tool, tag):
        d = os.path.join(WORK, ds.name)
        os.makedirs(d, exist_ok=True)
        return os.path.join(d, "%s.%s%s" % (tool.name, tag, tool.ext))

    @staticmethod
    def rotate(items, i):
        i %= max(1, len(items))
        return items[i:] + items[:i]

    def alternate(self, ds, measure, entries, reps):
        """entries: (name, prepare, runner) triples, or quadruples whose fourth item is
        the measurement their samples go to (default measure); runs them reps times in
        rotated order."""
        for r in range(reps):
            for entry in self.rotate(entries, r):
                name, prepare, runner = entry[:3]
                into = entry[3] if len(entry) > 3 else measure
                if prepare:
                    prepare()
                s = runner()
                self.row(ds, into, name).add(s)
                if s.failed:
                    say("warning: %s / %s / %s: %d process(es) failed" % (ds.name, into, name, s.failed))

    def tools_for(self, ds):
        big = ds.lines >= 5_000_000 and not self.args.all_peers
        return [t for t in self.tools if not (big and t.name in ("tcbmgr", "kctreemgr"))]

    def kept(self, ds, measure, db, what):
        """True when the runs of measure left db behind without a failure; otherwise
        says so, removes db and notes that what is left out."""
        if (ds.name, measure, "zelkov") in self.rows and not self.row(ds, measure, "zelkov").failed \
                and os.path.exists(db):
            return True
        say("%s: zelkov %s failed; %s left out" % (ds.name, measure, what))
        self.notes.append("%s: %s failed, so %s is left out." % (ds.name, measure, what))
        remove_db(db)
        return False

    def measure(self, ds):
        a = self.args
        big = ds.lines >= 5_000_000
        reps = a.reps_big if big else a.reps
        reps_load = a.reps_big if big else a.reps_load
        tools = self.tools_for(ds)
        if big and not a.all_peers:
            say("%s: tcbmgr and kctreemgr skipped at this size (--all-peers runs them)" % ds.name)
        dbs = {t.name: self.dbpath(ds, t, "read") for t in tools}
        z = next((t for t in tools if t.name == "zelkov"), None)
        admin = z.admin if z else None
        extra_dbs = {}  # zelkov's other databases to scan: measurement -> path

        # Loads. The last unsorted load of each tool becomes the database the
        # read measurements use; zelkov's sorted load is scanned too.
        for sorted_input in (False, True):
            measure = "load sorted" if sorted_input else "load unsorted"
            say("%s: %s" % (ds.name, measure))
            src = ds.path(".sorted.txt" if sorted_input else ".txt")
            entries = [("sort", None, lambda src=src: run(["sort", src]))]
            for t in tools:
                db = self.dbpath(ds, t, "load")
                argv, stdin = t.load(db, ds, sorted_input)
                entries.append((t.name, lambda db=db: remove_db(db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin)))
            if z and not sorted_input:
                # The same load with a pool of BIG_CACHE bytes.
                db = self.dbpath(ds, z, "load64")
                argv, stdin = z.load(db, ds, False)
                entries.append(("zelkov", lambda db=db: remove_db(db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin, env=ENV_BIG_CACHE),
                                "load unsorted, 64 MB cache"))
            if admin and sorted_input:
                db = self.dbpath(ds, z, "adminload")
                argv, stdin = z.admin_load(db, ds)
                entries.append(("zelkov", lambda db=db: remove_db(db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin), "admin load sorted"))
            self.alternate(ds, measure, entries, reps_load)
            for t in list(tools):
                db = self.dbpath(ds, t, "load")
                if self.row(ds, measure, t.name).failed or not os.path.exists(db):
                    say("%s: %s failed to load; left out of the rest of this data set" % (ds.name, t.name))
                    tools.remove(t)
                    remove_db(db)
                    if t is z:
                        z = admin = None
                    continue
                self.sizes[(ds.name, t.name, "sorted" if sorted_input else "unsorted")] = os.path.getsize(db)
                if not sorted_input:
                    os.replace(db, dbs[t.name])
                elif t is z:
                    extra_dbs["scan after sorted load"] = self.dbpath(ds, z, "sorted")
                    os.replace(db, extra_dbs["scan after sorted load"])
                else:
                    remove_db(db)
            if z and not sorted_input:
                remove_db(self.dbpath(ds, z, "load64"))
            if admin and sorted_input:
                db = self.dbpath(ds, z, "adminload")
                if self.kept(ds, "admin load sorted", db, "its file size"):
                    self.sizes[(ds.name, "zelkov", "admin load")] = os.path.getsize(db)
                    remove_db(db)

        if admin:
            # Compacts copies of the unsorted-load database; the last is scanned.
            say("%s: compact" % ds.name)
            db = self.dbpath(ds, z, "compact")
            entries = [("zelkov", lambda db=db: copy_db(dbs["zelkov"], db),
                        lambda db=db: run(z.compact(db)))]
            self.alternate(ds, "admin compact", entries, reps_load)
            if self.kept(ds, "admin compact", db, "the scan after compact"):
                self.sizes[(ds.name, "zelkov", "compact")] = os.path.getsize(db)
                extra_dbs["scan after compact"] = db

        if ds.extra:
            say("%s: append" % ds.name)
            entries = []
            for t in tools:
                db = self.dbpath(ds, t, "append")
                argv, stdin = t.append(db, ds)
                entries.append((t.name, lambda t=t, db=db: copy_db(dbs[t.name], db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin)))
            self.alternate(ds, "append 10%", entries, reps_load)
            for t in tools:
                remove_db(self.dbpath(ds, t, "append"))

        if z:
            self.check_output(ds, z, dbs["zelkov"], "")
            for measure, db in extra_dbs.items():
                self.check_output(ds, z, db, " (%s database)" % measure[len("scan after "):])

        say("%s: look-ups (%d keys)" % (ds.name, len(ds.lookup_keys[:a.keys])))
        sorted_txt = ds.path(".sorted.txt")
        for i, key in enumerate(ds.lookup_keys[:a.keys]):
            entries = [("true", None, lambda: run(["true"])),
                       ("look", None, lambda key=key: run(["look", "--", key + b" ", sorted_txt]))]
            for t in tools:
                entries.append((t.name, None, lambda argv=t.lookup(dbs[t.name], ds, key): run(argv)))
            for name, _, runner in self.rotate(entries, i):
                s = runner()
                self.row(ds, "look-up", name).add(s)
                if s.failed:
                    say("warning: look-up of %r by %s failed" % (key, name))

        say("%s: sequential read" % ds.name)
        entries = [("cat", None, lambda: run(["cat", sorted_txt]))]
        for t in tools:
            entries.append((t.name, None, lambda argv=t.scan(dbs[t.name], ds): run(argv)))
        for measure, db in extra_dbs.items():
            entries.append(("zelkov", None, lambda argv=z.scan(db, ds): run(argv), measure))
        self.alternate(ds, "scan", entries, reps)

        say("%s: prefix scans (%d prefixes)" % (ds.name, len(ds.prefixes[:a.prefixes])))
        for i, (p, nrec, nkeys) in enumerate(ds.prefixes[:a.prefixes]):
            entries = [("look", None, lambda p=p: run(["look", "--", p, sorted_txt]))]
            for t in tools:
                entries.append((t.name, None,
                                lambda argv=t.prefix(dbs[t.name], ds, p, nrec, nkeys): run(argv)))
            for name, _, runner in self.rotate(entries, i):
                self.row(ds, "prefix scan", name).add(runner())

        say("%s: list keys" % ds.name)
        entries = [("cat", None, lambda: run(["cat", sorted_txt]))]
        for t in tools:
            entries.append((t.name, None, lambda argv=t.list_keys(dbs[t.name], ds): run(argv)))
        self.alternate(ds, "list keys", entries, reps)

        if a.deletes and not big:
            say("%s: delete %d keys" % (ds.name, len(ds.delete_keys)))
            entries = []
            for t in tools:
                db = self.dbpath(ds, t, "delete")
                lst = os.path.join(WORK, ds.name, t.name + ".delete.list")
                write_list(lst, t.delete_keys(db, ds))
                entries.append((t.name, lambda t=t, db=db: copy_db(dbs[t.name], db),
                                lambda lst=lst: run(None, listfile=lst)))
            self.alternate(ds, "delete 1% keys", entries, a.reps_delete)

            say("%s: delete by field 1 = %s" % (ds.name, ds.field_value.decode("latin-1")))
            entries = []
            for t in tools:
                db = self.dbpath(ds, t, "delete")
                argv = t.delete_field(db, ds)
                if argv is None:
                    continue
                entries.append((t.name, lambda t=t, db=db: copy_db(dbs[t.name], db),
                                lambda argv=argv: run(argv)))
            self.alternate(ds, "delete by field", entries, a.reps_delete)
            for t in tools:
                remove_db(self.dbpath(ds, t, "delete"))
        if a.syscalls and not big and z:
            if shutil.which("strace"):
                self.count_syscalls(ds, z, dbs["zelkov"], extra_dbs)
            elif not any("strace" in n for n in self.notes):
                self.notes.append("strace is not installed: no system-call counts.")
        if not a.keep:
            for db in list(dbs.values()) + list(extra_dbs.values()):
                remove_db(db)

    def check_output(self, ds, z, db, which):
        """Checks, untimed, that zelkov answers what the text says: the records of a
        few keys, the number of records of a full read and of distinct keys. which
        names the database in the messages."""
        def out(argv):
            return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=ENV).stdout
        problems = []
        for key in ds.lookup_keys[:3]:
            want = sorted(out(["look", "--", key + b" ", ds.path(".sorted.txt")]).splitlines())
            got = sorted(out(z.lookup(db, ds, key)).splitlines())
            if got != want:
                problems.append("-K %r printed %d lines, the text has %d" % (key, len(got), len(want)))
        for what, argv, want in (("full read", z.scan(db, ds), ds.records),
                                 ("-L", z.list_keys(db, ds), ds.distinct)):
            with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV) as p:
                got = sum(chunk.count(b"\n") for chunk in iter(lambda: p.stdout.read(1 << 20), b""))
            if got != want:
                problems.append("%s printed %d lines, expected %d" % (what, got, want))
        for problem in problems:
            say("warning: %s: zelkov%s %s" % (ds.name, which, problem))
            self.problems.append("%s%s: %s" % (ds.name, which, problem))

    def count_syscalls(self, ds, z, db, extra_dbs):
        """Counts the system calls of one run of each zelkov command under strace -f -c
        (not timed): the calls per record show where time goes beyond the tree, and
        the fsyncs what the journal and the replacing create cost. Commands that
        change a database work on a copy; extra_dbs are zelkov's other databases
        to scan (measurement -> path)."""
        say("%s: system calls of zelkov (strace)" % ds.name)
        trace = os.path.join(WORK, ds.name, "strace.txt")
        scratch = self.dbpath(ds, z, "strace")
        p, _, _ = ds.prefixes[0]
        dkey, dcount = ds.delete_keys[0]
        copy = lambda: copy_db(db, scratch)
        fresh = lambda: remove_db(scratch)
        commands = [
            ("-C unsorted", fresh, [z.exe, "-C", scratch], ds.path(".txt"), ds.records),
            ("-C sorted", fresh, [z.exe, "-C", scratch], ds.path(".sorted.txt"), ds.records),
        ]
        if ds.extra:
            commands.append(("-A", copy, [z.exe, "-A", scratch], ds.path(".extra.txt"), ds.extra))
        commands += [
            ("-D key", copy, [z.exe, "-D", dkey, scratch], None, dcount),
            ("-D1 value", copy, z.delete_field(scratch, ds), None, ds.field_count),
            ("-K key", None, z.lookup(db, ds, ds.lookup_keys[0]), None, ds.lookup_counts[ds.lookup_keys[0]]),
            ("scan", None, z.scan(db, ds), None, ds.records),
        ] + [(measure, None, z.scan(path, ds), None, ds.records) for measure, path in extra_dbs.items()] + [
            ("-k prefix", None, z.prefix(db, ds, p, 0, 0), None, ds.prefixes[0][1]),
            ("-L", None, z.list_keys(db, ds), None, ds.distinct),
        ]
        if z.admin:
            argv, stdin = z.admin_load(scratch, ds)
            commands += [("admin load sorted", fresh, argv, stdin, ds.records),
                         ("admin compact", copy, z.compact(scratch), None, ds.records)]
        for label, prepare, argv, stdin, nrec in commands:
            if prepare:
                prepare()
            with open(stdin or os.devnull, "rb") as fin, open(os.devnull, "wb") as fout:
                subprocess.run(["strace", "-f", "-c", "-o", trace] + argv, stdin=fin, stdout=fout,
                               stderr=subprocess.DEVNULL, env=ENV)
            calls = {}
            with open(trace) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                        calls[parts[-1]] = int(parts[3])
            self.syscalls.append((ds, label, nrec, calls))
        remove_db(scratch)
        remove(trace)

    # ------------------------------------------------------------ report

    @staticmethod
    def peer_verdict(ds, measure, r, refs, misses):
        """zelkov's row against the fastest and the leanest peer of the measurement:
        measured peers by their median and peak RSS, the others by their reference
        figures."""
        cands = [(refs[p].median, p, True) for p in PEERS if p in refs]
        for fig in PEER_FIGURES.get(measure, []):
            if fig[0] in refs:
                continue
            if fig[1] == "ratio" and fig[2] in refs:
                cands.append((refs[fig[2]].median * fig[3], "%s %.4g× %s (%s)" % (fig[0], fig[3], fig[2], FIGURE),
                              False))
            elif fig[1] == "seconds" and ds.name in fig[2]:
                cands.append((fig[2][ds.name], "%s %s (%s)" % (fig[0], fmt(fig[2][ds.name]), FIGURE), False))
        verdicts = []
        if cands:
            best, who, measured = min(cands)
            ok = r.median < best
            verdicts.append("< %s %s%s" % (who, fmt(best) + " " if measured else "", "ok" if ok else "MISSED"))
            if not ok:
                misses.append("%s %s: %s, %.2f× %s" % (ds.name, measure, fmt(r.median), r.median / best, who))
        mem = [(refs[p].rss, p) for p in PEERS if p in refs]
        if mem:
            best, who = min(mem)
            ok = r.rss < best
            verdicts.append("RSS < %s %.2f MiB %s" % (who, best / 1024, "ok" if ok else "MISSED"))
            if not ok:
                misses.append("%s %s: peak RSS %.2f MiB, %s %.2f MiB" % (ds.name, measure, r.rss / 1024, who, best / 1024))
        return "; ".join(verdicts)

    @staticmethod
    def limit_verdict(ds, measure, r, refs, limits):
        """zelkov's row against the project's limits of the measurement: time against
        a reference, and peak RSS."""
        verdicts = []
        for ref, factor, text, where in LIMITS.get(measure, []):
            if ref in refs and (where is None or ds.name in where):
                ratio = r.median / refs[ref].median
                ok = ratio < factor if text.startswith("< ") else ratio <= factor
                verdicts.append("%s %s" % (text, "ok" if ok else "MISSED"))
                if not ok:
                    limits.append("%s %s: %.2f× %s (limit %s)" % (ds.name, measure, ratio, ref, text))
        kib, text = RSS_LIMITS.get(measure, RSS_LIMIT)
        ok = r.rss <= kib
        verdicts.append("%s %s" % (text, "ok" if ok else "MISSED"))
        if not ok:
            limits.append("%s %s: peak RSS %.2f MiB (limit %s)" % (ds.name, measure, r.rss / 1024, text))
        return "; ".join(verdicts)

    def size_verdicts(self, ds, misses, limits):
        """zelkov's file sizes against the peers' (after the unsorted and the sorted
        load) and against the project's limits."""
        verdicts = []
        for kind in ("unsorted", "sorted"):
            mine = self.sizes.get((ds.name, "zelkov", kind))
            if mine is None:
                continue
            cands = []
            for p in SIZE_PEERS:
                v = self.sizes.get((ds.name, p, kind))
                cands.append((v / ds.input_bytes, p) if v is not None else (SIZE_FIGURE, "%s (%s)" % (p, FIGURE)))
            best, who = min(cands)
            mine /= ds.input_bytes
            ok = mine < best
            verdicts.append("%s < %s %.2f× %s" % (kind, who, best, "ok" if ok else "MISSED"))
            if not ok:
                misses.append("%s file size after %s load: %.2f× input, %s %.2f×" % (ds.name, kind, mine, who, best))
        target = "; ".join(verdicts)
        verdicts = []
        for kind, label in SIZE_KINDS:
            mine = self.sizes.get((ds.name, "zelkov", kind))
            if kind not in SIZE_LIMITS or mine is None:
                continue
            mine /= ds.input_bytes
            ok = mine <= SIZE_LIMITS[kind]
            verdicts.append("%s <= %g× %s" % (label, SIZE_LIMITS[kind], "ok" if ok else "MISSED"))
            if not ok:
                limits.append("%s file size, %s: %.2f× input (limit %g×)" % (ds.name, label, mine, SIZE_LIMITS[kind]))
        return target, "; ".join(verdicts)

    def report(self, datasets):
        out = []
        w = out.append
        w("| data | measurement | program | median | min–max | peak RSS | vs references "
          "| target: beat the best peer | project's limits |")
        w("|---|---|---|---:|---:|---:|---|---|---|")
        misses = []  # zelkov not ahead of the best peer
        limits = []  # the project's limits missed
        for ds in datasets:
            for measure in ORDER:
                rows = [r for (d, m, _), r in self.rows.items() if d == ds.name and m == measure]
                if not rows:
                    continue
                base = BASE.get(measure)
                refs = {r.who: r for (d, m, _), r in self.rows.items() if d == ds.name and m == base}
                refs.update({r.who: r for r in rows})
                order = ["true", "look", "cat", "sort", "zelkov", "sqlite3", "tcbmgr", "kctreemgr"]
                rows.sort(key=lambda r: order.index(r.who) if r.who in order else 99)
                for r in rows:
                    med = r.median
                    ratios = []
                    for ref in REFERENCES.get(measure, []):
                        if ref != r.who and ref in refs and r.who not in PLAIN_REFERENCES:
                            ratios.append("%.2f× %s" % (med / refs[ref].median, ref))
                    n = per_record_count(ds, measure)
                    extra = " (%.2f µs/rec)" % (med / n * 1e6) if n else ""
                    target = limit = ""
                    if r.who == "zelkov":
                        if measure in BEAT_PEERS:
                            target = self.peer_verdict(ds, measure, r, refs, misses)
                        limit = self.limit_verdict(ds, measure, r, refs, limits)
                    fail = " (%d failed)" % r.failed if r.failed else ""
                    w("| %s | %s | %s | %s%s%s | %s–%s | %.2f MiB | %s | %s | %s |" % (
                        ds.name, measure, r.who, fmt(med), extra, fail, fmt(min(r.walls)),
                        fmt(max(r.walls)), r.rss / 1024, ", ".join(ratios), target, limit))
        # File sizes.
        w("")
        w("| data | program | %s | target: beat the best peer | project's limits |"
          % " | ".join("file/input, %s" % label for _, label in SIZE_KINDS))
        w("|---|---|%s---|---|" % ("---:|" * len(SIZE_KINDS)))
        for ds in datasets:
            for t in self.tools:
                if (ds.name, t.name, "unsorted") not in self.sizes:
                    continue
                cells = []
                for kind, _ in SIZE_KINDS:
                    v = self.sizes.get((ds.name, t.name, kind))
                    cells.append("%.2f" % (v / ds.input_bytes) if v is not None else "—")
                target = limit = ""
                if t.name == "zelkov":
                    target, limit = self.size_verdicts(ds, misses, limits)
                w("| %s | %s | %s | %s | %s |" % (ds.name, t.name, " | ".join(cells), target, limit))
        if self.syscalls:
            kinds = (("read",), ("write",), ("pread64",), ("pwrite64",), ("preadv", "preadv2"),
                     ("pwritev", "pwritev2"), ("fsync",), ("fdatasync",))
            w("")
            w("System calls of one zelkov run (strace -f -c): total, the main kinds, and per record handled.")
            w("")
            w("| data | command | records | total | %s | other | per record |" % " | ".join(k[0] for k in kinds))
            w("|---|---|---:|---:|%s---:|---:|" % ("---:|" * len(kinds)))
            for ds, label, nrec, calls in self.syscalls:
                total = sum(calls.values())
                main = [sum(calls.get(n, 0) for n in k) for k in kinds]
                w("| %s | %s | %d | %d | %s | %d | %.3f |" % (
                    ds.name, label, nrec, total, " | ".join("%d" % m for m in main), total - sum(main),
                    total / max(1, nrec)))
        # Time per record across the synthetic sizes.
        syn = [ds for ds in datasets if ds.kind == "synthetic"]
        flat = []
        for measure, judged in FLAT:
            per = [(ds, self.rows[(ds.name, measure, "zelkov")].median / ds.records)
                   for ds in syn if (ds.name, measure, "zelkov") in self.rows]
            if len(per) >= 2:
                lo = min(p for _, p in per)
                hi = max(p for _, p in per)
                ok = hi / lo <= FLAT_LIMIT
                verdict = ("limit <= %g× %s" % (FLAT_LIMIT, "ok" if ok else "MISSED")) if judged else "no limit"
                flat.append("zelkov %s, µs per record: %s; spread %.2f× (%s)" % (
                    measure, ", ".join("%s %.2f" % (ds.name, p * 1e6) for ds, p in per), hi / lo, verdict))
                if judged and not ok:
                    limits.append("%s time per record spread %.2f× (limit %g×)" % (measure, hi / lo, FLAT_LIMIT))
        if flat:
            w("")
            for f in flat:
                w("- " + f)
        w("")
        notes = getattr(self, "notes", [])
        if notes:
            w("Left out:")
            for n in notes:
                w("- " + n)
            w("")
        if self.problems:
            w("Wrong output from zelkov (the timings above may not mean much):")
            for p in self.problems:
                w("- " + p)
            w("")
        if any(r.who == "zelkov" for r in self.rows.values()):
            w("Targets missed (zelkov not faster or leaner than the best peer):" if misses
              else "zelkov beat the best peer in every measurement.")
            for m in misses:
                w("- " + m)
            w("")
            w("The project's limits missed:" if limits else "Every limit of the project was met.")
            for m in limits:
                w("- " + m)
        return "\n".join(out)


def per_record_count(ds, measure):
    """Records a load, an append or a compaction handles, for the time per record; 0
    for the other measurements."""
    if measure.startswith("append"):
        return ds.extra
    if measure.startswith("load") or measure.startswith("admin"):
        return ds.records
    return 0


# ---------------------------------------------------------------- chart

# Panels of the chart: (title, [(label, measurement, program, colour, dash)]).
CHART = [
    ("Unsorted load: time per record", [
        ("zelkov -C", "load unsorted", "zelkov", "#1f5fa8", ""),
        ("zelkov -C, 64 MB cache", "load unsorted, 64 MB cache", "zelkov", "#4aa3df", "7,4"),
        ("sqlite3", "load unsorted", "sqlite3", "#c62828", ""),
        ("tcbmgr", "load unsorted", "tcbmgr", "#2e7d32", ""),
        ("kctreemgr", "load unsorted", "kctreemgr", "#8e44ad", ""),
        ("sort (reference)", "load unsorted", "sort", "#808080", "3,3"),
    ]),
    ("Full read: time per record", [
        ("zelkov, after -C unsorted", "scan", "zelkov", "#1f5fa8", ""),
        ("zelkov, after -C sorted", "scan after sorted load", "zelkov", "#4aa3df", "7,4"),
        ("zelkov, after compact", "scan after compact", "zelkov", "#00897b", "2,3"),
        ("sqlite3", "scan", "sqlite3", "#c62828", ""),
        ("tcbmgr", "scan", "tcbmgr", "#2e7d32", ""),
        ("kctreemgr", "scan", "kctreemgr", "#8e44ad", ""),
        ("cat (reference)", "scan", "cat", "#808080", "3,3"),
    ]),
]


def size_label(n):
    if n >= 1_000_000:
        return "%gM" % (n / 1e6)
    if n >= 1000:
        return "%gk" % (n / 1e3)
    return str(n)


def number_label(v):
    return ("%.3f" % v).rstrip("0").rstrip(".") if v < 1 else "%g" % v


def chart_svg(b, datasets):
    """An SVG chart of the time per record against the number of records over the
    synthetic data sets, one panel per entry of CHART, log scales on both axes; None
    when there is nothing to draw."""
    import math
    syn = sorted((ds for ds in datasets if ds.kind == "synthetic"), key=lambda ds: ds.records)
    panels = []
    for title, series in CHART:
        drawn = []
        for label, measure, who, colour, dash in series:
            pts = [(ds.records, b.rows[(ds.name, measure, who)].median / ds.records * 1e6)
                   for ds in syn if (ds.name, measure, who) in b.rows]
            if pts:
                drawn.append((label, colour, dash, pts))
        if drawn:
            panels.append((title, drawn))
    if not panels:
        return None
    width, panel_h = 780, 330
    left, right, top, bottom = 80, 540, 40, 270  # plot area within a panel
    xs = sorted({ds.records for ds in syn})
    x_lo, x_hi = math.log10(xs[0]) - 0.25, math.log10(xs[-1]) + 0.25
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="12">' % (width, panel_h * len(panels), width, panel_h * len(panels)),
           '<rect width="100%" height="100%" fill="white"/>']
    e = out.append
    for i, (title, drawn) in enumerate(panels):
        oy = i * panel_h
        ys = [y for _, _, _, pts in drawn for _, y in pts]
        y_lo = math.floor(math.log10(min(ys)))
        y_hi = math.ceil(math.log10(max(ys)))
        if y_hi == y_lo:
            y_hi += 1

        def px(x):
            return left + (math.log10(x) - x_lo) / (x_hi - x_lo) * (right - left)

        def py(y):
            return oy + bottom - (math.log10(y) - y_lo) / (y_hi - y_lo) * (bottom - top)

        e('<text x="%d" y="%d" font-size="15" font-weight="bold">%s</text>' % (left, oy + 24, escape(title)))
        # Grid and labels of the y axis: decades, with 2 and 5 between them when few.
        marks = []
        for d in range(y_lo, y_hi + 1):
            for m in (1, 2, 5) if y_hi - y_lo <= 2 else (1,):
                v = m * 10.0 ** d
                if d == y_hi and m > 1:
                    break
                marks.append((v, m == 1))
        for v, major in marks:
            y = py(v)
            e('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s"/>' % (
                left, y, right, y, "#c8c8c8" if major else "#ececec"))
            e('<text x="%d" y="%.1f" text-anchor="end" dominant-baseline="middle">%s</text>' % (
                left - 6, y, number_label(v)))
        for x in xs:
            e('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#e0e0e0"/>' % (px(x), oy + top, px(x), oy + bottom))
            e('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (px(x), oy + bottom + 18, size_label(x)))
        e('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#404040"/>' % (
            left, oy + top, right - left, bottom - top))
        e('<text x="%d" y="%d" text-anchor="middle">records of the synthetic data (log scale)</text>' % (
            (left + right) // 2, oy + bottom + 40))
        e('<text transform="translate(%d,%d) rotate(-90)" text-anchor="middle">µs per record (log scale)</text>' % (
            left - 48, oy + (top + bottom) // 2))
        for j, (label, colour, dash, pts) in enumerate(drawn):
            style = 'stroke="%s" stroke-width="2" fill="none"%s' % (
                colour, ' stroke-dasharray="%s"' % dash if dash else "")
            if len(pts) > 1:
                e('<polyline %s points="%s"/>' % (style, " ".join("%.1f,%.1f" % (px(x), py(y)) for x, y in pts)))
            for x, y in pts:
                e('<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s"><title>%s, %s records: %.3g µs</title></circle>'
                  % (px(x), py(y), colour, escape(label), size_label(x), y))
            ly = oy + top + 10 + j * 22
            e('<line x1="%d" y1="%d" x2="%d" y2="%d" %s/>' % (right + 20, ly, right + 50, ly, style))
            e('<circle cx="%d" cy="%d" r="3.5" fill="%s"/>' % (right + 35, ly, colour))
            e('<text x="%d" y="%d" dominant-baseline="middle">%s</text>' % (right + 58, ly, escape(label)))
    e("</svg>")
    return "\n".join(out) + "\n"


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


def remove_db(path):
    """Removes a database and the journal a run may have left beside it."""
    remove(path)
    remove(path + "-journal")


def copy_db(src, dst):
    remove(dst + "-journal")
    shutil.copyfile(src, dst)


def shown_args(argv):
    """The options a user gave to run.sh: without the tool path run.sh adds, and
    with the results file."""
    out = []
    skip = False
    for i, arg in enumerate(argv):
        if skip:
            skip = False
        elif arg == "--zelkov":
            skip = True
        else:
            out.append(arg)
    return out


def smoke_test(exe, admin=None):
    """True when the tool (or, given admin, its companion's load) stores two records
    and the tool finds one of them again."""
    os.makedirs(WORK, exist_ok=True)
    db = os.path.join(WORK, "smoke.db")
    try:
        create = [admin, "load", db] if admin else [exe, "-C", db]
        p = subprocess.run(create, input=b"alpha one\nbeta two\n", env=ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if p.returncode != 0:
            return False
        p = subprocess.run([exe, "-K", "beta", db], env=ENV, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=60)
        return p.returncode == 0 and p.stdout == b"beta two\n"
    except subprocess.TimeoutExpired:
        return False
    except OSError:
        return False
    finally:
        remove_db(db)


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return "%s, %d cores, %.0f GiB, %s %s" % (cpu, os.cpu_count(), mem, platform.system(), platform.release())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="100k synthetic lines only, 3 repetitions, 50 keys")
    ap.add_argument("--zelkov", default=os.path.join(ROOT, "build", "zelkov"), help="the tool to measure")
    ap.add_argument("--admin", help="its companion (default: zelkov-admin beside the tool)")
    ap.add_argument("--data", help="comma-separated data sets (ctags,syn100k,syn1m,syn5m)")
    ap.add_argument("--peers", default="sqlite3,tcbmgr,kctreemgr", help="peers to run, comma-separated")
    ap.add_argument("--reps", type=int, help="repetitions of loads, scans and lists")
    ap.add_argument("--reps-load", type=int, help="repetitions of loads and appends")
    ap.add_argument("--reps-big", type=int, help="repetitions at 5M lines")
    ap.add_argument("--reps-delete", type=int, help="repetitions of the deletes")
    ap.add_argument("--keys", type=int, help="look-up keys (one process each, at most 200)")
    ap.add_argument("--prefixes", type=int, help="prefix scans (at most 20)")
    ap.add_argument("--no-deletes", dest="deletes", action="store_false", help="skip the deletes")
    ap.add_argument("--all-peers", action="store_true", help="run tcbmgr and kctreemgr at 5M lines too")
    ap.add_argument("--no-syscalls", dest="syscalls", action="store_false",
                    help="skip counting zelkov's system calls under strace")
    ap.add_argument("--prepare-only", action="store_true", help="prepare the data and stop")
    ap.add_argument("--keep", action="store_true", help="keep the databases under bench/work")
    ap.add_argument("--results", help="also write the table with machine and date to this file")
    ap.add_argument("--report-only", action="store_true",
                    help="measure nothing: write the table again from the last run's saved measurements")
    a = ap.parse_args()
    quick = a.quick
    a.reps = a.reps or (3 if quick else 5)
    a.reps_load = a.reps_load or 3
    a.reps_big = a.reps_big or (1 if quick else 2)
    a.reps_delete = a.reps_delete or 3
    a.keys = a.keys or (50 if quick else 200)
    a.prefixes = a.prefixes or (10 if quick else 20)

    if a.report_only:
        with open(SAVED, "rb") as f:
            b, datasets, stamp = pickle.load(f)
        write_report(b, datasets, stamp, a.results)
        return

    all_sets = {
        "ctags": Dataset("ctags", "ctags"),
        "syn100k": Dataset("syn100k", "synthetic", 100_000, 100, extra=10_000),
        "syn1m": Dataset("syn1m", "synthetic", 1_000_000, 200, extra=100_000),
        "syn5m": Dataset("syn5m", "synthetic", 5_000_000, 300),
    }
    names = a.data.split(",") if a.data else (["syn100k"] if quick else ["ctags", "syn100k", "syn1m", "syn5m"])
    for n in names:
        if n not in all_sets:
            die("unknown data set %r (known: %s)" % (n, ", ".join(all_sets)))
    if not quick and not a.data:
        all_sets["syn100k"].extra = 0  # the append is measured on the 1M database

    for prog in ("look", "sort", "cat", "true", "ctags"):
        if not shutil.which(prog):
            die("%s is needed and missing" % prog)
    build_runner()

    tools = []
    notes = []
    if not os.access(a.zelkov, os.X_OK):
        say("zelkov not found at %s; measuring the peers only" % a.zelkov)
    elif not smoke_test(a.zelkov):
        say("zelkov does not yet create and read back a database; measuring the peers only")
    else:
        admin = a.admin or os.path.join(os.path.dirname(a.zelkov), "zelkov-admin")
        if not os.access(admin, os.X_OK):
            notes.append("zelkov-admin not found at %s: no admin load, compact or scan after compact." % admin)
            admin = None
        elif not smoke_test(a.zelkov, admin):
            notes.append("zelkov-admin does not load a database zelkov reads back: "
                         "no admin load, compact or scan after compact.")
            admin = None
        for n in notes:
            say(n)
        tools.append(Zelkov(a.zelkov, admin))
    classes = {"sqlite3": Sqlite, "tcbmgr": Tcb, "kctreemgr": Kc}
    for p in [p for p in a.peers.split(",") if p]:
        if p not in classes:
            die("unknown peer %r" % p)
        exe = shutil.which(PEER_COMMANDS[p])
        if exe:
            tools.append(classes[p](exe))
        else:
            say("%s is not installed; continuing without it" % p)

    os.makedirs(DATA, exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    datasets = [all_sets[n] for n in names]
    want_peers = any(t.name != "zelkov" for t in tools)
    for ds in datasets:
        ds.prepare(want_peers)
        say("%s: %d records, %d distinct keys, %.1f MB" % (ds.name, ds.records, ds.distinct, ds.input_bytes / 1e6))
        if ds.kind == "ctags":
            ds.lines = ds.records

    if a.prepare_only:
        return
    b = Bench(a, tools)
    b.notes += notes
    stamp = {"machine": machine(), "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
             "command": " ".join(["bench/run.sh"] + shown_args(sys.argv[1:]))}
    started = time.time()
    done = []
    for ds in datasets:
        b.measure(ds)
        done.append(ds)
        # Saved after every data set, so the table can be written again (--report-only).
        try:
            with open(SAVED, "wb") as f:
                pickle.dump((b, done, stamp), f)
        except (OSError, pickle.PicklingError, TypeError, AttributeError) as e:
            say("cannot save the measurements: %s" % e)
    say("done in %.0f s" % (time.time() - started))
    write_report(b, datasets, stamp, a.results)


def write_report(b, datasets, stamp, results):
    """Prints the table and, given a file name, writes it there with machine and date,
    and the chart beside it (same name, .svg)."""
    table = b.report(datasets)
    print(table)
    if results:
        head = ["# Benchmark results", "",
                'The column "target" asks whether zelkov beats the best peer of the measurement',
                '(time and peak RSS); "project\'s limits" checks the limits the project sets',
                "(see bench/README.md).", "",
                "Machine: %s.  " % stamp["machine"],
                "Date: %s.  " % stamp["date"],
                "Command: `%s`." % stamp["command"],
                ""]
        svg = chart_svg(b, datasets)
        if svg:
            chart = os.path.splitext(results)[0] + ".svg"
            with open(chart, "w") as f:
                f.write(svg)
            head += ["![Time per record against records, unsorted load and full read](%s)"
                     % os.path.basename(chart), ""]
            say("chart written to %s" % chart)
        with open(results, "w") as f:
            f.write("\n".join(head) + "\n" + table + "\n")


if __name__ == "__main__":
    main()
