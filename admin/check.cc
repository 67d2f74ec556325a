// check: the meta record, then the verifier's walk of the whole file; one
// line per problem (the first 100 lines, unless all are asked for), or "ok"
// with a summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "admin/admin.h"
#include "btree/verify.h"
#include "util/diagnostics.h"
#include "util/progress.h"

namespace {

// Judges the meta record and size of the file open as `fd`, or (fd < 0) of
// the file `path`; the verdict of btree_verify_meta with its line in `why`,
// or -1 when the file cannot be read.
int read_meta(const char *path, int fd, char *why, size_t why_size) {
    const bool own = fd < 0;
    // Never waits: a FIFO put in the file's place meanwhile is no database.
    if (own) fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    uint8_t record[24] = {};
    struct stat st;
    int verdict = -1;
    if (fstat(fd, &st) == 0 && pread(fd, record, sizeof record, 0) >= 0)
        verdict =
            btree_verify_meta(record, static_cast<uint64_t>(st.st_size), why, why_size, nullptr);
    if (own) close(fd);
    return verdict;
}

// Lines of problems and leaked pages listed, unless all are asked for.
constexpr uint64_t LISTED_LINES = 100;

struct check_run {
    progress_meter meter;
    bool all = false;
    uint64_t listed = 0;
    uint64_t unlisted_problems = 0;
    uint64_t unlisted_leaks = 0;
};

// Lists a line, or counts it in *unlisted once LISTED_LINES are out.
void list_line(check_run *run, uint32_t page_no, const char *text, uint64_t *unlisted) {
    if (!run->all && run->listed == LISTED_LINES) {
        ++*unlisted;
        return;
    }
    run->listed++;
    progress_clear(&run->meter);
    std::printf("page %u: %s\n", page_no, text);
    check_output();
}

void on_problem(void *arg, uint32_t page_no, const char *text) {
    auto *run = static_cast<check_run *>(arg);
    list_line(run, page_no, text, &run->unlisted_problems);
}

void on_leak(void *arg, uint32_t page_no, const char *text) {
    auto *run = static_cast<check_run *>(arg);
    list_line(run, page_no, text, &run->unlisted_leaks);
}

void on_progress(void *arg, uint32_t done, uint32_t total) {
    auto *run = static_cast<check_run *>(arg);
    if (!progress_due(&run->meter)) return;
    int percent = total == 0 ? -1 : static_cast<int>(uint64_t{done} * 100 / total);
    progress_draw(&run->meter, done, percent);
}

// "N thing" or "N things".
void print_count(uint64_t n, const char *thing) {
    std::printf("%llu %s%s", static_cast<unsigned long long>(n), thing, n == 1 ? "" : "s");
}

}  // namespace

int run_check(const char *path, bool all) {
    dbop_settings settings = admin_settings();
    open_refusal refusal = REFUSED_NOTHING;
    settings.refusal = &refusal;
    dbop_handle *handle = dbop_open(path, DBOP_MODE_READ, 0, DBOP_ALLOW_DUPS, &settings);
    char why[300];
    if (handle == nullptr) {
        int err = errno;
        // A file the open refuses as no database of this format: say why.
        if (err != EINVAL || refusal != REFUSED_NOTHING ||
            read_meta(path, -1, why, sizeof why) != VERIFY_META_REFUSED)
            open_failed(path, DBOP_MODE_READ, err, refusal);
        std::printf("page 0: %s\ndamaged: 1 problem\n", why);
        return 1;
    }
    uint64_t problems = 0;
    int meta = read_meta(path, handle->tree->get_fd(handle->tree), why, sizeof why);
    if (meta < 0) walk_failed();
    if (meta != VERIFY_META_SOUND) {
        std::printf("page 0: %s\n", why);
        problems++;
        if (meta == VERIFY_META_REFUSED) {
            dbop_discard(handle);
            std::printf("damaged: 1 problem\n");
            return 1;
        }
    }

    check_run run;
    run.all = all;
    progress_begin(&run.meter, "check", "pages");
    verify_callbacks cb{on_problem, on_leak, nullptr, on_progress, &run};
    verify_stats st{};
    int rc = btree_verify(handle->tree, &cb, &st);
    progress_end(&run.meter);
    if (rc < 0) walk_failed();
    dbop_discard(handle);

    problems += st.problems;
    if (run.unlisted_problems + run.unlisted_leaks != 0) {
        std::printf("... and ");
        if (run.unlisted_problems != 0) print_count(run.unlisted_problems, "more problem");
        if (run.unlisted_problems != 0 && run.unlisted_leaks != 0) std::printf(" and ");
        if (run.unlisted_leaks != 0) print_count(run.unlisted_leaks, "more leaked page");
        std::printf(" not listed (--all lists them)\n");
    }
    if (problems == 0) {
        std::printf("ok: ");
    } else {
        std::printf("damaged: ");
        print_count(problems, "problem");
        std::printf(", ");
    }
    print_count(st.records, "record");
    std::printf(", ");
    print_count(st.page_count, "page");
    std::printf(", depth %u", st.depth);
    if (st.leaked_pages != 0) {
        std::printf(", ");
        print_count(st.leaked_pages, "leaked page");
    }
    std::printf("\n");
    check_output();
    return problems == 0 ? 0 : 1;
}
