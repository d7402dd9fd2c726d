// The Python supervisor: settings, phases of a real child, restarts with
// back-off, shutdown within its bounds, the kill-on-close job, health.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "config.hpp"
#include "core/record_writer.hpp"
#include "fixtures/peers.hpp"
#include "http/client.hpp"
#include "path_settings.hpp"
#include "services/health/health_status.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "services/proxy/python_settings.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using services::PythonPhase;

// Signal 0 delivers nothing and only tests whether the pid can be signalled. A killed process that
// its parent has not reaped yet still passes that test, so the state letter in /proc has the last
// word.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program name in parentheses, which may itself hold spaces or a
    // closing parenthesis, so the search runs from the end. In "12 (sleep) Z 1" the state stands
    // two characters after the last parenthesis.
    auto close = line.rfind(')');
    // A missing or short line counts as alive. That happens when the process vanishes between the
    // signal test and the read; callers that poll ask again, and then the signal test fails.
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

// What a stop does to a child, without the supervisor: a process in a group
// of its own, killed with its group and reaped. The bound of a stop.
Elapsed kill_alone() {
    const pid_t pid = ::fork();
    // Both sides call setpgid, so the group exists whichever of them runs first. If only the child
    // did it, the parent could signal a group that is not there yet.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // Only the kill and the reaping are timed, not the fork. The negative pid addresses the whole
    // group, and waitpid makes the measure last until the process is really dead.
    return time_of([&] {
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    });
}

// The predicate runs about every 20 ms until it holds or the limit is over, so it may run many
// times and has to be cheap and repeatable.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so that a condition met during the final sleep still
    // counts and a limit of zero still checks once.
    return pred();
}

// ---------------------------------------------------------------- settings

class SupervisorConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps test processes that run side by side out of each other's
        // directories. Only backend is created, without an interpreter in it, and several cases
        // below depend on that.
        root_ = fs::temp_directory_path() / ("plk-sup-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "backend");
        config_.paths->repo_root = root_;
        config_.python->python_fallback_url = "http://127.0.0.1:8003";
    }
    void TearDown() override { fs::remove_all(root_); }
    // The decision has three outcomes: monostate when supervision is off, a string when a setting
    // is refused, and a config when the child can be launched.
    services::SupervisorDecision load(std::map<std::string, std::string, std::less<>> vars) {
        MapEnvironment env;
        env.vars = std::move(vars);
        return services::load_python_supervisor_config(config_, env);
    }
    std::string error_of(std::map<std::string, std::string, std::less<>> vars) {
        auto d = load(std::move(vars));
        auto* e = std::get_if<std::string>(&d);
        // A placeholder instead of an exception, so that a load that unexpectedly succeeds shows
        // up as a readable text mismatch.
        return e ? *e : "<no error>";
    }
    fs::path root_;
    Config config_;
};

TEST_F(SupervisorConfig, SupervisionSwitch) {
    // Case and surrounding blanks do not matter for "1" and "true". PYTHON_CMD is set because the
    // directory holds no interpreter, and without a command the load would end in an error instead
    // of a config.
    for (const char* v : {"1", " True ", "TRUE", "true"}) {
        EXPECT_TRUE(std::holds_alternative<services::PythonSupervisorConfig>(load({{"PYTHON_SUPERVISE", v}, {"PYTHON_CMD", "py"}})))
            << v;
    }
    // Other words switch supervision off silently; they are not reported as errors.
    for (const char* v : {"yes", "on", "2", ""}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(load({{"PYTHON_SUPERVISE", v}}))) << v;
    }
    // Without a fallback URL the unset switch is still fine, but asking for supervision is an
    // error, since there is no back end to supervise.
    config_.python->python_fallback_url.reset();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(load({})));
    EXPECT_EQ(error_of({{"PYTHON_SUPERVISE", "1"}}),
              "PYTHON_SUPERVISE=1 需要 PYTHON_FALLBACK_URL：standalone 模式没有 Python 回退进程可守护");
}

TEST_F(SupervisorConfig, FailuresNameTheSetting) {
    const std::map<std::string, std::string, std::less<>> on = {{"PYTHON_SUPERVISE", "1"}, {"PYTHON_CMD", "py"}};
    // Entries of extra overwrite those of the base map, so a case can replace PYTHON_CMD as well
    // as add a setting.
    auto with = [&](std::map<std::string, std::string, std::less<>> extra) {
        auto v = on;
        for (auto& [k, x] : extra) v[k] = x;
        return v;
    };
    // An empty quoted program loads; starting it fails later.
    auto empty = load(with({{"PYTHON_CMD", "\"\" -x"}}));
    ASSERT_TRUE(std::holds_alternative<services::PythonSupervisorConfig>(empty));
    EXPECT_EQ(std::get<services::PythonSupervisorConfig>(empty).program, "");
    // The message quotes the item that failed and not the whole setting: A=1 parses, novalue has
    // no equals sign.
    EXPECT_EQ(error_of(with({{"PYTHON_ENV", "A=1,novalue"}})), "PYTHON_ENV 应为 KEY=VALUE,KEY=VALUE，无法解析: novalue");
    // The item is quoted untrimmed, hence the two blanks after the colon.
    EXPECT_EQ(error_of(with({{"PYTHON_ENV", " =1"}})), "PYTHON_ENV 里有空的变量名:  =1");
    EXPECT_EQ(error_of(with({{"PYTHON_STARTUP_TIMEOUT_SECS", "-1"}})), "PYTHON_STARTUP_TIMEOUT_SECS 不是整数: -1");
    EXPECT_EQ(error_of(with({{"PYTHON_STARTUP_TIMEOUT_SECS", "1.5"}})), "PYTHON_STARTUP_TIMEOUT_SECS 不是整数: 1.5");
    EXPECT_EQ(error_of(with({{"PYTHON_CWD", (root_ / "nope").string()}})),
              "PYTHON_SUPERVISE=1 的工作目录不存在: " + (root_ / "nope").string() + "（可用 PYTHON_CWD 指定）");
    auto interpreter = (root_ / "backend" / "venv" / "Scripts" / "python.exe").string();
    // With no PYTHON_CMD the interpreter is looked for at a fixed place below the working
    // directory, and the message gives the full path that was tried.
    EXPECT_EQ(error_of({{"PYTHON_SUPERVISE", "1"}}),
              "PYTHON_SUPERVISE=1 但找不到 venv 解释器 " + interpreter + "；也可以用 PYTHON_CMD 指定完整的启动命令");
    // This text does parse as a URL, with localhost taken for the scheme, which leaves no host.
    // The bare number further down does not parse at all, so it gets the other message.
    config_.python->python_fallback_url = "localhost:8003";
    EXPECT_EQ(error_of(on), "PYTHON_FALLBACK_URL 缺少主机名（localhost:8003）");
    config_.python->python_fallback_url = "8003";
    // Only the start is compared, because the rest is the URL parser's own wording.
    EXPECT_EQ(error_of(on).rfind("PYTHON_FALLBACK_URL 无法解析（8003）: ", 0), 0u);
}

TEST_F(SupervisorConfig, DefaultsAndEnvironmentPairs) {
    fs::create_directories(root_ / "backend" / "venv" / "Scripts");
    // An empty file is enough, since loading does not run the interpreter.
    std::ofstream(root_ / "backend" / "venv" / "Scripts" / "python.exe") << "";
    // No port is written, so the scheme decides: https gives 443. The host passed to the child is
    // lower-cased, while the health URL keeps the spelling of the setting.
    config_.python->python_fallback_url = "https://Example.test/prefix";
    // Empty items are skipped, blanks around names and values are trimmed, and the first equals
    // sign splits, so " B = x=y " gives B with the value x=y. A appears twice: the later value
    // wins and takes the later place, which puts A=2 last.
    auto d = load({{"PYTHON_SUPERVISE", "1"},
                   {"PYTHON_ENV", "A=1,, B = x=y ,PYTHONUNBUFFERED=0,A=2"},
                   {"PYTHON_STARTUP_TIMEOUT_SECS", " +1 "}});
    auto* c = std::get_if<services::PythonSupervisorConfig>(&d);
    ASSERT_TRUE(c) << std::get<std::string>(d);
    EXPECT_EQ(c->args, (std::vector<std::string>{"-m", "uvicorn", "app.main:app", "--host", "example.test", "--port", "443"}));
    EXPECT_EQ(c->health_url, "https://Example.test/prefix/api/health");
    EXPECT_EQ(c->working_dir, root_ / "backend");
    // The sign and the blanks are accepted, but a timeout of 1 comes out as 3 seconds.
    EXPECT_EQ(c->startup_timeout, 3s);
    EXPECT_EQ(c->extra_env, (std::vector<std::pair<std::string, std::string>>{
                                {"USER_CACHE_TTL_SECONDS", "0"}, {"PYTHONIOENCODING", "utf-8"}, {"B", "x=y"},
                                {"PYTHONUNBUFFERED", "0"}, {"A", "2"}}));
}

TEST(SplitCommandLine, WindowsRules) {
    struct Case {
        const char* in;
        std::vector<std::string> out;
    };
    // Backslashes are special only in front of a quote. Three and a quote give one backslash and a
    // literal quote; two and a quote give one backslash and open or close a quoted stretch; two
    // before a letter stay two. A pair of quotes is an empty argument, whereas blanks alone yield
    // none, and the wide space U+3000 separates too.
    const Case cases[] = {
        {R"("C:\Program Files\py.exe" -m app)", {R"(C:\Program Files\py.exe)", "-m", "app"}},
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"(a\\"b c")", {R"(a\b c)"}},
        {R"("")", {""}},
        {"  \t ", {}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"(a\\b)", {R"(a\\b)"}},
        {"x\u3000y", {"x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(services::split_command_line(c.in), c.out) << c.in;
}

// The unit is the largest in which the value reaches one, and a fraction has no trailing zeros:
// 1500 ms prints as 1.5s, while 250 ms stays in milliseconds.
TEST(FormatDuration, RustLikeUnits) {
    EXPECT_EQ(services::format_duration(2s), "2s");
    EXPECT_EQ(services::format_duration(1500ms), "1.5s");
    EXPECT_EQ(services::format_duration(250ms), "250ms");
    EXPECT_EQ(services::format_duration(std::chrono::microseconds(12)), "12µs");
    EXPECT_EQ(services::format_duration(std::chrono::nanoseconds(7)), "7ns");
}

// ---------------------------------------------------------------- the running supervisor

class Supervisor : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so no child is left behind. Tests that have already
    // stopped the supervisor stop it a second time here, so a repeated stop has to be harmless.
    void TearDown() override {
        if (handle_) sync_wait(services::stop_python_supervisor(test_runtime(), handle_));
        fs::remove(pid_file_);
    }

    void start(std::vector<std::string> script_args, std::chrono::seconds timeout = 10s) {
        // The health URL names the port before the child exists: it binds the reserved one.
        port_ = reserved_.port();
        services::PythonSupervisorConfig c;
        c.program = kPython;
        c.args = {fixture_path("python_backend.py"), "--port", std::to_string(port_), "--grandchild", pid_file_};
        // The extra arguments choose how the fixture behaves: when it turns healthy, whether it
        // heeds SIGTERM, when it exits.
        c.args.insert(c.args.end(), script_args.begin(), script_args.end());
        c.working_dir = fs::temp_directory_path();
        c.health_url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health";
        c.startup_timeout = timeout;
        auto made = services::create_kill_on_close_job(c, services::build_supervisor_http_client(test_runtime()));
        handle_ = std::get<std::shared_ptr<services::PythonSupervisorHandle>>(made);
        services::spawn_python_supervisor(ServerJobKey::at_start_up(), test_runtime(), handle_);
        // The second call on the same handle must change nothing. A second loop would launch
        // another child and upset the generation counts that the tests compare.
        services::spawn_python_supervisor(ServerJobKey::at_start_up(), test_runtime(), handle_);
    }
    bool phase_is(PythonPhase p, bool healthy = false) {
        // One copy of the status is taken, so phase and health belong to the same moment. Health
        // is compared for Up alone; in other phases the argument is ignored.
        auto s = handle_->status();
        return s.phase == p && (p != PythonPhase::Up || s.healthy == healthy);
    }
    std::pair<pid_t, pid_t> pids() {
        std::ifstream in(pid_file_);
        // A missing or unfinished file leaves zeros, which is why callers check the child's pid
        // before they use it.
        pid_t a = 0, b = 0;
        in >> a >> b;
        return {a, b};
    }

    std::string pid_file_ = (fs::temp_directory_path() / ("plk-sup-pids-" + std::to_string(::getpid()))).string();
    ReservedPort reserved_;
    int port_ = 0;
    std::shared_ptr<services::PythonSupervisorHandle> handle_;
};

TEST_F(Supervisor, HealthyChildIsUpThenStopsWithItsGroup) {
    // The delay of one second keeps the Starting phase open long enough for a poll every 20 ms to
    // see it.
    start({"--health-delay", "1.0", "--ignore-term"});
    EXPECT_TRUE(eventually([&] { return phase_is(PythonPhase::Starting); }, 3s));
    ASSERT_TRUE(eventually([&] { return phase_is(PythonPhase::Up, true); }, 8s));
    EXPECT_EQ(handle_->generation.load(), 1u);
    auto [child, grandchild] = pids();
    ASSERT_GT(child, 0);
    EXPECT_EQ(handle_->child_pid.load(), static_cast<std::uint32_t>(child));
    // Checked before the stop, or its absence afterwards would prove nothing about the group kill.
    EXPECT_TRUE(alive(grandchild));

    std::string health = record_text<record_style::py>(services::health_answer(process_of(*make_state({}, handle_))));
    EXPECT_EQ(health, R"({"python":{"generation":1,"healthy":true,"phase":"up","pid":)" + std::to_string(child) +
                          R"(,"restarts":0},"status":"ok"})");

    // Killed at once, not asked and waited for (it ignores the request).
    const auto alone = kill_alone();
    // The bound comes from the same kill measured on this machine just before, so a slow machine
    // raises both sides.
    const auto took =
        time_of([&] { EXPECT_TRUE(sync_wait(services::stop_python_supervisor(test_runtime(), handle_))); });
    EXPECT_TRUE(at_most_alone_plus(took, alone, 2s)) << "the stop";
    EXPECT_TRUE(phase_is(PythonPhase::Stopped));
    EXPECT_EQ(handle_->child_pid.load(), 0u);
    // Polled, because the grandchild is not reaped by this process and may take a moment to
    // disappear.
    EXPECT_TRUE(eventually([&] { return !alive(child) && !alive(grandchild); }, 3s));
    EXPECT_EQ(handle_->generation.load(), 1u) << "no restart after a stop";
}

TEST_F(Supervisor, UnhealthyChildIsWatchedNotRestarted) {
    // Timed from before the start: the limit of 3 s passes in full.
    const auto t0 = std::chrono::steady_clock::now();
    start({"--health-never"}, 3s);
    // When the startup limit passes without a healthy answer, the phase becomes Up with healthy
    // false, not Down: the process runs, so it is left alone.
    ASSERT_TRUE(eventually([&] { return phase_is(PythonPhase::Up, false); }, 20s));
    EXPECT_TRUE(at_least(std::chrono::steady_clock::now() - t0, 2500ms));
    // Time for a restart to show itself; the generation below would then be 2.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(phase_is(PythonPhase::Up, false));
    EXPECT_EQ(handle_->generation.load(), 1u);
    EXPECT_NE(handle_->child_pid.load(), 0u);
}

TEST_F(Supervisor, CrashingChildRestartsWithGrowingDelay) {
    start({"--exit-after", "0.2", "--exit-code", "3"});
    ASSERT_TRUE(eventually([&] { return handle_->status().phase == PythonPhase::Down; }, 8s));
    // The delay doubles with each crash in a row: 2000 ms after the first, 4000 after the second,
    // 8000 after the third.
    EXPECT_EQ(handle_->status().retry_in_ms, 2000u);
    EXPECT_EQ(handle_->child_pid.load(), 0u);
    ASSERT_TRUE(eventually(
        [&] { return handle_->status().phase == PythonPhase::Down && handle_->status().generation == 2; }, 8s));
    EXPECT_EQ(handle_->status().retry_in_ms, 4000u);
    // Up lasts only about 0.2 s here, so the order is read from the recorded history and not by
    // polling. It is read during the 4 s back-off, before a third Starting can be added.
    auto history = handle_->history();
    std::vector<PythonPhase> phases;
    for (auto& [t, s] : history) phases.push_back(s.phase);
    EXPECT_EQ(phases, (std::vector<PythonPhase>{PythonPhase::Starting, PythonPhase::Up, PythonPhase::Down,
                                                PythonPhase::Starting, PythonPhase::Up, PythonPhase::Down}));
    // A stop at the start of the 8 s back-off is seen after the back-off's
    // first second, which is never cut short; there is no child to end.
    ASSERT_TRUE(eventually(
        [&] { return handle_->status().phase == PythonPhase::Down && handle_->status().generation == 3; }, 20s));
    EXPECT_EQ(handle_->status().retry_in_ms, 8000u);
    const auto took =
        time_of([&] { EXPECT_TRUE(sync_wait(services::stop_python_supervisor(test_runtime(), handle_))); });
    EXPECT_TRUE(at_most_alone_plus(took, 1s, 2s)) << "the stop";
    // Restarts are the generation less one, so three launches give two; a stopped supervisor
    // reports a null pid.
    std::string health = record_text<record_style::py>(services::health_answer(process_of(*make_state({}, handle_))));
    EXPECT_EQ(health, R"({"python":{"generation":3,"healthy":false,"phase":"stopped","pid":null,"restarts":2},)"
                      R"("status":"ok"})");
}

TEST_F(Supervisor, MissingProgramIsAFailedStart) {
    services::PythonSupervisorConfig c;
    c.program = "/nonexistent/python-for-test";
    c.health_url = "http://127.0.0.1:1/api/health";
    handle_ = std::get<std::shared_ptr<services::PythonSupervisorHandle>>(
        services::create_kill_on_close_job(c, services::build_supervisor_http_client(test_runtime())));
    // Before the loop is spawned the generation is 0, and restarts stay at 0 as well.
    EXPECT_EQ(record_text<record_style::py>(services::health_answer(process_of(*make_state({}, handle_)))),
              R"({"python":{"generation":0,"healthy":false,"phase":"stopped","pid":null,"restarts":0},"status":"ok"})");
    services::spawn_python_supervisor(ServerJobKey::at_start_up(), test_runtime(), handle_);
    // A program that cannot be launched is treated like a crash: Down, with the same first delay.
    ASSERT_TRUE(eventually([&] { return handle_->status().phase == PythonPhase::Down; }, 5s));
    EXPECT_EQ(handle_->status().retry_in_ms, 2000u);
    EXPECT_EQ(handle_->child_pid.load(), 0u);
}

TEST_F(Supervisor, StopOfANeverStartedHandleReturnsAtOnce) {
    services::PythonSupervisorConfig c;
    handle_ = std::get<std::shared_ptr<services::PythonSupervisorHandle>>(
        services::create_kill_on_close_job(c, services::build_supervisor_http_client(test_runtime())));
    EXPECT_TRUE(sync_wait(services::stop_python_supervisor(test_runtime(), handle_)));
    EXPECT_TRUE(phase_is(PythonPhase::Stopped));
    // Waiting on a stopped handle gives its reason at once and does not sit out the startup
    // timeout.
    EXPECT_EQ(sync_wait(services::wait_for_python_ready(test_runtime(), handle_)), services::PythonNotReady::Stopped);
}

// Runs in the forked process of the death test. Exit codes 2 and 3 mark a failed assignment and a
// survived SIGKILL; the test expects death by signal, so either one fails it.
[[noreturn]] void die_holding_a_job(const std::string& pid_file) {
    auto job = std::get<std::shared_ptr<platform::ChildJob>>(platform::ChildJob::create());
    platform::ChildSpec launch{kPython,
                             {fixture_path("python_backend.py"), "--port", "0", "--grandchild", pid_file},
                             {},
                             {}};
    auto child = std::get<std::shared_ptr<platform::ChildProcess>>(platform::ChildProcess::start(launch));
    if (job->assign_and_resume(*child)) std::_Exit(2);
    // Waits at most 500 times 20 ms, or 10 s, for the fixture to create the file.
    for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(20ms);
    // The file can exist before both pids are in it. After this pause the process kills itself
    // with a signal that runs no destructors, so no clean-up code of the job can help.
    std::this_thread::sleep_for(200ms);
    ::kill(::getpid(), SIGKILL);
    std::_Exit(3);
}

// The job kills its processes when the server process dies abruptly.
TEST(ChildJob, GroupDiesWithTheServerProcess) {
    const std::string pid_file = (fs::temp_directory_path() / ("plk-job-" + std::to_string(::getpid()))).string();
    // A leftover file would end the wait in the forked process too early and supply old pids.
    fs::remove(pid_file);
    EXPECT_EXIT(die_holding_a_job(pid_file), ::testing::KilledBySignal(SIGKILL), "");
    std::ifstream in(pid_file);
    pid_t child = 0, grandchild = 0;
    in >> child >> grandchild;
    // A pid of 0 must not go further: kill would take it for the caller's own process group.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(eventually([&] { return !alive(child) && !alive(grandchild); }, 5s));
    fs::remove(pid_file);
}

}  // namespace
}  // namespace pagelark::test
