#pragma once
// The stored writing-dictionary term, its JSON form, its two list columns,
// and the readers of every request body of the dictionary.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_fields.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "db/models.hpp"

namespace pagelark::services::writing_dict {

inline constexpr std::string_view kTermColumns =
    "id, user_id, term, alternatives, note, enabled, ignored_notes, created_at, updated_at";
inline constexpr std::int64_t kMaxTermsPerUser = 500;

using db::WritingTermRow;

// ---- answers (declared member order; the members carry the answers'
// camel-case keys)

struct WritingTermOut {
    std::int64_t id = 0;
    std::string term;
    std::vector<std::string> alternatives;
    std::string note;
    bool enabled = false;
    std::vector<std::int64_t> ignoredNotes;
    db::OptTime createdAt, updatedAt;
};
PAGELARK_RECORD(WritingTermOut, id, term, alternatives, note, enabled, ignoredNotes, createdAt, updatedAt)
WritingTermOut writing_term_out(const WritingTermRow& row);

struct WritingTermAnswer {
    WritingTermOut term;
};
PAGELARK_RECORD(WritingTermAnswer, term)

struct WritingTermList {
    std::vector<WritingTermOut> terms;
};
PAGELARK_RECORD(WritingTermList, terms)

struct ApplyResult {
    std::int64_t noteId = 0, termId = 0, replaced = 0;
};
PAGELARK_RECORD(ApplyResult, noteId, termId, replaced)
struct ApplyOut {
    std::optional<std::int64_t> operationId;  // none when nothing changed
    std::vector<ApplyResult> results;
    std::int64_t replacedTotal = 0, notesChanged = 0;
};
PAGELARK_RECORD(ApplyOut, operationId, results, replacedTotal, notesChanged)

struct OperationItem {
    std::int64_t noteId = 0;
    std::string noteTitle, term;
    std::int64_t replaced = 0;
};
PAGELARK_RECORD(OperationItem, noteId, noteTitle, term, replaced)
struct OperationOut {
    std::int64_t id = 0;
    std::string status;
    std::int64_t notesChanged = 0, replacedTotal = 0;
    db::OptTime createdAt, undoneAt;
    std::vector<OperationItem> items;
};
PAGELARK_RECORD(OperationOut, id, status, notesChanged, replacedTotal, createdAt, undoneAt, items)
struct OperationList {
    std::vector<OperationOut> operations;
};
PAGELARK_RECORD(OperationList, operations)

struct UndoOut {
    std::int64_t operationId = 0, restored = 0, skipped = 0;
};
PAGELARK_RECORD(UndoOut, operationId, restored, skipped)

// ---- stored lists

std::vector<std::string> normalize_alternatives(const std::vector<std::string>& items);
std::optional<std::string> alternatives_to_json_text(const std::vector<std::string>& items);
std::optional<std::string> ignored_notes_to_json_text(const std::vector<std::int64_t>& ids);
std::vector<std::string> decode_alternatives(const std::optional<std::string>& stored);
std::vector<std::int64_t> decode_ignored_notes(const std::optional<std::string>& stored);

// ---- request bodies, read by the kit (py_body); a refusal is a 422 with one
// message of this area's own, the first one found

// Any JSON object, else 422 "请求体必须是 JSON 对象".
struct WritingDictBody {
    static constexpr PyRules kRules{.answer = IssueAnswer::first_msg};
    static PyValue document(const PyBodyText& body);
};

struct WritingTermCreateIn : WritingDictBody {
    std::string term;  // trimmed, may be empty
    std::vector<std::string> alternatives;
    std::string note;  // as sent
    bool enabled = true;
    static WritingTermCreateIn read(PyFields& in);
};
struct WritingTermUpdateIn : WritingDictBody {
    std::optional<std::string> term;
    std::optional<std::vector<std::string>> alternatives;
    std::optional<std::string> note;
    std::optional<bool> enabled;
    static WritingTermUpdateIn read(PyFields& in);
};
struct WritingTermIgnoreIn : WritingDictBody {
    std::int64_t note_id = 0;
    bool ignored = true;
    static WritingTermIgnoreIn read(PyFields& in);
};
struct WritingCheckIn : WritingDictBody {
    std::string scope = "all";
    std::optional<std::int64_t> note_id;
    std::vector<std::int64_t> term_ids;
    bool include_ignored = false;
    static WritingCheckIn read(PyFields& in);
};
struct WritingApplyItem {
    std::int64_t note_id = 0;
    std::int64_t term_id = 0;
};
struct WritingApplyIn : WritingDictBody {
    std::vector<WritingApplyItem> items;
    static WritingApplyIn read(PyFields& in);
};

// A path id by the integer text rule, else 422 "<name> 必须是整数".
std::int64_t read_path_id(std::string_view text, std::string_view name);

}  // namespace pagelark::services::writing_dict
