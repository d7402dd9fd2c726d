#pragma once
// What the feedback board keeps in memory: its two settings (read once),
// the index of the release notes by mentioned item, and the task folders
// being written to the sibling tool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gates.hpp"
#include "services/feedback/feedback_records.hpp"

namespace pagelark {
class Environment;
}

namespace pagelark::services::feedback {

// Feedback id -> every mention, in file order.
using ReleaseIndex = std::map<std::int64_t, std::vector<ReleaseVersionRef>>;

// Parses the release-notes text; empty for anything unreadable.
ReleaseIndex build_release_index(std::string_view text);
// The first mention per version, at most 8.
std::vector<ReleaseVersionRef> release_versions_in(const ReleaseIndex& index, FeedbackId item);

class FeedbackBoard {
public:
    // Read from `env` on first use, then kept.
    std::int64_t create_hourly_limit(const Environment& env);
    std::int32_t adopt_points(const Environment& env);

    // Blocking (file metadata and, on a change, the file): call it on the
    // blocking pool. Never fails.
    std::vector<ReleaseVersionRef> release_versions_for(const std::filesystem::path& path, FeedbackId item);

    // One push at a time per task folder, and how long a push waits for its
    // turn (a push is two calls of at most 20 s each; tests shorten it).
    KeyedGate push_folders;
    std::chrono::milliseconds push_wait = std::chrono::seconds(60);

private:
    std::once_flag limit_once_, points_once_;
    std::int64_t limit_ = 100;
    std::int32_t points_ = 10;

    std::mutex index_mu_;
    std::optional<std::filesystem::path> index_path_;
    std::filesystem::file_time_type index_mtime_{};
    std::shared_ptr<const ReleaseIndex> index_;
};

}  // namespace pagelark::services::feedback
