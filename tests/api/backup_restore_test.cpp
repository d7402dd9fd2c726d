// Restoring backup packages into the test database: the preview, the three
// modes, the clearing of replace, categories, notes, habits, data sections,
// e-book and asset files, a failure at the last statement, concurrent
// restores, and a package written by a backup run restored into another user.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/record_writer.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/backup/package_upload.hpp"
#include "services/backup/restore_apply.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/reading/ebook_store.hpp"
#include "state.hpp"
#include "support/held_link.hpp"
#include "support/restore_fixtures.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::backup {
namespace {

using test::manifest_json;
using test::note_file;
using test::test_db;
using test::test_runtime;
using test::ZipEntry;

// Runs each restore test on its own temporary folder, app state and fresh user, so files and
// counts of one test do not mix with another's. A test builds a zip with package(), and apply() or
// preview() parses it through read() and runs the service to its end on the test database. The
// helpers read uid_ when they are called, so a test that assigns a new user to uid_ midway moves
// all later default calls, counts and upload paths to that account.
class BackupRestoreTest : public ::testing::Test {
protected:
    // The database check stands first: if it ends the set-up early, no folder has been made and
    // root_ is still empty when TearDown runs.
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        // mkdtemp replaces the six X characters inside the buffer it is given, so the template has
        // to be a mutable string. The returned pointer points into that buffer, and root_ takes
        // its own copy before the string goes away.
        std::string tmpl = (fs::temp_directory_path() / "pagelark-restore-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "restore-test";
        config.paths->data_dir = root_ / "data";
        config.paths->upload_dir = root_ / "uploads";
        fs::create_directories(config.paths->data_dir);
        fs::create_directories(config.paths->upload_dir);
        state_ = test::build_test_app(std::move(config)).state;
        // 2024-05-06 09:02:03 at +08:00.
        state_->clock.pin(std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(2024),
                                                                            std::chrono::month(5), std::chrono::day(6)}) +
                          std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::seconds(3));
        uid_ = new_user();
    }
    // The error_code overload keeps a failed removal from throwing out of the tear-down and hiding
    // the result of the test itself.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::int64_t new_user() { return test_db().insert_user({.username = test_db().unique_name("rst")}); }

    // The arguments fill the question marks of the statement in order, and the call returns once
    // the statement has finished, so a following check sees its effect.
    template <class... A>
    void exec(std::string_view sql, A&&... args) {
        test_db().run(test_db().pool().execute(sql, std::forward<A>(args)...));
    }
    // T is a plain type for one selected column and a tuple for several, with its elements in the
    // order of the SELECT list. Columns that may be NULL are read as std::optional.
    template <class T, class... A>
    std::vector<T> rows(std::string_view sql, A&&... args) {
        return test_db().run(test_db().pool().fetch_all<T>(sql, std::forward<A>(args)...));
    }
    // Binds exactly one value, so the statement needs exactly one question mark. It also reads
    // single stored numbers, such as the words of writing_daily; when no row comes back, at(0)
    // throws, so a missing row fails the test and is not taken for zero.
    std::int64_t count(std::string_view sql, std::int64_t id) { return rows<std::int64_t>(sql, id).at(0); }

    // A package the reader turns down becomes a runtime_error, not an AppError. So apply_error()
    // lets it through, and a test that expects a refusal by the restore cannot pass on a package
    // that was merely malformed.
    static UserBackupPackage read(const std::string& bytes) {
        auto r = read_user_backup_package(bytes);
        if (auto* err = std::get_if<std::string>(&r)) throw std::runtime_error(*err);
        return std::move(std::get<UserBackupPackage>(r));
    }
    // The bytes go in twice: parsed as the package, and raw as the source of the asset files. The
    // restore only borrows the raw view, which holds because run() does not return before the task
    // is done. Without a uid the current uid_ is the target.
    RestoreResult apply(const std::string& bytes, std::string_view mode, std::optional<std::int64_t> uid = {}) {
        UserBackupPackage pkg = read(bytes);
        return test_db().run(
            apply_backup_restore(*state_, pkg, std::string_view(bytes), mode, CallerId{uid.value_or(uid_)}, nullptr));
    }
    // Comparing the whole text also fixes the order of the fields and which of them appear:
    // quarantine_category shows up for a copy only, and assets is left out when no zip bytes were
    // given.
    std::string apply_json(const std::string& bytes, std::string_view mode) {
        return record_text<record_style::py>(apply(bytes, mode));
    }
    // The refusal text of an apply that must fail.
    std::string apply_error(const std::string& bytes, std::string_view mode) {
        try {
            apply(bytes, mode);
        } catch (const AppError& e) {
            // Gives status and text in one string, for example "400 未知恢复模式", so one comparison
            // covers both.
            return std::to_string(e.status()) + " " + e.text();
        }
        // A restore that wrongly succeeds yields this text, which then shows up in the failed
        // comparison.
        return "no error";
    }
    std::string preview(const std::string& bytes) {
        UserBackupPackage pkg = read(bytes);
        return record_text<record_style::py>(test_db().run(preview_backup_restore(test_db().pool(), pkg, CallerId{uid_})));
    }
    fs::path user_uploads() const { return root_ / "uploads" / "users" / std::to_string(uid_); }
    // Every path below the upload folder, for before/after comparisons.
    std::vector<std::string> upload_tree() const {
        // A folder adds its relative path alone and a file adds path, "=" and its content. So a
        // comparison notices a leftover empty folder and a changed file of the same name, not just
        // added or lost files.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root_ / "uploads")) {
            std::string line = fs::relative(e.path(), root_ / "uploads").string();
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
            }
            out.push_back(line);
        }
        // The directory iterator gives no fixed order, so two listings of the same tree are
        // comparable only after sorting.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
    std::shared_ptr<AppState> state_;
    std::int64_t uid_ = 0;
};

// The habits part of the expected result when a package brings no habits; the tests splice it into
// the full JSON text.
const char* const kNoHabits = R"({"habits_created":0,"habits_skipped":0,"days_created":0,"days_skipped":0})";

// Takes the entries by value because it appends the manifest as the last one. A test that needs a
// manifest of its own has to call zip_bytes directly, or the zip would hold two.
std::string package(std::vector<ZipEntry> entries, std::string_view counts = "{}") {
    entries.push_back({"manifest.json", manifest_json(counts)});
    return test::zip_bytes(entries);
}

TEST_F(BackupRestoreTest, PreviewComparesWithTheLibrary) {
    auto& db = test_db();
    auto other = new_user();
    // This note is in the trash, yet the package note with the same id still counts as present:
    // own.md is one of the two skipped notes.
    auto own = db.insert_note({.user_id = uid_, .title = "mine", .deleted_at = std::string("2024-01-01 00:00:00")});
    db.insert_note({.user_id = other, .title = "theirs"});
    auto restored = db.insert_note({.user_id = uid_, .title = "restored"});
    // The space after the digits is deliberate. The reference still reads as 800000042, so ref.md
    // is the second skipped note.
    exec("UPDATE notes SET client_ref = 'bak:800000042 ' WHERE id = ?", restored);
    auto odd = db.insert_note({.user_id = uid_, .title = "odd"});
    // The prefix is case-sensitive, so this reference does not stand for note 700000007. The
    // trashed package note with that id is therefore still one to add.
    exec("UPDATE notes SET client_ref = 'BAK:700000007' WHERE id = ?", odd);
    exec("INSERT INTO categories (user_id, name) VALUES (?, 'work'), (?, 'Home')", uid_, uid_);
    exec("INSERT INTO habits (id, user_id, name, start_date) VALUES ('h1', ?, 'x', '2024-01-01'), "
         "('H2', ?, 'y', '2024-01-01')",
         uid_, uid_);

    std::vector<ZipEntry> entries;
    // 1,001 notes: three chunks of the duplicate look-up.
    for (int i = 0; i < 1001; ++i)
        entries.push_back({"notes/" + std::to_string(100000 + i) + "-n.md", note_file(100000 + i, "n" + std::to_string(i))});
    // With these three the package holds 1,001 + 3 = 1,004 notes. own.md and ref.md are found in
    // the library, which leaves 1,002 to add, the trashed one among them.
    entries.push_back({"notes/own.md", note_file(own, "changed")});
    entries.push_back({"notes/ref.md", note_file(800000042, "by ref")});
    entries.push_back({"trash/7-t.md", note_file(700000007, "trashed one", "status: trashed\n")});
    entries.push_back({"categories.json", R"([{"name": "Work"}, {"name": "Work"}, {"name": " Home"}, {"name": "Home"},
                                             {"name": 5}])"});
    // Entries without a usable id (null, empty, 0, absent, or no object at all) drop out, which
    // leaves h1, h2, h2 and 3.0: a total of 4. Only h1 is in the library, since H2 differs in
    // case, and the repeated h2 counts twice, so 3 are to add.
    entries.push_back({"habits.json", R"({"habits": [{"habitId": "h1"}, {"habitId": "h2"}, {"habitId": "h2"},
        {"habitId": 3.0}, {"habitId": null}, {"habitId": ""}, {"habitId": 0}, {}, 7]})"});
    // The preview counts the elements of the list without looking into them, so three bare numbers
    // make three habit days.
    entries.push_back({"habits_days.json", "[1, 2, 3]"});
    entries.push_back({"assets/a.png", "x"});
    // The manifest claims five assets and the zip holds one, so the preview reports four as
    // missing.
    std::string bytes = package(entries, R"({"assets": 5})");

    std::string got = preview(bytes);
    EXPECT_EQ(got.substr(0, got.find("\"sample_titles\"")),
              R"({"kind":"user-backup","exported_at":"2024-05-06T09:02:03","notes_total":1004,"notes_to_add":1002,)"
              R"("notes_skip":2,"trashed_to_add":1,"categories_total":5,"categories_to_add":2,"habits_total":4,)"
              R"("habits_to_add":3,"habit_days_total":3,)");
    // Of more than a thousand titles the preview shows the first six, in package order.
    EXPECT_EQ(got.substr(got.find("\"sample_titles\"")),
              R"("sample_titles":["n0","n1","n2","n3","n4","n5"],"assets_in_zip":1,"assets_in_manifest":5,)"
              R"("assets_missing":4})");

    // No categories: the manifest's count stands in.
    std::string bare = test::zip_bytes({{"manifest.json", R"({"app": "Pagelark", "exported_at": "", "counts":
                                          {"categories": "12.9", "assets": -3}})"},
                                        {"notes/900000005-x.md", note_file(900000005, "x")}});
    // The manifest names no kind, and the preview calls it an export. The text "12.9" is cut to
    // 12. A negative asset count is shown as it stands, but the missing count, -3 minus 0, stops
    // at zero.
    EXPECT_EQ(preview(bare),
              R"({"kind":"export","exported_at":"","notes_total":1,"notes_to_add":1,"notes_skip":0,"trashed_to_add":0,)"
              R"("categories_total":12,"categories_to_add":0,"habits_total":0,"habits_to_add":0,"habit_days_total":0,)"
              R"("sample_titles":["x"],"assets_in_zip":0,"assets_in_manifest":-3,"assets_missing":0})");
}

// A reference is the exact lower-case prefix followed by one whole number. Spaces around the
// number and a sign are accepted, and the full 64-bit range is valid down to its minimum. A
// missing number, other text, a second number or an overflow gives no id instead of a partial or
// wrapped one.
TEST_F(BackupRestoreTest, RestoreReferences) {
    struct Case {
        std::string ref;
        std::optional<std::int64_t> id;
    };
    std::vector<Case> cases{{"bak:42", 42},   {"bak:42 ", 42},   {"bak: +7", 7}, {"bak:-9223372036854775808", INT64_MIN},
                            {"bak:", {}},     {"bak:+", {}},     {"bak:x1", {}}, {"BAK:42", {}},
                            {"bak:1 2", {}},  {"bak:99999999999999999999", {}}};
    for (const auto& c : cases) EXPECT_EQ(parse_restore_note_ref(c.ref), c.id) << c.ref;
}

TEST_F(BackupRestoreTest, WordCountsAndTheDaysTotalAsStoredNoteByNote) {
    const std::string bytes = package({{"notes/1-a.md", note_file(1, "A", "", "one two")},
                                       {"notes/2-b.md", note_file(2, "B", "", "one two three")},
                                       {"notes/3-c.md", note_file(3, "C", "", "")}});
    // The first restored note's id still has a count above its words: the
    // day's total steps down to zero, then up by the next note's.
    const auto probe = test_db().insert_note({.user_id = new_user(), .title = "probe"});
    // Counts on the first restored note getting the id right after the probe's, so no other note
    // may be inserted in between. The row makes that note look as if it had 10 words before,
    // though it will be stored with 2.
    exec("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (?, ?, 10)", probe + 1, uid_);
    exec("INSERT INTO writing_daily (user_id, day, words) VALUES (?, '2024-05-06', 2)", uid_);
    EXPECT_EQ(apply(bytes, "merge").applied, 3u);
    using Count = std::tuple<std::int64_t, std::int32_t>;
    EXPECT_EQ(rows<Count>("SELECT note_id, words FROM note_word_counts WHERE user_id = ? ORDER BY note_id", uid_),
              (std::vector<Count>{{probe + 1, 2}, {probe + 2, 3}}));
    // The day starts at 2. The first note changes by 2 - 10 = -8, which stops at 0, and the second
    // adds 3, giving 3. Adding up the changes first would give 2 - 8 + 3 = -3 and end at 0, so the
    // result depends on going note by note.
    EXPECT_EQ(count("SELECT words FROM writing_daily WHERE user_id = ?", uid_), 3);

    // Only additions: the total grows by the sum.
    uid_ = new_user();
    exec("INSERT INTO writing_daily (user_id, day, words) VALUES (?, '2024-05-06', 2)", uid_);
    EXPECT_EQ(apply(bytes, "merge").applied, 3u);
    // Three notes were restored but only two have a count: the note with an empty body gets no
    // row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_word_counts WHERE user_id = ?", uid_), 2);
    EXPECT_EQ(count("SELECT words FROM writing_daily WHERE user_id = ?", uid_), 2 + 2 + 3);
}

TEST_F(BackupRestoreTest, MergeTwiceAndCopyIntoQuarantine) {
    // The entries pack in the awkward cases: a note naming the same category twice and one that
    // categories.json lacks, a child category listed before its parent, a colour that is too long,
    // a number given as text, and null values.
    std::string bytes = package({
        {"notes/11-a.md", note_file(11, "A", "pinned: true\nimportance: 2\ncategories: [\"Work\", \"Work\", \"New\"]\n"
                                             "tags: [\"t1\", \"t2\"]\ncreated: 2024-01-02T03:04:05\n",
                                    "one two three")},
        {"notes/12-b.md", note_file(12, "B")},
        {"trash/13-c.md", note_file(13, "C", "status: trashed\n")},
        {"categories.json", R"([{"id": 2, "name": "Work", "parent_id": 1, "color": "#12345678901234567890",
                                 "sort_order": "7", "icon": null, "is_pinned": 1},
                                {"id": 1, "name": "Top", "color": null}])"},
    });
    // The result reports 2 created categories, Top and Work from categories.json. New is made
    // later, while note 11 is linked, and is not part of this number although the table then holds
    // three.
    EXPECT_EQ(apply_json(bytes, "merge"),
              std::string(R"({"applied":3,"skipped":0,"categories_created":2,"habits":)") + kNoHabits +
                  R"(,"mode":"merge","assets":{"restored":0,"skipped":0}})");

    auto notes = rows<std::tuple<std::string, std::string, std::string, std::string, bool, std::int64_t,
                                 std::optional<std::string>, std::optional<std::string>>>(
        "SELECT client_ref, title, category, tags, is_pinned, importance, DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:%s'), "
        "DATE_FORMAT(deleted_at, '%Y-%m-%d %H:%i:%s') FROM notes WHERE user_id = ? ORDER BY id",
        uid_);
    ASSERT_EQ(notes.size(), 3u);
    // The reference keeps the id the note had in the package. The first listed category becomes
    // the note's category column, and the tag list is joined with spaces.
    EXPECT_EQ(notes[0], std::make_tuple(std::string("bak:11"), std::string("A"), std::string("Work"), std::string("t1 t2"),
                                        true, std::int64_t{2}, std::optional<std::string>("2024-01-02 03:04:05"),
                                        std::optional<std::string>()));
    // A note that names no category goes into the default one, and without a creation time it
    // takes the time of the restore.
    EXPECT_EQ(std::get<2>(notes[1]), "默认分类");
    EXPECT_EQ(std::get<6>(notes[1]), "2024-05-06 09:02:03");
    EXPECT_EQ(std::get<7>(notes[2]), "2024-05-06 09:02:03");  // trashed at the restore time

    auto cats = rows<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, bool,
                                std::optional<std::int64_t>, std::optional<std::string>>>(
        "SELECT c.name, c.color, p.name, c.is_pinned, c.sort_order, c.icon FROM categories c "
        "LEFT JOIN categories p ON p.id = c.parent_id WHERE c.user_id = ? ORDER BY c.id",
        uid_);
    ASSERT_EQ(cats.size(), 3u);  // Top, Work under it, New made while linking
    // A null colour becomes the default grey, while a missing sort order and icon stay NULL.
    EXPECT_EQ(cats[0], std::make_tuple(std::string("Top"), std::optional<std::string>("#6c757d"),
                                       std::optional<std::string>(), false, std::optional<std::int64_t>(),
                                       std::optional<std::string>()));
    // The colour is cut to 16 characters, the hash sign and 15 digits. The text "7" is read as a
    // number and the 1 as true. The parent is Top although the package lists it after its child.
    EXPECT_EQ(cats[1], std::make_tuple(std::string("Work"), std::optional<std::string>("#123456789012345"),
                                       std::optional<std::string>("Top"), true, std::optional<std::int64_t>(7),
                                       std::optional<std::string>()));
    EXPECT_EQ(std::get<0>(cats[2]), "New");
    // Note 11 lists Work, Work and New; the repeated name makes one link, so there are two links
    // in all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_categories nc JOIN notes n ON n.id = nc.note_id WHERE n.user_id = ?", uid_),
              2);
    // The trashed note's word counts towards the day as well: three words from the first note and
    // one from each of the others.
    EXPECT_EQ(count("SELECT words FROM writing_daily WHERE user_id = ?", uid_), 3 + 1 + 1);

    // The second merge finds every note by its reference from the first and every category by its
    // name, so it adds nothing.
    EXPECT_EQ(apply_json(bytes, "merge"),
              std::string(R"({"applied":0,"skipped":3,"categories_created":0,"habits":)") + kNoHabits +
                  R"(,"mode":"merge","assets":{"restored":0,"skipped":0}})");

    // Copy into a fresh account whose quarantine name for this minute is taken.
    uid_ = new_user();
    // The quarantine name carries the minute of the pinned clock. With that name taken, the copy
    // has to move on to the suffix (2) and leave the existing category alone.
    exec("INSERT INTO categories (user_id, name) VALUES (?, '恢复检验 2024-05-06 09:02')", uid_);
    EXPECT_EQ(apply_json(bytes, "copy"),
              std::string(R"({"applied":3,"skipped":0,"categories_created":1,"habits":)") + kNoHabits +
                  R"x(,"mode":"copy","assets":{"restored":0,"skipped":0},"quarantine_category":"恢复检验 2024-05-06 09:02 (2)"})x");
    // All three are live, the one from the package's trash included: a copy brings trashed notes
    // back into the quarantine category.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND "
                    "category = '恢复检验 2024-05-06 09:02 (2)'",
                    uid_),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_categories nc JOIN categories c ON c.id = nc.category_id "
                    "WHERE c.user_id = ? AND c.name = '恢复检验 2024-05-06 09:02 (2)' AND c.color = '#6c757d'",
                    uid_),
              3);
    // One is the category inserted above and the other the quarantine. A copy creates none of the
    // package's own categories: Top, Work and New are absent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE user_id = ?", uid_), 2);
    // The copies carry their references: a merge then skips them.
    EXPECT_EQ(apply(bytes, "merge").skipped, 3u);
}

TEST_F(BackupRestoreTest, ModesAndEbookChecks) {
    std::string plain = package({{"notes/900001-a.md", note_file(900001, "a")}});
    // Mode names are compared exactly. A capital letter or an empty mode is refused and does not
    // fall back to a default.
    EXPECT_EQ(apply_error(plain, "Merge"), "400 未知恢复模式");
    EXPECT_EQ(apply_error(plain, ""), "400 未知恢复模式");

    const std::string book = "the book";
    const std::string sha = sha256_hex(book);
    // The note refers to its book by content hash and format. The server_id of 1 belongs to the
    // library the package came from, so a restore must not keep it.
    const std::string ebook_note =
        note_file(5, "book", "properties:\n  ebook: {\"sha256\": \"" + sha + "\", \"format\": \"epub\", \"server_id\": 1}\n");
    // The member's name promises one hash while its bytes have another; the restore compares the
    // two before accepting the file.
    std::string wrong = package({{"notes/5-book.md", ebook_note}, {"ebooks/" + sha + ".epub", "other bytes"}});
    EXPECT_EQ(apply_error(wrong, "merge"), "400 Ebook backup checksum mismatch");
    std::string missing = package({{"notes/5-book.md", ebook_note}, {"notes/6-x.md", note_file(6, "x")}});
    EXPECT_EQ(apply_error(missing, "merge"), "400 Backup is missing an ebook file");
    // A refused package writes nothing, not even the e-book files it carries.
    std::string half = package({{"notes/5-book.md", ebook_note},
                                {"ebooks/" + sha256_hex("fine") + ".txt", "fine"},
                                {"notes/7-y.md", note_file(7, "y", "properties:\n  ebook: {\"sha256\": \"" +
                                                                       std::string(64, 'b') + "\"}\n")}});
    EXPECT_EQ(apply_error(half, "merge"), "400 Backup is missing an ebook file");
    // Not even the folder exists after three refusals, so the e-book checks are finished before
    // the first file or row is written.
    EXPECT_FALSE(fs::exists(root_ / "data" / "ebooks"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ?", uid_), 0);

    std::string good = package({{"notes/5-book.md", ebook_note}, {"ebooks/" + sha + ".epub", book}});
    auto r = apply(good, "replace");
    EXPECT_EQ(r.replaced, true);
    // Book files lie in a folder for each user and are named by content hash and format.
    auto stored = root_ / "data" / "ebooks" / std::to_string(uid_) / (sha + ".epub");
    ASSERT_TRUE(fs::exists(stored));
    auto [id, props] = rows<std::tuple<std::int64_t, std::string>>("SELECT id, properties FROM notes WHERE user_id = ?",
                                                                   uid_)
                           .at(0);
    // The server_id is now the id of the newly inserted note, and server_ref keeps the package's
    // id as bak:5. The keys are stored in sorted order.
    EXPECT_EQ(props, "{\"ebook\": {\"format\": \"epub\", \"server_id\": " + std::to_string(id) +
                         ", \"server_ref\": \"bak:5\", \"sha256\": \"" + sha + "\"}}");

    // Without zip bytes there are no asset counts.
    UserBackupPackage pkg = read(plain);
    auto no_assets = test_db().run(apply_backup_restore(*state_, pkg, std::nullopt, "merge", CallerId{uid_}, nullptr));
    EXPECT_EQ(record_text<record_style::py>(no_assets),
              std::string(R"({"applied":1,"skipped":0,"categories_created":0,"habits":)") + kNoHabits +
                  R"(,"mode":"merge"})");
}

TEST_F(BackupRestoreTest, EbookFilesWaitForTheStoresTurn) {
    const std::string book = "the held book";
    const std::string sha = sha256_hex(book);
    const std::string bytes =
        package({{"notes/5-book.md", note_file(5, "book", "properties:\n  ebook: {\"sha256\": \"" + sha +
                                                              "\", \"format\": \"txt\"}\n")},
                 {"ebooks/" + sha + ".txt", book}});
    const auto stored = root_ / "data" / "ebooks" / std::to_string(uid_) / (sha + ".txt");
    // The turn belongs to one user and one content hash. The test takes the same turn that the
    // restore needs for its file, so the restore has to stop there.
    std::optional<reading::EbookGates::Hold> hold =
        test_db().run(state_->ebook_gates->lock_file(state_->runtime, CallerId{uid_}, sha, nullptr));
    // The restore runs on its own thread while this one keeps the turn. The future's destructor
    // waits for that thread, so the checks before hold.reset() must be EXPECT and not ASSERT:
    // leaving the test early would wait for a restore that still waits for the hold.
    auto restore = std::async(std::launch::async, [&] { return apply(bytes, "merge"); });
    // A removal of the same content holds the file's turn: the restore neither
    // writes the file nor adds the note that uses it meanwhile.
    EXPECT_EQ(restore.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(stored));
    // The note must wait along with the file. If its row were already visible, a removal of the
    // same content could delete a file that a note has just begun to use.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ?", uid_), 0);
    // Only from here on can the restore finish, so get() has to come after this line.
    hold.reset();
    ASSERT_EQ(restore.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(restore.get().applied, 1u);
    EXPECT_TRUE(fs::exists(stored));
    // The restore gave its turn back.
    auto again = test_db().run(state_->ebook_gates->lock_file(state_->runtime, CallerId{uid_}, sha, nullptr));
}

// Categories are created parents first, whatever order the list has. B pulls in A before itself. X
// and Y name each other as parent; the loop is cut at Y, which becomes a root, and X goes under
// it. " Same " trims to the name of its own child, so the two become one category without a
// parent.
TEST_F(BackupRestoreTest, CategoryChainsAndCycles) {
    std::string bytes = package({{"categories.json", R"([
        {"id": 2, "name": "B", "parent_id": 1},
        {"id": 1, "name": "A"},
        {"id": 10, "name": "X", "parent_id": 11},
        {"id": 11, "name": "Y", "parent_id": 10},
        {"id": 20, "name": "Same", "parent_id": 21},
        {"id": 21, "name": " Same "},
        {"id": 30, "name": "Kid", "parent_id": 31},
        {"id": 31, "name": "Existing"}])"}});
    exec("INSERT INTO categories (user_id, name) VALUES (?, 'Existing')", uid_);
    // The list has eight entries. Existing is already in the library, and the two entries named
    // Same share one row, which leaves six new ones.
    EXPECT_EQ(apply(bytes, "merge").categories_created, 6u);
    auto cats = rows<std::tuple<std::string, std::optional<std::string>>>(
        "SELECT c.name, p.name FROM categories c LEFT JOIN categories p ON p.id = c.parent_id WHERE c.user_id = ? "
        "ORDER BY c.id",
        uid_);
    using P = std::tuple<std::string, std::optional<std::string>>;
    // The rows are sorted by id and so show the order of creation: A before B, Y before X.
    std::vector<P> want{P{"Existing", {}}, P{"A", {}}, P{"B", "A"}, P{"Y", {}}, P{"X", "Y"}, P{"Same", {}}, P{"Kid", "Existing"}};
    EXPECT_EQ(cats, want);
}

TEST_F(BackupRestoreTest, ReplaceClearsTheLibrary) {
    auto& db = test_db();
    auto other = new_user();
    std::vector<std::int64_t> mine;
    for (int i = 0; i < 1001; ++i) mine.push_back(db.insert_note({.user_id = uid_, .title = "old"}));
    auto theirs = db.insert_note({.user_id = other, .title = "theirs"});
    // One note carries a row in each dependent table, so the checks below show that the clearing
    // reaches them all and not just the notes table.
    const auto n = mine.front();
    exec("INSERT INTO note_versions (note_id, user_id, title, content) VALUES (?, ?, 't', 'c')", n, uid_);
    // Ownership decides in both directions. Another user's comment on a cleared note goes with
    // that note, while this user's comment on a foreign note stays, because the note stays.
    exec("INSERT INTO note_comments (note_id, user_id, body) VALUES (?, ?, 'by other on mine'), "
         "(?, ?, 'mine on theirs')",
         n, other, theirs, uid_);
    exec("INSERT INTO reading_status (user_id, note_id, status) VALUES (?, ?, 'reading')", uid_, n);
    exec("INSERT INTO reading_completions (user_id, note_id, round_no) VALUES (?, ?, 1)", uid_, n);
    exec("INSERT INTO reading_wrapups (user_id, note_id, session_key) VALUES (?, ?, 's')", uid_, n);
    exec("INSERT INTO reading_plans (user_id, note_id) VALUES (?, ?)", uid_, n);
    exec("INSERT INTO habits (id, user_id, name, start_date) VALUES ('old-h', ?, 'x', '2024-01-01')", uid_);
    // This table is keyed by the habit alone and has no user column, so its rows can only be found
    // through the user's habits.
    exec("INSERT INTO habit_schedules (habit_id, effective_from, kind, plan_type) VALUES ('old-h', '2024-01-01', 'once', "
         "'daily')");
    exec("INSERT INTO habit_days (user_id, habit_id, local_date) VALUES (?, 'old-h', '2024-01-02')", uid_);
    exec("INSERT INTO words (user_id, word) VALUES (?, 'w')", uid_);
    exec("INSERT INTO word_senses (user_id, word_id, gloss) SELECT ?, id, 'g' FROM words WHERE user_id = ?", uid_, uid_);
    exec("INSERT INTO review_logs (user_id, word_id) SELECT ?, id FROM words WHERE user_id = ?", uid_, uid_);
    exec("INSERT INTO vocab_entries (user_id, word) VALUES (?, 'v')", uid_);
    exec("INSERT INTO study_logs (user_id, day) VALUES (?, '2024-01-01')", uid_);
    exec("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (?, ?, 3)", n, uid_);
    // The clearing takes keys that begin with "plugin_", the bare prefix included. The underscore
    // is meant literally: as a LIKE wildcard it would match any character, and "plugins" would be
    // lost too.
    exec("INSERT INTO user_data (user_id, `key`, data) VALUES (?, 'plugin_a', '1'), (?, 'plugin_', '1'), "
         "(?, 'plugins', '1'), (?, 'theme', '1')",
         uid_, uid_, uid_, uid_);
    exec("INSERT INTO categories (user_id, name) VALUES (?, 'old cat')", uid_);
    exec("INSERT INTO user_settings (user_id, settings) VALUES (?, '{\"old\": 1}')", uid_);

    std::string bytes = package({{"notes/1-a.md", note_file(1, "new")}, {"settings.json", "{ \"new\":true }"}});
    auto r = apply(bytes, "replace");
    EXPECT_EQ(r.applied, 1u);
    for (std::string_view table : {"note_versions", "reading_status", "reading_completions", "reading_wrapups",
                                   "reading_plans", "habit_days", "habits", "words", "review_logs", "vocab_entries",
                                   "study_logs", "categories"})
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE user_id = ?", uid_), 0) << table;
    // The condition "? > 0" with the value 1 is always true. It is there because count() binds one
    // value and this table has no user id to compare.
    EXPECT_EQ(count("SELECT COUNT(*) FROM habit_schedules WHERE habit_id = 'old-h' AND ? > 0", 1), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM word_senses WHERE user_id = ?", uid_), 0);
    // The 1,001 old notes are gone and the one left is the restored note.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ?", uid_), 1);
    EXPECT_EQ(rows<std::string>("SELECT body FROM note_comments WHERE user_id IN (?, ?)", uid_, other),
              std::vector<std::string>{"mine on theirs"});
    EXPECT_EQ(rows<std::string>("SELECT `key` FROM user_data WHERE user_id = ? ORDER BY `key`", uid_),
              (std::vector<std::string>{"plugins", "theme"}));
    // The odd spacing shows that the settings text is stored as it came, not parsed and written
    // anew.
    EXPECT_EQ(rows<std::string>("SELECT settings FROM user_settings WHERE user_id = ?", uid_),
              std::vector<std::string>{"{ \"new\":true }"});

    // Settings that are no JSON object leave the user without a row; merge ignores settings.
    EXPECT_EQ(apply(package({{"notes/1-a.md", note_file(1, "new")}, {"settings.json", "[1,2]"}}), "replace").applied, 1u);
    // The second replace applied note 1 again although the first had already stored it: a replace
    // clears the library, so no old reference is left to skip by. The settings row of the first
    // run is gone too, and a list is not accepted in its place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_settings WHERE user_id = ?", uid_), 0);
    apply(package({{"notes/2-a.md", note_file(2, "x")}, {"settings.json", "{}"}}), "merge");
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_settings WHERE user_id = ?", uid_), 0);
}

// A replace removes the old notes' links by their keys: while it waits for
// one of them, a new link of another user's note that lies between them in
// the table goes in.
TEST_F(BackupRestoreTest, ReplaceLocksOnlyTheLinksItRemoves) {
    using namespace std::chrono_literals;
    auto& db = test_db();
    auto other = new_user();
    // The insertion order matters. It puts z's id between those of x and y, so a delete that
    // locked the whole key range from x to y would also block a new link of the other user's note
    // z.
    const auto x = db.insert_note({.user_id = uid_, .title = "x"});
    const auto z = db.insert_note({.user_id = other, .title = "z"});
    const auto y = db.insert_note({.user_id = uid_, .title = "y"});
    const auto around = test::link_around(uid_, x, y, other);

    test::HeldLink held(y, around.held_category);
    std::string bytes = package({{"notes/1-a.md", note_file(1, "new")}});
    // Filled only when the restore returns, so the check after the helper call also proves that
    // the replace got through once the held link was free.
    std::optional<RestoreResult> r;
    held.expect_writer_locks_only_its_links([&] { r = apply(bytes, "replace"); }, z, around.other_category, "the restore");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->applied, 1u);
    // The category id is written into the statement because count() binds just the one user id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_categories WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?) "
                    "AND category_id = " + std::to_string(around.held_category),
                    uid_),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE id = ?", x), 0);
}

TEST_F(BackupRestoreTest, DataSections) {
    // The sections refer to each other by the ids of the source library: words, reading and
    // comments by note 50, review logs by word 12. The restore has to translate these to new ids.
    // Word 12 has its id as text in one section and as a number in the other, and both must meet.
    std::string bytes = package({
        {"notes/50-a.md", note_file(50, "a")},
        {"words.json", R"([
            {"id": "12", "word": " apple ", "language": "EN", "phonetic": null, "due": "2024-05-01T08:00:00",
             "note_id": 50, "easiness": "2.7", "source": "s-that-is-too-long-for-16"},
            {"id": 13, "word": "   "},
            {"id": 14, "word": "ja", "language": "ja", "created_at": "2024-01-02"}])"},
        {"review_logs.json", R"([
            {"word_id": 12, "rating": 0}, {"word_id": 12, "rating": 9, "easiness": "3"}, {"word_id": 12, "rating": -2,
             "easiness": 2.5}, {"word_id": 13}, {"word_id": 99}])"},
        {"vocab.json", R"([{"word": "v", "note_id": 777, "page": 0}, {"word": ""}])"},
        {"study.json", R"([{"day": "2024-05-01xx", "minutes": -5}, {"day": ""}, {"subject": "no day"}])"},
        {"reading.json", R"([{"note_id": 50, "status": "done"}, {"note_id": 51}])"},
        {"comments.json", R"([
            {"id": 2, "note_id": 50, "parent_id": 1, "body": "reply", "start_offset": 0},
            {"id": 1, "note_id": 50, "body": "root", "resolved": true},
            {"id": 3, "note_id": 50, "parent_id": 9},
            {"id": 4, "note_id": 51, "body": "lost"}])"},
        {"plugin_data.json", R"([{"key": "plugin_x"}, {"key": "theme", "values": 1},
                                 {"key": "plugin_y", "stat": {"b": 1, "a": 2}, "values": [1]}])"},
    });
    apply(bytes, "replace");
    const auto note = rows<std::int64_t>("SELECT id FROM notes WHERE user_id = ?", uid_).at(0);

    // The values are tidied on the way in: the word is trimmed, the language put in lower case,
    // the due time cut to its date and the source to 16 characters. The word made of spaces is
    // dropped, and the one without a due date is due on the day of the restore.
    auto words = rows<std::tuple<std::string, std::optional<std::string>, std::string, std::string, double,
                                 std::optional<std::int64_t>, std::string>>(
        "SELECT word, phonetic, language, due, easiness, note_id, source FROM words WHERE user_id = ? ORDER BY id", uid_);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(std::get<0>(words[0]), "apple");
    EXPECT_EQ(std::get<1>(words[0]), std::nullopt);
    EXPECT_EQ(std::get<2>(words[0]), "en");
    EXPECT_EQ(std::get<3>(words[0]), "2024-05-01");
    EXPECT_NEAR(std::get<4>(words[0]), 2.7, 1e-6);
    EXPECT_EQ(std::get<5>(words[0]), note);
    EXPECT_EQ(std::get<6>(words[0]), "s-that-is-too-lo");
    EXPECT_EQ(std::get<2>(words[1]), "ja");
    EXPECT_EQ(std::get<3>(words[1]), "2024-05-06");

    auto logs = rows<std::tuple<std::int64_t, std::optional<double>>>(
        "SELECT rating, easiness FROM review_logs WHERE user_id = ? ORDER BY id", uid_);
    using L = std::tuple<std::int64_t, std::optional<double>>;
    // A rating of 0 counts as absent and becomes 3; the others are brought into 1 to 4, so 9 gives
    // 4 and -2 gives 1. Easiness given as text is stored as NULL here, unlike for words. The logs
    // of word 13, which was dropped, and of the unknown word 99 are left out.
    EXPECT_EQ(logs, (std::vector<L>{L{3, {}}, L{4, {}}, L{1, 2.5}}));

    // The entry survives although note 777 is not in the package; it only loses the link. A page
    // of 0 is stored as NULL, and the entry with an empty word is dropped.
    EXPECT_EQ((rows<std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>>>(
                  "SELECT note_id, page FROM vocab_entries WHERE user_id = ?", uid_)),
              (std::vector<std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>>>{{std::nullopt, std::nullopt}}));
    // The day is cut to its first ten characters, negative minutes become 0 and a missing subject
    // gets the default name. The two entries without a day are dropped.
    EXPECT_EQ((rows<std::tuple<std::string, std::string, std::int64_t>>(
                  "SELECT day, subject, minutes FROM study_logs WHERE user_id = ?", uid_)),
              (std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"2024-05-01", "未命名", 0}}));
    EXPECT_EQ(rows<std::string>("SELECT status FROM reading_status WHERE user_id = ?", uid_),
              std::vector<std::string>{"done"});

    // The reply stands before its root in the package, so its parent has no new id yet when the
    // reply is inserted. The parents must be linked after all the comments are in. An unknown
    // parent leaves a comment at the top level, and the comment on note 51 is dropped along with
    // its missing note.
    auto comments = rows<std::tuple<std::int64_t, std::string, std::optional<std::int64_t>, std::optional<std::int64_t>, bool>>(
        "SELECT id, body, parent_id, start_offset, resolved FROM note_comments WHERE note_id = ? ORDER BY id", note);
    ASSERT_EQ(comments.size(), 3u);
    EXPECT_EQ(std::get<1>(comments[0]), "reply");
    EXPECT_EQ(std::get<2>(comments[0]), std::get<0>(comments[1]));  // linked to the later root
    EXPECT_EQ(std::get<3>(comments[0]), std::nullopt);
    EXPECT_TRUE(std::get<4>(comments[1]));
    EXPECT_EQ(std::get<1>(comments[2]), "");
    EXPECT_EQ(std::get<2>(comments[2]), std::nullopt);

    // Only keys with the plugin prefix are taken, so theme is left out. A missing stat becomes an
    // empty object and missing values become null; object keys are sorted.
    EXPECT_EQ((rows<std::tuple<std::string, std::string>>("SELECT `key`, data FROM user_data WHERE user_id = ? ORDER BY id",
                                                         uid_)),
              (std::vector<std::tuple<std::string, std::string>>{
                  {"plugin_x", R"({"value": {"stat": {}, "values": null}})"},
                  {"plugin_y", R"({"value": {"stat": {"a": 2, "b": 1}, "values": [1]}})"}}));
}

TEST_F(BackupRestoreTest, Habits) {
    auto other = new_user();
    // Habit ids are shared by all users in one table. The package's "mine" meets the user's own
    // row, while "taken" meets a row of someone else, which must be neither changed nor adopted.
    exec("INSERT INTO habits (id, user_id, name, start_date) VALUES ('mine', ?, 'm', '2024-01-01'), "
         "('taken', ?, 't', '2024-01-01')",
         uid_, other);
    exec("INSERT INTO habit_days (user_id, habit_id, local_date) VALUES (?, 'mine', '2024-02-01')", uid_);
    exec("INSERT INTO habit_preferences (user_id, timezone) VALUES (?, '')", uid_);
    std::string bytes = package({
        {"notes/900002-a.md", note_file(900002, "a")},
        {"habits.json", R"({"habits": [
            {"habitId": "mine", "startDate": "2024-01-01"},
            {"habitId": "taken", "startDate": "2024-3-7", "name": "the taken one", "showInTodo": null,
             "schedules": [{"effectiveFrom": "2024-03-07", "target": 0, "pauses": {"to": 2, "from": 1}},
                           {"effectiveFrom": "2024-03-07 10:00:00"}, 5]},
            {"habitId": "fresh", "startDate": "2024-01-01", "name": "", "revision": 0, "weekdays": "",
             "schedules": [{"effectiveFrom": "2024-01-01", "target": "2.5", "weekdays": [1, 2], "pauses": []}]},
            {"habitId": "nodate"}, {"habitId": ""}, {"name": "no id"}, 3],
          "preferences": {"timezone": "Asia/Shanghai"}})"},
        {"habits_days.json", R"([
            {"habitId": "mine", "localDate": "2024-02-01"}, {"habitId": "mine", "localDate": "2024-02-02",
             "plan": {"b": 1, "a": 2}, "value": "1.5", "note": "n"},
            {"habitId": "taken", "localDate": "2024-03-08"}, {"habitId": "taken", "localDate": "2024-03-08"},
            {"habitId": "nobody", "localDate": "2024-03-08"}, {"habitId": "fresh", "localDate": "2024/03/08"}, 7])"},
    });
    auto r = apply(bytes, "merge");
    // Created are taken, under a derived id, and fresh; skipped is only mine. The entries without
    // a date, without an id or that are no object count as neither.
    EXPECT_EQ(r.habits.habits_created, 2u);
    EXPECT_EQ(r.habits.habits_skipped, 1u);
    EXPECT_EQ(r.habits.days_created, 2u);
    // Skipped are the day that mine already has, the second copy of 2024-03-08, the day of an
    // unknown habit, the date with slashes and the bare number.
    EXPECT_EQ(r.habits.days_skipped, 5u);
    const std::string derived = derived_habit_id("taken", CallerId{uid_});
    auto habits = rows<std::tuple<std::string, std::string, bool, std::int64_t>>(
        "SELECT id, name, show_in_todo, revision FROM habits WHERE user_id = ? ORDER BY name", uid_);
    using H = std::tuple<std::string, std::string, bool, std::int64_t>;
    // The existing habit keeps its own name. A showInTodo of null reads as false, but a missing
    // one as true. An empty name gets the default, and a revision of 0 becomes 1.
    EXPECT_EQ(habits, (std::vector<H>{H{"mine", "m", true, 1}, H{derived, "the taken one", false, 1},
                                      H{"fresh", "未命名习惯", true, 1}}));
    auto schedules = rows<std::tuple<std::string, double, std::optional<std::string>, std::optional<std::string>>>(
        "SELECT habit_id, target, weekdays, pauses FROM habit_schedules WHERE habit_id IN (?, 'fresh') ORDER BY id",
        derived);
    using S = std::tuple<std::string, double, std::optional<std::string>, std::optional<std::string>>;
    // A target of 0 becomes 1 and the text "2.5" a number; an empty pauses list is stored as NULL.
    // The schedule whose date carries a time is rejected, as is the bare 5.
    EXPECT_EQ(schedules, (std::vector<S>{S{derived, 1.0, {}, R"({"from": 1, "to": 2})"}, S{"fresh", 2.5, "[1, 2]", {}}}));
    auto days = rows<std::tuple<std::string, std::string, std::optional<std::string>, double>>(
        "SELECT habit_id, DATE_FORMAT(local_date, '%Y-%m-%d'), plan_json, value FROM habit_days WHERE user_id = ? "
        "ORDER BY id",
        uid_);
    using D = std::tuple<std::string, std::string, std::optional<std::string>, double>;
    // The first day is the row from before the restore, unchanged. The day recorded for "taken"
    // follows its habit to the derived id.
    EXPECT_EQ(days, (std::vector<D>{D{"mine", "2024-02-01", {}, 0}, D{"mine", "2024-02-02", R"({"a": 2, "b": 1})", 1.5},
                                    D{derived, "2024-03-08", {}, 0}}));
    // The stored time zone was empty, so the package's value filled it.
    EXPECT_EQ(rows<std::string>("SELECT timezone FROM habit_preferences WHERE user_id = ?", uid_),
              std::vector<std::string>{"Asia/Shanghai"});

    // Again: the derived id is now the user's own, nothing new.
    auto again = apply(bytes, "merge");
    // The derived id depends only on the package's habit id and the user, so the second merge
    // arrives at the same one, finds it and skips it. A random id would add another copy of the
    // habit on every restore.
    EXPECT_EQ(again.habits.habits_created, 0u);
    EXPECT_EQ(again.habits.habits_skipped, 3u);
    EXPECT_EQ(again.habits.days_created, 0u);
}

TEST_F(BackupRestoreTest, DerivedHabitIdsMatchNameBasedUuids) {
    // Python: uuid.uuid5(uuid.NAMESPACE_URL, "pagelark-micro-habit:h-taken:12345")
    EXPECT_EQ(derived_habit_id("h-taken", CallerId{12345}), "8130412c-77a4-5159-87e1-fddaa758a1f1");
    struct Case {
        std::string text;
        bool date;
    };
    // A date is three whole numbers joined by hyphens. Leading zeros may be missing and a plus
    // sign is accepted, but no space before it and no time after it. The day must exist in the
    // calendar, so 30 February and month 13 fail.
    std::vector<Case> cases{{"2024-03-07", true}, {"2024-3-7", true},       {"+2024-+3-7", true},
                            {"2024/03/07", false}, {"2024-03-07 10:00", false}, {" 2024-03-07", false},
                            {"2024-02-30", false}, {"2024-13-01", false},      {"2024-03", false}};
    for (const auto& c : cases) {
        PyValue v(c.text);
        EXPECT_EQ(json_value_as_date(&v).has_value(), c.date) << c.text;
    }
    // Only text is read as a date; a number does not count, even when its digits look like one.
    PyValue number(20240307);
    EXPECT_FALSE(json_value_as_date(&number));
}

TEST_F(BackupRestoreTest, AssetFiles) {
    fs::create_directories(user_uploads() / "notes");
    test::ZipEntry keep{"assets/notes/img_1.png", "new image"};
    std::ofstream(user_uploads() / "notes" / "img_1.png") << "old image";
    fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    // The link lies inside the user's folder but leads out of it. An asset written through it
    // would land in the outside folder.
    fs::create_symlink(outside, user_uploads() / "link");
    std::ofstream(outside / "victim") << "untouched";

    // Path lengths in characters; each part stays within the file system's name limit.
    std::string p260 = std::string(200, 'p') + "/" + std::string(55, 'q') + ".png";
    // 201 + 1 + 55 + 4 = 261 characters, one more than its neighbour above, so the pair marks the
    // limit: 260 is restored and 261 is skipped.
    std::string p261 = std::string(201, 'p') + "/" + std::string(55, 'q') + ".png";
    std::string bytes = package({
        {"notes/1-a.md", note_file(1, "a")},
        keep,
        {"assets/" + p260, "260"},
        {"assets/" + p261, "261"},
        {"assets/../x", "x"},
        {"assets/a/./b", "x"},
        {"assets//a", "x"},
        {"assets/a\\b", "x"},
        {"assets/C:x", "x"},
        {"assets/link/victim", "overwritten"},
        {"assets/bad\xff", "x"},
        {"assets/", ""},
    });
    auto r = apply(bytes, "merge");
    ASSERT_TRUE(r.assets);
    EXPECT_EQ(r.assets->restored, 2u);
    // The eight are the 261-character path, the parent step, the single dot, the empty part, the
    // backslash, the colon, the path through the link and the name that is not valid UTF-8. The
    // bare "assets/" entry is a folder and counts as neither restored nor skipped.
    EXPECT_EQ(r.assets->skipped, 8u);
    std::ifstream in(user_uploads() / "notes" / "img_1.png");
    // An asset that already exists is overwritten, even by a merge.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new image");
    EXPECT_TRUE(fs::exists(user_uploads() / p260));
    EXPECT_FALSE(fs::exists(user_uploads() / p261));
    std::ifstream victim(outside / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "untouched");
    // The staging folder is gone.
    EXPECT_TRUE(fs::is_empty(root_ / "uploads" / ".restore-staging"));

    // A package without assets creates no folder.
    auto fresh = new_user();
    auto none = apply(package({{"notes/1-a.md", note_file(1, "a")}}), "merge", fresh);
    // The counts are present and zero, because zip bytes were given even though they hold no
    // assets.
    EXPECT_EQ(none.assets->restored, 0u);
    EXPECT_FALSE(fs::exists(root_ / "uploads" / "users" / std::to_string(fresh)));
}

TEST_F(BackupRestoreTest, FailureAtTheLastStatementChangesNothing) {
    auto& db = test_db();
    db.insert_note({.user_id = uid_, .title = "keep me"});
    exec("INSERT INTO categories (user_id, name) VALUES (?, 'keep')", uid_);
    fs::create_directories(user_uploads());
    std::ofstream(user_uploads() / "a.png") << "old";
    // Taken after the old image is written and before the restore, so the comparison later covers
    // its content as well.
    const auto tree = upload_tree();
    // A run that was cut short may have left the trigger behind, and creating it again would then
    // fail.
    exec("DROP TRIGGER IF EXISTS restore_test_fail");
    // The settings row is the last thing a replace writes, so by the time this refuses it, the old
    // rows have been cleared and the new notes, the book and the assets have been dealt with. All
    // of that has to be undone.
    exec("CREATE TRIGGER restore_test_fail BEFORE INSERT ON user_settings FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    const std::string book = "restored book";
    std::string bytes = package({{"notes/1-a.md", note_file(1, "a")},
                                 {"settings.json", "{}"},
                                 {"ebooks/" + sha256_hex(book) + ".txt", book},
                                 {"assets/a.png", "new"},
                                 {"assets/b/c.png", "new"}});
    std::string error;
    try {
        apply(bytes, "replace");
    } catch (const AppError& e) {
        // Here the text is only the status, so an error wrapped as an AppError fails the check for
        // "refused" below. The database's own message has to come through.
        error = std::to_string(e.status());
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Dropped before the first check, since the trigger would refuse the settings of every other
    // user in this database too.
    exec("DROP TRIGGER restore_test_fail");
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_EQ(rows<std::string>("SELECT title FROM notes WHERE user_id = ?", uid_), std::vector<std::string>{"keep me"});
    EXPECT_EQ(rows<std::string>("SELECT name FROM categories WHERE user_id = ?", uid_), std::vector<std::string>{"keep"});
    auto after = upload_tree();
    // Only the staging folder itself may remain. A file left inside it has a longer line, which is
    // not removed here and makes the comparison fail.
    std::erase_if(after, [](const std::string& s) { return s == ".restore-staging"; });
    EXPECT_EQ(after, tree);
    // The e-book file it brought is gone again.
    EXPECT_FALSE(fs::exists(root_ / "data" / "ebooks" / std::to_string(uid_) / (sha256_hex(book) + ".txt")));

    // A damaged asset after a good one: the good one is never placed.
    std::string damaged = package({{"notes/1-a.md", note_file(1, "a")},
                                   {"assets/a.png", "new"},
                                   {"assets/b.png", "BROKEN-ASSET", true}});
    // The flipped byte makes the content disagree with the zip's checksum, so the damage shows
    // only when b.png is read, after the good a.png.
    test::flip_byte(damaged, "BROKEN-ASSET");
    // The package is parsed from an intact zip, and the damaged bytes are passed separately as the
    // asset source. That way the error comes out of the restore's asset step and not out of
    // read().
    UserBackupPackage pkg = read(package({{"notes/1-a.md", note_file(1, "a")}}));
    try {
        test_db().run(apply_backup_restore(*state_, pkg, std::string_view(damaged), "replace", CallerId{uid_}, nullptr));
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 500);
        // The message has to name the damaged member; it may stand in the cause or in the text of
        // the error.
        EXPECT_TRUE(e.cause().starts_with("备份包损坏：assets/b.png ") || e.text().starts_with("备份包损坏：assets/b.png "))
            << e.text() << " / " << e.cause();
    }
    EXPECT_EQ(rows<std::string>("SELECT title FROM notes WHERE user_id = ?", uid_), std::vector<std::string>{"keep me"});
    after = upload_tree();
    std::erase_if(after, [](const std::string& s) { return s == ".restore-staging"; });
    EXPECT_EQ(after, tree);
}

TEST_F(BackupRestoreTest, ConcurrentMergesAddEachNoteOnce) {
    std::vector<ZipEntry> entries;
    for (int i = 1; i <= 40; ++i) entries.push_back({"notes/" + std::to_string(i) + "-n.md", note_file(i, "n")});
    std::string bytes = package(entries);
    UserBackupPackage pkg = read(bytes);
    // Both calls share one parsed package and one user and pass no zip bytes, so they compete only
    // for the notes.
    auto one = [&] { return test_db().run(apply_backup_restore(*state_, pkg, std::nullopt, "merge", CallerId{uid_}, nullptr)); };
    // The explicit launch policy matters: by default a task may be deferred until get(), and the
    // two merges could then run one after the other.
    auto a = std::async(std::launch::async, one);
    auto b = std::async(std::launch::async, one);
    auto ra = a.get();
    auto rb = b.get();
    // Which merge gets which note is open, so only the sums are fixed: each of the 40 notes is
    // added by one merge and skipped by the other.
    EXPECT_EQ(ra.applied + rb.applied, 40u);
    EXPECT_EQ(ra.skipped + rb.skipped, 40u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ?", uid_), 40);
}

// The WebDAV side of a backup run: the stored package kept in memory.
class CapturingRemote final : public BackupRemote {
public:
    // Keeps a reference to the caller's string, which must outlive this object. The package can so
    // be read after the run has destroyed its remote.
    explicit CapturingRemote(std::string& out) : out_(out) {}
    Task<std::optional<std::string>> ensure_webdav_dir(std::string) override { co_return std::nullopt; }
    Task<std::variant<int, std::string>> send_webdav_request(std::string method, std::string,
                                                             std::optional<fs::path> body) override {
        // Only an upload has a body to copy. It is read in full here, so the captured package does
        // not depend on how long the file on disk exists.
        if (method == "PUT") {
            std::ifstream in(*body, std::ios::binary);
            out_ = std::string(std::istreambuf_iterator<char>(in), {});
        }
        // Each request is answered as a success, whatever its method.
        co_return 201;
    }
    Task<std::variant<std::vector<WebdavEntry>, std::string>> list_webdav_dir(std::string) override {
        co_return std::vector<WebdavEntry>{};
    }

private:
    std::string& out_;
};

TEST_F(BackupRestoreTest, RoundTripIntoAnotherUser) {
    auto& db = test_db();
    const auto a = uid_;
    // The property keys are given out of order on purpose: the restored note has them sorted,
    // which is checked separately further down.
    auto n1 = db.insert_note({.user_id = a, .title = "first", .content = std::string("alpha beta"), .tags = std::string("x y"),
                              .is_pinned = true, .importance = 2, .icon = std::string("📘"),
                              .properties = std::string(R"({"z": 1, "a": "s"})")});
    db.insert_note({.user_id = a, .title = "gone", .deleted_at = std::string("2024-01-01 00:00:00")});
    // The times of day are there so that their loss in the note files shows up when the two users
    // are compared.
    exec("UPDATE notes SET created_at = '2024-01-02 03:04:05', updated_at = '2024-01-03 03:04:05' WHERE user_id = ?", a);
    exec("INSERT INTO categories (user_id, name, color, is_pinned, sort_order, icon) VALUES (?, 'Top', '#111111', 1, 3, 'i')",
         a);
    exec("INSERT INTO categories (user_id, name, color, parent_id) SELECT ?, 'Sub', '#222222', id FROM categories "
         "WHERE user_id = ? AND name = 'Top'",
         a, a);
    exec("INSERT INTO note_categories (note_id, category_id) SELECT ?, id FROM categories WHERE user_id = ? AND name = 'Sub'",
         n1, a);
    exec("UPDATE notes SET category = 'Sub' WHERE id = ?", n1);
    exec("INSERT INTO user_settings (user_id, settings) VALUES (?, '{\"theme\": \"dark\"}')", a);
    exec("INSERT INTO words (user_id, word, note_id, due, source, language) VALUES (?, 'w', ?, '2024-05-01', 'manual', "
         "'en')",
         a, n1);

    auto backup = [&](std::int64_t uid) {
        std::string stored;
        UserBackupConfig c;
        c.user = CallerId{uid};
        // Only a placeholder: the factory below supplies the capturing remote, which opens no
        // connection.
        c.webdav_url = "https://dav.example/";
        BackupRemoteFactory connect = [&stored](const WebdavClientSettings&) {
            return std::make_unique<CapturingRemote>(stored);
        };
        auto r = test_db().run(upload_user_backup(*state_, c, connect));
        // An ASSERT cannot stand here, because it returns without a value and this lambda returns
        // a string.
        EXPECT_TRUE(std::holds_alternative<UserBackupOutcome>(r));
        return stored;
    };
    const std::string package_a = backup(a);
    const auto b = new_user();
    // A note that the replace must remove; if it stayed, the row counts of the two users would
    // differ.
    db.insert_note({.user_id = b, .title = "b's old note"});
    auto r = apply(package_a, "replace", b);
    EXPECT_EQ(r.applied, 2u);

    // The deletion time is compared only as set or not set, because a trashed note gets the time
    // of its restore.
    const std::string note_cols =
        "title, content, category, tags, is_pinned, importance, icon, created_at, updated_at, deleted_at IS NULL, "
        "properties";
    using NoteCols = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                                std::optional<std::string>, bool, std::int64_t, std::optional<std::string>,
                                std::optional<db::DateTime>, std::optional<db::DateTime>, bool, std::optional<std::string>>;
    auto notes_of = [&](std::int64_t uid) {
        // Sorting by title pairs the rows of the two users, whose ids differ.
        return rows<NoteCols>("SELECT " + note_cols + " FROM notes WHERE user_id = ? ORDER BY title", uid);
    };
    auto na = notes_of(a);
    auto nb = notes_of(b);
    // The loop below indexes both lists by the same number, so a difference in length has to end
    // the test here.
    ASSERT_EQ(na.size(), nb.size());
    // Note files keep the dates of the times.
    auto day = [](std::optional<db::DateTime> t) {
        if (t) t->hour = t->minute = t->second = t->micro = 0;
        return t;
    };
    for (std::size_t i = 0; i < na.size(); ++i) {
        auto x = na[i];
        auto y = nb[i];
        // Only A's times are cut to the day. B's are compared as stored, so they have to be
        // midnight already.
        std::get<7>(x) = day(std::get<7>(x));
        std::get<8>(x) = day(std::get<8>(x));
        EXPECT_EQ(std::get<0>(x), std::get<0>(y));
        EXPECT_EQ(std::get<1>(x), std::get<1>(y));
        EXPECT_EQ(std::get<2>(x), std::get<2>(y));
        EXPECT_EQ(std::get<3>(x), std::get<3>(y));
        EXPECT_EQ(std::get<4>(x), std::get<4>(y));
        EXPECT_EQ(std::get<5>(x), std::get<5>(y));
        EXPECT_EQ(std::get<6>(x), std::get<6>(y));
        EXPECT_EQ(std::get<9>(x), std::get<9>(y));
        EXPECT_EQ(std::get<7>(x), std::get<7>(y));
        EXPECT_EQ(std::get<8>(x), std::get<8>(y));
    }
    // The one column that the loop leaves out: B holds the same properties with the keys in sorted
    // order.
    EXPECT_EQ(std::get<10>(nb[0]), R"({"a": "s", "z": 1})");
    const std::string cat_sql =
        "SELECT c.name, c.color, c.is_pinned, c.sort_order, c.icon, p.name FROM categories c LEFT JOIN categories p ON "
        "p.id = c.parent_id WHERE c.user_id = ? ORDER BY c.name";
    using CatCols = std::tuple<std::string, std::optional<std::string>, bool, std::optional<std::int64_t>,
                               std::optional<std::string>, std::optional<std::string>>;
    // The parent is compared by name, since the category ids of the two users differ.
    EXPECT_EQ(rows<CatCols>(cat_sql, a), rows<CatCols>(cat_sql, b));
    EXPECT_EQ(rows<std::string>("SELECT settings FROM user_settings WHERE user_id = ?", b),
              rows<std::string>("SELECT settings FROM user_settings WHERE user_id = ?", a));
    // The join requires the word's note id to exist, so it shows that the link was moved to a note
    // id that B's restore created.
    EXPECT_EQ(rows<std::string>("SELECT w.word FROM words w JOIN notes n ON n.id = w.note_id WHERE w.user_id = ?", b),
              std::vector<std::string>{"w"});

    // B's own package has the same members, but for ids and times.
    auto members = [](const std::string& zip) {
        // Leaves out ids and times, which differ between the users by design. A package that
        // cannot be read makes std::get throw and fails the test.
        auto p = read_user_backup_package(zip);
        const auto& pkg = std::get<UserBackupPackage>(p);
        std::vector<std::string> out;
        for (const auto& n : pkg.notes)
            out.push_back(n.title + "|" + n.content + "|" + n.tags + "|" + std::to_string(n.trashed) + "|" +
                          (n.categories.empty() ? "" : n.categories[0]));
        out.push_back(std::to_string(pkg.categories.size()) + " categories");
        out.push_back(pkg.settings_json.value_or("none"));
        return out;
    };
    // Closes the circle: B's backup is taken from restored rows alone, so anything the restore
    // lost or changed in these fields would show up as a difference from A's package.
    EXPECT_EQ(members(backup(b)), members(package_a));
}

}  // namespace
}  // namespace pagelark::services::backup
