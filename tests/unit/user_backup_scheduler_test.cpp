/*
 * Drives the backup scheduler's endless loop by hand, with a runtime that records each requested
 * delay and runs a timer only when told to. The injected tick fails once, succeeds once and then
 * throws something the loop does not survive, while a ring buffer sink captures what is logged.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "error.hpp"
#include "services/backup/user_backup_scheduler.hpp"
#include "support/manual_runtime.hpp"

namespace pagelark::services {
namespace {

using namespace std::chrono_literals;

using test::ManualRuntime;

// Thrown by the test's tick to end the otherwise endless loop.
struct StopLoop {};

std::vector<std::string> drain(spdlog::sinks::ringbuffer_sink_mt& sink) {
    std::vector<std::string> out;
    // The payload is a view with a length and no terminating NUL, so both are needed to copy it.
    for (const auto& m : sink.last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
    return out;
}

TEST(UserBackupScheduler, ChecksAtOnceThenPausesAfterEachCheckAndSurvivesErrors) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto& logger = log::get("pagelark_backend::services::user_backup_scheduler");
    // The logger outlives this test, so the sink is popped again at the end.
    logger.sinks().push_back(sink);

    ManualRuntime rt;
    int ticks = 0;
    spawn_user_backup_scheduler(ServerJobKey::at_start_up(), rt, [&]() -> Task<void> {
        ++ticks;
        if (ticks == 1) throw AppError(ErrorKind::Internal, std::string(kInternalMessage));
        if (ticks == 3) throw StopLoop{};
        co_return;
    });

    EXPECT_EQ(ticks, 1) << "the first check runs without waiting";
    ASSERT_EQ(rt.delays.size(), 1u);
    EXPECT_EQ(rt.delays[0], std::chrono::steady_clock::duration(600s));
    auto lines = drain(*sink);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[user-backup] 自动备份调度已启动：每 10 分钟检查一次（按各用户设定的钟点，每天一次，失败后 1 "
              "小时限速重试）");
    EXPECT_EQ(lines[1], "[user-backup] tick 异常（忽略，下轮继续）: 服务器内部错误，请稍后重试");

    // Runs the second tick before returning, so its effects can be checked at once. The next delay
    // is requested only after that tick is done.
    rt.fire_next();
    EXPECT_EQ(ticks, 2);
    ASSERT_EQ(rt.delays.size(), 2u);
    EXPECT_EQ(drain(*sink).size(), 2u) << "a clean check logs nothing";

    rt.fire_next();  // the third tick ends the loop so its frame is freed
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(rt.timers.empty());
    logger.sinks().pop_back();
}

}  // namespace
}  // namespace pagelark::services
