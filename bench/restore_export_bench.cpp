// User-backup restore and the full export of a 20,000-note library, each
// beside its bare SQL in the same run:
//   restore_export_bench <admin-mysql-url> [schema-dir] [rounds]   (run from the repository root)
// Creates plk_bench_restore from schema/ with one user holding 20,000 notes
// of 2-20 KB and 50,000 words, then, best of `rounds`:
//   - export: export_all_user_data (every read in one snapshot, the archive
//     at libzip's default deflate level, 9) beside the bare SQL (the same
//     SELECTs, rows dropped), and beside the bare SQL plus libzip writing the
//     raw note texts at level 6 on one thread; aim: at least 0.5 of the bare
//     SQL plus libzip;
//   - restore: a package of that library read (load_user_backup_package) and
//     merged into an empty user (apply_backup_restore) beside the bare SQL
//     (the same 20,000 note INSERTs in one transaction); aim: at least 0.5.
// For each the peak resident growth of one run (measured first, the heap
// trimmed) is printed against the note text; the bound is 3 times the text
// (the package reader holds every note in memory; the export holds a page
// of notes and the deflated members).
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/accounts/users.hpp"
#include "services/backup/package_sections.hpp"
#include "services/backup/package_writer.hpp"
#include "services/backup/restore_apply.hpp"
#include "services/full_export/full_export.hpp"
#include "services/user_backup/user_backup_restore.hpp"
#include "state.hpp"

using namespace pagelark;
using namespace pagelark::services;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabase = "plk_bench_restore";
// Must be a multiple of 100, since the notes are generated in batches of that size. The restore
// also compares its applied count with this number.
constexpr int kNotes = 20000;

// Adds whole words until the size is reached, so no UTF-8 character is cut and the result may run
// over by up to 8 bytes, the longest word having 9. Sizes are in bytes, not characters.
std::string text_of(std::mt19937& rng, std::size_t bytes) {
    static const char* words[] = {"note ", "备份 ", "markdown ", "**bold** ", "学习 ", "line\n", "`code` ", "链接 "};
    std::string out;
    while (out.size() < bytes) out += words[rng() % 8];
    return out;
}

// The reads of an export without the work around them, in one snapshot so that they see the same
// state of the data. Only the notes are handed back, because zip_texts needs their text; the other
// results are dropped as soon as they have been fetched.
Task<std::vector<db::Row>> bare_export_sql(db::Pool& pool, std::int64_t uid) {
    auto tx = co_await pool.begin_read_snapshot();
    auto notes = co_await tx.fetch_all<db::Row>(
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? ORDER BY id", uid);
    co_await tx.fetch_all<db::Row>(
        "SELECT " + std::string(services::kCategoryColumns) + " FROM categories WHERE user_id = ? ORDER BY id", uid);
    co_await tx.fetch_all<db::Row>(
        "SELECT token, note_id, is_public, view_count, like_count, created_at FROM note_shares WHERE owner_id = ? "
        "ORDER BY id",
        uid);
    // Optional, as a user may have no settings row; a missing one must not end the measurement.
    co_await tx.fetch_optional<db::Row>("SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", uid);
    co_await bench::run_backup_section_statements(tx, uid);
    co_await tx.commit();
    co_return notes;
}

// The compression half of the export's yardstick: one Markdown member for each note, deflated on
// the calling thread.
void zip_texts(const std::vector<db::Row>& notes, const fs::path& path) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    std::vector<std::string> texts;
    // Needed for correctness, not just for speed. The zip sources point into these strings without
    // copying them, and a growing vector would move its elements, leaving the pointers to short
    // strings dangling.
    texts.reserve(notes.size());
    for (const auto& r : notes) {
        // Content is read as optional, so a note with a null content still gives a member holding
        // its title.
        texts.push_back(r.get<std::string>("title") + "\n\n" + r.get<std::optional<std::string>>("content").value_or(""));
        // The final 0 tells libzip not to free the buffer; the texts vector keeps owning it.
        zip_source_t* src = zip_source_buffer(z, texts.back().data(), texts.back().size(), 0);
        auto name = "notes/" + std::to_string(r.get<std::int64_t>("id")) + ".md";
        auto i = static_cast<zip_uint64_t>(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8));
        zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 6);
    }
    // The sources are read and deflated here, not when they are added, so this call holds most of
    // the work and the texts have to live until it returns.
    zip_close(z);
}

// The bare yardstick for the restore: one INSERT for each note, inside a single transaction.
// Callers pass rows that were loaded beforehand, so reading them is not part of the time.
Task<void> bare_restore_sql(db::Pool& pool, std::int64_t uid, const std::vector<db::NoteRow>& notes) {
    auto tx = co_await pool.begin();
    for (const auto& n : notes)
        co_await tx.execute(
            "INSERT INTO notes (user_id, client_ref, title, content, category, tags, is_pinned, importance, icon, "
            "created_at, updated_at, deleted_at, properties) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            uid, std::string("ref-") + std::to_string(n.id), n.title, n.content, n.category, n.tags, n.is_pinned,
            n.importance, n.icon, n.created_at, n.updated_at, n.deleted_at, n.properties);
    // Undoes the inserts, so each round starts from the same table and the source user keeps
    // 20,000 notes. The time measured thus covers a rollback in place of a commit.
    co_await tx.rollback();
}

// Turns the growth from KB into MB and sets it against the text: 614,400 KB is 600 MB, which for
// 200 MB of text prints as 3.00. text_bytes must not be zero.
void print_memory(const char* name, const bench::Measured& m, std::uint64_t text_bytes) {
    double mb = static_cast<double>(m.peak_growth_kb) / 1024.0;
    double times = mb * 1048576.0 / static_cast<double>(text_bytes);
    std::printf("%-8s peak growth %.1f MB = %.2f x the note text (%.1f MB; bound 3)\n", name, mb, times,
                static_cast<double>(text_bytes) / 1048576.0);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Seeds the library, measures the export and then the restore, and returns 0 if both keep their
// time and memory aims, otherwise 1. The database name and the work folder are fixed, so two runs
// must not overlap on one machine.
int run(const std::string& admin, const fs::path& schema_dir, int rounds) {
    unsigned cores = bench::cores();
    http::IoRuntime rt(cores, std::max(16u, cores * 2));
    auto bench_db = bench::create_database(rt, admin, kDatabase, schema_dir, 8);
    auto& pool = bench_db.pool;
    const auto uid = bench::add_user(pool, "bench");

    std::printf("generating %d notes and 50000 words ...\n", kNotes);
    std::fflush(stdout);
    // A fixed seed gives each run the same note sizes and texts.
    std::mt19937 rng(11);
    std::uint64_t text_bytes = 0;
    for (int batch = 0; batch < kNotes / 100; ++batch) {
        std::string sql = "INSERT INTO notes (user_id, title, content, tags, created_at, updated_at) VALUES ";
        db::Params params;
        for (int i = 0; i < 100; ++i) {
            sql += i ? ", (?, ?, ?, 'a,b', NOW(), NOW())" : "(?, ?, ?, 'a,b', NOW(), NOW())";
            params.emplace_back(uid);
            // The size is 2,048 plus a remainder below 18,432, so between 2,048 and 20,479 bytes
            // before the small overrun of text_of.
            auto body = text_of(rng, 2048 + rng() % (18 * 1024));
            // Counted before the body is moved into the parameters, after which its size would no
            // longer be dependable. Titles are left out, so the memory bound is measured against
            // note content alone.
            text_bytes += body.size();
            params.emplace_back("笔记 " + std::to_string(batch * 100 + i));
            params.emplace_back(std::move(body));
        }
        sync_wait(pool.query(sql, std::move(params)));
    }
    // 100 batches of 500 rows make the 50,000 words; the running number keeps each word distinct.
    for (int batch = 0; batch < 100; ++batch) {
        std::string sql = "INSERT INTO words (user_id, word, definition, language, easiness, due) VALUES ";
        db::Params params;
        for (int i = 0; i < 500; ++i) {
            sql += i ? ", (?, ?, ?, 'en', 2.5, '2024-01-01')" : "(?, ?, ?, 'en', 2.5, '2024-01-01')";
            params.emplace_back(uid);
            params.emplace_back("word" + std::to_string(batch * 500 + i));
            params.emplace_back(text_of(rng, 40));
        }
        sync_wait(pool.query(sql, std::move(params)));
    }

    // Clears what an earlier run may have left, so old files cannot mix with the new ones.
    fs::path root = fs::temp_directory_path() / "plk-restore-bench";
    fs::remove_all(root);
    fs::create_directories(root / "uploads");
    Config config;
    config.secret->secret_key = "bench-restore-secret";
    config.paths->repo_root = root;
    config.paths->data_dir = root;
    config.paths->upload_dir = root / "uploads";
    // The state is built on the same pool that seeded the data, so the export and the bare SQL
    // work against one database through one set of connections.
    auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
    auto user = sync_wait(fetch_user_by_id(*state, UserId{uid}));
    if (!user) throw std::runtime_error("bench user missing");

    bool ok = true;
    // Export.
    auto ours = bench::measure_peak_and_time(rounds, [&] { sync_wait(full_export::export_all_user_data(*state, *user)); });
    // Declared outside the lambda because zip_texts needs the notes afterwards; each round
    // overwrites them and the last result stays.
    std::vector<db::Row> rows;
    auto bare = bench::measure_peak_and_time(rounds, [&] { rows = sync_wait(bare_export_sql(pool, uid)); });
    fs::path base_zip = root / "baseline.zip";
    // Timed apart from the SQL and added to it below, so the yardstick is the sum of two best
    // times and not one measured run.
    double zip_s = bench::best_seconds(rounds, [&] { zip_texts(rows, base_zip); });
    // Drops the note texts before the restore is measured, so they do not sit in memory beside it.
    rows.clear();
    fs::remove(base_zip);
    // Ratios are yardstick over ours, so higher is better: 2 s of SQL plus 6 s of zip against 10 s
    // of ours gives 0.80, which meets the aim.
    std::printf("export   ours %.2f s, bare SQL %.2f s (ratio %.2f), bare SQL + libzip %.2f s: ratio %.2f (aim >= 0.5)\n",
                ours.seconds, bare.seconds, bare.seconds / ours.seconds, bare.seconds + zip_s,
                (bare.seconds + zip_s) / ours.seconds);
    print_memory("export", ours, text_bytes);
    // ok stays false once an aim is missed, yet the run goes on, so the restore figures are still
    // printed.
    ok = ok && (bare.seconds + zip_s) / ours.seconds >= 0.5 && ours.peak_growth_kb * 1024.0 <= 3.0 * text_bytes;

    // Restore: the package of the same library, merged into a new empty user each round.
    backup::BackupPacketInput input;
    input.notes = sync_wait(pool.fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? ORDER BY id", uid));
    input.sections = sync_wait(backup::export_user_data_sections(pool, rt, CallerId{uid}));
    input.user = {uid, "bench", std::nullopt};
    input.work_dir = root;
    // Copied before input is moved into the writer on the next line; the bare restore needs these
    // rows later.
    auto notes = input.notes;
    auto packet = backup::write_user_backup_packet(std::move(input));
    // The writer returns either the packet or an error text. The pointer is null in the second
    // case, and the text is then thrown.
    auto* built = std::get_if<backup::BackupPacket>(&packet);
    if (!built) throw std::runtime_error("package: " + std::get<std::string>(packet));
    std::string bytes = read_file(built->file.path());
    // Counts up over all calls and is never reset, so each restore gets a new user name and merges
    // into an empty account, in the memory run as well as the timed ones.
    int next_user = 0;
    // Starts far above any real time, so the first round sets the value.
    double read_best = 1e30, apply_best = 1e30;
    auto restore_once = [&] {
        auto target = bench::add_user(pool, "restore" + std::to_string(next_user++));
        auto t0 = bench::Steady::now();
        auto package = sync_wait(user_backup::load_user_backup_package(*state, bytes, nullptr));
        read_best = std::min(read_best, bench::seconds_since(t0));
        auto t1 = bench::Steady::now();
        auto result = sync_wait(backup::apply_backup_restore(*state, package, bytes, "merge", CallerId{target}, nullptr));
        apply_best = std::min(apply_best, bench::seconds_since(t1));
        // A fast restore that skips notes must not pass as a good result, so any count other than
        // 20,000 ends the whole run with an error.
        if (result.applied != static_cast<std::uint64_t>(kNotes))
            throw std::runtime_error("restore applied " + std::to_string(result.applied));
    };
    // Covers creating the target user, reading the package and merging it. The two inner times are
    // kept separately, and their best values may come from different rounds, so they need not add
    // up to this one.
    auto restore = bench::measure_peak_and_time(rounds, restore_once);
    auto bare_restore = bench::measure_peak_and_time(rounds, [&] { sync_wait(bare_restore_sql(pool, uid, notes)); });
    std::printf("restore  ours %.2f s (package %.1f MB), bare INSERTs in one transaction %.2f s: ratio %.2f (aim >= 0.5)\n",
                restore.seconds, static_cast<double>(bytes.size()) / 1e6, bare_restore.seconds,
                bare_restore.seconds / restore.seconds);
    std::printf("restore  of which reading the package %.2f s, the merge %.2f s (best rounds)\n", read_best, apply_best);
    print_memory("restore", restore, text_bytes);
    // The same two tests as for the export, but against the bare INSERTs alone, with no zip time
    // on the yardstick's side.
    ok = ok && bare_restore.seconds / restore.seconds >= 0.5 && restore.peak_growth_kb * 1024.0 <= 3.0 * text_bytes;

    // Reached when an aim was missed too, since ok decides nothing but the exit code.
    bench_db.drop();
    fs::remove_all(root);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    db::library_init();
    try {
        // Without further arguments the schema folder is looked up relative to the current
        // directory and three rounds are run.
        if (argc >= 2)
            return run(argv[1], argc >= 3 ? argv[2] : "schema", argc >= 4 ? std::atoi(argv[3]) : 3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "restore_export_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: restore_export_bench <admin-mysql-url> [schema-dir] [rounds]\n");
    return 2;
}
