// Restores from uploaded packages through the user backup routes: the form
// reading, size and mode checks, the replace confirmation and the answers.
#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own (Debian's g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <fstream>
#include <thread>

#include "path_settings.hpp"
#include "routers/user_backup.hpp"
#include "secret_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/restore_fixtures.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace fs = std::filesystem;

namespace pagelark {
namespace {

using test::call;
using test::test_db;
using test::TestRequest;
using test::TestResponse;

// Sends backup packages as hand-built multipart forms to the restore and rehearsal routes, then
// checks the answers, the notes table, the upload folder and the saved reports. form_body turns
// parts into raw bytes, form wraps them in a request, and send adds the user and runs it; the
// tests that measure memory use signed_in, so that the request exists before measuring starts.
// SetUp gives each test its own user, temporary folder and one-note package. Tests that mix
// refusals with a real restore send the refusals first and check that they left nothing behind.
struct Part {
    std::string name;
    std::string bytes;
    // Without a value the part carries no filename attribute, like a plain form field. Several
    // cases send the file part that way, and it is still read as the file.
    std::optional<std::string> filename{};
};

// Parts are written in the order given, which matters to tests that repeat a name. The boundary
// must match the one in the default content type of post and form. Nothing is escaped, so names
// must hold no quotes and the bytes no boundary line.
std::string form_body(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n\r\n" + p.bytes + "\r\n";
    }
    return out + "--XBOUNDARY--\r\n";
}

class UserBackupRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        // mkdtemp overwrites the X characters in place, so it gets a writable string and not the
        // temporary path itself.
        std::string tmpl = (fs::temp_directory_path() / "pagelark-ubr-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "user-backup-restore-test";
        // Both folders lie below root_, so tests can look at the files directly and TearDown
        // removes them in one go.
        config.paths->data_dir = root_ / "data";
        config.paths->upload_dir = root_ / "uploads";
        auto app = test::build_test_app(std::move(config), {routers::user_backup_router});
        state_ = app.state;
        router_ = std::move(app.router);
        uid_ = test_db().insert_user({.username = test_db().unique_name("ubr")});
        auto now = std::chrono::duration_cast<std::chrono::seconds>(state_->clock.now_utc().time_since_epoch()).count();
        token_ = test::test_token(state_->config.secret->secret_key, uid_,
                                  {.token_version = std::nullopt, .now_unix = now});
        // One note and a manifest: a restore of this package into an empty library leaves notes()
        // at 1.
        package_ = test::zip_bytes({{"notes/900101-a.md", test::note_file(900101, "a")},
                                    {"manifest.json", test::manifest_json()}});
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // content_type can be replaced to send the same form bytes under a label that does not fit
    // them.
    TestResponse post(std::string path, const std::vector<Part>& parts,
                      std::string content_type = "multipart/form-data; boundary=XBOUNDARY") {
        return send(form(std::move(path), parts, std::move(content_type)));
    }
    static TestRequest form(std::string path, const std::vector<Part>& parts,
                            std::string content_type = "multipart/form-data; boundary=XBOUNDARY") {
        TestRequest req("POST", std::move(path));
        req.body(form_body(parts), content_type);
        return req;
    }
    TestResponse send(TestRequest req) {
        const test::TestUser as{uid_, token_};
        return test::send_as(router_, std::move(req), &as);
    }
    // Signed in and built, so that sending it copies nothing.
    http::Request signed_in(TestRequest req) const {
        req.header("authorization", "Bearer " + token_);
        return req.build();
    }
    // Counts this user's rows only, so notes of other users in the same database do not disturb
    // the tests.
    std::int64_t notes() {
        return test_db().run(
            test_db().pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM notes WHERE user_id = ?", uid_));
    }

    fs::path root_;
    std::shared_ptr<AppState> state_;
    http::Router router_;
    std::int64_t uid_ = 0;
    std::string token_;
    std::string package_;
};

// A preview must not write: the count at the end is 0 although the first package was good.
TEST_F(UserBackupRestoreTest, PreviewUpload) {
    const std::string path = "/api/user-backup/restore/preview-upload";
    // Here the first file part is the one used, since the seven bytes of the second are no
    // package. The mode field has no effect, and replace asks for no confirmation.
    auto ok = post(path, {{"mode", "replace"}, {"file", package_, "b.zip"}, {"file", "ignored"}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(ok.body.starts_with(R"({"kind":"user-backup","exported_at":"2024-05-06T09:02:03","notes_total":1,)"))
        << ok.body;

    struct Case {
        std::vector<Part> parts;
        int status;
        std::string body;
    };
    // 21 and 22 bytes lie on either side of a limit. 21 are refused as empty or damaged; 22, the
    // shortest a zip can be, get as far as the zip check and fail there.
    std::vector<Case> cases{
        {{{"mode", "x"}}, 422,
         R"({"detail":[{"input":{},"loc":["body","file"],"msg":"Field required","type":"missing"}]})"},
        {{{"file", std::string(21, 'z')}}, 400, R"({"detail":"备份包内容为空或损坏"})"},
        {{{"file", std::string(22, 'z')}}, 400, R"({"detail":"不是有效的 zip 备份包"})"},
    };
    for (const auto& c : cases) {
        auto r = post(path, c.parts);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.body);
    }
    auto not_form = post(path, {{"file", package_}}, "application/zip");
    EXPECT_EQ(not_form.status, 400);
    // This refusal is plain text, not a JSON detail like the others.
    EXPECT_EQ(not_form.body, "Invalid `boundary` for `multipart/form-data` request");
    EXPECT_EQ(notes(), 0);
}

TEST_F(UserBackupRestoreTest, ApplyUpload) {
    const std::string path = "/api/user-backup/restore/apply-upload";
    struct Case {
        std::vector<Part> parts;
        int status;
        std::string body;
    };
    // confirm and mode are case-sensitive, so "replace" does not confirm and "Merge" is unknown.
    // An empty mode is refused too, while a missing one is allowed below. The missing-file answer
    // echoes quarantine "yes" as true, so that field was already read. The 70 KiB mode gets the
    // too-large answer although the form is far below 300MB: text fields have a smaller limit of
    // their own.
    std::vector<Case> refusals{
        {{{"file", package_}, {"mode", "replace"}}, 400, R"({"detail":"替换当前库需要显式确认（confirm=REPLACE）"})"},
        {{{"file", package_}, {"mode", "replace"}, {"confirm", "replace"}}, 400,
         R"({"detail":"替换当前库需要显式确认（confirm=REPLACE）"})"},
        {{{"file", package_}, {"mode", "Merge"}}, 400, R"({"detail":"未知恢复模式"})"},
        {{{"file", package_}, {"mode", ""}}, 400, R"({"detail":"未知恢复模式"})"},
        {{{"mode", "replace"}, {"quarantine", "yes"}}, 422,
         R"({"detail":[{"input":{"confirm":null,"mode":"replace","quarantine":true},"loc":["body","file"],)"
         R"("msg":"Field required","type":"missing"}]})"},
        {{{"file", package_}, {"quarantine", "maybe"}}, 422,
         R"({"detail":[{"input":"maybe","loc":["body","quarantine"],"msg":"Input should be a valid boolean, unable to interpret input","type":"bool_parsing"}]})"},
        {{{"file", package_}, {"mode", std::string(70 * 1024, 'm')}}, 400, R"({"detail":"备份包过大（上限 300MB）"})"},
    };
    for (const auto& c : refusals) {
        auto r = post(path, c.parts);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(notes(), 0);

    // Quarantine without a mode: a copy; the last file part counts.
    auto copy = post(path, {{"file", "not a package at all"}, {"quarantine", " TRUE "}, {"file", package_}});
    EXPECT_EQ(copy.status, 200) << copy.body;
    EXPECT_NE(copy.body.find(R"("mode":"copy","assets":{"restored":0,"skipped":0},"quarantine_category":"恢复检验 )"),
              std::string::npos)
        << copy.body;
    // Outer spaces around REPLACE are dropped before the comparison, though its case counts.
    auto replace = post(path, {{"file", package_}, {"mode", "replace"}, {"confirm", " REPLACE "}});
    EXPECT_EQ(replace.status, 200) << replace.body;
    EXPECT_NE(replace.body.find(R"("mode":"replace","replaced":true)"), std::string::npos) << replace.body;
    // Only the package's one note is left: whatever the quarantine copy put in before is gone.
    EXPECT_EQ(notes(), 1);
}

// Saves twelve reports, one corrupt and eleven good, then reads them back as a list and one by
// one. Ten are kept, so the corrupt one and the first good one must be gone.
TEST_F(UserBackupRestoreTest, RehearsalsAndTheirReports) {
    auto get = [&](std::string path) {
        TestRequest req("GET", std::move(path));
        req.header("authorization", "Bearer " + token_);
        return call(router_, req.build());
    };
    EXPECT_EQ(get("/api/user-backup/rehearsal/reports").body, R"({"reports":[]})");

    using namespace std::chrono;
    // Pins the app's clock to midnight UTC plus the given seconds. The answers show 08:00, so
    // reports carry a local time eight hours ahead.
    auto at = [&](int second) {
        state_->clock.pin(sys_days(year_month_day{year(2024), month(5), day(6)}) + seconds(second));
    };
    at(0);
    // A corrupt package is still a finished rehearsal: status 200 with a verdict, but no diff.
    // Only a missing file is a 422.
    auto corrupt = post("/api/user-backup/rehearsal-upload", {{"file", std::string(30, 'z'), "odd.zip"}});
    EXPECT_EQ(corrupt.status, 200) << corrupt.body;
    EXPECT_TRUE(corrupt.body.starts_with(R"({"report":{"filename":"odd.zip","size":30,"created_at":"2024-05-06T08:00:00",)"
                                         R"("verdict":"corrupt",)"))
        << corrupt.body;
    EXPECT_EQ(corrupt.body.find("\"diff\""), std::string::npos);
    EXPECT_EQ(post("/api/user-backup/rehearsal-upload", {{"mode", "x"}}).status, 422);

    std::string last_id;
    for (int i = 1; i <= 11; ++i) {
        // Each run gets its own second, so the reports have a clear order for pruning and listing.
        at(i);
        auto ok = post("/api/user-backup/rehearsal-upload", {{"file", package_, "p.zip"}});
        ASSERT_EQ(ok.status, 200) << ok.body;
        EXPECT_NE(ok.body.find(R"("verdict":"ok")"), std::string::npos) << ok.body;
        EXPECT_NE(ok.body.find(R"(,"diff":{"kind":"user-backup",)"), std::string::npos) << ok.body;
        auto id_at = ok.body.find(R"("report_id":")");
        // An ASSERT, since the sum on the next line makes no sense if nothing was found.
        ASSERT_NE(id_at, std::string::npos);
        // 13 is the length of "report_id":" with its quotes and colon. An id has 22 characters: 8
        // for the date, 6 for the time, 6 more at the end and two hyphens.
        last_id = ok.body.substr(id_at + 13, 22);
        EXPECT_TRUE(last_id.starts_with("20240506-0800")) << last_id;
        // The quote right after last_id also proves that the id is no longer than the 22
        // characters cut out.
        EXPECT_TRUE(ok.body.ends_with(R"("assets_in_zip":0,"assets_in_manifest":0,"assets_missing":0}},"report_id":")" +
                                      last_id + "\"}"))
            << ok.body;
    }
    const auto dir = root_ / "data" / "backups" / "rehearsal-reports" / ("user-" + std::to_string(uid_));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".json";
    EXPECT_EQ(files, 10u);

    auto list = get("/api/user-backup/rehearsal/reports");
    // Newest first: the entry of second 11 leads the list with the id from the last round.
    EXPECT_TRUE(list.body.starts_with(R"({"reports":[{"created_at":"2024-05-06T08:00:11","filename":"p.zip","report_id":")" +
                                      last_id + R"(","size":)"))
        << list.body;
    EXPECT_NE(list.body.find(R"(,"summary":"备份完整可用：全部条目校验通过，抽查正文与附件均可打开","verdict":"ok"},{"created_at":)"),
              std::string::npos)
        << list.body;
    EXPECT_EQ(list.body.find("odd.zip"), std::string::npos);  // pruned

    auto one = get("/api/user-backup/rehearsal/reports/" + last_id);
    EXPECT_EQ(one.status, 200);
    EXPECT_TRUE(one.body.starts_with(R"({"checks":{"assets":{"total":0},"data_assets":{},"ebooks":{"bad":[],"total":0},)"))
        << one.body;
    EXPECT_NE(one.body.find(R"("report_id":")" + last_id), std::string::npos);
    // The diff is part of the upload's answer only; the saved report does not have it.
    EXPECT_EQ(one.body.find("\"diff\""), std::string::npos);

    std::string upper = last_id;
    upper.back() = 'A';
    // A capital letter, an extra tail, one character too few and the parent folder: each must get
    // the same 404 as a report that has expired.
    for (std::string bad : {upper, last_id + "-x", last_id.substr(0, 21), std::string("..")}) {
        auto r = get("/api/user-backup/rehearsal/reports/" + bad);
        EXPECT_EQ(r.status, 404) << bad;
        EXPECT_EQ(r.body, R"({"detail":"报告不存在或已过期"})");
    }
    // Another user's id is not found in the caller's folder.
    fs::create_directories(dir.parent_path() / "user-0");
    // The file exists and its id is well formed, so the 404 can only come from looking in the
    // caller's own folder.
    fs::copy_file(dir / (last_id + ".json"), dir.parent_path() / "user-0" / "20240101-000000-abcdef.json");
    EXPECT_EQ(get("/api/user-backup/rehearsal/reports/20240101-000000-abcdef").status, 404);
}

// Heap bytes in use: glibc's count, or the sanitizer allocator's.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    // Large blocks are mapped outside the arenas and show up only in hblkhd. Without it, a copy of
    // a whole package could go unnoticed.
    return m.uordblks + m.hblkhd;
#endif
}

// The most heap in use above the start while fn runs, sampled every two
// milliseconds.
template <class F>
std::size_t peak_heap_growth(F&& fn) {
    // Taken before the sampler starts, so what fn works on must be allocated before this call to
    // stay out of the result.
    const std::size_t base = heap_in_use();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{base};
    auto note = [&] {
        const std::size_t now = heap_in_use();
        // Raises peak to now unless it is already as high. A failed exchange loads the current
        // peak into seen, so the condition is tested again with the fresh value.
        for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
    };
    std::thread sampler([&] {
        while (!done.load()) {
            note();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    fn();
    done = true;
    sampler.join();
    // A last sample after the join, which catches memory still held when fn ended between two
    // samples.
    note();
    // peak starts at base and only rises, so the subtraction cannot wrap.
    return peak.load() - base;
}

// 100,000 one-byte files beside one note: besides the zip reader's own
// directory (about 31 MB here) and, for the restore, the names of the files
// it places, what the reader, the restore and the rehearsal hold does not
// grow with the members (reading in parts held a directory per part).
TEST_F(UserBackupRestoreTest, ManyTinyMembersAreNotHeldOneByOne) {
    const std::size_t tiny = 100'000;
    // Two head entries and 100,000 tiny ones give the 100002 entries that the rehearsal must
    // report.
    const std::string package = test::tiny_members_zip(
        {{"notes/900101-a.md", test::note_file(900101, "a")}, {"manifest.json", test::manifest_json()}}, tiny);
    struct Case {
        std::string path;
        std::vector<Part> extra;
        std::size_t bound;
        std::string expect;  // part of the answer
    };
    // The restore comes last: the preview expects its note still to be added, which would no
    // longer hold once the note is in. 48u << 20 is 48 MiB, which leaves room above the zip
    // directory of about 31 MB.
    const std::vector<Case> cases{
        {"/api/user-backup/restore/preview-upload", {}, 48u << 20,
         R"({"kind":"user-backup","exported_at":"2024-05-06T09:02:03","notes_total":1,"notes_to_add":1,)"
         R"("notes_skip":0,"trashed_to_add":0,"categories_total":0,"categories_to_add":0,"habits_total":0,)"
         R"("habits_to_add":0,"habit_days_total":0,"sample_titles":["a"],"assets_in_zip":100000,)"
         R"("assets_in_manifest":0,"assets_missing":0})"},
        {"/api/user-backup/rehearsal-upload", {}, 48u << 20, R"("checks":{"zip_crc":{"ok":true,"entries":100002,)"},
        // The restore keeps a path of each file it places.
        {"/api/user-backup/restore/apply-upload", {{"mode", "merge"}}, 64u << 20,
         R"({"applied":1,"skipped":0,"categories_created":0,"habits":{"habits_created":0,"habits_skipped":0,)"
         R"("days_created":0,"days_skipped":0},"mode":"merge","assets":{"restored":100000,"skipped":0}})"},
    };
    for (const auto& c : cases) {
        std::vector<Part> parts = c.extra;
        parts.push_back({"file", package, "p.zip"});
        // Built before measuring, so the package bytes in the request belong to the base. Moving
        // it into call adds no second copy.
        http::Request req = signed_in(form(c.path, parts));
        TestResponse r;
        const std::size_t grown = peak_heap_growth([&] { r = call(router_, std::move(req)); });
        EXPECT_EQ(r.status, 200) << c.path << ": " << r.body.substr(0, 300);
        EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.path << ": " << r.body.substr(0, 600);
        EXPECT_LT(grown, c.bound) << c.path << ": " << grown / 1024 << " KiB";
    }
    EXPECT_EQ(notes(), 1);
    const fs::path mine = root_ / "uploads" / "users" / std::to_string(uid_);
    // Files are numbered from 0, so these two are the first and the last of the 100,000.
    EXPECT_TRUE(fs::is_regular_file(mine / "0.png"));
    EXPECT_TRUE(fs::is_regular_file(mine / "99999.png"));
}

// A package of as many members as the bound is read; one member more is
// refused by the count the archive's end records claim, before a zip reader
// is opened, holding nothing.
TEST_F(UserBackupRestoreTest, PackagesOfMoreMembersThanAnyLibraryAreRefused) {
    const std::vector<test::ZipEntry> head{{"notes/900101-a.md", test::note_file(900101, "a")},
                                           {"manifest.json", test::manifest_json()}};
    // The two head entries count as well: 249,998 tiny files make exactly 250,000 members, and
    // 249,999 make 250,001.
    const std::string at_bound = test::tiny_members_zip(head, 250'000 - 2);
    const std::string past = test::tiny_members_zip(head, 250'000 - 1);
    // Uses the preview, so the package that fits writes nothing and the count at the end can still
    // be 0.
    auto fits = send(form("/api/user-backup/restore/preview-upload", {{"file", at_bound, "p.zip"}}));
    EXPECT_EQ(fits.status, 200) << fits.body;
    EXPECT_NE(fits.body.find(R"("assets_in_zip":249998,)"), std::string::npos) << fits.body;
    for (const std::string path : {"/api/user-backup/restore/preview-upload", "/api/user-backup/restore/apply-upload",
                                   "/api/user-backup/rehearsal-upload"}) {
        // A new capture for each route, so that the log must hold exactly one line per refusal.
        test::LogCapture log("pagelark_backend::services::backup_restore");
        // merge is a valid mode that needs no confirmation, so on the apply route only the member
        // count can cause the refusal.
        http::Request req = signed_in(form(path, {{"mode", "merge"}, {"file", past, "p.zip"}}));
        TestResponse r;
        const std::size_t grown = peak_heap_growth([&] { r = call(router_, std::move(req)); });
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.body, R"({"detail":"备份包条目过多（上限 250000 个）"})") << path;
        // The bound is 1 MiB. Zip headers alone take at least 76 bytes per member, about 19 MB for
        // this package, so even one copy of it would fail here.
        EXPECT_LT(grown, 1u << 20) << path << ": " << grown / 1024 << " KiB";
        EXPECT_EQ(log.lines(), std::vector<std::string>{"info|pagelark_backend::services::backup_restore|"
                                                        "[user-backup] 备份包有 250001 个条目，超过上限 250000，已拒绝"})
            << path;
    }
    EXPECT_EQ(notes(), 0);
    EXPECT_FALSE(fs::exists(root_ / "uploads" / "users" / std::to_string(uid_)));
}

// Every file and folder below the upload root except the staging folder.
std::vector<std::string> upload_tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto rel = it->path().lexically_relative(root).generic_string();
        // Paths inside the staging folder start with the same text, so its contents are skipped as
        // well.
        if (rel.starts_with(".restore-staging")) continue;
        if (!it->is_regular_file()) {
            out.push_back(rel + "/");
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        out.push_back(rel + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A package goes in as a whole or not at all: one asset that cannot be placed must also keep out
// its notes, its ebook and its other assets.
TEST_F(UserBackupRestoreTest, ApplyUploadRefusesAssetPathsThatCannotAllBePlaced) {
    const std::string path = "/api/user-backup/restore/apply-upload";
    const fs::path mine = root_ / "uploads" / "users" / std::to_string(uid_);
    // A folder and a file already in place, for the two 409 cases to run into. The snapshot
    // follows them, so it includes both.
    fs::create_directories(mine / "taken");
    std::ofstream(mine / "plain") << "old";
    const auto before = upload_tree(root_ / "uploads");
    const std::string ebook = "ebook bytes";
    // The ebook is named after the hash of its content. It is in every package here, to show
    // whether a refused restore left one behind.
    const std::string ebook_name = services::sha256_hex(ebook) + ".txt";
    auto package = [&](std::vector<test::ZipEntry> assets) {
        std::vector<test::ZipEntry> entries{{"notes/900101-a.md", test::note_file(900101, "a")},
                                            {"ebooks/" + ebook_name, ebook},
                                            {"manifest.json", test::manifest_json()}};
        // Assets keep the order given, since the cases try a clash both with the file first and
        // with the file last.
        entries.insert(entries.end(), assets.begin(), assets.end());
        return test::zip_bytes(entries);
    };
    // Two members of one name: written under two names of one length, then renamed in place.
    std::string twice = package({{"assets/a.png", "first"}, {"assets/b.png", "second"}});
    // The name stands in the member's own header and again in the zip's directory, so every match
    // is changed. Index 7 is the letter after "assets/". A changed name no longer matches, so
    // searching again from the same place moves on.
    for (std::size_t at = 0; (at = twice.find("assets/b.png", at)) != std::string::npos;) twice[at + 7] = 'a';

    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string body;
    };
    // A clash within the package is a 400, a clash with what is already on disk a 409. In the
    // fourth case ok.png could be placed, so it shows that no part of a refused package stays.
    std::vector<Case> cases{
        {"file, then a file below it", package({{"assets/d", "file"}, {"assets/d/x.png", "png"}}), 400,
         R"({"detail":"备份包中的附件路径冲突：assets/d 既是文件又是文件夹"})"},
        {"file below, then the file", package({{"assets/e/f/x.png", "png"}, {"assets/e/f", "file"}}), 400,
         R"({"detail":"备份包中的附件路径冲突：assets/e/f 既是文件又是文件夹"})"},
        {"one name twice", twice, 400, R"({"detail":"备份包中的附件重复：assets/a.png"})"},
        {"a folder where a file goes", package({{"assets/ok.png", "1"}, {"assets/taken", "file"}}), 409,
         R"({"detail":"附件与已有的文件或文件夹冲突：taken"})"},
        {"a file where a folder goes", package({{"assets/plain/x.png", "1"}}), 409,
         R"({"detail":"附件与已有的文件或文件夹冲突：plain/x.png"})"},
    };
    for (const auto& c : cases) {
        auto r = post(path, {{"file", c.bytes, "p.zip"}, {"mode", "merge"}});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(notes(), 0) << c.name;
        EXPECT_EQ(upload_tree(root_ / "uploads"), before) << c.name;
        EXPECT_FALSE(fs::exists(root_ / "data" / "ebooks" / std::to_string(uid_) / ebook_name)) << c.name;
    }

    // The same files in a package without the clash go in.
    auto fine = post(path, {{"file", package({{"assets/d/x.png", "png"}, {"assets/plain", "new"}}), "p.zip"},
                            {"mode", "merge"}});
    EXPECT_EQ(fine.status, 200) << fine.body;
    EXPECT_NE(fine.body.find(R"("assets":{"restored":2,"skipped":0})"), std::string::npos) << fine.body;
    std::ifstream replaced(mine / "plain");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(replaced), {}), "new");
    EXPECT_TRUE(fs::is_regular_file(mine / "d" / "x.png"));
    EXPECT_EQ(notes(), 1);
}

}  // namespace
}  // namespace pagelark
