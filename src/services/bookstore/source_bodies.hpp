#pragma once
// The bookstore routes' path id and bodies, as records that read themselves
// by the one family of readers (core/py_fields.hpp) with the shared
// validator's rules (kValidatorRules); each failure adds one Issue, so one
// 422 answer lists every bad member.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"

namespace pagelark::services::bookstore {

// A "{source_id}" path segment: any integer, else a 422 at ["path",
// "source_id"] alone; one that no source can have (outside 1 ..= 2^63 - 1)
// is the 404 of a source that is not there. Both come before the body is read.
BookSourceId read_book_source_path(std::string_view text);

// PUT of one source: rename it, switch it on or off.
struct SourceUpdateIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::optional<bool> enabled;
    std::optional<std::string> name;
    static SourceUpdateIn read(PyFields& in);
};

// Import of pasted text or a collection link.
struct SourceImportIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::optional<std::string> url;
    std::optional<std::string> raw;
    static SourceImportIn read(PyFields& in);
};

// A search: a keyword of 1 to 100 characters over the given sources (none:
// the user's enabled ones).
struct SearchIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::string keyword;
    std::vector<std::int64_t> source_ids;
    static SearchIn read(PyFields& in);
};

struct HealthCheckIn {
    static constexpr PyRules kRules = kValidatorRules;
    std::vector<std::int64_t> source_ids;
    static HealthCheckIn read(PyFields& in);
};

// A reading route's body: the source ("source_id"; outside 64 bits it is
// the nearest end, which names no source) and one link of it, 1 to 2048
// characters.
struct SourceLinkIn {
    BookSourceId source_id;
    std::string url;
    static SourceLinkIn read_with(PyFields& in, std::string_view url_field);
};
struct BookInfoIn : SourceLinkIn {
    static constexpr PyRules kRules = kValidatorRules;
    static BookInfoIn read(PyFields& in) { return {read_with(in, "book_url")}; }
};
struct TocIn : SourceLinkIn {
    static constexpr PyRules kRules = kValidatorRules;
    static TocIn read(PyFields& in) { return {read_with(in, "toc_url")}; }
};
struct ChapterIn : SourceLinkIn {
    static constexpr PyRules kRules = kValidatorRules;
    static ChapterIn read(PyFields& in) { return {read_with(in, "chapter_url")}; }
};

// A batch of chapters of one source.
struct ChaptersIn {
    static constexpr PyRules kRules = kValidatorRules;
    BookSourceId source_id;
    std::vector<std::string> chapter_urls;
    static ChaptersIn read(PyFields& in);
};

// One page (1 to 10000) of an explore entry.
struct ExploreIn {
    static constexpr PyRules kRules = kValidatorRules;
    BookSourceId source_id;
    std::string explore_url;
    std::int64_t page = 1;
    static ExploreIn read(PyFields& in);
};

// The cover image proxy's query: the image's address, 8 to 2048 characters.
struct ImageQuery {
    std::string url;
    static ImageQuery read(PyQuery& q);
};

// The ids of a body's optional "source_ids" list (absent or null: none).
std::vector<std::int64_t> read_source_ids(PyFields& in);

}  // namespace pagelark::services::bookstore
