// Tests of the in-memory file system the crash tests run on: what readers see,
// names and descriptors, locks, the crash images, the power cut at a chosen
// call, and the injected faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "tests/support/mem_fs.h"

namespace {

// Read-write with creation but without O_EXCL, so opening an existing name again gives another
// descriptor on the same file rather than an error.
constexpr int CREATE = O_RDWR | O_CREAT;

// A file system with the directory "/d", and short forms of the table's calls.
struct disk {
    // Every helper path and most test paths sit under "/d", so each disk starts with that
    // directory already made.
    disk() { EXPECT_EQ(fs.add_dir("/d"), 0); }

    // Each call passes the table to itself as its first argument; the mode only matters when the
    // flags create a file.
    int open(const std::string &path, int flags, mode_t mode = 0644) {
        return t->open(t, path.c_str(), flags, mode);
    }
    // Positional write of the whole string at `offset`; it returns the byte count or -1, and moves
    // no file position, so calls may come in any order.
    ssize_t write(int fd, const std::string &bytes, off_t offset) {
        return t->pwrite(t, fd, bytes.data(), bytes.size(), offset);
    }
    // Up to `count` bytes at `offset`, or "<error>" when pread fails.
    std::string read(int fd, off_t offset, size_t count) {
        // The buffer starts as `count` zeros and is cut to what pread returned, so a read near the
        // end gives a shorter string: on a 6-byte file, offset 4 and count 10 give "ef".
        std::string out(count, '\0');
        ssize_t n = t->pread(t, fd, out.data(), count, offset);
        if (n < 0) return "<error>";
        out.resize(static_cast<size_t>(n));
        return out;
    }
    // A failed fstat is recorded as a test failure and gives back the zeroed struct.
    struct stat fstat(int fd) {
        struct stat st {};
        EXPECT_EQ(t->fstat(t, fd, &st), 0);
        return st;
    }
    int fsync(int fd) { return t->fsync(t, fd); }
    // Opens a new descriptor on "/d" for each sync and leaves it open, so open_descriptors()
    // counts it afterwards.
    int sync_dir() { return fsync(open("/d", O_RDONLY | O_DIRECTORY)); }
    // A new file holding `bytes`, not synced; returns its descriptor.
    int create_file(const std::string &path, const std::string &bytes) {
        int fd = open(path, CREATE);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes, 0), static_cast<ssize_t>(bytes.size()));
        return fd;
    }

    // Members start in the order they are declared, so `fs` is built before `t` takes its table;
    // swapping the two lines would call table() on an unbuilt object.
    mem_fs fs;
    file_ops *t = fs.table();
};

// Each test gets a fresh disk with "/d", and its body can call the helpers without a prefix.
class MemFs : public ::testing::Test, protected disk {};

// Expects -1 with `error` from a call.
#define EXPECT_FAILS(call, error)  \
    do {                           \
        errno = 0;                 \
        EXPECT_EQ((call), -1);     \
        EXPECT_EQ(errno, (error)); \
    } while (0)

// ---- What readers see ----

struct content_step {
    // Picks the field that counts: `offset` and `bytes` for a write, `length` for a truncate.
    bool truncate;
    off_t offset;  // of a write
    std::string bytes;
    off_t length;  // of a truncate
};

// A write step; the truncate length stays 0 and is never read.
content_step wr(off_t offset, std::string bytes) { return {false, offset, std::move(bytes), 0}; }
// A truncate step; its offset and bytes are never read.
content_step tr(off_t length) { return {true, 0, {}, length}; }

// Each case runs its steps on a file of its own, then checks the result through four views: pread,
// the helper's contents, fstat and stat by path. For "overwrite across the end", "abc" and then
// "XYZ" at offset 2 give "ab" + "XYZ" = "abXYZ", size 5; for "write after a truncate", "abcdef"
// cut to 0 and then "x" at 1 gives "\0x".
TEST_F(MemFs, WritesAndTruncatesGiveTheBytesAndSizeReadersSee) {
    using namespace std::string_literals;
    struct content_case {
        const char *name;
        std::vector<content_step> steps;
        std::string expected;
    } cases[] = {
        {"one write", {wr(0, "abc")}, "abc"},
        {"overwrite inside", {wr(0, "abcd"), wr(1, "XY")}, "aXYd"},
        {"overwrite across the end", {wr(0, "abc"), wr(2, "XYZ")}, "abXYZ"},
        {"write past the end leaves zeros", {wr(4, "ab")}, "\0\0\0\0ab"s},
        {"truncate shortens", {wr(0, "abcdef"), tr(3)}, "abc"},
        {"truncate lengthens with zeros", {wr(0, "ab"), tr(4)}, "ab\0\0"s},
        {"shorten then lengthen loses the bytes", {wr(0, "abcdef"), tr(2), tr(4)}, "ab\0\0"s},
        {"write after a truncate", {wr(0, "abcdef"), tr(0), wr(1, "x")}, "\0x"s},
        {"empty write changes nothing", {wr(0, "ab"), wr(9, "")}, "ab"},
    };
    // All cases share one file system, so each needs its own name; the case name serves as the
    // file name, spaces included.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/d/") + c.name;
        int fd = open(path, CREATE);
        ASSERT_GE(fd, 0);
        for (const content_step &s : c.steps) {
            if (s.truncate) {
                EXPECT_EQ(t->ftruncate(t, fd, s.length), 0);
            } else {
                EXPECT_EQ(write(fd, s.bytes, s.offset), static_cast<ssize_t>(s.bytes.size()));
            }
        }
        // 100 bytes covers the longest expected content (6 bytes), so a short read here means the
        // file is shorter.
        EXPECT_EQ(read(fd, 0, 100), c.expected);
        EXPECT_EQ(fs.contents(path), c.expected);
        // The size must match the bytes exactly, so a lengthening truncate counts its zeros: "ab"
        // then tr(4) gives size 4.
        EXPECT_EQ(fstat(fd).st_size, static_cast<off_t>(c.expected.size()));
        struct stat st {};
        EXPECT_EQ(t->stat(t, path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.expected.size()));
        // Closing each file keeps the number of open descriptors from growing from one case to the
        // next.
        EXPECT_EQ(t->close(t, fd), 0);
    }
}

// Reads that start at or beyond the end return 0 bytes rather than an error, so read() gives ""
// instead of "<error>".
TEST_F(MemFs, ReadsStopAtTheEnd) {
    int fd = create_file("/d/f", "abcdef");
    EXPECT_EQ(read(fd, 4, 10), "ef");
    EXPECT_EQ(read(fd, 6, 10), "");
    EXPECT_EQ(read(fd, 100, 10), "");
}

// The helper's default mode of 0644 and add_dir's 0755 show up with their type bits. Each file
// gets its own inode number while all share one device. The block size starts at 4096, and
// set_block_size changes what both fstat and stat report for files that already exist.
TEST_F(MemFs, StatReportsTypeModeInodeDeviceLinksAndBlockSize) {
    int a = create_file("/d/a", "12345");
    int b = open("/d/b", CREATE, 0600);
    struct stat sa = fstat(a), sb = fstat(b), sd{};
    ASSERT_EQ(t->stat(t, "/d", &sd), 0);
    EXPECT_EQ(sa.st_mode, S_IFREG | 0644);
    EXPECT_EQ(sb.st_mode, S_IFREG | 0600);
    EXPECT_EQ(sd.st_mode, S_IFDIR | 0755);
    EXPECT_NE(sa.st_ino, sb.st_ino);
    EXPECT_NE(sa.st_ino, sd.st_ino);
    EXPECT_EQ(sa.st_dev, sb.st_dev);
    EXPECT_EQ(sa.st_dev, sd.st_dev);
    EXPECT_EQ(sa.st_nlink, 1u);
    EXPECT_EQ(sa.st_size, 5);
    EXPECT_EQ(sa.st_blksize, 4096);
    // The new size applies to the file opened before the change, through its descriptor and by
    // name alike.
    fs.set_block_size(65536);
    EXPECT_EQ(fstat(a).st_blksize, 65536);
    struct stat by_name {};
    ASSERT_EQ(t->stat(t, "/d/a", &by_name), 0);
    EXPECT_EQ(by_name.st_ino, sa.st_ino);
    EXPECT_EQ(by_name.st_blksize, 65536);
}

// The mode check applies to later opens only: after 0444 a read-write open fails with EACCES,
// while a read-only open and writes through the old descriptor still work.
TEST_F(MemFs, FchmodChangesTheModeAndTheRightToOpenForWriting) {
    int fd = create_file("/d/f", "x");
    ASSERT_EQ(t->fchmod(t, fd, 0444), 0);
    EXPECT_EQ(fstat(fd).st_mode, S_IFREG | 0444);
    EXPECT_FAILS(open("/d/f", O_RDWR), EACCES);
    EXPECT_GE(open("/d/f", O_RDONLY), 0);
    // The descriptor opened before keeps its right to write.
    EXPECT_EQ(write(fd, "y", 0), 1);
}

// ---- Opening ----

TEST(MemFsOpen, ResultsAndErrorsAreTheSystemsAndAFailedOpenChangesNothing) {
    // `error` is 0 when the open must return a descriptor. The table shows the order in which
    // checks are expected to apply: on "/d", O_CREAT|O_EXCL gives EEXIST rather than EISDIR;
    // O_TMPFILE needs write access, so with O_RDONLY it gives EINVAL; O_APPEND, O_SYNC and the
    // access mode O_ACCMODE are refused with EINVAL.
    struct open_case {
        const char *path;
        int flags;
        int error;  // 0 for a descriptor
    } cases[] = {
        {"/d/f", O_RDWR, 0},
        {"/d/f", O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0},
        {"/d/new", O_WRONLY | O_CREAT | O_EXCL, 0},
        {"/d", O_RDONLY, 0},
        {"/d", O_RDONLY | O_DIRECTORY, 0},
        {"/d", O_RDWR | O_TMPFILE, 0},
        {"/d/missing", O_RDWR, ENOENT},
        {"/nodir/f", O_RDWR | O_CREAT, ENOENT},
        {"/d/f/x", O_RDWR | O_CREAT, ENOTDIR},
        {"/d/f", O_RDWR | O_CREAT | O_EXCL, EEXIST},
        {"/d", O_RDWR, EISDIR},
        {"/d", O_WRONLY, EISDIR},
        {"/d", O_RDONLY | O_CREAT, EISDIR},
        {"/d", O_RDONLY | O_TRUNC, EISDIR},
        {"/d", O_RDONLY | O_CREAT | O_EXCL, EEXIST},
        {"/d/f", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"/d", O_RDONLY | O_TMPFILE, EINVAL},
        {"/d/f", O_RDWR | O_TMPFILE, ENOTDIR},
        {"/nodir", O_RDWR | O_TMPFILE, ENOENT},
        {"/d/ro", O_RDWR, EACCES},
        {"/d/ro", O_WRONLY, EACCES},
        {"/d/ro", O_RDONLY | O_TRUNC, EACCES},
        {"/d/ro", O_RDONLY, 0},
        {"/d/wo", O_RDONLY, EACCES},
        {"/d/wo", O_WRONLY, 0},
        {"/rodir/new", O_RDWR | O_CREAT, EACCES},
        {"/rodir", O_RDWR | O_TMPFILE, EACCES},
        {"/d/f", O_RDWR | O_APPEND, EINVAL},
        {"/d/f", O_RDWR | O_SYNC, EINVAL},
        {"/d/f", O_ACCMODE, EINVAL},
        {"", O_RDONLY, ENOENT},
    };
    // Each case gets a fresh file system, so a file one case creates cannot make a later case fail
    // with EEXIST.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        mem_fs fs;
        // "/rodir" (0555) refuses new names, "/d/ro" (0444) refuses writing and "/d/wo" (0200)
        // refuses reading; these make the EACCES cases.
        ASSERT_EQ(fs.add_dir("/d"), 0);
        ASSERT_EQ(fs.add_dir("/rodir", 0555), 0);
        ASSERT_EQ(fs.put_file("/d/f", "abc"), 0);
        ASSERT_EQ(fs.put_file("/d/ro", "r", 0444), 0);
        ASSERT_EQ(fs.put_file("/d/wo", "w", 0200), 0);
        file_ops *t = fs.table();
        // errno is cleared so that a value left over from an earlier call cannot make the failure
        // check pass.
        errno = 0;
        int fd = t->open(t, c.path, c.flags, 0644);
        if (c.error == 0) {
            EXPECT_GE(fd, 0);
            // A successful open holds exactly one descriptor, since nothing else is open in this
            // fresh file system.
            EXPECT_EQ(fs.open_descriptors(), 1u);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            // A failed open must leave no descriptor, no new name and no truncation: the O_TRUNC
            // cases on "/d" and "/d/ro" must leave "/d/f" as "abc".
            EXPECT_EQ(fs.open_descriptors(), 0u);
            EXPECT_EQ(fs.list("/d"), (std::vector<std::string>{"f", "ro", "wo"}));
            EXPECT_EQ(fs.contents("/d/f"), "abc");
        }
    }
}

// O_TRUNC empties the file at once rather than on the first write, and list() gives names in
// sorted order.
TEST_F(MemFs, TruncatingOpenEmptiesAndCreatingOpenAddsAName) {
    create_file("/d/f", "abc");
    int fd = open("/d/f", O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs.contents("/d/f"), "");
    ASSERT_GE(open("/d/g", O_WRONLY | O_CREAT, 0640), 0);
    EXPECT_EQ(fs.list("/d"), (std::vector<std::string>{"f", "g"}));
    // Creation ignores the new file's own mode: the descriptor may write.
    int ro = open("/d/h", O_RDWR | O_CREAT, 0444);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(write(ro, "x", 0), 1);
}

// With a, b and then c the numbers are 100, 101 and then 100 again, not 102, because the lowest
// free number is taken.
TEST_F(MemFs, DescriptorsStartAt100AndTheLowestFreeIsReused) {
    int a = open("/d/a", CREATE);
    int b = open("/d/b", CREATE);
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 101);
    ASSERT_EQ(t->close(t, a), 0);
    EXPECT_EQ(open("/d/c", CREATE), 100);
}

// Descriptor numbers here run from 100 for `fd` to 104 for `closed`. Every case must fail, so no
// call opens a descriptor that could take 104 again, and "/d/f" and the name list must stay as
// they were. The errors follow the system: ftruncate on a read-only descriptor gives EINVAL rather
// than EBADF; pwrite on the read-only directory descriptor gives EBADF while pread gives EISDIR;
// an offset of 2^40 gives EFBIG.
TEST_F(MemFs, CallsOnBadOrUnfitDescriptorsFailAsTheSystemsDo) {
    int fd = create_file("/d/f", "abc");
    int ro = open("/d/f", O_RDONLY);
    int wo = open("/d/f", O_WRONLY);
    int dir = open("/d", O_RDONLY);
    int closed = open("/d/g", CREATE);
    ASSERT_EQ(t->close(t, closed), 0);
    char byte = 0;
    struct stat st {};
    struct descriptor_case {
        const char *name;
        // int64_t holds both the int results and the ssize_t results of pread and pwrite.
        std::function<int64_t()> call;
        int error;
    } cases[] = {
        {"close closed", [&] { return t->close(t, closed); }, EBADF},
        {"pread closed", [&] { return t->pread(t, closed, &byte, 1, 0); }, EBADF},
        {"pwrite closed", [&] { return t->pwrite(t, closed, "x", 1, 0); }, EBADF},
        {"fsync closed", [&] { return t->fsync(t, closed); }, EBADF},
        {"fstat closed", [&] { return t->fstat(t, closed, &st); }, EBADF},
        {"ftruncate closed", [&] { return t->ftruncate(t, closed, 0); }, EBADF},
        {"fchmod closed", [&] { return t->fchmod(t, closed, 0600); }, EBADF},
        {"link_fd closed", [&] { return t->link_fd(t, closed, "/d/n"); }, EBADF},
        {"flock closed", [&] { return t->flock(t, closed, LOCK_SH); }, EBADF},
        {"pwrite read-only", [&] { return t->pwrite(t, ro, "x", 1, 0); }, EBADF},
        {"pread write-only", [&] { return t->pread(t, wo, &byte, 1, 0); }, EBADF},
        {"ftruncate read-only", [&] { return t->ftruncate(t, ro, 0); }, EINVAL},
        {"ftruncate negative", [&] { return t->ftruncate(t, fd, -1); }, EINVAL},
        {"pread negative", [&] { return t->pread(t, fd, &byte, 1, -1); }, EINVAL},
        {"pwrite negative", [&] { return t->pwrite(t, fd, "x", 1, -1); }, EINVAL},
        {"pwrite far", [&] { return t->pwrite(t, fd, "x", 1, off_t{1} << 40); }, EFBIG},
        {"pread directory", [&] { return t->pread(t, dir, &byte, 1, 0); }, EISDIR},
        {"pwrite directory", [&] { return t->pwrite(t, dir, "x", 1, 0); }, EBADF},
        {"ftruncate directory", [&] { return t->ftruncate(t, dir, 0); }, EINVAL},
        {"link_fd directory", [&] { return t->link_fd(t, dir, "/d/n"); }, EPERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The file contents and both names are checked after each case, so a failing call that
        // changed something shows up in the case that did it.
        EXPECT_FAILS(c.call(), c.error);
        EXPECT_EQ(fs.contents("/d/f"), "abc");
        EXPECT_EQ(fs.list("/d"), (std::vector<std::string>{"f", "g"}));
    }
}

// ---- Names ----

TEST_F(MemFs, RenameReplacesTheTargetWhoseOpenDescriptorStillReadsIt) {
    // After the rename, "/d/b" names a's inode, while b's descriptor still reads the replaced
    // inode, whose link count has fallen to 0.
    int a = create_file("/d/a", "new");
    int b = create_file("/d/b", "old");
    ASSERT_EQ(t->rename(t, "/d/a", "/d/b"), 0);
    EXPECT_EQ(fs.list("/d"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(fs.contents("/d/b"), "new");
    EXPECT_EQ(read(b, 0, 10), "old");
    EXPECT_EQ(fstat(b).st_nlink, 0u);
    EXPECT_EQ(fstat(a).st_nlink, 1u);
    // Writing through the renamed file's descriptor shows under its new name.
    EXPECT_EQ(write(a, "N", 0), 1);
    EXPECT_EQ(fs.contents("/d/b"), "New");
}

// The unlinked inode stays readable and writable through its descriptor, with link count 0, while
// contents() by name finds nothing.
TEST_F(MemFs, UnlinkRemovesTheNameWhileTheOpenFileLives) {
    int fd = create_file("/d/f", "abc");
    ASSERT_EQ(t->unlink(t, "/d/f"), 0);
    EXPECT_FALSE(fs.exists("/d/f"));
    EXPECT_EQ(fs.contents("/d/f"), std::nullopt);
    EXPECT_EQ(read(fd, 0, 10), "abc");
    EXPECT_EQ(write(fd, "X", 0), 1);
    EXPECT_EQ(read(fd, 0, 10), "Xbc");
    EXPECT_EQ(fstat(fd).st_nlink, 0u);
    // A new file may take the name; the old one stays apart.
    int again = create_file("/d/f", "zz");
    // The new file at the old name is a different inode, and writes to either one leave the other
    // alone.
    EXPECT_NE(fstat(again).st_ino, fstat(fd).st_ino);
    EXPECT_EQ(read(fd, 0, 10), "Xbc");
}

// Each failing call must set its error and change nothing. Renames are only taken within one
// directory (EXDEV across them), directories cannot be renamed (EBUSY), and renaming a name onto
// itself succeeds and changes nothing.
TEST_F(MemFs, RenameAndUnlinkErrorsChangeNothing) {
    ASSERT_EQ(fs.add_dir("/e"), 0);
    ASSERT_EQ(fs.add_dir("/rodir", 0555), 0);
    ASSERT_EQ(fs.put_file("/rodir/x", "x"), 0);
    create_file("/d/a", "A");
    create_file("/d/b", "B");
    struct name_case {
        const char *name;
        std::function<int()> call;
        // Only "rename onto itself" uses 0 here.
        int error;  // 0 for success with no change
    } cases[] = {
        {"rename missing", [&] { return t->rename(t, "/d/none", "/d/b"); }, ENOENT},
        {"rename to missing directory", [&] { return t->rename(t, "/d/a", "/none/a"); }, ENOENT},
        {"rename to below a file", [&] { return t->rename(t, "/d/a", "/d/b/a"); }, ENOTDIR},
        {"rename between directories", [&] { return t->rename(t, "/d/a", "/e/a"); }, EXDEV},
        {"rename onto a directory", [&] { return t->rename(t, "/d/a", "/d"); }, EISDIR},
        {"rename a directory", [&] { return t->rename(t, "/e", "/f"); }, EBUSY},
        {"rename in read-only directory", [&] { return t->rename(t, "/rodir/x", "/rodir/y"); },
         EACCES},
        {"rename onto itself", [&] { return t->rename(t, "/d/a", "/d/a"); }, 0},
        {"unlink missing", [&] { return t->unlink(t, "/d/none"); }, ENOENT},
        {"unlink in missing directory", [&] { return t->unlink(t, "/none/a"); }, ENOENT},
        {"unlink a directory", [&] { return t->unlink(t, "/d"); }, EISDIR},
        {"unlink in read-only directory", [&] { return t->unlink(t, "/rodir/x"); }, EACCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == 0) {
            EXPECT_EQ(c.call(), 0);
        } else {
            EXPECT_FAILS(c.call(), c.error);
        }
        // Checked after every case, so an earlier case that changed a name would make every later
        // case fail too.
        EXPECT_EQ(fs.list("/d"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(fs.contents("/d/a"), "A");
        EXPECT_EQ(fs.contents("/rodir/x"), "x");
    }
}

// When both names are links of one inode, the rename does nothing: both names remain and the link
// count stays 2.
TEST_F(MemFs, RenameBetweenTwoNamesOfOneFileLeavesBoth) {
    int fd = create_file("/d/a", "A");
    ASSERT_EQ(t->link_fd(t, fd, "/d/b"), 0);
    ASSERT_EQ(t->rename(t, "/d/a", "/d/b"), 0);
    EXPECT_EQ(fs.list("/d"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fstat(fd).st_nlink, 2u);
}

// An O_TMPFILE file takes its mode from open, holds data with link count 0 and no name, and gets
// its first name from link_fd. After that it may take more names, each raising the count. Linking
// to a taken name fails with EEXIST, including "/d" itself, and a path into an absent directory
// fails with ENOENT.
TEST_F(MemFs, TmpfileHasNoNameUntilLinked) {
    int fd = open("/d", O_RDWR | O_TMPFILE, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "hidden", 0), 6);
    EXPECT_EQ(fs.list("/d"), std::vector<std::string>{});
    EXPECT_EQ(fstat(fd).st_nlink, 0u);
    EXPECT_EQ(fstat(fd).st_mode, S_IFREG | 0600);
    ASSERT_EQ(t->link_fd(t, fd, "/d/shown"), 0);
    EXPECT_EQ(fs.contents("/d/shown"), "hidden");
    EXPECT_EQ(fstat(fd).st_nlink, 1u);
    // A named file takes further names, never an existing one.
    EXPECT_EQ(t->link_fd(t, fd, "/d/again"), 0);
    EXPECT_EQ(fstat(fd).st_nlink, 2u);
    EXPECT_FAILS(t->link_fd(t, fd, "/d/shown"), EEXIST);
    EXPECT_FAILS(t->link_fd(t, fd, "/d"), EEXIST);
    EXPECT_FAILS(t->link_fd(t, fd, "/none/x"), ENOENT);
    EXPECT_EQ(fs.list("/d"), (std::vector<std::string>{"again", "shown"}));
}

// Three ways a file ends up unable to take a name, each giving ENOENT: an O_TMPFILE opened with
// O_EXCL, a named file whose last name was unlinked, and a tmpfile that was linked and then
// unlinked again.
TEST_F(MemFs, LinkFdRefusesAFileThatLostItsNames) {
    int excl = open("/d", O_RDWR | O_TMPFILE | O_EXCL, 0600);
    ASSERT_GE(excl, 0);
    EXPECT_FAILS(t->link_fd(t, excl, "/d/x"), ENOENT);

    int gone = create_file("/d/g", "g");
    ASSERT_EQ(t->unlink(t, "/d/g"), 0);
    EXPECT_FAILS(t->link_fd(t, gone, "/d/x"), ENOENT);

    int tmp = open("/d", O_RDWR | O_TMPFILE, 0600);
    ASSERT_EQ(t->link_fd(t, tmp, "/d/t"), 0);
    ASSERT_EQ(t->unlink(t, "/d/t"), 0);
    EXPECT_FAILS(t->link_fd(t, tmp, "/d/t"), ENOENT);
    EXPECT_EQ(fs.list("/d"), std::vector<std::string>{});
}

// mkstemp writes the chosen name into the caller's buffer, so the two templates end as different
// names. It creates the file with mode 0600, opened read-write. A template with five X fails with
// EINVAL, one in an absent directory fails with ENOENT, and the count of 2 shows that neither left
// a file behind.
TEST_F(MemFs, MkstempCreatesAFreshPrivateFileAndFillsInTheName) {
    char first[] = "/d/tmp.XXXXXX";
    char second[] = "/d/tmp.XXXXXX";
    int a = t->mkstemp(t, first);
    int b = t->mkstemp(t, second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(std::string(first), "/d/tmp.XXXXXX");
    EXPECT_NE(std::string(first), std::string(second));
    EXPECT_TRUE(fs.exists(first));
    EXPECT_TRUE(fs.exists(second));
    EXPECT_EQ(fstat(a).st_mode, S_IFREG | 0600);
    EXPECT_EQ(write(a, "x", 0), 1);
    EXPECT_EQ(read(a, 0, 1), "x");

    char bad[] = "/d/tmp.XXXXX";
    EXPECT_FAILS(t->mkstemp(t, bad), EINVAL);
    char nowhere[] = "/none/tmp.XXXXXX";
    EXPECT_FAILS(t->mkstemp(t, nowhere), ENOENT);
    EXPECT_EQ(fs.list("/d").size(), 2u);
}

// put_file replaces an existing file and is durable at once, since durable_contents matches
// contents without any fsync.
TEST_F(MemFs, HelpersSeeFilesAndDirectories) {
    ASSERT_EQ(fs.put_file("/d/f", "abc"), 0);
    EXPECT_TRUE(fs.exists("/d/f"));
    EXPECT_TRUE(fs.exists("/d"));
    EXPECT_FALSE(fs.exists("/d/g"));
    EXPECT_EQ(fs.contents("/d/f"), "abc");
    EXPECT_EQ(fs.durable_contents("/d/f"), "abc");
    ASSERT_EQ(fs.put_file("/d/f", "xy"), 0);
    EXPECT_EQ(fs.contents("/d/f"), "xy");
    EXPECT_FAILS(fs.put_file("/none/f", "x"), ENOENT);
    EXPECT_FAILS(fs.put_file("/d/f/g", "x"), ENOTDIR);
    EXPECT_FAILS(fs.put_file("/d", "x"), EISDIR);
    EXPECT_FAILS(fs.add_dir("/d"), EEXIST);
    EXPECT_FAILS(fs.add_dir("/d/f"), EEXIST);
    // list() of an absent directory gives an empty list rather than an error.
    EXPECT_EQ(fs.list("/none"), std::vector<std::string>{});
    // Names without a directory part live in ".".
    ASSERT_EQ(fs.add_dir("."), 0);
    ASSERT_GE(open("plain", CREATE), 0);
    EXPECT_EQ(fs.list("."), std::vector<std::string>{"plain"});
    // Setup is not a call.
    EXPECT_EQ(fs.calls(), 1u);
}

// ---- Locks ----

constexpr int CLOSE = -1;

// Slots 0 to 2 are three descriptors on one file, so flock conflicts here are between descriptors
// in one process. A blocking request that would have to wait fails with EDEADLK instead of
// waiting. In "a refused upgrade loses the shared lock", slot 2's exclusive lock succeeds once
// slot 1 unlocks, which shows that slot 0's failed upgrade also gave up its shared lock.
TEST(MemFsFlock, LocksConflictBetweenDescriptorsAsTheSystemsDo) {
    struct lock_step {
        // Slot 3 is on "/d/g", the file the "another file is free" case uses.
        int slot;       // 0..2 on "/d/f", 3 on "/d/g"
        int operation;  // for flock, or CLOSE
        // 0 when the step must succeed.
        int error;
    };
    struct lock_case {
        const char *name;
        std::vector<lock_step> steps;
    } cases[] = {
        {"shared locks coexist", {{0, LOCK_SH, 0}, {1, LOCK_SH | LOCK_NB, 0}, {2, LOCK_SH, 0}}},
        {"exclusive refused under shared",
         {{0, LOCK_SH, 0}, {1, LOCK_EX | LOCK_NB, EWOULDBLOCK}, {1, LOCK_EX, EDEADLK}}},
        {"shared refused under exclusive",
         {{0, LOCK_EX, 0}, {1, LOCK_SH | LOCK_NB, EWOULDBLOCK}, {2, LOCK_EX, EDEADLK}}},
        {"another file is free", {{0, LOCK_EX, 0}, {3, LOCK_EX | LOCK_NB, 0}}},
        {"unlock frees", {{0, LOCK_EX, 0}, {0, LOCK_UN, 0}, {1, LOCK_EX | LOCK_NB, 0}}},
        {"close frees", {{0, LOCK_EX, 0}, {0, CLOSE, 0}, {1, LOCK_EX | LOCK_NB, 0}}},
        {"relocking is a no-op", {{0, LOCK_EX, 0}, {0, LOCK_EX | LOCK_NB, 0}}},
        {"upgrade when alone",
         {{0, LOCK_SH, 0}, {0, LOCK_EX | LOCK_NB, 0}, {1, LOCK_SH | LOCK_NB, EWOULDBLOCK}}},
        {"downgrade lets others share",
         {{0, LOCK_EX, 0}, {0, LOCK_SH, 0}, {1, LOCK_SH | LOCK_NB, 0}}},
        {"a refused upgrade loses the shared lock",
         {{0, LOCK_SH, 0},
          {1, LOCK_SH, 0},
          {0, LOCK_EX | LOCK_NB, EWOULDBLOCK},
          {1, LOCK_UN, 0},
          {2, LOCK_EX | LOCK_NB, 0}}},
        {"unlock without a lock", {{0, LOCK_UN | LOCK_NB, 0}}},
        {"bad operations",
         {{0, LOCK_NB, EINVAL}, {0, LOCK_SH | LOCK_EX, EINVAL}, {0, 0, EINVAL}, {0, 64, EINVAL}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file system, so locks and closes from one case never carry into
        // the next.
        mem_fs fs;
        ASSERT_EQ(fs.add_dir("/d"), 0);
        file_ops *t = fs.table();
        int fds[4];
        // The four descriptors come out as 100 to 103.
        for (int i = 0; i < 4; i++) fds[i] = t->open(t, i < 3 ? "/d/f" : "/d/g", CREATE, 0644);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const lock_step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Cleared so that only this step's failure can set the errno being checked.
            errno = 0;
            int rc = s.operation == CLOSE ? t->close(t, fds[s.slot])
                                          : t->flock(t, fds[s.slot], s.operation);
            EXPECT_EQ(rc, s.error == 0 ? 0 : -1);
            // errno is only looked at when the step failed; on success the expected error must
            // itself be 0.
            EXPECT_EQ(rc == 0 ? 0 : errno, s.error);
        }
    }
}

// ---- Crash images ----

using files = std::map<std::string, std::string>;

// The names in `dir` and the bytes of each.
files files_in(const mem_fs &fs, const std::string &dir) {
    // Every listed name must have contents; the dereference relies on that. The map keeps the
    // names sorted, so two images compare equal exactly when they hold the same names and bytes.
    files out;
    for (const std::string &name : fs.list(dir)) out[name] = *fs.contents(dir + "/" + name);
    return out;
}

// Used only in failure messages; {"a": "A"} prints as { a="A" }.
std::string describe(const files &f) {
    std::string out = "{";
    for (const auto &[name, bytes] : f) out += " " + name + "=\"" + bytes + "\"";
    return out + " }";
}

// Uses seed 0; the test cases below pass only the modes that keep none or all of the pending
// changes.
std::optional<std::string> after_crash(const mem_fs &fs, const std::string &path,
                                       mem_fs_crash mode) {
    return fs.crash_image(0, mode)->contents(path);
}

// Each case runs a workload and then checks "/d/f" in two images: one that drops every pending
// change and one that keeps them all. A file's bytes become durable through fsync of any
// descriptor on it, while its name becomes durable only through fsync of the directory. So a
// synced file in an unsynced directory is absent after a crash, and a synced directory with an
// unsynced file shows the name with no bytes.
TEST(MemFsCrash, FsyncOfFileAndDirectoryDecideWhatSurvives) {
    using maybe = std::optional<std::string>;
    struct durability_case {
        const char *name;
        std::function<void(disk &)> workload;
        // std::nullopt means "/d/f" does not exist in that image.
        maybe only_durable;  // "/d/f" when nothing pending survives
        maybe all_pending;   // "/d/f" when everything pending survives
    } cases[] = {
        {"write not synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             d.write(d.open("/d/f", O_RDWR), "new", 0);
         },
         "old", "new"},
        {"write synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             int fd = d.open("/d/f", O_RDWR);
             d.write(fd, "new", 0);
             d.fsync(fd);
         },
         "new", "new"},
        {"write after the sync",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             int fd = d.open("/d/f", O_RDWR);
             d.write(fd, "new", 0);
             d.fsync(fd);
             d.write(fd, "NEWER", 0);
         },
         "new", "NEWER"},
        {"closing does not sync",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             int fd = d.open("/d/f", O_RDWR);
             d.write(fd, "new", 0);
             d.t->close(d.t, fd);
         },
         "old", "new"},
        {"truncate not synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "abcdef");
             d.t->ftruncate(d.t, d.open("/d/f", O_RDWR), 2);
         },
         "abcdef", "ab"},
        {"truncating open not synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "abc");
             d.open("/d/f", O_RDWR | O_TRUNC);
         },
         "abc", ""},
        {"file synced, directory not", [](disk &d) { d.fsync(d.create_file("/d/f", "data")); },
         std::nullopt, "data"},
        {"file and directory synced",
         [](disk &d) {
             d.fsync(d.create_file("/d/f", "data"));
             d.sync_dir();
         },
         "data", "data"},
        {"directory synced, file not",
         [](disk &d) {
             d.create_file("/d/f", "data");
             d.sync_dir();
         },
         "", "data"},
        {"unlink not synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             d.t->unlink(d.t, "/d/f");
         },
         "old", std::nullopt},
        {"unlink synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             d.t->unlink(d.t, "/d/f");
             d.sync_dir();
         },
         std::nullopt, std::nullopt},
        {"replacing rename not synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             d.fs.put_file("/d/a", "A");
             d.t->rename(d.t, "/d/a", "/d/f");
         },
         "old", "A"},
        {"replacing rename synced",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             d.fs.put_file("/d/a", "A");
             d.t->rename(d.t, "/d/a", "/d/f");
             d.sync_dir();
         },
         "A", "A"},
        {"linked tmpfile, directory not synced",
         [](disk &d) {
             int fd = d.open("/d", O_RDWR | O_TMPFILE, 0600);
             d.write(fd, "T", 0);
             d.fsync(fd);
             d.t->link_fd(d.t, fd, "/d/f");
         },
         std::nullopt, "T"},
        {"linked tmpfile, directory synced",
         [](disk &d) {
             int fd = d.open("/d", O_RDWR | O_TMPFILE, 0600);
             d.write(fd, "T", 0);
             d.fsync(fd);
             d.t->link_fd(d.t, fd, "/d/f");
             d.sync_dir();
         },
         "T", "T"},
        {"fsync through another descriptor",
         [](disk &d) {
             d.fs.put_file("/d/f", "old");
             d.write(d.open("/d/f", O_WRONLY), "new", 0);
             d.fsync(d.open("/d/f", O_RDONLY));
         },
         "new", "new"},
    };
    // Each case runs on a fresh disk, so only the case's own workload is pending.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        disk d;
        c.workload(d);
        // The two extremes bound what any random image may show.
        EXPECT_EQ(after_crash(d.fs, "/d/f", mem_fs_crash::drop_all_pending), c.only_durable);
        EXPECT_EQ(after_crash(d.fs, "/d/f", mem_fs_crash::keep_all_pending), c.all_pending);
    }
}

// The image has no descriptors, no calls and an empty log, and it holds only what was durable. The
// tmpfile opened last has no name and does not appear. The block size and the fchmod done after
// the syncs both carry into the image, so mode changes need no fsync. Inode numbers are kept, and
// files made in the image get new numbers.
TEST(MemFsCrash, ImageIsAFreshIndependentFileSystem) {
    disk d;
    d.fs.set_block_size(8192);
    int fd = d.create_file("/d/f", "data");
    d.fsync(fd);
    d.sync_dir();
    ASSERT_EQ(d.t->fchmod(d.t, fd, 0400), 0);
    d.open("/d", O_RDWR | O_TMPFILE, 0600);
    std::unique_ptr<mem_fs> image = d.fs.crash_image(7, mem_fs_crash::random);
    EXPECT_EQ(image->open_descriptors(), 0u);
    EXPECT_EQ(image->calls(), 0u);
    EXPECT_TRUE(image->log().empty());
    EXPECT_EQ(image->list("/d"), std::vector<std::string>{"f"});
    EXPECT_EQ(image->durable_contents("/d/f"), "data");

    file_ops *it = image->table();
    // `st` is filled from the image by name; `original` comes from the model's descriptor.
    struct stat st {
    }, original = d.fstat(fd);
    ASSERT_EQ(it->stat(it, "/d/f", &st), 0);
    // The mode change was durable at once; the inode keeps its number.
    EXPECT_EQ(st.st_mode, S_IFREG | 0400);
    EXPECT_EQ(st.st_ino, original.st_ino);
    EXPECT_EQ(st.st_blksize, 8192);
    // New files in the image get numbers of their own.
    int fresh = it->open(it, "/d/g", CREATE, 0644);
    ASSERT_GE(fresh, 0);
    struct stat fresh_st {};
    ASSERT_EQ(it->fstat(it, fresh, &fresh_st), 0);
    EXPECT_NE(fresh_st.st_ino, st.st_ino);
    // Changing the image leaves the original alone, and the other way round.
    ASSERT_EQ(it->unlink(it, "/d/f"), 0);
    EXPECT_EQ(d.fs.contents("/d/f"), "data");
    EXPECT_EQ(d.write(fd, "DATA", 0), 4);
    EXPECT_EQ(image->contents("/d/f"), std::nullopt);
    EXPECT_EQ(image->contents("/d/g"), "");
}

// Every image `mode` may give of "/d/f", written as below: the file `before`
// (durable), then one write of `length` bytes of 'n' at `offset`, not synced.
std::set<std::string> possible_after_write(const std::string &before, size_t offset,
                                           size_t length) {
    // Splits the write at multiples of 512 into pieces, each of which lands whole or not at all.
    // With offset 100 and length 1000 the pieces are [100,512), [512,1024) and [1024,1100), which
    // give 2^3 = 8 outcomes.
    std::vector<std::pair<size_t, size_t>> sectors;  // [start, end) of each piece
    for (size_t at = offset; at < offset + length;) {
        size_t end = std::min(offset + length, (at / 512 + 1) * 512);
        sectors.push_back({at, end});
        at = end;
    }
    std::set<std::string> out;
    // Each bit of `mask` chooses one piece that lands; mask 0 is the file as it was before the
    // write.
    for (unsigned mask = 0; mask < (1u << sectors.size()); mask++) {
        std::string bytes = before;
        for (size_t i = 0; i < sectors.size(); i++) {
            if (!(mask & (1u << i))) continue;
            // A piece that lands past the current end grows the file with zeros up to its end. In
            // "far past the end" (100 bytes, 600 at 1500), if only [2048,2100) lands, the file is
            // 2100 bytes long with zeros from 100 to 2048, and it is no longer than the last piece
            // that landed.
            if (bytes.size() < sectors[i].second) bytes.resize(sectors[i].second, '\0');
            for (size_t b = sectors[i].first; b < sectors[i].second; b++) bytes[b] = 'n';
        }
        out.insert(bytes);
    }
    return out;
}

// Each image must match some mix of whole 512-byte pieces, old or new, and across 300 seeds every
// mix must turn up. The largest case has four pieces, so 16 outcomes.
TEST(MemFsCrash, TornWritesKeepWholeSectorsOfOldOrNewAndEveryMixHappens) {
    struct torn_case {
        const char *name;
        size_t old_size;
        size_t offset;
        size_t length;
    } cases[] = {
        {"four aligned sectors", 2048, 0, 2048}, {"unaligned inside", 2048, 100, 1000},
        {"past the end", 600, 400, 1000},        {"far past the end", 100, 1500, 600},
        {"one sector", 1024, 512, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        disk d;
        // 'o' marks old bytes and 'n' new ones, so each byte of an image shows which side it came
        // from.
        std::string before(c.old_size, 'o');
        d.fs.put_file("/d/f", before);
        d.write(d.open("/d/f", O_RDWR), std::string(c.length, 'n'), static_cast<off_t>(c.offset));
        std::set<std::string> possible = possible_after_write(before, c.offset, c.length);
        std::set<std::string> seen;
        // Each seed gives an image that stands on its own; 300 seeds are enough to cover all 16
        // outcomes of the largest case.
        for (uint64_t seed = 0; seed < 300; seed++) {
            std::optional<std::string> bytes =
                d.fs.crash_image(seed, mem_fs_crash::random)->contents("/d/f");
            ASSERT_TRUE(bytes.has_value());
            EXPECT_EQ(possible.count(*bytes), 1u) << "seed " << seed;
            seen.insert(*bytes);
        }
        EXPECT_EQ(seen, possible);
    }
}

// The truncate to 2 and the write of "X" at 4 are kept or dropped on their own, giving four
// images. With only the write, it lands on the old bytes: "abcdef" becomes "abcdXf". With both,
// the zeros between the cut and the write show: "ab\0\0X".
TEST(MemFsCrash, PendingTruncatesAndWritesAreKeptOrDroppedEachOnItsOwn) {
    using namespace std::string_literals;
    disk d;
    d.fs.put_file("/d/f", "abcdef");
    int fd = d.open("/d/f", O_RDWR);
    ASSERT_EQ(d.t->ftruncate(d.t, fd, 2), 0);
    ASSERT_EQ(d.write(fd, "X", 4), 1);
    std::set<std::string> seen;
    for (uint64_t seed = 0; seed < 100; seed++) {
        seen.insert(*d.fs.crash_image(seed, mem_fs_crash::random)->contents("/d/f"));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"abcdef", "ab", "abcdXf", "ab\0\0X"s}));
    // Once synced, nothing is left to choose.
    ASSERT_EQ(d.fsync(fd), 0);
    for (uint64_t seed = 0; seed < 20; seed++) {
        EXPECT_EQ(d.fs.crash_image(seed, mem_fs_crash::random)->contents("/d/f"), "ab\0\0X"s);
    }
}

// An image of a directory holds its durable state plus some prefix of its pending changes, in the
// order they were made, never a subset that skips one. In the first case the five states are the
// prefixes of create x, create y, unlink x and rename y to z. A replacing rename is one change, so
// no image holds both names or neither. A directory sync makes the changes before it durable, so
// they show in every image.
TEST(MemFsCrash, DirectoryKeepsAPrefixOfItsPendingChanges) {
    struct prefix_case {
        const char *name;
        files durable;  // put in place first
        std::function<void(disk &)> changes;
        // The first entry is what dropping every pending change gives and the last is what keeping
        // them all gives; the loop checks both.
        std::vector<files> states;  // after each prefix of the changes, the empty one first
    } cases[] = {
        {"create, create, unlink, rename",
         {},
         [](disk &d) {
             d.open("/d/x", CREATE);
             d.open("/d/y", CREATE);
             d.t->unlink(d.t, "/d/x");
             d.t->rename(d.t, "/d/y", "/d/z");
         },
         {{}, {{"x", ""}}, {{"x", ""}, {"y", ""}}, {{"y", ""}}, {{"z", ""}}}},
        {"replacing rename is all or nothing",
         {{"a", "A"}, {"b", "B"}},
         [](disk &d) { d.t->rename(d.t, "/d/a", "/d/b"); },
         {{{"a", "A"}, {"b", "B"}}, {{"b", "A"}}}},
        {"unlink of a durable file",
         {{"a", "A"}},
         [](disk &d) { d.t->unlink(d.t, "/d/a"); },
         {{{"a", "A"}}, {}}},
        {"changes before the directory sync stay",
         {},
         [](disk &d) {
             d.fsync(d.create_file("/d/x", "x"));
             d.sync_dir();
             d.fsync(d.create_file("/d/y", "y"));
         },
         {{{"x", "x"}}, {{"x", "x"}, {"y", "y"}}}},
        {"a synced create and unlink stay undone",
         {},
         [](disk &d) {
             d.open("/d/x", CREATE);
             d.t->unlink(d.t, "/d/x");
             d.sync_dir();
             d.open("/d/y", CREATE);
         },
         {{}, {{"y", ""}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        disk d;
        // put_file makes these durable before any pending change is made.
        for (const auto &[name, bytes] : c.durable) d.fs.put_file("/d/" + name, bytes);
        c.changes(d);
        std::vector<files> seen_states;
        std::set<files> seen;
        for (uint64_t seed = 0; seed < 100; seed++) {
            files image = files_in(*d.fs.crash_image(seed, mem_fs_crash::random), "/d");
            EXPECT_NE(std::find(c.states.begin(), c.states.end(), image), c.states.end())
                << "seed " << seed << ": " << describe(image);
            seen.insert(image);
        }
        EXPECT_EQ(seen, std::set<files>(c.states.begin(), c.states.end()));
        EXPECT_EQ(files_in(*d.fs.crash_image(0, mem_fs_crash::drop_all_pending), "/d"),
                  c.states.front());
        EXPECT_EQ(files_in(*d.fs.crash_image(0, mem_fs_crash::keep_all_pending), "/d"),
                  c.states.back());
    }
}

// Two directories with files written, renamed and removed, some synced.
void mixed_workload(disk &d) {
    EXPECT_EQ(d.fs.add_dir("/e"), 0);
    d.fs.put_file("/d/keep", std::string(3000, 'k'));
    int a = d.create_file("/d/a", std::string(1500, 'a'));
    d.fsync(a);
    d.write(a, std::string(2000, 'A'), 700);
    int b = d.create_file("/e/b", std::string(1200, 'b'));
    d.t->rename(d.t, "/e/b", "/e/c");
    d.t->unlink(d.t, "/d/keep");
    d.sync_dir();
    d.write(b, std::string(900, 'B'), 0);
    d.t->ftruncate(d.t, a, 1000);
}

// Covers both directories, so a difference in either one makes two images unequal.
std::map<std::string, files> whole_image(const mem_fs &fs) {
    return {{"/d", files_in(fs, "/d")}, {"/e", files_in(fs, "/e")}};
}

// An image depends only on the seed and the sequence of calls: the same seed gives equal images
// from one file system twice and from a second one with the same workload. More than 10 distinct
// images among 20 seeds shows that the seed does change the outcome.
TEST(MemFsCrash, TheSameSeedGivesTheSameImage) {
    disk first, second;
    mixed_workload(first);
    mixed_workload(second);
    std::set<std::map<std::string, files>> different;
    for (uint64_t seed = 0; seed < 20; seed++) {
        auto image = whole_image(*first.fs.crash_image(seed, mem_fs_crash::random));
        EXPECT_EQ(image, whole_image(*first.fs.crash_image(seed, mem_fs_crash::random)));
        EXPECT_EQ(image, whole_image(*second.fs.crash_image(seed, mem_fs_crash::random)));
        different.insert(image);
    }
    EXPECT_GT(different.size(), 10u);
}

// ---- Power cut at a chosen call ----

// Descriptors the steps of a workload hand on to later steps.
struct workload_state {
    // -1 until the open step stores a descriptor; a later step run after that open failed uses -1.
    int file = -1;
    // The directory descriptor from step 4, used by the directory fsyncs in steps 5 and 10.
    int dir = -1;
};

using workload_step = std::function<int64_t(file_ops *, workload_state &)>;

// A commit-like sequence of one call per step.
const std::vector<workload_step> &commit_workload() {
    static const std::vector<workload_step> steps = {
        [](file_ops *t, workload_state &w) { return w.file = t->open(t, "/d/db", CREATE, 0644); },
        [](file_ops *t, workload_state &w) { return t->pwrite(t, w.file, "hello", 5, 0); },
        [](file_ops *t, workload_state &w) { return t->fsync(t, w.file); },
        [](file_ops *t, workload_state &w) { return w.dir = t->open(t, "/d", O_RDONLY, 0); },
        [](file_ops *t, workload_state &w) { return t->fsync(t, w.dir); },
        [](file_ops *t, workload_state &w) { return t->pwrite(t, w.file, "world", 5, 5); },
        [](file_ops *t, workload_state &w) { return t->ftruncate(t, w.file, 8); },
        [](file_ops *t, workload_state &w) { return t->flock(t, w.file, LOCK_EX); },
        [](file_ops *t, workload_state &) { return t->rename(t, "/d/db", "/d/db2"); },
        [](file_ops *t, workload_state &w) { return t->fsync(t, w.dir); },
        [](file_ops *t, workload_state &w) { return t->fsync(t, w.file); },
        [](file_ops *t, workload_state &w) { return t->close(t, w.file); },
        [](file_ops *t, workload_state &w) { return t->close(t, w.dir); },
    };
    return steps;
}

// Runs the first `count` steps; returns their results.
std::vector<int64_t> run_steps(mem_fs &fs, size_t count) {
    workload_state w;
    std::vector<int64_t> results;
    for (size_t i = 0; i < count; i++) results.push_back(commit_workload()[i](fs.table(), w));
    return results;
}

// With no stop every one of the 13 calls succeeds. fsync_calls() gives the 1-based numbers of the
// four fsyncs, 3, 5, 10 and 11, and log()[8] is call 9, the rename. The first descriptor is 100,
// and "helloworld" truncated to 8 leaves "hellowor" under the new name.
TEST(MemFsStop, ACompleteRunIsCountedAndItsFsyncsListed) {
    disk d;
    const size_t steps = commit_workload().size();
    std::vector<int64_t> results = run_steps(d.fs, steps);
    for (int64_t r : results) EXPECT_GE(r, 0);
    EXPECT_FALSE(d.fs.stopped());
    EXPECT_EQ(d.fs.calls(), steps);
    EXPECT_EQ(d.fs.fsync_calls(), (std::vector<uint64_t>{3, 5, 10, 11}));
    EXPECT_EQ(d.fs.calls(mem_fs_call::fsync), 4u);
    EXPECT_EQ(d.fs.calls(mem_fs_call::open), 2u);
    EXPECT_EQ(d.fs.calls(mem_fs_call::pread), 0u);
    ASSERT_EQ(d.fs.log().size(), steps);
    const mem_fs_call_record &rename = d.fs.log()[8];
    EXPECT_EQ(rename.index, 9u);
    EXPECT_EQ(rename.kind, mem_fs_call::rename);
    EXPECT_EQ(rename.path, "/d/db");
    EXPECT_EQ(rename.result, 0);
    EXPECT_EQ(d.fs.log()[1].fd, 100);
    EXPECT_EQ(d.fs.log()[1].result, 5);
    EXPECT_EQ(d.fs.contents("/d/db2"), "hellowor");
    EXPECT_EQ(d.fs.open_descriptors(), 0u);
}

// Stops from call 1 to call 14; since there are 13 calls, 14 is never reached and stopped() stays
// false. Every call from the stop on is still counted and logged but fails with EIO. The result
// must match a run of only the calls before the stop, in current contents, descriptors, durable
// bytes and random crash images alike.
TEST(MemFsStop, FromTheStopOnEveryCallFailsWithEioAndChangesNothing) {
    const size_t steps = commit_workload().size();
    for (uint64_t stop = 1; stop <= steps + 1; stop++) {
        SCOPED_TRACE("stop at call " + std::to_string(stop));
        disk cut, prefix;
        cut.fs.stop_at(stop);
        std::vector<int64_t> results = run_steps(cut.fs, steps);
        // For stop 1 this runs no steps, giving the state of a fresh disk.
        run_steps(prefix.fs, stop - 1);
        EXPECT_EQ(cut.fs.stopped(), stop <= steps);
        EXPECT_EQ(cut.fs.calls(), steps);
        for (const mem_fs_call_record &r : cut.fs.log()) {
            if (r.index < stop) continue;
            EXPECT_EQ(r.result, -1);
            EXPECT_EQ(r.error, EIO);
            // Log indexes count from 1 and `results` from 0, hence the minus one.
            EXPECT_EQ(results[r.index - 1], -1);
        }
        // The machine stopped where the shorter run ended.
        EXPECT_EQ(whole_image(cut.fs), whole_image(prefix.fs));
        EXPECT_EQ(cut.fs.open_descriptors(), prefix.fs.open_descriptors());
        for (const char *name : {"/d/db", "/d/db2"}) {
            EXPECT_EQ(cut.fs.durable_contents(name), prefix.fs.durable_contents(name));
        }
        // Equal images for the same seed show that the stopped run kept the same pending changes,
        // in the same order, as the shorter run.
        for (uint64_t seed = 0; seed < 8; seed++) {
            EXPECT_EQ(whole_image(*cut.fs.crash_image(seed, mem_fs_crash::random)),
                      whole_image(*prefix.fs.crash_image(seed, mem_fs_crash::random)));
        }
    }
}

TEST(MemFsStop, EveryCrashPointGivesAPossibleDisk) {
    // Stopping at each call in turn, the image without pending changes holds
    // what the last fsync made durable: nothing, then db with "hello", then
    // the new name db2 with the old bytes, then db2 with the new ones.
    const size_t steps = commit_workload().size();
    // Stops 1 to 5 give {}, stops 6 to 10 give db with "hello", stop 11 gives db2 with "hello",
    // and stops 12 to 14 give db2 with "hellowor".
    std::set<files> seen;
    for (uint64_t stop = 1; stop <= steps + 1; stop++) {
        disk d;
        d.fs.stop_at(stop);
        run_steps(d.fs, steps);
        seen.insert(files_in(*d.fs.crash_image(0, mem_fs_crash::drop_all_pending), "/d"));
    }
    EXPECT_EQ(seen,
              (std::set<files>{{}, {{"db", "hello"}}, {{"db2", "hello"}}, {{"db2", "hellowor"}}}));
}

// ---- Injected faults ----

// What a failed call must leave as it was.
struct observable {
    std::map<std::string, files> now, durable;
    size_t descriptors;
    // A defaulted comparison, so the three parts are compared member by member.
    bool operator==(const observable &) const = default;
};

// The durable view is taken from an image with every pending change dropped, seed 0.
observable observe(const mem_fs &fs) {
    return {whole_image(fs), whole_image(*fs.crash_image(0, mem_fs_crash::drop_all_pending)),
            fs.open_descriptors()};
}

// For each kind of call, the second of three calls made here is set to fail. It must return -1
// with the chosen error, change neither what readers see nor what is durable nor the descriptor
// count, and be logged with that error. The first and third calls must succeed, and all three
// count as calls of the kind.
TEST(MemFsFaults, TheNthCallOfEachKindFailsWithItsErrorAndChangesNothing) {
    using step = std::function<int64_t(disk &, int i, const std::vector<int> &fds)>;
    // For kinds whose call needs nothing set up first; it makes no call.
    auto nothing = [](disk &, int, const std::vector<int> &) -> int64_t { return 0; };
    struct fault_case {
        mem_fs_call kind;
        int error;
        // Before call number `i` (0, 1, 2) of the kind, given descriptors of
        // "/d/f": sets up what the call works on, without a call of that kind.
        step prepare;
        step call;
    } cases[] = {
        {mem_fs_call::open, EMFILE, nothing,
         [](disk &d, int, const std::vector<int> &) { return d.open("/d/f", O_RDWR); }},
        {mem_fs_call::close, EINTR, nothing,
         [](disk &d, int i, const std::vector<int> &fds) { return d.t->close(d.t, fds[i]); }},
        {mem_fs_call::pread, EIO, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             char b[4];
             return d.t->pread(d.t, fds[i], b, 4, 0);
         }},
        {mem_fs_call::pwrite, ENOSPC, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             // Each write puts one digit at offset 5 + i, past the 4-byte end, so every successful
             // write changes the file.
             return d.write(fds[0], std::string(1, static_cast<char>('0' + i)), 5 + i);
         }},
        {mem_fs_call::fsync, EIO,
         [](disk &d, int i, const std::vector<int> &fds) {
             return d.write(fds[0], std::string(1, static_cast<char>('0' + i)), i);
         },
         [](disk &d, int, const std::vector<int> &fds) { return d.fsync(fds[0]); }},
        {mem_fs_call::fstat, EIO, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             struct stat st {};
             return d.t->fstat(d.t, fds[i], &st);
         }},
        {mem_fs_call::mkstemp, EEXIST, nothing,
         [](disk &d, int, const std::vector<int> &) {
             char name[] = "/d/t.XXXXXX";
             return d.t->mkstemp(d.t, name);
         }},
        {mem_fs_call::unlink, EIO,
         [](disk &d, int i, const std::vector<int> &) {
             return d.fs.put_file("/d/u" + std::to_string(i), "u");
         },
         [](disk &d, int i, const std::vector<int> &) {
             // Each call removes the file its prepare step made, so the third unlink still finds a
             // name after the second failed.
             return d.t->unlink(d.t, ("/d/u" + std::to_string(i)).c_str());
         }},
        {mem_fs_call::stat, EACCES, nothing,
         [](disk &d, int, const std::vector<int> &) {
             struct stat st {};
             return d.t->stat(d.t, "/d/f", &st);
         }},
        {mem_fs_call::ftruncate, EIO, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             // Lengths 10, 11 and 12 differ, so each successful truncate changes the file.
             return d.t->ftruncate(d.t, fds[0], 10 + i);
         }},
        {mem_fs_call::rename, EIO,
         [](disk &d, int i, const std::vector<int> &) {
             return d.fs.put_file("/d/r" + std::to_string(i), "r");
         },
         [](disk &d, int i, const std::vector<int> &) {
             // Each rename moves its own "/d/r" file onto "/d/f"; after the failed second call
             // "/d/r1" must still be there.
             return d.t->rename(d.t, ("/d/r" + std::to_string(i)).c_str(), "/d/f");
         }},
        {mem_fs_call::fchmod, EPERM, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             return d.t->fchmod(d.t, fds[i], 0600);
         }},
        {mem_fs_call::link_fd, ENOSPC, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             return d.t->link_fd(d.t, fds[0], ("/d/l" + std::to_string(i)).c_str());
         }},
        {mem_fs_call::flock, ENOLCK, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             return d.t->flock(d.t, fds[i], LOCK_SH | LOCK_NB);
         }},
        {mem_fs_call::lstat, EACCES, nothing,
         [](disk &d, int, const std::vector<int> &) {
             struct stat st {};
             return d.t->lstat(d.t, "/d/f", &st);
         }},
        {mem_fs_call::fchown, EPERM, nothing,
         [](disk &d, int i, const std::vector<int> &fds) {
             return d.t->fchown(d.t, fds[i], getuid(), getgid());
         }},
        {mem_fs_call::readlink, EIO, nothing,
         [](disk &d, int, const std::vector<int> &) {
             char buf[16];
             // No links here: a readlink that is let through fails with EINVAL.
             return d.t->readlink(d.t, "/d/f", buf, sizeof buf) < 0 && errno == EINVAL ? 0 : -1;
         }},
    };
    // The cases must cover as many kinds as MEM_FS_CALL_KINDS counts, so a kind without a case
    // fails to compile.
    static_assert(std::size(cases) == MEM_FS_CALL_KINDS);
    for (const auto &c : cases) {
        SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(c.kind)));
        disk d;
        d.fs.put_file("/d/f", "abcd");
        std::vector<int> fds;
        // Three read-write descriptors on "/d/f" (100 to 102), one for each call that uses fds[i].
        for (int i = 0; i < 3; i++) fds.push_back(d.open("/d/f", O_RDWR));
        // Calls of the kind made during setup are counted too; the opens above make `before` 3 for
        // open.
        uint64_t before = d.fs.calls(c.kind);
        // Call number before + 2 is the second one made in the loop, i == 1: for open, before is
        // 3, so call 5 fails.
        d.fs.fail_call(c.kind, before + 2, c.error);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE("call " + std::to_string(i));
            EXPECT_GE(c.prepare(d, i, fds), 0);
            // The snapshot is taken after prepare, so only the failing call itself must change
            // nothing.
            observable unchanged = observe(d.fs);
            errno = 0;
            int64_t result = c.call(d, i, fds);
            if (i == 1) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(errno, c.error);
                EXPECT_TRUE(observe(d.fs) == unchanged);
                EXPECT_EQ(d.fs.log().back().kind, c.kind);
                EXPECT_EQ(d.fs.log().back().error, c.error);
            } else {
                EXPECT_GE(result, 0);
                // For fsync only, a successful call must differ from the snapshot, since prepare
                // left a pending write.
                EXPECT_FALSE(c.kind == mem_fs_call::fsync && observe(d.fs) == unchanged);
            }
        }
        // Three calls in the loop, the failed one included.
        EXPECT_EQ(d.fs.calls(c.kind), before + 3);
    }
}

// With the last argument true the fault holds for pwrite call 2 and every later one. The first
// write succeeds, the next three fail with EIO, other kinds go on working, and after clear_faults
// writing works again. The count of 5 includes the failed calls, and "b" never reaches the file,
// which ends as "ac".
TEST_F(MemFs, AFaultMayHoldForEveryLaterCallUntilCleared) {
    int fd = open("/d/f", CREATE);
    fs.fail_call(mem_fs_call::pwrite, 2, EIO, true);
    EXPECT_EQ(write(fd, "a", 0), 1);
    for (int i = 0; i < 3; i++) EXPECT_FAILS(write(fd, "b", 1), EIO);
    // Other kinds go on working.
    EXPECT_EQ(fsync(fd), 0);
    fs.clear_faults();
    EXPECT_EQ(write(fd, "c", 1), 1);
    EXPECT_EQ(fs.contents("/d/f"), "ac");
    EXPECT_EQ(fs.calls(mem_fs_call::pwrite), 5u);
}

// Only pwrite call 2 is short: 5 bytes give 2, so "ef" lands and the call returns 2. The caller
// must write the rest itself; the next write is whole.
TEST_F(MemFs, AShortWriteTakesHalfTheBytes) {
    int fd = open("/d/f", CREATE);
    fs.short_pwrite_at(2);
    EXPECT_EQ(write(fd, "abcd", 0), 4);
    EXPECT_EQ(write(fd, "efghi", 4), 2);
    EXPECT_EQ(fs.contents("/d/f"), "abcdef");
    EXPECT_EQ(write(fd, "ghi", 6), 3);
    EXPECT_EQ(fs.contents("/d/f"), "abcdefghi");
}

// The capacity of 10 bytes covers all files together. With 8 used, 3 more would make 11 and fail
// with nothing written, while 2 more reach exactly 10. Overwriting inside a file needs no room. An
// unlinked file still holds its 10 bytes until its last descriptor closes, after which b can take
// all 10.
TEST_F(MemFs, WritesPastTheCapacityFailWithEnospc) {
    fs.set_capacity(10);
    int a = open("/d/a", CREATE);
    EXPECT_EQ(write(a, "12345678", 0), 8);
    EXPECT_FAILS(write(a, "abc", 8), ENOSPC);
    EXPECT_EQ(fs.contents("/d/a"), "12345678");
    EXPECT_EQ(write(a, "ab", 8), 2);
    // Overwriting needs no room.
    EXPECT_EQ(write(a, "XYZ", 0), 3);
    int b = open("/d/b", CREATE);
    EXPECT_FAILS(write(b, "b", 0), ENOSPC);
    // An unlinked file holds its room while open.
    ASSERT_EQ(t->unlink(t, "/d/a"), 0);
    EXPECT_FAILS(write(b, "b", 0), ENOSPC);
    ASSERT_EQ(t->close(t, a), 0);
    EXPECT_EQ(write(b, "0123456789", 0), 10);
}

// ---- The engine on the model ----

std::string record_key(int i) { return "key" + std::to_string(10000 + i); }

// Stores `count` records in a new tree at "/d/db" through `fs`; 0 or -1.
int store_records(mem_fs &fs, int count) {
    btree_params params{};
    params.fops = fs.table();
    db_handle *db = access_open("/d/db", O_RDWR | O_CREAT, 0644, ACCESS_BTREE, &params);
    if (db == nullptr) return -1;
    for (int i = 0; i < count; i++) {
        std::string key = record_key(i), data = "data of " + key;
        // Keys and values are passed as pointer and length; the strings must outlive the put.
        db_item k{key.data(), static_cast<uint32_t>(key.size())};
        db_item v{data.data(), static_cast<uint32_t>(data.size())};
        if (db->put(db, &k, &v, 0) != 0) return -1;
    }
    return db->close(db);
}

// How many of the first `count` records the tree at "/d/db" in `fs` holds.
int records_found(mem_fs &fs, int count) {
    btree_params params{};
    params.fops = fs.table();
    db_handle *db = access_open("/d/db", O_RDONLY, 0, ACCESS_BTREE, &params);
    if (db == nullptr) return -1;
    int found = 0;
    for (int i = 0; i < count; i++) {
        std::string key = record_key(i);
        db_item k{key.data(), static_cast<uint32_t>(key.size())};
        db_item v{};
        // Only a result of 0 counts as found; the value is compared byte for byte, with its length
        // taken from v.size.
        if (db->get(db, &k, &v, 0) == 0 &&
            std::string(static_cast<char *>(v.data), v.size) == "data of " + key) {
            found++;
        }
    }
    // The count is returned whatever close gives back.
    db->close(db);
    return found;
}

// 2000 records make a file larger than one 4096-byte block, written through pwrite, and closing
// leaves no descriptor open. The tree must read back whole from the model and from an image that
// keeps every pending change, and the image starts with no descriptors.
TEST(MemFsEngine, ATreeIsStoredClosedAndReopenedOnTheModelAndOnItsImage) {
    disk d;
    ASSERT_EQ(store_records(d.fs, 2000), 0);
    EXPECT_EQ(d.fs.open_descriptors(), 0u);
    EXPECT_GT(d.fs.contents("/d/db")->size(), 4096u);
    EXPECT_GT(d.fs.calls(mem_fs_call::pwrite), 0u);
    EXPECT_EQ(records_found(d.fs, 2000), 2000);
    std::unique_ptr<mem_fs> image = d.fs.crash_image(0, mem_fs_crash::keep_all_pending);
    EXPECT_EQ(records_found(*image, 2000), 2000);
    EXPECT_EQ(image->open_descriptors(), 0u);
}

}  // namespace
