#!/usr/bin/env python3
"""Benchmark driver: prepares the data sets, runs every measurement for zelkov and
its peers (sqlite3, tcbmgr, kctreemgr) beside the plain-text references (true,
look, cat, sort), alternating the commands run by run, and prints one table of
medians with min-max, peak memory, ratios to the references and the targets.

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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
DATA = os.path.join(BENCH, "data")
WORK = os.path.join(BENCH, "work")
RUNONE = os.path.join(WORK, "runone")
DATA_VERSION = "2"  # bump when the generators change, so old data is rebuilt

ENV = dict(os.environ, LC_ALL="C")
WHITE = b" \t\n\v\f\r"
SEP = b"\x1f"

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


def run(argv, stdin=None, stdout=None, listfile=None):
    """Runs one command (argv) or a list file through the runner; returns a Sample."""
    cmd = [RUNONE]
    if stdin:
        cmd += ["-i", stdin]
    if stdout:
        cmd += ["-o", stdout]
    if listfile:
        cmd += ["-l", listfile]
    else:
        cmd += ["--"] + list(argv)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, env=ENV)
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
    # and makes the order of sorted lines the order of their keys.
    for c in b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0d\x1f\x7f":
        if c in line:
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
        ok = os.path.exists(stamp) and open(stamp).read() == DATA_VERSION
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

    def load(self, db, ds, sorted_input):
        return [self.exe, "-C", db], ds.path(".sorted.txt" if sorted_input else ".txt")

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


# Targets for zelkov. The goal is to be the fastest and leanest of the programs a
# user would pick instead: zelkov must beat the best peer of each measurement. A
# peer measured in the same run counts with its median; a peer not measured here
# counts with the figure the task gives for it on this machine, either a multiple
# of a reference ("ratio") or seconds per data set ("seconds").
PEERS = ("look", "sqlite3", "tcbmgr", "kctreemgr")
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
# File size over input size: the B+ tree peers and sqlite3 give 1.30-1.47x. kctreemgr's
# tree keeps one record per key, so its file does not hold the same records.
SIZE_PEERS = ("sqlite3", "tcbmgr")
SIZE_FIGURE = 1.30
# The limits the task states outright besides the goal: (reference, most zelkov may
# cost as a multiple of it, text).
ISSUE_LIMITS = {
    "load unsorted": [("sqlite3", 1.0, "<= sqlite3")],
    "load sorted": [("sort", 2.5, "<= 2.5x sort")],
    "look-up": [("true", 1.1, "<= 1.1x true"), ("look", 1.0, "< look")],
    "scan": [("cat", 5.0, "<= 5x cat")],
    "prefix scan": [("look", 1.2, "<= 1.2x look")],
}
ISSUE_RSS_KIB = 2_000_000 / 1024  # 2 MB
ISSUE_SIZE_SORTED = 1.3
ISSUE_FLAT = 1.5
REFERENCES = {
    "load unsorted": ["sort", "sqlite3"],
    "load sorted": ["sort", "sqlite3"],
    "append 10%": ["sqlite3"],
    "look-up": ["true", "look"],
    "scan": ["cat"],
    "prefix scan": ["look"],
    "list keys": ["cat"],
    "delete 1% keys": ["sqlite3"],
    "delete by field": ["sqlite3"],
}
PLAIN_REFERENCES = ("true", "look", "cat", "sort")
ORDER = ["load unsorted", "load sorted", "append 10%", "look-up", "scan", "prefix scan",
         "list keys", "delete 1% keys", "delete by field"]


class Bench:
    def __init__(self, args, tools):
        self.args = args
        self.tools = tools
        self.rows = {}
        self.sizes = {}  # (ds, tool, sorted) -> bytes
        self.syscalls = []  # (ds, command, records, {name: calls})
        self.problems = []  # wrong answers of zelkov found by check_output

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
        """entries: (name, prepare, runner) triples; runs them rep times in rotated order."""
        for r in range(reps):
            for name, prepare, runner in self.rotate(entries, r):
                if prepare:
                    prepare()
                s = runner()
                self.row(ds, measure, name).add(s)
                if s.failed:
                    say("warning: %s / %s / %s: %d process(es) failed" % (ds.name, measure, name, s.failed))

    def tools_for(self, ds):
        big = ds.lines >= 5_000_000 and not self.args.all_peers
        return [t for t in self.tools if not (big and t.name in ("tcbmgr", "kctreemgr"))]

    def measure(self, ds):
        a = self.args
        big = ds.lines >= 5_000_000
        reps = a.reps_big if big else a.reps
        reps_load = a.reps_big if big else a.reps_load
        tools = self.tools_for(ds)
        if big and not a.all_peers:
            say("%s: tcbmgr and kctreemgr skipped at this size (--all-peers runs them)" % ds.name)
        dbs = {t.name: self.dbpath(ds, t, "read") for t in tools}

        # Loads. The last unsorted load of each tool becomes the database the
        # read measurements use.
        for sorted_input in (False, True):
            measure = "load sorted" if sorted_input else "load unsorted"
            say("%s: %s" % (ds.name, measure))
            src = ds.path(".sorted.txt" if sorted_input else ".txt")
            entries = [("sort", None, lambda src=src: run(["sort", src]))]
            for t in tools:
                db = self.dbpath(ds, t, "load")
                argv, stdin = t.load(db, ds, sorted_input)
                entries.append((t.name, lambda db=db: remove(db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin)))
            self.alternate(ds, measure, entries, reps_load)
            for t in list(tools):
                db = self.dbpath(ds, t, "load")
                if self.row(ds, measure, t.name).failed or not os.path.exists(db):
                    say("%s: %s failed to load; left out of the rest of this data set" % (ds.name, t.name))
                    tools.remove(t)
                    remove(db)
                    continue
                self.sizes[(ds.name, t.name, sorted_input)] = os.path.getsize(db)
                if not sorted_input:
                    os.replace(db, dbs[t.name])
                else:
                    remove(db)

        if ds.extra:
            say("%s: append" % ds.name)
            entries = []
            for t in tools:
                db = self.dbpath(ds, t, "append")
                argv, stdin = t.append(db, ds)
                entries.append((t.name, lambda t=t, db=db: shutil.copyfile(dbs[t.name], db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin)))
            self.alternate(ds, "append 10%", entries, reps_load)
            for t in tools:
                remove(self.dbpath(ds, t, "append"))

        z = next((t for t in tools if t.name == "zelkov"), None)
        if z:
            self.check_output(ds, z, dbs["zelkov"])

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
                entries.append((t.name, lambda t=t, db=db: shutil.copyfile(dbs[t.name], db),
                                lambda lst=lst: run(None, listfile=lst)))
            self.alternate(ds, "delete 1% keys", entries, a.reps_delete)

            say("%s: delete by field 1 = %s" % (ds.name, ds.field_value.decode("latin-1")))
            entries = []
            for t in tools:
                db = self.dbpath(ds, t, "delete")
                argv = t.delete_field(db, ds)
                if argv is None:
                    continue
                entries.append((t.name, lambda t=t, db=db: shutil.copyfile(dbs[t.name], db),
                                lambda argv=argv: run(argv)))
            self.alternate(ds, "delete by field", entries, a.reps_delete)
            for t in tools:
                remove(self.dbpath(ds, t, "delete"))
        if a.syscalls and not big and "zelkov" in dbs and shutil.which("strace"):
            self.count_syscalls(ds, next(t for t in tools if t.name == "zelkov"), dbs["zelkov"])
        if not a.keep:
            for db in dbs.values():
                remove(db)

    def check_output(self, ds, z, db):
        """Checks, untimed, that zelkov answers what the text says: the records of a
        few keys, the number of records of a full read and of distinct keys."""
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
            say("warning: %s: zelkov %s" % (ds.name, problem))
            self.problems.append("%s: %s" % (ds.name, problem))

    def count_syscalls(self, ds, z, db):
        """Counts the system calls of one run of each zelkov command under strace -c
        (not timed): the calls per record show where time goes beyond the tree."""
        say("%s: system calls of zelkov (strace)" % ds.name)
        trace = os.path.join(WORK, ds.name, "strace.txt")
        scratch = self.dbpath(ds, z, "strace")
        p, _, _ = ds.prefixes[0]
        commands = [
            ("-C unsorted", [z.exe, "-C", scratch], ds.path(".txt"), ds.records),
            ("-C sorted", [z.exe, "-C", scratch], ds.path(".sorted.txt"), ds.records),
            ("-K key", z.lookup(db, ds, ds.lookup_keys[0]), None, ds.lookup_counts[ds.lookup_keys[0]]),
            ("scan", z.scan(db, ds), None, ds.records),
            ("-k prefix", z.prefix(db, ds, p, 0, 0), None, ds.prefixes[0][1]),
            ("-L", z.list_keys(db, ds), None, ds.distinct),
        ]
        for label, argv, stdin, nrec in commands:
            with open(stdin or os.devnull, "rb") as fin, open(os.devnull, "wb") as fout:
                subprocess.run(["strace", "-c", "-o", trace] + argv, stdin=fin, stdout=fout,
                               stderr=subprocess.DEVNULL, env=ENV)
            calls = {}
            with open(trace) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                        calls[parts[-1]] = int(parts[3])
            self.syscalls.append((ds, label, nrec, calls))
        remove(scratch)
        remove(trace)

    # ------------------------------------------------------------ report

    @staticmethod
    def peer_verdict(ds, measure, r, refs, misses):
        """zelkov's row against the fastest and the leanest peer of the measurement:
        measured peers by their median and peak RSS, the others by the task's figures."""
        cands = [(refs[p].median, p) for p in PEERS if p in refs]
        for fig in PEER_FIGURES.get(measure, []):
            if fig[0] in refs:
                continue
            if fig[1] == "ratio" and fig[2] in refs:
                cands.append((refs[fig[2]].median * fig[3], "%s %.4g× %s (issue)" % (fig[0], fig[3], fig[2])))
            elif fig[1] == "seconds" and ds.name in fig[2]:
                cands.append((fig[2][ds.name], "%s %s (issue)" % (fig[0], fmt(fig[2][ds.name]))))
        verdicts = []
        if cands:
            best, who = min(cands)
            ok = r.median < best
            verdicts.append("< %s %s%s" % (who, "" if "issue" in who else fmt(best) + " ", "ok" if ok else "MISSED"))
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

    def issue_verdict(self, ds, measure, r, refs, misses):
        """zelkov's row against the limits the task states outright."""
        verdicts = []
        for ref, limit, text in ISSUE_LIMITS.get(measure, []):
            if ref in refs:
                ratio = r.median / refs[ref].median
                ok = ratio < limit if text.startswith("< ") else ratio <= limit
                verdicts.append("%s %s" % (text, "ok" if ok else "MISSED"))
                if not ok:
                    self.limits.append("%s %s: %.2f× %s (limit %s)" % (ds.name, measure, ratio, ref, text))
        ok = r.rss <= ISSUE_RSS_KIB
        verdicts.append("RSS <= 2 MB %s" % ("ok" if ok else "MISSED"))
        if not ok:
            self.limits.append("%s %s: peak RSS %.2f MiB (limit 2 MB)" % (ds.name, measure, r.rss / 1024))
        return "; ".join(verdicts)

    def report(self, datasets):
        out = []
        w = out.append
        w("| data | measurement | program | median | min–max | peak RSS | vs references | target: beat the best peer | issue's limit |")
        w("|---|---|---|---:|---:|---:|---|---|---|")
        misses = []  # zelkov not ahead of the best peer
        self.limits = limits = []  # the issue's stated limits missed
        for ds in datasets:
            for measure in ORDER:
                rows = [r for (d, m, _), r in self.rows.items() if d == ds.name and m == measure]
                if not rows:
                    continue
                refs = {r.who: r for r in rows}
                order = ["true", "look", "cat", "sort", "zelkov", "sqlite3", "tcbmgr", "kctreemgr"]
                rows.sort(key=lambda r: order.index(r.who) if r.who in order else 99)
                for r in rows:
                    med = r.median
                    ratios = []
                    for ref in REFERENCES.get(measure, []):
                        if ref != r.who and ref in refs and r.who not in PLAIN_REFERENCES:
                            ratios.append("%.2f× %s" % (med / refs[ref].median, ref))
                    extra = ""
                    if measure.startswith("load") or measure.startswith("append"):
                        n = ds.records if measure.startswith("load") else ds.extra
                        extra = " (%.2f µs/rec)" % (med / n * 1e6)
                    target = issue = ""
                    if r.who == "zelkov":
                        target = self.peer_verdict(ds, measure, r, refs, misses)
                        issue = self.issue_verdict(ds, measure, r, refs, misses)
                    fail = " (%d failed)" % r.failed if r.failed else ""
                    w("| %s | %s | %s | %s%s%s | %s–%s | %.2f MiB | %s | %s | %s |" % (
                        ds.name, measure, r.who, fmt(med), extra, fail, fmt(min(r.walls)),
                        fmt(max(r.walls)), r.rss / 1024, ", ".join(ratios), target, issue))
        # File sizes.
        w("")
        w("| data | program | file/input, unsorted load | file/input, sorted load | target: beat the best peer | issue's limit |")
        w("|---|---|---:|---:|---|---|")
        for ds in datasets:
            for t in self.tools:
                u = self.sizes.get((ds.name, t.name, False))
                s = self.sizes.get((ds.name, t.name, True))
                if u is None:
                    continue
                target = issue = ""
                if t.name == "zelkov":
                    verdicts = []
                    for idx, what in ((0, "unsorted"), (1, "sorted")):
                        cands = []
                        for p in SIZE_PEERS:
                            v = self.sizes.get((ds.name, p, idx == 1))
                            cands.append((v / ds.input_bytes, p) if v is not None else (SIZE_FIGURE, p + " (issue)"))
                        best, who = min(cands)
                        mine = (s if idx else u) / ds.input_bytes
                        ok = mine < best
                        verdicts.append("%s < %s %.2f× %s" % (what, who, best, "ok" if ok else "MISSED"))
                        if not ok:
                            misses.append("%s file size after %s load: %.2f× input, %s %.2f×"
                                          % (ds.name, what, mine, who, best))
                    target = "; ".join(verdicts)
                    ok = s / ds.input_bytes <= ISSUE_SIZE_SORTED
                    issue = "sorted <= %.1f× %s" % (ISSUE_SIZE_SORTED, "ok" if ok else "MISSED")
                    if not ok:
                        limits.append("%s file size after sorted load: %.2f× input (limit %.1f×)"
                                      % (ds.name, s / ds.input_bytes, ISSUE_SIZE_SORTED))
                w("| %s | %s | %.2f | %.2f | %s | %s |" % (ds.name, t.name, u / ds.input_bytes, s / ds.input_bytes,
                                                          target, issue))
        if self.syscalls:
            w("")
            w("System calls of one zelkov run (strace -c): total, the main kinds, and per record handled.")
            w("")
            w("| data | command | records | total | read | write | pread64 | pwrite64 | other | per record |")
            w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
            for ds, label, nrec, calls in self.syscalls:
                total = sum(calls.values())
                main = [calls.get(k, 0) for k in ("read", "write", "pread64", "pwrite64")]
                w("| %s | %s | %d | %d | %d | %d | %d | %d | %d | %.3f |" % (
                    ds.name, label, nrec, total, *main, total - sum(main), total / max(1, nrec)))
        # Time per record across the synthetic sizes.
        syn = [ds for ds in datasets if ds.kind == "synthetic"]
        flat = []
        for measure in ("load unsorted", "load sorted"):
            per = [(ds, self.rows[(ds.name, measure, "zelkov")].median / ds.records)
                   for ds in syn if (ds.name, measure, "zelkov") in self.rows]
            if len(per) >= 2:
                lo = min(p for _, p in per)
                hi = max(p for _, p in per)
                ok = hi / lo <= ISSUE_FLAT
                flat.append("zelkov %s, µs per record: %s; spread %.2f× (issue's limit <= 1.5× %s)" % (
                    measure, ", ".join("%s %.2f" % (ds.name, p * 1e6) for ds, p in per), hi / lo,
                    "ok" if ok else "MISSED"))
                if not ok:
                    limits.append("%s time per record spread %.2f× (limit 1.5×)" % (measure, hi / lo))
        if flat:
            w("")
            for f in flat:
                w("- " + f)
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
            w("The issue's stated limits missed:" if limits else "Every limit the issue states was met.")
            for m in limits:
                w("- " + m)
        return "\n".join(out)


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


def smoke_test(exe):
    """True when the tool stores two records and finds one of them again."""
    os.makedirs(WORK, exist_ok=True)
    db = os.path.join(WORK, "smoke.db")
    try:
        p = subprocess.run([exe, "-C", db], input=b"alpha one\nbeta two\n", env=ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if p.returncode != 0:
            return False
        p = subprocess.run([exe, "-K", "beta", db], env=ENV, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=60)
        return p.returncode == 0 and p.stdout == b"beta two\n"
    except subprocess.TimeoutExpired:
        return False
    finally:
        remove(db)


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
    if not os.access(a.zelkov, os.X_OK):
        say("zelkov not found at %s; measuring the peers only" % a.zelkov)
    elif not smoke_test(a.zelkov):
        say("zelkov does not yet create and read back a database; measuring the peers only")
    else:
        tools.append(Zelkov(a.zelkov))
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
    """Prints the table and, given a file name, writes it there with machine and date."""
    table = b.report(datasets)
    print(table)
    if results:
        head = ["# Benchmark results", "",
                "Machine: %s.  " % stamp["machine"],
                "Date: %s.  " % stamp["date"],
                "Command: `%s`." % stamp["command"],
                ""]
        with open(results, "w") as f:
            f.write("\n".join(head) + "\n" + table + "\n")


if __name__ == "__main__":
    main()
