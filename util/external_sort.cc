#include "util/external_sort.h"

#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mpool/file_ops.h"
#include "util/dbop.h"
#include "util/diagnostics.h"
#include "util/environment.h"
#include "util/temp_file.h"

namespace {

// A record, in the block and in a run alike: this header, the line, a NUL.
struct record_header {
    uint32_t line_length;
    uint32_t key_length;
};
constexpr size_t HEADER = sizeof(record_header);
static_assert(HEADER == 8);

size_t record_size(size_t line_length) { return HEADER + line_length + 1; }

// A record of the block as the in-memory sort moves it. The first eight key
// bytes as a big-endian number (zeros past a shorter key) decide most
// comparisons without a look into the block.
struct sort_entry {
    uint64_t prefix;
    uint32_t offset;  // of the record in the block
    uint32_t key_length;
};
static_assert(sizeof(sort_entry) == 16);

constexpr size_t MIN_RUN_BUFFER = size_t{16} << 10;  // fan-in shrinks before a buffer does
constexpr uint64_t TICK_EVERY = 4096;                // records between two ticks

uint64_t key_prefix(const char *key, uint32_t length) {
    uint64_t v = 0;
    std::memcpy(&v, key, std::min<uint32_t>(length, 8));
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The tree's order of two keys given with their prefixes: <0, 0 or >0.
int compare_keys(uint64_t prefix_a, const char *a, uint32_t length_a, uint64_t prefix_b,
                 const char *b, uint32_t length_b) {
    if (prefix_a != prefix_b) return prefix_a < prefix_b ? -1 : 1;
    uint32_t n = std::min(length_a, length_b);
    if (n > 8) {
        int c = std::memcmp(a + 8, b + 8, n - 8);
        if (c != 0) return c;
    }
    return (length_a > length_b) - (length_a < length_b);
}

// A temporary file and the bytes written to it.
struct temp_file {
    int fd = -1;
    off_t size = 0;
};

// A sorted run: where it lies and how many records it holds.
struct run_span {
    int fd;
    off_t offset;
    off_t end;
    uint64_t records;
};

// One run being merged: a window of its bytes and its current record.
struct run_reader {
    char *buffer = nullptr;
    size_t capacity = 0;
    size_t start = 0;  // unread bytes of the window: [start, end)
    size_t end = 0;
    run_span run{};  // run.offset: the next byte to read from the file
    const char *line = nullptr;
    record_header header{};
    uint64_t prefix = 0;
};

}  // namespace

struct external_sort {
    const sort_settings *settings = nullptr;
    file_ops *ops = nullptr;
    char *dir = nullptr;  // where the runs go
    int fan_in = 0;
    size_t buffer_size = 0;  // of each run buffer, and of the output buffer
    uint64_t records = 0;
    uint64_t input_runs = 0;
    int passes = 0;

    // Records coming in: their bytes from the front of the block, their
    // entries from its back.
    char *block = nullptr;
    size_t block_size = 0;
    size_t used = 0;
    uint32_t entries = 0;
    uint64_t next_entry = 0;  // handing out from the block

    // Runs written, in input order, and the files that hold them.
    run_span *runs = nullptr;
    size_t run_count = 0;
    size_t run_capacity = 0;
    temp_file files[2];  // a pass reads from the current one and writes the other
    int current = 0;

    char *out = nullptr;  // the output buffer, for the file being written
    size_t out_used = 0;
    uint64_t ticked = 0;

    // The merge: readers of consecutive runs, a heap of their indices.
    run_reader readers[SORT_FAN_IN];
    int heap[SORT_FAN_IN] = {};
    int heap_size = 0;
    int handed = -1;  // reader whose record went out last, or -1
    bool merging = false;

    char key[DBOP_MAX_KEY + 1] = {};
};

namespace {

void *allocate(size_t n) {
    void *p = std::malloc(n);
    if (p == nullptr) report_out_of_memory();
    return p;
}

void tick(external_sort *s, uint64_t done, uint64_t total) {
    if (++s->ticked % TICK_EVERY == 0 && s->settings->tick != nullptr)
        s->settings->tick(s->settings->tick_arg, done, total);
}

[[noreturn]] void write_failed(const external_sort *s, int err) { temp_write_failed(s->dir, err); }

[[noreturn]] void read_failed(const external_sort *s) {
    fatal_error("cannot read a temporary file in '%s'.", s->dir);
}

// A new temporary file in the sort's directory that has no name.
int open_temp(const external_sort *s) { return open_temp_file(s->ops, s->dir); }

void close_temp(external_sort *s, temp_file *f) {
    if (f->fd >= 0) s->ops->close(s->ops, f->fd);
    *f = temp_file{};
}

void write_all(external_sort *s, temp_file *f, const char *bytes, size_t n) {
    while (n > 0) {
        ssize_t w = s->ops->pwrite(s->ops, f->fd, bytes, n, f->size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) write_failed(s, w < 0 ? errno : ENOSPC);
        bytes += w;
        n -= static_cast<size_t>(w);
        f->size += w;
    }
}

void flush_out(external_sort *s, temp_file *f) {
    write_all(s, f, s->out, s->out_used);
    s->out_used = 0;
}

// Appends `n` bytes to the file being written, through the output buffer.
void put_bytes(external_sort *s, temp_file *f, const char *bytes, size_t n) {
    if (s->out_used + n > s->buffer_size) {
        flush_out(s, f);
        if (n >= s->buffer_size) return write_all(s, f, bytes, n);
    }
    std::memcpy(s->out + s->out_used, bytes, n);
    s->out_used += n;
}

// The file runs are written to now, made on first use.
temp_file *output_file(external_sort *s, int which) {
    temp_file *f = &s->files[which];
    if (f->fd < 0) f->fd = open_temp(s);
    if (s->out == nullptr) s->out = static_cast<char *>(allocate(s->buffer_size));
    return f;
}

// Appends `run` to the list of runs `list`.
void push_run(run_span **list, size_t *count, size_t *capacity, const run_span &run) {
    if (*count == *capacity) {
        size_t grown = *capacity == 0 ? 16 : *capacity * 2;
        void *p = std::realloc(*list, grown * sizeof(run_span));
        if (p == nullptr) report_out_of_memory();
        *list = static_cast<run_span *>(p);
        *capacity = grown;
    }
    (*list)[(*count)++] = run;
}

// Records the `records` records written to `f` from `offset` on as a run of the input.
void new_run(external_sort *s, const temp_file &f, off_t offset, uint64_t records) {
    push_run(&s->runs, &s->run_count, &s->run_capacity, run_span{f.fd, offset, f.size, records});
    s->input_runs++;
}

// ---------------------------------------------------------------------------
// The block.

sort_entry *entries_of(const external_sort *s) {
    return reinterpret_cast<sort_entry *>(s->block + s->block_size) - s->entries;
}

bool block_has_room(const external_sort *s, size_t line_length) {
    size_t taken = s->used + (s->entries + size_t{1}) * sizeof(sort_entry);
    return taken <= s->block_size && record_size(line_length) <= s->block_size - taken;
}

void sort_block(external_sort *s) {
    const char *block = s->block;
    std::sort(entries_of(s), entries_of(s) + s->entries,
              [block](const sort_entry &a, const sort_entry &b) {
                  int c = compare_keys(a.prefix, block + a.offset + HEADER, a.key_length, b.prefix,
                                       block + b.offset + HEADER, b.key_length);
                  // Records added earlier lie earlier in the block.
                  return c != 0 ? c < 0 : a.offset < b.offset;
              });
}

void write_block_run(external_sort *s) {
    sort_block(s);
    temp_file *f = output_file(s, s->current);
    off_t offset = f->size;
    const sort_entry *e = entries_of(s);
    for (uint32_t i = 0; i < s->entries; i++) {
        const char *record = s->block + e[i].offset;
        record_header h;
        std::memcpy(&h, record, HEADER);
        put_bytes(s, f, record, record_size(h.line_length));
        tick(s, 0, 0);
    }
    flush_out(s, f);
    new_run(s, *f, offset, s->entries);
    s->used = 0;
    s->entries = 0;
}

// A record too long for the block goes out as a run of its own.
void write_single_run(external_sort *s, const char *line, uint32_t length, uint32_t key_length) {
    temp_file *f = output_file(s, s->current);
    off_t offset = f->size;
    record_header h{length, key_length};
    put_bytes(s, f, reinterpret_cast<const char *>(&h), HEADER);
    put_bytes(s, f, line, length);
    put_bytes(s, f, "", 1);
    flush_out(s, f);
    new_run(s, *f, offset, 1);
}

// ---------------------------------------------------------------------------
// Merging.

// Makes the next `need` bytes of the run's window readable, reading more of
// the run (and growing the buffer for a record longer than it) as needed.
void fill_window(external_sort *s, run_reader *r, size_t need) {
    if (r->end - r->start >= need) return;
    std::memmove(r->buffer, r->buffer + r->start, r->end - r->start);
    r->end -= r->start;
    r->start = 0;
    if (need > r->capacity) {
        void *p = std::realloc(r->buffer, need);
        if (p == nullptr) report_out_of_memory();
        r->buffer = static_cast<char *>(p);
        r->capacity = need;
    }
    while (r->end < need) {
        off_t left = r->run.end - r->run.offset;
        size_t want = std::min(r->capacity - r->end, static_cast<size_t>(left));
        if (want == 0) read_failed(s);  // the run ends inside a record
        ssize_t got = s->ops->pread(s->ops, r->run.fd, r->buffer + r->end, want, r->run.offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) read_failed(s);
        r->end += static_cast<size_t>(got);
        r->run.offset += got;
    }
}

// Steps the reader to its run's next record. False at the run's end.
bool advance(external_sort *s, run_reader *r) {
    if (r->run.records == 0) {
        if (r->start != r->end || r->run.offset != r->run.end) read_failed(s);
        r->line = nullptr;
        return false;
    }
    r->run.records--;
    fill_window(s, r, HEADER);
    std::memcpy(&r->header, r->buffer + r->start, HEADER);
    const record_header &h = r->header;
    if (h.key_length == 0 || h.key_length > DBOP_MAX_KEY || h.key_length > h.line_length)
        read_failed(s);
    size_t size = record_size(h.line_length);
    fill_window(s, r, size);
    const char *record = r->buffer + r->start;
    if (record[size - 1] != '\0') read_failed(s);
    r->line = record + HEADER;
    r->prefix = key_prefix(r->line, h.key_length);
    r->start += size;
    return true;
}

// The merge order of two readers: keys, then the earlier run first.
bool before(const external_sort *s, int a, int b) {
    const run_reader &x = s->readers[a];
    const run_reader &y = s->readers[b];
    int c =
        compare_keys(x.prefix, x.line, x.header.key_length, y.prefix, y.line, y.header.key_length);
    return c != 0 ? c < 0 : a < b;
}

void sift_down(external_sort *s, int i) {
    for (;;) {
        int least = i;
        for (int child = 2 * i + 1; child <= 2 * i + 2 && child < s->heap_size; child++)
            if (before(s, s->heap[child], s->heap[least])) least = child;
        if (least == i) return;
        std::swap(s->heap[i], s->heap[least]);
        i = least;
    }
}

// Starts merging `count` consecutive runs (at most the fan-in).
void start_merge(external_sort *s, const run_span *runs, int count) {
    s->heap_size = 0;
    s->handed = -1;
    for (int i = 0; i < count; i++) {
        run_reader *r = &s->readers[i];
        if (r->buffer == nullptr) {
            r->buffer = static_cast<char *>(allocate(s->buffer_size));
            r->capacity = s->buffer_size;
        }
        r->start = r->end = 0;
        r->run = runs[i];
        if (advance(s, r)) s->heap[s->heap_size++] = i;
    }
    for (int i = s->heap_size / 2 - 1; i >= 0; i--) sift_down(s, i);
}

// The reader holding the least record of the merge, or nullptr at its end.
// The record stays valid until the next call.
run_reader *merge_next(external_sort *s) {
    if (s->handed >= 0) {
        if (!advance(s, &s->readers[s->handed])) s->heap[0] = s->heap[--s->heap_size];
        sift_down(s, 0);
    }
    if (s->heap_size == 0) {
        s->handed = -1;
        return nullptr;
    }
    s->handed = s->heap[0];
    return &s->readers[s->handed];
}

// One merge pass: groups of consecutive runs merged into runs of the other
// file, so input order is kept among equal keys. When a pass of whole groups
// would leave no more runs than the fan-in, this is the last pass: it merges
// only as many leading runs as that takes, and the others stay where they are.
void merge_pass(external_sort *s) {
    const size_t fan_in = static_cast<size_t>(s->fan_in);
    const bool last_pass = (s->run_count + fan_in - 1) / fan_in <= fan_in;
    size_t through = s->run_count;
    if (last_pass) {
        // Each group of k runs takes k - 1 away.
        size_t excess = s->run_count - fan_in;
        size_t rest = excess % (fan_in - 1);
        through = excess / (fan_in - 1) * fan_in + (rest > 0 ? rest + 1 : 0);
    }
    const int target = 1 - s->current;
    temp_file *f = output_file(s, target);
    run_span *merged = nullptr;
    size_t merged_count = 0, merged_capacity = 0;
    uint64_t total = 0, done = 0;
    for (size_t i = 0; i < through; i++) total += s->runs[i].records;
    for (size_t first = 0; first < through;) {
        const size_t group = std::min(fan_in, through - first);
        const off_t offset = f->size;
        uint64_t records = 0;
        start_merge(s, s->runs + first, static_cast<int>(group));
        while (const run_reader *r = merge_next(s)) {
            put_bytes(s, f, r->line - HEADER, record_size(r->header.line_length));
            records++;
            tick(s, ++done, total);
        }
        flush_out(s, f);
        push_run(&merged, &merged_count, &merged_capacity,
                 run_span{f->fd, offset, f->size, records});
        first += group;
    }
    for (size_t i = through; i < s->run_count; i++)
        push_run(&merged, &merged_count, &merged_capacity, s->runs[i]);
    std::free(s->runs);
    s->runs = merged;
    s->run_count = merged_count;
    s->run_capacity = merged_capacity;
    s->passes++;
    // Only the last pass leaves runs in the file it read.
    if (!last_pass) close_temp(s, &s->files[s->current]);
    s->current = target;
}

void end_on_fatal(void *s) { sort_end(static_cast<external_sort *>(s)); }

}  // namespace

size_t sort_memory_from_environment() {
    const char *value = std::getenv("ZELKOV_SORT_MEMORY");
    if (value == nullptr || *value == '\0') return SORT_MEMORY_DEFAULT;
    unsigned long long bytes;
    if (!parse_count(value, SORT_MEMORY_MAX, &bytes))
        fatal_error("ZELKOV_SORT_MEMORY must be a whole number of bytes up to %llu, not '%s'.",
                    SORT_MEMORY_MAX, value);
    return static_cast<size_t>(bytes);
}

external_sort *sort_begin(const sort_settings &settings) {
    auto *s = new (std::nothrow) external_sort;
    if (s == nullptr) report_out_of_memory();
    s->settings = &settings;
    s->ops = settings.fops != nullptr ? settings.fops : posix_file_ops();
    fatal_cleanup_push(end_on_fatal, s);
    s->dir = temp_dir_for(settings.database != nullptr ? settings.database : ".");
    const size_t budget = std::max(settings.memory, SORT_MEMORY_MIN);
    // A run buffer for each run merged and one for the output share the budget.
    s->fan_in = static_cast<int>(
        std::clamp(budget / MIN_RUN_BUFFER - 1, size_t{2}, static_cast<size_t>(SORT_FAN_IN)));
    s->buffer_size = budget / static_cast<size_t>(s->fan_in + 1) / 16 * 16;
    // Lines gather in the rest; the block's end must hold entries aligned.
    s->block_size = (budget - s->buffer_size) / alignof(sort_entry) * alignof(sort_entry);
    s->block = static_cast<char *>(allocate(s->block_size));
    return s;
}

void sort_add(external_sort *s, const char *line, size_t length, size_t key_length) {
    // A broken contract of the caller, which would overrun the key buffer.
    if (key_length == 0 || key_length > DBOP_MAX_KEY || key_length > length) {
        std::fputs("external_sort: key length out of range\n", stderr);
        std::abort();
    }
    // A line reader's lines stay below 2 GiB; the header holds 32 bits.
    if (length >= UINT32_MAX - HEADER) report_out_of_memory();
    s->records++;
    const auto line_length = static_cast<uint32_t>(length);
    const auto key = static_cast<uint32_t>(key_length);
    if (!block_has_room(s, length) && s->entries > 0) write_block_run(s);
    if (!block_has_room(s, length)) return write_single_run(s, line, line_length, key);
    char *record = s->block + s->used;
    const record_header h{line_length, key};
    std::memcpy(record, &h, HEADER);
    std::memcpy(record + HEADER, line, length);
    record[HEADER + length] = '\0';
    s->entries++;
    entries_of(s)[0] = sort_entry{key_prefix(line, key), static_cast<uint32_t>(s->used), key};
    s->used += record_size(length);
}

void sort_finish_input(external_sort *s, sort_counts *counts) {
    if (s->run_count == 0) {
        sort_block(s);
    } else {
        if (s->entries > 0) write_block_run(s);
        std::free(s->block);
        s->block = nullptr;
        s->entries = 0;
        while (s->run_count > static_cast<size_t>(s->fan_in)) merge_pass(s);
        std::free(s->out);
        s->out = nullptr;
        start_merge(s, s->runs, static_cast<int>(s->run_count));
        s->merging = true;
    }
    counts->records = s->records;
    counts->runs = s->input_runs;
    counts->passes = s->passes;
}

bool sort_next(external_sort *s, const char **key, const char **line) {
    record_header h;
    const char *text;
    if (s->merging) {
        const run_reader *r = merge_next(s);
        if (r == nullptr) return false;
        h = r->header;
        text = r->line;
    } else {
        if (s->next_entry == s->entries) return false;
        const char *record = s->block + entries_of(s)[s->next_entry++].offset;
        std::memcpy(&h, record, HEADER);
        text = record + HEADER;
    }
    std::memcpy(s->key, text, h.key_length);
    s->key[h.key_length] = '\0';
    *key = s->key;
    *line = text;
    return true;
}

void sort_end(external_sort *s) {
    fatal_cleanup_pop(s);
    for (temp_file &f : s->files) close_temp(s, &f);
    for (run_reader &r : s->readers) std::free(r.buffer);
    std::free(s->runs);
    std::free(s->out);
    std::free(s->block);
    std::free(s->dir);
    delete s;
}
