#include "services/batch/batch_journal.hpp"

#include <string>

#include "core/utf8.hpp"

// The journal header's one INSERT, apart so that what writes a header of
// its own kind (a category change's owed marks) links without the rest.
namespace pagelark::services {

Task<BatchOperationId> insert_batch_header(db::Executor& db, CallerId caller, std::string_view op_type,
                                           std::string_view summary, std::string_view payload_json,
                                           std::int64_t total, std::int64_t success, std::int64_t failed,
                                           std::string_view status) {
    auto header = co_await db.execute(
        "INSERT INTO batch_operations (user_id, op_type, summary, payload, total, success_count, failed_count, "
        "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
        caller, std::string(op_type), std::string(utf8::take_chars(summary, kJournalTextChars)),
        std::string(payload_json), total, success, failed, std::string(status));
    co_return BatchOperationId{static_cast<std::int64_t>(header.last_insert_id)};
}

}  // namespace pagelark::services
