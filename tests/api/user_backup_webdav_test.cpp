// The WebDAV client and the backup run against small WebDAV fakes on
// 127.0.0.1 (reached as dav.test and evil.test through the guarded fetch):
// folders, listings, credentials kept to their origin, guard refusals, and
// a run recorded in the row with its history.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "core/record_writer.hpp"
#include "path_settings.hpp"
#include "routers/user_backup.hpp"
#include "secret_settings.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "services/fetch/guard.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_run.hpp"
#include "services/user_backup/webdav_client.hpp"
#include "state.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/restore_fixtures.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::user_backup {
namespace {

// Renders a run summary as its record text, so the tests can compare the whole answer, field order
// included, with one JSON string.
std::string summary_text(const UserBackupRunSummary& summary) { return record_text<record_style::py>(summary); }

using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test::test_db;

// A WebDAV folder tree in memory; scripted statuses by "METHOD path".
struct DavState {
    // dav() holds this for the whole of a request. The tests fill and read the maps below
    // directly, between requests.
    std::mutex m;
    std::map<std::string, std::string> files;  // path -> bytes
    // Paths are kept as they arrive on the wire, percent-encoded and without a trailing slash.
    // "/dav" is there from the start because the clients use it as their base URL.
    std::set<std::string> dirs{"/dav"};
    // Looked up before the method is handled, so a scripted PUT answers its status and stores
    // nothing.
    std::map<std::string, int> scripted;
    // Applies whatever the method is, and wins over a scripted status for the same path.
    std::map<std::string, std::string> redirects;  // path -> Location
};

// Answers one request from the tree. The order matters: redirects first, then scripted statuses,
// then the ordinary behaviour of the method; a method it does not know gets 405.
FakeReply dav(DavState& st, const FakeRequest& r) {
    std::lock_guard lock(st.m);
    // Trailing slashes are dropped so that "/dav/a/" and "/dav/a" meet the same key; the size
    // check keeps a bare "/" from becoming empty.
    std::string path = r.target;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (auto it = st.redirects.find(path); it != st.redirects.end()) {
        // Written out by hand because the answer needs a location header. 307 asks the client to
        // repeat the same method at the new address, which the redirect test checks with PROPFIND.
        FakeReply reply;
        reply.parts.push_back("HTTP/1.1 307 Temporary Redirect\r\nlocation: " + it->second +
                              "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
        return reply;
    }
    if (auto it = st.scripted.find(r.method + " " + path); it != st.scripted.end())
        return FakeHttpServer::reply(it->second, "");
    if (r.method == "MKCOL") {
        // WebDAV's answer for a folder that already exists. The parent is not checked here, so a
        // 409 for a missing parent has to be scripted.
        if (st.dirs.contains(path)) return FakeHttpServer::reply(405, "");
        st.dirs.insert(path);
        return FakeHttpServer::reply(201, "");
    }
    if (r.method == "PUT") {
        // Stores the bytes without asking whether the folder exists, and replaces a file of the
        // same name.
        st.files[path] = r.body;
        return FakeHttpServer::reply(201, "");
    }
    if (r.method == "GET") {
        auto it = st.files.find(path);
        return it == st.files.end() ? FakeHttpServer::reply(404, "") : FakeHttpServer::reply(200, it->second, "application/zip");
    }
    if (r.method == "DELETE") {
        // Erasing an unknown path does nothing, so a DELETE of a missing file is answered 204 as
        // well.
        st.files.erase(path);
        return FakeHttpServer::reply(204, "");
    }
    if (r.method == "PROPFIND") {
        if (!st.dirs.contains(path)) return FakeHttpServer::reply(404, "");
        // The folder itself is the first entry of its own listing, as in a real multistatus
        // answer, so the client has to leave it out.
        std::string xml = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + path +
                          "/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
                          "</D:prop></D:propstat></D:response>";
        // The added slash keeps "/dav/a" from matching files under "/dav/ab". Files in deeper
        // folders match too, while subfolders get no entry. Entries carry a size but no
        // modification time, which is why the files endpoint reports "mtime":null.
        for (const auto& [p, bytes] : st.files)
            if (p.starts_with(path + "/"))
                xml += "<D:response><D:href>" + p + "</D:href><D:propstat><D:prop><D:getcontentlength>" +
                       std::to_string(bytes.size()) + "</D:getcontentlength></D:prop></D:propstat></D:response>";
        return FakeHttpServer::reply(207, xml + "</D:multistatus>", "application/xml");
    }
    return FakeHttpServer::reply(405, "");
}

class UserBackupWebdavTest : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        // mkdtemp writes the final name over the X characters, so it needs a writable string and
        // not a literal.
        std::string tmpl = (fs::temp_directory_path() / "pagelark-ubw-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "user-backup-webdav-test";
        config.paths->data_dir = root_ / "data";
        config.paths->upload_dir = root_ / "uploads";
        fs::create_directories(config.paths->data_dir);
        fs::create_directories(config.paths->upload_dir);
        config.fetch->fetch_guard_test_hosts = {{"dav.test", "127.0.0.1", server_.port()},
                                         {"evil.test", "127.0.0.1", evil_.port()}};
        auto app = test::build_test_app(std::move(config), {routers::user_backup_router});
        state_ = app.state;
        router_ = std::move(app.router);
        uid_ = test_db().insert_user({.username = test_db().unique_name("ubw")});
        // The token's time comes from the app's own clock, so that issuing and checking agree on
        // what "now" is.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(state_->clock.now_utc().time_since_epoch()).count();
        token_ = test::test_token(state_->config.secret->secret_key, uid_,
                                  {.token_version = std::nullopt, .now_unix = now});
    }
    // Sends a request to the router as this test's user. Without a body argument the request has
    // none, which differs from sending "{}".
    test::TestResponse send(std::string method, std::string target, std::optional<std::string> body = {}) {
        const test::TestUser as{uid_, token_};
        return test::send_as(router_, std::move(method), std::move(target), &as, std::move(body));
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A client acting for this test's user under the ordinary guard, with no allowance for
    // internal addresses. The default credentials u and p give the header value checked in the
    // first test.
    std::unique_ptr<WebdavClient> client(std::string base, std::string user = "u", std::string pass = "p") {
        return std::make_unique<WebdavClient>(*state_->fetch_guard, fetch::FetchCaller::user(CallerId{uid_}),
                                              backup::WebdavClientSettings{base, user, pass, std::chrono::seconds(10)});
    }
    // Drives a coroutine to its end and hands back its result, so the tests can call the
    // asynchronous services in a straight line.
    template <class T>
    T run(Task<T> t) {
        return test_db().run(std::move(t));
    }

    // This and the two atomics are declared before server_, whose handler uses them. Members are
    // destroyed in reverse order, so the server goes first and its handler does not outlive its
    // state.
    DavState dav_;
    // While set, the WebDAV server holds each request (10 s at most).
    std::atomic<bool> hold_{false};
    // Raised before the handler starts to wait, so a test can see that a request has arrived while
    // it is still being held.
    std::atomic<int> arrived_{0};
    FakeHttpServer server_{[this](const FakeRequest& r) {
        ++arrived_;
        for (int i = 0; i < 2000 && hold_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return dav(dav_, r);
    }};
    // Answers 200 to anything, so a request that gets here shows both in the status and in the
    // recorded requests.
    FakeHttpServer evil_{[](const FakeRequest&) { return FakeHttpServer::reply(200, "stolen"); }};
    fs::path root_;
    std::shared_ptr<AppState> state_;
    std::int64_t uid_ = 0;
    http::Router router_;
    std::string token_;
};

TEST_F(UserBackupWebdavTest, FoldersListingsAndCredentials) {
    auto c = client("http://dav.test/dav");
    // One MKCOL goes out per level, from the top down: the empty part between the two slashes is
    // skipped and the space is sent as %20, which leaves a, a/b%20c and a/b%20c/d.
    EXPECT_EQ(run(c->ensure_webdav_dir("a/b c//d")), std::nullopt);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "MKCOL /dav/a");
    EXPECT_EQ(reqs[1].target, "/dav/a/b%20c");
    EXPECT_EQ(reqs[2].target, "/dav/a/b%20c/d");
    // "u:p" in Base64 is dTpw.
    EXPECT_EQ(reqs[0].headers.get("authorization"), "Basic dTpw");

    // x is created and y is refused, so the message names x/y, the level that failed, and not the
    // full path x/y/z.
    dav_.scripted["MKCOL /dav/x/y"] = 409;
    EXPECT_EQ(run(c->ensure_webdav_dir("x/y/z")), "创建目录 x/y 失败（HTTP 409）");

    // A missing folder (404) counts as an empty listing. Other failures, such as the 401 below,
    // come back as the text alternative of the variant.
    EXPECT_TRUE(std::get<std::vector<backup::WebdavEntry>>(run(c->list_webdav_dir("missing"))).empty());
    // Put straight into the fake's tree; the folder /dav/a exists from the ensure_webdav_dir call
    // above.
    dav_.files["/dav/a/f.zip"] = "12345";
    auto listed = std::get<std::vector<backup::WebdavEntry>>(run(c->list_webdav_dir("a")));
    ASSERT_EQ(listed.size(), 1u);  // the folder's own entry is left out
    EXPECT_EQ(listed[0].name, "f.zip");
    EXPECT_EQ(listed[0].size, 5);
    dav_.scripted["PROPFIND /dav/locked"] = 401;
    EXPECT_EQ(std::get<std::string>(run(c->list_webdav_dir("locked"))), "读取目录 locked 失败（HTTP 401）");

    // No user name: no credentials, even with a password.
    auto anon = client("http://dav.test/dav", "", "p");
    run(anon->send_webdav_request("DELETE", "a/f.zip", std::nullopt));
    EXPECT_FALSE(server_.requests().back().headers.get("authorization"));
}

TEST_F(UserBackupWebdavTest, RedirectsAndGuardRefusals) {
    auto c = client("http://dav.test/dav");
    // Followed to another host, without the credentials.
    dav_.redirects["/dav/away"] = "http://evil.test/x";
    // A 200 can only come from evil.test here, since the first fake answers an ordinary PROPFIND
    // with 207 or 404.
    EXPECT_EQ(std::get<int>(run(c->send_webdav_request("PROPFIND", "away", std::nullopt))), 200);
    ASSERT_EQ(evil_.requests().size(), 1u);
    EXPECT_EQ(evil_.requests()[0].method, "PROPFIND");
    EXPECT_FALSE(evil_.requests()[0].headers.get("authorization"));
    // Every hop meets the guard.
    dav_.redirects["/dav/inside"] = "http://10.0.0.1/x";
    // The result holds an int when a server answered, whatever the status, and a text when the
    // exchange itself failed. The text starts with the method and the path as the caller gave
    // them.
    EXPECT_EQ(std::get<std::string>(run(c->send_webdav_request("PROPFIND", "inside", std::nullopt))),
              "PROPFIND inside: 不允许访问内网地址");
    // The address points to itself, so only the client's limit on redirects ends the request.
    dav_.redirects["/dav/loop"] = "http://dav.test/dav/loop";
    EXPECT_EQ(std::get<std::string>(run(c->send_webdav_request("GET", "loop", std::nullopt))),
              "GET loop: too many redirects");

    // The same server and port that dav.test leads to, but named by its address, which the guard
    // refuses. The empty path explains the gap before the colon in the expected text.
    auto refused = client("http://127.0.0.1:" + std::to_string(server_.port()) + "/");
    EXPECT_EQ(std::get<std::string>(run(refused->send_webdav_request("PROPFIND", "", std::nullopt))),
              "PROPFIND : 不允许访问内网地址");
    auto private_net = client("http://10.0.0.1/dav/");
    // The listing passes on the text of the failed request unchanged; only a 404 answer is turned
    // into an empty list.
    EXPECT_EQ(std::get<std::string>(run(private_net->list_webdav_dir("d"))), "PROPFIND d: 不允许访问内网地址");
    // The base URL is one that works, so the refusal comes from the method: a space is not allowed
    // in an HTTP method.
    EXPECT_EQ(std::get<std::string>(run(c->send_webdav_request("BAD METHOD", "p", std::nullopt))),
              "BAD METHOD p: invalid HTTP method");

    // The administrator's list lets a server on the local network through, and nothing else.
    WebdavClient nas(*state_->fetch_guard, fetch::FetchCaller::user(CallerId{uid_}),
                     {"http://127.0.0.1:" + std::to_string(server_.port()) + "/dav", "u", "p", std::chrono::seconds(10)},
                     fetch::InternalAllowance::parse("nas.local, 127.0.0.0/8"));
    EXPECT_EQ(std::get<int>(run(nas.send_webdav_request("MKCOL", "nas", std::nullopt))), 201);
    dav_.redirects["/dav/out"] = "http://10.0.0.1/x";
    EXPECT_EQ(std::get<std::string>(run(nas.send_webdav_request("PROPFIND", "out", std::nullopt))),
              "PROPFIND out: 不允许访问内网地址");
}

TEST_F(UserBackupWebdavTest, RunIsRecordedWithItsHistory) {
    auto& db = test_db();
    // The single note is what gives "notes":1 in the summaries and last_note_count 1 in the row.
    db.insert_note({.user_id = uid_, .title = "n"});
    UserBackupConfigIn settings;
    settings.webdav_url = "http://dav.test/dav";
    settings.webdav_username = "u";
    settings.webdav_password = "p";
    // Fewer than the three runs below, so the last of them has to remove the oldest package.
    settings.keep_count = 2;
    run(save_user_backup_config(*state_, CallerId{uid_}, settings));
    auto factory = webdav_remote_factory(*state_->fetch_guard, fetch::FetchCaller::background());
    for (int i = 0; i < 3; ++i) {
        // Pins the clock to midnight UTC plus i minutes, which makes the file names predictable.
        // They carry the time eight hours ahead of UTC: i = 2 is 00:02 UTC and gives
        // 20240506-080200. Different minutes also keep the three names apart.
        state_->clock.pin(std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(2024),
                                                                            std::chrono::month(5), std::chrono::day(6)}) +
                          std::chrono::minutes(i));
        auto summary = summary_text(run(run_user_backup(*state_, CallerId{uid_}, "manual", factory)));
        // The whole summary is fixed except the size, which depends on how the package was
        // compressed and is matched as digits.
        EXPECT_TRUE(std::regex_match(summary, std::regex(R"(\{"ok":true,"file":"pagelark-user-backup-20240506-080)" +
                                                         std::to_string(i) + R"(00\.zip","size":\d+,"notes":1\})")))
            << summary;
    }
    // The map is sorted by path and the names hold the time, so this is oldest first. With
    // keep_count 2 the package of 080000 is gone and 080100 and 080200 remain.
    std::vector<std::string> kept;
    for (const auto& [p, bytes] : dav_.files) kept.push_back(p);
    EXPECT_EQ(kept, (std::vector<std::string>{"/dav/Pagelark-Backup/pagelark-user-backup-20240506-080100.zip",
                                              "/dav/Pagelark-Backup/pagelark-user-backup-20240506-080200.zip"}));
    auto row = run(load_user_backup_config(*state_, CallerId{uid_}));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->running);
    EXPECT_EQ(row->last_status, "success");
    EXPECT_EQ(row->last_note_count, 1);
    std::string status = record_text<record_style::py>(build_user_backup_status(*row));
    // The newest run leads the history, so the first entry is the one from 08:02, in the same
    // local time as the file name.
    EXPECT_NE(status.find(R"("history":[{"at":"2024-05-06T08:02:00","counts":{)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("notes":1,"ok":true,"size":)"), std::string::npos) << status;

    // A failing server: the run is recorded as failed and the last success stays.
    dav_.scripted["PUT /dav/Pagelark-Backup/pagelark-user-backup-20240506-080200.zip"] = 507;
    auto failed = summary_text(run(run_user_backup(*state_, CallerId{uid_}, "auto", factory)));
    EXPECT_EQ(failed, R"({"ok":false,"error":"上传 Pagelark-Backup/pagelark-user-backup-20240506-080200.zip 失败（HTTP 507）"})");
    row = run(load_user_backup_config(*state_, CallerId{uid_}));
    EXPECT_EQ(row->last_status, "failed");
    // Still the count of the last good run, although last_status has changed to failed and the
    // history entry of the failed run has no counts.
    EXPECT_EQ(row->last_note_count, 1);
    status = record_text<record_style::py>(build_user_backup_status(*row));
    // The failed run is put in front of the good one. Both show 08:02 because the clock has not
    // moved, so the trigger and the error tell them apart.
    EXPECT_NE(status.find(R"("last_counts":null,"history":[{"at":"2024-05-06T08:02:00","counts":null,"error":"上传 )"
                          R"(Pagelark-Backup/pagelark-user-backup-20240506-080200.zip 失败（HTTP 507）","notes":null,)"
                          R"("ok":false,"size":null,"trigger":"auto"},{"at":"2024-05-06T08:02:00","counts":{)"),
              std::string::npos)
        << status;
    // The saved password is the single letter p; the quoted form would appear if the status text
    // held it as a value.
    EXPECT_EQ(status.find("\"p\""), std::string::npos);

    // A flag held by a live run refuses a second one; one left for six hours does not.
    db.run(db.pool().execute("UPDATE user_backups SET running = 1, updated_at = NOW() WHERE user_id = ?", uid_));
    EXPECT_EQ(summary_text(run(run_user_backup(*state_, CallerId{uid_}, "auto", factory))),
              R"({"ok":false,"error":"已有备份任务在运行"})");
    // Seven hours is past the six-hour limit, so the flag is taken as left behind and the new run
    // may start.
    db.run(db.pool().execute(
        "UPDATE user_backups SET running = 1, updated_at = NOW() - INTERVAL 7 HOUR WHERE user_id = ?", uid_));
    // The 507 for this file name has to go first, since the pinned clock makes the run upload to
    // the same path again.
    dav_.scripted.clear();
    EXPECT_TRUE(summary_text(run(run_user_backup(*state_, CallerId{uid_}, "auto", factory))).starts_with(R"({"ok":true,)"));
}

TEST_F(UserBackupWebdavTest, TestFilesAndRestoresFromTheServer) {
    // Nothing is saved yet. The connection test asks for a server address, while the calls that
    // need a stored configuration ask for one to be saved first.
    EXPECT_EQ(send("POST", "/api/user-backup/test", "{}").body, R"({"detail":"请填写 WebDAV 服务器地址"})");
    EXPECT_EQ(send("GET", "/api/user-backup/files").body, R"({"detail":"请先配置并保存 WebDAV 服务器"})");
    EXPECT_EQ(send("POST", "/api/user-backup/restore/preview", R"({"file": null})").body,
              R"({"detail":"请先配置并保存 WebDAV 服务器"})");

    send("PUT", "/api/user-backup/config", R"({"webdav_url": "http://dav.test/dav", "webdav_username": "u",
                                             "webdav_password": "p", "keep_count": 4})");
    // An empty object means the saved settings are tested. The test also creates the backup
    // folder, as the check on dirs shows.
    auto ok = send("POST", "/api/user-backup/test", "{}");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, R"({"detail":"连接成功，备份目录可用","ok":true})");
    EXPECT_TRUE(dav_.dirs.contains("/dav/Pagelark-Backup"));
    // The saved password is not offered to another server.
    EXPECT_EQ(send("POST", "/api/user-backup/test", R"({"webdav_url": "http://evil.test/"})").body,
              R"({"detail":"请填写 WebDAV 密码（坚果云请使用应用密码）"})");
    EXPECT_TRUE(evil_.requests().empty());
    // The probe starts with a PROPFIND on the base folder, so a 401 there is reported as a failed
    // connection.
    dav_.scripted["PROPFIND /dav"] = 401;
    EXPECT_EQ(send("POST", "/api/user-backup/test", "{}").body, R"({"detail":"连接失败：连接失败（HTTP 401）"})");
    dav_.scripted.clear();

    const std::string package = test::zip_bytes({{"notes/900201-a.md", test::note_file(900201, "from dav")},
                                                 {"manifest.json", test::manifest_json()}});
    dav_.files["/dav/Pagelark-Backup/pagelark-user-backup-20240101-000000.zip"] = package;
    // The name is that of a proper backup but the 26 bytes are not a zip, so the file is listed
    // and then refused when it is opened.
    dav_.files["/dav/Pagelark-Backup/pagelark-user-backup-20240102-000000.zip"] = "not a zip, but long enough";
    // Left out of the listing below because its name is not that of a backup package.
    dav_.files["/dav/Pagelark-Backup/notes.txt"] = "x";
    auto files = send("GET", "/api/user-backup/files");
    // The newest name comes first, although the fake lists its files in ascending order.
    EXPECT_EQ(files.body,
              R"({"files":[{"name":"pagelark-user-backup-20240102-000000.zip","is_dir":false,"size":26,"mtime":null},)"
              R"({"name":"pagelark-user-backup-20240101-000000.zip","is_dir":false,"size":)" +
                  std::to_string(package.size()) + R"(,"mtime":null}],"keep_count":4})");

    // The closing brace is left off so that each use can add its own fields before closing the
    // object.
    const std::string good = R"({"file": "pagelark-user-backup-20240101-000000.zip")";
    auto preview = send("POST", "/api/user-backup/restore/preview", good + "}");
    EXPECT_EQ(preview.status, 200) << preview.body;
    EXPECT_NE(preview.body.find(R"("notes_to_add":1,)"), std::string::npos) << preview.body;
    struct Case {
        std::string body;
        std::string answer;
    };
    // Each body is refused for a different reason: a name that is not a backup's, a file that is
    // no zip, a name of the right form that the server answers with 404, a replace without its
    // confirmation, and a mode that fails the pattern because of its capital letter.
    std::vector<Case> refusals{
        {R"({"file": "../etc/passwd"})", R"({"detail":"下载备份包失败：非法的备份文件名"})"},
        {R"({"file": "pagelark-user-backup-20240102-000000.zip"})", R"({"detail":"不是有效的 zip 备份包"})"},
        {R"({"file": "pagelark-user-backup-20240103-000000.zip"})",
         R"({"detail":"下载备份包失败：下载 Pagelark-Backup/pagelark-user-backup-20240103-000000.zip 失败（HTTP 404）"})"},
        {good + R"(, "mode": "replace"})", R"({"detail":"替换当前库需要显式确认（confirm=REPLACE）"})"},
        {good + R"(, "mode": "Merge"})",
         R"({"detail":[{"ctx":{"pattern":"^(merge|copy|replace)$"},"input":"Merge","loc":["body","mode"],)"
         R"("msg":"String should match pattern '^(merge|copy|replace)$'","type":"string_pattern_mismatch"}]})"},
    };
    for (const auto& c : refusals) EXPECT_EQ(send("POST", "/api/user-backup/restore/apply", c.body).body, c.answer) << c.body;
    // No mode is given, and the answer reports "copy". The package holds one note, hence
    // "applied":1.
    auto applied = send("POST", "/api/user-backup/restore/apply", good + R"(, "quarantine": true})");
    EXPECT_EQ(applied.status, 200) << applied.body;
    EXPECT_NE(applied.body.find(R"("applied":1,)"), std::string::npos);
    EXPECT_NE(applied.body.find(R"("mode":"copy")"), std::string::npos);

    // Unlike a restore, a rehearsal of a broken package is a successful request: it answers 200
    // with the verdict "corrupt" and has no diff to show.
    auto rehearsal = send("POST", "/api/user-backup/rehearsal", R"({"file": "pagelark-user-backup-20240102-000000.zip"})");
    EXPECT_EQ(rehearsal.status, 200) << rehearsal.body;
    EXPECT_NE(rehearsal.body.find(R"("verdict":"corrupt")"), std::string::npos);
    EXPECT_EQ(rehearsal.body.find("\"diff\""), std::string::npos);
}

// Requests at once start one run: while it goes on the others are told a
// run is going, as they are once the run has set the user's running flag.
TEST_F(UserBackupWebdavTest, RequestsAtOnceStartOneRun) {
    UserBackupConfigIn settings;
    settings.webdav_url = "http://dav.test/dav";
    settings.webdav_username = "u";
    settings.webdav_password = "p";
    run(save_user_backup_config(*state_, CallerId{uid_}, settings));
    // Set before the requests are sent, so the run that starts is stuck at its first WebDAV
    // request and is still going when the other requests are answered.
    hold_ = true;
    constexpr int kAtOnce = 8;
    std::vector<test::TestResponse> got(kAtOnce);
    {
        // A starting line: each thread counts itself in and spins until all eight are there, so
        // the posts go out as close together as possible.
        std::atomic<int> ready{0};
        std::vector<std::thread> posts;
        for (int i = 0; i < kAtOnce; ++i)
            posts.emplace_back([&, i] {
                ++ready;
                while (ready < kAtOnce) std::this_thread::yield();
                // The vector has its full size beforehand and each thread writes only its own
                // element, so no lock is needed; the results are read after the joins.
                got[static_cast<std::size_t>(i)] = send("POST", "/api/user-backup/run");
            });
        for (auto& t : posts) t.join();
    }
    int started = 0;
    for (const auto& r : got) {
        if (r.status == 200) {
            EXPECT_EQ(r.body, R"({"started":true})");
            ++started;
        } else {
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_EQ(r.body, R"({"detail":"已有备份任务在运行，请稍候"})");
        }
    }
    // One 200 and seven 409 answers, whichever thread came first.
    EXPECT_EQ(started, 1);
    // The post answers before the run has done its work, so the arrival is waited for, up to 1000
    // times 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && arrived_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(arrived_, 0) << "the run reached the WebDAV server";
    // Lets the held request go on; the handler looks at the flag every 5 ms.
    hold_ = false;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = send("GET", "/api/user-backup/status").body.starts_with(R"({"running":false,)");
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    // The bound is free once the run has ended (its place comes back just
    // after the row says so).
    int again = 0;
    // Tries for about a second, as a post may still be refused while the place is being given
    // back. The loop stops at the first 200, so it starts one more run and not several.
    for (int i = 0; i < 100 && again != 200; ++i) {
        again = send("POST", "/api/user-backup/run").status;
        if (again != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(again, 200);
    // Waits for that second run to end, since it still uses the fake server and the fixture's
    // folders, which go away with the test.
    for (int i = 0; i < 1000; ++i) {
        if (send("GET", "/api/user-backup/status").body.starts_with(R"({"running":false,)")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace
}  // namespace pagelark::services::user_backup
