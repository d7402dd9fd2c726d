// Renaming-save benchmark helper, driven by bench/renames.sh:
//   renames_bench setup <admin-url> <database> <secret> <schema-dir> <out-file> <notes>...
//       creates the database from schema/, one user for each library size
//       given, its notes of about 1 KB: `kTargets` of them titled "Atlas 1"
//       and on, the notes the saves rename, and the others (one in 3,000,
//       and the first, linking to one of those), and a user of 60,000 notes
//       beside them that the saves must not read; writes one line a size:
//       "<notes> <token> <id of Atlas 1> ... <id of Atlas kTargets>".
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_support.hpp"

using namespace pagelark;

namespace {

// One save of each in a run, so that no note is saved twice within a second.
constexpr int kTargets = 30;

// `notes` notes of `uid`, stamped over the last days as a library is.
void fill(db::Pool& pool, std::int64_t uid, int notes) {
    for (int from = 1; from <= notes; from += 10000) {
        const int to = std::min(notes, from + 9999);
        sync_wait(pool.execute(fmt::format(
            "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) SELECT ?, "
            "CONCAT('note ', seq), CONCAT(IF(seq % 3000 = 1, CONCAT('see [[Atlas ', (seq DIV 3000) % {} + 1, "
            "']] and '), ''), 'text ', seq, ' ', "
            "REPEAT('y', 1000)), '默认分类', '', NOW() - INTERVAL 30 DAY, NOW() - INTERVAL (seq % 40000) MINUTE "
            "FROM seq_{}_to_{}",
            kTargets, from, to), uid));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8 || std::string(argv[1]) != "setup") {
        std::fprintf(stderr,
                     "usage: renames_bench setup <admin-url> <database> <secret> <schema-dir> <out-file> "
                     "<notes>...\n");
        return 2;
    }
    db::library_init();
    http::IoRuntime rt(4, 16);
    try {
        const std::string admin = argv[2], database = argv[3], secret = argv[4];
        auto bench_db = bench::create_database(rt, admin, database, argv[5], 8);
        auto& pool = bench_db.pool;
        fill(pool, bench::add_user(pool, "renamer_beside"), 60000);
        std::ofstream out(argv[6]);
        for (int k = 7; k < argc; ++k) {
            const int notes = std::stoi(argv[k]);
            const auto uid = bench::add_user(pool, fmt::format("renamer_{}", notes));
            fill(pool, uid, std::max(0, notes - kTargets));
            out << notes << ' ' << bench::access_token(secret, uid);
            for (int t = 1; t <= kTargets; ++t) {
                auto r = sync_wait(pool.execute(
                    "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) "
                    "VALUES (?, ?, 'a renamed note', '默认分类', '', NOW(), NOW() - INTERVAL 1 DAY)",
                    uid, fmt::format("Atlas {}", t)));
                const auto id = static_cast<std::int64_t>(r.last_insert_id);
                // A version kept ahead: the saves record none of their own.
                sync_wait(pool.execute(
                    "INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) "
                    "VALUES (?, ?, 'kept', 'a renamed note', 'edit', NOW() + INTERVAL 1 HOUR)",
                    id, uid));
                out << ' ' << id;
            }
            out << '\n';
        }
        bench::analyze(pool, {"notes", "note_versions", "users"});
        return out ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "renames_bench: %s\n", e.what());
        return 1;
    }
}
