// probe_setup <admin-url> <database> <secret> <schema-dir> <notes> <content-bytes> [users | <other-notes> <other-content-bytes>]
// Creates the database from schema/ with one user owning <notes> notes of
// about <content-bytes> of text each, and prints USER_ID and TOKEN as shell
// assignments for the probe scripts; with [users] above 1, that many users
// in all, the others as USER_ID_2, TOKEN_2 and so on; with the last two, a
// second user with notes of its own, printed as OTHER_USER_ID and OTHER_TOKEN.
// GHOST_TOKEN is a well-signed token of a user that does not exist.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"

using namespace pagelark;

namespace {

void add_notes(db::Pool& pool, std::int64_t uid, int notes, std::size_t bytes) {
    constexpr int kBatch = 250;
    for (int done = 0; done < notes; done += kBatch) {
        std::string sql = "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) VALUES ";
        db::Params params;
        for (int i = 0; i < kBatch && done + i < notes; ++i) {
            std::string content = fmt::format("第{}条笔记。", done + i);
            while (content.size() < bytes) content += fmt::format(" probe text {} of note {}.", content.size(), done + i);
            if (content.size() > bytes && bytes >= 32) content.resize(bytes);  // the cut falls in ASCII
            sql += i ? ", " : "";
            sql += "(?, ?, ?, '默认分类', 'probe', NOW(), DATE_SUB(NOW(), INTERVAL ? MINUTE))";
            params.emplace_back(uid);
            params.emplace_back(fmt::format("probe note {}", done + i));
            params.emplace_back(content);
            params.emplace_back(done + i);
        }
        sync_wait(pool.execute(sql, std::move(params)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7 || argc > 9) {
        std::fprintf(stderr,
                     "usage: probe_setup <admin-url> <database> <secret> <schema-dir> <notes> <content-bytes> "
                     "[users | <other-notes> <other-content-bytes>]\n");
        return 2;
    }
    db::library_init();
    http::IoRuntime rt(2, 4);
    try {
        auto bench_db = bench::create_database(rt, argv[1], argv[2], argv[4], 4);
        auto& pool = bench_db.pool;
        auto uid = bench::add_user(pool, "probe_user");
        add_notes(pool, uid, std::atoi(argv[5]), static_cast<std::size_t>(std::atol(argv[6])));
        bench::print_user(uid, bench::access_token(argv[3], uid));
        // Well signed, naming no user: what a deleted account's token is.
        std::printf("GHOST_TOKEN=%s\n", bench::access_token(argv[3], uid + 1'000'000'000).c_str());
        if (argc == 9) {
            auto other = bench::add_user(pool, "probe_other");
            add_notes(pool, other, std::atoi(argv[7]), static_cast<std::size_t>(std::atol(argv[8])));
            std::printf("OTHER_USER_ID=%lld\nOTHER_TOKEN=%s\n", static_cast<long long>(other),
                        bench::access_token(argv[3], other).c_str());
        }
        const int users = argc == 8 ? std::atoi(argv[7]) : 1;
        for (int n = 2; n <= users; ++n) {
            auto other = bench::add_user(pool, fmt::format("probe_user_{}", n));
            std::printf("USER_ID_%d=%lld\nTOKEN_%d=%s\n", n, static_cast<long long>(other), n,
                        bench::access_token(argv[3], other).c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probe_setup: %s\n", e.what());
        return 1;
    }
    return 0;
}
