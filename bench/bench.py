#!/usr/bin/env python3
"""Benchmark driver: prepares the data sets, runs every measurement for zelkov and
its peers (sqlite3, tcbmgr, kctreemgr) beside the plain-text references (true,
look, cat, sort), alternating the commands run by run, and prints one table of
medians with min-max, peak memory, ratios to the references and zelkov's verdicts
against the project's targets; with --results it writes the table to a file and
an SVG chart of the time per record beside it.

Normally started through bench/run.sh, which builds the tool and installs the
peers first. Every process is timed by bench/work/runone (built here from
bench/runone.c), which also reports the child's peak resident memory. The work is
done by the modules under bench/lib: data (the data sets), peers (the programs'
commands), runner (runone), measure (the runs), verdicts (the targets), report
(the table) and chart (the SVG).
"""
import argparse
import datetime
import os
import shutil
import sys
import time

from lib.common import DATA, ROOT, WORK, die, say
from lib.data import TAIL_LINES, Dataset
from lib.measure import Bench
from lib.peers import PEER_COMMANDS, Kc, Sqlite, Tcb, Zelkov, admin_sort, smoke_test
from lib.report import load_saved, machine, save_run, shown_args, write_report
from lib.runner import build_runner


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
        b, datasets, stamp = load_saved()
        write_report(b, datasets, stamp, a.results)
        return

    all_sets = {
        "ctags": Dataset("ctags", "ctags", split=TAIL_LINES),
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
            notes.append("zelkov-admin not found at %s: no admin loads, compact or scans after them." % admin)
            admin = None
        elif not smoke_test(a.zelkov, admin):
            notes.append("zelkov-admin does not load a database zelkov reads back: "
                         "no admin loads, compact or scans after them.")
            admin = None
        sorts, budget = admin_sort(admin) if admin else (False, None)
        if admin and not sorts:
            notes.append("zelkov-admin load has no --unsorted: no admin load of unsorted input.")
        elif sorts and budget is None:
            notes.append("zelkov-admin --help names no default memory for load --unsorted: "
                         "its peak RSS is not judged.")
        for n in notes:
            say(n)
        tools.append(Zelkov(a.zelkov, admin, sorts, budget))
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
        save_run(b, done, stamp)  # after every data set
    say("done in %.0f s" % (time.time() - started))
    write_report(b, datasets, stamp, a.results)


if __name__ == "__main__":
    main()
