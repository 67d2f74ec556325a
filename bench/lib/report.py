"""The report: the table of every measurement with its ratios and verdicts, the
file sizes, the system calls and the time per record across sizes; printed, and
written with machine, date and the chart when a results file is named."""
import os
import pickle
import platform

from .chart import chart_svg
from .common import SAVED, fmt, say
from .verdicts import (BASE, BEAT_PEERS, FLAT, FLAT_LIMIT, ORDER, OWN_REFERENCES, PLAIN_REFERENCES,
                       REFERENCES, SIZE_KINDS, limit_verdict, peer_verdict, size_verdicts,
                       sync_verdict)


def table(b, datasets):
    """The results of the measurements of b as Markdown: the times, the file sizes,
    the system calls, the time per record across sizes, and the verdicts."""
    out = []
    w = out.append
    w("| data | measurement | program | median | min–max | peak RSS | vs references "
      "| target: beat the best peer | project's limits |")
    w("|---|---|---|---:|---:|---:|---|---|---|")
    misses = []  # zelkov not ahead of the best peer
    limits = []  # the project's limits missed
    z = next((t for t in b.tools if t.name == "zelkov"), None)
    sort_budget = getattr(z, "sort_budget", None)
    for ds in datasets:
        for measure in ORDER:
            rows = [r for (d, m, _), r in b.rows.items() if d == ds.name and m == measure]
            if not rows:
                continue
            base = BASE.get(measure)
            refs = {r.who: r for (d, m, _), r in b.rows.items() if d == ds.name and m == base}
            refs.update({r.who: r for r in rows})
            if measure in OWN_REFERENCES:
                name, other = OWN_REFERENCES[measure]
                if (ds.name, other, "zelkov") in b.rows:
                    refs[name] = b.rows[(ds.name, other, "zelkov")]
            order = ["true", "look", "cat", "sort", "zelkov idle", "zelkov", "sqlite3", "tcbmgr", "kctreemgr"]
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
                        target = peer_verdict(ds, measure, r, refs, misses)
                    limit = limit_verdict(ds, measure, r, refs, limits, sort_budget)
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
        for t in b.tools:
            if (ds.name, t.name, "unsorted") not in b.sizes:
                continue
            cells = []
            for kind, _ in SIZE_KINDS:
                v = b.sizes.get((ds.name, t.name, kind))
                cells.append("%.2f" % (v / ds.input_bytes) if v is not None else "—")
            target = limit = ""
            if t.name == "zelkov":
                target, limit = size_verdicts(b.sizes, ds, misses, limits)
            w("| %s | %s | %s | %s | %s |" % (ds.name, t.name, " | ".join(cells), target, limit))
    if b.syscalls:
        kinds = (("read",), ("write",), ("pread64",), ("pwrite64",), ("preadv", "preadv2"),
                 ("pwritev", "pwritev2"), ("fsync",), ("fdatasync",))
        w("")
        w("System calls of one zelkov run (strace -f -c): total, the main kinds, and per record handled.")
        w("The fsync and fdatasync counts are strace's; the last column judges them together against")
        w("the project's limits for appends and deletes.")
        w("")
        w("| data | command | records | total | %s | other | per record | project's limits |"
          % " | ".join(k[0] for k in kinds))
        w("|---|---|---:|---:|%s---:|---:|---|" % ("---:|" * len(kinds)))
        for ds, label, nrec, calls in b.syscalls:
            total = sum(calls.values())
            main = [sum(calls.get(n, 0) for n in k) for k in kinds]
            w("| %s | %s | %d | %d | %s | %d | %.3f | %s |" % (
                ds.name, label, nrec, total, " | ".join("%d" % m for m in main), total - sum(main),
                total / max(1, nrec), sync_verdict(ds, label, calls, limits)))
    # Time per record across the synthetic sizes.
    syn = [ds for ds in datasets if ds.kind == "synthetic"]
    flat = []
    for measure, judged in FLAT:
        per = [(ds, b.rows[(ds.name, measure, "zelkov")].median / ds.records)
               for ds in syn if (ds.name, measure, "zelkov") in b.rows]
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
    notes = getattr(b, "notes", [])
    if notes:
        w("Left out:")
        for n in notes:
            w("- " + n)
        w("")
    if b.problems:
        w("Wrong output from zelkov (the timings above may not mean much):")
        for p in b.problems:
            w("- " + p)
        w("")
    if any(r.who == "zelkov" for r in b.rows.values()):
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
    if measure == "append 50k":
        return ds.split
    if measure.startswith("append"):
        return ds.extra
    if measure.startswith("load") or measure.startswith("admin"):
        return ds.records
    return 0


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


def write_report(b, datasets, stamp, results):
    """Prints the table and, given a file name, writes it there with machine and date,
    and the chart beside it (same name, .svg)."""
    text = table(b, datasets)
    print(text)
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
            f.write("\n".join(head) + "\n" + text + "\n")


class _Unpickler(pickle.Unpickler):
    """Finds the classes of measurements saved by the driver when it was one file
    (pickled as __main__.Name) in the modules that hold them now."""

    def find_class(self, module, name):
        if module == "__main__":
            from . import data, measure, peers, runner
            for m in (measure, data, peers, runner):
                if hasattr(m, name):
                    return getattr(m, name)
        return super().find_class(module, name)


def save_run(b, datasets, stamp):
    """Saves the measurements so far, so the table can be written again (--report-only)."""
    try:
        with open(SAVED, "wb") as f:
            pickle.dump((b, datasets, stamp), f)
    except (OSError, pickle.PicklingError, TypeError, AttributeError) as e:
        say("cannot save the measurements: %s" % e)


def load_saved():
    """The measurements, data sets and stamp of the last run, as save_run left them."""
    with open(SAVED, "rb") as f:
        return _Unpickler(f).load()
