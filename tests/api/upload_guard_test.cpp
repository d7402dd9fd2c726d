/*
 * Requests the /uploads route with different cookies, share tokens and path spellings, and checks
 * status, body and headers; the last tests call the pass, cookie and path helpers directly and
 * need no database. For the route tests, the fixture fills a temporary upload tree and the test
 * database with matching users, notes, shares and collaborator rows, then registers the route on
 * its own router. A test signs a pass for a user, sends it as the pl_dl cookie or sends a token as
 * "via", and compares the answer. The signing key and upload directory in the app's config must
 * match what the fixture uses, or the expected answers change.
 */
#include "services/uploads/download_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "state.hpp"
#include "static_files/static_files.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::services {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::TestRequest;

constexpr std::string_view kSecret = "upload-guard-secret";

// Truncates, so a second write to the same path replaces the content. The stream closes when the
// function returns, which puts the bytes on disk before the next request reads them.
void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Owner A with guarded files; B collaborates on one of A's notes; C only
// mentions A's file in a note of its own and shares that note.
class UploadGuard : public ::testing::Test {
protected:
    // The order matters: user ids come from the database and are part of every guarded path, so
    // users come first, then files, then the notes that quote those paths, then the shares and
    // collaborators that point at note ids. The app is built last, on the finished tree.
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        db_ = &test::test_db();
        // Process id plus counter gives each test its own directory, also when several test
        // processes run at once. A later process can get the same id again, so leftovers under
        // that name are removed first.
        root_ = fs::temp_directory_path() / ("pagelark-uploads-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");

        a_ = db_->insert_user({.username = db_->unique_name("owner")});
        b_ = db_->insert_user({.username = db_->unique_name("collab")});
        c_ = db_->insert_user({.username = db_->unique_name("stranger")});
        const std::string ua = "users/" + std::to_string(a_);
        img1_ = ua + "/notes/img_1.png";     // mentioned by A's shared, collaborated note
        img2_ = ua + "/notes/img_2.png";     // mentioned only by A's note in the trash
        img3_ = ua + "/notes/img_3.png";     // mentioned only by B's own note
        img4_ = ua + "/notes/img_4.png";     // mentioned nowhere
        pre_ = ua + "/notes/pre.png";        // only "pre.png.bak" is mentioned
        audio_ = ua + "/audios/aud_1.webm";  // mentioned nowhere
        model_ = ua + "/models/mdl_1.glb";   // mentioned nowhere
        att_ = ua + "/attachments/2024/05/att_x_1.pdf";
        attx_ = ua + "/attachments/2024/05/att_y_1.pdf";  // unescaped, "_" would match the "z" of "attzyz1"
        // Each file's content is its own path after "DATA:", so a response body shows which file
        // was served and not just that some file was.
        for (const auto& p : {img1_, img2_, img3_, img4_, pre_, audio_, model_, att_, attx_}) {
            write_file(root_ / "uploads" / p, "DATA:" + p);
        }
        write_file(root_ / "uploads" / ua / "avatars/av.png", "AVATAR");
        write_file(root_ / "uploads" / ua / "avatars/a b.png", "SPACED");
        write_file(root_ / "uploads" / ua / "avatars/.secret", "HIDDEN");
        // The target is relative to the link's own directory, so avatars/link.png leads to
        // notes/img_4.png: a public spelling of a guarded file.
        fs::create_symlink("../notes/img_4.png", root_ / "uploads" / ua / "avatars/link.png");

        auto mention = [](const std::string& p) { return "![](/uploads/" + p + ")\n"; };
        // The last two mentions are near misses, and no file is written for them. "pre.png.bak"
        // contains the whole path of pre_ as a prefix, and "attzyz1.pdf" fits "att_y_1.pdf" if "_"
        // is taken as a one-character wildcard. Neither may open the file it resembles.
        note_a1_ = db_->insert_note({.user_id = a_, .content = mention(img1_) + mention(att_) + mention(pre_ + ".bak") +
                                               mention(ua + "/attachments/2024/05/attzyz1.pdf")});
        note_a2_ = db_->insert_note({.user_id = a_, .content = std::string("nothing here")});
        note_a3_ = db_->insert_note(
            {.user_id = a_, .content = mention(img2_), .deleted_at = std::string("2024-05-01 10:00:00")});
        // B and C quote files that belong to A. Quoting a path in one's own note must not give
        // access to it, otherwise anyone who can guess a path could open the file.
        note_b1_ = db_->insert_note({.user_id = b_, .content = mention(img3_) + mention(img4_)});
        note_c1_ = db_->insert_note({.user_id = c_, .content = mention(img1_) + mention(img4_)});

        auto& pool = db_->pool();
        tok_a1_ = db_->unique_name("tok-a1");
        tok_a1_expired_ = db_->unique_name("tok-a1-expired");
        tok_a2_ = db_->unique_name("tok-a2");
        tok_a3_ = db_->unique_name("tok-a3");
        tok_c1_ = db_->unique_name("tok-c1");
        tok_flow_ = db_->unique_name("tok-flow");
        const char* share_sql = "INSERT INTO note_shares (token, note_id, owner_id, expires_at) VALUES (?, ?, ?, ?)";
        db_->run(pool.execute(share_sql, tok_a1_, note_a1_, a_, std::string("2999-01-01 00:00:00")));
        // The expiry is computed by the database from its own NOW(), so the share is an hour past
        // its end whatever time zone the test process runs in.
        db_->run(pool.execute(
            "INSERT INTO note_shares (token, note_id, owner_id, expires_at) VALUES (?, ?, ?, NOW() - INTERVAL 1 HOUR)",
            tok_a1_expired_, note_a1_, a_));
        // These three shares have a null expiry, so no past date can explain their refusal in
        // AccessMatrix. What differs is the note: one lacks the mention, one is in the trash, and
        // one belongs to C and not to the file's owner.
        db_->run(pool.execute(share_sql, tok_a2_, note_a2_, a_, nullptr));
        db_->run(pool.execute(share_sql, tok_a3_, note_a3_, a_, nullptr));
        db_->run(pool.execute(share_sql, tok_c1_, note_c1_, c_, nullptr));
        db_->run(pool.execute("INSERT INTO flowchart_shares (token, note_id, owner_id) VALUES (?, ?, ?)", tok_flow_,
                              note_a1_, a_));
        // B may edit A's first note; C collaborates on A's note that mentions nothing.
        db_->run(pool.execute("INSERT INTO note_collaborators (note_id, user_id, permission) VALUES (?, ?, 'edit')",
                              note_a1_, b_));
        db_->run(pool.execute("INSERT INTO note_collaborators (note_id, user_id, permission) VALUES (?, ?, 'view')",
                              note_a2_, c_));
        // This row gives att_ a recorded original name, which ContentDispositionAndTypes expects
        // in the header. attx_ gets no such row and serves as the counterpart.
        db_->run(pool.execute("INSERT INTO note_attachments (user_id, note_id, rel_path, original_name) VALUES (?, ?, ?, ?)",
                              a_, note_a1_, att_, std::string("报告 2.pdf")));

        Config c;
        // Must be the same key that pass() signs with; with another key every pass made here would
        // be answered with 401.
        c.secret->secret_key = std::string(kSecret);
        c.paths->data_dir = root_ / "data";
        c.paths->upload_dir = root_ / "uploads";
        state_ = test::build_test_app(std::move(c)).state;
        static_files::add_upload_route(router_, state_);
    }
    // root_ is still empty if SetUp ended before choosing a directory, and then there is nothing
    // to remove. The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // Uses the clock of the app state, so it can be called only after SetUp has built state_.
    std::string pass(std::int64_t user) { return sign_download_pass(kSecret, CallerId{user}, state_->clock); }

    // The path goes into the URL as given, so callers write percent escapes themselves. An empty
    // cookie sends no cookie header and an empty query adds no "?"; a request with an empty token
    // therefore needs the query "via=".
    test::TestResponse fetch(const std::string& rel, const std::string& cookie = {}, const std::string& query = {},
                             const std::string& method = "GET") {
        TestRequest req(method, "/uploads/" + rel + (query.empty() ? "" : "?" + query));
        if (!cookie.empty()) req.header("cookie", cookie);
        return call(router_, req);
    }

    static inline int counter_ = 0;
    test::TestDb* db_ = nullptr;
    fs::path root_;
    std::int64_t a_ = 0, b_ = 0, c_ = 0;
    std::int64_t note_a1_ = 0, note_a2_ = 0, note_a3_ = 0, note_b1_ = 0, note_c1_ = 0;
    std::string img1_, img2_, img3_, img4_, pre_, audio_, model_, att_, attx_;
    std::string tok_a1_, tok_a1_expired_, tok_a2_, tok_a3_, tok_c1_, tok_flow_;
    std::shared_ptr<AppState> state_;
    http::Router router_;
};

// The three refusals tell the cases apart. kLogin comes with 401 when there is neither a valid
// pass nor a non-empty via. kBadShare comes with 403 when a via was sent and does not open the
// file, even beside a collaborator's valid pass. kNoRight comes with 403 when the pass is valid
// but its user may not see the file.
constexpr const char* kLogin = "需要登录后查看该附件";
constexpr const char* kBadShare = "分享凭证无效或已过期";
constexpr const char* kNoRight = "无权访问该附件";

TEST_F(UploadGuard, AccessMatrix) {
    Clock past;
    // A pass is still valid in its expiry second, so the clock is set back by the lifetime plus
    // one. The pass signed with it ended one second ago.
    past.pin(std::chrono::system_clock::now() - std::chrono::seconds(kDownloadPassTtlSeconds + 1));
    const std::string pass_a = pass(a_), pass_b = pass(b_), pass_c = pass(c_);
    const std::string expired_a = sign_download_pass(kSecret, CallerId{a_}, past);
    std::string forged_a = pass_a;
    // Swaps the last hex digit for a different one. Length and alphabet stay right, so the pass
    // can fail only on the MAC comparison and not on its form.
    forged_a.back() = forged_a.back() == '0' ? '1' : '0';
    const std::string other_key_a = sign_download_pass("another-secret", CallerId{a_}, state_->clock);
    // The 32-character short MAC form is not a pass.
    const std::string short_a = pass_a.substr(0, pass_a.size() - 32);

    struct Case {
        const char* who;
        std::string path;
        std::string cookie;
        std::string query;
        int status;
        const char* detail;  // for 401/403
    };
    // The owner opens a file with no mention anywhere, while collaborators and shares need a note
    // of the owner that quotes the exact path. In the "'_' matched literally" rows, att_y_1.pdf
    // used as a raw LIKE pattern would match attzyz1.pdf in A's first note and turn the 403 into
    // 200. A bad token does not take away the owner's own access.
    const Case cases[] = {
        {"no pass, no via", img1_, "", "", 401, kLogin},
        {"no pass, missing guarded file", "users/" + std::to_string(a_) + "/notes/none.png", "", "", 401, kLogin},
        {"owner: note image", img1_, "pl_dl=" + pass_a, "", 200, nullptr},
        {"owner: unmentioned image", img4_, "pl_dl=" + pass_a, "", 200, nullptr},
        {"owner: audio", audio_, "pl_dl=" + pass_a, "", 200, nullptr},
        {"owner: model", model_, "pl_dl=" + pass_a, "", 200, nullptr},
        {"owner: attachment", att_, "theme=dark; pl_dl=" + pass_a + "; x=1", "", 200, nullptr},
        {"owner: expired pass", img1_, "pl_dl=" + expired_a, "", 401, kLogin},
        {"owner: forged pass", img1_, "pl_dl=" + forged_a, "", 401, kLogin},
        {"owner: pass of another key", img1_, "pl_dl=" + other_key_a, "", 401, kLogin},
        {"owner: four parts", img1_, "pl_dl=" + pass_a + ".x", "", 401, kLogin},
        {"owner: short MAC", img1_, "pl_dl=" + short_a, "", 401, kLogin},
        {"collaborator: mentioned in the shared note", img1_, "pl_dl=" + pass_b, "", 200, nullptr},
        {"collaborator: attachment mentioned there", att_, "pl_dl=" + pass_b, "", 200, nullptr},
        {"collaborator: not mentioned in that note", img4_, "pl_dl=" + pass_b, "", 403, kNoRight},
        {"collaborator: audio not mentioned", audio_, "pl_dl=" + pass_b, "", 403, kNoRight},
        {"collaborator: only a trashed note mentions it", img2_, "pl_dl=" + pass_b, "", 403, kNoRight},
        {"collaborator: mentioned in B's own note", img3_, "pl_dl=" + pass_b, "", 403, kNoRight},
        {"collaborator: longer name mentioned", pre_, "pl_dl=" + pass_b, "", 403, kNoRight},
        {"collaborator: '_' matched literally", attx_, "pl_dl=" + pass_b, "", 403, kNoRight},
        {"stranger: mention in own note", img1_, "pl_dl=" + pass_c, "", 403, kNoRight},
        {"stranger: collaborates on a note without the mention", img1_, "pl_dl=" + pass_c, "", 403, kNoRight},
        {"share of the mentioning note", img1_, "", "via=" + tok_a1_, 200, nullptr},
        {"share of the mentioning note: attachment", att_, "", "via=" + tok_a1_, 200, nullptr},
        {"share of the note: file it does not mention", img4_, "", "via=" + tok_a1_, 403, kBadShare},
        {"share of the note: audio it does not mention", audio_, "", "via=" + tok_a1_, 403, kBadShare},
        {"share of the note: longer name mentioned", pre_, "", "via=" + tok_a1_, 403, kBadShare},
        {"share of the note: '_' matched literally", attx_, "", "via=" + tok_a1_, 403, kBadShare},
        {"share of another note of the owner", img1_, "", "via=" + tok_a2_, 403, kBadShare},
        {"expired share", img1_, "", "via=" + tok_a1_expired_, 403, kBadShare},
        {"share of a trashed note", img2_, "", "via=" + tok_a3_, 403, kBadShare},
        {"share of the stranger's note that mentions it", img1_, "", "via=" + tok_c1_, 403, kBadShare},
        {"unknown token", img1_, "", "via=nope", 403, kBadShare},
        {"flowchart share of the mentioning note", img1_, "", "via=" + tok_flow_, 200, nullptr},
        {"flowchart share: file not mentioned", img4_, "", "via=" + tok_flow_, 403, kBadShare},
        {"expired share with a collaborator's pass", img1_, "pl_dl=" + pass_b, "via=" + tok_a1_expired_, 403, kBadShare},
        {"bad share with the owner's pass", img4_, "pl_dl=" + pass_a, "via=nope", 200, nullptr},
        {"empty via", img1_, "", "via=", 401, kLogin},
        {"public avatar", "users/" + std::to_string(a_) + "/avatars/av.png", "", "", 200, nullptr},
        {"public file with a space", "users/" + std::to_string(a_) + "/avatars/a%20b.png", "", "", 200, nullptr},
        {"upper-case spelling is still guarded", "USERS/" + std::to_string(a_) + "/Notes/img_1.png", "", "", 401, kLogin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        auto res = fetch(c.path, c.cookie, c.query);
        // The assertion ends the whole test at the first wrong status, so the header checks below
        // do not add misleading failures. The trace names the row that failed.
        ASSERT_EQ(res.status, c.status) << res.body;
        if (c.detail) {
            EXPECT_EQ(res.body, std::string("{\"detail\":\"") + c.detail + "\"}");
            // The same URL may be allowed after a sign-in or with a new share, so a stored refusal
            // would outlive its reason.
            EXPECT_EQ(res.header("cache-control"), "no-store");
            EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
            EXPECT_EQ(res.header("content-type"), "application/json");
        } else {
            EXPECT_FALSE(res.body.empty());
            EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
            EXPECT_EQ(res.header("content-security-policy"), "default-src 'none'; sandbox");
        }
    }
}

TEST_F(UploadGuard, GuardedFilesAreSentPrivately) {
    auto own = fetch(img1_, "pl_dl=" + pass(a_));
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "DATA:" + img1_);
    // The answer depends on the cookie or token and not on the URL alone, so a shared cache must
    // not hand it to someone else. The same value is expected for the share and for the partial
    // answer below.
    EXPECT_EQ(own.header("cache-control"), "private");
    EXPECT_EQ(own.header("content-type"), "image/png");
    auto shared = fetch(img1_, "", "via=" + tok_a1_);
    ASSERT_EQ(shared.status, 200);
    EXPECT_EQ(shared.header("cache-control"), "private");
    auto ranged = call(router_, TestRequest("GET", "/uploads/" + img1_)
                                    .header("cookie", "pl_dl=" + pass(b_))
                                    .header("range", "bytes=0-4"));
    // Range ends are inclusive: 0-4 is five bytes, exactly the "DATA:" prefix.
    ASSERT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "DATA:");
    EXPECT_EQ(ranged.header("cache-control"), "private");

    auto pub = fetch("users/" + std::to_string(a_) + "/avatars/av.png");
    ASSERT_EQ(pub.status, 200);
    // 31536000 seconds is 365 days. Public files need no pass, so any cache may keep them.
    EXPECT_EQ(pub.header("cache-control"), "public, max-age=31536000, immutable");

    // Header order of a file answer.
    std::vector<std::string> names;
    for (const auto& [n, v] : own.headers.entries()) names.push_back(n);
    const std::vector<std::string> order{"content-type", "content-length", "accept-ranges", "x-content-type-options",
                                         "content-security-policy", "cache-control"};
    // The whole list is compared, so an added, missing or moved header fails here. A PNG has no
    // content-disposition, which is why none appears.
    EXPECT_EQ(names, order);
}

TEST_F(UploadGuard, PathsThatCannotBeDecidedAreNotFound) {
    const std::string ua = "users/" + std::to_string(a_);
    const std::string cookie = "pl_dl=" + pass(a_);
    // The owner's valid pass goes with each of these, so the 404 cannot come from missing rights.
    // %2e, %2f and %5c decode to ".", "/" and "\", and the second user number is too large for 64
    // bits. A space is refused in a guarded folder though avatars allow it, and a leading "./" is
    // refused while "/./" further in is accepted below.
    const std::string cases[] = {
        ua + "/notes/%2e%2e/%2e%2e/" + std::to_string(b_) + "/notes/x.png",
        ua + "/avatars/%2e%2e/notes/img_4.png",
        ua + "/avatars/..%2fnotes%2fimg_4.png",
        ua + "/avatars/..%5cnotes%5cimg_4.png",
        "users/abc/notes/x.png",
        "users/99999999999999999999/notes/x.png",
        ua + "/notes/a%20b.png",
        ua + "/notes/img_1.png%00",
        ua + "/avatars/.secret",
        ua + "/avatars/link.png",  // a link from a public area into a guarded one
        "./" + img1_,
        "C:/" + img1_,
        ".upload_sessions/x",
        ua + "/notes",  // a directory
    };
    for (const auto& p : cases) {
        SCOPED_TRACE(p);
        auto res = fetch(p, cookie);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
    }
    // Empty and "." segments are decided and served as the canonical path.
    for (const auto& p : {ua + "//notes/img_1.png", ua + "/./notes/img_1.png", "/" + img1_}) {
        SCOPED_TRACE(p);
        // Asked without a cookie first: the odd spelling must still be recognised as guarded
        // before the pass opens it.
        EXPECT_EQ(fetch(p).status, 401);
        auto res = fetch(p, cookie);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "DATA:" + img1_);
    }
}

TEST_F(UploadGuard, ContentDispositionAndTypes) {
    const std::string cookie = "pl_dl=" + pass(a_);
    auto att = fetch(att_, cookie);
    ASSERT_EQ(att.status, 200);
    // The plain filename is an ASCII fallback in which the two Chinese characters and the space
    // each become "_", giving "___2.pdf". The filename* form holds the real name as
    // percent-encoded UTF-8, with three bytes for each Chinese character and the dot written as
    // %2E.
    EXPECT_EQ(att.header("content-disposition"),
              "attachment; filename=\"___2.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%202%2Epdf");
    EXPECT_EQ(att.header("content-type"), "application/pdf");

    // No recorded name: by extension.
    const std::string covers = "users/" + std::to_string(a_) + "/covers/";
    // nullptr means that no content-disposition header may be present. Images, audio, video and a
    // name without extension get none, while documents, archives, SVG and HTML must be downloaded.
    // The covers folder is public, so no cookie is sent.
    const std::pair<const char*, const char*> cases[] = {
        {"x.png", nullptr},   {"X.PNG", nullptr},        {"x.mp4", nullptr},        {"x.webm", nullptr},
        {"noext", nullptr},   {"x.pdf", "attachment"},   {"x.svg", "attachment"},   {"x.zip", "attachment"},
        {"x.html", "attachment"},
    };
    for (const auto& [name, disposition] : cases) {
        SCOPED_TRACE(name);
        write_file(root_ / "uploads" / (covers + name), "x");
        auto res = fetch(covers + name);
        ASSERT_EQ(res.status, 200);
        if (disposition) {
            EXPECT_EQ(res.header("content-disposition"), disposition);
        } else {
            EXPECT_FALSE(res.header("content-disposition"));
        }
    }
    // Reads the files the loop has just written. The extension is compared without regard to case,
    // and .webm counts as audio in any folder.
    EXPECT_EQ(fetch(covers + "X.PNG").header("content-type"), "image/png");
    EXPECT_EQ(fetch(covers + "x.webm").header("content-type"), "audio/webm");
    EXPECT_EQ(fetch(covers + "noext").header("content-type"), "application/octet-stream");

    // An attachment without a recorded name gets the bare disposition.
    write_file(root_ / "uploads" / attx_, "y");
    auto bare = fetch(attx_, cookie);
    EXPECT_EQ(bare.header("content-disposition"), "attachment");

    auto head = fetch(att_, cookie, "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length that GET would send, here the size of "DATA:" plus the path, while
    // the body stays empty.
    EXPECT_EQ(head.header("content-length"), std::to_string(("DATA:" + att_).size()));
    EXPECT_TRUE(head.header("content-disposition"));
}

TEST_F(UploadGuard, RefusalsComeBeforeTheDiskAndOtherMethodsAre405) {
    // A guarded file that does not exist still asks for a sign-in first.
    auto res = fetch("users/" + std::to_string(a_) + "/attachments/2024/05/none.pdf");
    // With 404 here, anyone could find out which guarded files exist by comparing answers.
    EXPECT_EQ(res.status, 401);
    auto post = call(router_, TestRequest("POST", "/uploads/" + img1_));
    EXPECT_EQ(post.status, 405);
}

// A pass is the user id, the expiry in seconds and 64 hex digits of MAC, joined by dots. Signed at
// 1700000000 it ends at 1700086400, one day later. The search for the dot starts at index 3 to
// skip the one after "42".
TEST(DownloadPass, SignVerifyAndExpiry) {
    Clock clock;
    clock.pin(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    std::string p = sign_download_pass("k", CallerId{42}, clock);
    EXPECT_EQ(p.substr(0, p.find('.', 3) + 1), "42.1700086400.");
    EXPECT_EQ(p.size(), std::string("42.1700086400.").size() + 64);
    EXPECT_EQ(verify_download_pass("k", p, clock), 42);
    clock.advance(std::chrono::seconds(86'400));  // the expiry second itself
    EXPECT_EQ(verify_download_pass("k", p, clock), 42);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(verify_download_pass("k", p, clock), std::nullopt);

    // Back to the signing time, so the rows below are refused for their form or MAC and not
    // because they have expired.
    clock.pin(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    std::string sig = p.substr(p.rfind('.') + 1);
    // Each row breaks one thing: missing parts, an extra part, a user id that is not a number, an
    // empty expiry, or a MAC that is too short or too long. The "+42" row has a correct MAC, but
    // for the text "42.1700086400" without the plus.
    const std::string bad[] = {
        "",
        "42",
        "42.1700086400",
        "42.1700086400." + sig + ".x",
        "+42.1700086400." + sig,  // the signed text is the text as received
        "4x.1700086400." + sig,
        "42..1700086400" + sig,
        "42.1700086400." + sig.substr(0, 32),
        "42.1700086400." + sig + "0",
    };
    for (const auto& b : bad) EXPECT_EQ(verify_download_pass("k", b, clock), std::nullopt) << b;
    EXPECT_EQ(verify_download_pass("other", p, clock), std::nullopt);

    // A "+" form is accepted when that very text was signed.
    std::string plus_msg = "+42.1700086400";
    // The id is parsed as a number after the MAC check has covered the raw text, so "+42" comes
    // out as 42.
    EXPECT_EQ(verify_download_pass("k", plus_msg + "." + to_hex(hmac_sha256("k", plus_msg)), clock), 42);
}

TEST(DownloadPass, CookieValue) {
    struct Case {
        std::vector<std::string> headers;
        std::optional<std::string> value;
    };
    // Names are case-sensitive and compared whole, blanks around name and value are dropped, and
    // the first match wins. "pl_dl=" gives an empty string, while "pl_dl" without "=" counts as
    // absent. A value with non-ASCII bytes is passed over in favour of the next header. The
    // literal is split after \xa9 because "bad" consists of hex digits and would be read as part
    // of the escape.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"pl_dl=abc"}, "abc"},
        {{" a=1 ;  pl_dl = abc ; pl_dl=second"}, "abc"},
        {{"xpl_dl=1; pl_dlx=2"}, std::nullopt},
        {{"pl_dl"}, std::nullopt},
        {{"pl_dl="}, ""},
        {{"pl_dl=\xc3\xa9" "bad", "pl_dl=good"}, "good"},
        {{"a=1", "pl_dl=later"}, "later"},
        {{"PL_DL=upper"}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers h;
        for (const auto& v : c.headers) h.add("cookie", v);
        EXPECT_EQ(cookie_value(h, "pl_dl"), c.value) << (c.headers.empty() ? "" : c.headers.front());
    }
}

TEST(DownloadPass, UploadOwner) {
    using K = UploadOwner::Kind;
    // The owner id is 0 unless the kind is Owner, so callers must look at the kind first.
    // 18446744073709551616 is 2^64, one more than the type holds, and is refused instead of
    // wrapping to 0. Strict rules for names apply in the guarded folders: a space is refused under
    // notes but accepted under avatars.
    const std::tuple<const char*, K, std::uint64_t> cases[] = {
        {"users/7/notes/x.png", K::Owner, 7},
        {"users/7/attachments/2024/05/a.pdf", K::Owner, 7},
        {"users/7/audios/a.webm", K::Owner, 7},
        {"users/7/models/m.glb", K::Owner, 7},
        {"Users/7/NOTES/x.png", K::Owner, 7},
        {"users/7/notes", K::Owner, 7},
        {"users/7/avatars/x.png", K::Public, 0},
        {"users/7/avatars/a b.png", K::Public, 0},
        {"users/7", K::Public, 0},
        {"images/x.png", K::Public, 0},
        {"users/x7/notes/a.png", K::Refused, 0},
        {"users/-7/notes/a.png", K::Refused, 0},
        {"users/18446744073709551616/notes/a.png", K::Refused, 0},
        {"users/7/notes/a b.png", K::Refused, 0},
        {"users/7/notes/a..png", K::Refused, 0},
        {"users/7/notes/a~.png", K::Refused, 0},
    };
    for (const auto& [path, kind, owner] : cases) {
        auto r = upload_owner_id(path);
        EXPECT_EQ(r.kind, kind) << path;
        EXPECT_EQ(r.owner_id, owner) << path;
    }
    // The backslash is the escape character itself, so it has to be doubled along with escaping
    // "_" and "%"; otherwise a backslash in a path would change the meaning of the character after
    // it.
    EXPECT_EQ(escape_like_pattern(R"(a_b%c\d)"), R"(a\_b\%c\\d)");
}

}  // namespace
}  // namespace pagelark::services
