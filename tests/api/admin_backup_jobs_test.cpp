// Script jobs of the backup console: run and sync, the restore start, job
// records and logs, the one-job-at-a-time rule, lock files and shutdown.
#include <signal.h>

#include <regex>
#include <thread>

#include "admin_backup_fixture.hpp"
#include "platform/child_process.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/server_backup_state.hpp"

namespace pagelark::test {
namespace {

namespace sb = services::server_backup;

constexpr const char* kBusy = R"({"detail":"已有备份/还原/同步任务在运行，请等它结束"})";

void expect_started(const TestResponse& r, std::string_view kind) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    std::regex form("\\{\"started\":true,\"kind\":\"" + std::string(kind) +
                    "\",\"started_at\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\"\\}");
    EXPECT_TRUE(std::regex_match(r.body, form)) << r.body;
}

class BackupJobs : public BackupConsoleTest {
protected:
    // The child of a running script job once it has been started (at most 5 s).
    std::shared_ptr<platform::ChildProcess> running_child(const std::string& kind) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(state_->server_backup->jobs.mutex);
                auto it = state_->server_backup->jobs.children.find(kind);
                if (it != state_->server_backup->jobs.children.end()) return it->second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
};

TEST_F(BackupJobs, RunAndSyncStartTheirScripts) {
    struct Case {
        const char* route;
        const char* body;
        const char* kind;
        const char* script;
        const char* argv;
    } cases[] = {
        {"/api/admin/backup/run", "{}", "backup", "backup.py", "argv: [--mode] [auto]"},
        {"/api/admin/backup/run", R"({"kind": "backup", "label": "not valid!"})", "backup", "backup.py", "argv: [--mode] [auto]"},
        {"/api/admin/backup/run", R"({"kind": "weekly"})", "weekly", "backup.py", "argv: [--mode] [weekly]"},
        {"/api/admin/backup/run", R"({"kind": "snapshot", "label": "  pre-upgrade_1 "})", "snapshot", "backup.py",
         "argv: [--label] [pre-upgrade_1]"},
        {"/api/admin/backup/run", R"({"kind": "drill"})", "drill", "drill.py", "argv:"},
        {"/api/admin/backup/run", R"({"kind": "sync"})", "sync", "offsite_sync.py", "argv: [--sync]"},
        {"/api/admin/backup/external/sync", R"({"path": "   "})", "sync", "offsite_sync.py", "argv: [--sync]"},
        {"/api/admin/backup/external/sync", R"({"path": "  /mnt/usb copy  "})", "sync", "offsite_sync.py",
         "argv: [--sync] [/mnt/usb copy]"},
    };
    for (const auto& c : cases) {
        auto r = post(c.route, c.body);
        expect_started(r, c.kind);
        wait_idle();
        std::string recorded = calls(c.script);
        EXPECT_EQ(recorded, std::string(c.argv) + "\ncwd: " + (root_ / "backend").string() + "\nenc: utf-8\n") << c.body;
        PyValue rec = last_run(c.kind);
        ASSERT_TRUE(rec.is_obj()) << c.body;
        std::string text = py_json_text(rec, PyJsonStyle::Compact);
        std::regex form(std::string("\\{\"kind\":\"") + c.kind +
                        "\",\"started_at\":\"[^\"]+\",\"finished_at\":\"[^\"]+\",\"exit_code\":0,\"ok\":true,\"log\":\"" +
                        c.kind + "-\\d{8}-\\d{6}\\.log\",\"tail\":\\[\"line one\",\"crlf line\",\"url https://u:\\*\\*\\*@dav.example/x\"\\]\\}");
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        fs::remove(scripts_ / (std::string(c.script) + ".calls"));
    }
    // Records of all kinds sit side by side; the run logs are private.
    PyValue state = sb::read_backup_state(backups_);
    EXPECT_EQ(state.find("last_runs")->size(), 5u);
    for (const auto& e : fs::directory_iterator(backups_ / "run-logs"))
        EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BackupJobs, RefusedRequestsStartNothing) {
    const std::string label_msg = R"({"detail":"快照标签只能包含字母/数字/-/_（1~40 位）"})";
    const std::string kind_msg = R"({"detail":"kind 只支持 backup / weekly / snapshot / drill / sync"})";
    struct Case {
        const char* route;
        std::string body;
        int status;
        std::string detail;  // exact body, or a fragment for 422 lists
    } cases[] = {
        {"/api/admin/backup/run", "", 422, R"("type":"missing")"},
        {"/api/admin/backup/run", R"({"kind": 7, "label": 5})", 422,
         R"({"detail":[{"type":"string_type","loc":["body","kind"],"msg":"Input should be a valid string","input":7},{"type":"string_type","loc":["body","label"],"msg":"Input should be a valid string","input":5}]})"},
        {"/api/admin/backup/run", R"({"kind": null})", 422, R"("input":null)"},
        {"/api/admin/backup/run", R"({"kind": "Backup"})", 422, kind_msg},
        {"/api/admin/backup/run", R"({"kind": " backup"})", 422, kind_msg},
        {"/api/admin/backup/run", R"({"kind": "snapshot"})", 422, label_msg},
        {"/api/admin/backup/run", R"({"kind": "snapshot", "label": "  "})", 422, label_msg},
        {"/api/admin/backup/run", R"({"kind": "snapshot", "label": ")" + std::string(41, 'a') + "\"}", 422, label_msg},
        {"/api/admin/backup/run", R"({"kind": "snapshot", "label": "café"})", 422, label_msg},
        {"/api/admin/backup/run", R"({"kind": "snapshot", "label": "--mode"})", 422, label_msg},
        {"/api/admin/backup/external/sync", R"({"path": "relative/dir"})", 422,
         R"({"detail":"请给出绝对路径（如 E:\\ 或 E:\\Pagelark-Backup）"})"},
        {"/api/admin/backup/external/sync", R"({"path": "--delete-all"})", 422,
         R"({"detail":"请给出绝对路径（如 E:\\ 或 E:\\Pagelark-Backup）"})"},
        {"/api/admin/backup/external/sync", R"({"path": 3})", 422, R"("loc":["body","path"])"},
    };
    for (const auto& c : cases) {
        auto r = post(c.route, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (c.detail.starts_with("{"))
            EXPECT_EQ(r.body, c.detail) << c.body;
        else
            EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.body << " " << r.body;
    }
    EXPECT_FALSE(fs::exists(backups_ / "run-logs"));
    // The administrator check comes before the body; the scripts check before the kind.
    auto user = post_as_user("/api/admin/backup/run", "not json");
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(user.body, R"({"detail":"无后台管理权限"})");
    fs::remove(scripts_ / "backup_core.py");
    fs::create_directories(scripts_ / "backup_core.py");
    for (const char* route : {"/api/admin/backup/run", "/api/admin/backup/external/sync", "/api/admin/backup/restore/precheck"}) {
        auto r = post(route, R"({"kind": "nope", "file": "x"})");
        EXPECT_EQ(r.status, 400) << route;
        EXPECT_EQ(r.body, R"({"detail":"打包版环境没有 scripts/ 脚本，无法在此操作"})");
    }
}

TEST_F(BackupJobs, ExitCodesSignalsAndStartFailures) {
    struct Case {
        const char* env;
        const char* value;
        std::int64_t exit_code;
    } cases[] = {{"FAKE_EXIT", "3", 3}, {"FAKE_SELF_KILL", "1", 128 + SIGKILL}, {"PLK_BACKUP_PYTHON", "/nonexistent/python3", -1}};
    for (const auto& c : cases) {
        std::string before = std::getenv(c.env) ? std::getenv(c.env) : "";
        ::setenv(c.env, c.value, 1);
        expect_started(post("/api/admin/backup/run", R"({"kind": "drill"})"), "drill");
        wait_idle();
        PyValue rec = last_run("drill");
        EXPECT_EQ(rec.find("exit_code")->as_int(), c.exit_code) << c.env;
        EXPECT_FALSE(rec.find("ok")->as_bool());
        if (c.exit_code == -1) {
            const auto& tail = rec.find("tail")->as_arr();
            ASSERT_EQ(tail.size(), 1u);
            EXPECT_TRUE(tail.back().as_str().starts_with("[admin-backup] 启动失败: ")) << tail.back().as_str();
        }
        if (before.empty()) ::unsetenv(c.env); else ::setenv(c.env, before.c_str(), 1);
    }
    ::setenv("FAKE_BAD_UTF8", "1", 1);
    expect_started(post("/api/admin/backup/run", R"({"kind": "drill"})"), "drill");
    wait_idle();
    EXPECT_EQ(last_run("drill").find("tail")->size(), 0u);
}

TEST_F(BackupJobs, OneJobAtATime) {
    ::setenv("FAKE_SLEEP", "2", 1);
    std::vector<std::thread> threads;
    std::vector<TestResponse> answers(20);
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] { answers[i] = post("/api/admin/backup/run", R"({"kind": "weekly"})"); });
    for (auto& t : threads) t.join();
    int started = 0;
    for (const auto& a : answers) {
        if (a.status == 200) {
            ++started;
        } else {
            EXPECT_EQ(a.status, 409);
            EXPECT_EQ(a.body, kBusy);
        }
    }
    EXPECT_EQ(started, 1);
    // The state shows the registered job; every other start is refused meanwhile.
    auto job = sb::read_backup_job_state(state_->server_backup->jobs, backups_, "");
    EXPECT_EQ(job.kind, "weekly");
    EXPECT_TRUE(job.started_at);
    for (const char* route : {"/api/admin/backup/verify", "/api/admin/backup/external/sync"}) {
        auto r = post(route, "{}");
        EXPECT_EQ(r.status, 409) << route;
        EXPECT_EQ(r.body, kBusy);
    }
    wait_idle();
    EXPECT_EQ(last_run("weekly").find("exit_code")->as_int(), 0);
    expect_started(post("/api/admin/backup/run", "{}"), "backup");
}

TEST_F(BackupJobs, ScriptLockFilesCountForHalfAnHour) {
    struct Case {
        const char* file;
        std::int64_t age;
        bool busy;
        const char* kind;
    } cases[] = {{".lock", 1790, true, "unknown"}, {".lock", 1800, false, nullptr}, {".lock", -120, false, nullptr},
                 {".lock-sync", 10, true, "sync"}};
    for (const auto& c : cases) {
        write_file(backups_ / c.file, "");
        set_age(backups_ / c.file, std::chrono::seconds(c.age));
        auto job = sb::read_backup_job_state(state_->server_backup->jobs, backups_, "");
        EXPECT_EQ(job.active, c.busy) << c.file << " " << c.age;
        if (c.kind) EXPECT_EQ(job.kind, c.kind);
        auto r = post("/api/admin/backup/run", "{}");
        EXPECT_EQ(r.status, c.busy ? 409 : 200) << c.file << " " << c.age;
        wait_idle();
        fs::remove(backups_ / c.file);
    }
    // Both fresh: the general lock wins.
    write_file(backups_ / ".lock", "");
    write_file(backups_ / ".lock-sync", "");
    EXPECT_EQ(sb::read_backup_job_state(state_->server_backup->jobs, backups_, "").kind, "unknown");
}

TEST_F(BackupJobs, ShutdownStopsBackupsButNotARestore) {
    ::setenv("FAKE_SLEEP", "30", 1);
    sb::update_backup_state(backups_, {{"last_runs", make_py_object({{"backup", "previous"}})}});
    expect_started(post("/api/admin/backup/run", "{}"), "backup");
    auto child = running_child("backup");
    ASSERT_TRUE(child);
    sb::shutdown_backup_jobs(*state_);
    for (int i = 0; i < 500 && !child->try_exit(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(child->try_exit());
    EXPECT_EQ(child->try_exit()->signal.value_or(0), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(last_run("backup").as_str(), "previous");
    // No new job during the shutdown.
    EXPECT_EQ(post("/api/admin/backup/run", "{}").status, 409);

    // A restore is left running.
    {
        std::lock_guard lock(state_->server_backup->jobs.mutex);
        state_->server_backup->jobs.shutting_down = false;
        state_->server_backup->jobs.jobs.clear();
    }
    {
        auto as_admin = [](AppState& s) -> Task<DetachedWork::Starter> {
            co_return co_await s.detached_work.starter(sb::backup_job_bound());
        };
        Task<DetachedWork::Starter> reading = as_admin(*state_);
        reading.set_owner(OwnerKey::of_user(1));
        sb::start_backup_script_job(state_, sync_wait(std::move(reading)), "restore", "restore.py", {});
    }
    auto restore = running_child("restore");
    ASSERT_TRUE(restore);
    sb::shutdown_backup_jobs(*state_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(restore->try_exit());
    restore->kill_group();
    for (int i = 0; i < 500 && !restore->try_exit(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(state_->server_backup->jobs.mutex);
    state_->server_backup->jobs.jobs.clear();
}

TEST_F(BackupJobs, InterpreterAndScriptsFolder) {
    ::setenv("PLK_BACKUP_PYTHON", "   ", 1);
    EXPECT_EQ(sb::resolve_backup_python(*state_), "python3");
    write_file(root_ / "backend" / "venv" / "bin" / "python3", "", true);
    EXPECT_EQ(sb::resolve_backup_python(*state_), (root_ / "backend" / "venv" / "bin" / "python3").string());
    ::setenv("PLK_BACKUP_PYTHON", " /opt/py ", 1);
    EXPECT_EQ(sb::resolve_backup_python(*state_), " /opt/py ");

    EXPECT_EQ(sb::resolve_backup_scripts_dir(*state_), scripts_);
    ::setenv("PLK_BACKUP_SCRIPTS_DIR", (root_ / "elsewhere").c_str(), 1);
    EXPECT_EQ(sb::resolve_backup_scripts_dir(*state_), root_ / "elsewhere");
    EXPECT_FALSE(sb::backup_scripts_available(*state_));
    ::setenv("PLK_BACKUP_SCRIPTS_DIR", " ", 1);
    EXPECT_TRUE(sb::backup_scripts_available(*state_));
}

}  // namespace
}  // namespace pagelark::test
