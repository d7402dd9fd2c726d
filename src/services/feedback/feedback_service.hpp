#pragma once
// The feedback board's operations. Each takes what its route has already
// checked (caller, path ids) and answers the compact JSON text; refusals are
// thrown as AppError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "http/headers.hpp"
#include "services/feedback/feedback_records.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::feedback {

struct FeedbackCreateIn {
    std::string content;  // as sent (trimmed by the handler)
    std::string category = "suggestion";
    std::optional<std::vector<std::string>> image_urls;
    std::optional<std::string> env_info;  // trimmed, none when blank
};
FeedbackCreateIn parse_feedback_create_in(const PyValue& obj);

struct FeedbackUpdateIn {
    std::optional<std::string> status;
    std::optional<std::string> admin_reply;
    std::optional<bool> pinned;
    std::optional<std::string> roadmap_stage;
    std::optional<std::string> roadmap_note;
    bool roadmap_stage_given = false;
    bool roadmap_note_given = false;
};
FeedbackUpdateIn parse_feedback_update(const PyValue& obj);

// `target_id`, out of range mapped to an id that names no item.
FeedbackId read_merge_target_id(const PyValue& obj);

struct FeedbackRefCreateIn {
    std::string kind;
    std::string value;
    std::optional<std::string> note;
    std::optional<std::int64_t> subtask_id;  // out of range already mapped
};
FeedbackRefCreateIn parse_feedback_ref_create_in(const PyValue& obj);

struct FeedbackSubtaskUpdateIn {
    std::optional<std::string> content;  // trimmed
    std::optional<std::string> status;
};
std::string parse_feedback_subtask_create_in(const PyValue& obj);
FeedbackSubtaskUpdateIn parse_feedback_subtask_update_in(const PyValue& obj);

// The answers (to_py) besides the items of feedback_records.hpp.
struct FeedbackLike {
    bool liked = false;
    std::int64_t like_count = 0;
};
PAGELARK_RECORD(FeedbackLike, liked, like_count)

struct FeedbackPage {
    std::int64_t total = 0, page = 1, page_size = 20;
    std::vector<FeedbackItemOut> items;
};
PAGELARK_RECORD(FeedbackPage, total, page, page_size, items)

struct FeedbackStats {
    std::int64_t total = 0, pending = 0, processing = 0, resolved = 0, closed = 0, mine = 0;
};
PAGELARK_RECORD(FeedbackStats, total, pending, processing, resolved, closed, mine)

// Every route below has its caller checked by the router.
Task<FeedbackItemOut> create_feedback(AppState& state, const db::UserRow& user, const http::Headers& headers,
                                      std::string_view body);
Task<FeedbackItemOut> get_feedback(AppState& state, CallerId caller, FeedbackId item);
Task<FeedbackLike> toggle_feedback_like(Process& state, CallerId caller, FeedbackId item);
Task<void> delete_feedback(Process& state, const db::UserRow& caller, FeedbackId item);

Task<FeedbackPage> list_feedback(Process& state, CallerId caller, std::optional<std::string_view> raw_query);
Task<FeedbackStats> feedback_stats(Process& state, CallerId caller);
Task<std::vector<FeedbackItemOut>> feedback_roadmap(Process& state);

// The administrator's changes. A route that reads its body before its path
// id (so refuses a bad body first) hands them in that order.
Task<FeedbackItemOut> update_feedback(AppState& state, CallerId admin, FeedbackUpdateIn in, FeedbackId item);
Task<FeedbackItemOut> merge_feedback(Process& state, CallerId admin, FeedbackId item, FeedbackId into);
Task<FeedbackItemOut> unmerge_feedback(Process& state, CallerId admin, FeedbackId item);

Task<FeedbackSubtaskOut> add_feedback_subtask(Process& state, FeedbackId item, std::string content);
Task<FeedbackSubtaskOut> update_feedback_subtask(Process& state, FeedbackSubtaskUpdateIn in, FeedbackSubtaskId subtask);
Task<void> delete_feedback_subtask(Process& state, FeedbackSubtaskId subtask);
Task<FeedbackRefRow> add_feedback_ref(Process& state, FeedbackId item, FeedbackRefCreateIn in);
Task<void> delete_feedback_ref(Process& state, FeedbackRefId ref);

}  // namespace pagelark::services::feedback
