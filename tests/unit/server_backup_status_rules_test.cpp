// Rules behind the backup console's status page: loose integers, alert
// rules, the external-drive summary, the source table and the folder walk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/coverage.hpp"
#include "services/server_backup/status_report.hpp"

namespace pagelark::services::server_backup {
namespace {

PyValue json(std::string_view text) {
    auto p = parse_py_json(text);
    EXPECT_TRUE(p.ok()) << text;
    return p.value;
}

// A +08:00 time text `secs` seconds ago.
std::string ago(std::int64_t secs) {
    return format_datetime(to_cst(std::chrono::system_clock::now() - std::chrono::seconds(secs)));
}

TEST(BackupPyValueAsInt, Table) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        PyValue v;
        std::int64_t expect;
    } cases[] = {
        {PyValue(true), 1},        {PyValue(false), 0},          {PyValue(7), 7},
        {PyValue(2.9), 2},         {PyValue(-2.9), -2},          {PyValue("3"), 3},
        {PyValue("3 "), 0},        {PyValue(" 3"), 0},           {PyValue("-4.5e1"), -45},
        {PyValue("0x10"), 0},      {PyValue("inf"), max},        {PyValue("-Infinity"), min},
        {PyValue("NaN"), 0},       {PyValue(std::nan("")), 0},   {PyValue(1e300), max},
        {PyValue::big("99999999999999999999"), max},             {PyValue(max), max},
        {PyValue(".5"), 0},        {PyValue("5."), 5},           {PyValue("1e"), 0},
        {PyValue(), 0},            {PyValue::array({1}), 0},     {PyValue::object(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(py_value_as_int(c.v), c.expect) << py_value_to_str(c.v);
}

TEST(BackupAlertRules, Table) {
    const std::string fresh_ok = ago(3600);
    struct Case {
        std::string state;
        std::vector<std::string> orphans;
        bool offsite;
        std::int64_t pending;
        std::vector<std::string> external;
        std::vector<std::string> coverage_problems;
        bool in_progress, pending_restart;
        const char* limit;  // BACKUP_ALERT_FAILS, null: unset
        std::string level;
        std::vector<std::string> reasons;
    };
    auto ok_state = [&](std::string extra) {
        return "{\"last_success_at\":\"" + fresh_ok + "\"" + (extra.empty() ? "" : "," + extra) + "}";
    };
    std::vector<Case> cases = {
        {"{}", {}, false, 0, {}, {}, false, false, nullptr, "critical", {"还没有任何成功备份——当前数据没有保护"}},
        {ok_state(""), {}, false, 0, {}, {}, false, false, nullptr, "ok", {}},
        {ok_state(R"("consecutive_failures":2,"last_error":"disk full")"), {}, false, 0, {}, {}, false, false,
         nullptr, "critical", {"备份连续失败 2 次：disk full"}},
        {ok_state(R"("consecutive_failures":"3")"), {}, false, 0, {}, {}, false, false, nullptr, "critical",
         {"备份连续失败 3 次：原因未知"}},
        {ok_state(R"("consecutive_failures":"3 ")"), {}, false, 0, {}, {}, false, false, nullptr, "ok", {}},
        {ok_state(R"("consecutive_failures":2.9,"last_error":"")"), {}, false, 0, {}, {}, false, false, nullptr,
         "critical", {"备份连续失败 2 次：原因未知"}},
        {ok_state(R"("consecutive_failures":true)"), {}, false, 0, {}, {}, false, false, "1", "critical",
         {"备份连续失败 1 次：原因未知"}},
        {ok_state(""), {}, false, 0, {}, {}, false, false, "0", "critical", {"备份连续失败 0 次：原因未知"}},
        {ok_state(R"("consecutive_failures":1)"), {}, false, 0, {}, {}, false, false, "x", "ok", {}},
        {"{\"last_success_at\":\"" + ago(172801) + "\"}", {}, false, 0, {}, {}, false, false, nullptr, "critical",
         {"最近成功备份已是 2 天前，超出 RPO < 24 小时目标"}},
        {"{\"last_success_at\":\"" + ago(172740) + "\"}", {}, false, 0, {}, {}, false, false, nullptr, "ok", {}},
        {"{\"last_success_at\":\"" + ago(-86400 * 5) + "\"}", {}, false, 0, {}, {}, false, false, nullptr, "ok", {}},
        // An empty text counts as a recorded success for the off-site rule.
        {R"({"last_success_at":""})", {}, true, 2, {}, {}, false, false, nullptr, "warn",
         {"近 7 份备份中有 2 份未上传异地副本"}},
        {"{}", {}, true, 2, {}, {}, false, false, nullptr, "critical", {"还没有任何成功备份——当前数据没有保护"}},
        {ok_state(""), {}, false, 2, {}, {}, false, false, nullptr, "ok", {}},
        {ok_state(""), {"a.zip", "b.zip", "c.zip", "d.zip", "e.zip"}, false, 0, {}, {}, false, false,
         nullptr, "critical", {"5 份数据包缺全量底座，无法恢复：a.zip, b.zip, c.zip"}},
        {ok_state(""), {}, false, 0, {"盘 A", "盘 A"}, {}, false, false, nullptr, "warn", {"盘 A"}},
        {ok_state(""), {}, false, 0, {}, {"还没有任何备份", "3 个文件不在任何一份备份里", "还没有任何备份"},
         false, false, nullptr, "critical", {"还没有任何备份", "3 个文件不在任何一份备份里"}},
        {ok_state(R"("aux_errors":{"config":"denied","assets":null,"x":[1]})"), {}, false, 0, {}, {}, false,
         false, nullptr, "warn", {"配置快照同步出错：denied", "资产库同步出错：None", "资产库同步出错：[1]"}},
        {ok_state(R"("last_drill":{"status":"pass"})"), {}, false, 0, {}, {}, false, false, nullptr, "ok", {}},
        {ok_state(R"("last_drill":{"status":"fail","at":"2025-03-01T03:00:00"})"), {}, false, 0, {}, {}, false,
         false, nullptr, "warn", {"上次恢复演练未通过（2025-03-01T03:00:00）"}},
        {ok_state(R"("last_drill":true)"), {}, false, 0, {}, {}, false, false, nullptr, "warn",
         {"上次恢复演练未通过（None）"}},
        {ok_state(R"("last_drill":[])"), {}, false, 0, {}, {}, false, false, nullptr, "ok", {}},
        {ok_state(""), {}, false, 0, {}, {}, true, true, nullptr, "warn",
         {"数据已还原，后端尚在维护态——重启后端（start.bat）后恢复对外服务"}},
        {ok_state(""), {}, false, 0, {}, {}, true, false, nullptr, "warn", {"数据还原进行中，业务请求暂时返回 503"}},
    };
    for (const auto& c : cases) {
        if (c.limit)
            ::setenv("BACKUP_ALERT_FAILS", c.limit, 1);
        else
            ::unsetenv("BACKUP_ALERT_FAILS");
        PyValue state = json(c.state);
        BackupCoverageReport cov;
        cov.problems = c.coverage_problems;
        BackupChainSummary chain;
        chain.orphans = c.orphans;
        BackupAlert a = evaluate_backup_alert({state, chain, c.offsite, c.pending, c.external, cov, c.in_progress, c.pending_restart});
        EXPECT_EQ(a.level, c.level) << c.state;
        EXPECT_EQ(a.reasons, c.reasons) << c.state;
    }
    ::unsetenv("BACKUP_ALERT_FAILS");
}

TEST(BackupAlertRules, LevelOnlyRises) {
    BackupAlert a;
    push_alert_reason("x", "critical", a);
    push_alert_reason("y", "warn", a);
    push_alert_reason("x", "warn", a);
    EXPECT_EQ(a.level, "critical");
    EXPECT_EQ(a.reasons, (std::vector<std::string>{"x", "y"}));
}

class ExternalSummary : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("plk-ext-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "drive");
        std::ofstream(dir_ / "drive" / std::string(kDriveIdentityFile)) << "{}";
        for (const char* v : {"BACKUP_EXTERNAL_DIRS", "BACKUP_USB_STALE_DAYS", "BACKUP_USB_INCLUDE_ENV"}) ::unsetenv(v);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ExternalSummary, Table) {
    const std::string drive = (dir_ / "drive").string();
    const std::string gone = (dir_ / "gone").string();
    const std::string day1 = ago(86400), day4 = ago(4 * 86400);
    std::string long_error(500, 'e');
    struct Case {
        std::string state;
        const char* dirs;  // BACKUP_EXTERNAL_DIRS
        bool configured, online, synced;
        std::vector<std::string> reasons;
    } cases[] = {
        {"{}", nullptr, false, false, false, {}},
        {"{}", "/mnt/x", true, false, false, {"备份盘已初始化但还从未同步成功——把它插上"}},
        {"{}", " ; ", true, false, false, {"备份盘已初始化但还从未同步成功——把它插上"}},
        {R"({"external":{"last_sync_at":")" + day4 + R"("}})", nullptr, true, false, true,
         {"外接盘副本已 4 天没更新——把备份盘插上"}},
        {R"({"last_backup_file":"b.zip","external":{"last_sync_at":")" + day4 + R"(","last_sync_backup":"a.zip"}})",
         nullptr, true, false, false, {"外接盘副本已 4 天没更新——把备份盘插上"}},
        {R"({"last_backup_file":"b.zip","external":{"last_sync_at":")" + day1 + R"(","last_sync_backup":"a.zip","targets":{"k":{"path":")" +
             drive + R"("}}}})",
         nullptr, true, true, false, {"备份盘在线，最新备份待同步"}},
        {R"({"last_backup_file":"b.zip","external":{"last_sync_at":")" + day1 + R"(","last_sync_backup":"a.zip","targets":{"k":{"path":")" +
             gone + R"("}}}})",
         nullptr, true, false, false, {"最新备份还没同步到外接盘——把备份盘插上"}},
        {R"({"last_backup_file":"b.zip","external":{"last_sync_at":")" + day1 + R"(","last_sync_backup":"b.zip"}})",
         nullptr, true, false, true, {}},
        {R"({"external":{"last_sync_at":")" + day1 + R"("}})", nullptr, true, false, true, {}},
        {R"({"external":{"last_sync_at":5}})", nullptr, true, false, true, {}},
        {R"({"external":{"last_sync_at":")" + day1 + R"(","last_error":")" + long_error + R"("}})", nullptr, true, false,
         true, {"上次同步出错：" + long_error.substr(0, 160)}},
    };
    for (const auto& c : cases) {
        if (c.dirs)
            ::setenv("BACKUP_EXTERNAL_DIRS", c.dirs, 1);
        else
            ::unsetenv("BACKUP_EXTERNAL_DIRS");
        auto s = summarize_external_backup(json(c.state));
        EXPECT_EQ(s.configured, c.configured) << c.state;
        EXPECT_EQ(s.online, c.online) << c.state;
        EXPECT_EQ(s.synced, c.synced) << c.state;
        EXPECT_EQ(s.reasons, c.reasons) << c.state;
    }
}

TEST_F(ExternalSummary, EmptyRecordAndTargetsShape) {
    EXPECT_EQ(record_text<record_style::py>(summarize_external_backup(json("{}"))),
              R"({"configured":false,"online":false,"targets":[],"last_sync_at":null,"last_sync_backup":null,"last_seen_at":null,"last_error":null,"synced":false,"stale_days":3,"include_env":false,"reasons":[]})");
    ::setenv("BACKUP_USB_INCLUDE_ENV", "true", 1);
    ::setenv("BACKUP_USB_STALE_DAYS", "9", 1);
    // A stale "online" from the script is replaced in place; targets without
    // a path are not online; non-objects stay as they are.
    const std::string drive = (dir_ / "drive").string();
    auto s = summarize_external_backup(json(R"({"external":{"targets":{"a":{"online":true,"path":")" +
                                               (dir_ / "gone").string() + R"("},"b":{"path":""},"c":7,"d":{"path":")" +
                                               drive + R"(","x":1}}}})"));
    EXPECT_EQ(record_text<record_style::py>(s.targets),
              R"([{"online":false,"path":")" + (dir_ / "gone").string() + R"("},{"path":"","online":false},7,{"path":")" +
                  drive + R"(","x":1,"online":true}])");
    EXPECT_TRUE(s.online);
    EXPECT_FALSE(s.include_env);
    EXPECT_EQ(s.stale_days, 9);
    ::setenv("BACKUP_USB_INCLUDE_ENV", "1", 1);
    EXPECT_TRUE(summarize_external_backup(json("{}")).include_env);
    ::unsetenv("BACKUP_USB_INCLUDE_ENV");
    ::unsetenv("BACKUP_USB_STALE_DAYS");
}

TEST(BackupSourceTable, RowsAndMerging) {
    EXPECT_EQ(py_json_text(describe_backup_source("attachment_trash", {}), PyJsonStyle::Compact),
              R"({"key":"attachment_trash","label":"附件可恢复区","path":"attachment_trash/","category":"user","policy":"default","toggle":"BACKUP_INCLUDE_TRASH","note":"用户删除的附件 30 天内可还原；不备则整库回滚后「可恢复区」里的文件找不回来"})");
    EXPECT_EQ(py_json_text(describe_backup_source("Uploads", {{"x", 1}}), PyJsonStyle::Compact),
              R"({"key":"skip","label":"临时与可再生状态","path":".upload_sessions/ imports/ bookstore_jobs/ backups/ tts-cache/ 日志","category":"skip","policy":"skip","note":"分片上传、导入暂存、下载任务等运行时状态，丢了自动重建","x":1})");
    PyValue merged = describe_backup_source("db", {{"ok", 1}, {"key", "k"}, {"ok", 2}, {"note", "n"}});
    EXPECT_EQ(py_json_text(merged, PyJsonStyle::Compact),
              R"({"key":"k","label":"数据库","path":"MySQL：notebook 库 + brindle 库","category":"database","policy":"required","note":"n","ok":2})");
    for (const char* key : {"db", "mysql-data", "repo", "extra", "assets", "skip", "ebooks", "uploads", "config", "release"}) {
        PyValue row = describe_backup_source(key, {});
        EXPECT_EQ(row.find("key")->as_str(), key);
        EXPECT_EQ(row.size(), 6u) << key;
    }
}

TEST(BackupSourceWalk, FiltersSortsAndStopsAtLoops) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("plk-walk-" + std::to_string(::getpid()));
    fs::create_directories(root / "b" / "deep");
    for (const char* f : {"z.png", "a.part", "b/deep/x.tmp", "b/deep/X.TMP", "b/Y.PART", "b/c.png", "a.partial"})
        std::ofstream(root / f) << "x";
    fs::create_directory_symlink(root, root / "b" / "deep" / "loop");
    fs::create_symlink(root / "z.png", root / "b" / "link.png");
    fs::create_symlink(root / "nowhere", root / "dangling");
    std::vector<std::string> rels;
    for (const auto& f : list_backup_source_files(root)) rels.push_back(f.rel);
    EXPECT_EQ(rels, (std::vector<std::string>{"a.partial", "b/Y.PART", "b/c.png", "b/deep/X.TMP", "b/link.png", "z.png"}));
    EXPECT_TRUE(list_backup_source_files(root / "z.png").empty());
    EXPECT_TRUE(list_backup_source_files(root / "missing").empty());
    fs::remove_all(root);
}

}  // namespace
}  // namespace pagelark::services::server_backup
