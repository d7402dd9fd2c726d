// Note-save benchmark helper, driven by bench/saves.sh:
//   saves_bench setup <admin-url> <database> <secret> <schema-dir> <users> <notes-per-user> <lua-data-file>
//       creates the database from schema/, that many users with that many
//       notes of about 2 KB each (each with a version kept an hour ahead and
//       its word count, so that a save of the run keeps no version and
//       changes no count, as an editor's saves of a note it saved minutes
//       ago), and writes the Lua table the wrk script reads: one entry per
//       user, its access token and its note ids.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/notes/text_patterns.hpp"

using namespace pagelark;

int main(int argc, char** argv) {
    if (argc != 9 || std::string(argv[1]) != "setup") {
        std::fprintf(stderr,
                     "usage: saves_bench setup <admin-url> <database> <secret> <schema-dir> <users> <notes-per-user> "
                     "<lua-data-file>\n");
        return 2;
    }
    db::library_init();
    http::IoRuntime rt(4, 16);
    try {
        const std::string admin = argv[2], database = argv[3], secret = argv[4];
        const int users = std::stoi(argv[6]), notes = std::stoi(argv[7]);
        auto bench_db = bench::create_database(rt, admin, database, argv[5], 8);
        auto& pool = bench_db.pool;
        // The text the saves write, but for its numbers: its word count, kept
        // as a save keeps it, does not change with them.
        const std::string body = "save 0 by 0 at 0 " + std::string(2000, 'y');
        const auto words = services::count_words(body);
        std::ofstream lua(argv[8]);
        lua << "return {\n";
        for (int u = 0; u < users; ++u) {
            const auto uid = bench::add_user(pool, fmt::format("saver_{}", u));
            std::vector<std::int64_t> ids;
            for (int n = 0; n < notes; ++n) {
                auto r = sync_wait(pool.execute(
                    "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) "
                    "VALUES (?, ?, ?, '默认分类', '', NOW(), '2024-06-01 00:00:00')",
                    uid, fmt::format("note {} of {}", n, u), body));
                ids.push_back(static_cast<std::int64_t>(r.last_insert_id));
                sync_wait(pool.execute("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) "
                                       "VALUES (?, ?, 'kept', ?, 'edit', NOW() + INTERVAL 1 HOUR)",
                                       ids.back(), uid, body));
                sync_wait(pool.execute("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (?, ?, ?)",
                                       ids.back(), uid, words));
            }
            lua << "  {token = \"" << bench::access_token(secret, uid) << "\", notes = {";
            for (std::size_t k = 0; k < ids.size(); ++k) lua << (k ? "," : "") << ids[k];
            lua << "}},\n";
        }
        lua << "}\n";
        bench::analyze(pool, {"notes", "note_versions", "users"});
        return lua ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "saves_bench: %s\n", e.what());
        return 1;
    }
}
