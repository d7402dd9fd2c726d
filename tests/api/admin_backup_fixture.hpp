#pragma once
// The backup console over the assembled router: a backups folder in the
// test's data directory, fake backup scripts run by /bin/sh in place of
// Python, and a fake `docker` first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin_fixture.hpp"
#include "db/db_settings.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "state.hpp"
#include "support/backup_fixtures.hpp"

namespace pagelark::test {

// Records its arguments, working directory and encoding next to itself
// ("<script>.calls"), writes a few lines, then behaves as FAKE_* asks.
inline constexpr const char* kFakeScript = R"SH(#!/bin/sh
{ printf 'argv:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\ncwd: %s\nenc: %s\n' "$(pwd)" "$PYTHONIOENCODING"; } > "$0.calls"
echo "line one"
printf 'crlf line\r\n'
echo "url https://u:hunter22@dav.example/x"
[ -n "$FAKE_SLEEP" ] && sleep "$FAKE_SLEEP"
[ -n "$FAKE_SELF_KILL" ] && kill -9 $$
[ -n "$FAKE_BAD_UTF8" ] && printf '\377\376\n'
exit ${FAKE_EXIT:-0}
)SH";

// FAKE_DOCKER: "running" (the container runs; its environment names the
// password twice, the first empty), "slow" (answers too late), else stopped.
inline constexpr const char* kFakeDocker = R"SH(#!/bin/sh
echo "$@" >> "$(dirname "$0")/docker.calls"
case "$FAKE_DOCKER" in
  running)
    if [ "$2" = "-f" ]; then echo true; exit 0; fi
    printf 'PATH=/usr/bin\nMYSQL_ROOT_PASSWORD=\nMYSQL_ROOT_PASSWORD=second\n'; exit 0 ;;
  running-pw)
    if [ "$2" = "-f" ]; then echo true; exit 0; fi
    printf 'MYSQL_ROOT_PASSWORD=rootpw\n'; exit 0 ;;
  slow) sleep 5; echo true; exit 0 ;;
  *) echo false; exit 1 ;;
esac
)SH";

class BackupConsoleTest : public AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        if (IsSkipped()) return;
        backups_ = root_ / "data" / "backups";
        fs::create_directories(backups_);
        scripts_ = root_ / "backend" / "scripts";
        write_file(scripts_ / "backup_core.py", "");
        for (const char* s : {"backup.py", "drill.py", "offsite_sync.py", "restore.py"})
            write_file(scripts_ / s, kFakeScript, true);
        write_file(root_ / "bin" / "docker", kFakeDocker, true);
        ::setenv("PATH", (root_.string() + "/bin:/usr/bin:/bin").c_str(), 1);
        ::setenv("PLK_BACKUP_PYTHON", "/bin/sh", 1);
        state_->server_backup->jobs.docker_limit = std::chrono::milliseconds(500);
        for (const char* name : kCaseVariables) {
            const char* v = std::getenv(name);
            saved_env_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override {
        if (state_) wait_idle();
        // Cases run alike whether each has its own process or they share one.
        for (std::size_t i = 0; i < saved_env_.size(); ++i) {
            if (saved_env_[i])
                ::setenv(kCaseVariables[i], saved_env_[i]->c_str(), 1);
            else
                ::unsetenv(kCaseVariables[i]);
        }
        AdminTest::TearDown();
    }
    // What cases set for the fake scripts and the restore plan.
    static constexpr const char* kCaseVariables[] = {"FAKE_SLEEP", "FAKE_DOCKER", "MYSQL_ROOT_PASSWORD",
                                                     "BACKUP_PRE_RESTORE_SNAPSHOT"};
    std::vector<std::optional<std::string>> saved_env_;
    void configure(Config& c) override { c.db->database_url = "mysql://root:dbpass99@127.0.0.1:3306/ridizizo"; }

    // Until no job is registered (at most 20 s).
    void wait_idle() {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(state_->server_backup->jobs.mutex);
                if (state_->server_backup->jobs.jobs.empty()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "backup job still registered";
    }
    PyValue last_run(std::string_view kind) {
        PyValue s = services::server_backup::read_backup_state(backups_);
        const PyValue* runs = s.find("last_runs");
        const PyValue* r = runs ? runs->find(kind) : nullptr;
        return r ? *r : PyValue();
    }
    std::string calls(std::string_view script) { return read_file(scripts_ / (std::string(script) + ".calls")); }
    TestResponse post_as_user(const std::string& target, const std::string& body) {
        TestRequest r("POST", target);
        r.json(body);
        return send(r, user_token_);
    }

    fs::path backups_;
    fs::path scripts_;
};

}  // namespace pagelark::test
