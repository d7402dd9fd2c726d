#pragma once
// The decision on one collected note (read, archive, drop, or a new task or
// summary note that links back to it), and the loaders the collection
// routes share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The caller's live note (archived ones included). A database error
// propagates; the quiet twin counts it as no row.
Task<std::optional<db::NoteRow>> fetch_collection_note(Process& state, CallerId caller, NoteId note);
Task<std::optional<db::NoteRow>> fetch_collection_note_quiet(Process& state, NoteId note, CallerId caller);
// The row as the client's note (written with keys sorted at every depth).
Task<db::NoteOut> collection_note_out(Process& state, const db::NoteRow& row);

struct DispatchIn {
    std::int64_t note_id = 0;
    std::string action;
    std::optional<std::string> summary_text;
    std::optional<std::string> task_text;
    std::optional<std::string> due_date;
};
PAGELARK_RECORD(DispatchIn, note_id, action, summary_text, task_text, due_date)
// The body read its own way (any media type): throws UnprocessableEntity
// with the first failed check's message.
DispatchIn parse_dispatch_in(std::string_view body);

std::string inbox_derived_title(std::string_view prefix, std::string_view source_title);
std::string inbox_backlink_block(const db::NoteRow& row);
std::string task_note_content(const db::NoteRow& row, const std::optional<std::string>& task_text,
                              const std::optional<std::string>& due_date);
std::string summary_note_content(const db::NoteRow& row, std::string_view summary_text);

// The decided note, and the note the decision made (task, summary) or null.
struct DispatchOut {
    db::NoteOut note;
    std::optional<db::NoteOut> outcome;
};
PAGELARK_RECORD(DispatchOut, note, outcome)
// The rate limit is the router's.
Task<DispatchOut> collections_dispatch(Process& state, CallerId caller, DispatchIn in);

}  // namespace pagelark::services
