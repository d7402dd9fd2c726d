#pragma once
// Reading the answers of the two outside services of the literature
// look-up: the arXiv export API's Atom feed and Crossref's works record.
#include <string_view>
#include <variant>

#include "core/py_json.hpp"
#include "services/literature/citation.hpp"

namespace pagelark::services::literature {

inline constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";
inline constexpr std::string_view kArxivNamespace = "http://arxiv.org/schemas/atom";
inline constexpr std::string_view kArxivAbsBase = "https://arxiv.org/abs/";
inline constexpr std::string_view kDoiResolverBase = "https://doi.org/";
inline constexpr std::string_view kUntitled = "未命名文献";

struct SourceFailure {
    enum class Kind { HttpStatus, Unreadable, NotFound };
    Kind kind;
    int status = 0;  // HttpStatus
    friend bool operator==(const SourceFailure&, const SourceFailure&) = default;
};
using SourceOutcome = std::variant<CitationRecord, SourceFailure>;

// The first entry of an arXiv Atom feed; a status of 400 or more is not read.
SourceOutcome parse_arxiv_atom(std::string_view arxiv_id, int status, std::string_view body);

// The work of a Crossref answer; 404 is NotFound, another status of 400 or
// more HttpStatus.
SourceOutcome map_crossref_work(std::string_view doi, int status, std::string_view body);

// The one-character text of a non-empty text (not the whole text), the first
// element of a list when it is a text; none otherwise.
std::optional<std::string> first_text_of(const PyValue* value);

}  // namespace pagelark::services::literature
