#pragma once
// The literature look-up: a DOI or arXiv identifier found in a pasted text,
// looked up at Crossref or arXiv through the guarded fetch, with a
// process-wide cache of answers and upstream failures.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/py_fields.hpp"
#include "services/literature/cache.hpp"
#include "services/literature/citation.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::literature {

inline constexpr std::string_view kDefaultArxivApiBase = "https://export.arxiv.org";
inline constexpr std::string_view kDefaultCrossrefApiBase = "https://api.crossref.org";
inline constexpr std::size_t kLookupBodyCap = 8 * 1024 * 1024;
struct RecognisedId {
    std::string kind;  // "doi" or "arxiv"
    std::string identifier;
    friend bool operator==(const RecognisedId&, const RecognisedId&) = default;
};

// The first arXiv link, else DOI link or bare DOI, else new-style and then
// old-style arXiv number; none when the text holds none of them.
std::optional<RecognisedId> recognise_identifier(std::string_view query);
std::string trim_trailing_punct(std::string_view text);
// UTF-8 bytes other than ASCII letters, digits, "-._~" and the safe
// characters as %XX.
std::string percent_quote(std::string_view text, std::string_view safe);
// "doi:" or "arxiv:" and the identifier in full Unicode lower case.
std::string literature_cache_key(const RecognisedId& id);

// The body: the pasted text, 4 to 512 characters.
struct LookupIn {
    std::string query;
    static LookupIn read(PyFields& in) { return {in.text("query", {4, 512}).value_or("")}; }
};

// From recognition on: the citation (answer_py: the record's order), or the
// AppError thrown (the look-ups are fetched as the user's, and end once
// `gone`, the request's client-gone event, is set; nothing is cached then).
Task<CitationRecord> lookup_literature_query(AppState& state, CallerId caller, LookupIn in, const Event* gone);

}  // namespace pagelark::services::literature
