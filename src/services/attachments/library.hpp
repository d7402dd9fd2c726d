#pragma once
// The attachment library's reports and clean-ups: the storage usage report,
// the orphan clean-up and the unused-image clean-up. Each answers JSON text.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "http/headers.hpp"
#include "services/attachments/int_params.hpp"
#include "services/attachments/user_files.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct CleanupBody {
    bool dry_run = true;
    std::int64_t grace_days = 7;
};

// Throws RejectResponse (422 list, or the body reader's own refusals).
CleanupBody validate_cleanup_body(const http::Headers& headers, std::string_view body);

// Whole days from `from` to `now`, rounded down; 0 when `from` is later.
std::int64_t age_days(WallTime from, WallTime now);

Task<PyValue> get_attachment_usage(AppState& state, CallerId caller, std::int64_t grace_days);
Task<PyValue> cleanup_orphan_attachments(AppState& state, CallerId caller, CleanupBody body);

// `days` already checked to be at least 0.
Task<PyValue> cleanup_unused_images(AppState& state, CallerId caller, std::int64_t days);

// The rows to move: unreferenced, on disk as regular files, old enough.
std::vector<UserFile> select_unused_images(const std::vector<db::UploadedImageRow>& rows, const UploadRefs& refs,
                                           const UploadRefs& versions, WallTime cutoff, WallTime now,
                                           const std::filesystem::path& upload_root);

}  // namespace pagelark::services
