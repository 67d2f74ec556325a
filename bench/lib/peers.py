"""The programs under test: zelkov and its peers sqlite3, tcbmgr and kctreemgr, each
with the commands of every measurement, and the check that the tool works at all."""
import os
import re
import subprocess

from .common import ENV, WORK, remove_db
from .data import prefix_end

PEER_COMMANDS = {"sqlite3": "sqlite3", "tcbmgr": "tcbmgr", "kctreemgr": "kctreemgr"}


def sql_quote(b):
    return b"'" + b.replace(b"'", b"''") + b"'"


class Tool:
    """One program under test: how to load, append, read, delete with it. Each method
    returns (argv, stdin) or a list of argv for a run of many processes, or None when
    the program has no equivalent. A load or an append reads the part of the data set
    named by part: "" (input order), ".sorted", ".extra", ".head" or ".tail"; a delete
    of keys takes (key, records of the key) pairs."""
    name = ""
    ext = ".db"

    def __init__(self, exe):
        self.exe = exe


class Zelkov(Tool):
    name = "zelkov"

    def __init__(self, exe, admin=None, admin_sorts=False, sort_budget=None):
        super().__init__(exe)
        self.admin = admin  # zelkov-admin, or None when it is missing
        self.admin_sorts = admin_sorts  # its load takes --unsorted
        self.sort_budget = sort_budget  # bytes its sort uses by default, when its help says

    def load(self, db, ds, part):
        return [self.exe, "-C", db], ds.path(part + ".txt")

    def admin_load(self, db, ds, sorted_input=True):
        if sorted_input:
            return [self.admin, "load", db], ds.path(".sorted.txt")
        return [self.admin, "load", "--unsorted", db], ds.path(".txt")

    def compact(self, db):
        return [self.admin, "compact", db]

    def append(self, db, ds, part):
        return [self.exe, "-A", db], ds.path(part + ".txt")

    def lookup(self, db, ds, key):
        return [self.exe, "-K", key, db]

    def scan(self, db, ds):
        return [self.exe, db]

    def prefix(self, db, ds, p, nrec, nkeys):
        return [self.exe, "-k", p, db]

    def list_keys(self, db, ds):
        return [self.exe, "-L", db]

    def delete_keys(self, db, keys):
        return [[self.exe, "-D", k, db] for k, _ in keys]

    def delete_field(self, db, ds):
        return [self.exe, "-D1", ds.field_value, db]


class Sqlite(Tool):
    name = "sqlite3"

    def load(self, db, ds, part):
        src = ds.path(part + ".us")
        return [self.exe, db, "CREATE TABLE t(key TEXT, data TEXT);", ".mode ascii",
                '.separator "\\037" "\\n"', ".import %s t" % src,
                "CREATE INDEX t_key ON t(key);"], None

    def append(self, db, ds, part):
        return [self.exe, db, ".mode ascii", '.separator "\\037" "\\n"',
                ".import %s t" % ds.path(part + ".us")], None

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

    def delete_keys(self, db, keys):
        return [[self.exe, db, b"DELETE FROM t WHERE key=" + sql_quote(k)] for k, _ in keys]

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

    def load(self, db, ds, part):
        return [self.exe, "importtsv", "-nl", db, ds.path(part + ".tsv")], None

    def append(self, db, ds, part):
        return [self.exe, "importtsv", "-nl", db, ds.path(part + ".tsv")], None

    def lookup(self, db, ds, key):
        return [self.exe, "get", "-nl", db, key]

    def scan(self, db, ds):
        return [self.exe, "list", "-nl", "-pv", db]

    def prefix(self, db, ds, p, nrec, nkeys):
        return [self.exe, "list", "-nl", "-pv", "-fm", p, db]

    def list_keys(self, db, ds):
        return [self.exe, "list", "-nl", db]

    def delete_keys(self, db, keys):
        # `out` removes one record of a key per call, so one call per record.
        return [[self.exe, "out", "-nl", db, k] for k, c in keys for _ in range(c)]

    def delete_field(self, db, ds):
        return None


class Kc(Tool):
    name = "kctreemgr"

    def load(self, db, ds, part):
        return [self.exe, "import", "-onl", db, ds.path(part + ".tsv")], None

    def append(self, db, ds, part):
        return [self.exe, "import", "-onl", db, ds.path(part + ".tsv")], None

    def lookup(self, db, ds, key):
        return [self.exe, "get", "-onl", db, key]

    def scan(self, db, ds):
        return [self.exe, "list", "-onl", "-pv", db]

    def prefix(self, db, ds, p, nrec, nkeys):
        # No prefix bound: start at the prefix and stop after the matching keys.
        return [self.exe, "list", "-onl", "-pv", "-max", str(nkeys), db, p]

    def list_keys(self, db, ds):
        return [self.exe, "list", "-onl", db]

    def delete_keys(self, db, keys):
        return [[self.exe, "remove", "-onl", db, k] for k, _ in keys]

    def delete_field(self, db, ds):
        return None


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


UNITS = {"KiB": 2**10, "MiB": 2**20, "GiB": 2**30, "kB": 1000, "KB": 1000, "MB": 10**6, "GB": 10**9, "bytes": 1}
SIZE = r"(\d+(?:\.\d+)?)\s*(%s)\b" % "|".join(UNITS)


def admin_sort(admin):
    """What zelkov-admin's --help says of its load of unsorted input: (True, the
    sort's default memory budget in bytes or None when no default is named) when it
    offers --unsorted, else (False, None)."""
    try:
        p = subprocess.run([admin, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           env=ENV, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False, None
    text = p.stdout.decode("utf-8", "replace")
    at = text.find("--unsorted")
    if at < 0:
        return False, None
    # The default is named after the option, as "default 16 MiB" or "16 MiB by default".
    for pattern in (r"(?i:default)\D{0,40}?" + SIZE, SIZE + r"\s+(?i:by default)"):
        m = re.search(pattern, text[at:])
        if m:
            return True, round(float(m.group(1)) * UNITS[m.group(2)])
    return True, None
