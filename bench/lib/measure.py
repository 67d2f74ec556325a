"""The measurements: for each data set, the runs of every program in rotated order,
the untimed checks of zelkov's output and the count of its system calls; the
samples are kept in rows, one per data set, measurement and program."""
import os
import shutil
import statistics
import subprocess

from .common import ENV, ENV_BIG_CACHE, WORK, copy_db, remove_db, say
from .contention import lookups_beside_writers
from .runner import run, write_list
from .syscalls import count_syscalls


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
        extra_dbs = {}  # zelkov's other databases to scan: measurement -> path

        z = self.loads(ds, tools, z, dbs, extra_dbs, reps_load)
        admin = z.admin if z else None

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

        # Appends: the extra set to the whole, and the end of the input to a
        # database of the rest (built untimed).
        head_dbs = self.head_loads(ds, tools) if ds.split else {}
        for measure, part, bases in (("append 10%", ".extra", dbs if ds.extra else {}),
                                     ("append 50k", ".tail", head_dbs)):
            if not bases:
                continue
            say("%s: %s" % (ds.name, measure))
            entries = []
            for t in tools:
                if t.name not in bases:
                    continue
                db = self.dbpath(ds, t, "append")
                argv, stdin = t.append(db, ds, part)
                entries.append((t.name, lambda base=bases[t.name], db=db: copy_db(base, db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin)))
            self.alternate(ds, measure, entries, reps_load)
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
        if z and not big:
            lookups_beside_writers(self, ds, z, dbs["zelkov"], reps_load)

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
            for measure, keys, what in (("delete 1% keys", ds.delete_keys, "keys"),
                                        ("delete 100 one-record keys", ds.single_keys, "keys of one record")):
                if not keys:
                    continue
                say("%s: delete %d %s" % (ds.name, len(keys), what))
                entries = []
                for t in tools:
                    db = self.dbpath(ds, t, "delete")
                    lst = os.path.join(WORK, ds.name, t.name + ".delete.list")
                    write_list(lst, t.delete_keys(db, keys))
                    entries.append((t.name, lambda t=t, db=db: copy_db(dbs[t.name], db),
                                    lambda lst=lst: run(None, listfile=lst)))
                self.alternate(ds, measure, entries, a.reps_delete)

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
                count_syscalls(self, ds, z, dbs["zelkov"], extra_dbs, head_dbs.get("zelkov"))
            elif not any("strace" in n for n in self.notes):
                self.notes.append("strace is not installed: no system-call counts.")
        if not a.keep:
            for db in list(dbs.values()) + list(extra_dbs.values()) + list(head_dbs.values()):
                remove_db(db)

    def loads(self, ds, tools, z, dbs, extra_dbs, reps_load):
        """The loads of unsorted and of sorted input, with zelkov's own variants in
        the same rotation. The last unsorted load of each tool becomes its database
        in dbs, which the read measurements use; zelkov's other loads go to
        extra_dbs, to be scanned. A tool whose load fails is removed from tools;
        returns zelkov, or None when its load failed."""
        admin = z.admin if z else None
        for sorted_input in (False, True):
            measure = "load sorted" if sorted_input else "load unsorted"
            say("%s: %s" % (ds.name, measure))
            part = ".sorted" if sorted_input else ""
            src = ds.path(part + ".txt")
            entries = [("sort", None, lambda src=src: run(["sort", src]))]
            for t in tools:
                db = self.dbpath(ds, t, "load")
                argv, stdin = t.load(db, ds, part)
                entries.append((t.name, lambda db=db: remove_db(db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin)))
            if z and not sorted_input:
                # The same load with a pool of BIG_CACHE bytes.
                db = self.dbpath(ds, z, "load64")
                argv, stdin = z.load(db, ds, part)
                entries.append(("zelkov", lambda db=db: remove_db(db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin, env=ENV_BIG_CACHE),
                                "load unsorted, 64 MB cache"))
            # zelkov-admin's load of the same input, when it takes it in that order.
            admin_measure = "admin load sorted" if sorted_input else "admin load unsorted"
            by_admin = admin and (sorted_input or z.admin_sorts)
            if by_admin:
                db = self.dbpath(ds, z, "adminload")
                argv, stdin = z.admin_load(db, ds, sorted_input)
                entries.append(("zelkov", lambda db=db: remove_db(db),
                                lambda argv=argv, stdin=stdin: run(argv, stdin=stdin), admin_measure))
            self.alternate(ds, measure, entries, reps_load)
            for t in list(tools):
                db = self.dbpath(ds, t, "load")
                if self.row(ds, measure, t.name).failed or not os.path.exists(db):
                    say("%s: %s failed to load; left out of the rest of this data set" % (ds.name, t.name))
                    tools.remove(t)
                    remove_db(db)
                    if t is z:
                        z = admin = None
                        by_admin = False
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
            db = self.dbpath(ds, z, "adminload") if z else None
            if by_admin and self.kept(ds, admin_measure, db,
                                      "its file size and scan" if sorted_input else "its scan"):
                if sorted_input:
                    self.sizes[(ds.name, "zelkov", "admin load")] = os.path.getsize(db)
                scanned = "scan after admin load" + ("" if sorted_input else " unsorted")
                extra_dbs[scanned] = self.dbpath(ds, z, "adminsorted" if sorted_input else "adminunsorted")
                os.replace(db, extra_dbs[scanned])
        return z

    def head_loads(self, ds, tools):
        """Loads, untimed, the input without its last lines (.head) with each tool;
        returns the databases of the tools that loaded it: name -> path."""
        say("%s: loading all but the last %d lines for the append" % (ds.name, ds.split))
        bases = {}
        for t in tools:
            db = self.dbpath(ds, t, "head")
            remove_db(db)
            argv, stdin = t.load(db, ds, ".head")
            if run(argv, stdin=stdin).failed or not os.path.exists(db):
                say("%s: %s failed to load the head; left out of the append" % (ds.name, t.name))
                self.notes.append("%s: %s failed to load all but the last %d lines, so its append 50k is "
                                  "left out." % (ds.name, t.name, ds.split))
                remove_db(db)
                continue
            bases[t.name] = db
        return bases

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
