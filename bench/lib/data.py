"""The data sets: the ctags records and the synthetic sets, generated under
bench/data in input order and sorted, the peers' inputs beside them, and the keys,
prefixes and values the measurements pick from them with fixed seeds."""
import bisect
import itertools
import os
import random
import subprocess

from .common import DATA, ENV, SEP, say

DATA_VERSION = "2"  # bump when the generators change, so old data is rebuilt
TAIL_LINES = 50_000  # the last lines of ctags, appended to a database of the others ("append 50k")
WHITE = b" \t\n\v\f\r"
CONTROL = bytes(c for c in range(32) if c != 9) + b"\x7f"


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


def first_lines(src, n, dst):
    """Writes the first n lines of src to dst; returns dst."""
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        fout.writelines(itertools.islice(fin, n))
    return dst


def split_tail(txt, n, head, tail):
    """Writes the last n lines of txt to tail and the others to head, in input order."""
    with open(txt, "rb") as f:
        lines = f.readlines()
    cut = max(0, len(lines) - n)
    with open(head, "wb") as f:
        f.writelines(lines[:cut])
    with open(tail, "wb") as f:
        f.writelines(lines[cut:])


class Dataset:
    """A data set. extra: lines of the extra set (.extra.txt) appended to the whole;
    split: lines at the end of the input (.tail.txt) appended to a database of the
    others (.head.txt)."""

    def __init__(self, name, kind, lines=0, seed=0, extra=0, split=0):
        self.name, self.kind, self.lines, self.seed, self.extra = name, kind, lines, seed, extra
        self.split = split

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
        parts = ["", ".sorted"] + ([".extra"] if self.extra else [])
        if self.split:
            parts += [".head", ".tail"]
            if not (os.path.exists(self.path(".head.txt")) and os.path.exists(self.path(".tail.txt"))):
                split_tail(self.path(".txt"), self.split, self.path(".head.txt"), self.path(".tail.txt"))
        if want_peers:
            for part in parts:
                peer_inputs(self.path(part + ".txt"))
        self.input_bytes = os.path.getsize(self.path(".txt"))
        self.load_samples()

    def load_samples(self):
        """Reads the sorted keys and picks the look-up keys, prefixes, delete keys, keys
        of a single record and the field value of the delete by field, all with fixed
        seeds."""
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
        single = [k for k, c in zip(distinct, counts) if c == 1]
        self.single_keys = [(k, 1) for k in random.Random(2000 + self.records).sample(single, min(len(single), 100))]


def prefix_end(p):
    """The least byte string above every string that begins with p, or None."""
    p = p.rstrip(b"\xff")
    if not p:
        return None
    return p[:-1] + bytes([p[-1] + 1])
