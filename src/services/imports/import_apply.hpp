#pragma once
// Applying staged drafts as notes, the import ledger and its readers.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "services/imports/import_checks.hpp"
#include "services/imports/import_draft.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::imports {

struct ApplyFailedItem {
    std::string src, title;
    std::optional<std::string> error;
};
PAGELARK_RECORD(ApplyFailedItem, src, title, error)

// The answer of an apply or retry. The source and summary are the staged
// document's and the checks' values, non-finite numbers written as null.
struct ApplyOutcome {
    ImportValue source, summary;
    std::int64_t created = 0, updated = 0, skipped = 0, failed = 0, truncated = 0, categories_created = 0;
    std::int64_t batch_id = 0;
    std::string strategy;
    std::vector<std::string> created_titles, updated_titles, skipped_titles;
    using Failed = ApplyFailedItem;
    std::vector<Failed> failed_items;
    bool retriable = false;
};
PAGELARK_RECORD(ApplyOutcome, created, updated, skipped, categories_created, truncated, strategy, source, created_titles,
                updated_titles, skipped_titles, failed, failed_items, batch_id, retriable, summary)

// "(pymysql.err.Class) (code, \"message\")" for a failed item.
std::string format_item_db_error(const std::exception& e);
std::string unique_title(const std::string& title, const std::unordered_set<std::string>& taken);

// Link rewriting between the notes of one import and their checks.
std::string normalize_import_path(std::string_view path);
std::string resolve_link_path(std::string_view src, std::string_view target);

// In a write_notes body that locked `locked_first` (sorted) before anything
// else; none when an overwrite would write a note not among them (made or
// renamed since they were found): the write then runs again with the notes
// found anew.
Task<std::optional<ApplyOutcome>> apply_import_batch(Process& state, db::Transaction& tx, CallerId caller,
                                                     const ImportValue& staged, const std::string& token,
                                                     const std::string& strategy, std::vector<ImportDraft>& drafts,
                                                     std::optional<ImportBatchId> retry_batch,
                                                     const std::vector<NoteId>& locked_first);

// The whole apply/retry: load, apply in one transaction, stage the outcomes
// again. It waits for the token's turn until `gone` (the client has left:
// nothing is applied) or the imports' wait passes (503).
Task<ApplyOutcome> apply_staged_import(AppState& state, std::optional<ImportBatchId> retry_batch,
                                       std::string token, std::string strategy, CallerId caller,
                                       const Event* gone);

// The apply route: the staged import the body's token names.
Task<ApplyOutcome> apply_import(AppState& state, CallerId caller, ImportApplyIn in, const Event* gone);
// The retry route: the caller's batch applied again with its own token and
// strategy (400 for another user's batch, or one without a token).
Task<ApplyOutcome> retry_import(AppState& state, CallerId caller, ImportRetryIn in, const Event* gone);

struct ImportBatchRow {
    std::int64_t id = 0, user_id = 0;
    std::string source, filename, root_category, strategy;
    std::int64_t total = 0, created_count = 0, updated_count = 0, skipped_count = 0, failed_count = 0,
                 cats_created = 0, truncated = 0;
    std::string status;
    std::optional<std::string> warnings;
    std::string token;
    std::optional<std::string> summary;
    std::optional<std::string> created_at;  // "%Y-%m-%dT%H:%M:%S"
    static ImportBatchRow from_row(const db::Row& row);
};

Task<std::optional<ImportBatchRow>> load_import_batch(db::Executor& db, ImportBatchId batch);
// A batch as the history shows it; its summary as stored (non-finite numbers null).
struct ImportBatchOut {
    std::int64_t id = 0;
    std::string source, filename, root_category, strategy;
    std::int64_t total = 0, created = 0, updated = 0, skipped = 0, failed = 0, categories_created = 0, truncated = 0;
    std::string status;
    bool retriable = false;
    std::optional<std::string> created_at;
    ImportValue summary;
};
PAGELARK_RECORD(ImportBatchOut, id, source, filename, root_category, strategy, total, created, updated, skipped, failed,
                categories_created, truncated, status, retriable, created_at, summary)

// An item of the report; its checks as stored.
struct ImportReportItem {
    std::int64_t ix = 0;
    std::string src, title;
    std::optional<std::string> final_title;
    std::optional<std::int64_t> note_id;
    std::string path;
    std::optional<std::string> category_path;
    std::string action;
    std::optional<bool> time_preserved;
    bool truncated = false;
    ImportValue checks;
    std::optional<std::string> error;
};
PAGELARK_RECORD(ImportReportItem, ix, src, title, final_title, note_id, path, category_path, action, time_preserved,
                truncated, checks, error)

struct ImportReport : ImportBatchOut {
    ImportValue warnings;
    std::vector<ImportReportItem> items;
};
PAGELARK_DERIVED_RECORD(ImportReport, ImportBatchOut, warnings, items)

// The ten newest batches.
Task<std::vector<ImportBatchOut>> list_import_batches(Process& state, CallerId caller);
Task<ImportReport> import_report(Process& state, CallerId caller, ImportBatchId batch);

}  // namespace pagelark::services::imports
