// The real program killed with SIGKILL at random moments of -A, -D1 and -C on
// a real file, with readers (a full read, -K, -L) run one after another
// beside it. Every reader run ends with status 0 and prints what it prints on
// the database before the run or on the database after it, never anything
// between. Afterwards the readers see the database before or after the run
// (after it when the run ended before the kill), the structural checker
// passes, the records are exactly those before the run or those after it,
// and a later -A works.
//
// The moment is a random delay after the input is handed over, drawn from a
// seed; the same seed picks the same delays, though the program may be at a
// different point after them. ZELKOV_KILL_TRIALS (default 50) sets the trials
// per command and ZELKOV_KILL_SEED the first seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "tests/support/child_process.h"
#include "tests/support/lines.h"
#include "tests/support/tree_check.h"

namespace {

using std::string;
using strings = std::vector<string>;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Lines "kNNNNNN colour line N": every tenth one "red".
string lines(int from, int count, int step) {
    string out;
    char line[64];
    for (int i = from; i < from + count; i++) {
        std::snprintf(line, sizeof line, "k%06d %s line %d\n", i * step,
                      i % 10 == 0 ? "red" : "blue", i);
        out += line;
    }
    return out;
}

string without_red(const string &text) {
    string out;
    std::istringstream in(text);
    for (string l; std::getline(in, l);)
        if (l.find(" red ") == string::npos) out += l + "\n";
    return out;
}

struct kill_case {
    const char *name;
    strings args;
    string input;
    string after;  // the records after a complete run, as lines
};

// Opens the database in this process: sound, and its records as lines.
testing::AssertionResult check_tree(const string &path, strings *lines_out) {
    btree_params p{};
    p.lock_wait = LOCK_WAIT_NONE;
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    if (db == nullptr) return testing::AssertionFailure() << "the engine cannot open it";
    record_list records;
    string why;
    bool ok = tree_check(db, &why) && tree_records(db, &records, &why);
    db->close(db);
    if (!ok) return testing::AssertionFailure() << why;
    lines_out->clear();
    for (const auto &r : records) lines_out->push_back(r.second.substr(0, r.second.size() - 1));
    std::sort(lines_out->begin(), lines_out->end());
    return testing::AssertionSuccess();
}

// A directory for the trials, removed with its files: in memory (/dev/shm)
// where there is one, since a killed process needs no disk to leave its files
// behind and the runs are faster there; else under /tmp.
struct trial_dir {
    string path;
    trial_dir() {
        for (const char *parent : {"/dev/shm", "/tmp"}) {
            string tmpl = string(parent) + "/zelkov-kill.XXXXXX";
            if (mkdtemp(tmpl.data()) != nullptr) {
                path = tmpl;
                return;
            }
        }
        ADD_FAILURE() << "no temporary directory";
    }
    ~trial_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    trial_dir(const trial_dir &) = delete;
    trial_dir &operator=(const trial_dir &) = delete;
    string file(const string &name) const { return path + "/" + name; }
};

// The data of the record with `key`, as the tool stores it, or what failed.
string get_data(const string &path, const string &key) {
    btree_params p{};
    p.lock_wait = LOCK_WAIT_NONE;
    db_handle *db = access_open(path.c_str(), O_RDONLY, 0, ACCESS_BTREE, &p);
    if (db == nullptr) return "<cannot open>";
    db_item k{const_cast<char *>(key.c_str()), static_cast<uint32_t>(key.size() + 1)};
    db_item d{};
    string out = "<absent>";
    if (db->get(db, &k, &d, 0) == 0 && d.size > 0)
        out.assign(static_cast<const char *>(d.data), d.size - 1);
    db->close(db);
    return out;
}

// The readers run beside a writer: a full read; look-ups of k000020 (-D1 red
// and -C change it) and of k000030 (-A and -C change it); the list of keys.
const std::vector<strings> readers = {
    {"db"}, {"-K", "k000020", "db"}, {"-K", "k000030", "db"}, {"-L", "db"}};

string command_line(const strings &args) {
    string out = "zelkov";
    for (const string &a : args) out += " " + a;
    return out;
}

// What each reader prints on the database as it is now; a reader that fails
// leaves its ending in place of its output, which matches no state.
strings reader_outputs(const child_options &options) {
    strings out;
    for (const strings &args : readers) {
        child_result r = run_zelkov(args, {}, options);
        out.push_back(r.exit_code() == 0 ? r.out : command_line(args) + ": " + r.ending());
    }
    return out;
}

// For a failure message: which state each reader's output `now` shows.
string states_seen(const strings &now, const strings &before, const strings &after) {
    string out;
    for (size_t i = 0; i < readers.size(); i++)
        out += "\n" + command_line(readers[i]) + ": " +
               (now[i] == before[i]  ? "before"
                : now[i] == after[i] ? "after"
                                     : "neither");
    return out;
}

// One reader's run beside the writer: which reader, and how it ended.
struct reader_run {
    size_t reader;
    child_result result;
};

// Runs the readers in turn in a thread of its own, from its construction
// until stop(), at least one of them.
class reader_loop {
  public:
    explicit reader_loop(const child_options &options)
        : thread_([this, options] {
              for (size_t i = 0; i == 0 || !stop_; i++) {
                  const size_t r = i % readers.size();
                  runs_.push_back({r, run_zelkov(readers[r], {}, options)});
              }
          }) {}
    ~reader_loop() { stop(); }
    reader_loop(const reader_loop &) = delete;
    reader_loop &operator=(const reader_loop &) = delete;

    // Lets the reader running now finish, and returns every run.
    std::vector<reader_run> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return std::move(runs_);
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<reader_run> runs_;
    std::thread thread_;  // last: it starts once the members above exist
};

class Kill : public ::testing::Test {
  protected:
    void SetUp() override {
        options.working_dir = dir.path;
        base_input = lines(0, 1500, 2);
        child_result r = run_zelkov({"-C", "db"}, base_input, options);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        base_bytes = file_text(dir.file("db"));
        before_outputs = reader_outputs(options);
    }

    // Puts the database back as it was before any run, alone in its directory.
    void restore() {
        for (const auto &entry : std::filesystem::directory_iterator(dir.path))
            std::filesystem::remove(entry.path());
        std::ofstream(dir.file("db"), std::ios::binary) << base_bytes;
        ASSERT_EQ(chmod(dir.file("db").c_str(), 0644), 0);
    }

    // Microseconds a complete run of `c` takes here with the readers running
    // beside it, as in the trials (the shortest of three, as other work on
    // the machine only makes runs longer).
    long run_time(const kill_case &c) {
        long shortest = LONG_MAX;
        for (int i = 0; i < 3; i++) {
            restore();
            reader_loop loop(options);
            auto start = std::chrono::steady_clock::now();
            child_result r = run_zelkov(c.args, c.input, options);
            auto took = std::chrono::steady_clock::now() - start;
            loop.stop();
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            shortest = std::min<long>(
                shortest, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        }
        return shortest;
    }

    void trials(const kill_case &c) {
        const strings before = sorted_line_list(base_input);
        const strings after = sorted_line_list(c.after);
        const long span = run_time(c) * 11 / 10;
        restore();
        ASSERT_EQ(run_zelkov(c.args, c.input, options).exit_code(), 0);
        const strings after_outputs = reader_outputs(options);
        const uint64_t count = env_number("ZELKOV_KILL_TRIALS", 50);
        const uint64_t first_seed = env_number("ZELKOV_KILL_SEED", 1);
        int killed = 0;
        int finished = 0;
        int killed_after = 0;  // killed once the commit was made
        int beside = 0;        // reader runs beside the writer
        int beside_after = 0;  // of them, runs that told the state after it from the one before
        for (uint64_t seed = first_seed; seed < first_seed + count; seed++) {
            SCOPED_TRACE(string(c.name) + ", ZELKOV_KILL_SEED=" + std::to_string(seed));
            restore();
            std::mt19937_64 random(seed);
            auto delay = std::chrono::microseconds(random() % static_cast<uint64_t>(span));
            child_result r;
            std::vector<reader_run> runs;
            {
                strings argv{zelkov_binary()};
                argv.insert(argv.end(), c.args.begin(), c.args.end());
                child_process child(argv, options);
                reader_loop loop(options);
                child.write_input(c.input);
                child.close_input();
                std::this_thread::sleep_for(delay);  // only picks the moment
                child.send_signal(SIGKILL);
                r = child.finish();
                runs = loop.stop();
            }
            for (const reader_run &run : runs) {
                const string &out = run.result.out;
                const size_t i = run.reader;
                ASSERT_EQ(run.result.exit_code(), 0)
                    << command_line(readers[i]) << ": " << run.result.ending();
                ASSERT_TRUE(out == before_outputs[i] || out == after_outputs[i])
                    << command_line(readers[i]) << " printed neither the state before nor after:\n"
                    << out;
                beside++;
                if (out == after_outputs[i] && out != before_outputs[i]) beside_after++;
            }
            bool done = r.exited();
            if (done) {
                finished++;
                ASSERT_EQ(r.exit_code(), 0) << r.err;
            } else {
                killed++;
                ASSERT_EQ(r.term_signal(), SIGKILL);
            }

            const strings now = reader_outputs(options);
            ASSERT_TRUE(now == before_outputs || now == after_outputs)
                << states_seen(now, before_outputs, after_outputs);
            ASSERT_TRUE(!done || now == after_outputs)
                << "a complete run was lost" << states_seen(now, before_outputs, after_outputs);
            child_result listed = run_zelkov({"db"}, {}, options);
            ASSERT_EQ(listed.exit_code(), 0) << listed.err;
            strings got = sorted_line_list(listed.out);
            ASSERT_TRUE(got == before || got == after)
                << got.size() << " records, before " << before.size() << ", after " << after.size();
            ASSERT_TRUE(!done || got == after) << "a complete run was lost";
            if (!done && got == after) killed_after++;
            strings in_tree;
            ASSERT_TRUE(check_tree(dir.file("db"), &in_tree));
            ASSERT_EQ(in_tree, got);

            child_result later = run_zelkov({"-A", "db"}, "later one\n", options);
            ASSERT_EQ(later.exit_code(), 0) << later.err;
            ASSERT_EQ(get_data(dir.file("db"), "later"), "later one");
            // A create killed between linking its new file at a temporary
            // name and renaming it over the database leaves that name.
            for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
                string name = entry.path().filename();
                bool temporary = c.args[0] == "-C" && name.size() == 9 && name.rfind("db.", 0) == 0;
                ASSERT_TRUE(name == "db" || name == "db-wal" || temporary) << name;
            }
        }
        // Both ends of the span were reached.
        EXPECT_GT(killed, 0);
        RecordProperty(string(c.name) + " killed", killed);
        RecordProperty(string(c.name) + " killed after the commit", killed_after);
        RecordProperty(string(c.name) + " reader runs beside", beside);
        RecordProperty(string(c.name) + " reader runs beside that saw the run", beside_after);
    }

    trial_dir dir;
    child_options options;
    string base_input;
    string base_bytes;
    strings before_outputs;  // of the readers, on the database before any run
};

TEST_F(Kill, Append) {
    string added = lines(0, 800, 3);
    trials({"append", {"-A", "db"}, added, base_input + added});
}

TEST_F(Kill, DeleteByField) {
    trials({"delete by field", {"-D1", "red", "db"}, "", without_red(base_input)});
}

TEST_F(Kill, Create) {
    string fresh = lines(0, 1000, 5);
    trials({"create", {"-C", "db"}, fresh, fresh});
}

}  // namespace
