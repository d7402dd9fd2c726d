/*
 * Exercises the plug-in store, subscription, trial, install-state, file and client-download routes
 * in process, against the test database and a temporary folder. world() builds that folder, the
 * configuration and the router on first use, and send() passes requests to the router on behalf of
 * a user or of nobody. The tests share the registry and the folder but make their own users, so
 * their balances and subscriptions do not mix. Checks cover both the JSON answers and the rows
 * left in the database.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "path_settings.hpp"
#include "routers/plugins.hpp"
#include "routers/plugins_client_downloads.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/crypto.hpp"
#include "services/plugins/plugin_files.hpp"
#include "services/plugins/plugin_settings.hpp"
#include "support/notes_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {
namespace fs = std::filesystem;

// One plug-in folder and repository root for the whole binary.
struct PluginWorld {
    // Serves as both the repository root and the parent of plugin-dist, so files written under it
    // become visible to the routes. It is removed at process exit.
    fs::path root;
    http::Router router;
    PluginWorld() {
        // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, so the template has
        // to be a writable string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "pagelark-market-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        // Taken by reference, so the paths and limits set here land in the configuration that
        // notes_app() shares with the routers, not in a copy.
        auto& cfg = notes_app().process().config;
        cfg.paths->repo_root = root;
        cfg.plugins->plugin_dist_dir = root / "plugin-dist";
        cfg.plugins->external_base_url = "https://notes.example";
        cfg.plugins->plugin_trial_days = 30;
        // Entries differ by the branch they reach: "soon" is not open yet, "bare" has only an id
        // and shows the defaults, "huge" has a price beyond 32 bits, "nodays" has a price but no
        // duration, and "pack" is a download whose version is a number instead of a string.
        write("plugin-dist/registry.json", R"({
          "plugins": [
            {"id": "paid", "name": "付费", "price": 30, "duration_days": 30, "version": "1.2.0"},
            {"id": "free", "price": 0},
            {"id": "soon", "status": "upcoming", "price": 5, "duration_days": 10},
            {"id": "pack", "kind": "download", "price": 0, "version": 2},
            {"id": "bare"},
            {"id": "huge", "price": 5000000000, "duration_days": 30},
            {"id": "nodays", "price": 10}
          ],
          "categories": [{"id": "tools", "name": "工具"}],
          "schedule": {"note": "计划", "batches": [{"month": "2027-01", "items": [{"text": "新插件"}]}]}
        })");
        write("plugin-dist/paid/index.js", "console.log(1)");
        write("plugin-dist/paid/style.css", "a{}");
        // Seven bytes, which the store listing and the content-length check both count on. The
        // unpacked files below are two and three bytes long for the same reason.
        write("plugin-dist/pack/pack-1.0.zip", "ZIPDATA");
        write("plugin-dist/pack/unpacked/a.js", "22");
        write("plugin-dist/pack/unpacked/sub/b.js", "333");
        router.merge(routers::plugins_router(notes_app().state));
        router.merge(routers::plugins_client_downloads_router(notes_app().state));
    }
    // Creates missing parent folders and replaces an existing file. The stream is a temporary that
    // closes at the end of the statement, so the text is on disk when this returns; binary mode
    // keeps the byte counts exact.
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
};

// Built once, by whichever test runs first. The object is not deleted, so the router stays valid
// until the process ends; only the folder is cleaned up.
PluginWorld& world() {
    static PluginWorld* w = [] {
        auto* made = new PluginWorld;
        // std::atexit takes a plain function pointer, so the handler cannot capture the path and
        // reads this static instead. It is initialised before the handler is registered, which
        // means the handler runs before the path is destroyed.
        static fs::path cleanup = made->root;
        std::atexit([] {
            // The error_code overload reports failure without throwing; an exception leaving an
            // exit handler would terminate the process.
            std::error_code ec;
            fs::remove_all(cleanup, ec);
        });
        return made;
    }();
    return *w;
}

// A null user stands for a request without sign-in, for which the download route below answers
// 401. The body is optional, so POST routes without input can be called with three arguments.
TestResponse send(const std::string& method, const std::string& target, const NotesApp::User* as,
                  std::optional<std::string> json = std::nullopt) {
    return send_as(world().router, method, target, as, std::move(json));
}

// Sets the balance directly instead of adding to it, and writes no point_logs row, so log counts
// in the tests cover only what the routes do.
NotesApp::User rich_user(const std::string& prefix, int points) {
    auto u = notes_app().user(prefix);
    sql_exec("UPDATE users SET points = " + std::to_string(points) + " WHERE id = " + id_text(u.id));
    return u;
}

TEST(PluginStore, CatalogueDefaultsAndSubscriptionFlags) {
    PAGELARK_REQUIRE_TEST_DB();
    world();
    auto u = rich_user("pst", 77);
    // The paid row ended in 2000 but still has auto_renew set, so one entry has to show both
    // flags. The free row has no end at all.
    sql_exec("INSERT INTO user_plugins (user_id, plugin_id, expires_at, auto_renew) VALUES (" + id_text(u.id) +
             ", 'free', NULL, 0), (" + id_text(u.id) + ", 'paid', '2000-01-01 00:00:00', 1)");
    sql_exec("INSERT INTO plugin_trial_claims (user_id, plugin_id, claimed_at) VALUES (" + id_text(u.id) + ", 'paid', NOW())");
    auto r = send("GET", "/api/plugins/store", &u);
    ASSERT_EQ(r.status, 200) << r.body;
    // Matches the whole object from brace to brace, so an added or renamed member fails here. With
    // only an id in the registry, the name falls back to "bare" and the version to "0.0.0".
    EXPECT_NE(r.body.find(R"({"author":"","auto_renew":false,"category":"","changelog":[],"compat":null,"data_version":1,)"
                          R"("description":"","duration_days":0,"expired":false,"expires_at":null,"features":[],)"
                          R"("file_name":"","file_size":0,"icon":"fa-solid fa-puzzle-piece","id":"bare","install_guide":[],)"
                          R"("kind":"plugin","name":"bare","owned":false,"permissions":[],"price":0,"status":null,)"
                          R"("trial_claimed":false,"version":"0.0.0"})"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("auto_renew":true,"category":"")"), std::string::npos);
    // The stored end has a space between date and time; the answer has a T.
    EXPECT_NE(r.body.find(R"("expired":true,"expires_at":"2000-01-01T00:00:00")"), std::string::npos);
    // The registry names no file for "pack", so name and size have to come from the folder.
    EXPECT_NE(r.body.find(R"("file_name":"pack-1.0.zip","file_size":7)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("kind":"download","name":"pack","owned":false)"), std::string::npos);
    // The registry's number 2 comes out as the string "2".
    EXPECT_NE(r.body.find(R"("version":"2"})"), std::string::npos);
    EXPECT_EQ(r.body.substr(0, 14), R"({"balance":77,)");
    EXPECT_NE(r.body.find(R"("categories":[{"icon":"","id":"tools","name":"工具"}])"), std::string::npos);
    EXPECT_NE(r.body.find(R"("schedule":{"batches":[{"items":[{"plugin":null,"text":"新插件","version":null}],)"
                          R"("month":"2027-01","note":"","status":null,"theme":""}],"note":"计划"},"trial_days":30})"),
              std::string::npos)
        << r.body;
}

// The 60 points cover exactly two payments of 30: the balance goes 60, 30, 0, and the third
// attempt is refused.
TEST(PluginSubscriptions, PayExtendFreeAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    world();
    auto u = rich_user("psub", 60);
    auto r = send("POST", "/api/plugins/paid/subscribe", &u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"({"balance":30,"expires_at":")"), std::string::npos) << r.body;
    // Kept before the second payment overwrites it, since the extension is measured from this
    // value.
    auto first_end = sql_text("SELECT expires_at FROM user_plugins WHERE user_id = " + id_text(u.id));
    // Paid again while active: extended from the old end, balance exactly 0.
    r = send("POST", "/api/plugins/paid/subscribe", &u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.substr(0, 12), R"({"balance":0)");
    // A renewal counted from now instead of from the old end would give about 0 days here, not 30.
    EXPECT_EQ(sql_int("SELECT TIMESTAMPDIFF(DAY, '" + first_end + "', expires_at) FROM user_plugins WHERE user_id = " +
                      id_text(u.id)),
              30);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE reason = 'plugin_subscribe' AND amount = -30 AND user_id = " +
                      id_text(u.id)),
              2);
    r = send("POST", "/api/plugins/paid/subscribe", &u);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"积分不足"})");

    // The balance is 0 by now, which is enough for a price of 0. Without a duration the
    // subscription gets no end date.
    EXPECT_EQ(send("POST", "/api/plugins/free/subscribe", &u).body.find(R"("expires_at":null)") != std::string::npos, true);
    struct Case {
        std::string id;
        int status;
        std::string detail;
    };
    // All of these run with a balance of 0. "soon" and "nodays" cost points too, yet they get
    // their own messages, so those checks come before the balance check. "a.b" is answered like an
    // unknown id.
    for (const auto& c : std::vector<Case>{{"soon", 409, "该插件尚未开放"},
                                           {"nodays", 409, "该插件未配置订阅时长"},
                                           {"huge", 409, "积分不足"},
                                           {"missing", 404, "插件不存在"},
                                           {"a.b", 404, "插件不存在"}}) {
        r = send("POST", "/api/plugins/" + c.id + "/subscribe", &u);
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})") << c.id;
    }

    // Auto-renewal: on for the paid row, refused for the free one, off always.
    EXPECT_EQ(send("PUT", "/api/plugins/paid/auto-renew", &u, R"({"enabled":true})").body,
              R"({"auto_renew":true,"plugin_id":"paid"})");
    EXPECT_EQ(send("PUT", "/api/plugins/free/auto-renew", &u, R"({"enabled":true})").body,
              R"({"detail":"该插件不可自动续费"})");
    // Switching off is accepted for the same row that refused switching on.
    EXPECT_EQ(send("PUT", "/api/plugins/free/auto-renew", &u, R"({"enabled":false})").status, 200);
    // This user has no subscription to "bare", so even switching off has nothing to act on.
    EXPECT_EQ(send("PUT", "/api/plugins/bare/auto-renew", &u, R"({"enabled":false})").body,
              R"({"detail":"没有可设置的订阅"})");
    EXPECT_EQ(send("PUT", "/api/plugins/paid/auto-renew", &u, R"({"enabled":null})").status, 422);
}

// Ten payments of 30 use up exactly 300 points. A lost update would show as points left over, a
// missing log row or too few days.
TEST(PluginSubscriptions, ParallelPaymentsOfOneUserAllLand) {
    PAGELARK_REQUIRE_TEST_DB();
    world();
    auto u = rich_user("ppar", 300);
    // Sized up front so each thread writes its own element; no lock is needed, and the vector does
    // not reallocate while threads run.
    std::vector<TestResponse> out(10);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < out.size(); ++i)
        threads.emplace_back([&, i] { out[i] = send("POST", "/api/plugins/paid/subscribe", &u); });
    // The answers may be read only after the joins.
    for (auto& t : threads) t.join();
    for (const auto& r : out) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql_int("SELECT points FROM users WHERE id = " + id_text(u.id)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE plugin_id = 'paid' AND user_id = " + id_text(u.id)), 10);
    // Ten extensions make 300 days, but TIMESTAMPDIFF counts whole days and NOW() is slightly
    // later than the first payment, so 299 is expected as well.
    EXPECT_GE(sql_int("SELECT TIMESTAMPDIFF(DAY, NOW(), expires_at) FROM user_plugins WHERE user_id = " + id_text(u.id)),
              299);
}

TEST(PluginTrials, OnceAndNeverOverAnActiveSubscription) {
    PAGELARK_REQUIRE_TEST_DB();
    world();
    // A balance of 0 shows that a trial costs nothing, even for the plug-in priced at 30.
    auto u = rich_user("ptr", 0);
    auto r = send("POST", "/api/plugins/paid/trial", &u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.substr(0, 24), R"({"days":30,"expires_at":)");
    // The first trial has only just begun, yet the answer names the earlier claim and not an
    // active subscription, so the claim check answers first.
    EXPECT_EQ(send("POST", "/api/plugins/paid/trial", &u).body, R"({"detail":"该插件的免费体验已领取过"})");
    auto v = rich_user("ptr2", 0);
    send("POST", "/api/plugins/free/subscribe", &v);
    EXPECT_EQ(send("POST", "/api/plugins/free/trial", &v).body, R"({"detail":"该插件已有有效订阅"})");
    // A refused trial must not use up the user's one claim.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM plugin_trial_claims WHERE user_id = " + id_text(v.id)), 0);
    EXPECT_EQ(send("POST", "/api/plugins/soon/trial", &v).body, R"({"detail":"该插件尚未开放"})");

    // Two claims at once: one wins.
    auto w = rich_user("ptr3", 0);
    std::vector<TestResponse> out(2);
    std::thread t1([&] { out[0] = send("POST", "/api/plugins/bare/trial", &w); });
    std::thread t2([&] { out[1] = send("POST", "/api/plugins/bare/trial", &w); });
    t1.join();
    t2.join();
    // Adding the two comparisons counts the successes, so both 0 and 2 fail.
    EXPECT_EQ((out[0].status == 200) + (out[1].status == 200), 1) << out[0].body << out[1].body;
}

TEST(PluginInstallState, BootstrapAndKinds) {
    PAGELARK_REQUIRE_TEST_DB();
    world();
    auto u = rich_user("pin", 0);
    EXPECT_EQ(send("GET", "/api/plugins/install-state", &u).body, R"({"items":[]})");
    // With no row yet, a bootstrap request stores the value it carries, here false.
    auto r = send("PUT", "/api/plugins/paid/install-state", &u, R"({"installed":false,"bootstrap":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.substr(0, 38), R"({"installed":false,"plugin_id":"paid",)");
    // A later bootstrap does not overwrite the stored state: it asks for true and gets false back.
    r = send("PUT", "/api/plugins/paid/install-state", &u, R"({"installed":true,"bootstrap":true})");
    EXPECT_EQ(r.body.substr(0, 20), R"({"installed":false,")");
    // Without the bootstrap flag the value is replaced. The unknown member is ignored.
    r = send("PUT", "/api/plugins/paid/install-state", &u, R"({"installed":true,"extra":1})");
    EXPECT_EQ(r.body.substr(0, 19), R"({"installed":true,")");
    EXPECT_EQ(send("PUT", "/api/plugins/pack/install-state", &u, R"({"installed":true})").body,
              R"({"detail":"下载类插件不记录安装状态"})");
    // An id of 65 characters gets the 404 of an unknown plug-in.
    EXPECT_EQ(send("PUT", "/api/plugins/" + std::string(65, 'a') + "/install-state", &u, R"({"installed":true})").status,
              404);
    EXPECT_EQ(send("PUT", "/api/plugins/paid/install-state", &u, R"({"bootstrap":true})").status, 422);
}

TEST(PluginFiles, AssetsLinksDownloadsAndUpdates) {
    PAGELARK_REQUIRE_TEST_DB();
    world();
    auto u = rich_user("pfi", 100);
    auto stranger = rich_user("pfi_s", 0);
    // 403 means the plug-in exists but this user has no subscription; an unknown id gets a
    // not-found message instead.
    EXPECT_EQ(send("GET", "/api/plugins/paid/bundle", &u).status, 403);
    EXPECT_EQ(send("GET", "/api/plugins/nope/bundle", &u).body, R"({"detail":"插件资源不存在"})");
    send("POST", "/api/plugins/paid/subscribe", &u);
    auto r = send("GET", "/api/plugins/paid/bundle", &u);
    EXPECT_EQ(r.body, "console.log(1)");
    EXPECT_EQ(std::string(r.header("content-type").value_or("")), "text/javascript; charset=utf-8");
    // no-store keeps caches from holding a copy that would otherwise remain after the subscription
    // ends.
    EXPECT_EQ(std::string(r.header("cache-control").value_or("")), "no-store");
    EXPECT_EQ(std::string(send("GET", "/api/plugins/paid/style", &u).header("content-type").value_or("")),
              "text/css; charset=utf-8");

    // A price of 0 does not replace subscribing: the link is refused until the next request
    // creates the subscription.
    EXPECT_EQ(send("POST", "/api/plugins/pack/download-link", &u).status, 403);
    send("POST", "/api/plugins/pack/subscribe", &u);
    EXPECT_EQ(send("GET", "/api/plugins/pack/bundle", &u).body, R"({"detail":"插件资源不存在"})");
    r = send("POST", "/api/plugins/pack/download-link", &u);
    ASSERT_EQ(r.status, 200) << r.body;
    // The host is the external_base_url set in PluginWorld, so the link is absolute.
    auto url_at = r.body.find("https://notes.example/api/plugins/pack/download?token=");
    ASSERT_NE(url_at, std::string::npos) << r.body;
    // Skips the six characters of "token=" and then cuts at the quote that closes the JSON string.
    auto token = r.body.substr(r.body.find("token=") + 6);
    token = token.substr(0, token.find('"'));

    // The link works without a sign-in; a Basic header counts as none.
    TestRequest dl("GET", "/api/plugins/pack/download?token=" + token);
    dl.header("authorization", "Basic eDp5");
    r = call(world().router, dl.build());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ZIPDATA");
    EXPECT_EQ(std::string(r.header("content-length").value_or("")), "7");
    EXPECT_EQ(std::string(r.header("content-disposition").value_or("")), "attachment; filename=\"pack-1.0.zip\"");
    // Neither token nor user gives 401, while the signed-in stranger below gets 403 for lacking a
    // subscription.
    EXPECT_EQ(send("GET", "/api/plugins/pack/download", nullptr).status, 401);
    EXPECT_EQ(send("GET", "/api/plugins/paid/download?token=" + token, nullptr).body,
              R"({"detail":"该条目不是可下载制品"})");
    EXPECT_EQ(send("GET", "/api/plugins/pack/download", &stranger).status, 403);

    r = send("GET", "/api/plugins/pack/update/manifest", &u);
    ASSERT_EQ(r.status, 200) << r.body;
    // find returning 0 means the body starts with this text, so a.js is listed before sub/b.js.
    EXPECT_EQ(r.body.substr(0, 180).find(R"({"files":[{"path":"a.js","sha256":")"), 0u) << r.body;
    EXPECT_NE(r.body.find(R"({"path":"sub/b.js","sha256":")" + services::sha256_hex("333") +
                          R"(","size":3}],"generated_at":")"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"(,"plugin_id":"pack","version":"2"})"), std::string::npos);
    EXPECT_EQ(send("GET", "/api/plugins/pack/update/file?path=sub/b.js", &u).body, "333");
    // From pack/unpacked, two steps up lead to plugin-dist/registry.json, which does exist. The
    // refusal therefore has to come from the path check and not from a missing file.
    EXPECT_EQ(send("GET", "/api/plugins/pack/update/file?path=../../registry.json", &u).body,
              R"({"detail":"文件不存在"})");
    EXPECT_EQ(send("GET", "/api/plugins/pack/update/file", &u).status, 400);
    // The user subscribes to "paid", but it is not a download, so the update routes treat it as
    // unknown.
    EXPECT_EQ(send("GET", "/api/plugins/paid/update/manifest", &u).body, R"({"detail":"插件不存在"})");
}

// The steps depend on their order: the not-found answers must be checked before the first
// installer and package are written, and later steps build on the files already there.
TEST(ClientDownloads, InstallersAndAndroidPackage) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& w = world();
    EXPECT_EQ(send("GET", "/api/exe/version", nullptr).body,
              R"({"detail":"EXE 文件不存在，请先构建（BuildExe/build.bat）"})");
    w.write("BuildExe/dist/Pagelark_Setup_v1.2.3.exe", "stable");
    auto stable = w.root / "BuildExe/dist/Pagelark_Setup_v1.2.3.exe";
    // Makes the stable installer older than the beta, so the default answer below cannot come from
    // picking the newest file.
    fs::last_write_time(stable, fs::file_time_type::clock::now() - std::chrono::hours(2));
    w.write("BuildExe/dist/Pagelark_Setup_v1.3.0_beta2.exe", "beta!");
    // This file and the next carry higher versions but must be passed over, one for its extension
    // and the other for lying in a subfolder.
    w.write("BuildExe/dist/Pagelark_Setup_v9.0.0.msi", "no");
    w.write("BuildExe/dist/sub/Pagelark_Setup_v9.9.9.exe", "deeper");

    auto r = send("GET", "/api/exe/version", nullptr);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"channel":"stable","file_size":6,"filename":"Pagelark_Setup_v1.2.3.exe",)"))
        << r.body;
    EXPECT_NE(r.body.find(R"("sha256":")" + services::sha256_hex("stable") + "\""), std::string::npos) << r.body;
    r = send("GET", "/api/exe/version?channel=beta", nullptr);
    EXPECT_NE(r.body.find(R"("is_beta":true)"), std::string::npos);
    // The file name's "1.3.0_beta2" is reported as "1.3.0-beta.2".
    EXPECT_NE(r.body.find(R"("version_name":"1.3.0-beta.2")"), std::string::npos);
    EXPECT_EQ(send("GET", "/api/exe/version?channel=Beta", nullptr).body,
              R"({"detail":"channel 只能是 stable 或 beta"})");

    // A rewrite of the same size changes the digest.
    auto before = send("GET", "/api/exe/version", nullptr).body;
    // Also six bytes long, so the size gives no hint of the change; only the content and the
    // modification time, moved from two hours ago to one, differ.
    w.write("BuildExe/dist/Pagelark_Setup_v1.2.3.exe", "STABLE");
    fs::last_write_time(stable, fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_NE(send("GET", "/api/exe/version", nullptr).body, before);

    r = send("GET", "/api/exe/latest", nullptr);
    EXPECT_EQ(r.status, 307);
    // The redirect escapes the underscores and dots too: "_" becomes %5F and "." becomes %2E.
    EXPECT_EQ(std::string(r.header("location").value_or("")), "/api/exe/download/Pagelark%5FSetup%5Fv1%2E2%2E3%2Eexe");
    r = send("GET", "/api/exe/download/Pagelark_Setup_v1.2.3.exe", nullptr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "STABLE");
    EXPECT_EQ(send("GET", "/api/exe/download/..Pagelark_Setup_v1.2.exe", nullptr).body, R"({"detail":"非法文件名"})");
    // A file of this name exists only in the subfolder, which the download route does not search.
    EXPECT_EQ(send("GET", "/api/exe/download/Pagelark_Setup_v9.9.9.exe", nullptr).status, 404);
    // The link's target is a valid installer in the same folder, so the 404 shows that symbolic
    // links are not served.
    fs::create_symlink(stable, w.root / "BuildExe/dist/Pagelark_Setup_v5.0.exe");
    EXPECT_EQ(send("GET", "/api/exe/download/Pagelark_Setup_v5.0.exe", nullptr).status, 404);

    // With no package.json and no package yet, the version falls back to 1.0.0 and the size is
    // null, but the request still gets an answer.
    EXPECT_EQ(send("GET", "/api/apk/version", nullptr).body,
              R"({"file_size":null,"filename":"Pagelark_v1.0.0.apk","version_code":1000000,"version_name":"1.0.0"})");
    EXPECT_EQ(send("GET", "/api/apk/latest", nullptr).body, R"({"detail":"APK 文件不存在，请先构建"})");
    w.write("frontend/package.json", R"({"version":"2.3.4"})");
    w.write("frontend/android/app/build/outputs/apk/debug/app-debug.apk", "old");
    auto debug = w.root / "frontend/android/app/build/outputs/apk/debug/app-debug.apk";
    fs::last_write_time(debug, fs::file_time_type::clock::now() - std::chrono::hours(1));
    w.write("frontend/android/app/build/outputs/apk/release/app-release.apk", "newest");
    // The code is major * 1000000 + minor * 1000 + patch: 2.3.4 gives 2000000 + 3000 + 4 =
    // 2003004. The size of 6 belongs to the release file; the older debug file has 3 bytes.
    EXPECT_EQ(send("GET", "/api/apk/version", nullptr).body,
              R"({"file_size":6,"filename":"Pagelark_v2.3.4.apk","version_code":2003004,"version_name":"2.3.4"})");
    r = send("GET", "/api/apk/latest", nullptr);
    EXPECT_EQ(r.body, "newest");
    EXPECT_EQ(std::string(r.header("content-disposition").value_or("")), "attachment; filename=\"Pagelark_v2.3.4.apk\"");
}

}  // namespace
}  // namespace pagelark::test
