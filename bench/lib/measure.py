"""The measurements: for each data set, the runs of every program in rotated order,
the untimed checks of zelkov's output and the count of its system calls; the
samples are kept in rows, one per data set, measurement and program."""
import os
import shutil
import statistics
import subprocess

from .common import ENV, ENV_BIG_CACHE, WORK, copy_db, remove, remove_db, say
from .runner import run, write_list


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
