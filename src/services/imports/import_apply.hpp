#pragma once
// Applying staged drafts as notes, the import ledger and its readers.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "services/imports/import_draft.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::imports {

struct ApplyOutcome {
    ImportValue source, summary;
    std::int64_t created = 0, updated = 0, skipped = 0, failed = 0, truncated = 0, categories_created = 0;
    std::int64_t batch_id = 0;
    std::string strategy;
    std::vector<std::string> created_titles, updated_titles, skipped_titles;
    struct Failed {
        std::string src, title;
        std::optional<std::string> error;
    };
    std::vector<Failed> failed_items;
    bool retriable = false;
};

std::string apply_outcome_json(const ApplyOutcome& o);

// "(pymysql.err.Class) (code, \"message\")" for a failed item.
std::string format_item_db_error(const std::exception& e);
std::string unique_title(const std::string& title, const std::unordered_set<std::string>& taken);

// Link rewriting between the notes of one import and their checks.
std::string normalize_import_path(std::string_view path);
std::string resolve_link_path(std::string_view src, std::string_view target);

Task<ApplyOutcome> apply_import_batch(AppState& state, db::Transaction& tx, CallerId caller,
                                      const ImportValue& staged, const std::string& token,
                                      const std::string& strategy, std::vector<ImportDraft>& drafts,
                                      std::optional<std::int64_t> retry_batch);

// The whole apply/retry: load, apply in one transaction, stage the outcomes
// again. It waits for the token's turn until `gone` (the client has left:
// nothing is applied) or the imports' wait passes (503).
Task<ApplyOutcome> apply_staged_import(AppState& state, std::optional<std::int64_t> retry_batch,
                                       std::string token, std::string strategy, CallerId caller,
                                       const Event* gone);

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

Task<std::optional<ImportBatchRow>> load_import_batch(db::Executor& db, std::int64_t id);
// Compact JSON answers of the history and the report.
Task<std::string> list_import_batches_json(AppState& state, CallerId caller);
Task<std::string> import_report_json(AppState& state, CallerId caller, std::int64_t batch_id);

}  // namespace pagelark::services::imports
