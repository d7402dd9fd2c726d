// Work that nobody awaits starts in one way outside the runtime and the I/O
// layer (core/detached_work.hpp), which reads its owner and states its
// bound. A start of another kind compiles and passes every other test; it
// only runs as nobody's, outside every bound, until a flood finds it.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace pagelark
