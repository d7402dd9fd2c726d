// Reading benchmark helper, driven by bench/reading.sh:
//   reading_bench setup <admin-url> <database> <secret> <schema-dir> <data-dir>
//       creates the database from schema/, one user with 5,000 book notes
//       (each with a reading status) and 20,000 highlights beside other
//       users' rows, stores a 50 MiB e-book for one note under <data-dir>
//       and the same bytes as a public upload, and prints USER_ID, TOKEN
//       and BOOK_ID.
//   reading_bench bare <database-url> <user-id> <case> <connections> <seconds>
//       runs the statements of one route (status, quotes, annual) in a loop
//       over the pool with that many concurrent callers and prints
//       "rate p50_ms p99_ms".
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/attachments/file_moves.hpp"
#include "services/reading/ebook_store.hpp"

using namespace pagelark;
namespace fs = std::filesystem;

namespace {

// 52,428,800 bytes. write_bytes fills this in 1 MiB chunks, and the setup also writes the figure
// into the note's properties as the book's size.
constexpr std::size_t kBookBytes = 50 * 1024 * 1024;

using bench::Statement;

// The statements each route runs, as the reading service builds them.
std::vector<Statement> statements_of(db::Pool& pool, const std::string& which, std::int64_t uid) {
    if (which == "status") return {{"status", "SELECT note_id, status, finished_at FROM reading_status WHERE user_id = ?", {uid}}};
    if (which == "quotes")
        return {{"quotes", "SELECT c.id, c.note_id, n.title, c.page_index, c.quote, c.body, c.claim_kind, c.created_at FROM "
                 "note_comments c JOIN notes n ON n.id = c.note_id WHERE c.user_id = ? AND c.parent_id IS NULL AND "
                 "c.quote IS NOT NULL AND CHAR_LENGTH(TRIM(c.quote)) > 0 AND n.deleted_at IS NULL ORDER BY "
                 "c.created_at DESC LIMIT ?",
                 {uid, std::int64_t{500}}}};
    // From here on the case is annual. An unknown name is refused before any query runs and
    // reaches the user through the catch in main.
    if (which != "annual") throw std::runtime_error("unknown case " + which);
    // A half-open year: the queries use >= start and < end, so the last moment of 31 December
    // counts and midnight of 1 January 2025 does not.
    const db::DateTime start{2024, 1, 1}, end{2025, 1, 1};
    // Held in a variable because it serves twice: it is run just below to learn the finished
    // books, and it is returned as the first statement to measure.
    Statement finished{
        "finished", "SELECT rs.note_id, rs.finished_at, n.title FROM reading_status rs JOIN notes n ON n.id = rs.note_id WHERE "
        "rs.user_id = ? AND rs.status = 'done' AND rs.finished_at IS NOT NULL AND rs.finished_at >= ? AND "
        "rs.finished_at < ? AND n.deleted_at IS NULL ORDER BY rs.finished_at DESC",
        {uid, start, end}};
    auto ids = sync_wait(pool.fetch_all<std::int64_t>(finished.sql, finished.params));
    // The user id fills the first placeholder and the book ids the IN list, so marks() gets
    // ids.size() and not the size of this list. With no limit on the finished query, a seeded
    // reader brings about a third of 5,000 books, some 1,667 ids.
    db::Params per_book{uid};
    for (auto id : ids) per_book.emplace_back(id);
    return {finished,
            {"per_book", "SELECT note_id, COUNT(*) FROM note_comments WHERE user_id = ? AND parent_id IS NULL AND quote IS NOT NULL "
             "AND CHAR_LENGTH(TRIM(quote)) > 0 AND note_id IN (" +
                 bench::marks(ids.size()) + ") GROUP BY note_id",
             per_book},
            {"quotes_in_year", "SELECT COUNT(c.id) FROM note_comments c JOIN notes n ON n.id = c.note_id WHERE c.user_id = ? AND "
             "c.parent_id IS NULL AND c.quote IS NOT NULL AND CHAR_LENGTH(TRIM(c.quote)) > 0 AND c.created_at >= ? AND "
             "c.created_at < ? AND n.deleted_at IS NULL",
             {uid, start, end}},
            {"shelf", "SELECT rs.status, COUNT(rs.id) FROM reading_status rs JOIN notes n ON n.id = rs.note_id WHERE "
             "rs.user_id = ? AND rs.status IN ('want', 'reading') AND n.deleted_at IS NULL GROUP BY rs.status",
             {uid}}};
}

// One shelf of books, each with a status, and its highlights (bulk-made).
std::int64_t seed_user(db::Pool& pool, const std::string& name, int books, int quotes) {
    // The three inserts build on each other: statuses and highlights are selected from the user's
    // notes, so the notes go in first.
    auto uid = bench::add_user(pool, name);
    // The count is joined into the text because it is part of a table name, which a placeholder
    // cannot stand for.
    sync_wait(pool.execute(
        "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) SELECT ?, CONCAT('书 ', "
        "seq), '', 'bookshelf', '', NOW(), NOW() FROM seq_1_to_" + std::to_string(books),
        uid));
    // ELT counts from 1, hence the 1 + id % 3. A note with id 5 has remainder 2, so it becomes
    // 'done' and is finished five days after 1 January, on 2024-01-06. The IF tests the same
    // remainder, so finished_at is set for done books and no others. Offsets stay below 360 days,
    // which keeps each finish inside 2024.
    sync_wait(pool.execute(
        "INSERT INTO reading_status (user_id, note_id, status, finished_at, created_at, updated_at) SELECT user_id, id, "
        "ELT(1 + id % 3, 'want', 'reading', 'done'), IF(id % 3 = 2, '2024-01-01' + INTERVAL id % 360 DAY, NULL), NOW(), "
        "NOW() FROM notes WHERE user_id = ?",
        uid));
    // The whole-number quotient is the count for each book: 20,000 / 5,000 gives 4. A remainder is
    // dropped, and quotes must be at least books for the sequence to start at 1 and end no lower.
    // Dates spread over 500 days: note 100 with seq 1 gives 701 % 500 = 201, so 2024-07-20.
    // Offsets past 365 fall in 2025, which leaves the year count something to exclude.
    sync_wait(pool.execute(
        "INSERT INTO note_comments (note_id, user_id, page_index, quote, body, created_at) SELECT n.id, n.user_id, "
        "s.seq, CONCAT('摘录的一句话 ', s.seq), '批注', '2024-01-01' + INTERVAL (n.id * 7 + s.seq) % 500 DAY FROM notes "
        "n JOIN seq_1_to_" + std::to_string(quotes / books) + " s WHERE n.user_id = ?",
        uid));
    return uid;
}

// Writes the book's bytes, making missing folders and replacing an older file. The content is the
// same on each call, so the stored e-book and the public upload hold equal bytes.
void write_bytes(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(1024 * 1024, 'e');
    // Whole chunks are written, so kBookBytes must be a multiple of the chunk size to come out
    // exactly; here that takes 50 rounds.
    for (std::size_t n = 0; n < kBookBytes; n += chunk.size()) out << chunk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: reading_bench setup|bare ...\n");
        return 2;
    }
    db::library_init();
    unsigned cores = bench::cores();
    http::IoRuntime rt(cores, std::max(64u, cores * 4));
    std::string cmd = argv[1];
    try {
        // Setup and bare both expect argc 7, so the command name alone tells them apart.
        if (cmd == "setup" && argc == 7) {
            std::string admin = argv[2], database = argv[3], secret = argv[4];
            fs::path schema_dir = argv[5], data_dir = argv[6];
            auto bench_db = bench::create_database(rt, admin, database, schema_dir, 4);
            auto& pool = bench_db.pool;
            // Four other users of the same shape go in first, making 20,000 books and 80,000
            // highlights that the reader's queries have to pass over.
            for (int i = 0; i < 4; ++i) seed_user(pool, fmt::format("bench_crowd_{}", i), 5000, 20000);
            auto uid = seed_user(pool, "bench_reader", 5000, 20000);
            bench::analyze(pool, {"notes", "note_comments", "reading_status"});

            // The e-book of one note, and the same bytes as a public upload.
            fs::path stored_tmp = data_dir / "bench-book.tmp";
            // The final file name contains the hash of the content, so the book is first written
            // under a temporary name and hashed, then moved.
            write_bytes(stored_tmp);
            write_bytes(data_dir / "uploads" / "bench" / "book.bin");
            auto sha = services::file_sha256_hex(stored_tmp).value_or("");
            fs::path dir = services::reading::ebook_user_dir(data_dir, CallerId{uid});
            // A rename does not create folders, so the target directory has to exist before it.
            fs::create_directories(dir);
            // The name is built from the same sha that goes into the note's properties below; the
            // two must agree for the note to describe this file.
            fs::rename(stored_tmp, dir / (sha + ".txt"));
            // MIN picks one definite book of this user, and its id is the one printed as BOOK_ID.
            auto book = sync_wait(pool.fetch_one<std::int64_t>("SELECT MIN(id) FROM notes WHERE user_id = ?", uid));
            // Doubled braces are how fmt writes a literal brace; the two single pairs take the
            // hash and the size. The update replaces the whole properties value of the note.
            sync_wait(pool.execute("UPDATE notes SET properties = ? WHERE id = ?",
                                   fmt::format(R"({{"ebook":{{"format":"txt","sha256":"{}","size":{},"version":1}}}})", sha,
                                               kBookBytes),
                                   book));
            bench::print_user(uid, bench::access_token(secret, uid));
            std::printf("BOOK_ID=%lld\n", static_cast<long long>(book));
            return 0;
        }
        if (cmd == "bare" && argc == 7) {
            std::string url = argv[2];
            std::int64_t uid = std::stoll(argv[3]);
            std::string which = argv[4];
            int conns = std::stoi(argv[5]);
            double seconds = std::stod(argv[6]);
            auto pool = bench::open_pool(rt, url, static_cast<unsigned>(conns));
            // For the annual case this runs the finished query once to collect the book ids. That
            // happens ahead of the loop, so it is not part of the measured time.
            auto statements = statements_of(pool, which, uid);
            bench::print_loop(bench::bare_loop(rt, conns, seconds, [&] { return bench::run_statements(pool, statements); }));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reading_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: reading_bench setup <admin-url> <db> <secret> <schema-dir> <data-dir> | bare <db-url> <uid> "
                 "<case> <conns> <secs>\n");
    return 2;
}
