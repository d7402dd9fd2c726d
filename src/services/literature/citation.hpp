#pragma once
// The citation record the literature look-up answers, whichever service
// supplied it (written in its declared order, absent values as null), and
// the cleaning of the texts taken from the services.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_fields.hpp"

namespace pagelark::services::literature {

struct CitationAuthor {
    std::string name;
    std::string family;
    std::string given;
    friend bool operator==(const CitationAuthor&, const CitationAuthor&) = default;
};
PAGELARK_RECORD(CitationAuthor, name, family, given)

struct CitationRecord {
    std::string source;      // "arxiv" or "crossref"
    std::string identifier;  // as recognised in the query
    std::string title;
    std::vector<CitationAuthor> authors;
    std::optional<std::int64_t> year;
    std::optional<std::string> venue;
    std::string entry_type;
    std::optional<std::string> doi;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> url;
    std::optional<std::string> abstract;
    friend bool operator==(const CitationRecord&, const CitationRecord&) = default;
};
PAGELARK_RECORD(CitationRecord, source, identifier, title, authors, year, venue, entry_type, doi, arxiv_id, url,
                abstract)

// White-space runs collapsed to one space, trimmed, cut to max_chars
// characters; none for no text or an empty result.
std::optional<std::string> clean_text_field(std::optional<std::string_view> text, std::size_t max_chars);

// Every "<", one or more characters other than ">", then ">" removed, in one
// left-to-right pass (a "<" without a later ">" stays, with what follows).
std::string strip_markup_tags(std::string_view text);

}  // namespace pagelark::services::literature
