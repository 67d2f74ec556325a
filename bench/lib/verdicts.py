"""What each zelkov row is compared with and judged against: the peers it must beat,
the project's limits, the references of each measurement and the order of the
table, and the verdicts drawn from them."""
from .common import BIG_CACHE, fmt


# Targets for zelkov, of two kinds. The first: be the fastest and leanest of the
# programs a user would pick instead, so in each measurement of BEAT_PEERS zelkov's
# median and peak RSS must be below those of the best peer. A peer measured in the
# same run counts with its own figures; one not measured here counts with its
# reference figure on this machine, either a multiple of a reference program
# ("ratio") or seconds per data set ("seconds").
PEERS = ("look", "sqlite3", "tcbmgr", "kctreemgr")
BEAT_PEERS = ("load unsorted", "load sorted", "append 10%", "append 50k", "look-up", "scan", "prefix scan",
              "list keys", "delete 1% keys", "delete 100 one-record keys", "delete by field")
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
    "load unsorted, 64 MB cache": [("default pool", 1.0, "<= default pool", None),
                                   ("sqlite3", 0.6, "<= 0.6× sqlite3", ("ctags", "syn100k")),
                                   ("sqlite3", 0.7, "<= 0.7× sqlite3", ("syn1m", "syn5m"))],
    "admin load unsorted": [("sqlite3", 0.5, "<= 0.5× sqlite3", ("syn1m", "syn5m"))],
    "load sorted": [("sort", 2.5, "<= 2.5× sort", None)],
    "admin load sorted": [("sort", 1.5, "<= 1.5× sort", ("syn1m", "syn5m"))],
    "look-up": [("true", 1.1, "<= 1.1× true", None), ("look", 1.0, "< look", None)],
    "append 10%": [("sqlite3", 1.5, "<= 1.5× sqlite3", None)],
    "append 50k": [("sqlite3", 1.5, "<= 1.5× sqlite3", None)],
    "look-up during -A": [("zelkov idle", 2.0, "<= 2× idle", None)],
    "look-up during -C": [("zelkov idle", 2.0, "<= 2× idle", None)],
    "scan": [("cat", 3.0, "<= 3× cat", None)],
    "scan after sorted load": [("cat", 3.0, "<= 3× cat", None)],
    "scan after admin load": [("cat", 3.0, "<= 3× cat", None)],
    "scan after admin load unsorted": [("cat", 3.0, "<= 3× cat", None)],
    "scan after compact": [("cat", 3.0, "<= 3× cat", None)],
    "prefix scan": [("look", 1.2, "<= 1.2× look", None)],
    "list keys": [("sqlite3", 0.8, "<= 0.8× sqlite3", None)],
    "delete 100 one-record keys": [("sqlite3", 0.6, "<= 0.6× sqlite3", None)],
}
# Peak RSS: 2 MiB with the default pool; the bigger pool plus 1.5 MiB with it; the
# sort of zelkov-admin's unsorted load its documented budget plus 1.5 MiB (rss_limit).
RSS_LIMIT = (2 * 1024, "RSS <= 2 MiB")
RSS_LIMITS = {"load unsorted, 64 MB cache": ((BIG_CACHE + 1.5 * 2**20) / 1024, "RSS <= cache + 1.5 MiB")}
SORTING_LOAD = "admin load unsorted"
# fsync and fdatasync calls of one run, as strace counts them, by the label of the
# command in the system-call table.
SYNC_LIMITS = {"-A 10 lines": 3, "-D one-record key": 3, "-D key": 3,
               "-A 10 lines, log in place": 2, "-D one-record key, log in place": 2,
               "-A": 4, "-A 50k": 4, "-D1 value": 4}
# File size over input size, after the load of each kind.
SIZE_LIMITS = {"sorted": 1.3, "admin load": 1.25, "compact": 1.25}
SIZE_KINDS = (("unsorted", "unsorted load"), ("sorted", "sorted load"),
              ("admin load", "admin load"), ("compact", "after compact"))
# Time per record across the synthetic sizes (100k to 5M): (measurement, judged).
FLAT_LIMIT = 1.5
FLAT = (("load unsorted", False), ("load unsorted, 64 MB cache", True), ("admin load unsorted", False),
        ("load sorted", True), ("admin load sorted", False))
# Rows of zelkov alone, run in the same rotation as a measurement of all programs,
# whose references they share.
BASE = {"load unsorted, 64 MB cache": "load unsorted", "admin load unsorted": "load unsorted",
        "admin load sorted": "load sorted", "scan after sorted load": "scan", "scan after admin load": "scan",
        "scan after admin load unsorted": "scan", "scan after compact": "scan"}
# zelkov rows compared with another zelkov row, named here: the 64 MB cache load
# with the same load in the default pool.
OWN_REFERENCES = {"load unsorted, 64 MB cache": ("default pool", "load unsorted")}
REFERENCES = {
    "load unsorted": ["sort", "sqlite3"],
    "load unsorted, 64 MB cache": ["sort", "sqlite3", "default pool"],
    "admin load unsorted": ["sort", "sqlite3"],
    "load sorted": ["sort", "sqlite3"],
    "admin load sorted": ["sort", "sqlite3"],
    "append 10%": ["sqlite3"],
    "append 50k": ["sqlite3"],
    "look-up": ["true", "look"],
    "look-up during -A": ["zelkov idle"],
    "look-up during -C": ["zelkov idle"],
    "scan": ["cat"],
    "scan after sorted load": ["cat"],
    "scan after admin load": ["cat"],
    "scan after admin load unsorted": ["cat"],
    "scan after compact": ["cat"],
    "prefix scan": ["look"],
    "list keys": ["cat", "sqlite3"],
    "delete 1% keys": ["sqlite3"],
    "delete 100 one-record keys": ["sqlite3"],
    "delete by field": ["sqlite3"],
}
PLAIN_REFERENCES = ("true", "look", "cat", "sort")
ORDER = ["load unsorted", "load unsorted, 64 MB cache", "admin load unsorted", "load sorted", "admin load sorted",
         "admin compact", "append 10%", "append 50k", "look-up", "look-up during -A", "look-up during -C", "scan",
         "scan after sorted load", "scan after admin load", "scan after admin load unsorted", "scan after compact",
         "prefix scan", "list keys", "delete 1% keys", "delete 100 one-record keys", "delete by field"]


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


def rss_limit(measure, sort_budget):
    """The peak-RSS limit of a zelkov row in KiB and its text, or None when it is not
    known: the unsorted admin load without a documented sort budget."""
    if measure == SORTING_LOAD:
        if sort_budget is None:
            return None
        return ((sort_budget + 1.5 * 2**20) / 1024, "RSS <= sort budget %.4g MiB + 1.5 MiB" % (sort_budget / 2**20))
    return RSS_LIMITS.get(measure, RSS_LIMIT)


def limit_verdict(ds, measure, r, refs, limits, sort_budget=None):
    """zelkov's row against the project's limits of the measurement: time against
    a reference, and peak RSS (sort_budget: bytes of the admin load's sort)."""
    verdicts = []
    for ref, factor, text, where in LIMITS.get(measure, []):
        if ref in refs and (where is None or ds.name in where):
            ratio = r.median / refs[ref].median
            ok = ratio < factor if text.startswith("< ") else ratio <= factor
            verdicts.append("%s %s" % (text, "ok" if ok else "MISSED"))
            if not ok:
                limits.append("%s %s: %.2f× %s (limit %s)" % (ds.name, measure, ratio, ref, text))
    rss = rss_limit(measure, sort_budget)
    if rss:
        kib, text = rss
        ok = r.rss <= kib
        verdicts.append("%s %s" % (text, "ok" if ok else "MISSED"))
        if not ok:
            limits.append("%s %s: peak RSS %.2f MiB (limit %s)" % (ds.name, measure, r.rss / 1024, text))
    return "; ".join(verdicts)


def sync_verdict(ds, label, calls, limits):
    """The fsync and fdatasync calls of one run of the command labelled label
    against the project's limit, or "" when it has none."""
    if label not in SYNC_LIMITS:
        return ""
    syncs = calls.get("fsync", 0) + calls.get("fdatasync", 0)
    ok = syncs <= SYNC_LIMITS[label]
    if not ok:
        limits.append("%s %s: %d fsync and fdatasync calls (limit %d)" % (ds.name, label, syncs, SYNC_LIMITS[label]))
    return "syncs <= %d %s" % (SYNC_LIMITS[label], "ok" if ok else "MISSED")


def size_verdicts(sizes, ds, misses, limits):
    """zelkov's file sizes against the peers' (after the unsorted and the sorted
    load) and against the project's limits."""
    verdicts = []
    for kind in ("unsorted", "sorted"):
        mine = sizes.get((ds.name, "zelkov", kind))
        if mine is None:
            continue
        cands = []
        for p in SIZE_PEERS:
            v = sizes.get((ds.name, p, kind))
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
        mine = sizes.get((ds.name, "zelkov", kind))
        if kind not in SIZE_LIMITS or mine is None:
            continue
        mine /= ds.input_bytes
        ok = mine <= SIZE_LIMITS[kind]
        verdicts.append("%s <= %g× %s" % (label, SIZE_LIMITS[kind], "ok" if ok else "MISSED"))
        if not ok:
            limits.append("%s file size, %s: %.2f× input (limit %g×)" % (ds.name, label, mine, SIZE_LIMITS[kind]))
    return target, "; ".join(verdicts)
