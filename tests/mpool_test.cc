// Tests of the page buffer pool: page counting, reuse order, pinning, dirty
// tracking, the conversion hooks and failing file operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mpool/mpool.h"
#include "mpool/mpool_int.h"
#include "tests/support/fault_file_ops.h"

namespace {

constexpr uint32_t PAGE = 512;

// The byte every page of a fresh test file is filled with.
uint8_t pattern(uint32_t page_no) { return static_cast<uint8_t>(0x10 + page_no); }

bool page_is(const uint8_t *page, uint8_t byte) {
    for (uint32_t i = 0; i < PAGE; i++) {
        if (page[i] != byte) return false;
    }
    return true;
}

// An unlinked temporary file of `pages` patterned pages plus `extra` bytes.
class PoolFile : public ::testing::Test {
  protected:
    void make_file(uint32_t pages, uint32_t extra = 0) {
        const char *dir = std::getenv("TMPDIR");
        std::string path =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/mpool_test.XXXXXX";
        fd_ = mkstemp(path.data());
        ASSERT_GE(fd_, 0);
        // Gone from the directory at once, so even a test that dies leaves nothing.
        unlink(path.c_str());
        std::vector<uint8_t> bytes;
        for (uint32_t p = 0; p < pages; p++) bytes.insert(bytes.end(), PAGE, pattern(p));
        bytes.insert(bytes.end(), extra, 0xEE);
        ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    void cleanup() {
        if (pool_ != nullptr) mpool_close(pool_);
        pool_ = nullptr;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void TearDown() override { cleanup(); }

    void open_pool(uint32_t budget, file_ops *ops = nullptr) {
        pool_ = mpool_open(ops, fd_, PAGE, budget);
        ASSERT_NE(pool_, nullptr) << std::strerror(errno);
    }

    // Page `page_no` as the file holds it now.
    std::vector<uint8_t> file_page(uint32_t page_no) {
        std::vector<uint8_t> page(PAGE);
        ssize_t n = pread(fd_, page.data(), PAGE, static_cast<off_t>(page_no) * PAGE);
        if (n != PAGE) page.clear();
        return page;
    }

    bool file_page_is(uint32_t page_no, uint8_t byte) {
        std::vector<uint8_t> page = file_page(page_no);
        return !page.empty() && page_is(page.data(), byte);
    }

    // Fetches a page, fills it with `byte` and releases it dirty.
    void rewrite(uint32_t page_no, uint8_t byte) {
        uint8_t *page = mpool_fetch(pool_, page_no);
        ASSERT_NE(page, nullptr) << std::strerror(errno);
        std::memset(page, byte, PAGE);
        mpool_release(pool_, page, BUF_DIRTY);
    }

    int fd_ = -1;
    mpool *pool_ = nullptr;
};

using MpoolTest = PoolFile;

TEST_F(MpoolTest, CountsWholePagesAndNumbersNewOnesAtTheEnd) {
    make_file(3, 100);
    open_pool(10);
    EXPECT_EQ(mpool_page_count(pool_), 3u);

    uint8_t *page = mpool_fetch(pool_, 2);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page_is(page, pattern(2)));
    mpool_release(pool_, page, 0);

    errno = 0;
    EXPECT_EQ(mpool_fetch(pool_, 3), nullptr);
    EXPECT_EQ(errno, EINVAL);

    uint32_t page_no = 0;
    page = mpool_new(pool_, &page_no);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page_no, 3u);
    EXPECT_EQ(mpool_page_count(pool_), 4u);
    std::memset(page, 0x77, PAGE);
    mpool_release(pool_, page, BUF_DIRTY);

    // The new page replaces the partial tail once written.
    ASSERT_GE(mpool_flush(pool_), 0);
    EXPECT_TRUE(file_page_is(3, 0x77));
    EXPECT_EQ(lseek(fd_, 0, SEEK_END), 4 * PAGE);
}

TEST_F(MpoolTest, EmptyFileHasNoPages) {
    make_file(0);
    open_pool(4);
    EXPECT_EQ(mpool_page_count(pool_), 0u);
    errno = 0;
    EXPECT_EQ(mpool_fetch(pool_, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Budget 5, pages 0..4 fetched and released: the sixth fetch takes the least
// recently fetched buffer, writing it first only when dirty.
TEST_F(MpoolTest, ReusesTheLeastRecentlyFetchedBuffer) {
    struct Case {
        const char *name;
        int dirty_page;  // released dirty with 0xAA, or -1
        int refetch;     // fetched again after the first five, or -1
        uint32_t victim;
        uint64_t writes;
    };
    const Case cases[] = {
        {"clean first page", -1, -1, 0, 0},
        {"dirty first page", 0, -1, 0, 1},
        {"refetch moves page 0 to the back", -1, 0, 1, 0},
        {"dirty page that is not the victim", 3, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_file(6);
        fault_file_ops fops;
        open_pool(5, fops.table());
        uint8_t *held[5];
        for (uint32_t p = 0; p < 5; p++) {
            held[p] = mpool_fetch(pool_, p);
            ASSERT_NE(held[p], nullptr);
            if (static_cast<int>(p) == c.dirty_page) std::memset(held[p], 0xAA, PAGE);
            mpool_release(pool_, held[p], static_cast<int>(p) == c.dirty_page ? BUF_DIRTY : 0);
        }
        if (c.refetch >= 0) {
            uint8_t *again = mpool_fetch(pool_, static_cast<uint32_t>(c.refetch));
            ASSERT_EQ(again, held[c.refetch]);
            mpool_release(pool_, again, 0);
        }
        EXPECT_EQ(fops.preads, 5u);

        uint8_t *sixth = mpool_fetch(pool_, 5);
        ASSERT_NE(sixth, nullptr);
        EXPECT_EQ(sixth, held[c.victim]);
        EXPECT_TRUE(page_is(sixth, pattern(5)));
        EXPECT_EQ(pool_->buffer_count, 5u);
        EXPECT_EQ(fops.pwrites, c.writes);
        if (c.dirty_page == static_cast<int>(c.victim)) {
            EXPECT_TRUE(file_page_is(c.victim, 0xAA));
        }
        mpool_release(pool_, sixth, 0);

        // The evicted page comes back from the file, changes included.
        uint8_t *back = mpool_fetch(pool_, c.victim);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(
            page_is(back, c.dirty_page == static_cast<int>(c.victim) ? 0xAA : pattern(c.victim)));
        EXPECT_EQ(fops.preads, 7u);
        mpool_release(pool_, back, 0);
        cleanup();
    }
}

TEST_F(MpoolTest, ExceedsTheBudgetWhenEveryBufferIsPinned) {
    make_file(4);
    open_pool(2);
    uint8_t *pages[4];
    for (uint32_t p = 0; p < 3; p++) {
        pages[p] = mpool_fetch(pool_, p);
        ASSERT_NE(pages[p], nullptr);
        EXPECT_TRUE(page_is(pages[p], pattern(p)));
    }
    EXPECT_EQ(pool_->buffer_count, 3u);
    uint32_t page_no = 0;
    pages[3] = mpool_new(pool_, &page_no);
    ASSERT_NE(pages[3], nullptr);
    EXPECT_EQ(pool_->buffer_count, 4u);
    // Every pinned page keeps its own bytes.
    for (uint32_t p = 0; p < 3; p++) EXPECT_TRUE(page_is(pages[p], pattern(p)));
    for (uint8_t *page : pages) mpool_release(pool_, page, 0);

    // Once released, buffers are reused and the count stays.
    uint8_t *page = mpool_fetch(pool_, 3);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page_is(page, pattern(3)));
    EXPECT_EQ(pool_->buffer_count, 4u);
    mpool_release(pool_, page, 0);
}

// Far more pages pinned than the index was sized for: the index grows, and
// every page is still found in its own buffer.
TEST_F(MpoolTest, PinnedPagesBeyondTheIndexAreAllFound) {
    const uint32_t pages = 600;
    make_file(pages);
    for (uint32_t p = 0; p < pages; p++)
        ASSERT_EQ(pwrite(fd_, &p, sizeof p, static_cast<off_t>(p) * PAGE),
                  static_cast<ssize_t>(sizeof p));
    open_pool(2);
    std::vector<uint8_t *> held;
    for (uint32_t p = 0; p < pages; p++) {
        held.push_back(mpool_fetch(pool_, p));
        ASSERT_NE(held.back(), nullptr) << p;
    }
    for (uint32_t p = 0; p < pages; p++) {
        uint32_t n;
        std::memcpy(&n, held[p], sizeof n);
        EXPECT_EQ(n, p);
        EXPECT_EQ(mpool_fetch(pool_, p), held[p]);
        mpool_release(pool_, held[p], 0);  // one release unpins both fetches
    }
}

// A pinned buffer at the cold end is passed over, not a reason to grow.
TEST_F(MpoolTest, EvictionSkipsPinnedBuffers) {
    make_file(3);
    open_pool(2);
    uint8_t *kept = mpool_fetch(pool_, 0);
    uint8_t *loose = mpool_fetch(pool_, 1);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(loose, nullptr);
    mpool_release(pool_, loose, 0);
    uint8_t *third = mpool_fetch(pool_, 2);
    EXPECT_EQ(third, loose);
    EXPECT_EQ(pool_->buffer_count, 2u);
    EXPECT_TRUE(page_is(kept, pattern(0)));
    mpool_release(pool_, third, 0);
    mpool_release(pool_, kept, 0);
}

TEST_F(MpoolTest, DirtyPageStaysDirtyUntilWritten) {
    make_file(2);
    fault_file_ops fops;
    open_pool(4, fops.table());
    rewrite(1, 0x55);
    uint8_t *page = mpool_fetch(pool_, 1);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page_is(page, 0x55));
    mpool_release(pool_, page, 0);
    EXPECT_EQ(fops.pwrites, 0u);  // releasing never writes

    ASSERT_EQ(mpool_flush(pool_), 1);
    EXPECT_EQ(fops.pwrites, 1u);
    EXPECT_EQ(fops.fsyncs, 0u);  // making it durable is the pager's business
    EXPECT_TRUE(file_page_is(1, 0x55));
    EXPECT_TRUE(file_page_is(0, pattern(0)));

    // Written pages are clean: a second flush writes nothing.
    ASSERT_EQ(mpool_flush(pool_), 0);
    EXPECT_EQ(fops.pwrites, 1u);
}

TEST_F(MpoolTest, SyncWritesPinnedDirtyPages) {
    make_file(2);
    open_pool(4);
    uint8_t *page = mpool_fetch(pool_, 0);
    ASSERT_NE(page, nullptr);
    std::memset(page, 0x31, PAGE);
    mpool_release(pool_, page, BUF_DIRTY);
    page = mpool_fetch(pool_, 0);  // pinned again while syncing
    ASSERT_GE(mpool_flush(pool_), 0);
    EXPECT_TRUE(file_page_is(0, 0x31));
    mpool_release(pool_, page, 0);
}

TEST_F(MpoolTest, CloseLosesUnsyncedChanges) {
    make_file(3);
    open_pool(2);
    rewrite(0, 0x61);
    uint32_t page_no = 0;
    uint8_t *fresh = mpool_new(pool_, &page_no);
    ASSERT_NE(fresh, nullptr);
    std::memset(fresh, 0x62, PAGE);
    mpool_release(pool_, fresh, BUF_DIRTY);
    mpool_close(pool_);
    pool_ = nullptr;

    for (uint32_t p = 0; p < 3; p++) EXPECT_TRUE(file_page_is(p, pattern(p)));
    EXPECT_EQ(lseek(fd_, 0, SEEK_END), 3 * PAGE);
    // The descriptor stays open.
    EXPECT_EQ(fcntl(fd_, F_GETFD), 0);
}

TEST_F(MpoolTest, CloseKeepsPagesWrittenToFreeBuffers) {
    make_file(3);
    open_pool(1);
    rewrite(0, 0x61);
    rewrite(1, 0x62);  // evicts page 0, writing it
    mpool_close(pool_);
    pool_ = nullptr;
    EXPECT_TRUE(file_page_is(0, 0x61));
    EXPECT_TRUE(file_page_is(1, pattern(1)));
}

// Pinning is a flag: a page fetched twice is the same bytes, and one release
// lets its buffer go to another page.
TEST_F(MpoolTest, DoubleFetchSharesThePageAndOneReleaseUnpins) {
    make_file(4);
    open_pool(1);
    uint8_t *first = mpool_fetch(pool_, 2);
    uint8_t *second = mpool_fetch(pool_, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(pool_->buffer_count, 1u);
    mpool_release(pool_, first, 0);

    uint8_t *other = mpool_fetch(pool_, 3);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other, first);
    EXPECT_EQ(pool_->buffer_count, 1u);
    EXPECT_TRUE(page_is(other, pattern(3)));
    mpool_release(pool_, other, 0);
}

// Pages landing on the same hash chain (1 and 129, 0 and 128) are told apart.
// Pages fetched in a seeded random order from a file eight times the pool,
// with the index (two slots per buffer) half full, so that probe runs form
// and evictions keep taking entries out of their middle: every fetch must
// give the page asked for, a page held twice the same buffer, and no page may
// be held by two buffers.
TEST_F(MpoolTest, PagesSharingIndexSlotsStayDistinct) {
    const uint32_t budget = 128;
    const uint32_t pages = 8 * budget;
    make_file(pages);
    for (uint32_t p = 0; p < pages; p++)
        ASSERT_EQ(pwrite(fd_, &p, sizeof p, static_cast<off_t>(p) * PAGE),
                  static_cast<ssize_t>(sizeof p));
    open_pool(budget);
    auto number_of = [](const uint8_t *page) {
        uint32_t n;
        std::memcpy(&n, page, sizeof n);
        return n;
    };
    std::mt19937 random(7);
    for (int step = 0; step < 20000; step++) {
        const uint32_t p = random() % pages;
        uint8_t *page = mpool_fetch(pool_, p);
        ASSERT_NE(page, nullptr) << "step " << step;
        ASSERT_EQ(number_of(page), p) << "step " << step;
        if (step % 7 == 0) {
            const uint32_t q = (p + budget) % pages;
            uint8_t *other = mpool_fetch(pool_, q);
            ASSERT_NE(other, nullptr);
            ASSERT_EQ(number_of(other), q) << "step " << step;
            EXPECT_EQ(mpool_fetch(pool_, p), page);
            mpool_release(pool_, page, 0);
            mpool_release(pool_, other, 0);
        }
        mpool_release(pool_, page, 0);
        ASSERT_LE(pool_->buffer_count, budget);
        // A page lost from the index would be read into a second buffer.
        std::vector<uint32_t> held;
        for (uint32_t b = 0; b < pool_->buffer_count; b++)
            if (pool_->bufs[b].flags & BUF_HASHED) held.push_back(pool_->bufs[b].page_no);
        std::sort(held.begin(), held.end());
        ASSERT_EQ(std::adjacent_find(held.begin(), held.end()), held.end()) << "step " << step;
    }
}

TEST_F(MpoolTest, RefusesWhatIsNotARegularFile) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    errno = 0;
    EXPECT_EQ(mpool_open(nullptr, fds[0], PAGE, 4), nullptr);
    EXPECT_EQ(errno, ESPIPE);
    close(fds[0]);
    close(fds[1]);

    errno = 0;
    EXPECT_EQ(mpool_open(nullptr, -1, PAGE, 4), nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(MpoolTest, OpenReportsTheFstatError) {
    make_file(1);
    fault_file_ops fops;
    fops.fail_fstat = true;
    fops.fstat_errno = EACCES;
    errno = 0;
    EXPECT_EQ(mpool_open(fops.table(), fd_, PAGE, 4), nullptr);
    EXPECT_EQ(errno, EACCES);
}

// The file table reports a size whose page count is near the end of 32-bit
// page numbers; nothing is read or written there.
TEST_F(MpoolTest, LastPageNumberThenAbort) {
    make_file(1);
    fault_file_ops fops;
    fops.fake_size = static_cast<off_t>(0xFFFFFFFEu) * PAGE + 100;
    open_pool(4, fops.table());
    EXPECT_EQ(mpool_page_count(pool_), 0xFFFFFFFEu);
    uint32_t page_no = 0;
    uint8_t *page = mpool_new(pool_, &page_no);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page_no, 0xFFFFFFFEu);
    mpool_release(pool_, page, 0);
    EXPECT_EQ(mpool_page_count(pool_), 0xFFFFFFFFu);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mpool_new(pool_, &page_no), "^mpool_new: page allocation overflow\\.\n$");
}

TEST_F(MpoolTest, PageCountStopsAtTheLastPageNumber) {
    make_file(1);
    fault_file_ops fops;
    fops.fake_size = static_cast<off_t>(1) << 50;
    open_pool(4, fops.table());
    EXPECT_EQ(mpool_page_count(pool_), 0xFFFFFFFFu);
}

// A page past 4 GiB: its offset needs more than 32 bits.
TEST_F(MpoolTest, WritesPagesBeyondFourGigabytes) {
    make_file(2);
    fault_file_ops fops;
    const uint32_t far_page = (1u << 23) + 1;  // offset 2^32 + 512
    fops.fake_size = static_cast<off_t>(far_page) * PAGE;
    open_pool(4, fops.table());
    uint32_t page_no = 0;
    uint8_t *page = mpool_new(pool_, &page_no);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page_no, far_page);
    std::memset(page, 0x4B, PAGE);
    mpool_release(pool_, page, BUF_DIRTY);
    ASSERT_GE(mpool_flush(pool_), 0);
    EXPECT_TRUE(file_page_is(far_page, 0x4B));
    EXPECT_TRUE(file_page_is(1, pattern(1)));
    ASSERT_EQ(ftruncate(fd_, 2 * PAGE), 0);
}

// Hook state: refuses one page, records what it saw, and flips bytes.
struct HookLog {
    int page_in_calls = 0;
    int page_out_calls = 0;
    int64_t refuse = -1;
    std::vector<const uint8_t *> out_pages;
};

int flip_in(void *arg, uint32_t page_no, uint8_t *page) {
    auto *log = static_cast<HookLog *>(arg);
    log->page_in_calls++;
    if (static_cast<int64_t>(page_no) == log->refuse) return 1;
    for (uint32_t i = 0; i < PAGE; i++) page[i] ^= 0xFF;
    return 0;
}

int flip_out(void *arg, uint32_t, uint8_t *page) {
    auto *log = static_cast<HookLog *>(arg);
    log->page_out_calls++;
    log->out_pages.push_back(page);
    for (uint32_t i = 0; i < PAGE; i++) page[i] ^= 0xFF;
    return 0;
}

TEST_F(MpoolTest, PageInConvertsOnReadOnly) {
    make_file(3);
    open_pool(4);
    HookLog log;
    mpool_set_filter(pool_, flip_in, nullptr, &log);
    uint8_t *page = mpool_fetch(pool_, 1);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page_is(page, static_cast<uint8_t>(~pattern(1))));
    mpool_release(pool_, page, 0);
    page = mpool_fetch(pool_, 1);  // from the cache: no second conversion
    EXPECT_TRUE(page_is(page, static_cast<uint8_t>(~pattern(1))));
    EXPECT_EQ(log.page_in_calls, 1);
    mpool_release(pool_, page, 0);
}

TEST_F(MpoolTest, RefusedPageIsNotCached) {
    make_file(3);
    fault_file_ops fops;
    open_pool(4, fops.table());
    HookLog log;
    log.refuse = 2;
    mpool_set_filter(pool_, flip_in, nullptr, &log);
    for (int attempt = 1; attempt <= 2; attempt++) {
        errno = 0;
        EXPECT_EQ(mpool_fetch(pool_, 2), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.page_in_calls, attempt);
        EXPECT_EQ(fops.preads, static_cast<uint64_t>(attempt));
    }
    EXPECT_EQ(pool_->buffer_count, 1u);

    // The buffer is the next one handed over, and the page reads again once accepted.
    uint8_t *page = mpool_fetch(pool_, 1);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(pool_->buffer_count, 1u);
    mpool_release(pool_, page, 0);
    log.refuse = -1;
    page = mpool_fetch(pool_, 2);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page_is(page, static_cast<uint8_t>(~pattern(2))));
    mpool_release(pool_, page, 0);
}

// The page-out hook converts a copy: the cached page stays as the tree left it
// through any number of flushes, and the file gets the converted bytes.
TEST_F(MpoolTest, PageOutConvertsACopy) {
    make_file(3);
    open_pool(4);
    HookLog log;
    mpool_set_filter(pool_, flip_in, flip_out, &log);
    for (uint8_t byte : {0x21, 0x22}) {
        uint8_t *page = mpool_fetch(pool_, 1);
        ASSERT_NE(page, nullptr);
        std::memset(page, byte, PAGE);
        mpool_release(pool_, page, BUF_DIRTY);
        ASSERT_GE(mpool_flush(pool_), 0);
        ASSERT_FALSE(log.out_pages.empty());
        EXPECT_NE(log.out_pages.back(), page);
        EXPECT_TRUE(page_is(page, byte));
        EXPECT_TRUE(file_page_is(1, static_cast<uint8_t>(~byte)));
    }
    EXPECT_EQ(log.page_out_calls, 2);
}

TEST_F(MpoolTest, EvictionWritesThroughPageOut) {
    make_file(3);
    open_pool(1);
    HookLog log;
    mpool_set_filter(pool_, flip_in, flip_out, &log);
    rewrite(0, 0x41);
    uint8_t *page = mpool_fetch(pool_, 1);  // evicts page 0
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(file_page_is(0, static_cast<uint8_t>(~0x41)));
    mpool_release(pool_, page, 0);
    page = mpool_fetch(pool_, 0);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page_is(page, 0x41));
    mpool_release(pool_, page, 0);
}

// A write failing in the middle of a flush, which writes in file order: the
// pages of the failed call stay dirty, though some reached the file, and the
// next flush writes them all again.
TEST_F(MpoolTest, FailedWriteDuringFlushKeepsTheRestDirty) {
    make_file(4);
    fault_file_ops fops;
    open_pool(8, fops.table());
    for (uint32_t p = 0; p < 4; p++) rewrite(p, static_cast<uint8_t>(0xA0 + p));
    fops.fail_pwrite_at = 3;
    fops.pwrite_errno = ENOSPC;
    errno = 0;
    EXPECT_EQ(mpool_flush(pool_), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fops.pwrites, 3u);
    EXPECT_TRUE(file_page_is(0, 0xA0));
    EXPECT_TRUE(file_page_is(1, 0xA1));
    EXPECT_TRUE(file_page_is(2, pattern(2)));
    EXPECT_TRUE(file_page_is(3, pattern(3)));

    ASSERT_EQ(mpool_flush(pool_), 4);
    EXPECT_EQ(fops.pwrites, 7u);
    for (uint32_t p = 0; p < 4; p++) EXPECT_TRUE(file_page_is(p, static_cast<uint8_t>(0xA0 + p)));
}

// A victim that cannot be written stays cached and dirty; the fetch or new
// that needed its buffer fails.
TEST_F(MpoolTest, FailedWriteBackKeepsTheVictim) {
    make_file(3);
    fault_file_ops fops;
    open_pool(1, fops.table());
    rewrite(0, 0x71);
    fops.fail_pwrite_at = 1;
    fops.fail_later_pwrites = true;
    errno = 0;
    EXPECT_EQ(mpool_fetch(pool_, 1), nullptr);
    EXPECT_EQ(errno, EIO);
    uint32_t page_no = 0;
    errno = 0;
    EXPECT_EQ(mpool_new(pool_, &page_no), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(mpool_page_count(pool_), 3u);

    uint64_t reads = fops.preads;
    uint8_t *page = mpool_fetch(pool_, 0);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(fops.preads, reads);
    EXPECT_TRUE(page_is(page, 0x71));
    mpool_release(pool_, page, 0);

    fops.fail_pwrite_at = 0;
    ASSERT_GE(mpool_flush(pool_), 0);
    EXPECT_TRUE(file_page_is(0, 0x71));
}

// A read that comes back short is EINVAL; a failing read keeps its error.
// Either way nothing is cached and the buffer is not lost.
TEST_F(MpoolTest, FailedReadsCacheNothing) {
    struct Case {
        const char *name;
        bool short_read;
        int expected;
    };
    const Case cases[] = {{"short read", true, EINVAL}, {"read error", false, EIO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_file(3);
        fault_file_ops fops;
        open_pool(1, fops.table());
        if (c.short_read)
            fops.short_pread_at = 1;
        else
            fops.fail_pread_at = 1;
        errno = 0;
        EXPECT_EQ(mpool_fetch(pool_, 2), nullptr);
        EXPECT_EQ(errno, c.expected);

        uint8_t *page = mpool_fetch(pool_, 2);
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page_is(page, pattern(2)));
        EXPECT_EQ(fops.preads, 2u);
        EXPECT_EQ(pool_->buffer_count, 1u);
        mpool_release(pool_, page, 0);
        cleanup();
    }
}

// ---- Runs of adjacent pages moved by one call ----

// The system's table, logging each vectored call as (first page, pages) and
// counting the single ones.
struct vector_log_ops {
    file_ops ops;
    std::vector<std::pair<uint32_t, uint32_t>> reads, writes;
    int single_reads = 0, single_writes = 0;
};

vector_log_ops *vlog(file_ops *ops) { return reinterpret_cast<vector_log_ops *>(ops); }

ssize_t log_preadv(file_ops *ops, int fd, const struct iovec *iov, int count, off_t offset) {
    vlog(ops)->reads.push_back(
        {static_cast<uint32_t>(offset / PAGE), static_cast<uint32_t>(count)});
    return preadv(fd, iov, count, offset);
}
ssize_t log_pwritev(file_ops *ops, int fd, const struct iovec *iov, int count, off_t offset) {
    vlog(ops)->writes.push_back(
        {static_cast<uint32_t>(offset / PAGE), static_cast<uint32_t>(count)});
    return pwritev(fd, iov, count, offset);
}
ssize_t log_pread(file_ops *ops, int fd, void *buf, size_t count, off_t offset) {
    vlog(ops)->single_reads++;
    return pread(fd, buf, count, offset);
}
ssize_t log_pwrite(file_ops *ops, int fd, const void *buf, size_t count, off_t offset) {
    vlog(ops)->single_writes++;
    return pwrite(fd, buf, count, offset);
}

vector_log_ops make_vector_log() {
    vector_log_ops v{*posix_file_ops(), {}, {}, 0, 0};
    v.ops.preadv = log_preadv;
    v.ops.pwritev = log_pwritev;
    v.ops.pread = log_pread;
    v.ops.pwrite = log_pwrite;
    return v;
}

using page_run = std::pair<uint32_t, uint32_t>;

// Read-ahead: the pages not cached come in one call per run (a cached page
// splits a run), within the file and a quarter of the budget, unpinned and
// as the file holds them; a later fetch reads nothing.
TEST_F(MpoolTest, PrefetchReadsRunsOfPagesNotCached) {
    make_file(20);
    vector_log_ops v = make_vector_log();
    open_pool(40, &v.ops);
    uint8_t *page = mpool_fetch(pool_, 5);  // cached and pinned: it splits the run
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(mpool_prefetch(pool_, 2, 8), 7u);
    EXPECT_EQ(v.reads, (std::vector<page_run>{{2, 3}, {6, 4}}));
    for (uint32_t p = 2; p < 10; p++) {
        uint8_t *got = mpool_fetch(pool_, p);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(page_is(got, pattern(p))) << p;
        mpool_release(pool_, got, 0);
    }
    mpool_release(pool_, page, 0);
    EXPECT_EQ(v.single_reads, 1);  // page 5 alone
    EXPECT_FALSE(mpool_is_pinned(pool_, 3));

    // At the end of the file, and at most a quarter of a budget of 40 pages.
    v.reads.clear();
    EXPECT_EQ(mpool_prefetch(pool_, 12, 32), 8u);
    EXPECT_EQ(v.reads, (std::vector<page_run>{{12, 8}}));
    v.reads.clear();
    EXPECT_EQ(mpool_prefetch(pool_, 20, 4), 0u);
    EXPECT_TRUE(v.reads.empty());
}

// A page the page-in hook refuses is not cached by the read-ahead; its fetch
// then reports it as a damaged page.
TEST_F(MpoolTest, PrefetchDropsARefusedPage) {
    make_file(6);
    vector_log_ops v = make_vector_log();
    open_pool(16, &v.ops);
    HookLog log;
    log.refuse = 3;
    mpool_set_filter(pool_, flip_in, nullptr, &log);
    EXPECT_EQ(mpool_prefetch(pool_, 1, 4), 3u);
    EXPECT_TRUE(mpool_is_cached(pool_, 2));
    EXPECT_FALSE(mpool_is_cached(pool_, 3));
    EXPECT_TRUE(mpool_is_cached(pool_, 4));
    errno = 0;
    EXPECT_EQ(mpool_fetch(pool_, 3), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Write-back: the victim goes out with its dirty neighbours in the file in
// one call and they stay cached, clean; a pinned neighbour ends the run.
TEST_F(MpoolTest, EvictionWritesDirtyNeighboursTogether) {
    make_file(12);
    vector_log_ops v = make_vector_log();
    open_pool(8, &v.ops);
    rewrite(3, 0xA3);  // the least recently used: the first victim
    for (uint32_t p : {2u, 4u, 5u, 7u}) rewrite(p, static_cast<uint8_t>(0xA0 + p));
    uint8_t *pinned = mpool_fetch(pool_, 6);
    ASSERT_NE(pinned, nullptr);
    std::memset(pinned, 0xA6, PAGE);
    for (uint32_t p : {8u, 9u}) {  // fills the budget of 8
        uint8_t *page = mpool_fetch(pool_, p);
        ASSERT_NE(page, nullptr);
        mpool_release(pool_, page, 0);
    }
    uint8_t *page = mpool_fetch(pool_, 10);  // needs a buffer: page 3 goes
    ASSERT_NE(page, nullptr);
    mpool_release(pool_, page, 0);
    EXPECT_EQ(v.writes, (std::vector<page_run>{{2, 4}}));
    EXPECT_EQ(v.single_writes, 0);
    for (uint32_t p = 2; p <= 5; p++) EXPECT_TRUE(file_page_is(p, static_cast<uint8_t>(0xA0 + p)));
    EXPECT_TRUE(file_page_is(6, pattern(6)));
    EXPECT_TRUE(file_page_is(7, pattern(7)));
    mpool_release(pool_, pinned, BUF_DIRTY);

    // A flush writes what is still dirty: pages 6 and 7, as one run.
    v.writes.clear();
    ASSERT_GE(mpool_flush(pool_), 0);
    EXPECT_EQ(v.writes, (std::vector<page_run>{{6, 2}}));
    EXPECT_EQ(v.single_writes, 0);
}

// The pool knows which pages it has written, one by one or in a run, and
// only those: not pages it only read, nor a page whose write failed.
TEST_F(MpoolTest, RemembersThePagesItWrote) {
    make_file(4);
    vector_log_ops v = make_vector_log();
    open_pool(8, &v.ops);
    rewrite(1, 0xB1);
    rewrite(2, 0xB2);
    uint8_t *page = mpool_fetch(pool_, 3);
    ASSERT_NE(page, nullptr);
    mpool_release(pool_, page, 0);
    // New pages past 64 and 128 make the record of written pages grow.
    for (uint32_t want = 4; want <= 130; want++) {
        uint32_t page_no = 0;
        page = mpool_new(pool_, &page_no);
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page_no, want);
        std::memset(page, 0xC0, PAGE);
        mpool_release(pool_, page, page_no == 70 || page_no == 130 ? BUF_DIRTY : 0);
    }
    ASSERT_GE(mpool_flush(pool_), 0);
    EXPECT_EQ(v.writes, (std::vector<page_run>{{1, 2}}));
    for (uint32_t p : {1u, 2u, 70u, 130u}) EXPECT_TRUE(mpool_wrote(pool_, p)) << p;
    for (uint32_t p : {0u, 3u, 4u, 69u, 129u, 131u, 5000u})
        EXPECT_FALSE(mpool_wrote(pool_, p)) << p;
    cleanup();

    make_file(4);
    fault_file_ops fops;
    open_pool(8, fops.table());
    rewrite(1, 0xB1);
    fops.fail_pwrite_at = 1;
    EXPECT_EQ(mpool_flush(pool_), -1);
    EXPECT_FALSE(mpool_wrote(pool_, 1));
}

// A dirty neighbour used since the victim's time is likely to change again:
// the victim goes out alone and the neighbour stays dirty in the pool.
TEST_F(MpoolTest, RecentlyUsedNeighbourStaysOutOfTheWriteBack) {
    make_file(16);
    vector_log_ops v = make_vector_log();
    open_pool(8, &v.ops);
    rewrite(3, 0xA3);  // the first victim
    for (uint32_t p = 8; p < 14; p++) {
        uint8_t *page = mpool_fetch(pool_, p);
        ASSERT_NE(page, nullptr);
        mpool_release(pool_, page, 0);
    }
    rewrite(4, 0xA4);                        // the newest buffer of the pool
    uint8_t *page = mpool_fetch(pool_, 14);  // page 3 goes
    ASSERT_NE(page, nullptr);
    mpool_release(pool_, page, 0);
    EXPECT_TRUE(v.writes.empty());
    EXPECT_EQ(v.single_writes, 1);
    EXPECT_TRUE(file_page_is(3, 0xA3));
    EXPECT_TRUE(file_page_is(4, pattern(4)));
}

// A store over the test file that takes any pages together, as the pager's
// log does, and logs the pages of each cleaning call.
struct batch_store {
    page_store base;
    file_store file;
    std::vector<std::vector<uint32_t>> calls;

    explicit batch_store(int fd) {
        file_store_init(&file, posix_file_ops(), fd, PAGE);
        base.read = [](page_store *s, uint32_t first, uint8_t *const *bufs, uint32_t n) {
            auto *b = reinterpret_cast<batch_store *>(s);
            return b->file.base.read(&b->file.base, first, bufs, n);
        };
        base.write = [](page_store *s, const uint32_t *nos, const uint8_t *const *images,
                        uint32_t n) {
            auto *b = reinterpret_cast<batch_store *>(s);
            b->calls.emplace_back(nos, nos + n);
            return b->file.base.write(&b->file.base, nos, images, n);
        };
        base.any_batch = true;
    }
};

// A store that takes any pages together (the pager's log) gets, with a dirty
// victim, the other dirty pages not in use among the half of the pool the
// clock hand reaches next, in one call and in page order; pages fetched again
// since the hand passed them, and pinned pages, stay dirty.
TEST_F(MpoolTest, AnyBatchStoreTakesTheOlderDirtyPagesWithTheVictim) {
    make_file(24);
    batch_store st(fd_);
    pool_ = mpool_open_store(&st.base, 24, PAGE, 7);
    ASSERT_NE(pool_, nullptr);

    for (uint32_t p : {9u, 2u, 15u}) rewrite(p, static_cast<uint8_t>(0xA0 + p));  // oldest
    uint8_t *held = mpool_fetch(pool_, 15);  // dirty and in use
    ASSERT_NE(held, nullptr);
    for (uint32_t p : {20u, 21u, 22u}) rewrite(p, static_cast<uint8_t>(0xA0 + p));
    rewrite(5, 0xA5);                        // the newest: stays
    uint8_t *page = mpool_fetch(pool_, 23);  // a buffer is needed: page 9 goes
    ASSERT_NE(page, nullptr);
    mpool_release(pool_, page, 0);
    ASSERT_EQ(st.calls.size(), 1u);
    EXPECT_EQ(st.calls[0], (std::vector<uint32_t>{2, 9, 20}));
    for (uint32_t p : {2u, 9u, 20u}) EXPECT_TRUE(file_page_is(p, static_cast<uint8_t>(0xA0 + p)));
    for (uint32_t p : {5u, 15u, 21u, 22u}) EXPECT_TRUE(file_page_is(p, pattern(p))) << p;
    mpool_release(pool_, held, 0);
}

TEST_F(MpoolTest, FlushWritesRunsInFileOrder) {
    make_file(10);
    vector_log_ops v = make_vector_log();
    open_pool(16, &v.ops);
    for (uint32_t p : {0u, 8u, 3u, 1u, 2u, 7u}) rewrite(p, static_cast<uint8_t>(0xB0 + p));
    ASSERT_EQ(mpool_flush(pool_), 6);
    EXPECT_EQ(v.writes, (std::vector<page_run>{{0, 4}, {7, 2}}));
    EXPECT_EQ(v.single_writes, 0);
    for (uint32_t p : {0u, 1u, 2u, 3u, 7u, 8u})
        EXPECT_TRUE(file_page_is(p, static_cast<uint8_t>(0xB0 + p)));
}

// Pages marked to keep are passed over by eviction while they fill at most
// seven eighths of the budget; beyond that the least recently used goes.
TEST_F(MpoolTest, EvictionPassesOverKeptPages) {
    make_file(40);
    open_pool(16);
    auto fetch_release = [&](uint32_t p, bool keep) {
        uint8_t *page = mpool_fetch(pool_, p);
        ASSERT_NE(page, nullptr);
        if (keep) mpool_keep(pool_, page);
        mpool_release(pool_, page, 0);
    };
    for (uint32_t p = 1; p <= 14; p++) fetch_release(p, true);  // 14 of 16: within 7/8
    for (uint32_t p = 15; p <= 16; p++) fetch_release(p, false);
    fetch_release(17, false);  // takes 15, the oldest page not kept
    fetch_release(18, false);  // takes 16
    for (uint32_t p = 1; p <= 14; p++) EXPECT_TRUE(mpool_is_cached(pool_, p)) << p;
    EXPECT_FALSE(mpool_is_cached(pool_, 15));
    EXPECT_FALSE(mpool_is_cached(pool_, 16));

    // A fifteenth kept page passes the bound: page 1, the oldest of all, goes;
    // that brings the kept pages back within it, and page 18 goes next.
    fetch_release(17, true);
    fetch_release(19, false);
    EXPECT_FALSE(mpool_is_cached(pool_, 1));
    fetch_release(20, false);
    EXPECT_FALSE(mpool_is_cached(pool_, 18));
    EXPECT_TRUE(mpool_is_cached(pool_, 2));
}

// The clock: a page used once goes when the hand reaches it; one fetched
// again since the hand last passed it gets a second turn, even over pages
// read after it. Budget 4, pages 0..3 read in order, some fetched again, then
// four new pages: the pages they take, in order.
TEST_F(MpoolTest, PagesFetchedAgainGetASecondTurn) {
    struct Case {
        const char *name;
        std::vector<uint32_t> again;
        std::vector<uint32_t> evicted;
    };
    const Case cases[] = {
        {"none again: in the order read", {}, {0, 1, 2, 3}},
        {"the oldest again", {0}, {1, 2, 3, 0}},
        {"all again: every mark cleared, then in order", {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"a new page used once goes before older ones used twice", {1, 3}, {0, 2, 10, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_file(16);
        open_pool(4);
        auto touch = [&](uint32_t p) {
            uint8_t *page = mpool_fetch(pool_, p);
            ASSERT_NE(page, nullptr);
            mpool_release(pool_, page, 0);
        };
        for (uint32_t p = 0; p < 4; p++) touch(p);
        for (uint32_t p : c.again) touch(p);
        std::vector<uint32_t> cached = {0, 1, 2, 3};
        std::vector<uint32_t> evicted;
        for (uint32_t p = 10; p < 14; p++) {
            touch(p);
            for (uint32_t q : cached)
                if (!mpool_is_cached(pool_, q)) evicted.push_back(q);
            cached.erase(std::remove_if(cached.begin(), cached.end(),
                                        [&](uint32_t q) { return !mpool_is_cached(pool_, q); }),
                         cached.end());
            cached.push_back(p);
        }
        EXPECT_EQ(evicted, c.evicted);
        EXPECT_EQ(pool_->buffer_count, 4u);
        cleanup();
    }
}

// When every buffer not pinned holds a kept page, the first kept page the
// hand meets goes: kept pages never make the pool outgrow its budget.
TEST_F(MpoolTest, OnlyKeptPagesLeftGivesUpAKeptPage) {
    make_file(20);
    open_pool(16);
    for (uint32_t p = 0; p < 14; p++) {  // 14 of 16: within the kept share
        uint8_t *page = mpool_fetch(pool_, p);
        ASSERT_NE(page, nullptr);
        mpool_keep(pool_, page);
        mpool_release(pool_, page, 0);
    }
    uint8_t *pinned[2] = {mpool_fetch(pool_, 14), mpool_fetch(pool_, 15)};
    ASSERT_NE(pinned[0], nullptr);
    ASSERT_NE(pinned[1], nullptr);
    uint8_t *page = mpool_fetch(pool_, 16);
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(mpool_is_cached(pool_, 0));
    for (uint32_t p = 1; p < 14; p++) EXPECT_TRUE(mpool_is_cached(pool_, p)) << p;
    EXPECT_EQ(pool_->buffer_count, 16u);
    EXPECT_EQ(pool_->keep_count, 13u);
    mpool_release(pool_, page, 0);
    for (uint8_t *held : pinned) mpool_release(pool_, held, 0);
}

// The write-back to a store that takes any pages together looks only a
// bounded way ahead of the hand, whatever the pool's size: dirty pages
// beyond that stay dirty.
TEST_F(MpoolTest, AnyBatchWriteBackLooksABoundedWayAhead) {
    const uint32_t budget = 4 * WRITE_BACK_WINDOW;
    make_file(budget + 1);
    batch_store st(fd_);
    pool_ = mpool_open_store(&st.base, budget + 1, PAGE, budget);
    ASSERT_NE(pool_, nullptr);
    rewrite(0, 0xC0);  // the first victim
    for (uint32_t p = 1; p < budget; p++) {
        if (p == WRITE_BACK_WINDOW || p == WRITE_BACK_WINDOW + 1) {
            rewrite(p, 0xC1);
            continue;
        }
        uint8_t *page = mpool_fetch(pool_, p);
        ASSERT_NE(page, nullptr);
        mpool_release(pool_, page, 0);
    }
    uint8_t *page = mpool_fetch(pool_, budget);  // page 0 goes
    ASSERT_NE(page, nullptr);
    mpool_release(pool_, page, 0);
    // The hand is at buffer 1 after the victim; the window holds buffers
    // 1 .. WRITE_BACK_WINDOW.
    ASSERT_EQ(st.calls.size(), 1u);
    EXPECT_EQ(st.calls[0], (std::vector<uint32_t>{0, WRITE_BACK_WINDOW}));
    EXPECT_TRUE(file_page_is(WRITE_BACK_WINDOW + 1, pattern(WRITE_BACK_WINDOW + 1)));
}

// Early cleaning. Pages 0 .. 2999 are changed in turn, each once, or each
// again a hundred pages later (while idle: IDLE_AFTER releases since its
// last change, and still cached). A pool that holds far fewer pages sees
// idle pages evicted unchanged and cleans idle pages soon after they go
// idle; one that holds them all, one too small to clean early, and one
// whose idle pages change again keep them dirty until eviction or flush.
TEST_F(MpoolTest, CleansIdlePagesEarlyWhenThatPays) {
    struct Case {
        const char *name;
        uint32_t budget;
        bool again;
        bool early;
    };
    const uint32_t pages = 3000;
    const Case cases[] = {
        {"idle pages evicted unchanged", BIG_POOL, false, true},
        {"every page fits", 4096, false, false},
        {"a pool too small to clean early", BIG_POOL - 1, false, false},
        {"idle pages changed again", BIG_POOL, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_file(pages);
        open_pool(c.budget);
        for (uint32_t p = 0; p < pages; p++) {
            rewrite(p, 0xD0);
            if (c.again && p >= 100) rewrite(p - 100, 0xD1);
        }
        // The last change of `idle` is well over IDLE_AFTER releases back;
        // that of `busy` less. Both are cached and dirty or just cleaned.
        const uint32_t idle = c.again ? pages - 100 - 2 * IDLE_AFTER : pages - 2 * IDLE_AFTER;
        const uint32_t busy = pages - IDLE_AFTER / 2;
        ASSERT_TRUE(mpool_is_cached(pool_, idle));
        ASSERT_TRUE(mpool_is_cached(pool_, busy));
        EXPECT_EQ(file_page_is(idle, c.again ? 0xD1 : 0xD0), c.early);
        EXPECT_TRUE(file_page_is(busy, pattern(busy)));
        ASSERT_GE(mpool_flush(pool_), 0);
        for (uint32_t p = 0; p < pages; p++)
            ASSERT_TRUE(file_page_is(p, c.again && p < pages - 100 ? 0xD1 : 0xD0)) << p;
        cleanup();
    }
}

// An early cleaning that fails is no error of the release that set it off:
// errno stays as it was, the page stays dirty, and the flush writes it.
// Pages are changed in turn, each once, in a pool far smaller; writes fail
// for the last 50 (their victims were cleaned early, so fetches need none).
TEST_F(MpoolTest, FailedEarlyCleaningKeepsThePageDirty) {
    const uint32_t pages = 2000;
    const uint32_t failing_from = pages - 50;
    make_file(pages);
    fault_file_ops fops;
    open_pool(BIG_POOL, fops.table());
    for (uint32_t p = 0; p < failing_from; p++) rewrite(p, 0xE0);
    fops.fail_pwrite_at = fops.pwrites + 1;
    fops.fail_later_pwrites = true;
    for (uint32_t p = failing_from; p < pages; p++) {
        uint8_t *page = mpool_fetch(pool_, p);
        ASSERT_NE(page, nullptr) << p;
        std::memset(page, 0xE0, PAGE);
        errno = ENOTTY;
        mpool_release(pool_, page, BUF_DIRTY);
        EXPECT_EQ(errno, ENOTTY) << p;
    }
    EXPECT_GT(fops.pwrites, fops.fail_pwrite_at);  // cleanings were tried
    // Idle since the failures began: tried, and left dirty.
    const uint32_t idle = failing_from - IDLE_AFTER + 10;
    EXPECT_TRUE(file_page_is(idle, pattern(idle)));
    fops.fail_pwrite_at = 0;
    ASSERT_GE(mpool_flush(pool_), 0);
    for (uint32_t p = 0; p < pages; p++) ASSERT_TRUE(file_page_is(p, 0xE0)) << p;
}

#if ZELKOV_ADDRESS_SANITIZER
// Pages lie side by side in one mapping; a write just past a page's end is
// still caught, as it would be between separate allocations.
TEST_F(MpoolTest, WritePastAPageIsCaught) {
    make_file(2);
    open_pool(4);
    uint8_t *page = mpool_fetch(pool_, 0);
    ASSERT_NE(page, nullptr);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(page[PAGE] = 1, "use-after-poison");
    mpool_release(pool_, page, 0);
}
#endif

// Seeded random work against a model of the file: pages read, changed,
// held pinned across other calls, kept, added at the end, and flushed, over
// a file store and a store that takes any pages together, in pools small,
// at the size where early cleaning starts, and with many kept pages. Every
// fetch must give the bytes last released, no page may be held twice, and
// after each flush the file must be the model.
TEST_F(MpoolTest, RandomWorkMatchesAModel) {
    struct Config {
        const char *name;
        uint32_t budget;
        bool any_batch;
        uint32_t keep_percent;
    };
    const Config configs[] = {
        {"small pool, file", 16, false, 10},
        {"small pool, log-like store", 16, true, 10},
        {"early cleaning, file", BIG_POOL, false, 5},
        {"early cleaning, log-like store", BIG_POOL, true, 5},
        {"most pages kept", 64, false, 90},
    };
    const char *env = std::getenv("ZELKOV_POOL_SEED");
    const uint64_t base_seed = env != nullptr ? std::strtoull(env, nullptr, 10) : 20240613;
    for (const Config &cfg : configs) {
        const uint64_t seed = base_seed + (&cfg - configs);
        SCOPED_TRACE(std::string(cfg.name) + ", seed " + std::to_string(seed) +
                     " (replay with ZELKOV_POOL_SEED=" + std::to_string(base_seed) + ")");
        std::mt19937_64 random(seed);
        uint32_t pages = 6 * cfg.budget;
        make_file(pages);
        // A page's bytes: its number, its version, then the version's low byte.
        std::vector<uint32_t> version(pages, 0);
        auto fill = [](uint8_t *page, uint32_t p, uint32_t v) {
            std::memset(page, static_cast<uint8_t>(v), PAGE);
            std::memcpy(page, &p, sizeof p);
            std::memcpy(page + sizeof p, &v, sizeof v);
        };
        auto holds = [](const uint8_t *page, uint32_t p, uint32_t v) {
            uint32_t got_p, got_v;
            std::memcpy(&got_p, page, sizeof got_p);
            std::memcpy(&got_v, page + sizeof got_p, sizeof got_v);
            return got_p == p && got_v == v && page[PAGE - 1] == static_cast<uint8_t>(v);
        };
        {
            std::vector<uint8_t> page(PAGE);
            for (uint32_t p = 0; p < pages; p++) {
                fill(page.data(), p, 0);
                ASSERT_EQ(pwrite(fd_, page.data(), PAGE, static_cast<off_t>(p) * PAGE), PAGE);
            }
        }
        batch_store st(fd_);
        if (cfg.any_batch) {
            pool_ = mpool_open_store(&st.base, pages, PAGE, cfg.budget);
            ASSERT_NE(pool_, nullptr);
        } else {
            open_pool(cfg.budget);
        }
        auto file_matches_model = [&]() {
            for (uint32_t p = 0; p < pages; p++) {
                std::vector<uint8_t> bytes = file_page(p);
                if (bytes.empty() || !holds(bytes.data(), p, version[p])) return false;
            }
            return true;
        };
        std::vector<std::pair<uint32_t, uint8_t *>> held;  // pinned across steps
        for (int step = 0; step < 30000; step++) {
            const uint32_t roll = static_cast<uint32_t>(random() % 1000);
            if (roll < 2) {
                ASSERT_GE(mpool_flush(pool_), 0) << "step " << step;
                ASSERT_TRUE(file_matches_model()) << "step " << step;
                continue;
            }
            if (roll < 10) {
                uint32_t p = 0;
                uint8_t *page = mpool_new(pool_, &p);
                ASSERT_NE(page, nullptr) << "step " << step;
                ASSERT_EQ(p, pages);
                pages++;
                version.push_back(1);
                fill(page, p, 1);
                mpool_release(pool_, page, BUF_DIRTY);
                continue;
            }
            // Mostly pages near the end (the hot part), sometimes anywhere.
            const uint32_t p = roll < 700
                                   ? pages - 1 - static_cast<uint32_t>(random() % (pages / 4))
                                   : static_cast<uint32_t>(random() % pages);
            // A page held pinned stays as it is until let go (a second
            // release would unpin it).
            if (std::any_of(held.begin(), held.end(), [p](auto &h) { return h.first == p; }))
                continue;
            uint8_t *page = mpool_fetch(pool_, p);
            ASSERT_NE(page, nullptr) << "step " << step << " page " << p;
            ASSERT_TRUE(holds(page, p, version[p])) << "step " << step << " page " << p;
            if (random() % 100 < cfg.keep_percent) mpool_keep(pool_, page);
            const bool change = random() % 2 == 0;
            if (!change && held.size() < 3 && random() % 50 == 0) {
                held.push_back({p, page});
                continue;
            }
            if (change) fill(page, p, ++version[p]);
            mpool_release(pool_, page, change ? BUF_DIRTY : 0);
            if (!held.empty() && random() % 20 == 0) {
                auto [q, q_page] = held.back();
                held.pop_back();
                // Still the same bytes: the buffer went to no other page.
                ASSERT_TRUE(holds(q_page, q, version[q])) << "step " << step;
                mpool_release(pool_, q_page, 0);
            }
            if (step % 97 == 0) {
                std::vector<uint32_t> cached;
                for (uint32_t b = 0; b < pool_->buffer_count; b++)
                    if (pool_->bufs[b].flags & BUF_HASHED) cached.push_back(pool_->bufs[b].page_no);
                std::sort(cached.begin(), cached.end());
                ASSERT_EQ(std::adjacent_find(cached.begin(), cached.end()), cached.end())
                    << "step " << step;
                ASSERT_LE(pool_->buffer_count, cfg.budget) << "step " << step;
            }
        }
        for (auto [q, q_page] : held) mpool_release(pool_, q_page, 0);
        ASSERT_GE(mpool_flush(pool_), 0);
        EXPECT_TRUE(file_matches_model());
        cleanup();
    }
}

}  // namespace
