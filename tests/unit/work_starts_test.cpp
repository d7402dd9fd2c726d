// Work that nobody awaits starts in one way outside the runtime and the I/O
// layer (core/detached_work.hpp), which reads its owner and states its
// bound. A start of another kind compiles and passes every other test; it
// only runs as nobody's, outside every bound, until a flood finds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/source_scan.hpp"

namespace pagelark {
namespace {

bool is_comment(const std::string& line) {
    const auto at = line.find_first_not_of(" \t");
    return at != std::string::npos && line.compare(at, 2, "//") == 0;
}

TEST(WorkStarts, WorkNobodyAwaitsStartsOnlyThroughTheOneStart) {
    const auto scan = test::names_out_of_place(
        {
            // The coroutine primitive under the runtime.
            {"start_detached(", {}},
            {"detail::Detached", {}},
            // The runtime's start, with or without an owner.
            {".spawn(", {}},
            {"->spawn(", {}},
            {"Runtime::spawn", {}},
            // Asio's own. The tool's socket client awaits what it starts:
            // the awaiting task is resumed with its result.
            {"co_spawn(", {"proxy/ws_client.cpp"}},
            {"asio::detached", {}},
        },
        [](const std::string& file, const std::string& line) {
            return file.starts_with("core/") || file.starts_with("http/") || is_comment(line);
        });
    EXPECT_GT(scan.files, 100u);
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

// Inside core/ and http/ too, the runtime's start is the one start's own: a
// queue, the HTTP client's upload pump or any other helper starts through
// DetachedWork, which reads the owner and says what a task throws.
TEST(WorkStarts, TheRuntimesStartIsTheOneStartsOnly) {
    const std::vector<std::string> own{"core/runtime.hpp", "core/detached_work.cpp"};
    const auto scan = test::names_out_of_place(
        {{".spawn(", own}, {"->spawn(", own}, {"Runtime::spawn", own}},
        [](const std::string&, const std::string& line) { return is_comment(line); });
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

// The server's own jobs are named where the server makes them: at start-up,
// by a scheduler or a supervisor, or by a writer shared by every caller (a
// pool's opener, the session touches, the owed sync marks). A job is made
// only from the key (core/server_job.hpp), which start-up makes once and
// hands down to those alone, and it is not copied out of its holder; a
// shared writer hands out only its wake (core/coalescing_writer.hpp). A file
// on a request's path (a router, the session check, a category change) names
// neither key nor job: a request's work started as a server job would be
// charged to nobody's share.
TEST(WorkStarts, ServerJobsAreNamedOnlyWhereTheServerMakesThem) {
    const auto scan = test::names_out_of_place(
        {
            // The key is made in one place.
            {"ServerJobKey::at_start_up", {"main.cpp", "core/server_job.hpp"}},
            // The key and the jobs it makes stand only in what makes the
            // server's jobs, keeps them, or starts them.
            {"ServerJob",
             {
                 "core/server_job.hpp",
                 "core/detached_work.hpp",
                 "core/detached_work.cpp",
                 "core/coalescing_writer.hpp",
                 "core/coalescing_writer.cpp",
                 "main.cpp",
                 "process.hpp",
                 "state.hpp",
                 "state.cpp",
                 "state_holders.hpp",
                 "db/pool.hpp",
                 "db/pool.cpp",
                 "db/pool_parts.hpp",
                 "services/proxy/py_supervisor.hpp",
                 "services/proxy/py_supervisor.cpp",
                 "services/collab/collab_hub.hpp",
                 "services/collab/collab_hub.cpp",
                 "services/health/monitor_alert.hpp",
                 "services/health/monitor_alert.cpp",
                 "services/backup/user_backup_scheduler.hpp",
                 "services/backup/user_backup_scheduler.cpp",
                 "services/accounts/accounts_holders.cpp",
                 "services/accounts/accounts_state.hpp",
                 "services/accounts/accounts_state.cpp",
                 "services/accounts/session_touches.hpp",
                 "services/accounts/session_touches.cpp",
                 "services/categories/categories_holder.cpp",
                 "services/categories/categories_state.hpp",
                 "services/categories/category_sync_marks.hpp",
                 "services/categories/category_sync_marks.cpp",
             }},
        },
        [](const std::string&, const std::string& line) { return is_comment(line); });
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

}  // namespace
}  // namespace pagelark
