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
#include "services/feedback/feedback_records.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::feedback {

// The board's bodies and query, read by the board's rules (BoardBody).
struct FeedbackCreateIn : BoardBody {
    std::string content;  // as sent (trimmed by the handler)
    std::string category = "suggestion";
    std::optional<std::vector<std::string>> image_urls;  // kept upload paths, trimmed, once each
    std::optional<std::string> env_info;  // trimmed, none when blank
    static FeedbackCreateIn read(PyFields& in);
};

struct FeedbackUpdateIn : BoardBody {
    std::optional<std::string> status;
    std::optional<std::string> admin_reply;
    std::optional<bool> pinned;
    std::optional<std::string> roadmap_stage;
    std::optional<std::string> roadmap_note;
    bool roadmap_stage_given = false;
    bool roadmap_note_given = false;
    static FeedbackUpdateIn read(PyFields& in);
};

struct FeedbackMergeIn : BoardBody {
    FeedbackId target_id;
    static FeedbackMergeIn read(PyFields& in);
};

struct FeedbackRefCreateIn : BoardBody {
    std::string kind;
    std::string value;
    std::optional<std::string> note;
    std::optional<std::int64_t> subtask_id;
    static FeedbackRefCreateIn read(PyFields& in);
};

struct FeedbackSubtaskCreateIn : BoardBody {
    std::string content;  // trimmed
    static FeedbackSubtaskCreateIn read(PyFields& in);
};

struct FeedbackSubtaskUpdateIn : BoardBody {
    std::optional<std::string> content;  // trimmed
    std::optional<std::string> status;
    static FeedbackSubtaskUpdateIn read(PyFields& in);
};

struct FeedbackListQuery {
    static constexpr PyRules kRules = kBoardRules;
    std::int64_t recall = 0, page = 1, page_size = 20;
    std::string sort = "likes", category = "all", status = "all", scope = "all", q;
    static FeedbackListQuery read(PyQuery& query);
};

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
// A post is limited per caller and hour (429), before its body is read.
void check_feedback_post_rate(AppState& state, CallerId caller);
// The caller's row gives the author's name.
Task<FeedbackItemOut> create_feedback(AppState& state, CallerId caller, const db::UserRow& caller_row,
                                      FeedbackCreateIn in);
Task<FeedbackItemOut> get_feedback(AppState& state, CallerId caller, FeedbackId item);
Task<FeedbackLike> toggle_feedback_like(Process& state, CallerId caller, FeedbackId item);
// The author, or the administrator account (by the caller's row).
Task<void> delete_feedback(Process& state, CallerId caller, const db::UserRow& caller_row, FeedbackId item);

Task<FeedbackPage> list_feedback(Process& state, CallerId caller, FeedbackListQuery query);
Task<FeedbackStats> feedback_stats(Process& state, CallerId caller);
Task<std::vector<FeedbackItemOut>> feedback_roadmap(Process& state);

// The administrator's changes. A route that reads its body before its path
// id (so refuses a bad body first) hands them in that order.
Task<FeedbackItemOut> update_feedback(AppState& state, CallerId admin, FeedbackUpdateIn in, FeedbackId item);
Task<FeedbackItemOut> merge_feedback(Process& state, CallerId admin, FeedbackId item, FeedbackMergeIn in);
Task<FeedbackItemOut> unmerge_feedback(Process& state, CallerId admin, FeedbackId item);

Task<FeedbackSubtaskOut> add_feedback_subtask(Process& state, FeedbackId item, FeedbackSubtaskCreateIn in);
Task<FeedbackSubtaskOut> update_feedback_subtask(Process& state, FeedbackSubtaskUpdateIn in, FeedbackSubtaskId subtask);
Task<void> delete_feedback_subtask(Process& state, FeedbackSubtaskId subtask);
Task<FeedbackRefRow> add_feedback_ref(Process& state, FeedbackId item, FeedbackRefCreateIn in);
Task<void> delete_feedback_ref(Process& state, FeedbackRefId ref);

}  // namespace pagelark::services::feedback
