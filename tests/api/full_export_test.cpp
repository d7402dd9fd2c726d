// GET /api/export/all against the test database: the archive's entries, their
// order and texts, the manifest's counts and clocks, and the sign-in check.
#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "path_settings.hpp"
#include "routers/full_export.hpp"
#include "secret_settings.hpp"
#include "services/accounts/users.hpp"
#include "services/full_export/full_export.hpp"
#include "services/full_export/full_export_state.hpp"
#include "state.hpp"
#include "support/backup_fixtures.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::test_db;
using test::TestRequest;
using test::TestResponse;

// One archive member, copied out so that it outlives the libzip handle it was read from. open_zip
// fills it by position, so the order of the fields matters.
struct Entry {
    std::string name;
    std::string bytes;
    std::uint16_t method = 0;
};

// Reads every member in the order of the archive's directory, which the tests compare. A broken
// archive is recorded as a failure and gives an empty list, so callers that look members up depend
// on a good one.
std::vector<Entry> open_zip(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves the buffer with the caller: libzip reads from bytes without copying or freeing
    // it, so bytes must stay alive until zip_close.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers
    // disagree fails to open here.
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(z, nullptr) << zip_error_strerror(&err);
    std::vector<Entry> out;
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        // The string is sized to the uncompressed length first, because zip_fread writes straight
        // into it.
        Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (st.size) EXPECT_EQ(zip_fread(f, e.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(z);
    return out;
}

// The archive libzip writes from the same members at its close, with the
// export's settings: deflate at the default level, the zip epoch, UTF-8 names.
std::string zip_at_close(const std::vector<Entry>& es, const fs::path& path) {
    int err = 0;
    // ZIP_EXCL makes the open fail if the path already exists, so each call needs a fresh path.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    EXPECT_NE(z, nullptr);
    if (!z) return {};
    for (const auto& e : es) {
        // libzip reads the member's bytes only at zip_close, so es must not change or go away
        // before then.
        zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
        auto i = static_cast<zip_uint64_t>(zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8));
        zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0);
        // A DOS date packs years since 1980, month and day: 0x0021 is year 0, month 1, day 1, or
        // 1980-01-01, at time 0. A fixed stamp keeps the bytes the same from run to run.
        zip_file_set_dostime(z, i, 0, 0x0021, 0);
    }
    // The compression and writing happen in this call, so the file can be read back only after it.
    EXPECT_EQ(zip_close(z), 0);
    return test::read_file(path);
}

// Returns the first member of that exact name, or null if there is none. The pointer leads into es
// and is valid only while the vector is left unchanged.
const Entry* entry(const std::vector<Entry>& es, std::string_view name) {
    for (const auto& e : es)
        if (e.name == name) return &e;
    return nullptr;
}

// Gives each test its own upload folder, app state with a pinned clock, and a fresh user with a
// token. The unique user keeps rows of other tests out of the exact counts and texts compared
// below.
class ExportAllTest : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        std::string tmpl = (fs::temp_directory_path() / "pagelark-exptest-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, which is why the template is a mutable string
        // and not a literal.
        root_ = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "export-all-test";
        config.paths->upload_dir = root_ / "uploads";
        // The uploads lie under root_, so removing root_ in TearDown takes them along.
        fs::create_directories(config.paths->upload_dir);
        auto app = test::build_test_app(std::move(config), {routers::full_export_router});
        state_ = app.state;
        router_ = std::move(app.router);
        // 13:45:30 UTC is 21:45:30 at +08:00.
        state_->clock.pin(std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(2025),
                                                                            std::chrono::month(3), std::chrono::day(1)}) +
                          std::chrono::hours(13) + std::chrono::minutes(45) + std::chrono::seconds(30));
        name_ = test_db().unique_name("exp");
        uid_ = test_db().insert_user({.username = name_});
        // The token's time is taken from the pinned clock, not the real one, so it agrees with the
        // time the app sees. This has to come after the pin.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(state_->clock.now_utc().time_since_epoch()).count();
        token_ = test::test_token(state_->config.secret->secret_key, uid_,
                                  {.token_version = std::nullopt, .now_unix = now});
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports failure without throwing. GoogleTest runs TearDown even
        // when SetUp stops early; root_ is then still empty and nothing is removed.
        fs::remove_all(root_, ec);
    }
    // Passing false sends the request with no user at all, which is how the 401 is reached.
    TestResponse get(bool signed_in = true) {
        const test::TestUser as{uid_, token_};
        return test::send_as(router_, "GET", "/api/export/all", signed_in ? &as : nullptr);
    }
    // Every "?" stands for the user's id.
    void exec(std::string sql) {
        // The search resumes where the id was put in; digits hold no "?", so the loop ends. Quoted
        // text is not spared, so the SQL must not contain a "?" meant literally.
        for (auto at = sql.find('?'); at != std::string::npos; at = sql.find('?', at))
            sql.replace(at, 1, std::to_string(uid_));
        test_db().run(test_db().pool().execute(sql));
    }
    // The expected start of the manifest's user object at its exact indentation. It stops just
    // before the value of created_at, which the fixture does not set and so cannot predict.
    std::string user_block() {
        return "{\n    \"id\": " + std::to_string(uid_) + ",\n    \"username\": \"" + name_ +
               "\",\n    \"nickname\": null,\n    \"email\": null,\n    \"bio\": null,\n    \"points\": 0,\n"
               "    \"created_at\": ";
    }

    fs::path root_;
    std::shared_ptr<AppState> state_;
    http::Router router_;
    std::string name_;
    std::int64_t uid_ = 0;
    std::string token_;
};

TEST_F(ExportAllTest, EmptyUserGetsACompleteArchive) {
    // A temporary folder of its own: other tests' exports may be at work in
    // the shared one.
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv. The optional tells an unset
    // variable from an empty one, so that each is restored as it was.
    const std::optional<std::string> saved = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
    // Worked out before TMPDIR changes, since temp_directory_path reads that variable. The process
    // id keeps parallel test processes apart.
    const fs::path tmp = fs::temp_directory_path() / ("plk-export-test-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto res = get();
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // Checked only after TMPDIR is restored: a failed ASSERT returns at once and would leave the
    // changed variable to later tests.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type"), "application/zip");
    // The file name carries the +08:00 time, 21:45:30, while the manifest below gives the same
    // instant as 13:45:30 in UTC.
    EXPECT_EQ(res.header("content-disposition"),
              "attachment; filename=\"pagelark-export-" + std::to_string(uid_) + "-20250301-214530.zip\"");
    auto es = open_zip(res.body);
    std::vector<std::string> names;
    for (const auto& e : es) {
        names.push_back(e.name);
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    }
    // With no notes or uploads there are no folder entries, yet all thirteen JSON members are
    // present, and the manifest comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"categories.json", "shares.json", "settings.json", "vocab.json",
                                               "study.json", "reading.json", "words.json", "review_logs.json",
                                               "comments.json", "plugin_data.json", "habits.json",
                                               "habits_days.json", "manifest.json"}));
    EXPECT_EQ(entry(es, "categories.json")->bytes, "[]");
    EXPECT_EQ(entry(es, "shares.json")->bytes, "[]");
    EXPECT_EQ(entry(es, "settings.json")->bytes, "{}");
    const std::string& manifest = entry(es, "manifest.json")->bytes;
    const std::string head = "{\n  \"app\": \"Pagelark\",\n  \"format_version\": 2,\n"
                             "  \"exported_at\": \"2025-03-01T13:45:30+00:00\",\n  \"user\": " + user_block();
    // Only as many characters as head has are compared, because the created_at value follows
    // directly.
    EXPECT_EQ(manifest.substr(0, head.size()), head);
    EXPECT_NE(manifest.find("\"counts\": {\n    \"notes\": 0,\n    \"trashed_notes\": 0,\n    \"categories\": 0,\n"
                            "    \"collections\": 0,\n    \"shares\": 0,\n    \"assets\": 0,\n    \"vocab\": 0,"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.back(), '}');
    // Nothing of the work is left on disk.
    EXPECT_TRUE(fs::is_empty(tmp)) << tmp;
    fs::remove_all(tmp);
}

TEST_F(ExportAllTest, NotesCategoriesSharesSettingsAndAssets) {
    auto live = test_db().insert_note({.user_id = uid_, .title = "读书笔记"});
    // The same title twice: the id in front of the title keeps the two file names apart.
    auto twin = test_db().insert_note({.user_id = uid_, .title = "读书笔记"});
    auto gone = test_db().insert_note({.user_id = uid_, .title = "旧", .deleted_at = "2024-05-01 10:00:00"});
    // An archived note still belongs under notes/, unlike the deleted one, which goes to trash/.
    exec("UPDATE notes SET archived_at = '2024-05-02 00:00:00' WHERE id = " + std::to_string(twin) +
         " AND user_id = ?");
    // Three forms of config: an object with trailing whitespace, an array, and text that is not
    // JSON. Only the object comes out as a value; the array becomes null. The empty kind of the
    // first row is exported as "folder".
    exec("INSERT INTO categories (user_id, name, kind, config, created_at) VALUES "
         "(?, '甲', '', '{\"a\": [1, 2.5]}\\n  ', '2024-01-02 03:04:05'), "
         "(?, 'b', 'collection', '[1]', NULL), (?, 'c', 'folder', 'not json', NULL)");
    // is_public is 0 in one row and 7 in the other, to show that any nonzero value here becomes
    // true, not only 1.
    exec("INSERT INTO note_shares (token, note_id, owner_id, is_public, view_count, like_count, created_at) VALUES "
         "('t1', " + std::to_string(live) + ", ?, 0, 3, 4, NULL), ('t2', " + std::to_string(live) +
         ", ?, 7, 0, 0, '2024-06-07 08:09:10')");
    exec("INSERT INTO user_settings (user_id, settings) VALUES (?, '{\"theme\":\"暗\"}')");
    fs::path up = state_->config.paths->upload_dir / "users" / std::to_string(uid_);
    test::write_file(up / "a.png", "A");
    test::write_file(up / "a" / "b.png", "B");
    test::write_file(up / "Z.txt", "Z");
    // An empty folder gives no entry and is not counted: the manifest's assets stay at 3.
    fs::create_directories(up / "empty");

    auto res = get();
    ASSERT_EQ(res.status, 200) << res.body;
    auto es = open_zip(res.body);
    std::vector<std::string> notes_and_assets;
    for (const auto& e : es)
        if (e.name.find('/') != std::string::npos) notes_and_assets.push_back(e.name);
    // The assets are not in plain byte order. That would put "Z.txt" first, as capitals sort
    // before small letters, and "a.png" before "a/b.png", as "." is 0x2E and "/" is 0x2F.
    EXPECT_EQ(notes_and_assets,
              (std::vector<std::string>{"notes/" + std::to_string(live) + "-读书笔记.md",
                                        "notes/" + std::to_string(twin) + "-读书笔记.md",
                                        "trash/" + std::to_string(gone) + "-旧.md", "assets/a/b.png", "assets/a.png",
                                        "assets/Z.txt"}));
    EXPECT_EQ(entry(es, "assets/a/b.png")->bytes, "B");
    EXPECT_NE(entry(es, "trash/" + std::to_string(gone) + "-旧.md")->bytes.find("\nstatus: trashed\n"), std::string::npos);
    // The stored settings text comes back unchanged, without the indentation the other members
    // get.
    EXPECT_EQ(entry(es, "settings.json")->bytes, "{\"theme\":\"暗\"}");
    EXPECT_EQ(entry(es, "shares.json")->bytes,
              "[\n  {\n    \"token\": \"t1\",\n    \"note_id\": " + std::to_string(live) +
                  ",\n    \"is_public\": false,\n    \"view_count\": 3,\n    \"like_count\": 4,\n"
                  "    \"created_at\": null\n  },\n  {\n    \"token\": \"t2\",\n    \"note_id\": " +
                  std::to_string(live) +
                  ",\n    \"is_public\": true,\n    \"view_count\": 0,\n    \"like_count\": 0,\n"
                  "    \"created_at\": \"2024-06-07T08:09:10\"\n  }\n]");
    const std::string& cats = entry(es, "categories.json")->bytes;
    EXPECT_NE(cats.find("\"name\": \"甲\",\n    \"color\": null,\n    \"parent_id\": null,\n    \"is_pinned\": false,\n"
                        "    \"sort_order\": null,\n    \"icon\": null,\n    \"cover_url\": null,\n"
                        "    \"description\": null,\n    \"kind\": \"folder\",\n    \"config\": {\n      \"a\": [\n"
                        "        1,\n        2.5\n      ]\n    },\n    \"created_at\": \"2024-01-02T03:04:05\"\n  },"),
              std::string::npos)
        << cats;
    EXPECT_NE(cats.find("\"kind\": \"collection\",\n    \"config\": null,"), std::string::npos) << cats;
    EXPECT_NE(cats.find("\"name\": \"c\""), std::string::npos);
    EXPECT_EQ(cats.find("not json"), std::string::npos);
    const std::string& manifest = entry(es, "manifest.json")->bytes;
    // The two notes include the archived one, and the trashed one is counted apart. The collection
    // is counted twice, among the 3 categories and as the 1 collection.
    EXPECT_NE(manifest.find("\"counts\": {\n    \"notes\": 2,\n    \"trashed_notes\": 1,\n    \"categories\": 3,\n"
                            "    \"collections\": 1,\n    \"shares\": 2,\n    \"assets\": 3,"),
              std::string::npos)
        << manifest;
}

// The categories member whole: configurations keep their members' order and
// Python's float forms, as the configuration was stored.
TEST_F(ExportAllTest, CategoriesMemberWhole) {
    // Key "b" stands before "a" so that any sorting would show, and 1e16 must come out as 1e+16.
    // The second row's empty object must stay {}, not turn into null.
    exec("INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon, kind, config, "
         "created_at) VALUES (?, 'x', '#abc', 9, 1, -2, 'i', 'collection', "
         "'{\"b\": 1e16, \"a\": {\"z\": 0.5, \"y\": [true, null, \"s\"]}, \"e\": {}, \"l\": []}', "
         "'2024-01-02 03:04:05'), (?, 'y', NULL, NULL, 0, NULL, NULL, '', '{}', NULL)");
    // The ids are assigned by the database, so they are read back, in ascending order to match the
    // order expected in the member.
    auto ids = test_db().run(
        test_db().pool().fetch_all<std::int64_t>("SELECT id FROM categories WHERE user_id = ? ORDER BY id", uid_));
    ASSERT_EQ(ids.size(), 2u);
    auto res = get();
    ASSERT_EQ(res.status, 200) << res.body;
    auto es = open_zip(res.body);
    EXPECT_EQ(entry(es, "categories.json")->bytes,
              "[\n  {\n    \"id\": " + std::to_string(ids[0]) +
                  ",\n    \"name\": \"x\",\n    \"color\": \"#abc\",\n    \"parent_id\": 9,\n"
                  "    \"is_pinned\": true,\n    \"sort_order\": -2,\n    \"icon\": \"i\",\n    \"cover_url\": null,\n"
                  "    \"description\": null,\n    \"kind\": \"collection\",\n    \"config\": {\n      \"b\": 1e+16,\n"
                  "      \"a\": {\n        \"z\": 0.5,\n        \"y\": [\n          true,\n          null,\n"
                  "          \"s\"\n        ]\n      },\n      \"e\": {},\n      \"l\": []\n    },\n"
                  "    \"created_at\": \"2024-01-02T03:04:05\"\n  },\n  {\n    \"id\": " +
                  std::to_string(ids[1]) +
                  ",\n    \"name\": \"y\",\n    \"color\": null,\n    \"parent_id\": null,\n"
                  "    \"is_pinned\": false,\n    \"sort_order\": null,\n    \"icon\": null,\n"
                  "    \"cover_url\": null,\n    \"description\": null,\n    \"kind\": \"folder\",\n"
                  "    \"config\": {},\n    \"created_at\": null\n  }\n]");
}

// The SQL makes 2100 notes from a sequence table. seq % 300 sets the repeats, so seq 300 has empty
// content and seq 299 the longest; each ninth note is trashed, 233 in all.
TEST_F(ExportAllTest, ArchiveIsByteForByteWhatTheZipWriterMakesOfItsMembers) {
    // Several pages of notes, live and trashed, empty and long, with categories.
    exec("INSERT INTO notes (user_id, title, content, category, deleted_at) SELECT ?, CONCAT('笔记 ', seq), "
         "REPEAT(CONCAT('word ', seq, ' 备份\\n'), seq % 300), 'c', IF(seq % 9 = 0, '2024-05-01 10:00:00', NULL) "
         "FROM seq_1_to_2100");
    // Nine UTF-8 bytes repeated 40000 times make a single text of 360,000 bytes.
    exec("INSERT INTO notes (user_id, title, content) VALUES (?, 'long', REPEAT('长 text ', 40000))");
    exec("INSERT INTO categories (user_id, name) VALUES (?, '甲'), (?, '乙')");
    exec("INSERT INTO note_categories (note_id, category_id) SELECT n.id, c.id FROM notes n JOIN categories c "
         "ON c.user_id = n.user_id WHERE n.user_id = ? AND n.id % 7 = 0");
    exec("INSERT INTO words (user_id, word, definition, language) VALUES (?, 'w', 'd', 'en'), (?, 'x', 'e', 'en')");

    auto res = get();
    ASSERT_EQ(res.status, 200) << res.body;
    auto es = open_zip(res.body);
    // 2100 generated notes and the long one, plus the thirteen JSON members; there are no uploads.
    ASSERT_EQ(es.size(), 2101u + 13u);
    // The lowest id belongs to seq 1, which is not trashed, so its file leads the archive.
    EXPECT_EQ(es[0].name, "notes/" + std::to_string(test_db().run(test_db().pool().fetch_one<std::int64_t>(
                                        "SELECT MIN(id) FROM notes WHERE user_id = ?", uid_))) +
                              "-笔记 1.md");
    // The members are taken from the response itself, so this compares the container and the
    // compression, not the contents.
    const std::string expected = zip_at_close(es, root_ / "expected.zip");
    ASSERT_EQ(res.body.size(), expected.size());
    // A plain bool, so that a mismatch does not print two binary archives; the size check above
    // already reports the lengths.
    EXPECT_TRUE(res.body == expected);
}

TEST_F(ExportAllTest, OneExportPerUserAndAFewInAll) {
    auto& gate = state_->full_export->exports;
    // The gate is keyed by the bare number, so these ids need no user rows.
    const std::int64_t other = uid_ + 1'000'000;
    struct Case {
        std::vector<std::int64_t> held;
        int status;
        std::string body;
    };
    // The user's own running export gives 429. Two exports by others fill every slot, so a user
    // with none running gets 503.
    const std::vector<Case> cases{
        {{uid_}, 429, R"({"detail":"已有一份导出正在进行，请等待完成后再试"})"},
        {{other, other + 1}, 503, R"({"detail":"导出服务繁忙，请稍后重试"})"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the leases end with each round; the second case needs
        // both slots free.
        std::vector<KeyedSlotGate::Lease> held;
        for (auto id : c.held) {
            held.push_back(gate.try_acquire(id).lease);
            ASSERT_TRUE(held.back());
        }
        auto res = get();
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
    // The slot is held until the archive has been sent.
    TestRequest req("GET", "/api/export/all");
    req.header("authorization", "Bearer " + token_);
    {
        // call_raw hands back the response with its body still unread, which keeps the export open
        // while a second request is tried. The block ends its life before the next request.
        http::Response sending = test::call_raw(router_, req.build());
        ASSERT_EQ(sending.status, 200);
        EXPECT_EQ(get().status, 429);
        EXPECT_FALSE(open_zip(test::read_body(sending)).empty());
    }
    EXPECT_EQ(get().status, 200);
    // Both leases must be held at the same moment, which shows that no slot stayed taken by the
    // requests above.
    auto theirs = gate.try_acquire(other);
    auto mine = gate.try_acquire(uid_);
    EXPECT_TRUE(theirs.lease && mine.lease);
}

TEST_F(ExportAllTest, ArchivesPastTheLimitAreRefused) {
    auto user = *test_db().run(services::fetch_user_by_id(*state_, UserId{uid_}));
    // Calls the service directly, as the route offers no way to pass a small limit. A refusal
    // becomes "status text"; any other exception escapes and fails the test.
    auto export_with = [&](std::uint64_t limit) -> std::string {
        try {
            test_db().run(services::full_export::export_all_user_data(*state_, user, limit));
            return "built";
        } catch (const AppError& e) {
            return std::to_string(e.status()) + " " + e.text();
        }
    };
    const std::string refused = "400 导出内容过大（上限 1GB），请清理附件后重试";
    exec("INSERT INTO notes (user_id, title, content, category) VALUES (?, 't', REPEAT('n', 5000), 'c')");
    // Note texts are measured before they are read.
    EXPECT_EQ(export_with(4000), refused);
    EXPECT_EQ(export_with(20000), "built");
    // An uploaded file the archive cannot take.
    fs::path up = state_->config.paths->upload_dir / "users" / std::to_string(uid_);
    std::string noise(30000, '\0');
    std::uint32_t x = 12345;
    // Unsigned overflow wraps, so the bytes are the same on each run. They hardly compress, so the
    // file is over 20000 bytes whether measured before or after deflate.
    for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    test::write_file(up / "noise.bin", noise);
    EXPECT_EQ(export_with(20000), refused);
    EXPECT_EQ(export_with(60000), "built");
    // Counted again as the archive takes them: the rendered note is longer than its text.
    EXPECT_EQ(export_with(5000 + 1 + 30000), refused);
    EXPECT_EQ(get().status, 200);
}

TEST_F(ExportAllTest, RefusalsAndFailures) {
    EXPECT_EQ(get(false).status, 401);
    // No place to build the archive: a 500, not a partial answer.
    const char* saved = std::getenv("TMPDIR");
    // Copied before setenv; afterwards saved is only tested for null, never read.
    const std::string kept = saved ? saved : "";
    ::setenv("TMPDIR", "/proc/no-such-dir", 1);
    auto no_room = get();
    if (saved)
        ::setenv("TMPDIR", kept.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(no_room.status, 500);
    EXPECT_EQ(no_room.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    // An asset that cannot be read fails the whole export.
    fs::path up = state_->config.paths->upload_dir / "users" / std::to_string(uid_);
    test::write_file(up / "secret.bin", "x");
    fs::permissions(up / "secret.bin", fs::perms::none);
    // Permissions do not stop root, so the case cannot be made there. The checks above have
    // already run by this point.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    auto res = get();
    // One unreadable file gives the same general 500 as the missing temporary folder, not an
    // archive without that file.
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
}

}  // namespace
}  // namespace pagelark
