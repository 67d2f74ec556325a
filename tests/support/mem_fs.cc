// The in-memory file system: files, directories and descriptors, the slots of
// the table, the call log and the faults, and the crash images.
#include "tests/support/mem_fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <type_traits>

namespace {

// A write or a truncate not yet made durable, in the order made.
struct pending_change {
    // True for a truncate, which uses only length; false for a write, which uses offset and bytes.
    bool truncate;
    uint64_t offset;    // a write's first byte
    std::string bytes;  // a write's bytes
    uint64_t length;    // a truncate's new size
};

// A file's contents are kept twice. data changes at once on every write and truncate, durable
// changes only on fsync or put_file, and pending lists the changes in between in call order so a
// crash image can replay any of them.
struct inode {
    mode_t perm;
    std::string data;     // what readers see
    std::string durable;  // what the disk is sure to hold
    std::vector<pending_change> pending;
    // Counts names only. It starts at 0 and add_name raises it, so an O_TMPFILE or unlinked file
    // has 0 while a descriptor may still reach it.
    nlink_t nlink;
    bool linkable;  // an O_TMPFILE file that may still get its first name
};

// A change of a directory's entries not yet made durable.
struct entry_change {
    // add and remove record name; move records both from and name. crashed_entries replays them in
    // this order.
    enum { add, remove, move } kind;
    std::string name;  // the full path added, removed or moved to
    std::string from;  // the full path moved from
    uint64_t ino;
};

// Readers do not look here for entries: the live view is mem_fs_state::names. durable is the
// snapshot taken at the last fsync of the directory or the last put_file.
struct directory {
    uint64_t ino;
    mode_t perm;
    std::map<std::string, uint64_t> durable;  // full path -> inode
    std::vector<entry_change> pending;
};

struct descriptor {
    uint64_t ino;     // of the file or of the directory
    std::string dir;  // the directory's path, for a directory descriptor
    bool is_dir;
    int access;  // O_RDONLY, O_WRONLY or O_RDWR
    int lock;    // 0, LOCK_SH or LOCK_EX
};

// One injected failure: the nth call of kind fails with error, and with later_too every call of
// that kind after it fails as well.
struct call_fault {
    mem_fs_call kind;
    uint64_t nth;
    int error;
    bool later_too;
};

// Descriptors are numbered from here up, each taking the lowest free number.
constexpr int FIRST_FD = 100;
constexpr dev_t DEVICE = 0x6d66;
// Files stay below this size (EFBIG beyond), so a wild offset cannot exhaust memory.
constexpr uint64_t MAX_FILE_SIZE = uint64_t{1} << 30;
// Torn writes keep or lose whole 512-byte pieces, counted from the start of the file.
constexpr uint64_t SECTOR = 512;
// These flags are accepted and then ignored; any bit outside KNOWN_OPEN_FLAGS makes open fail with
// EINVAL.
constexpr int IGNORED_OPEN_FLAGS = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_LARGEFILE;
constexpr int KNOWN_OPEN_FLAGS =
    O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_DIRECTORY | O_TMPFILE | IGNORED_OPEN_FLAGS;

// The seeded choices of a crash image: splitmix64, so an image depends only
// on the seed and not on the standard library.
struct choices {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // n must be above 0. The remainder gives a value in 0..n-1, so below(3) yields 0, 1 or 2.
    uint64_t below(uint64_t n) { return next() % n; }
};

// The part of a path before its last slash: "/b/db" gives "/b", "/db" gives "/", and "db" gives
// ".", which is a directory only if added under that name.
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Shared by every slot of one mem_fs. A directory's path is a key of dirs and a file's full path a
// key of names; both lead by number to an inode or carry their own inode number.
struct mem_fs_state {
    std::map<std::string, directory> dirs;
    std::map<std::string, uint64_t> names;  // full path -> inode, as readers see them now
    std::map<uint64_t, inode> inodes;       // kept to the end: a crash may bring back a name
    std::map<int, descriptor> fds;
    // Shared by files and directories, so no two collide. crash_image copies it, so an image never
    // reuses a number.
    uint64_t next_ino = 2;
    blksize_t block_size = 4096;
    // Seeds each mkstemp name attempt, so names follow the same sequence in every run.
    uint64_t temp_names = 0;

    std::vector<mem_fs_call_record> log;
    // Indexed by mem_fs_call; each entry counts the calls of that kind that began, failed ones
    // included.
    uint64_t counts[MEM_FS_CALL_KINDS] = {};
    // 0 disables the stop; otherwise every call whose log index is at least stop fails with EIO.
    uint64_t stop = 0;
    bool stopped = false;
    std::vector<call_fault> faults;
    // 0 disables it; otherwise the pwrite whose per-kind number equals it writes half its bytes.
    uint64_t short_pwrite = 0;
    // UINT64_MAX means bytes_in_use has no limit.
    uint64_t capacity = UINT64_MAX;
};

namespace {

// state_of turns the file_ops pointer handed to a slot back into its mem_fs. That works only
// because ops sits at offset 0 of a standard-layout mem_fs.
static_assert(std::is_standard_layout_v<mem_fs>);
static_assert(offsetof(mem_fs, ops) == 0);

mem_fs_state *state_of(file_ops *ops) { return reinterpret_cast<mem_fs *>(ops)->state; }

int fail(int error) {
    errno = error;
    return -1;
}

// Numbers and logs a call, then applies the stop and the injected faults:
// 0 to go on, or -1 with errno when the call must fail without effect.
int begin_call(mem_fs_state *s, mem_fs_call kind, int fd, const char *path) {
    // Log indexes start at 1 and cover every call, while nth counts only calls of this kind. Both
    // count calls that then fail.
    uint64_t index = s->log.size() + 1;
    uint64_t nth = ++s->counts[static_cast<int>(kind)];
    s->log.push_back({index, kind, fd, path != nullptr ? path : "", 0, 0});
    // The stop is checked before the faults. Once reached, it fails every later call too, and
    // stopped records that it happened.
    if (s->stop != 0 && index >= s->stop) {
        s->stopped = true;
        return fail(EIO);
    }
    for (const call_fault &f : s->faults) {
        // The first matching fault, in the order added, decides the errno. Example:
        // fail_call(mem_fs_call::pwrite, 3, EIO, true) fails the third, fourth and every later
        // pwrite.
        if (f.kind == kind && (nth == f.nth || (f.later_too && nth > f.nth))) return fail(f.error);
    }
    return 0;
}

// Records the result of the call begun last and hands it back.
template <typename T>
T end_call(mem_fs_state *s, T result) {
    // Must follow the begin_call of the same call with no other call in between, since it writes
    // into the last log entry.
    mem_fs_call_record &r = s->log.back();
    r.result = static_cast<int64_t>(result);
    // errno is read only for negative results, so it is the value set by fail or by the operation.
    r.error = result < 0 ? errno : 0;
    return result;
}

// The directory that would hold `path`: null with errno ENOTDIR when that
// names a file, ENOENT when it names nothing.
directory *dir_for(mem_fs_state *s, const std::string &path) {
    if (path.empty()) return errno = ENOENT, nullptr;
    std::string dir = dir_of(path);
    auto it = s->dirs.find(dir);
    if (it != s->dirs.end()) return &it->second;
    // Only the immediate parent must exist. Directories are registered by full path, so no other
    // ancestor is checked.
    errno = s->names.count(dir) != 0 ? ENOTDIR : ENOENT;
    return nullptr;
}

// Scans every live name, so the cost grows with the whole file system. The result is keyed by full
// path.
std::map<std::string, uint64_t> entries_of(const mem_fs_state *s, const std::string &dir) {
    std::map<std::string, uint64_t> out;
    for (const auto &[path, ino] : s->names) {
        if (dir_of(path) == dir) out.emplace(path, ino);
    }
    return out;
}

uint64_t new_inode(mem_fs_state *s, mode_t mode, bool linkable) {
    uint64_t ino = s->next_ino++;
    // The mode keeps only permission bits. nlink starts at 0, and add_name raises it when a name
    // is given.
    s->inodes[ino] = inode{mode & 07777, {}, {}, {}, 0, linkable};
    return ino;
}

int new_descriptor(mem_fs_state *s, const descriptor &d) {
    // Takes the lowest free number from FIRST_FD: with 100 and 101 open and 100 then closed, the
    // next open gets 100 again.
    int fd = FIRST_FD;
    while (s->fds.count(fd) != 0) fd++;
    s->fds[fd] = d;
    return fd;
}

descriptor *find_fd(mem_fs_state *s, int fd) {
    auto it = s->fds.find(fd);
    if (it == s->fds.end()) return errno = EBADF, nullptr;
    return &it->second;
}

// Changes the live name, the link count and the directory's pending list together. A crash image
// keeps the name only if this change falls in the kept prefix, or if the directory was fsynced
// after it.
void add_name(mem_fs_state *s, directory *d, const std::string &path, uint64_t ino) {
    s->names[path] = ino;
    s->inodes[ino].nlink++;
    d->pending.push_back({entry_change::add, path, "", ino});
}

// Readers see the new size at once, zero-filled when it grows. The pending truncate lets a crash
// keep it or lose it.
void set_size(inode &n, uint64_t length) {
    n.data.resize(length, '\0');
    n.pending.push_back({true, 0, {}, length});
}

// Bytes held by files that a name or a descriptor still reaches.
uint64_t bytes_in_use(const mem_fs_state *s) {
    // An open file is counted even after its last name goes, since writes through its descriptor
    // still grow it.
    std::set<uint64_t> open;
    for (const auto &[fd, d] : s->fds) open.insert(d.ino);
    uint64_t total = 0;
    for (const auto &[ino, n] : s->inodes) {
        if (n.nlink > 0 || open.count(ino) != 0) total += n.data.size();
    }
    return total;
}

void fill_stat(const mem_fs_state *s, struct stat *st, uint64_t ino, mode_t type, mode_t perm,
               uint64_t size, nlink_t nlink) {
    // Zeroes every field, times included, so stats are the same from run to run.
    std::memset(st, 0, sizeof *st);
    st->st_dev = DEVICE;
    st->st_ino = static_cast<ino_t>(ino);
    st->st_mode = type | perm;
    st->st_nlink = nlink;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_size = static_cast<off_t>(size);
    st->st_blksize = s->block_size;
    // Blocks are in 512-byte units, rounded up: a 513-byte file reports 2.
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

void stat_dir(const mem_fs_state *s, const directory &d, struct stat *st) {
    // A directory always reports size 0 and two links.
    fill_stat(s, st, d.ino, S_IFDIR, d.perm, 0, 2);
}

void stat_file(const mem_fs_state *s, uint64_t ino, struct stat *st) {
    const inode &n = s->inodes.at(ino);
    fill_stat(s, st, ino, S_IFREG, n.perm, n.data.size(), n.nlink);
}

// --- The operations, once the call has been numbered and let through ---

int open_tmpfile(mem_fs_state *s, const std::string &path, int flags, mode_t mode) {
    // Here path names the directory the unnamed file goes in, not the file itself.
    int access = flags & O_ACCMODE;
    if (access == O_RDONLY || (flags & O_CREAT)) return fail(EINVAL);
    auto it = s->dirs.find(path);
    if (it == s->dirs.end()) return fail(s->names.count(path) != 0 ? ENOTDIR : ENOENT);
    if (!(it->second.perm & S_IWUSR)) return fail(EACCES);
    // With O_EXCL the file can never be named by link_fd; otherwise it stays linkable until its
    // first link. The file starts with no name and nlink 0.
    uint64_t ino = new_inode(s, mode, !(flags & O_EXCL));
    return new_descriptor(s, {ino, "", false, access, 0});
}

int do_open(mem_fs_state *s, const char *path, int flags, mode_t mode) {
    if (path == nullptr) return fail(EFAULT);
    int access = flags & O_ACCMODE;
    // Both access bits set, O_ACCMODE itself, is not an access mode and fails like an unknown
    // flag.
    if ((flags & ~KNOWN_OPEN_FLAGS) != 0 || access == O_ACCMODE) return fail(EINVAL);
    std::string p = path;
    // Requires every bit of the O_TMPFILE mask, not just some of them.
    if ((flags & O_TMPFILE) == O_TMPFILE) return open_tmpfile(s, p, flags, mode);
    bool writing = access != O_RDONLY;

    // A directory opens only read-only and without create or truncate; such a descriptor serves
    // fstat, fsync of its entries and fchmod.
    auto dir_it = s->dirs.find(p);
    if (dir_it != s->dirs.end()) {
        directory &d = dir_it->second;
        if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
        if (writing || (flags & (O_CREAT | O_TRUNC))) return fail(EISDIR);
        if (!(d.perm & S_IRUSR)) return fail(EACCES);
        return new_descriptor(s, {d.ino, p, true, access, 0});
    }
    directory *d = dir_for(s, p);
    // dir_for has set errno: ENOTDIR when the parent is a file, ENOENT when it is absent.
    if (d == nullptr) return -1;
    auto name_it = s->names.find(p);
    if (name_it != s->names.end()) {
        if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
        if (flags & O_DIRECTORY) return fail(ENOTDIR);
        inode &n = s->inodes.at(name_it->second);
        bool reading = access != O_WRONLY;
        // Only owner bits are checked, since every file reports the running user as owner.
        if (reading && !(n.perm & S_IRUSR)) return fail(EACCES);
        if ((writing || (flags & O_TRUNC)) && !(n.perm & S_IWUSR)) return fail(EACCES);
        // O_TRUNC applies even to a read-only open once the write bit allows it, and it is logged
        // as a pending truncate.
        if (flags & O_TRUNC) set_size(n, 0);
        return new_descriptor(s, {name_it->second, "", false, access, 0});
    }
    // Only a missing name reaches here. The parent's write bit is checked only when creating.
    if (!(flags & O_CREAT)) return fail(ENOENT);
    if (flags & O_DIRECTORY) return fail(EINVAL);
    if (!(d->perm & S_IWUSR)) return fail(EACCES);
    uint64_t ino = new_inode(s, mode, false);
    add_name(s, d, p, ino);
    return new_descriptor(s, {ino, "", false, access, 0});
}

int do_close(mem_fs_state *s, int fd) {
    if (find_fd(s, fd) == nullptr) return -1;
    // The descriptor's flock goes with it, so closing releases its lock.
    s->fds.erase(fd);
    return 0;
}

ssize_t do_pread(mem_fs_state *s, int fd, void *buf, size_t count, off_t offset) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    if (d->access == O_WRONLY) return fail(EBADF);
    if (d->is_dir) return fail(EISDIR);
    if (offset < 0) return fail(EINVAL);
    const std::string &data = s->inodes.at(d->ino).data;
    uint64_t start = static_cast<uint64_t>(offset);
    // A read at or past the end returns 0, and one crossing the end is cut: 10 bytes at offset 95
    // of a 100-byte file return 5.
    if (start >= data.size()) return 0;
    size_t n = std::min<uint64_t>(count, data.size() - start);
    std::memcpy(buf, data.data() + start, n);
    return static_cast<ssize_t>(n);
}

ssize_t do_pwrite(mem_fs_state *s, int fd, const void *buf, size_t count, off_t offset) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    if (d->access == O_RDONLY) return fail(EBADF);
    if (offset < 0) return fail(EINVAL);
    if (count == 0) return 0;
    // counts already includes this call, so short_pwrite 0 never matches. With 3, the third pwrite
    // writes count/2 bytes; a 1-byte write becomes 0 bytes and returns 0 with no effect.
    if (s->counts[static_cast<int>(mem_fs_call::pwrite)] == s->short_pwrite) count /= 2;
    if (count == 0) return 0;
    uint64_t start = static_cast<uint64_t>(offset);
    // Written as count > MAX_FILE_SIZE - start so the sum cannot overflow.
    if (start >= MAX_FILE_SIZE || count > MAX_FILE_SIZE - start) return fail(EFBIG);
    inode &n = s->inodes.at(d->ino);
    uint64_t end = start + count;
    if (end > n.data.size()) {
        uint64_t growth = end - n.data.size();
        // Only growth is charged, so overwriting bytes inside the file never fails with ENOSPC.
        if (s->capacity != UINT64_MAX && bytes_in_use(s) + growth > s->capacity) {
            return fail(ENOSPC);
        }
        n.data.resize(end, '\0');
    }
    std::memcpy(n.data.data() + start, buf, count);
    // The pending record holds its own copy of the bytes, so a crash can replay them even after
    // later writes change data.
    n.pending.push_back({false, start, std::string(static_cast<const char *>(buf), count), 0});
    return static_cast<ssize_t>(count);
}

int do_fsync(mem_fs_state *s, int fd) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    // A directory fsync snapshots the names readers now see in that directory. It does not touch
    // any file's bytes.
    if (d->is_dir) {
        directory &dir = s->dirs.at(d->dir);
        dir.durable = entries_of(s, d->dir);
        dir.pending.clear();
    } else {
        inode &n = s->inodes.at(d->ino);
        // A file fsync makes everything written so far durable and empties the list a crash would
        // choose from.
        n.durable = n.data;
        n.pending.clear();
    }
    return 0;
}

int do_fstat(mem_fs_state *s, int fd, struct stat *st) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    if (st == nullptr) return fail(EFAULT);
    if (d->is_dir) {
        stat_dir(s, s->dirs.at(d->dir), st);
    } else {
        stat_file(s, d->ino, st);
    }
    return 0;
}

int do_mkstemp(mem_fs_state *s, char *path_template) {
    if (path_template == nullptr) return fail(EFAULT);
    size_t length = std::strlen(path_template);
    // Only the last six characters are replaced, and they must be exactly XXXXXX.
    if (length < 6 || std::strcmp(path_template + length - 6, "XXXXXX") != 0) return fail(EINVAL);
    directory *d = dir_for(s, path_template);
    if (d == nullptr) return -1;
    if (!(d->perm & S_IWUSR)) return fail(EACCES);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        // Each attempt seeds the mixer with the next counter value, so names come in the same
        // order in every run.
        choices mix{s->temp_names++};
        uint64_t bits = mix.next();
        std::string path(path_template, length - 6);
        // Six base-62 digits taken from the low end of the mixed value.
        for (int i = 0; i < 6; i++, bits /= 62) path += letters[bits % 62];
        // A taken name uses up an attempt; after 100 taken names the call fails with EEXIST.
        if (s->names.count(path) != 0 || s->dirs.count(path) != 0) continue;
        uint64_t ino = new_inode(s, 0600, false);
        add_name(s, d, path, ino);
        // The chosen name has the template's length, so it is copied back over the template in
        // place and the terminator stays where it was.
        std::memcpy(path_template, path.data(), length);
        return new_descriptor(s, {ino, "", false, O_RDWR, 0});
    }
    return fail(EEXIST);
}

int do_unlink(mem_fs_state *s, const char *path) {
    if (path == nullptr) return fail(EFAULT);
    std::string p = path;
    if (s->dirs.count(p) != 0) return fail(EISDIR);
    directory *d = dir_for(s, p);
    if (d == nullptr) return -1;
    auto it = s->names.find(p);
    if (it == s->names.end()) return fail(ENOENT);
    if (!(d->perm & S_IWUSR)) return fail(EACCES);
    // The inode stays in inodes with its bytes: open descriptors still reach it, and a crash may
    // bring the name back.
    s->inodes.at(it->second).nlink--;
    d->pending.push_back({entry_change::remove, p, "", it->second});
    s->names.erase(it);
    return 0;
}

int do_stat(mem_fs_state *s, const char *path, struct stat *st) {
    if (path == nullptr || st == nullptr) return fail(EFAULT);
    std::string p = path;
    auto dir_it = s->dirs.find(p);
    if (dir_it != s->dirs.end()) {
        stat_dir(s, dir_it->second, st);
        return 0;
    }
    // Called for its errno: a missing parent gives ENOENT, and a file in the parent's place gives
    // ENOTDIR.
    if (dir_for(s, p) == nullptr) return -1;
    auto it = s->names.find(p);
    if (it == s->names.end()) return fail(ENOENT);
    stat_file(s, it->second, st);
    return 0;
}

int do_ftruncate(mem_fs_state *s, int fd, off_t length) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    if (d->is_dir || d->access == O_RDONLY || length < 0) return fail(EINVAL);
    // A length of exactly MAX_FILE_SIZE is allowed.
    if (static_cast<uint64_t>(length) > MAX_FILE_SIZE) return fail(EFBIG);
    set_size(s->inodes.at(d->ino), static_cast<uint64_t>(length));
    return 0;
}

int do_rename(mem_fs_state *s, const char *from, const char *to) {
    if (from == nullptr || to == nullptr) return fail(EFAULT);
    std::string old_path = from;
    std::string new_path = to;
    if (s->dirs.count(old_path) != 0) return fail(EBUSY);
    directory *d = dir_for(s, old_path);
    if (d == nullptr) return -1;
    auto old_it = s->names.find(old_path);
    if (old_it == s->names.end()) return fail(ENOENT);
    if (s->dirs.count(new_path) != 0) return fail(EISDIR);
    if (dir_for(s, new_path) == nullptr) return -1;
    // Only renames within one directory are served; a different parent gives EXDEV, so each move
    // belongs to exactly one directory's pending list.
    if (dir_of(old_path) != dir_of(new_path)) return fail(EXDEV);
    if (!(d->perm & S_IWUSR)) return fail(EACCES);
    uint64_t ino = old_it->second;
    auto new_it = s->names.find(new_path);
    // Two names of one file: the system leaves both in place.
    if (new_it != s->names.end() && new_it->second == ino) return 0;
    // A replaced target loses a link but stays in inodes like an unlinked file.
    if (new_it != s->names.end()) s->inodes.at(new_it->second).nlink--;
    s->names.erase(old_it);
    s->names[new_path] = ino;
    // One move entry carries both paths, so a crash keeps the rename whole or not at all.
    d->pending.push_back({entry_change::move, new_path, old_path, ino});
    return 0;
}

int do_fchmod(mem_fs_state *s, int fd, mode_t mode) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    if (d->is_dir) {
        s->dirs.at(d->dir).perm = mode & 07777;
    } else {
        s->inodes.at(d->ino).perm = mode & 07777;
    }
    return 0;
}

int do_link_fd(mem_fs_state *s, int fd, const char *path) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    if (path == nullptr) return fail(EFAULT);
    if (d->is_dir) return fail(EPERM);
    inode &n = s->inodes.at(d->ino);
    // A file with no name can be linked only while it is a linkable O_TMPFILE file; an unlinked
    // regular file gives ENOENT.
    if (n.nlink == 0 && !n.linkable) return fail(ENOENT);
    std::string p = path;
    if (s->names.count(p) != 0 || s->dirs.count(p) != 0) return fail(EEXIST);
    directory *dir = dir_for(s, p);
    if (dir == nullptr) return -1;
    if (!(dir->perm & S_IWUSR)) return fail(EACCES);
    add_name(s, dir, p, d->ino);
    // After its first link a tmpfile is no longer linkable, so once unlinked again it cannot be
    // relinked.
    n.linkable = false;
    return 0;
}

int do_flock(mem_fs_state *s, int fd, int operation) {
    descriptor *d = find_fd(s, fd);
    if (d == nullptr) return -1;
    int kind = operation & ~LOCK_NB;
    if (kind != LOCK_SH && kind != LOCK_EX && kind != LOCK_UN) return fail(EINVAL);
    // Asking for the lock already held does nothing. Switching between shared and exclusive drops
    // the old lock first.
    if (kind == d->lock) return 0;
    // The held lock goes first, granted or not, as the system does it.
    d->lock = 0;
    if (kind == LOCK_UN) return 0;
    // Locks conflict only between descriptors on one inode: two shared locks coexist, and anything
    // involving an exclusive lock fails. A blocking request fails with EDEADLK instead of waiting
    // and a LOCK_NB one with EWOULDBLOCK; either way the descriptor is left with no lock.
    for (const auto &[other_fd, other] : s->fds) {
        if (other_fd == fd || other.ino != d->ino || other.lock == 0) continue;
        if (kind == LOCK_EX || other.lock == LOCK_EX) {
            return fail((operation & LOCK_NB) ? EWOULDBLOCK : EDEADLK);
        }
    }
    d->lock = kind;
    return 0;
}

// --- The slots: number the call, apply stop and faults, run it, log it ---

int slot_open(file_ops *ops, const char *path, int flags, mode_t mode) {
    mem_fs_state *s = state_of(ops);
    // Every slot has this shape: a call refused by begin_call logs -1 with its errno and has no
    // effect; otherwise the operation runs and its result is logged.
    if (begin_call(s, mem_fs_call::open, -1, path) != 0) return end_call(s, -1);
    return end_call(s, do_open(s, path, flags, mode));
}

int slot_close(file_ops *ops, int fd) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::close, fd, nullptr) != 0) return end_call(s, -1);
    return end_call(s, do_close(s, fd));
}

ssize_t slot_pread(file_ops *ops, int fd, void *buf, size_t count, off_t offset) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::pread, fd, nullptr) != 0) return end_call<ssize_t>(s, -1);
    return end_call(s, do_pread(s, fd, buf, count, offset));
}

ssize_t slot_pwrite(file_ops *ops, int fd, const void *buf, size_t count, off_t offset) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::pwrite, fd, nullptr) != 0) return end_call<ssize_t>(s, -1);
    return end_call(s, do_pwrite(s, fd, buf, count, offset));
}

int slot_fsync(file_ops *ops, int fd) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::fsync, fd, nullptr) != 0) return end_call(s, -1);
    return end_call(s, do_fsync(s, fd));
}

int slot_fstat(file_ops *ops, int fd, struct stat *st) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::fstat, fd, nullptr) != 0) return end_call(s, -1);
    return end_call(s, do_fstat(s, fd, st));
}

int slot_mkstemp(file_ops *ops, char *path_template) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::mkstemp, -1, path_template) != 0) return end_call(s, -1);
    return end_call(s, do_mkstemp(s, path_template));
}

int slot_unlink(file_ops *ops, const char *path) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::unlink, -1, path) != 0) return end_call(s, -1);
    return end_call(s, do_unlink(s, path));
}

int slot_stat(file_ops *ops, const char *path, struct stat *st) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::stat, -1, path) != 0) return end_call(s, -1);
    return end_call(s, do_stat(s, path, st));
}

int slot_ftruncate(file_ops *ops, int fd, off_t length) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::ftruncate, fd, nullptr) != 0) return end_call(s, -1);
    return end_call(s, do_ftruncate(s, fd, length));
}

int slot_rename(file_ops *ops, const char *from, const char *to) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::rename, -1, from) != 0) return end_call(s, -1);
    return end_call(s, do_rename(s, from, to));
}

int slot_fchmod(file_ops *ops, int fd, mode_t mode) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::fchmod, fd, nullptr) != 0) return end_call(s, -1);
    return end_call(s, do_fchmod(s, fd, mode));
}

int slot_link_fd(file_ops *ops, int fd, const char *path) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::link_fd, fd, path) != 0) return end_call(s, -1);
    return end_call(s, do_link_fd(s, fd, path));
}

int slot_flock(file_ops *ops, int fd, int operation) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::flock, fd, nullptr) != 0) return end_call(s, -1);
    return end_call(s, do_flock(s, fd, operation));
}

int slot_lstat(file_ops *ops, const char *path, struct stat *st) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::lstat, -1, path) != 0) return end_call(s, -1);
    // lstat behaves exactly like stat, since no path is a symbolic link.
    return end_call(s, do_stat(s, path, st));
}

// Ownership never changes: asking for the current owner succeeds, any other uid gives EPERM, and
// the group is ignored.
int slot_fchown(file_ops *ops, int fd, uid_t owner, gid_t) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::fchown, fd, nullptr) != 0) return end_call(s, -1);
    struct stat st;
    if (do_fstat(s, fd, &st) != 0) return end_call(s, -1);
    return end_call(s, owner == st.st_uid ? 0 : fail(EPERM));
}

// No path is a symbolic link. An existing path gives EINVAL, a missing one stat's errno, and the
// buffer is never written.
ssize_t slot_readlink(file_ops *ops, const char *path, char *, size_t) {
    mem_fs_state *s = state_of(ops);
    if (begin_call(s, mem_fs_call::readlink, -1, path) != 0) return end_call<ssize_t>(s, -1);
    struct stat st;
    if (do_stat(s, path, &st) != 0) return end_call<ssize_t>(s, -1);
    return end_call<ssize_t>(s, fail(EINVAL));
}

// --- Crash images ---

// Applies a pending write to `bytes`: all of it, or only the 512-byte sectors
// (counted from the start of the file) that `torn` picks.
void apply_write(std::string &bytes, const pending_change &w, choices *torn) {
    // Example: 30 bytes at offset 500 form the pieces [500,512) and [512,530); a torn write keeps
    // or drops each piece by its own coin.
    uint64_t end = w.offset + w.bytes.size();
    for (uint64_t at = w.offset; at < end;) {
        uint64_t piece_end = std::min(end, (at / SECTOR + 1) * SECTOR);
        if (torn == nullptr || torn->below(2) == 1) {
            // A kept piece past the current end grows the file, zero-filling any dropped piece
            // before it.
            if (bytes.size() < piece_end) bytes.resize(piece_end, '\0');
            bytes.replace(at, piece_end - at, w.bytes, at - w.offset, piece_end - at);
        }
        at = piece_end;
    }
}

// The bytes of a file after the crash: its durable bytes and the pending
// changes that `mode` (and `pick`) keep.
std::string crashed_bytes(const inode &n, mem_fs_crash mode, choices *pick) {
    std::string bytes = n.durable;
    // keep_all_pending applies every change whole. random flips a coin for each truncate and picks
    // drop, whole or torn for each write.
    if (mode == mem_fs_crash::drop_all_pending) return bytes;
    // Changes replay in call order, so a kept truncate after a write cuts it, and a kept write
    // after a truncate lands on the truncated bytes.
    for (const pending_change &c : n.pending) {
        bool random = mode == mem_fs_crash::random;
        if (c.truncate) {
            if (!random || pick->below(2) == 1) bytes.resize(c.length, '\0');
            continue;
        }
        uint64_t how = random ? pick->below(3) : 1;  // 0 dropped, 1 whole, 2 torn
        if (how != 0) apply_write(bytes, c, how == 2 ? pick : nullptr);
    }
    return bytes;
}

// The entries of a directory after the crash: its durable entries and a
// prefix of its pending changes.
std::map<std::string, uint64_t> crashed_entries(const directory &d, mem_fs_crash mode,
                                                choices *pick) {
    // Only a prefix is kept, never a scattered subset: with 3 pending changes, random keeps 0 to 3
    // of them from the front. drop_all_pending keeps none.
    std::map<std::string, uint64_t> entries = d.durable;
    size_t keep = 0;
    if (mode == mem_fs_crash::keep_all_pending) keep = d.pending.size();
    if (mode == mem_fs_crash::random) keep = pick->below(d.pending.size() + 1);
    for (size_t i = 0; i < keep; i++) {
        const entry_change &c = d.pending[i];
        if (c.kind == entry_change::remove) entries.erase(c.name);
        if (c.kind == entry_change::move) entries.erase(c.from);
        // add and move both set name to the inode; a move has first erased from.
        if (c.kind != entry_change::remove) entries[c.name] = c.ino;
    }
    return entries;
}

}  // namespace

// ops starts as a copy of the posix table, so any slot not set below keeps the posix function.
mem_fs::mem_fs() : ops(*posix_file_ops()), state(new mem_fs_state) {
    ops.open = slot_open;
    ops.close = slot_close;
    ops.pread = slot_pread;
    ops.pwrite = slot_pwrite;
    ops.fsync = slot_fsync;
    ops.fstat = slot_fstat;
    ops.mkstemp = slot_mkstemp;
    ops.unlink = slot_unlink;
    ops.stat = slot_stat;
    ops.ftruncate = slot_ftruncate;
    ops.rename = slot_rename;
    ops.fchmod = slot_fchmod;
    ops.link_fd = slot_link_fd;
    ops.flock = slot_flock;
    ops.lstat = slot_lstat;
    ops.fchown = slot_fchown;
    ops.readlink = slot_readlink;
    // The pool moves one page per call on this table.
    ops.preadv = nullptr;
    ops.pwritev = nullptr;
}

mem_fs::~mem_fs() { delete state; }

int mem_fs::add_dir(const std::string &path, mode_t mode) {
    if (state->dirs.count(path) != 0 || state->names.count(path) != 0) return fail(EEXIST);
    // An added directory is durable at once and sits in no parent's pending list, so every crash
    // image keeps it. Its parent is not checked.
    state->dirs[path] = directory{state->next_ino++, mode & 07777, {}, {}};
    return 0;
}

int mem_fs::put_file(const std::string &path, const std::string &bytes, mode_t mode) {
    if (state->dirs.count(path) != 0) return fail(EISDIR);
    directory *d = dir_for(state, path);
    if (d == nullptr) return -1;
    auto it = state->names.find(path);
    // An existing name keeps its inode and mode; only its bytes change.
    uint64_t ino = it != state->names.end() ? it->second : new_inode(state, mode, false);
    if (it == state->names.end()) add_name(state, d, path, ino);
    inode &n = state->inodes.at(ino);
    // The bytes become durable at once, and any earlier pending changes are dropped.
    n.data = n.durable = bytes;
    n.pending.clear();
    // The name is made durable the only consistent way: with the whole directory.
    d->durable = entries_of(state, dir_of(path));
    d->pending.clear();
    return 0;
}

// What readers see now, fsynced or not; durable_contents gives what a crash is sure to keep.
std::optional<std::string> mem_fs::contents(const std::string &path) const {
    auto it = state->names.find(path);
    if (it == state->names.end()) return std::nullopt;
    return state->inodes.at(it->second).data;
}

std::optional<std::string> mem_fs::durable_contents(const std::string &path) const {
    auto it = state->names.find(path);
    if (it == state->names.end()) return std::nullopt;
    return state->inodes.at(it->second).durable;
}

std::vector<std::string> mem_fs::list(const std::string &dir) const {
    std::vector<std::string> out;
    // Base names in byte order; an unknown directory gives an empty list.
    if (state->dirs.count(dir) == 0) return out;
    for (const auto &[path, ino] : entries_of(state, dir)) out.push_back(base_of(path));
    return out;
}

bool mem_fs::exists(const std::string &path) const {
    return state->names.count(path) != 0 || state->dirs.count(path) != 0;
}

size_t mem_fs::open_descriptors() const { return state->fds.size(); }

void mem_fs::set_block_size(blksize_t size) { state->block_size = size; }

// Counted by log index: stop_at(5) lets calls 1 to 4 through and fails the fifth and every call
// after it.
void mem_fs::stop_at(uint64_t n) { state->stop = n; }

bool mem_fs::stopped() const { return state->stopped; }

std::unique_ptr<mem_fs> mem_fs::crash_image(uint64_t seed, mem_fs_crash mode) const {
    // The image is a fresh mem_fs. Only directories, names and bytes carry over; descriptors,
    // locks, the log, counts and faults do not.
    auto image = std::make_unique<mem_fs>();
    mem_fs_state *to = image->state;
    to->block_size = state->block_size;
    to->next_ino = state->next_ino;
    // One generator serves every directory and then every file, in map order, so the same state,
    // seed and mode always give the same image.
    choices pick{seed};
    for (const auto &[path, d] : state->dirs) {
        std::map<std::string, uint64_t> entries = crashed_entries(d, mode, &pick);
        for (const auto &[name, ino] : entries) to->names[name] = ino;
        to->dirs[path] = directory{d.ino, d.perm, std::move(entries), {}};
    }
    // Inodes are rebuilt only for names that survived. A file with several surviving names is
    // built once and gets one link per name: two surviving names of inode 7 give nlink 2.
    for (const auto &[name, ino] : to->names) {
        auto [it, fresh] = to->inodes.try_emplace(ino);
        if (fresh) {
            const inode &n = state->inodes.at(ino);
            it->second.perm = n.perm;
            // The crashed bytes serve as both data and durable in the image, with nothing pending.
            it->second.data = it->second.durable = crashed_bytes(n, mode, &pick);
            it->second.linkable = false;
            it->second.nlink = 0;
        }
        it->second.nlink++;
    }
    return image;
}

uint64_t mem_fs::calls() const { return state->log.size(); }

// Calls of this kind begun so far, failed ones included.
uint64_t mem_fs::calls(mem_fs_call kind) const { return state->counts[static_cast<int>(kind)]; }

const std::vector<mem_fs_call_record> &mem_fs::log() const { return state->log; }

// Log indexes of every fsync, on files and directories alike, in call order.
std::vector<uint64_t> mem_fs::fsync_calls() const {
    std::vector<uint64_t> out;
    for (const mem_fs_call_record &r : state->log) {
        if (r.kind == mem_fs_call::fsync) out.push_back(r.index);
    }
    return out;
}

// Faults accumulate until clear_faults. When two match one call, the one added first decides the
// errno.
void mem_fs::fail_call(mem_fs_call kind, uint64_t nth, int error, bool later_too) {
    state->faults.push_back({kind, nth, error, later_too});
}

// Holds one number at a time: a second call replaces it, and 0 turns it off.
void mem_fs::short_pwrite_at(uint64_t nth) { state->short_pwrite = nth; }

void mem_fs::set_capacity(uint64_t bytes) { state->capacity = bytes; }

// stopped keeps its value.
void mem_fs::clear_faults() {
    state->faults.clear();
    state->short_pwrite = 0;
    state->capacity = UINT64_MAX;
    state->stop = 0;
}

// Returns the log index of the first pwrite after an fsync on the descriptor from the latest open
// of path, or 0 when there is none. An fsync on any descriptor counts, and a later open of path
// switches to that open's descriptor.
uint64_t first_write_after_fsync(const std::vector<mem_fs_call_record> &log,
                                 const std::string &path) {
    int fd = -1;
    bool synced = false;
    for (const mem_fs_call_record &r : log) {
        if (r.kind == mem_fs_call::open && r.path == path) fd = static_cast<int>(r.result);
        if (r.kind == mem_fs_call::fsync) synced = true;
        if (synced && r.kind == mem_fs_call::pwrite && r.fd == fd) return r.index;
    }
    return 0;
}
