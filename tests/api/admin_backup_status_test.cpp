// The backup console's status page and coverage report, and the short
// backup summary every signed-in user sees.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "admin_backup_fixture.hpp"
#include "core/time.hpp"
#include "path_settings.hpp"
#include "services/server_backup/coverage.hpp"
#include "services/server_backup/coverage_cache.hpp"
#include "services/server_backup/server_backup_state.hpp"

namespace pagelark::test {
namespace {

namespace sb = services::server_backup;

constexpr const char* kSettings[] = {
    "WEBDAV_URL", "WEBDAV_DIR", "BACKUP_KEEP_DAILY", "BACKUP_KEEP_WEEKLY", "BACKUP_HOUR", "BACKUP_SCHEDULER_ENABLED",
    "BACKUP_ALERT_FAILS", "BACKUP_EXTERNAL_DIRS", "BACKUP_USB_STALE_DAYS", "BACKUP_USB_INCLUDE_ENV",
    "BACKUP_INCLUDE_TRASH", "BACKUP_EXTRA_DIRS", "BACKUP_INCLUDE_BRINDLE", "BACKUP_DEFAULT_ASSETS", "BACKUP_ASSETS"};

// Sets the modification time to a Unix time with fraction.
void set_mtime(const fs::path& p, double secs) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(std::floor(secs));
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((secs - std::floor(secs)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// The +08:00 wall text of a Unix time.
std::string cst_text(double secs) {
    return format_datetime(to_cst(std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(secs)))));
}

class BackupStatus : public BackupConsoleTest {
protected:
    void SetUp() override {
        for (const char* s : kSettings) ::unsetenv(s);
        BackupConsoleTest::SetUp();
        if (IsSkipped()) return;
        data_ = root_ / "data";
        state_->server_backup->coverage.clock = [this] { return steady_; };
    }
    void TearDown() override {
        for (const char* s : kSettings) ::unsetenv(s);
        BackupConsoleTest::TearDown();
    }
    // The repository root sits one level down, so the sibling tool's folder
    // lands inside the test's own folder.
    void configure(Config& c) override {
        BackupConsoleTest::configure(c);
        c.paths->repo_root = root_ / "repo" / "server";
    }
    boost::json::object status() {
        // Coverage is not reused between calls unless a test asks for it.
        steady_ += std::chrono::seconds(31);
        auto r = get("/api/admin/backup/status");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        return boost::json::parse(r.body).as_object();
    }
    boost::json::object item(const boost::json::object& s, std::string_view key) {
        for (const auto& i : s.at("coverage").at("items").as_array())
            if (i.at("key").as_string() == key) return i.as_object();
        return {};
    }
    // A full package whose own manifest says when it was made.
    fs::path package(const std::string& name, const std::string& created_at,
                     std::vector<std::pair<std::string, std::string>> entries = {}) {
        entries.insert(entries.begin(), {"pagelark-manifest.json", R"({"created_at":")" + created_at + R"("})"});
        write_zip(backups_ / name, entries);
        return backups_ / name;
    }
    static std::string without_times(std::string body) {
        return std::regex_replace(body, std::regex(R"("generated_at":"[0-9T:-]{19}")"), R"("generated_at":"T")");
    }

    fs::path data_;
    std::chrono::steady_clock::time_point steady_{};
};

TEST_F(BackupStatus, EmptyFolderByteExact) {
    auto r = get("/api/admin/backup/status");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string b = backups_.string(), d = data_.string();
    EXPECT_EQ(without_times(r.body),
              R"({"generated_at":"T","running":{"active":false,"kind":null,"started_at":null,"tail":[]},"alert":{"level":"critical","reasons":["还没有任何成功备份——当前数据没有保护","还没有任何备份"]},"state":{},"latest":null,"backups":[],"totals":{"count":0,"bytes":0,"keep_daily":30,"keep_weekly":12},"offsite":{"enabled":false,"dir":"pagelark-backup","pending":0,"last_uploaded_at":null},"external":{"configured":false,"online":false,"targets":[],"last_sync_at":null,"last_sync_backup":null,"last_seen_at":null,"last_error":null,"synced":false,"stale_days":3,"include_env":false,"reasons":[]},"coverage":{"generated_at":"T","latest_backup":null,"latest_chain":[],"chain_ok":false,"items":[{"key":"db","label":"数据库","path":"MySQL：notebook 库 + brindle 库","category":"database","policy":"required","note":"每次备份整库逻辑导出（ridizizo.sql / brindle.sql）；brindle 失败不阻塞主备份","included":true,"ok":false,"detail":"最近备份 —"},{"key":"uploads","label":"图片与附件","path":"uploads/","category":"user","policy":"required","note":"笔记配图、头像、录音、3D 模型、笔记附件——每日只打包上次扫描后变更的文件，每周一全量","included":true,"ok":false,"files":0,"covered":0,"uncovered":0,"pending":0,"moved":0,"uncovered_sample":[],"detail":"磁盘 0 个文件，最新恢复链覆盖 0 个"},{"key":"ebooks","label":"电子书","path":"ebooks/","category":"user","policy":"required","note":"用户上传的 EPUB / PDF 等书档，与图片同一套增量规则","included":true,"ok":false,"files":0,"covered":0,"uncovered":0,"pending":0,"moved":0,"uncovered_sample":[],"detail":"磁盘 0 个文件，最新恢复链覆盖 0 个"},{"key":"attachment_trash","label":"附件可恢复区","path":"attachment_trash/","category":"user","policy":"default","toggle":"BACKUP_INCLUDE_TRASH","note":"用户删除的附件 30 天内可还原；不备则整库回滚后「可恢复区」里的文件找不回来","included":true,"ok":false,"files":0,"covered":0,"uncovered":0,"pending":0,"moved":0,"uncovered_sample":[],"detail":"磁盘 0 个文件，最新恢复链覆盖 0 个"},{"key":"extra","label":"自定义目录","path":"BACKUP_EXTRA_DIRS","category":"user","policy":"optional","note":"同机 Brindle 的上传图片默认自动纳入（BACKUP_INCLUDE_BRINDLE=0 关闭）；BACKUP_EXTRA_DIRS 可再追加别的目录（分号分隔），按同一套增量规则打包","included":false,"ok":true,"detail":"未配置"},{"key":"config","label":"配置与密钥","path":".env、backend/ssl/","category":"config","policy":"local","note":"单独存为配置快照（backups/config/），不进数据包、不出本机；外接盘副本需 BACKUP_USB_INCLUDE_ENV=1 才带","included":true,"ok":false,"detail":"没有 .env"},{"key":"assets","label":"可再生资源","path":"backend/app/data/audio、frontend/plugin-dist","category":"asset","policy":"default","note":"离线发音包（11 个 .bin，不含按需生成的缓存目录）、插件构建产物：不在 git 里、重做代价高，进了去重资产库（变了才拷）","included":true,"ok":false,"detail":"2 个源，已存 0 B"},{"key":"release","label":"安装包与发版归档","path":"BuildExe/dist、BuildExe/archive","category":"asset","policy":"optional","note":"体积大且可由源码重新构建，默认不备；需要时用 BACKUP_ASSETS 追加","included":false,"ok":true,"detail":"默认不备（可由源码重新构建）"},{"key":"repo","label":"代码仓库","path":"git 远端（本机 Gitea :3000）","category":"asset","policy":"optional","note":"与服务器同机，整机灾难时一起丢：定期 gitea dump 或推送到外部托管，也可把 Gitea 数据目录加进 BACKUP_ASSETS——不在本工具的自动范围内，要你自己动手","included":false,"ok":true,"detail":"不在本工具范围：请自行 gitea dump 或推送到外部托管"},{"key":"mysql-data","label":"MySQL 物理数据目录","path":"容器挂载的宿主机目录","category":"skip","policy":"skip","note":"逻辑导出（ridizizo.sql）已能完整重建，不必拷数据文件；想做冷备份可在停容器时整目录拷贝","included":false,"ok":true,"detail":"无需备份：逻辑导出可完整重建"},{"key":"skip","label":"临时与可再生状态","path":".upload_sessions/ imports/ bookstore_jobs/ backups/ tts-cache/ 日志","category":"skip","policy":"skip","note":"分片上传、导入暂存、下载任务等运行时状态，丢了自动重建","included":false,"ok":true,"detail":"运行时状态，无需备份"}],"uncovered_total":0,"problems":["还没有任何备份"],"ok":true},"chain":{"ok":false,"total":0,"restorable":0,"orphans":[],"latest_chain":[]},"scheduler":{"enabled":true,"hour":3,"scripts_available":false},"maintenance":{"in_progress":false,"pending_restart":false},"last_drill":null,"drill_report":null,"restore_report":null,"last_runs":{},"config":null,"assets":null,"data_dir":")" +
                  d + R"(","backups_dir":")" + b + R"("})");
    EXPECT_EQ(send(TestRequest("GET", "/api/admin/backup/status"), user_token_).status, 403);
    EXPECT_EQ(send(TestRequest("GET", "/api/admin/backup/status"), std::nullopt).status, 401);
}

TEST_F(BackupStatus, PackageListTotalsAndSettings) {
    // A manifest that is an object counts as empty: every package is listed
    // from its own file.
    write_file(backups_ / "backup-manifest.json", R"({"file":"x"})");
    for (int i = 1; i <= 61; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "ridizizo-weekly-2025%02d%02d-030000.zip", 1 + (i - 1) / 28, 1 + (i - 1) % 28);
        char at[32];
        std::snprintf(at, sizeof at, "2025-%02d-%02dT03:00:00", 1 + (i - 1) / 28, 1 + (i - 1) % 28);
        package(name, at);
    }
    auto s = status();
    EXPECT_EQ(s.at("backups").as_array().size(), 60u);
    EXPECT_EQ(s.at("totals").at("count").as_int64(), 61);
    EXPECT_EQ(s.at("latest").at("file").as_string(), "ridizizo-weekly-20250305-030000.zip");
    EXPECT_EQ(s.at("latest"), s.at("backups").at(0));
    EXPECT_GT(s.at("totals").at("bytes").as_int64(), 0);
}

TEST_F(BackupStatus, ManifestEntriesSortingAndOffsite) {
    const char* A = "ridizizo-weekly-20250301-030000.zip";
    const char* B = "ridizizo-weekly-20250302-030000.zip";
    package(A, "2025-03-01T03:00:00");
    package(B, "2025-03-01T03:00:00");
    // B is named by the manifest (once, with its stale members); A comes from
    // its file. Equal times keep manifest entries first; a non-object entry
    // and one without created_at go last. The byte sizes saturate.
    write_file(backups_ / "backup-manifest.json",
               std::string(R"([7,{"file":")") + B +
                   R"(","created_at":"2025-03-01T03:00:00","size_bytes":9223372036854775807,"webdav":{"uploaded":true,"at":"U1"}},)"
                   R"({"file":"gone.zip","size_bytes":"5"}])");
    ::setenv("WEBDAV_URL", " https://dav.example/ ", 1);
    ::setenv("WEBDAV_DIR", "/a/b/", 1);
    ::setenv("BACKUP_SCHEDULER_ENABLED", "false", 1);
    ::setenv("BACKUP_HOUR", "4", 1);
    ::setenv("BACKUP_KEEP_DAILY", "7", 1);
    write_file(backups_ / "drill-report.json", "{}");
    write_file(backups_ / "restore-report.json", R"({"ok":1})");
    write_file(backups_ / "backup-state.json", R"({"last_runs":[],"last_drill":{"status":"pass"},"config":{"a":1},"last_success_at":"")"
                                               R"(})");
    auto s = status();
    std::vector<std::string> order;
    for (const auto& p : s.at("backups").as_array())
        order.push_back(p.is_object() && p.as_object().contains("file") ? std::string(p.at("file").as_string()) : "?");
    EXPECT_EQ(order, (std::vector<std::string>{B, A, "?", "gone.zip"}));
    EXPECT_EQ(boost::json::serialize(s.at("totals")),
              R"({"count":4,"bytes":9223372036854775807,"keep_daily":7,"keep_weekly":12})");
    // Seven newest: only B uploaded.
    EXPECT_EQ(boost::json::serialize(s.at("offsite")), R"({"enabled":true,"dir":"a/b","pending":3,"last_uploaded_at":"U1"})");
    EXPECT_EQ(boost::json::serialize(s.at("scheduler")), R"({"enabled":true,"hour":4,"scripts_available":false})");
    EXPECT_TRUE(s.at("drill_report").is_null());
    EXPECT_EQ(boost::json::serialize(s.at("restore_report")), R"({"ok":1})");
    EXPECT_EQ(boost::json::serialize(s.at("last_runs")), "{}");
    EXPECT_EQ(boost::json::serialize(s.at("last_drill")), R"({"status":"pass"})");
    EXPECT_EQ(boost::json::serialize(s.at("config")), R"({"a":1})");
    EXPECT_EQ(s.at("alert").at("reasons").at(0), "近 7 份备份中有 3 份未上传异地副本");

    ::setenv("WEBDAV_URL", "  ", 1);
    ::setenv("BACKUP_SCHEDULER_ENABLED", "0", 1);
    write_file(backups_ / "drill-report.json", "[]");
    s = status();
    EXPECT_EQ(boost::json::serialize(s.at("offsite")), R"({"enabled":false,"dir":"a/b","pending":0,"last_uploaded_at":"U1"})");
    EXPECT_FALSE(s.at("scheduler").at("enabled").as_bool());
    EXPECT_TRUE(s.at("drill_report").is_null());
}

TEST_F(BackupStatus, MarkersAndScriptsInAlert) {
    write_file(root_ / "repo" / "server" / "backend" / "scripts" / "backup_core.py", "");
    write_file(backups_ / ".restore-in-progress", "");
    auto s = status();
    EXPECT_TRUE(s.at("maintenance").at("in_progress").as_bool());
    EXPECT_FALSE(s.at("maintenance").at("pending_restart").as_bool());
    EXPECT_TRUE(s.at("scheduler").at("scripts_available").as_bool());
    EXPECT_EQ(s.at("alert").at("reasons").as_array().back().as_string(), "数据还原进行中，业务请求暂时返回 503");
    fs::create_directory(backups_ / ".restore-pending-restart");
    s = status();
    EXPECT_TRUE(s.at("maintenance").at("pending_restart").as_bool());
    EXPECT_EQ(s.at("alert").at("reasons").as_array().back(),
              "数据已还原，后端尚在维护态——重启后端（start.bat）后恢复对外服务");
}

TEST_F(BackupStatus, CoverageIsReusedForThirtySeconds) {
    auto first = get("/api/admin/backup/status");
    write_file(data_ / "uploads" / "new.png", "x");
    package("ridizizo-weekly-20250301-030000.zip", "2025-03-01T03:00:00");
    steady_ += std::chrono::seconds(29);
    auto second = boost::json::parse(get("/api/admin/backup/status").body).as_object();
    EXPECT_EQ(boost::json::serialize(second.at("coverage")),
              boost::json::serialize(boost::json::parse(first.body).at("coverage")));
    // The package list is always fresh.
    EXPECT_EQ(second.at("totals").at("count").as_int64(), 1);
    // A clock reading earlier than the stamp still counts as fresh.
    steady_ -= std::chrono::seconds(100);
    EXPECT_TRUE(boost::json::parse(get("/api/admin/backup/status").body).at("coverage").at("latest_backup").is_null());
    steady_ += std::chrono::seconds(100 + 1);
    auto third = boost::json::parse(get("/api/admin/backup/status").body).as_object();
    EXPECT_EQ(third.at("coverage").at("latest_backup"), "ridizizo-weekly-20250301-030000.zip");
}

TEST_F(BackupStatus, FolderCoverageClasses) {
    double now = std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    double t = now - 5400;  // 90 minutes ago: age 1.5
    state_->clock.pin(std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(now))));
    const fs::path up = data_ / "uploads";
    package("ridizizo-weekly-20250301-030000.zip", cst_text(t),
            {{"ridizizo.sql", "dump"}, {"uploads/", ""}, {"uploads/kept.png", "k"}, {"uploads/old/name.png", "n"},
             {"db.sql/x", "ignored"}, {"ebooks/Book.epub", "b"},
             {"files-present.json", R"({"uploads":["lost.png","renamed/name.png","a1","a2","a3","a4","a5"],"ebooks":"x"})"}});
    struct F {
        const char* rel;
        double mtime;
    } files[] = {
        {"kept.png", t - 9999},          // covered
        {"fresh.png", t - 119.9999},     // just past the cut-off: pending
        {"edge.png", t - 120},           // at the cut-off, not in the snapshot: moved
        {"lost.png", t - 9999},          // in the snapshot, not in the chain: uncovered
        {"renamed/name.png", t - 9999},  // uncovered, its name is in the chain: a suspected move
        {"a1", 0}, {"a2", 0}, {"a3", 0}, {"a4", 0}, {"a5", 0},
        {"skip.part", 0}, {"skip.tmp", 0},
    };
    for (const auto& f : files) {
        write_file(up / f.rel, "x");
        set_mtime(up / f.rel, f.mtime);
    }
    write_file(data_ / "ebooks" / "book.epub", "x");
    set_mtime(data_ / "ebooks" / "book.epub", 1000);
    auto s = status();
    auto uploads = item(s, "uploads");
    EXPECT_EQ(boost::json::serialize(uploads.at("uncovered_sample")), R"(["a1","a2","a3","a4","a5"])");
    for (auto [k, v] : {std::pair{"files", 10}, {"covered", 1}, {"uncovered", 7}, {"pending", 2}, {"moved", 1}})
        EXPECT_EQ(uploads.at(k).as_int64(), v) << k;
    EXPECT_EQ(uploads.at("detail").as_string(), "磁盘 10 个文件，最新恢复链覆盖 1 个，2 个待下次备份（含疑似移动/改名 1 个），7 个不在任何一份备份里");
    EXPECT_FALSE(uploads.at("ok").as_bool());
    // Letter case matters; no snapshot list for ebooks: moved.
    auto ebooks = item(s, "ebooks");
    EXPECT_EQ(ebooks.at("moved").as_int64(), 1);
    EXPECT_EQ(ebooks.at("pending").as_int64(), 1);
    EXPECT_TRUE(ebooks.at("ok").as_bool());
    EXPECT_EQ(item(s, "db").at("detail").as_string(), "最近备份 " + cst_text(t) + "（1.5 小时前）");
    EXPECT_EQ(s.at("coverage").at("uncovered_total").as_int64(), 7);
    EXPECT_EQ(boost::json::serialize(s.at("coverage").at("latest_chain")), R"(["ridizizo-weekly-20250301-030000.zip"])");
    auto problems = s.at("coverage").at("problems").as_array();
    EXPECT_EQ(problems.back().as_string(), "7 个文件不在任何一份备份里，其中 1 个疑似移动/改名（旧路径仍在恢复链里，旧版增量没认出来）——点「全量备份」补上（新版增量也会自动补收移动/改名）");
    EXPECT_EQ(s.at("alert").at("level"), "critical");
}

TEST_F(BackupStatus, AgeRoundsHalfToEven) {
    double now = std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    state_->clock.pin(std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(now))));
    package("ridizizo-weekly-20250301-030000.zip", cst_text(now - 900));
    EXPECT_EQ(item(status(), "db").at("detail").as_string(), "最近备份 " + cst_text(now - 900) + "（0.2 小时前）");
}

TEST_F(BackupStatus, SourcesFromSettings) {
    fs::path extra = root_ / "more";
    write_file(extra / "e1", "x");
    write_file(root_ / "repo" / "brindle" / "backend" / "uploads" / "b1", "x");
    ::setenv("BACKUP_EXTRA_DIRS", (extra.string() + ";more=" + extra.string()).c_str(), 1);
    auto s = status();
    EXPECT_EQ(item(s, "extra").at("detail").as_string(), "more：1 个文件；brindle-uploads：1 个文件");
    EXPECT_TRUE(item(s, "extra").at("included").as_bool());
    EXPECT_TRUE(item(s, "attachment_trash").contains("key"));
    ::setenv("BACKUP_INCLUDE_TRASH", "0", 1);
    ::setenv("BACKUP_INCLUDE_BRINDLE", "0", 1);
    ::setenv("BACKUP_EXTRA_DIRS", extra.string().c_str(), 1);
    s = status();
    EXPECT_TRUE(item(s, "attachment_trash").empty());
    EXPECT_EQ(item(s, "extra").at("detail").as_string(), "未配置");
    std::vector<std::string> keys;
    for (const auto& i : s.at("coverage").at("items").as_array()) keys.push_back(std::string(i.at("key").as_string()));
    EXPECT_EQ(keys, (std::vector<std::string>{"db", "uploads", "ebooks", "extra", "config", "assets", "release", "repo",
                                              "mysql-data", "skip"}));
}

TEST_F(BackupStatus, AssetStore) {
    fs::path audio = root_ / "repo" / "server" / "backend" / "app" / "data" / "audio";
    fs::path mine = root_ / "mine";
    for (const char* f : {"same-time", "same-hash", "no-size", "text-size", "changed", "cache/c", "tts-cache/t"})
        write_file(audio / f, "abc");
    write_file(mine / "cache" / "c", "abc");
    auto mtime_ns = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    };
    std::string sha = sha256_hex_of_file(audio / "same-hash");
    write_file(backups_ / "assets-index.json",
               R"({"tts-packs":{"files":{"same-time":{"size":3,"mtime_ns":)" + mtime_ns(audio / "same-time") +
                   R"(},"same-hash":{"size":3,"mtime_ns":1,"sha256":")" + sha + R"("},"no-size":{"mtime_ns":)" +
                   mtime_ns(audio / "no-size") + R"(,"sha256":")" + sha + R"("},"text-size":{"size":"3","mtime_ns":)" +
                   mtime_ns(audio / "text-size") + R"(},"changed":{"size":3,"mtime_ns":1}}}})");
    write_file(backups_ / "backup-state.json", R"({"assets":{"stored_bytes":2048}})");
    ::setenv("BACKUP_ASSETS", ("mine=" + mine.string() + ";" + mine.string()).c_str(), 1);
    auto s = status();
    EXPECT_EQ(item(s, "assets").at("detail").as_string(), "3 个源，已存 2.0 KB，3 个文件有变化待同步");
    EXPECT_FALSE(item(s, "assets").at("ok").as_bool());
    EXPECT_EQ(s.at("coverage").at("problems").as_array().back().as_string(), "资产库有 3 个文件待同步");

    ::setenv("BACKUP_DEFAULT_ASSETS", "0", 1);
    ::unsetenv("BACKUP_ASSETS");
    write_file(backups_ / "backup-state.json", R"({"assets":{"x":1}})");
    s = status();
    EXPECT_EQ(item(s, "assets").at("detail").as_string(), "未配置资产源");
    EXPECT_FALSE(item(s, "assets").at("included").as_bool());
    EXPECT_TRUE(item(s, "assets").at("ok").as_bool());
}

TEST_F(BackupStatus, ConfigSnapshot) {
    fs::path env = root_ / "repo" / "server" / ".env";
    write_file(env, "A=1\n");
    write_file(backups_ / "config" / ".env", "A=1\n");
    EXPECT_EQ(item(status(), "config").at("detail").as_string(), "尚未快照（下次备份时生成，或点「立即备份」）");
    write_file(backups_ / "backup-state.json", R"({"config":{"env_sha256":")" + sha256_hex_of_file(env) + R"("}})");
    auto c = item(status(), "config");
    EXPECT_EQ(c.at("detail").as_string(), ".env 已快照");
    EXPECT_TRUE(c.at("ok").as_bool());
}

class UserBackupSummary : public BackupStatus {
protected:
    TestResponse summary(std::optional<std::string> token) {
        return send(TestRequest("GET", "/api/backup/status"), std::move(token));
    }
};

TEST_F(UserBackupSummary, EmptyAndRefusals) {
    auto r = summary(user_token_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":null,"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})");
    EXPECT_EQ(summary(std::nullopt).status, 401);
    // During a restore the gate refuses it; the console status still answers.
    write_file(backups_ / ".restore-in-progress", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    r = summary(user_token_);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(get("/api/admin/backup/status").status, 200);
}

TEST_F(UserBackupSummary, StatesAndSettings) {
    struct Case {
        const char* state;
        const char* manifest;  // null: none
        const char* url;       // null: unset
        const char* dir;       // null: unset
        const char* expect;
    } cases[] = {
        {"{}", R"([{"webdav":{"uploaded":true}}])", "  ", nullptr,
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":null,"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})"},
        {"{}", R"([{"webdav":{"uploaded":true}}])", "https://dav", nullptr,
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":null,"offsite_dir":"pagelark-backup","offsite_enabled":true,"offsite_ok":true,"today_backed_up":false})"},
        {"{}", R"([{"webdav":{"uploaded":1}},{"webdav":{"uploaded":true}}])", "https://dav", "//x/y//",
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":null,"offsite_dir":"x/y","offsite_enabled":true,"offsite_ok":false,"today_backed_up":false})"},
        {"{}", nullptr, "https://dav", "",
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":null,"offsite_dir":"","offsite_enabled":true,"offsite_ok":false,"today_backed_up":false})"},
        {R"({"external":{"targets":{}}})", nullptr, nullptr, nullptr,
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":null,"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})"},
        {R"({"external":{"targets":{"a":{}},"last_seen_at":""}})", nullptr, nullptr, nullptr,
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":true,"external_ok":false,"last_success_at":null,"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})"},
        {R"({"external":{"last_sync_at":"S"}})", nullptr, nullptr, nullptr,
         R"({"drill_at":null,"drill_status":null,"external_at":"S","external_enabled":true,"external_ok":true,"last_success_at":null,"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})"},
        {R"({"last_backup_file":"b","external":{"last_sync_at":"S","last_sync_backup":"a"}})", nullptr, nullptr, nullptr,
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":true,"external_ok":false,"last_success_at":null,"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})"},
        {R"({"external":"x","last_drill":"pass","last_success_at":{"n":1}})", nullptr, nullptr, nullptr,
         R"({"drill_at":null,"drill_status":null,"external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":{"n":1},"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})"},
        {R"({"last_drill":{"status":"失败","at":5},"last_success_at":null})", nullptr, nullptr, nullptr,
         R"({"drill_at":5,"drill_status":"失败","external_at":null,"external_enabled":false,"external_ok":false,"last_success_at":null,"offsite_dir":null,"offsite_enabled":false,"offsite_ok":false,"today_backed_up":false})"},
    };
    for (const auto& c : cases) {
        write_file(backups_ / "backup-state.json", c.state);
        if (c.manifest)
            write_file(backups_ / "backup-manifest.json", c.manifest);
        else
            fs::remove(backups_ / "backup-manifest.json");
        if (c.url) ::setenv("WEBDAV_URL", c.url, 1); else ::unsetenv("WEBDAV_URL");
        if (c.dir) ::setenv("WEBDAV_DIR", c.dir, 1); else ::unsetenv("WEBDAV_DIR");
        auto r = summary(user_token_);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.expect) << c.state;
    }
}

TEST_F(UserBackupSummary, TodayIsTheChinaDate) {
    write_file(backups_ / "backup-state.json", R"({"last_success_date":"2025-03-02"})");
    auto today = [&] {
        return boost::json::parse(summary(user_token_).body).at("today_backed_up").as_bool();
    };
    using namespace std::chrono;
    // 15:59:59 UTC on the 1st is still the 1st in +08:00; 16:00 is the 2nd.
    state_->clock.pin(sys_days{2025y / March / 1} + 15h + 59min + 59s);
    EXPECT_FALSE(today());
    state_->clock.pin(sys_days{2025y / March / 1} + 16h);
    EXPECT_TRUE(today());
    write_file(backups_ / "backup-state.json", R"({"last_success_date":"2025-03-02T01:00:00"})");
    EXPECT_FALSE(today());
}

}  // namespace
}  // namespace pagelark::test
