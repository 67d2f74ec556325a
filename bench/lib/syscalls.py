"""The system calls of one run of each zelkov command, counted by strace (not
timed): the calls per record show where time goes beyond the tree, and the
fsync and fdatasync counts what making a run durable costs."""
import os
import subprocess

from .common import ENV, WORK, copy_db, remove, remove_db, say
from .data import first_lines

SMALL_APPEND = 10  # lines of the small append


def strace_counts(argv, stdin, trace):
    """Runs argv under strace -f -c, standard input from the file stdin (or none),
    and returns its count of calls: name -> calls."""
    with open(stdin or os.devnull, "rb") as fin, open(os.devnull, "wb") as fout:
        subprocess.run(["strace", "-f", "-c", "-o", trace] + argv, stdin=fin, stdout=fout,
                       stderr=subprocess.DEVNULL, env=ENV)
    calls = {}
    with open(trace) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls[parts[-1]] = int(parts[3])
    return calls


def count_syscalls(b, ds, z, db, extra_dbs, head_db):
    """Counts the system calls of one run of each zelkov command into b.syscalls.
    Commands that change a database work on a copy of db (or of head_db, the
    database of all but the input's last lines, for the append of those lines);
    extra_dbs are zelkov's other databases to scan (measurement -> path)."""
    say("%s: system calls of zelkov (strace)" % ds.name)
    trace = os.path.join(WORK, ds.name, "strace.txt")
    scratch = b.dbpath(ds, z, "strace")
    small = first_lines(ds.path(".txt"), SMALL_APPEND, os.path.join(WORK, ds.name, "small.txt"))
    p, _, _ = ds.prefixes[0]
    dkey, dcount = ds.delete_keys[0]
    copy = lambda: copy_db(db, scratch)
    fresh = lambda: remove_db(scratch)
    commands = [
        ("-C unsorted", fresh, [z.exe, "-C", scratch], ds.path(".txt"), ds.records),
        ("-C sorted", fresh, [z.exe, "-C", scratch], ds.path(".sorted.txt"), ds.records),
        ("-A %d lines" % SMALL_APPEND, copy, [z.exe, "-A", scratch], small, SMALL_APPEND),
        # The same again on the copy, its log now in place as between any two
        # runs: the first run on a copy also makes the log's name durable.
        ("-A %d lines, log in place" % SMALL_APPEND, None, [z.exe, "-A", scratch], small,
         SMALL_APPEND),
    ]
    if ds.extra:
        commands.append(("-A", copy, [z.exe, "-A", scratch], ds.path(".extra.txt"), ds.extra))
    if head_db:
        commands.append(("-A 50k", lambda: copy_db(head_db, scratch),
                         [z.exe, "-A", scratch], ds.path(".tail.txt"), ds.split))
    if ds.single_keys:
        commands.append(("-D one-record key", copy, [z.exe, "-D", ds.single_keys[0][0], scratch], None, 1))
        if len(ds.single_keys) > 1:
            commands.append(("-D one-record key, log in place", None,
                             [z.exe, "-D", ds.single_keys[1][0], scratch], None, 1))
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
        commands.append(("admin load sorted", fresh, argv, stdin, ds.records))
        if z.admin_sorts:
            argv, stdin = z.admin_load(scratch, ds, False)
            commands.append(("admin load unsorted", fresh, argv, stdin, ds.records))
        commands.append(("admin compact", copy, z.compact(scratch), None, ds.records))
    for label, prepare, argv, stdin, nrec in commands:
        if prepare:
            prepare()
        b.syscalls.append((ds, label, nrec, strace_counts(argv, stdin, trace)))
    remove_db(scratch)
    remove(trace)
    remove(small)
