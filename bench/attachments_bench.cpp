// Attachment library benchmark:
//   attachments_bench <admin-mysql-url> [scale]
// Creates a database from schema/ with 100,000 notes of 4 KB (5 % with
// upload links), 50,000 versions and one user with 5,000 image files
// (2,000 of them orphans), all times `scale`. Then, in one run:
//   - the usage report's image classes checked against the same rows read
//     through the upload pattern, then the report timed against a bare loop
//     that streams the same seven SELECTs and stats the user's files; ratio
//     and peak memory growth against the text scanned;
//   - moving the 2,000 orphans into the trash against a bare loop doing
//     rename + INSERT + UPDATE + DELETE per file.
// Prints one line per measurement; exits 1 when a target is missed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "core/regex.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/attachments/library.hpp"
#include "services/attachments/reference_scan.hpp"
#include "services/attachments/trash_store.hpp"
#include "services/attachments/user_files.hpp"
#include "state.hpp"

using namespace pagelark;
namespace fs = std::filesystem;
using bench::seconds_since;
using bench::Steady;

namespace {

// Random text of at most n bytes that is still valid UTF-8. Words are appended until n is reached,
// then the string is cut and the last character is dropped if it is not ASCII, so the result is up
// to 3 bytes shorter than n.
std::string filler(std::mt19937_64& rng, std::size_t n) {
    static const char* words[] = {"河流 ", "memory ", "时间的 ", "notes and ", "记忆 ", "theme ", "章节 ", "plot "};
    std::string s;
    while (s.size() < n) s += words[rng() % 8];
    // The cut counts bytes and can split a character. If 河 (E6 B2 B3) loses its last byte, the
    // loop below pops B2 as a continuation byte and the next step pops the lead byte E6. A whole
    // character at the end goes the same way.
    s.resize(n);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

// Multi-row inserts of `rows` rows built by make(i) -> params of one row.
template <class F>
void bulk_insert(db::Pool& pool, const std::string& head, const std::string& one, std::size_t rows, F make) {
    // Bounds the size of one statement: 200 notes of 4 KB are about 800 KB and 600 parameters,
    // which keeps clear of the server's packet and placeholder limits.
    const std::size_t batch = 200;
    for (std::size_t start = 0; start < rows; start += batch) {
        // The last batch may be shorter. With zero rows the outer loop never runs, so no statement
        // without values is sent.
        std::size_t n = std::min(batch, rows - start);
        std::string sql = head;
        db::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", " + one : one;
            // make gets the index over all rows, not the one within the batch, and must return its
            // values in the order of the placeholders in `one`.
            for (auto& p : make(start + i)) params.push_back(std::move(p));
        }
        sync_wait(pool.execute(sql, std::move(params)));
    }
}

}  // namespace

// The parts run in a fixed order: seed, check the report, time it, then move the orphans. The move
// comes last because it changes the rows and files that the report counts.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: attachments_bench <admin-mysql-url> [scale]\n");
        return 2;
    }
    double scale = argc > 2 ? std::stod(argv[2]) : 1.0;
    // The four counts shrink together, so 0.1 gives 10,000 notes, 5,000 versions, 500 files and
    // 200 orphans. The scale must leave more files than orphans, since their difference is a
    // divisor below.
    const std::size_t kNotes = static_cast<std::size_t>(100'000 * scale);
    const std::size_t kVersions = static_cast<std::size_t>(50'000 * scale);
    const std::size_t kFiles = static_cast<std::size_t>(5'000 * scale);
    const std::size_t kOrphans = static_cast<std::size_t>(2'000 * scale);
    db::library_init();
    http::IoRuntime rt(4, 16);
    const std::string admin = argv[1], database = "plk_bench_attachments";
    auto bench_db = bench::create_database(rt, admin, database, bench::source_schema_dir(), 8);
    auto& pool = bench_db.pool;
    fs::path work = fs::temp_directory_path() / "plk-bench-attachments";
    // Clears what an earlier, interrupted run may have left, so that the files on disk are those
    // written below.
    fs::remove_all(work);
    Config config;
    config.secret->secret_key = "bench";
    config.paths->data_dir = work / "data";
    config.paths->upload_dir = work / "data" / "uploads";
    auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());

    auto t0 = Steady::now();
    // "bench" owns the files and one note in fifty, "crowd" owns the other notes. Many links to
    // the files therefore stand in another user's notes, and those must count as use too.
    const std::int64_t uid = bench::add_user(pool, "bench"), crowd = bench::add_user(pool, "crowd");
    // Relative to the upload directory. The same string serves as the place on disk, the start of
    // the path column and the part of a link after /uploads/, and the check relies on all three
    // agreeing.
    std::string dir = "users/" + std::to_string(uid) + "/notes/";
    fs::create_directories(config.paths->upload_dir / dir);
    for (std::size_t i = 0; i < kFiles; ++i)
        std::ofstream(config.paths->upload_dir / dir / fmt::format("f{}.png", i)) << "x";
    bulk_insert(pool, "INSERT INTO uploaded_images (user_id, filename, path, purpose, created_at) VALUES ",
                "(?, ?, ?, 'note', '2020-01-01 00:00:00')", kFiles, [&](std::size_t i) {
                    return db::Params{uid, fmt::format("f{}.png", i), dir + fmt::format("f{}.png", i)};
                });
    // A fixed seed, so every run at the same scale scans the same text.
    std::mt19937_64 rng(7);
    // Files f0 up to referenced - 1 get links and the rest stay orphans: at scale 1, f3000 to
    // f4999.
    std::size_t referenced = kFiles - kOrphans, text_bytes = 0;
    bulk_insert(pool, "INSERT INTO notes (user_id, title, content) VALUES ", "(?, ?, ?)", kNotes, [&](std::size_t i) {
        std::string content = filler(rng, 4000);
        // Every twentieth note links one file, in turn: note 40 links f2.png, and note 60,000
        // starts again at f0.png. At scale 1 that makes 5,000 links for 3,000 files, so each of
        // them is linked at least once.
        if (i % 20 == 0) content += fmt::format(" ![](/uploads/{}f{}.png)", dir, (i / 20) % referenced);
        text_bytes += content.size();
        return db::Params{i % 50 == 0 ? uid : crowd, fmt::format("笔记{}", i), std::move(content)};
    });
    // Versions carry plain filler without links, so they add text to scan but no references. The
    // note ids are computed as i % kNotes + 1, which relies on a fresh table counting from 1.
    bulk_insert(pool, "INSERT INTO note_versions (note_id, user_id, content) VALUES ", "(?, 0, ?)", kVersions,
                [&](std::size_t i) {
                    std::string content = filler(rng, 4000);
                    text_bytes += content.size();
                    return db::Params{static_cast<std::int64_t>(i % kNotes + 1), std::move(content)};
                });
    std::printf("seeded %zu notes, %zu versions, %zu files (%.1f MB of text) in %.1f s\n", kNotes, kVersions, kFiles,
                text_bytes / 1e6, seconds_since(t0));

    // The seven SELECTs streamed in the same pages as the report's, each row
    // handed to on_row(table, row).
    auto pages = [&](auto&& on_row) {
        auto table = [&](const char* name, const std::string& sql) {
            // Starting at the lowest possible value makes the first page use the same id > ?
            // statement as the others without skipping any id.
            std::int64_t last = std::numeric_limits<std::int64_t>::min();
            while (true) {
                auto rows = sync_wait(pool.fetch_all<db::Row>(sql, last, std::int64_t{500}));
                for (const auto& r : rows) {
                    // Column 0 must be the column the statement pages by; for user_settings that
                    // is user_id. Each page continues after the last key seen, so late pages cost
                    // no more than early ones, as they would with OFFSET.
                    last = r.get<std::int64_t>(std::size_t{0});
                    on_row(std::string_view(name), r);
                }
                // A short page is the last one. A table of exactly 1,000 rows needs a third, empty
                // page to find that out.
                if (rows.size() < 500) break;
            }
        };
        // The check below addresses columns by position (1 is the owner, 2 the title, 5 the
        // properties), so the order of this list must not change on its own.
        table("notes", "SELECT id, user_id, title, content, cover_url, properties FROM notes WHERE id > ? ORDER BY id LIMIT ?");
        table("feedbacks", "SELECT id, content, image_urls FROM feedbacks WHERE id > ? ORDER BY id LIMIT ?");
        table("users", "SELECT id, avatar_url FROM users WHERE id > ? ORDER BY id LIMIT ?");
        table("categories", "SELECT id, cover_url FROM categories WHERE id > ? ORDER BY id LIMIT ?");
        table("skins", "SELECT id, config FROM skins WHERE id > ? ORDER BY id LIMIT ?");
        table("user_settings", "SELECT user_id, settings FROM user_settings WHERE user_id > ? ORDER BY user_id LIMIT ?");
        table("note_versions", "SELECT id, note_id, content FROM note_versions WHERE id > ? ORDER BY id LIMIT ?");
    };
    auto user_paths = [&] {
        return sync_wait(pool.fetch_all<std::string>("SELECT path FROM uploaded_images WHERE user_id = ?", uid));
    };
    // Bare loop: the rows read and their texts counted, and a stat per file.
    auto bare_usage = [&] {
        std::size_t seen = 0;
        pages([&](std::string_view, const db::Row& r) {
            // Skips the key in column 0. get_if passes over NULLs and numbers, so only texts add
            // to the sum.
            for (std::size_t c = 1; c < r.size(); ++c)
                if (auto* s = std::get_if<std::string>(&r.value(c))) seen += s->size();
        });
        std::error_code ec;
        // The form with an error code does not throw, so a missing file does not end the loop.
        for (const auto& p : user_paths()) seen += fs::file_size(config.paths->upload_dir / p, ec);
        return seen;
    };

    // Before timing: the report's image classes and lists against what the
    // same rows give through the upload pattern itself.
    bool ok = true;
    {
        // Group 1 is the path below the upload directory, ready to compare with
        // uploaded_images.path: from "/uploads/users/1/notes/f2.png)" it takes
        // "users/1/notes/f2.png" and stops at the bracket. The pattern is pure ASCII, so it can
        // match on bytes without decoding the text.
        const Regex upload_re("/uploads/([A-Za-z0-9_][A-Za-z0-9_./\\-]*)", {.utf = false});
        std::unordered_set<std::string> live, in_versions;
        std::unordered_set<std::int64_t> own_linked;
        pages([&](std::string_view table, const db::Row& r) {
            auto& into = table == "note_versions" ? in_versions : live;
            // In note_versions column 1 is the note id, so the text starts at column 2; in the
            // other tables it can start at column 1.
            const std::size_t first = table == "note_versions" ? 2 : 1;
            for (std::size_t c = first; c < r.size(); ++c) {
                const auto* s = std::get_if<std::string>(&r.value(c));
                // A link in a note's title or properties does not count as a reference here;
                // content and cover_url do.
                if (!s || (table == "notes" && (c == 2 || c == 5))) continue;
                upload_re.each(*s, [&](const Regex::Match& m) {
                    into.emplace(m.group(*s, 1));
                    // Collects the user's own notes with at least one link. As a set it counts a
                    // note once however many links it has, and a note whose user_id is NULL never
                    // equals uid.
                    if (table == "notes" && r.get<std::optional<std::int64_t>>(std::size_t{1}) == uid)
                        own_linked.insert(r.get<std::int64_t>(std::size_t{0}));
                    return true;
                });
            }
        });
        std::int64_t want[3][2] = {};  // in use, only in versions, unused: count and bytes
        for (const auto& p : user_paths()) {
            // The order of the tests gives live references priority: a file linked in both a note
            // and an old version counts as in use. The slots 0, 1 and 2 must stay in the order of
            // `classes` below.
            auto& slot = want[live.contains(p) ? 0 : in_versions.contains(p) ? 1 : 2];
            slot[0] += 1;
            slot[1] += static_cast<std::int64_t>(fs::file_size(config.paths->upload_dir / p));
        }
        const PyValue report =
            to_py(sync_wait(services::get_attachment_usage(*state, CallerId{uid}, services::UsageQuery{7})));
        // Follows the keys down into the report. A missing key or a value that is not an integer
        // gives -1, which no real count equals, so a changed report shape shows up as a mismatch
        // instead of a crash.
        auto number = [&](std::initializer_list<std::string_view> keys) -> std::int64_t {
            const PyValue* v = &report;
            for (auto k : keys)
                if (!(v = v->find(k))) return -1;
            return v->is_int() ? v->as_int() : -1;
        };
        auto list_size = [&](std::string_view key) -> std::int64_t {
            const PyValue* v = report.find(key);
            return v && v->if_arr() ? static_cast<std::int64_t>(v->size()) : -1;
        };
        const char* classes[] = {"in_use", "version_only", "orphan"};
        std::string wrong;
        for (int k = 0; k < 3; ++k)
            for (int f = 0; f < 2; ++f) {
                std::int64_t got = number({"types", "image", classes[k], f ? "bytes" : "count"});
                if (got != want[k][f])
                    wrong += fmt::format(" image {} {}: {} (bare {})", classes[k], f ? "bytes" : "count", got, want[k][f]);
            }
        auto expect = [&](std::string_view what, std::int64_t got, std::int64_t bare) {
            if (got != bare) wrong += fmt::format(" {}: {} (bare {})", what, got, bare);
        };
        expect("orphans_total", number({"orphans_total"}), want[2][0]);
        // The list is capped while the total is not: with 2,000 orphans the total must say 2,000
        // and the list must hold 500.
        expect("orphans listed", list_size("orphans"), std::min<std::int64_t>(want[2][0], 500));
        expect("version_refs_total", number({"version_refs_total"}), want[1][0]);
        // At scale 1 every hundredth note is both the user's own and linked, which makes 1,000
        // notes, so the expected length is the cap of 20.
        expect("top_notes", list_size("top_notes"), std::min<std::int64_t>(own_linked.size(), 20));
        // Tests the seeding itself. Without it, both sides could agree on data that does not hold
        // the intended number of orphans.
        expect("orphans seeded", want[2][0], static_cast<std::int64_t>(kOrphans));
        if (!wrong.empty()) {
            std::printf("usage answer differs from the bare loop:%s\n", wrong.c_str());
            return 1;
        }
        std::printf("usage answer checked: %lld in use, %lld only in versions, %lld unused\n",
                    static_cast<long long>(want[0][0]), static_cast<long long>(want[1][0]),
                    static_cast<long long>(want[2][0]));
    }

    double bare_best = 1e9, usage_best = 1e9, bare_cpu = 1e9, usage_cpu = 1e9;
    long growth_kb = 0;
    std::string rounds;
    // Best of five each, taken in turns and in both orders: the machine is
    // shared. Each round's own ratio is shown too (the load drifts between
    // rounds), and the process's processor time beside the wall clock: both
    // sides wait for the same rows, and what the report adds is CPU.
    for (int round = 0; round < 5; ++round) {
        double bare_s = 0;
        // Leaves its time in bare_s as well as in the best values. Exactly one of the two calls
        // below runs in each round, so bare_s is set before the round's ratio is taken.
        auto bare = [&] {
            double c = bench::process_cpu_seconds();
            auto b = Steady::now();
            bare_usage();
            bare_s = seconds_since(b);
            bare_best = std::min(bare_best, bare_s);
            bare_cpu = std::min(bare_cpu, bench::process_cpu_seconds() - c);
        };
        if (round % 2 == 0) bare();
        // The peak is a high-water mark that would still hold the seeding and earlier rounds. It
        // is reset first, and the growth is the new peak minus the resident size just before the
        // report.
        bench::reset_peak_rss();
        long before = bench::proc_status_kb("VmRSS:");
        double c = bench::process_cpu_seconds();
        auto u = Steady::now();
        sync_wait(services::get_attachment_usage(*state, CallerId{uid}, services::UsageQuery{7}));
        double usage_s = seconds_since(u);
        usage_best = std::min(usage_best, usage_s);
        usage_cpu = std::min(usage_cpu, bench::process_cpu_seconds() - c);
        growth_kb = std::max(growth_kb, bench::proc_status_kb("VmHWM:") - before);
        // On odd rounds the bare loop runs only after the peak has been read, so its own buffers
        // do not count as the report's growth.
        if (round % 2 == 1) bare();
        rounds += fmt::format(" {:.2f}", usage_s / bare_s);
    }
    // Divides the best time of each side, which may come from different rounds; the per-round
    // ratios are printed but do not decide the result.
    double ratio = usage_best / bare_best;
    std::printf("usage report %.3f s, bare loop %.3f s: ratio %.2f (target <= 1.20); rounds%s; processor %.3f s / "
                "%.3f s\n",
                usage_best, bare_best, ratio, rounds.c_str(), usage_cpu, bare_cpu);
    // At scale 1 the text is about 600 MB, so the limit of 0.1 allows roughly 60 MB of growth.
    // Holding the whole text in memory would miss it by far.
    double mem_share = growth_kb * 1024.0 / static_cast<double>(text_bytes);
    std::printf("usage peak memory growth %.1f MB = %.3f of the text scanned (target < 0.100)\n", growth_kb / 1024.0,
                mem_share);
    ok = ok && ratio <= 1.2 && mem_share < 0.1;

    // Moving the orphans: the service's move against rename + four statements per file.
    auto files = sync_wait(services::load_user_files(pool, services::clone_storage_dirs(*state), CallerId{uid}));
    auto scan = sync_wait(services::scan_upload_references(pool));
    auto versions = sync_wait(services::scan_version_references(pool));
    std::vector<services::UserFile> orphans;
    // The service's own classification picks the files. Loading and scanning happen before the
    // clock starts, so only the move is timed.
    for (const auto& f : files)
        if (services::classify_user_file(f, scan, versions) == "orphan") orphans.push_back(f);
    auto m = Steady::now();
    auto moved = sync_wait(services::move_files_to_trash(*state, services::clone_storage_dirs(*state), orphans, 30));
    double move_secs = seconds_since(m);

    // Both directories lie under `work`, because a rename moves a file only within one file
    // system.
    fs::path bare_dir = work / "bare", bare_trash = work / "bare_trash";
    fs::create_directories(bare_dir);
    fs::create_directories(bare_trash);
    for (std::size_t i = 0; i < kOrphans; ++i) std::ofstream(bare_dir / fmt::format("b{}.png", i)) << "x";
    bulk_insert(pool, "INSERT INTO uploaded_images (user_id, filename, purpose) VALUES ", "(?, ?, 'bare')", kOrphans,
                [&](std::size_t i) { return db::Params{crowd, fmt::format("b{}.png", i)}; });
    // Rows were inserted in the order of i, so sorting by id makes ids[i] the row of b{i}.png. The
    // loop below depends on that pairing.
    auto ids = sync_wait(pool.fetch_all<std::int64_t>("SELECT id FROM uploaded_images WHERE purpose = 'bare' ORDER BY id"));
    auto b = Steady::now();
    {
        // One transaction and one commit cover all files, so the bare rate does not include a
        // commit per file.
        auto tx = sync_wait(pool.begin());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto name = fmt::format("b{}.png", i);
            // The row is written before the rename with an empty trash_path; last_insert_id then
            // tells the UPDATE which row gets the final name.
            auto r = sync_wait(tx.execute(
                "INSERT INTO attachment_trash (user_id, kind, rel_path, trash_path) VALUES (?, 'image', ?, '')", crowd,
                name));
            fs::rename(bare_dir / name, bare_trash / name);
            sync_wait(tx.execute("UPDATE attachment_trash SET trash_path = ? WHERE id = ?", name,
                                 static_cast<std::int64_t>(r.last_insert_id)));
            sync_wait(tx.execute("DELETE FROM uploaded_images WHERE id = ?", ids[i]));
        }
        sync_wait(tx.commit());
    }
    double bare_move = seconds_since(b);
    double rate = moved.size() / move_secs, bare_rate = ids.size() / bare_move;
    std::printf("moved %zu orphans at %.0f/s, bare loop %.0f/s: share %.2f (target >= 0.50)\n", moved.size(), rate,
                bare_rate, rate / bare_rate);
    // The count is tested too, since a move that skipped files could look fast. At 0.50 the
    // service may take twice as long per file as the bare loop.
    ok = ok && moved.size() == kOrphans && rate / bare_rate >= 0.5;

    fs::remove_all(work);
    bench_db.drop();
    return ok ? 0 : 1;
}
