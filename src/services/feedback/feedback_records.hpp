#pragma once
// The feedback board's spine: the JSON form of an item and its nested
// records, the item reader, the rules of the board's request reading (422
// answers with one plain message each) and its notifications.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::feedback {

using db::FeedbackRow;

inline constexpr std::int64_t kIdOutOfRange = 9223372036854775807;

struct FeedbackRefRow {
    std::int64_t id = 0;
    std::string kind;
    std::string value;
    std::optional<std::string> note;
    std::optional<std::int64_t> subtask_id;
    db::OptTime created_at;
};
PAGELARK_RECORD(FeedbackRefRow, id, kind, value, note, subtask_id, created_at)

// An item or a subtask by its id, content and status.
using FeedbackBrief = db::MergedFeedbackRow;

struct FeedbackSubtaskRow : FeedbackBrief {
    db::OptTime created_at;
};
PAGELARK_DERIVED_RECORD(FeedbackSubtaskRow, FeedbackBrief, created_at)

struct ReleaseVersionRef {
    std::string version;
    std::string date;
    std::string snippet;
};
PAGELARK_RECORD(ReleaseVersionRef, version, date, snippet)

struct FeedbackSubtaskOut : FeedbackBrief {
    std::vector<FeedbackRefRow> refs;
    db::OptTime created_at;
};
PAGELARK_DERIVED_RECORD(FeedbackSubtaskOut, FeedbackBrief, refs, created_at)

struct SubtaskCounts {
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::int64_t verifying = 0;
};

struct FeedbackOut {
    FeedbackRow row;
    std::string username;
    std::int64_t like_count = 0;
    bool liked_by_me = false;
    bool points_awarded = false;
    std::optional<FeedbackBrief> merged_into;
    std::vector<FeedbackBrief> merged_sources;
    SubtaskCounts counts;
    std::vector<FeedbackSubtaskOut> subtasks;
    std::vector<FeedbackRefRow> refs;
    std::vector<ReleaseVersionRef> release_versions;
};

// "delivered", "partial", "verifying" or none.
std::optional<std::string_view> delivery_summary(const SubtaskCounts& c) noexcept;

// The string elements of a stored JSON array; [] for anything else.
std::vector<std::string> parse_image_urls(const std::optional<std::string>& text);
// "/uploads/" and one file name of ASCII letters, digits, "_", "." or "-".
bool is_upload_path(std::string_view s);

FeedbackOut feedback_row_to_out(FeedbackRow row, std::string username, std::int64_t like_count, bool liked_by_me,
                                bool points_awarded);
FeedbackBrief feedback_brief(std::int64_t id, std::string content, std::string status);

// An item as answered (to_py): the row with its defaults filled in, and
// what was gathered for it.
struct FeedbackItemOut {
    std::int64_t id = 0, user_id = 0;
    std::string username, content;
    std::vector<std::string> image_urls;
    std::optional<std::string> env_info;
    std::string category, status;
    std::optional<std::string> admin_reply;
    db::OptTime replied_at;
    bool pinned = false;
    std::int64_t like_count = 0;
    bool liked_by_me = false, points_awarded = false;
    std::optional<std::string> roadmap_stage, roadmap_note;
    db::OptTime roadmap_updated_at;
    std::optional<std::int64_t> merged_into_id;
    db::OptTime merged_at;
    std::optional<FeedbackBrief> merged_into;
    std::vector<FeedbackBrief> merged_sources;
    std::int64_t subtask_total = 0, subtask_done = 0, subtask_verifying = 0;
    std::optional<std::string> delivery;
    std::vector<FeedbackSubtaskOut> subtasks;
    std::vector<FeedbackRefRow> refs;
    std::vector<ReleaseVersionRef> release_versions;
    db::OptTime created_at;
};
PAGELARK_RECORD(FeedbackItemOut, id, user_id, username, content, image_urls, env_info, category, status, admin_reply,
                replied_at, pinned, like_count, liked_by_me, points_awarded, roadmap_stage, roadmap_note,
                roadmap_updated_at, merged_into_id, merged_at, merged_into, merged_sources, subtask_total, subtask_done,
                subtask_verifying, delivery, subtasks, refs, release_versions, created_at)
FeedbackItemOut feedback_item_out(const FeedbackOut& f);

// ---- request reading --------------------------------------------------

// The board's requests are read by the Python back end's readers
// (core/py_fields.hpp) by the board's rules: the first refused check alone
// is the answer, 422 {"detail": "<message>"} (not an issue list); integers
// written as text may group digits before a point too ("1_000.0"); a
// non-finite number is a fraction; a boolean that is a whole number other
// than 0 and 1 is one that cannot be read, a fraction the wrong type.
struct BoardBody {
    static constexpr PyRules kRules{.int_text = IntText::lax_grouped,
                                    .finite_number = false,
                                    .bool_type = BoolType::fraction,
                                    .answer = IssueAnswer::first_msg};
    // The body as one JSON object: "Field required" when empty, "JSON decode
    // error", "Input should be a valid dictionary or object to extract
    // fields from" for another value or media type (no Content-Type is JSON).
    static PyValue document(const PyBodyText& body);
};
inline constexpr PyRules kBoardRules = BoardBody::kRules;

// An id read from the board's requests: one outside 64 bits names no row.
std::int64_t board_id_value(Int128 v) noexcept;

std::optional<std::string> clip_optional_text(std::string_view text, std::size_t max);

// Integer setting: trimmed, optional sign, ASCII digits; else the default.
std::int64_t feedback_create_hourly_limit(std::optional<std::string_view> raw);
std::int32_t feedback_adopt_points(std::optional<std::string_view> raw);

// ---- reads and notifications -------------------------------------------

inline constexpr std::string_view kFeedbackColumns =
    "f.id, f.user_id, f.content, f.category, f.status, f.admin_reply, f.replied_at, f.pinned, f.image_urls, "
    "f.env_info, f.roadmap_stage, f.roadmap_note, f.roadmap_updated_at, f.merged_into_id, f.merged_at, f.created_at";

Task<std::optional<FeedbackRow>> load_feedback(Process& state, FeedbackId item);
Task<std::string> author_display_name(Process& state, UserId user);
// Liked or not by the caller who views it.
Task<FeedbackOut> build_feedback_out(Process& state, CallerId viewer, FeedbackRow row);
Task<std::map<std::int64_t, SubtaskCounts>> load_subtask_counts(Process& state, const std::vector<std::int64_t>& ids);

struct FeedbackNotice {
    UserId user;  // whom it is for: the author of the item
    std::string type;
    std::optional<CallerId> actor{};
    std::string title{};
    std::optional<std::string> body{};
    std::optional<std::string> link{};
    std::optional<std::int32_t> points{};
    bool mentioned = false;
    bool refresh_unread = false;
};
// Never fails: a database error is logged and dropped.
Task<void> upsert_feedback_notification(Process& state, FeedbackNotice notice);

std::string feedback_link(std::int64_t id);

}  // namespace pagelark::services::feedback
