// Micro-benchmarks of the engine through db_handle: put (keys in order and in
// random order, the latter also with a 64 MB pool), bulk load, get, cursor
// step and remove; and of the page pool alone: fetches that hit and fetches
// that miss, at several pool sizes. Besides the time per
// operation each benchmark reports the page reads and writes per operation,
// counted in a file-operations table that passes every call on to the system;
// the builders also report the file size against the bytes stored.
//
// The trees use the tool's pool budget (500000 bytes) and the file system's
// page size, with records like the tool's: a key and a line that starts with it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/bulk_load.h"
#include "mpool/file_ops.h"
#include "mpool/mpool.h"

namespace {

constexpr uint32_t kPoolBytes = 500000;
constexpr uint32_t kSeed = 20240611;

// Passes every call to the plain system table and counts reads and writes.
struct counting_ops {
    file_ops ops;  // first, so a slot can find the record again
    file_ops *base;
    uint64_t preads;
    uint64_t pwrites;
};

counting_ops *self(file_ops *o) { return reinterpret_cast<counting_ops *>(o); }

ssize_t c_pread(file_ops *o, int fd, void *buf, size_t count, off_t offset) {
    self(o)->preads++;
    return self(o)->base->pread(self(o)->base, fd, buf, count, offset);
}
ssize_t c_pwrite(file_ops *o, int fd, const void *buf, size_t count, off_t offset) {
    self(o)->pwrites++;
    return self(o)->base->pwrite(self(o)->base, fd, buf, count, offset);
}
ssize_t c_preadv(file_ops *o, int fd, const struct iovec *iov, int count, off_t offset) {
    self(o)->preads++;
    return self(o)->base->preadv(self(o)->base, fd, iov, count, offset);
}
ssize_t c_pwritev(file_ops *o, int fd, const struct iovec *iov, int count, off_t offset) {
    self(o)->pwrites++;
    return self(o)->base->pwritev(self(o)->base, fd, iov, count, offset);
}

counting_ops make_counting_ops() {
    counting_ops c{};
    c.base = posix_file_ops();
    c.ops = *c.base;  // every other call goes straight to the system
    c.ops.pread = c_pread;
    c.ops.pwrite = c_pwrite;
    c.ops.preadv = c_preadv;
    c.ops.pwritev = c_pwritev;
    return c;
}

// The records of a tree of n: distinct keys "k" and eight digits, each with a
// 100-byte line that begins with the key; `shuffled` gives them in random order.
struct record_set {
    std::vector<std::string> keys;
    std::vector<std::string> lines;

    record_set(size_t n, bool shuffled) {
        std::vector<uint32_t> order(n);
        for (size_t i = 0; i < n; i++) order[i] = static_cast<uint32_t>(i);
        if (shuffled) {
            std::mt19937 rng(kSeed);
            std::shuffle(order.begin(), order.end(), rng);
        }
        keys.reserve(n);
        lines.reserve(n);
        for (uint32_t i : order) {
            char key[16];
            std::snprintf(key, sizeof key, "k%08u", i);
            keys.emplace_back(key);
            std::string line = keys.back() + " tag" + std::to_string(i % 100) + " ";
            line.resize(100, 'x');
            lines.push_back(std::move(line));
        }
    }
};

// A database file in the temporary directory, removed at the end of its scope.
struct temp_path {
    std::string path;
    temp_path() {
        const char *dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/zelkov-micro-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = mkstemp(buf.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::exit(1);
        }
        close(fd);
        path = buf.data();
    }
    ~temp_path() { unlink(path.c_str()); }
};

db_handle *open_tree(const std::string &path, counting_ops *ops, bool create,
                     uint32_t pool_bytes = kPoolBytes) {
    btree_params params{};
    params.flags = PARAM_ALLOW_DUPS;
    params.cache_size = pool_bytes;
    params.fops = &ops->ops;
    int flags = create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR;
    db_handle *db = access_open(path.c_str(), flags, 0600, ACCESS_BTREE, &params);
    if (!db) {
        std::fprintf(stderr, "access_open %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return db;
}

db_item item(const std::string &s) {
    // Text items carry their terminating NUL, as the tool stores them.
    return db_item{const_cast<char *>(s.c_str()), static_cast<uint32_t>(s.size() + 1)};
}

void check(int rc, const char *what) {
    if (rc < 0) {
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
        std::exit(1);
    }
}

void fill(db_handle *db, const record_set &r) {
    for (size_t i = 0; i < r.keys.size(); i++) {
        db_item k = item(r.keys[i]), d = item(r.lines[i]);
        check(db->put(db, &k, &d, 0), "put");
    }
}

void close_tree(db_handle *db) { check(db->close(db), "close"); }

void report(benchmark::State &state, const counting_ops &ops, double operations) {
    state.counters["reads/op"] = benchmark::Counter(static_cast<double>(ops.preads) / operations);
    state.counters["writes/op"] = benchmark::Counter(static_cast<double>(ops.pwrites) / operations);
    state.SetItemsProcessed(static_cast<int64_t>(operations));
}

// The file's size against the key and data bytes stored in it.
void report_fill(benchmark::State &state, const std::string &path, const record_set &r) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    double stored = 0;
    for (size_t i = 0; i < r.keys.size(); i++)
        stored += static_cast<double>(r.keys[i].size() + 1 + r.lines[i].size() + 1);
    state.counters["file/stored"] = benchmark::Counter(static_cast<double>(st.st_size) / stored);
}

// Builds a tree of range(0) records from nothing, close (and so the final
// writes) included, with a pool of range(1) bytes (0: the tool's); the time
// per record is the time per put.
void put_benchmark(benchmark::State &state, bool shuffled) {
    const uint32_t pool_bytes =
        state.range(1) > 0 ? static_cast<uint32_t>(state.range(1)) : kPoolBytes;
    const size_t n = static_cast<size_t>(state.range(0));
    record_set r(n, shuffled);
    temp_path file;
    counting_ops ops = make_counting_ops();
    double operations = 0;
    for (auto _ : state) {
        db_handle *db = open_tree(file.path, &ops, true, pool_bytes);
        fill(db, r);
        close_tree(db);
        operations += static_cast<double>(n);
    }
    report(state, ops, operations);
    report_fill(state, file.path, r);
}

void BM_PutSorted(benchmark::State &state) { put_benchmark(state, false); }
void BM_PutRandom(benchmark::State &state) { put_benchmark(state, true); }

// The same tree as BM_PutSorted, built by the bulk loader, close included.
void BM_BulkLoad(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    record_set r(n, false);
    temp_path file;
    counting_ops ops = make_counting_ops();
    double operations = 0;
    for (auto _ : state) {
        db_handle *db = open_tree(file.path, &ops, true);
        bulk_loader *b = nullptr;
        check(bulk_load_begin(db, &b), "bulk_load_begin");
        for (size_t i = 0; i < n; i++) {
            db_item k = item(r.keys[i]), d = item(r.lines[i]);
            if (bulk_load_add(b, &k, &d) != 0) {
                std::fprintf(stderr, "bulk_load_add: record %zu refused or failed\n", i);
                std::exit(1);
            }
        }
        check(bulk_load_finish(b), "bulk_load_finish");
        close_tree(db);
        operations += static_cast<double>(n);
    }
    report(state, ops, operations);
    report_fill(state, file.path, r);
}

// A tree of range(0) records built once (in random order, as an unsorted load
// makes it) and reopened, so the pool starts cold as in one run of the tool.
struct built_tree {
    temp_path file;
    record_set records;
    explicit built_tree(size_t n) : records(n, true) {
        counting_ops ops = make_counting_ops();
        db_handle *db = open_tree(file.path, &ops, true);
        fill(db, records);
        close_tree(db);
    }
};

// Exact-key fetches of existing keys in random order.
void BM_Get(benchmark::State &state) {
    built_tree tree(static_cast<size_t>(state.range(0)));
    counting_ops ops = make_counting_ops();
    db_handle *db = open_tree(tree.file.path, &ops, false);
    std::mt19937 rng(kSeed + 1);
    std::uniform_int_distribution<size_t> pick(0, tree.records.keys.size() - 1);
    ops.preads = ops.pwrites = 0;
    double operations = 0;
    for (auto _ : state) {
        db_item k = item(tree.records.keys[pick(rng)]), d{};
        if (db->get(db, &k, &d, 0) != 0) {
            state.SkipWithError("get missed a stored key");
            break;
        }
        benchmark::DoNotOptimize(d.data);
        operations++;
    }
    report(state, ops, operations);
    close_tree(db);
}

// One cursor step forward over the whole tree, starting again at the end.
void BM_CursorStep(benchmark::State &state) {
    built_tree tree(static_cast<size_t>(state.range(0)));
    counting_ops ops = make_counting_ops();
    db_handle *db = open_tree(tree.file.path, &ops, false);
    db_item k{}, d{};
    check(db->sequence(db, &k, &d, OP_FIRST), "sequence first");
    ops.preads = ops.pwrites = 0;
    double operations = 0;
    for (auto _ : state) {
        int rc = db->sequence(db, &k, &d, OP_NEXT);
        check(rc, "sequence next");
        if (rc == 1) check(db->sequence(db, &k, &d, OP_FIRST), "sequence first");
        benchmark::DoNotOptimize(d.data);
        operations++;
    }
    report(state, ops, operations);
    close_tree(db);
}

// Removes every key of a tree of range(0) records in random order, close
// included; the tree is rebuilt outside the timing for each iteration.
void BM_Remove(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    record_set r(n, true);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    std::mt19937 rng(kSeed + 2);
    std::shuffle(order.begin(), order.end(), rng);
    temp_path file;
    counting_ops ops = make_counting_ops();
    uint64_t reads = 0, writes = 0;
    double operations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        counting_ops build = make_counting_ops();
        db_handle *db = open_tree(file.path, &build, true);
        fill(db, r);
        close_tree(db);
        uint64_t r0 = ops.preads, w0 = ops.pwrites;
        db = open_tree(file.path, &ops, false);
        state.ResumeTiming();
        for (size_t i : order) {
            db_item k = item(r.keys[i]);
            if (db->remove(db, &k, 0) != 0) {
                state.SkipWithError("remove missed a stored key");
                break;
            }
        }
        close_tree(db);
        reads += ops.preads - r0;
        writes += ops.pwrites - w0;
        operations += static_cast<double>(n);
    }
    ops.preads = reads;
    ops.pwrites = writes;
    report(state, ops, operations);
}

// A pool of range(0) buffers of 4096-byte pages over a sparse file of
// `file_pages` pages (holes read as zeros), with the counting table.
struct pool_over_file {
    static constexpr uint32_t kPage = 4096;
    temp_path file;
    counting_ops ops = make_counting_ops();
    int fd = -1;
    mpool *pool = nullptr;

    pool_over_file(uint32_t buffers, uint32_t file_pages) {
        fd = open(file.path.c_str(), O_RDWR);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(file_pages) * kPage) != 0) {
            std::perror(file.path.c_str());
            std::exit(1);
        }
        pool = mpool_open(&ops.ops, fd, kPage, buffers);
        if (pool == nullptr) {
            std::perror("mpool_open");
            std::exit(1);
        }
    }
    ~pool_over_file() {
        mpool_close(pool);
        close(fd);
    }
    uint8_t *fetch(uint32_t page_no) {
        uint8_t *page = mpool_fetch(pool, page_no);
        if (page == nullptr) {
            std::perror("mpool_fetch");
            std::exit(1);
        }
        return page;
    }
};

// Reads the page as a binary search does: probes that each depend on the
// byte the one before read, halving the distance over the page.
uint32_t search_page(const uint8_t *page) {
    uint32_t at = pool_over_file::kPage / 2;
    for (uint32_t step = at / 2; step >= 32; step /= 2) at = page[at] & 1 ? at + step : at - step;
    return at;
}

// Fetch, search and release of pages picked at random from the range(0)
// pages a pool of as many buffers holds. The pool's own work per fetch
// should not grow with the pool; the search's misses on pages far from the
// processor do.
void BM_PoolHit(benchmark::State &state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    pool_over_file p(n, n);
    for (uint32_t i = 0; i < n; i++) mpool_release(p.pool, p.fetch(i), 0);
    std::mt19937 rng(kSeed + 3);
    p.ops.preads = p.ops.pwrites = 0;
    double operations = 0;
    for (auto _ : state) {
        uint8_t *page = p.fetch(static_cast<uint32_t>(rng() % n));
        benchmark::DoNotOptimize(search_page(page));
        mpool_release(p.pool, page, 0);
        operations++;
    }
    report(state, p.ops, operations);
}

// Fetches of pages picked at random from a file four times the pool of
// range(0) buffers, each page changed: mostly misses, each evicting a page
// written back first, early or with its neighbours.
void BM_PoolMissDirty(benchmark::State &state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    pool_over_file p(n, 4 * n);
    std::mt19937 rng(kSeed + 4);
    double operations = 0;
    for (auto _ : state) {
        uint8_t *page = p.fetch(static_cast<uint32_t>(rng() % (4 * n)));
        page[0]++;
        mpool_release(p.pool, page, BUF_DIRTY);
        operations++;
    }
    report(state, p.ops, operations);
}

}  // namespace

// Wall-clock time: the page writes and the final flush are part of the cost.
BENCHMARK(BM_PutSorted)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PutRandom)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 64000000})
    ->Args({1000000, 64000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BulkLoad)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Get)->Arg(10000)->Arg(100000)->Arg(1000000)->UseRealTime();
BENCHMARK(BM_CursorStep)->Arg(100000)->UseRealTime();
BENCHMARK(BM_Remove)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_PoolHit)->Arg(128)->Arg(4096)->Arg(16384)->UseRealTime();
BENCHMARK(BM_PoolMissDirty)->Arg(128)->Arg(4096)->Arg(16384)->UseRealTime();

BENCHMARK_MAIN();
