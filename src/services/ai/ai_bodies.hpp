#pragma once
// The bodies and queries of the AI and template routes, as records that
// read themselves by the one family of readers (core/py_fields.hpp) with
// the area's rules; each failure adds one Issue, so one 422 answer lists
// every bad member.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"

namespace pagelark::services::ai {

// The ledger's paging: White_Space trimmed alone, digits in "_" groups, no fraction.
inline constexpr PyRules kLedgerRules{.int_text = IntText::grouped_whole};
// The template routes: integers with "_" groups and a zero fraction; a
// boolean's text trimmed, and only a list or an object the wrong type.
inline constexpr PyRules kTemplateRules{
    .int_text = IntText::lax_grouped, .bool_text_trimmed = true, .bool_type = BoolType::lists};

// The optional request id of a call: absent or null gives none; at most 64 characters.
std::optional<std::string> read_request_id(PyFields& in);
// A list of texts; absent gives an empty list; a bad item is reported by position.
std::vector<std::string> read_text_list(PyFields& in, std::string_view name);
// The "params" object of text members, pairs in body order; absent or null gives none.
using TextParams = std::vector<std::pair<std::string, std::string>>;
std::optional<TextParams> read_text_params(PyFields& in);

// ---- the AI routes -------------------------------------------------------------

// GET /api/ai/calls.
struct AiCallsQuery {
    static constexpr PyRules kRules = kLedgerRules;
    std::int64_t limit = 20;
    std::int64_t offset = 0;
    static AiCallsQuery read(PyQuery& q);
};

// The summary, key points and titles of a note.
struct NoteToolIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::string title;
    std::string content;
    std::optional<std::string> request_id;
    static NoteToolIn read(PyFields& in);
};

struct TagSuggestIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::string title;
    std::string content;
    std::vector<std::string> current_tags, known_tags, known_categories;
    std::optional<std::string> request_id;
    static TagSuggestIn read(PyFields& in);
};

struct QueryParseIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::string text;
    std::vector<std::string> known_tags, known_categories;
    std::optional<std::string> request_id;
    static QueryParseIn read(PyFields& in);
};

// A chat, with a prompt of its own or from one of the user's templates.
struct ChatIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::string text;
    std::string prompt;
    std::optional<AiTemplateId> template_id;
    TextParams params;
    std::optional<std::string> output_format;
    std::optional<std::string> request_id;
    static ChatIn read(PyFields& in);
};

// ---- the template routes -------------------------------------------------------

struct TemplateListQuery {
    static constexpr PyRules kRules = kTemplateRules;
    std::int64_t limit = 200;
    static TemplateListQuery read(PyQuery& q);
};

struct AiTemplateCreate {
    static constexpr PyRules kRules = kTemplateRules;
    std::string name;
    std::string content;
    std::string scope;
    std::string output_format;
    static AiTemplateCreate read(PyFields& in);
};

// Members absent or null leave their column as it is.
struct AiTemplatePatch {
    static constexpr PyRules kRules = kTemplateRules;
    std::optional<std::string> name, content, scope, output_format;
    std::optional<bool> favorite;
    static AiTemplatePatch read(PyFields& in);
};

struct TemplateRenderIn {
    static constexpr PyRules kRules = kTemplateRules;
    TextParams params;
    std::optional<std::string> output_format;  // absent: the template's own
    static TemplateRenderIn read(PyFields& in);
};

}  // namespace pagelark::services::ai
