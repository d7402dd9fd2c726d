#pragma once
// Handing a feedback item to the sibling tool Brindle as one task of its
// folder list: read the list, add the task unless its marker is there,
// write the list back, mark the item "processing".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
class Environment;
class Event;
}

namespace pagelark::services::feedback {

std::string brindle_task_marker(std::int64_t id);
// The task text; screenshot lines only for image URLs that are plain
// upload paths, numbered over those.
std::string build_brindle_task_text(const db::FeedbackRow& row, std::string_view author,
                                    const std::vector<std::string>& subtasks, const std::filesystem::path& data_dir);
// BRINDLE_TASK_FOLDER, else the repository root's parent.
std::string brindle_task_folder(const Environment& env, const std::filesystem::path& repo_root);

// `token` is sent as X-Token when not empty (the caller has checked it is
// a valid header value).
// The answer (to_py).
struct BrindlePushOut {
    bool ok = true, duplicate = false;
    std::optional<std::string> brindle_item_id;
    std::string folder, status, message;
};
PAGELARK_RECORD(BrindlePushOut, ok, duplicate, brindle_item_id, folder, status, message)
// Waits for the folder's turn until `gone` (the client has left: nothing is
// pushed) or the board's push wait passes (503).
Task<BrindlePushOut> push_feedback_to_brindle(AppState& state, FeedbackId item, std::string token, const Event* gone);

}  // namespace pagelark::services::feedback
