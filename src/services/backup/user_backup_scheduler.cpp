/*
 * Repeats a given check for as long as the server runs, logging a failed round and sleeping before
 * the next. The spawn function hands that endless coroutine to the runtime's detached work.
 */
#include "services/backup/user_backup_scheduler.hpp"

#include <exception>
#include <string>

#include "core/log.hpp"
#include "core/detached_work.hpp"
#include "core/runtime.hpp"
#include "error.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kTarget = "pagelark_backend::services::user_backup_scheduler";

}  // namespace

Task<void> run_user_backup_scheduler(Runtime& rt, UserBackupTick tick, std::chrono::steady_clock::duration pause) {
    auto& logger = log::get(kTarget);
    logger.info("[user-backup] 自动备份调度已启动：每 10 分钟检查一次（按各用户设定的钟点，每天一次，失败后 1 小时限速重试）");
    for (;;) {
        std::string failure;
        bool failed = false;
        try {
            co_await tick();
        } catch (const AppError& e) {
            failed = true;
            // The text is copied out because the exception ends with its handler.
            failure = app_error_to_string(e);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        }
        if (failed) logger.info("[user-backup] tick 异常（忽略，下轮继续）: {}", failure);
        co_await rt.sleep(pause);
    }
}

void spawn_user_backup_scheduler(const ServerJobKey& jobs, Runtime& rt, UserBackupTick tick) {
    // The coroutine takes tick by value and so keeps its own for the life of the loop, but holds
    // rt by reference, so the runtime must outlive it.
    rt.detached_work().start(jobs.job("user backup scheduler"), OwnBound{"one loop, started with the server"},
                             run_user_backup_scheduler(rt, std::move(tick)));
}

}  // namespace pagelark::services
