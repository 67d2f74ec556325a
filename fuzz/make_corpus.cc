// Writes the fuzz seed corpus: small valid databases of page size 512 in both
// byte orders, from a single root leaf to a tree of three levels with
// overflow chains, a preserved separator chain and free pages, and two of
// text lines as the tool stores them.
//   fuzz_make_corpus <directory>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "btree/btree.h"

namespace {

db_item item_of(const std::string &s) {
    return db_item{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

struct seed {
    const char *name;
    int byte_order;
    bool dups;
    int records;         // puts
    int removals;        // keys deleted afterwards
    bool lines = false;  // records as the tool stores them: NUL-terminated key and line
};

const seed seeds[] = {
    {"le_root.db", 1234, true, 6, 0},           {"be_root.db", 4321, true, 6, 0},
    {"le_tree.db", 1234, true, 90, 12},         {"be_tree.db", 4321, true, 90, 12},
    {"le_nodups.db", 1234, false, 60, 8},       {"be_deep.db", 4321, true, 260, 30},
    {"le_lines.db", 1234, true, 300, 20, true}, {"be_lines.db", 4321, true, 120, 0, true},
};

// The i-th record of a tool database: keys "k", "m" and "w<n>", each line the
// key and two fields ("x" in every fifth), one hidden record, a few lines long
// enough for an overflow chain.
void line_record(int i, std::string *key, std::string *line) {
    *key = i % 7 == 0 ? "k" : i % 13 == 0 ? "m" : i == 50 ? " h" : "w" + std::to_string(i % 97);
    *line = *key + " " + std::to_string(i) + (i % 5 == 0 ? " x" : " y");
    if (i % 41 == 3) line->append(400, 'z');
    key->push_back('\0');
    line->push_back('\0');
}

bool make(const std::string &path, const seed &s) {
    ::unlink(path.c_str());
    btree_params p{};
    p.flags = s.dups ? PARAM_ALLOW_DUPS : 0;
    p.page_size = 512;
    p.byte_order = s.byte_order;
    db_handle *db = access_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, ACCESS_BTREE, &p);
    if (db == nullptr) return false;
    for (int i = 0; i < s.records && s.lines; i++) {
        std::string key, line;
        line_record(i, &key, &line);
        db_item k = item_of(key), d = item_of(line);
        if (db->put(db, &k, &d, 0) != 0) return false;
    }
    for (int i = 0; i < s.removals && s.lines; i++) {
        std::string key = "w" + std::to_string(i * 3) + std::string(1, '\0');
        db_item k = item_of(key);
        if (db->remove(db, &k, 0) < 0) return false;
    }
    for (int i = 0; i < s.records && !s.lines; i++) {
        // Few distinct keys so that equal keys span leaves; every 17th record
        // has a big key, every 11th big data.
        std::string key = "key" + std::to_string((i * 7) % 23);
        if (i % 17 == 5) key = std::string(260 + i, static_cast<char>('k' + i % 5));
        std::string data = "record " + std::to_string(i);
        if (i % 11 == 3) data.append(600 + i, 'd');
        db_item k = item_of(key), d = item_of(data);
        if (db->put(db, &k, &d, 0) != 0) return false;
    }
    for (int i = 0; i < s.removals && !s.lines; i++) {
        std::string key = "key" + std::to_string((i * 5) % 23);
        db_item k = item_of(key);
        if (db->remove(db, &k, 0) < 0) return false;
    }
    return db->close(db) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus <directory>\n");
        return 2;
    }
    for (const seed &s : seeds) {
        std::string path = std::string(argv[1]) + "/" + s.name;
        if (!make(path, s)) {
            std::fprintf(stderr, "fuzz_make_corpus: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    return 0;
}
