// User backup packages against the test database: the data sections, the
// package written by a backup run (opened with libzip) and the upload run
// against an in-memory WebDAV remote.
#include <gtest/gtest.h>

#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>

#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/package_upload.hpp"
#include "services/backup/package_writer.hpp"
#include "state.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own (Debian's g++ ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// The runtime calls the two callbacks on heap allocations and frees and returns 0 when it cannot
// install them, which start_peak() checks. Both declarations need C linkage to match the runtime's
// symbols, and exist only in AddressSanitizer builds.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                                         void (*on_free)(const volatile void*));
#endif

namespace fs = std::filesystem;

namespace pagelark::services::backup {
namespace {

using test::test_db;
using test::test_runtime;

// The WebDAV side in memory: stored files by path, scripted statuses.
struct RemoteLog {
    // One entry per call of the connect factory in the fixture's run(), so the size counts
    // connections and each entry shows the settings as the upload run cleaned them.
    std::vector<WebdavClientSettings> clients;
    std::vector<std::string> calls;  // "METHOD path"
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    // While set, ensure_webdav_dir() returns this text after logging the call and does not record
    // the directory.
    std::optional<std::string> mkcol_failure;
    // While set, a PUT yields this text instead of a status, and nothing is stored. It stands for
    // a transport failure, where put_status stands for an answer from the server.
    std::optional<std::string> put_failure;
    // The answer to a PUT that got through. The bytes are stored before it is returned, so even a
    // 507 leaves the file in the map.
    int put_status = 201;
    bool list_fails = false;
    std::map<std::string, int> delete_status;  // by path; default 204
};

// Holds no state of its own: each connection gets a new object, and all of them write to the one
// log they are given, which must outlive them. That is how a test can still read the calls and
// stored files after the run has dropped its remote.
class FakeRemote final : public BackupRemote {
public:
    explicit FakeRemote(RemoteLog& log) : log_(log) {}
    Task<std::optional<std::string>> ensure_webdav_dir(std::string dir) override {
        log_.calls.push_back("MKCOL " + dir);
        if (log_.mkcol_failure) co_return log_.mkcol_failure;
        log_.dirs.insert(dir);
        co_return std::nullopt;
    }
    Task<std::variant<int, std::string>> send_webdav_request(std::string method, std::string path,
                                                             std::optional<fs::path> body) override {
        // Logged before any scripted failure is looked at, so failed requests appear in the call
        // list too.
        log_.calls.push_back(method + " " + path);
        if (method == "PUT") {
            if (log_.put_failure) co_return *log_.put_failure;
            // A PUT must carry a body path, since it is dereferenced unchecked. The file is copied
            // into the log in full, so the package can be opened later whatever becomes of the
            // file on disk.
            std::ifstream in(*body, std::ios::binary);
            log_.files[path] = std::string(std::istreambuf_iterator<char>(in), {});
            co_return log_.put_status;
        }
        // Every method other than PUT ends up here and is treated as a DELETE. Asking contains()
        // first matters because operator[] alone would insert a status of 0 for an unscripted
        // path.
        int status = log_.delete_status.contains(path) ? log_.delete_status[path] : 204;
        // Only a 204 removes the file. A scripted 404 or 500 leaves it in the map, so a test must
        // look at the call list, not at the files, to see that the delete was tried.
        if (status == 204) log_.files.erase(path);
        co_return status;
    }
    Task<std::variant<std::vector<WebdavEntry>, std::string>> list_webdav_dir(std::string dir) override {
        log_.calls.push_back("PROPFIND " + dir);
        if (log_.list_fails) co_return std::string("读取目录 x 失败（HTTP 500）");
        // Names are given relative to the directory: with dir "a/b", the file "a/b/x.zip" is
        // listed as "x.zip". An empty dir gives the prefix "/", which matches what a PUT to
        // "/x.zip" stored. The map yields files in ascending name order, so the caller gets the
        // oldest package first and has to do its own sorting.
        std::vector<WebdavEntry> out;
        for (const auto& [path, bytes] : log_.files)
            if (path.starts_with(dir + "/")) out.push_back({path.substr(dir.size() + 1), false, static_cast<std::int64_t>(bytes.size()), {}});
        // Directories come after all files and carry true in the second field, the one thing that
        // tells them from a file of the same name.
        for (const auto& d : log_.dirs)
            if (d.starts_with(dir + "/")) out.push_back({d.substr(dir.size() + 1), true, 0, {}});
        co_return out;
    }

private:
    RemoteLog& log_;
};

// One zip entry as open_zip() read it. For entries made on Unix the upper 16 bits of the
// attributes hold the file mode, and opsys says whether that reading applies.
struct Member {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;
    std::uint32_t attributes = 0;
    std::uint8_t opsys = 0;
    time_t mtime = 0;
};

// Reads every entry into memory, in archive order, which the tests compare as well. The archive
// works directly on the caller's buffer, because the third argument of zip_source_buffer_create is
// 0 and libzip neither copies nor frees it; the bytes must therefore stay in place until
// zip_close. ZIP_CHECKCONS adds libzip's consistency checks, so a package with contradictory
// headers fails to open.
std::vector<Member> open_zip(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    // A non-fatal check, because the ASSERT macros need a function returning void. The failure is
    // recorded here and the early return below gives an empty list.
    EXPECT_NE(z, nullptr) << zip_error_strerror(&err);
    std::vector<Member> out;
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        Member m;
        m.name = st.name;
        m.method = st.comp_method;
        m.mtime = st.mtime;
        zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &m.opsys, &m.attributes);
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        // The buffer takes its size from the directory entry, and the read must deliver exactly
        // that many bytes. Empty entries skip the read.
        m.bytes.resize(st.size);
        if (st.size) EXPECT_EQ(zip_fread(f, m.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        out.push_back(std::move(m));
    }
    zip_close(z);
    return out;
}

// Returns the first entry of that name, or nullptr. The pointer refers into the vector and is good
// only while that lives unchanged; most callers dereference it at once, so a missing entry crashes
// the test rather than failing an expectation.
const Member* member(const std::vector<Member>& ms, std::string_view name) {
    for (const auto& m : ms)
        if (m.name == name) return &m;
    return nullptr;
}

// Gives each test its own data and upload folders, a fresh user, a pinned clock and an in-memory
// remote. run() does a whole backup and returns its result, backup() also opens the stored
// package, and exec() prepares rows directly in the database.
class BackupPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        // mkdtemp replaces the six X characters in place and creates the folder, so it needs a
        // writable string and not a temporary.
        std::string tmpl = (fs::temp_directory_path() / "pagelark-backup-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "backup-test";
        config.paths->data_dir = root_ / "data";
        config.paths->upload_dir = root_ / "uploads";
        // Done before the app is built, because the config is moved into it; afterwards the paths
        // are reachable only through state_->config.
        fs::create_directories(config.paths->data_dir);
        fs::create_directories(config.paths->upload_dir);
        state_ = test::build_test_app(std::move(config)).state;
        // The instant is 2024-05-06 01:02:03 UTC. Packages show it eight hours later, as 09:02:03,
        // in the manifest and as 20240506-090203 in the file name. As the clock stands still,
        // repeated runs within a test produce the same file name and overwrite one another on the
        // remote.
        state_->clock.pin(std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(2024),
                                                                            std::chrono::month(5), std::chrono::day(6)}) +
                          std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::seconds(3));
        uid_ = test_db().insert_user({.username = test_db().unique_name("bak")});
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    template <class... A>
    void exec(std::string_view sql, A&&... args) {
        test_db().run(test_db().pool().execute(sql, std::forward<A>(args)...));
    }
    std::string username() {
        return test_db().run(test_db().pool().fetch_one<std::string>("SELECT username FROM users WHERE id = ?", uid_));
    }

    // The smallest complete configuration. The blanks around the URL are deliberate input for the
    // trimming checked in UploadPathsAndFailures. webdav_dir is left alone, so packages land in
    // "Pagelark-Backup", where backup() looks for them.
    UserBackupConfig config() {
        UserBackupConfig c;
        c.user = CallerId{uid_};
        c.webdav_url = "  https://dav.example/remote.php/  ";
        c.webdav_username = "u";
        c.webdav_password = "p";
        return c;
    }
    // Runs the real upload with a factory that hands out FakeRemote objects instead of network
    // clients. It blocks until the run is over, which keeps the factory and its captured fixture
    // alive for as long as they are used. The string alternative is the message of a failed run.
    std::variant<UserBackupOutcome, std::string> run(const UserBackupConfig& c) {
        BackupRemoteFactory connect = [this](const WebdavClientSettings& s) {
            remote_.clients.push_back(s);
            return std::make_unique<FakeRemote>(remote_);
        };
        return test_db().run(upload_user_backup(*state_, c, connect));
    }
    // The package a successful run stored.
    std::vector<Member> backup(const UserBackupConfig& c) {
        // A failed run is reported here and gives an empty list, so a caller that indexes the
        // result has to check it first. The lookup below throws if the configuration names another
        // folder than the default.
        auto r = run(c);
        if (auto* err = std::get_if<std::string>(&r)) {
            ADD_FAILURE() << *err;
            return {};
        }
        auto& out = std::get<UserBackupOutcome>(r);
        return open_zip(remote_.files.at("Pagelark-Backup/" + out.file_name));
    }
    void write_file(const fs::path& p, std::string_view bytes) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when the function returns.
        std::ofstream(p, std::ios::binary) << bytes;
    }

    fs::path root_;
    std::shared_ptr<AppState> state_;
    std::int64_t uid_ = 0;
    // Collects over all runs of a test. Tests that compare whole call lists clear it or replace it
    // between runs.
    RemoteLog remote_;
};

// A user without habits and without a preference row still gets an object with both keys, not an
// empty array like the other sections.
const char* const kEmptyHabits = "{\n  \"habits\": [],\n  \"preferences\": {\n    \"timezone\": \"\"\n  }\n}";

// Pins the fixed part of the format: which entries exist when there is no data at all, their order
// with the manifest last, their zip metadata and their exact bytes.
TEST_F(BackupPackageTest, EmptyUserGetsACompletePackage) {
    auto ms = backup(config());
    std::vector<std::string> names;
    for (const auto& m : ms) names.push_back(m.name);
    std::vector<std::string> want{"categories.json", "settings.json",   "vocab.json",      "study.json",
                                  "reading.json",    "words.json",      "review_logs.json", "comments.json",
                                  "plugin_data.json", "habits.json",    "habits_days.json", "manifest.json"};
    EXPECT_EQ(names, want);
    for (const auto& m : ms) {
        EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
        EXPECT_EQ(m.opsys, ZIP_OPSYS_UNIX) << m.name;
        // The upper half of the attributes is the Unix mode: 0100000 marks a regular file and 0644
        // its permissions.
        EXPECT_EQ(m.attributes >> 16, 0100644u) << m.name;
        // The entries carry 1980-01-01 00:00:00, the earliest time a zip header can hold, and not
        // the pinned clock. tm_year counts from 1900, hence 80, and months count from 0. Zip times
        // have no zone and libzip turns them into a time_t as local time, so they are taken apart
        // with localtime_r again.
        struct tm tm {};
        localtime_r(&m.mtime, &tm);
        EXPECT_EQ(tm.tm_year, 80) << m.name;
        EXPECT_EQ(tm.tm_mon, 0);
        EXPECT_EQ(tm.tm_mday, 1);
        EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
    }
    EXPECT_EQ(member(ms, "categories.json")->bytes, "[]");
    EXPECT_EQ(member(ms, "settings.json")->bytes, "{}");
    for (auto name : {"vocab.json", "study.json", "reading.json", "words.json", "review_logs.json", "comments.json",
                      "plugin_data.json", "habits_days.json"})
        EXPECT_EQ(member(ms, name)->bytes, "[]") << name;
    EXPECT_EQ(member(ms, "habits.json")->bytes, kEmptyHabits);
    // Key order and indentation are part of the comparison. The counts have no plugin_data entry
    // here, although plugin_data.json exists; with plug-in rows present, SectionsOfAFullUser finds
    // one.
    EXPECT_EQ(member(ms, "manifest.json")->bytes,
              "{\n  \"app\": \"Pagelark\",\n  \"kind\": \"user-backup\",\n  \"format_version\": 2,\n"
              "  \"exported_at\": \"2024-05-06T09:02:03\",\n  \"user\": {\n    \"id\": " +
                  std::to_string(uid_) + ",\n    \"username\": \"" + username() +
                  "\",\n    \"nickname\": null\n  },\n  \"counts\": {\n    \"notes\": 0,\n    \"trashed_notes\": 0,\n"
                  "    \"categories\": 0,\n    \"collections\": 0,\n    \"assets\": 0,\n    \"vocab\": 0,\n"
                  "    \"study_logs\": 0,\n    \"reading_status\": 0,\n    \"words\": 0,\n    \"review_logs\": 0,\n"
                  "    \"comments\": 0,\n    \"habits\": 0,\n    \"habit_days\": 0\n  }\n}");
}

// Covers where notes go and what they are called, how category columns are normalised, and that
// the manifest's numbers agree with both.
TEST_F(BackupPackageTest, NotesCategoriesAndSettings) {
    auto& db = test_db();
    auto live = db.insert_note({.user_id = uid_, .title = "a/b", .content = std::string("x")});
    auto trashed = db.insert_note({.user_id = uid_, .title = "", .deleted_at = std::string("2024-05-01 10:00:00")});
    auto archived = db.insert_note({.user_id = uid_, .title = "arch"});
    // The trashed note is archived as well. It still goes to trash/, so deletion wins over
    // archiving, while the note that is merely archived stays among the ordinary notes.
    exec("UPDATE notes SET archived_at = '2024-05-01 10:00:00' WHERE id IN (?, ?)", archived, trashed);
    // The empty kind comes out as "folder". The config keys are stored as b, a and d, c and are
    // written sorted on both levels, so the output does not depend on the order in which they were
    // saved.
    exec("INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, kind, config, created_at) "
         "VALUES (?, 'f', NULL, NULL, 1, 3, '', '{\"b\": 1, \"a\": {\"d\": 2.5, \"c\": [1]}}', '2024-01-02 03:04:05')",
         uid_);
    // Three kinds of config besides the object above: '[1]' is valid JSON but no object and
    // becomes null, 'nope' does not parse and becomes null too, and '{}' stays an empty object.
    // The parent id 7 is written as stored.
    exec("INSERT INTO categories (user_id, name, color, parent_id, kind, config) VALUES (?, 'c1', '#fff', 7, "
         "'collection', '[1]'), (?, 'c2', NULL, NULL, 'folder', 'nope'), (?, 'c3', NULL, NULL, 'folder', '{}')",
         uid_, uid_, uid_);
    exec("INSERT INTO note_categories (note_id, category_id) SELECT ?, id FROM categories WHERE user_id = ? AND "
         "name IN ('f', 'c1') ORDER BY id",
         live, uid_);
    // The odd spacing is there to show that settings are written as the stored text, not parsed
    // and formatted anew.
    exec("INSERT INTO user_settings (user_id, settings) VALUES (?, '{ \"theme\":\"dark\" }')", uid_);

    auto ms = backup(config());
    ASSERT_FALSE(ms.empty());
    // The slash in the title "a/b" becomes an underscore; kept as it is, it would add a folder
    // level inside the archive. The id in front keeps notes of equal title apart.
    EXPECT_EQ(ms[0].name, "notes/" + std::to_string(live) + "-a_b.md");
    EXPECT_EQ(ms[1].name, "notes/" + std::to_string(archived) + "-arch.md");
    // An empty title is replaced by a fixed placeholder name.
    EXPECT_EQ(ms[2].name, "trash/" + std::to_string(trashed) + "-未命名笔记.md");
    EXPECT_NE(ms[0].bytes.find("categories: [\"f\", \"c1\"]\n"), std::string::npos) << ms[0].bytes;
    EXPECT_NE(ms[2].bytes.find("status: trashed\n"), std::string::npos);
    EXPECT_EQ(member(ms, "settings.json")->bytes, "{ \"theme\":\"dark\" }");
    std::string cats = member(ms, "categories.json")->bytes;
    auto ids = db.run(db.pool().fetch_all<std::int64_t>("SELECT id FROM categories WHERE user_id = ? ORDER BY id", uid_));
    ASSERT_EQ(ids.size(), 4u);
    // Wraps the fields in the braces and two-space indent of one array element. The ids are read
    // back from the database because they differ from run to run.
    auto record = [](std::int64_t id, std::string rest) {
        return "  {\n    \"id\": " + std::to_string(id) + ",\n" + rest + "\n  }";
    };
    std::string want =
        "[\n" +
        record(ids[0],
               "    \"name\": \"f\",\n    \"color\": null,\n    \"parent_id\": null,\n    \"is_pinned\": true,\n"
               "    \"sort_order\": 3,\n    \"icon\": null,\n    \"cover_url\": null,\n    \"description\": null,\n"
               "    \"kind\": \"folder\",\n    \"config\": {\n      \"a\": {\n        \"c\": [\n          1\n        ],\n"
               "        \"d\": 2.5\n      },\n      \"b\": 1\n    },\n    \"created_at\": \"2024-01-02T03:04:05\"") +
        ",\n" +
        record(ids[1],
               "    \"name\": \"c1\",\n    \"color\": \"#fff\",\n    \"parent_id\": 7,\n    \"is_pinned\": false,\n"
               "    \"sort_order\": null,\n    \"icon\": null,\n    \"cover_url\": null,\n    \"description\": null,\n"
               "    \"kind\": \"collection\",\n    \"config\": null,\n    \"created_at\": null") +
        ",\n" +
        record(ids[2],
               "    \"name\": \"c2\",\n    \"color\": null,\n    \"parent_id\": null,\n    \"is_pinned\": false,\n"
               "    \"sort_order\": null,\n    \"icon\": null,\n    \"cover_url\": null,\n    \"description\": null,\n"
               "    \"kind\": \"folder\",\n    \"config\": null,\n    \"created_at\": null") +
        ",\n" +
        record(ids[3],
               "    \"name\": \"c3\",\n    \"color\": null,\n    \"parent_id\": null,\n    \"is_pinned\": false,\n"
               "    \"sort_order\": null,\n    \"icon\": null,\n    \"cover_url\": null,\n    \"description\": null,\n"
               "    \"kind\": \"folder\",\n    \"config\": {},\n    \"created_at\": null") +
        "\n]";
    EXPECT_EQ(cats, want);
    std::string manifest = member(ms, "manifest.json")->bytes;
    // Two notes are the live and the archived one. The four categories include the collection,
    // which is counted a second time on its own.
    EXPECT_NE(manifest.find("\"notes\": 2,\n    \"trashed_notes\": 1,\n    \"categories\": 4,\n    \"collections\": 1,"),
              std::string::npos)
        << manifest;
}

// With 2100 notes and one category on the very last of them, the name turns up only if the lookup
// reaches every note and ties the result to the right one.
TEST_F(BackupPackageTest, CategoryNamesOfManyNotes) {
    // A table of the ten digits. Joined with itself four times as units, tens, hundreds and
    // thousands it yields 0 to 9999, of which the statement below keeps the first 2100, inserted
    // in ascending order.
    const std::string digits = "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
                               "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
                               "SELECT 9)";
    exec("INSERT INTO notes (user_id, title) SELECT ?, CONCAT('n', n) FROM (SELECT a.d + 10 * b.d + 100 * c.d + "
         "1000 * e.d AS n FROM " + digits + " a, " + digits + " b, " + digits + " c, " + digits +
             " e) s WHERE n < 2100 ORDER BY n",
         uid_);
    exec("INSERT INTO categories (user_id, name) VALUES (?, 'late')", uid_);
    // The maximum id of the user's notes is the last one inserted, and the user has a single
    // category, so this makes exactly one link.
    exec("INSERT INTO note_categories (note_id, category_id) SELECT MAX(n.id), MAX(c.id) FROM notes n, categories c "
         "WHERE n.user_id = ? AND c.user_id = ?",
         uid_, uid_);
    auto ms = backup(config());
    ASSERT_GT(ms.size(), 2100u);
    // Notes come first in the package in id order, so index 2099 is the 2100th note. Its neighbour
    // must have no categories line at all, which catches a name given to the wrong note.
    EXPECT_NE(ms[2099].bytes.find("categories: [\"late\"]\n"), std::string::npos) << ms[2099].name;
    EXPECT_EQ(ms[2098].bytes.find("categories:"), std::string::npos);
}

// Fills every table behind the nine data sections with rows that hit a conversion rule: NULLs,
// fractions of a second, single-precision numbers, broken JSON and rows that must be left out. The
// sections are exported directly, without a package or a remote.
TEST_F(BackupPackageTest, SectionsOfAFullUser) {
    auto note = test_db().insert_note({.user_id = uid_});
    // Fractions of a second survive only in columns that keep them.
    exec("ALTER TABLE vocab_entries MODIFY created_at DATETIME(6) NULL");
    exec("ALTER TABLE study_logs MODIFY updated_at DATETIME(6) NULL");
    exec("ALTER TABLE user_data MODIFY updated_at DATETIME(6) NULL");
    exec("INSERT INTO vocab_entries (user_id, note_id, page, word, context, translation, created_at) VALUES "
         "(?, ?, 3, 'w\"\\\\', 'c\\n\\t中', NULL, '2024-01-02 03:04:05.123'), (?, NULL, NULL, 'v', NULL, 't', NULL)",
         uid_, note, uid_);
    // NULL minutes are written as 0. All six fractional digits appear in the output, whereas the
    // .123 of the vocab row is written without trailing zeros.
    exec("INSERT INTO study_logs (user_id, day, subject, minutes, updated_at) VALUES (?, '2024-01-02', 'math', NULL, "
         "'2024-01-02 03:04:05.123456')",
         uid_);
    exec("INSERT INTO reading_status (user_id, note_id, status, finished_at, created_at) VALUES (?, ?, 'done', "
         "'2024-01-02 03:04:05', NULL)",
         uid_, note);
    // 1.3 comes back as 1.2999999523162842, the nearest single-precision value written in double
    // precision. example_generated holds 2 and is written as true, so anything but 0 counts.
    // ai_fields stays a string with its quotes escaped and is not embedded as JSON.
    exec("INSERT INTO words (user_id, word, easiness, `interval`, repetitions, due, lapses, language, source, "
         "ai_fields, example_generated) VALUES (?, 'apple', 1.3, 2, 3, '2024-01-05', 1, 'en', 'manual', '{\"x\": 1}', 2)",
         uid_);
    // The NULL rating becomes 0, but the other NULLs in the same row stay null. The word ids 5 and
    // 6 are written as stored.
    exec("INSERT INTO review_logs (user_id, word_id, rating, mode, easiness, `interval`, due, created_at) VALUES "
         "(?, 5, NULL, 'flash', NULL, NULL, NULL, NULL), (?, 6, 4, 'type', 2.5, 1, '2024-01-03', NULL)",
         uid_, uid_);
    exec("INSERT INTO note_comments (note_id, user_id, parent_id, page_index, quote, body, resolved, created_at) "
         "VALUES (?, ?, NULL, 0, 'q', 'b', 2, NULL)",
         note, uid_);
    // Four of the ten rows are exported. A row needs a key starting with lowercase "plugin_" and
    // JSON data whose "value" is an object. That drops plugin_f (a number), plugin_g (an array at
    // the top), plugin_h and plugin_i (empty and NULL), Plugin_j (capital letter) and plugin (no
    // underscore). In plugin_a_b the key c appears twice and the later 5 wins.
    exec("INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES "
         "(?, 'plugin_timer', '{\"value\": {\"stat\": {\"total\": 12, \"best\": 3.9, \"label\": \"x\"}, \"values\": "
         "[1, {\"b\": 1e2, \"a\": 2}]}, \"other\": 1}', '2024-01-02 03:04:05.5'), "
         "(?, 'plugin_a', '{\"value\": {\"stat\": {\"b_c\": 1}}}', NULL), "
         "(?, 'plugin_a_b', '{\"value\": {\"stat\": {\"c\": 2, \"c\": 5}}}', NULL), "
         "(?, 'plugin_e', '{\"value\": {}}', NULL), (?, 'plugin_f', '{\"value\": 3}', NULL), "
         "(?, 'plugin_g', '[1]', NULL), (?, 'plugin_h', '', NULL), (?, 'plugin_i', NULL, NULL), "
         "(?, 'Plugin_j', '{\"value\": {}}', NULL), (?, 'plugin', '{\"value\": {}}', NULL)",
         uid_, uid_, uid_, uid_, uid_, uid_, uid_, uid_, uid_, uid_);
    // Inserted in the reverse of their sort order, so the output must put h0 before h1. The habit
    // with a deletion time is still exported and counted.
    exec("INSERT INTO habits (id, user_id, name, favorite, show_in_todo, sort_order, start_date, end_date, "
         "deleted_at, revision) VALUES ('h1', ?, '喝水', 1, 0, 2, '2024-01-01', '2024-12-31', '2024-02-01 05:06:07', 3), "
         "('h0', ?, 'run', 0, 1, 1, '2024-01-01', NULL, NULL, 1)",
         uid_, uid_);
    // The schedules are inserted newest first and come out by effective date. 2.6 widens to
    // 2.5999999046325684 and the NULL unit becomes an empty string. Among the pauses the 5 is
    // dropped because it is no object, and text that does not parse gives an empty list.
    exec("INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses) "
         "VALUES ('h1', '2024-02-01', 'count', 2.6, NULL, 'weekly', '1,3', '[{\"to\": \"b\", \"from\": \"a\"}, 5]'), "
         "('h1', '2024-01-01', 'once', 1, 'x', 'daily', NULL, 'bad')");
    // NaN is not valid JSON, yet the plan is accepted and the value written as null. Unlike
    // category configs, a plan keeps its stored key order, b before a.
    exec("INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, note, backfill, "
         "recorded_at, revision) VALUES (?, 'h1', '2024-01-02', '{\"b\": NaN, \"a\": 1}', 1, 0, NULL, 1, NULL, 2)",
         uid_);
    exec("INSERT INTO habit_preferences (user_id, timezone) VALUES (?, 'Asia/Shanghai')", uid_);

    auto out = test_db().run(export_user_data_sections(*state_, CallerId{uid_}));
    // Categories, settings and the manifest are not among these nine; they join when the package
    // is written.
    ASSERT_EQ(out.sections.size(), 9u);
    // Allows lookup by file name. A missing section would come back from operator[] as an empty
    // string and fail its comparison.
    std::map<std::string, std::string> s(out.sections.begin(), out.sections.end());
    std::string n = std::to_string(note);
    EXPECT_EQ(s["vocab.json"],
              "[\n  {\n    \"id\": " + test_db().run(test_db().pool().fetch_one<std::string>(
                                         "SELECT CAST(MIN(id) AS CHAR) FROM vocab_entries WHERE user_id = ?", uid_)) +
                  ",\n    \"note_id\": " + n +
                  ",\n    \"page\": 3,\n    \"word\": \"w\\\"\\\\\",\n    \"context\": \"c\\n\\t中\",\n"
                  "    \"translation\": null,\n    \"created_at\": \"2024-01-02T03:04:05.123\"\n  },\n  {\n    \"id\": " +
                  test_db().run(test_db().pool().fetch_one<std::string>(
                      "SELECT CAST(MAX(id) AS CHAR) FROM vocab_entries WHERE user_id = ?", uid_)) +
                  ",\n    \"note_id\": null,\n    \"page\": null,\n    \"word\": \"v\",\n    \"context\": null,\n"
                  "    \"translation\": \"t\",\n    \"created_at\": null\n  }\n]");
    EXPECT_EQ(s["study.json"],
              "[\n  {\n    \"day\": \"2024-01-02\",\n    \"subject\": \"math\",\n    \"minutes\": 0,\n"
              "    \"updated_at\": \"2024-01-02T03:04:05.123456\"\n  }\n]");
    EXPECT_EQ(s["reading.json"], "[\n  {\n    \"note_id\": " + n +
                                     ",\n    \"status\": \"done\",\n    \"finished_at\": \"2024-01-02T03:04:05\",\n"
                                     "    \"created_at\": null\n  }\n]");
    std::string word_id = test_db().run(
        test_db().pool().fetch_one<std::string>("SELECT CAST(id AS CHAR) FROM words WHERE user_id = ?", uid_));
    EXPECT_EQ(s["words.json"],
              "[\n  {\n    \"id\": " + word_id +
                  ",\n    \"word\": \"apple\",\n    \"phonetic\": null,\n    \"definition\": null,\n"
                  "    \"example\": null,\n    \"example_translation\": null,\n    \"remark\": null,\n"
                  "    \"ai_fields\": \"{\\\"x\\\": 1}\",\n    \"example_generated\": true,\n    \"source\": \"manual\",\n"
                  "    \"book_key\": null,\n    \"note_id\": null,\n    \"language\": \"en\",\n    \"context\": null,\n"
                  "    \"easiness\": 1.2999999523162842,\n    \"interval\": 2,\n    \"repetitions\": 3,\n"
                  "    \"due\": \"2024-01-05\",\n    \"lapses\": 1,\n    \"last_review_at\": null,\n"
                  "    \"created_at\": null\n  }\n]");
    EXPECT_EQ(s["review_logs.json"],
              "[\n  {\n    \"word_id\": 5,\n    \"rating\": 0,\n    \"mode\": \"flash\",\n    \"easiness\": null,\n"
              "    \"interval\": null,\n    \"due\": null,\n    \"created_at\": null\n  },\n  {\n    \"word_id\": 6,\n"
              "    \"rating\": 4,\n    \"mode\": \"type\",\n    \"easiness\": 2.5,\n    \"interval\": 1,\n"
              "    \"due\": \"2024-01-03\",\n    \"created_at\": null\n  }\n]");
    std::string comment_id = test_db().run(
        test_db().pool().fetch_one<std::string>("SELECT CAST(id AS CHAR) FROM note_comments WHERE user_id = ?", uid_));
    EXPECT_EQ(s["comments.json"],
              "[\n  {\n    \"id\": " + comment_id + ",\n    \"note_id\": " + n +
                  ",\n    \"parent_id\": null,\n    \"page_index\": 0,\n    \"quote\": \"q\",\n    \"prefix\": null,\n"
                  "    \"suffix\": null,\n    \"start_offset\": null,\n    \"end_offset\": null,\n    \"body\": \"b\",\n"
                  "    \"resolved\": true,\n    \"created_at\": null\n  }\n]");
    // Rows are ordered by key. Only "stat" and "values" are taken from the value, so "other"
    // disappears; an absent stat becomes {} and absent values become null. The time loses its
    // fraction even though the column keeps the .5, unlike in the table sections. 1e2 is written
    // as 100.0.
    EXPECT_EQ(s["plugin_data.json"],
              "[\n  {\n    \"key\": \"plugin_a\",\n    \"stat\": {\n      \"b_c\": 1\n    },\n    \"updated_at\": null,\n"
              "    \"values\": null\n  },\n  {\n    \"key\": \"plugin_a_b\",\n    \"stat\": {\n      \"c\": 5\n    },\n"
              "    \"updated_at\": null,\n    \"values\": null\n  },\n  {\n    \"key\": \"plugin_e\",\n    \"stat\": {},\n"
              "    \"updated_at\": null,\n    \"values\": null\n  },\n  {\n    \"key\": \"plugin_timer\",\n"
              "    \"stat\": {\n      \"best\": 3.9,\n      \"label\": \"x\",\n      \"total\": 12\n    },\n"
              "    \"updated_at\": \"2024-01-02T03:04:05\",\n    \"values\": [\n      1,\n      {\n        \"a\": 2,\n"
              "        \"b\": 100.0\n      }\n    ]\n  }\n]");
    EXPECT_EQ(s["habits.json"],
              "{\n  \"habits\": [\n    {\n      \"habitId\": \"h0\",\n      \"name\": \"run\",\n      \"icon\": \"\",\n"
              "      \"color\": \"\",\n      \"group\": \"\",\n      \"prompt\": \"\",\n      \"favorite\": false,\n"
              "      \"showInTodo\": true,\n      \"sortOrder\": 1,\n      \"startDate\": \"2024-01-01\",\n"
              "      \"endDate\": null,\n      \"archivedAt\": null,\n      \"deletedAt\": null,\n"
              "      \"fromTemplateId\": null,\n      \"revision\": 1,\n      \"schedules\": []\n    },\n    {\n"
              "      \"habitId\": \"h1\",\n      \"name\": \"喝水\",\n      \"icon\": \"\",\n      \"color\": \"\",\n"
              "      \"group\": \"\",\n      \"prompt\": \"\",\n      \"favorite\": true,\n      \"showInTodo\": false,\n"
              "      \"sortOrder\": 2,\n      \"startDate\": \"2024-01-01\",\n      \"endDate\": \"2024-12-31\",\n"
              "      \"archivedAt\": null,\n      \"deletedAt\": \"2024-02-01T05:06:07\",\n"
              "      \"fromTemplateId\": null,\n      \"revision\": 3,\n      \"schedules\": [\n        {\n"
              "          \"effectiveFrom\": \"2024-01-01\",\n          \"kind\": \"once\",\n          \"target\": 1.0,\n"
              "          \"unit\": \"x\",\n          \"planType\": \"daily\",\n          \"weekdays\": null,\n"
              "          \"pauses\": []\n        },\n        {\n          \"effectiveFrom\": \"2024-02-01\",\n"
              "          \"kind\": \"count\",\n          \"target\": 2.5999999046325684,\n          \"unit\": \"\",\n"
              "          \"planType\": \"weekly\",\n          \"weekdays\": \"1,3\",\n          \"pauses\": [\n"
              "            {\n              \"from\": \"a\",\n              \"to\": \"b\"\n            }\n          ]\n"
              "        }\n      ]\n    }\n  ],\n  \"preferences\": {\n    \"timezone\": \"Asia/Shanghai\"\n  }\n}");
    EXPECT_EQ(s["habits_days.json"],
              "[\n  {\n    \"habitId\": \"h1\",\n    \"localDate\": \"2024-01-02\",\n    \"value\": 1.0,\n"
              "    \"skipped\": false,\n    \"note\": null,\n    \"backfill\": true,\n    \"recordedAt\": null,\n"
              "    \"revision\": 2,\n    \"plan\": {\n      \"b\": null,\n      \"a\": 1\n    }\n  }\n]");
    // Numeric stats also become counts named by key and stat, joined with an underscore. The stat
    // b_c of plugin_a and the stat c of plugin_a_b both give "plugin_a_b_c"; there is one entry,
    // and the later row's 5 replaces the 1. 3.9 is cut to 3, and the text label gives no count.
    std::vector<std::pair<std::string, std::int64_t>> counts{
        {"vocab", 2},        {"study_logs", 1},    {"reading_status", 1},   {"words", 1},
        {"review_logs", 2},  {"comments", 1},      {"plugin_data", 4},      {"plugin_a_b_c", 5},
        {"plugin_timer_best", 3}, {"plugin_timer_total", 12}, {"habits", 2}, {"habit_days", 1}};
    EXPECT_EQ(out.counts.entries(), counts);
}

// A card stored without a language counts as English, as everywhere else:
// the package says "en" instead of failing the whole export.
TEST_F(BackupPackageTest, WordWithoutALanguageIsWrittenAsEnglish) {
    exec("INSERT INTO words (user_id, word, language) VALUES (?, 'apple', NULL), (?, 'pear', 'ja')", uid_, uid_);
    auto out = test_db().run(export_user_data_sections(*state_, CallerId{uid_}));
    std::map<std::string, std::string> s(out.sections.begin(), out.sections.end());
    const std::string& words = s["words.json"];
    auto first = words.find("\"language\": \"en\"");
    ASSERT_NE(first, std::string::npos) << words;
    // The language follows the word within a record, so an "en" found before the word "pear" can
    // only belong to the apple record.
    EXPECT_LT(first, words.find("\"word\": \"pear\""));
    EXPECT_NE(words.find("\"language\": \"ja\""), std::string::npos);
}

// A zero date-time is written as null, in the table sections, the plug-in
// data and the habits alike; a NULL in a column the package needs fails the
// export whatever the column's type.
TEST_F(BackupPackageTest, ZeroTimesAreNullAndMissingValuesFail) {
    // Strict and no-zero-date modes would reject this value. SET STATEMENT is MariaDB's way to
    // change a variable for one statement, so the pooled connection keeps its normal mode
    // afterwards.
    exec("SET STATEMENT sql_mode = '' FOR INSERT INTO vocab_entries (user_id, word, created_at) VALUES "
         "(?, 'z', '0000-00-00 00:00:00')",
         uid_);
    exec("SET STATEMENT sql_mode = '' FOR INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES "
         "(?, 'plugin_z', '{\"value\": {}}', '0000-00-00 00:00:00')",
         uid_);
    exec("SET STATEMENT sql_mode = '' FOR INSERT INTO habits (id, user_id, name, start_date, archived_at) VALUES "
         "('hz', ?, 'z', '2024-01-01', '0000-00-00 00:00:00')",
         uid_);
    auto out = test_db().run(export_user_data_sections(*state_, CallerId{uid_}));
    std::map<std::string, std::string> s(out.sections.begin(), out.sections.end());
    // The search text runs from the word to created_at, so the null it finds is known to belong to
    // this row.
    EXPECT_NE(s["vocab.json"].find("\"word\": \"z\",\n    \"context\": null,\n    \"translation\": null,\n"
                                   "    \"created_at\": null\n"),
              std::string::npos)
        << s["vocab.json"];
    EXPECT_EQ(s["plugin_data.json"], "[\n  {\n    \"key\": \"plugin_z\",\n    \"stat\": {},\n    \"updated_at\": null,\n"
                                     "    \"values\": null\n  }\n]");
    EXPECT_NE(s["habits.json"].find("\"archivedAt\": null,"), std::string::npos) << s["habits.json"];

    // The column normally forbids NULL, so it is loosened for this one row and restored below.
    exec("ALTER TABLE words MODIFY repetitions INT NULL");
    exec("INSERT INTO words (user_id, word, repetitions) VALUES (?, 'n', NULL)", uid_);
    std::string failure;
    // The message is kept and compared only after the clean-up, so a wrong message cannot leave
    // the altered column behind for other tests. The row is deleted before NOT NULL is put back,
    // since a remaining NULL would stand in the way of that change.
    try {
        test_db().run(export_user_data_sections(*state_, CallerId{uid_}));
    } catch (const db::DbError& e) {
        failure = e.what();
    }
    exec("DELETE FROM words WHERE user_id = ?", uid_);
    exec("ALTER TABLE words MODIFY repetitions INT NOT NULL DEFAULT 0");
    EXPECT_EQ(failure, "unexpected NULL in column repetitions");
}

// A section of thousands of rows is written in parts; joined, they are the
// array the single writer makes, element for element.
TEST_F(BackupPackageTest, LongSectionIsOneArrayInOrder) {
    // seq_1_to_6001 is a virtual table of MariaDB's sequence engine with the numbers 1 to 6001 in
    // the column seq.
    exec("INSERT INTO vocab_entries (user_id, word, created_at) SELECT ?, CONCAT('w', seq), "
         "'2024-01-02 03:04:05' FROM seq_1_to_6001",
         uid_);
    auto ids = test_db().run(test_db().pool().fetch_all<std::int64_t>(
        "SELECT id FROM vocab_entries WHERE user_id = ? ORDER BY id", uid_));
    ASSERT_EQ(ids.size(), 6001u);
    std::string want = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The comma belongs to the start of every element but the first, so the joins between
        // parts are checked for a missing or doubled comma. The words are w1, w2 and so on, which
        // ties each id to its place in the insertion order.
        want += i ? ",\n  {\n" : "\n  {\n";
        want += "    \"id\": " + std::to_string(ids[i]) + ",\n    \"note_id\": null,\n    \"page\": null,\n" +
                "    \"word\": \"w" + std::to_string(i + 1) + "\",\n    \"context\": null,\n" +
                "    \"translation\": null,\n    \"created_at\": \"2024-01-02T03:04:05\"\n  }";
    }
    want += "\n]";
    auto out = test_db().run(export_user_data_sections(*state_, CallerId{uid_}));
    std::map<std::string, std::string> s(out.sections.begin(), out.sections.end());
    EXPECT_EQ(s["vocab.json"], want);
    EXPECT_EQ(s["words.json"], "[]");
}

// A record that cannot be written fails the sections while the next
// statement is already running: the failure waits for it, so the snapshot
// ends cleanly and its connection serves the next export.
TEST_F(BackupPackageTest, SectionFailureLeavesTheSnapshotUsable) {
    exec("ALTER TABLE vocab_entries MODIFY word VARCHAR(255) NULL");
    exec("INSERT INTO vocab_entries (user_id, word) VALUES (?, NULL)", uid_);
    // A coroutine lambda reaches its captures through the lambda object, so it must be a named
    // variable that lives until the task has finished. It hides the fixture's run() inside this
    // test.
    auto run = [&]() -> Task<std::string> {
        // This overload takes a snapshot opened by the caller, so the test itself decides when it
        // ends and can see whether the failed export left it in order.
        auto tx = co_await test_db().pool().begin_read_snapshot();
        std::string outcome = "exported";
        try {
            co_await export_user_data_sections(tx, state_->runtime, CallerId{uid_});
        } catch (const db::DbError& e) {
            outcome = e.what();
        }
        // Placed after the try block because co_await is not allowed inside a catch handler. This
        // way the rollback also covers both outcomes.
        co_await tx.rollback();
        co_return outcome;
    };
    // Several rounds, because a connection left with an unread result would show its damage only
    // when the next snapshot uses it.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(test_db().run(run()), "unexpected NULL in column word");
    exec("DELETE FROM vocab_entries WHERE user_id = ?", uid_);
    exec("ALTER TABLE vocab_entries MODIFY word VARCHAR(255) NOT NULL");
    EXPECT_EQ(test_db().run(run()), "exported");
}

// Book files lie under the data folder by user, named by hash and format. The first half checks
// which books are packed, the second which references make the whole backup fail.
TEST_F(BackupPackageTest, Ebooks) {
    const std::string sha(64, 'a');
    fs::path dir = state_->config.paths->data_dir / "ebooks" / std::to_string(uid_);
    write_file(dir / (sha + ".epub"), "EPUB");
    write_file(dir / (std::string(64, 'b') + ".txt"), "TXT");
    auto& db = test_db();
    auto prop = [](std::string sha256, std::string format) {
        return R"({"ebook": {"sha256": ")" + sha256 + R"(", "format": ")" + format + R"("}})";
    };
    // Two notes share one book, which is packed once. The book of a trashed note is packed as
    // well.
    db.insert_note({.user_id = uid_, .properties = prop(sha, "epub")});
    db.insert_note({.user_id = uid_, .properties = prop(sha, "epub")});
    db.insert_note({.user_id = uid_, .properties = prop(std::string(64, 'b'), "txt"),
                    .deleted_at = std::string("2024-05-01 10:00:00")});
    // An empty object, false and text that is not JSON all mean that the note has no book, and the
    // backup goes on.
    db.insert_note({.user_id = uid_, .properties = std::string(R"({"ebook": {}})")});
    db.insert_note({.user_id = uid_, .properties = std::string(R"({"ebook": false})")});
    db.insert_note({.user_id = uid_, .properties = std::string("not json")});
    auto ms = backup(config());
    std::vector<std::string> ebooks;
    for (const auto& m : ms)
        if (m.name.starts_with("ebooks/")) ebooks.push_back(m.name + "=" + m.bytes);
    EXPECT_EQ(ebooks, (std::vector<std::string>{"ebooks/" + sha + ".epub=EPUB", "ebooks/" + std::string(64, 'b') + ".txt=TXT"}));

    // Unlike false, true counts as a reference and fails. The hash must have its full length and
    // lowercase digits, and the format must be lowercase too: "EPUB" is refused although the epub
    // file exists. A well-formed reference without a file gives the other message, which names the
    // note.
    struct Case {
        std::string properties;
        std::string failure;
    } cases[] = {
        {R"({"ebook": true})", "404: Ebook file not found"},
        {R"({"ebook": {"sha256": "AA", "format": "epub"}})", "404: Ebook file not found"},
        {prop(std::string(64, 'A'), "epub"), "404: Ebook file not found"},
        {prop(sha, "EPUB"), "404: Ebook file not found"},
        {prop(std::string(64, 'c'), "epub"), "Missing ebook file for book "},
    };
    for (const auto& c : cases) {
        auto id = db.insert_note({.user_id = uid_, .properties = c.properties});
        auto r = run(config());
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.properties;
        std::string want = c.failure;
        // A trailing blank marks a message that ends in the note's id, known only after the
        // insert.
        if (want.ends_with(' ')) want += std::to_string(id);
        EXPECT_EQ(std::get<std::string>(r), want);
        // The note has to go, or the next case would fail because of this one.
        exec("DELETE FROM notes WHERE id = ?", id);
    }
}

// Checks that uploads are packed recursively in path order, that symbolic links are left out and
// that the switch turns the whole part off.
TEST_F(BackupPackageTest, Assets) {
    fs::path folder = state_->config.paths->upload_dir / "users" / std::to_string(uid_);
    auto c = config();
    c.include_assets = true;
    {
        // A user who has not uploaded anything has no folder; that counts as zero assets, not as
        // an error.
        auto ms = backup(c);  // no upload folder yet
        EXPECT_NE(member(ms, "manifest.json")->bytes.find("\"assets\": 0,"), std::string::npos);
    }
    write_file(folder / "notes" / "b.png", "B");
    write_file(folder / "a.txt", "A");
    write_file(folder / "notes" / "a" / "z.bin", "Z");
    write_file(root_ / "secret", "S");
    // One link points to a file outside the user's folder. The other points to the root that
    // contains this very folder, so following it would pack foreign files and also run in a
    // circle. Neither may show up in the list below.
    fs::create_symlink(root_ / "secret", folder / "link");
    fs::create_directory_symlink(root_, folder / "dirlink");
    auto ms = backup(c);
    std::vector<std::string> assets;
    for (const auto& m : ms)
        if (m.name.starts_with("assets/")) assets.push_back(m.name + "=" + m.bytes);
    EXPECT_EQ(assets, (std::vector<std::string>{"assets/a.txt=A", "assets/notes/a/z.bin=Z", "assets/notes/b.png=B"}));
    EXPECT_EQ(ms.back().name, "manifest.json");
    EXPECT_NE(ms.back().bytes.find("\"assets\": 3,"), std::string::npos);

    c.include_assets = false;
    auto off = backup(c);
    for (const auto& m : off) EXPECT_FALSE(m.name.starts_with("assets/")) << m.name;
}

// Follows one successful run call by call, then makes each step of the upload fail in turn and
// checks the message returned.
TEST_F(BackupPackageTest, UploadPathsAndFailures) {
    auto c = config();
    c.webdav_dir = "  /a/b/  ";
    auto r = run(c);
    ASSERT_TRUE(std::holds_alternative<UserBackupOutcome>(r)) << std::get<std::string>(r);
    const auto& out = std::get<UserBackupOutcome>(r);
    EXPECT_EQ(out.file_name, "pagelark-user-backup-20240506-090203.zip");
    EXPECT_EQ(out.size, remote_.files.at("a/b/" + out.file_name).size());
    EXPECT_EQ(out.note_count, 0);
    ASSERT_EQ(remote_.clients.size(), 1u);
    EXPECT_EQ(remote_.clients[0].base_url, "https://dav.example/remote.php/");
    EXPECT_EQ(remote_.clients[0].username, "u");
    EXPECT_EQ(remote_.clients[0].password, "p");
    EXPECT_EQ(remote_.clients[0].timeout, std::chrono::seconds(300));
    // The folder is made before the upload, and the listing for pruning comes after it, so old
    // packages are looked at only once the new one is stored. With a single package there is
    // nothing to delete.
    EXPECT_EQ(remote_.calls, (std::vector<std::string>{"MKCOL a/b", "PUT a/b/" + out.file_name, "PROPFIND a/b"}));

    // An empty setting selects the default folder, while one of nothing but slashes and blanks
    // selects the root, which is the empty string. A blank inside a name survives.
    EXPECT_EQ(remote_backup_dir(""), "Pagelark-Backup");
    EXPECT_EQ(remote_backup_dir(" / / "), "");
    EXPECT_EQ(remote_backup_dir(" /a b/c/ "), "a b/c");
    c.webdav_dir = " // ";
    remote_.calls.clear();
    ASSERT_TRUE(std::holds_alternative<UserBackupOutcome>(run(c)));
    // Index 1 follows the MKCOL. With an empty folder the path keeps its slash in front. The file
    // name from the first run still fits, because the clock does not move.
    EXPECT_EQ(remote_.calls[1], "PUT /" + out.file_name);

    c.webdav_dir = "";
    remote_.mkcol_failure = "创建目录 Pagelark-Backup 失败（HTTP 403）";
    EXPECT_EQ(std::get<std::string>(run(c)), "创建目录 Pagelark-Backup 失败（HTTP 403）");
    remote_.mkcol_failure.reset();
    remote_.put_failure = "PUT Pagelark-Backup/x: timeout";
    EXPECT_EQ(std::get<std::string>(run(c)), "PUT Pagelark-Backup/x: timeout");
    remote_.put_failure.reset();
    remote_.put_status = 507;
    EXPECT_EQ(std::get<std::string>(run(c)),
              "上传 Pagelark-Backup/pagelark-user-backup-20240506-090203.zip 失败（HTTP 507）");
    // 204 is accepted like 201. A failed listing only prevents pruning; the package is already
    // stored, so the run still succeeds.
    remote_.put_status = 204;
    remote_.list_fails = true;
    EXPECT_TRUE(std::holds_alternative<UserBackupOutcome>(run(c)));

    // An id far above the one just inserted, for which no user row is expected.
    c.user = CallerId{uid_ + 1'000'000};
    EXPECT_EQ(std::get<std::string>(run(c)), "用户不存在");
}

// Runs the pruning with different limits, then looks closely at which packages are deleted, in
// which order, and how failed deletes are taken.
TEST_F(BackupPackageTest, PruningKeepsTheNewest) {
    struct Case {
        // Unset and 0 both mean 10, and a negative number is raised to 1. With 11 old packages and
        // the new one there are 12, so even a limit of 11 removes one.
        std::optional<std::int64_t> keep;
        std::size_t kept;
    } cases[] = {{std::nullopt, 10}, {0, 10}, {1, 1}, {-3, 1}, {11, 11}};
    for (const auto& k : cases) {
        remote_ = RemoteLog{};
        // Gives eleven distinct names: i = 3 makes 20230103-000000, and i = 10 makes
        // 20230100-000001. Day 00 is no real date, but such names must count as packages or the
        // case that keeps 11 could not be met.
        for (int i = 0; i < 11; ++i)
            remote_.files["Pagelark-Backup/pagelark-user-backup-2023010" + std::to_string(i % 10) + "-00000" +
                          std::to_string(i / 10) + ".zip"] = "old";
        // The capital P makes this a foreign file, so names are compared with regard to case. It
        // must survive like notes.txt.
        remote_.files["Pagelark-Backup/Pagelark-user-backup-20230101-000000.zip"] = "other";
        remote_.files["Pagelark-Backup/notes.txt"] = "other";
        // A directory whose name looks like a package older than all the others.
        remote_.dirs.insert("Pagelark-Backup/pagelark-user-backup-20200101-000000.zip");
        auto c = config();
        c.keep_count = k.keep;
        ASSERT_TRUE(std::holds_alternative<UserBackupOutcome>(run(c)));
        std::size_t packages = 0;
        for (const auto& [path, bytes] : remote_.files)
            if (is_user_backup_file_name(path.substr(std::string("Pagelark-Backup/").size()))) ++packages;
        EXPECT_EQ(packages, k.kept) << k.keep.value_or(-99);
        EXPECT_TRUE(remote_.files.contains("Pagelark-Backup/notes.txt"));
        EXPECT_TRUE(remote_.files.contains("Pagelark-Backup/Pagelark-user-backup-20230101-000000.zip"));
        // The package just written has the latest time in its name, so it survives even a limit of
        // 1.
        EXPECT_TRUE(remote_.files.contains("Pagelark-Backup/pagelark-user-backup-20240506-090203.zip"));
    }

    // 12 packages, 10 kept: the two oldest go, the older one last; a 404 is
    // done and another failure only logged.
    remote_ = RemoteLog{};
    for (int i = 1; i <= 11; ++i) {
        char name[80];  // room for any int, as g++ counts it at -O1
        std::snprintf(name, sizeof name, "Pagelark-Backup/pagelark-user-backup-202301%02d-000000.zip", i);
        remote_.files[name] = "old";
    }
    // Both deletes fail in some way, yet the run must try the second after the first and still
    // report success.
    remote_.delete_status["Pagelark-Backup/pagelark-user-backup-20230102-000000.zip"] = 404;
    remote_.delete_status["Pagelark-Backup/pagelark-user-backup-20230101-000000.zip"] = 500;
    ASSERT_TRUE(std::holds_alternative<UserBackupOutcome>(run(config())));
    std::vector<std::string> deletes;
    for (const auto& call : remote_.calls)
        if (call.starts_with("DELETE")) deletes.push_back(call);
    EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE Pagelark-Backup/pagelark-user-backup-20230102-000000.zip",
                                                 "DELETE Pagelark-Backup/pagelark-user-backup-20230101-000000.zip"}));
}

// Two package jobs may run at once. With both slots taken here, a backup has to wait instead of
// failing, and goes on when one is released.
TEST_F(BackupPackageTest, PackageJobsWaitForAFreeSlot) {
    auto first = state_->backup->package_jobs.try_acquire();
    auto second = state_->backup->package_jobs.try_acquire();
    ASSERT_TRUE(first && second);
    // run() blocks its caller, so it needs its own thread while this one holds the slots. If an
    // assertion leaves the test early, the future's destructor waits for that thread.
    auto pending = std::async(std::launch::async, [&] { return run(config()); });
    // A timeout is the wanted result: the run is still waiting for a slot.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    second.release();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<UserBackupOutcome>(pending.get()));
    // The run gave its slot back: one more job fits beside the one still held.
    auto again = state_->backup->package_jobs.try_acquire();
    EXPECT_TRUE(again);
    EXPECT_FALSE(state_->backup->package_jobs.try_acquire());
}

// The most memory the process held at once since start_peak(), in KiB. Under
// AddressSanitizer freed blocks wait in its quarantine, resident all the
// while, so there the peak is that of the live heap, taken at every
// allocation; elsewhere it is the peak resident size.
#if defined(__SANITIZE_ADDRESS__)
struct HeapPeak {
    std::atomic<bool> on{false};
    std::atomic<std::size_t> bytes{0};
};
// A static inside a function, so it exists whenever an allocation hook first asks for it. It
// consists of atomics alone and needs no heap.
HeapPeak& heap_peak() {
    static HeapPeak p;
    return p;
}
// The runtime calls this on whichever thread allocates, hence the atomics. It must not allocate
// itself, or it would call itself again.
void note_allocation(const volatile void*, std::size_t) {
    auto& p = heap_peak();
    if (!p.on.load(std::memory_order_relaxed)) return;
    std::size_t now = __sanitizer_get_current_allocated_bytes();
    std::size_t seen = p.bytes.load(std::memory_order_relaxed);
    // Raises the stored maximum without a lock. If another thread changed it, the failed exchange
    // loads the new value into seen and the condition is checked again: with now at 900, a rival
    // 800 means another try, and a rival 950 ends the loop.
    while (now > seen && !p.bytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}
// A free cannot raise the peak, but the installer takes a pair of hooks.
void note_free(const volatile void*) {}
void start_peak() {
    // Static, so the hooks are installed once per process however often measuring starts.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
    ASSERT_TRUE(hooked);
    // The peak starts at the present live heap, so reading it right away gives the baseline. It is
    // set before counting is switched on, as otherwise it could overwrite a higher value already
    // noted.
    heap_peak().bytes.store(__sanitizer_get_current_allocated_bytes());
    heap_peak().on.store(true);
}
long peak_kib() { return static_cast<long>(heap_peak().bytes.load() / 1024); }
#else
// On Linux, writing 5 to clear_refs resets the peak resident size to the current one. Without it
// an earlier peak of the process would hide the growth.
void start_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Reads the VmHWM line, whose figure is in KiB. stol skips the blanks before the number and stops
// at the unit; 6 is the length of the label. Without such a line the result is 0.
long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}
#endif

// Packs more than a package may hold and checks that the run fails with the right message, before
// it contacts the remote and without keeping the data in memory.
TEST_F(BackupPackageTest, OversizedPackageFailsWithoutHoldingIt) {
    fs::path folder = state_->config.paths->upload_dir / "users" / std::to_string(uid_);
    fs::create_directories(folder);
    // 400 MiB of incompressible files: one 16 MiB file under 25 names, so
    // the test needs little disk besides the package being written.
    std::mt19937_64 rng(7);
    // 1 << 17 words of 8 bytes each make 1 MiB; written 16 times, they make the 16 MiB file.
    // Random data keeps deflate from shrinking the package below the limit.
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    {
        std::ofstream out(folder / "big00", std::ios::binary);
        for (int i = 0; i < 16; ++i) {
            for (auto& w : chunk) w = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
        }
    }
    for (int f = 1; f < 25; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "big%02d", f);
        // Hard links, because symbolic links are left out of the assets. To the packer each one is
        // an ordinary file of 16 MiB.
        fs::create_hard_link(folder / "big00", folder / name);
    }
    // Started after the files are written, so the random chunk already belongs to the baseline and
    // only the growth during the run is measured.
    start_peak();
    long before = peak_kib();
    auto c = config();
    c.include_assets = true;
    auto r = run(c);
    long grown = peak_kib() - before;
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), kPackageTooLargeMessage);
    // Not even the folder was created, so the size is found to be too large before the upload
    // begins.
    EXPECT_TRUE(remote_.calls.empty());
    // The bound is 64 MiB against 400 MiB of input; holding the package or its files in memory
    // would go far beyond it.
    EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
}

}  // namespace
}  // namespace pagelark::services::backup
