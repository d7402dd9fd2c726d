// Backup package benchmark, each side against a baseline in the same run:
//   backup_bench <admin-mysql-url> <schema-dir> [rounds]
// creates the database plk_bench_backup from schema/ with one user holding
// 20,000 notes of 2-20 KB and 50,000 words, then
//   - writer: write_user_backup_packet against libzip writing the same member
//     bytes (deflate 6, into a file) — ratio baseline/writer, aim >= 0.8;
//   - sections: export_user_data_sections against a bare loop over the pool
//     running its statements and dropping the rows — ratio, aim >= 0.7
//     (a fourth argument "sections" runs this part alone).
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "services/backup/package_note.hpp"
#include "services/backup/package_sections.hpp"
#include "services/backup/package_writer.hpp"

using namespace pagelark;
using namespace pagelark::services::backup;
namespace fs = std::filesystem;
using bench::Steady;

namespace {

// Appends whole words until the size is reached and never cuts, so UTF-8 characters stay intact.
// The result can be up to 8 bytes longer than asked, as the longest word has 9.
std::string text_of(std::mt19937& rng, std::size_t bytes) {
    static const char* words[] = {"note ", "备份 ", "markdown ", "**bold** ", "学习 ", "line\n", "`code` ", "链接 "};
    std::string out;
    while (out.size() < bytes) out += words[rng() % 8];
    return out;
}

using bench::best_seconds;

// The same members written by libzip alone.
void zip_members(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& path) {
    int err = 0;
    // ZIP_TRUNCATE starts from an empty archive. Without it a second round would open the first
    // round's file, and adding a name that already exists fails.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, bytes] : members) {
        // The 0 leaves ownership with the caller: libzip keeps only the pointer, so `members` must
        // stay alive and unchanged until zip_close.
        zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        // Marks the names as UTF-8, since they are built from titles such as 笔记 12.
        auto i = static_cast<zip_uint64_t>(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8));
        zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 6);
    }
    // libzip reads, compresses and writes the members here, so nearly all of the baseline's time
    // is spent in this call.
    zip_close(z);
}

}  // namespace

// Exits with 2 for missing arguments, 1 for an exception and 0 otherwise. A missed aim is only
// printed.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: backup_bench <admin-mysql-url> <schema-dir> [rounds] [sections]\n");
        return 2;
    }
    const std::string admin = argv[1];
    const fs::path schema_dir = argv[2];
    // Must be at least 1; with 0 the best times would keep their huge starting values.
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
    const bool sections_only = argc > 4 && std::string(argv[4]) == "sections";
    const std::string database = "plk_bench_backup";
    db::library_init();
    unsigned cores = bench::cores();
    http::IoRuntime rt(cores, std::max(16u, cores * 2));
    try {
        auto bench_db = bench::create_database(rt, admin, database, schema_dir, 4);
        auto& pool = bench_db.pool;
        const auto uid = bench::add_user(pool, "bench");

        std::printf("generating 20000 notes and 50000 words ...\n");
        std::mt19937 rng(11);
        // 200 statements of 100 rows make 20,000 notes. At about 11 KB on average one statement
        // carries some 1.1 MB, which the server's packet limit has to allow.
        for (int batch = 0; batch < 200; ++batch) {
            std::string sql = "INSERT INTO notes (user_id, title, content, tags, created_at, updated_at) VALUES ";
            db::Params params;
            for (int i = 0; i < 100; ++i) {
                sql += i ? ", (?, ?, ?, 'a,b', NOW(), NOW())" : "(?, ?, ?, 'a,b', NOW(), NOW())";
                params.emplace_back(uid);
                params.emplace_back("笔记 " + std::to_string(batch * 100 + i));
                // The remainder lies between 0 and 18,431, so the requested sizes run from 2,048
                // to 20,479 bytes.
                params.emplace_back(text_of(rng, 2048 + rng() % (18 * 1024)));
            }
            sync_wait(pool.query(sql, std::move(params)));
        }
        for (int batch = 0; batch < 100; ++batch) {
            std::string sql = "INSERT INTO words (user_id, word, definition, language, easiness, due) VALUES ";
            db::Params params;
            for (int i = 0; i < 500; ++i) {
                sql += i ? ", (?, ?, ?, 'en', 2.5, '2024-01-01')" : "(?, ?, ?, 'en', 2.5, '2024-01-01')";
                params.emplace_back(uid);
                // batch * 500 + i runs from 0 to 49,999 without repeats, so every word of the user
                // is distinct.
                params.emplace_back("word" + std::to_string(batch * 500 + i));
                params.emplace_back(text_of(rng, 40));
            }
            sync_wait(pool.query(sql, std::move(params)));
        }

        // Sections: the export against its bare statements.
        // Alternating rounds, best of each: the machine is shared and noisy.
        double export_s = 1e30, bare_s = 1e30;
        for (int i = 0; i < rounds; ++i) {
            export_s = std::min(export_s, best_seconds(1, [&] { sync_wait(export_user_data_sections(pool, rt, CallerId{uid})); }));
            bare_s = std::min(bare_s, best_seconds(1, [&] { sync_wait(bench::run_backup_section_statements(pool, uid)); }));
        }
        // Both sides have been timed by now; this only skips the writer part. The database is
        // dropped here because the return bypasses the drop at the end.
        if (sections_only) {
            std::printf("%-10s %12.3f %12.3f %8.2f (aim >= 0.7)\n", "sections", export_s, bare_s, bare_s / export_s);
            bench_db.drop();
            return 0;
        }

        // Writer: the same input each round.
        BackupPacketInput input;
        // kNoteColumns supplies the column list for NoteRow, and the writer and the baseline both
        // start from these rows in id order.
        input.notes = sync_wait(pool.fetch_all<db::NoteRow>(
            "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? ORDER BY id", uid));
        input.sections = sync_wait(export_user_data_sections(pool, rt, CallerId{uid}));
        input.user = {uid, "bench", std::nullopt};
        std::vector<std::pair<std::string, std::string>> members;
        // Lives outside the loop so that each member name is checked against all names given
        // before it.
        std::unordered_set<std::string> taken;
        // Rendered before any timing, so the baseline pays for zipping alone, while the writer is
        // handed the notes and not the finished Markdown.
        for (const auto& n : input.notes)
            members.emplace_back(unique_note_member_path("notes", NoteId{n.id}, n.title, taken),
                                 render_note_markdown(n, {}, false));
        members.emplace_back("categories.json", "[]");
        members.emplace_back("settings.json", "{}");
        for (const auto& s : input.sections.sections) members.push_back(s);
        members.emplace_back("manifest.json", "{}");

        std::uint64_t size = 0;
        double writer_s = 1e30;
        for (int i = 0; i < rounds; ++i) {
            BackupPacketInput copy = input;  // the writer owns its input
            // The clock starts after the copy, so duplicating about 20,000 notes is not charged to
            // the writer.
            auto t0 = Steady::now();
            auto out = write_user_backup_packet(std::move(copy));
            writer_s = std::min(writer_s, bench::seconds_since(t0));
            // The result is either a finished packet or an error text. A failure is reported on
            // stderr and leaves the size as it was.
            if (auto* p = std::get_if<BackupPacket>(&out))
                size = p->size;
            else
                std::fprintf(stderr, "writer failed: %s\n", std::get<std::string>(out).c_str());
        }
        fs::path base_zip = fs::temp_directory_path() / "pagelark-bench-baseline.zip";
        double base_s = best_seconds(rounds, [&] { zip_members(members, base_zip); });
        fs::remove(base_zip);

        std::printf("%-10s %12s %12s %8s\n", "case", "ours s", "baseline s", "ratio");
        // Ratios are baseline over ours, so higher is better: 4.0 s against 5.0 s gives 0.80, just
        // on the aim.
        std::printf("%-10s %12.3f %12.3f %8.2f (aim >= 0.8; package %llu bytes)\n", "writer", writer_s, base_s,
                    base_s / writer_s, static_cast<unsigned long long>(size));
        std::printf("%-10s %12.3f %12.3f %8.2f (aim >= 0.7)\n", "sections", export_s, bare_s, bare_s / export_s);
        bench_db.drop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backup_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
