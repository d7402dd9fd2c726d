/*
 * Maps the JSON answer of Crossref for one DOI to a citation record or a typed failure. The status
 * is judged first, then the JSON and its "message" object; past that point nothing fails any more.
 * A member that is absent or of an unexpected type is skipped or replaced by a default, so the
 * helpers each test the type before they read a value.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf8.hpp"
#include "services/literature/sources.hpp"

namespace pagelark::services::literature {

namespace {

std::string_view py_strip(std::string_view t) { return utf8::trim(t, true); }

// family and given: absent or null give "", a text gives itself trimmed,
// anything else leaves the author out.
std::optional<std::string> name_part(const PyValue& author, std::string_view key) {
    const auto* v = author.find(key);
    if (!v || v->is_null()) return std::string();
    if (const auto* s = v->if_str()) return std::string(py_strip(*s));
    return std::nullopt;
}

std::optional<std::int64_t> year_from_text(std::string_view t) {
    if (t.empty()) return std::nullopt;
    t = py_strip(t);
    // A plus sign is removed because std::from_chars does not accept one; a minus right after it
    // is refused, or "+-5" would be read as -5.
    bool plus = !t.empty() && t.front() == '+';
    if (plus) t.remove_prefix(1);
    if (t.empty() || (plus && t.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// The year may arrive as a number or a text, and each kind has its own rule. A numeric zero or
// false counts as no year, whereas the text "0" does give 0.
std::optional<std::int64_t> year_of(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Int:
            if (v.as_int() == 0) return std::nullopt;
            return v.as_int();
        case PyValue::Kind::Big:
            return std::numeric_limits<std::int64_t>::max();
        case PyValue::Kind::Bool:
            if (v.as_bool()) return 1;
            return std::nullopt;
        case PyValue::Kind::Float: {
            double d = v.as_float();
            if (d == 0) return std::nullopt;
            // NaN fails both range tests below, and casting it to an integer is undefined
            // behaviour, so it has to be answered before them.
            if (std::isnan(d)) return 0;
            // The fraction goes after the zero test: 2017.9 gives 2017, and 0.5 gives 0 rather
            // than none.
            d = std::trunc(d);
            // As a double this literal rounds up to 2^63, one above the largest int64, so ">="
            // stops every value the cast below could not hold at the upper end.
            if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
            if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
        case PyValue::Kind::Str:
            return year_from_text(v.as_str());
        default:
            return std::nullopt;
    }
}

// A missing, non-text or unlisted type falls back to "article", so the record's entry type is
// never empty.
std::string entry_type_of(const PyValue* type) {
    if (!type || !type->is_str()) return "article";
    const auto& t = type->as_str();
    if (t == "thesis") return "thesis";
    if (t == "report") return "misc";
    if (t == "book-chapter") return "chapter";
    if (t == "posted-content") return "preprint";
    if (t == "paper-conference" || t == "proceedings-article" || t == "proceedings-abstract") return "inproceedings";
    return "article";
}

}  // namespace

// An array gives its first item if that is a text, and later items are not tried: [null, "A"]
// gives none. A bare text gives its first character.
std::optional<std::string> first_text_of(const PyValue* value) {
    if (!value) return std::nullopt;
    if (const auto* s = value->if_str()) {
        if (s->empty()) return std::nullopt;
        return std::string(utf8::take_chars(*s, 1));
    }
    if (const auto* a = value->if_arr()) {
        if (!a->empty() && a->front().is_str()) return a->front().as_str();
    }
    return std::nullopt;
}

SourceOutcome map_crossref_work(std::string_view doi, int status, std::string_view body) {
    // This test has to precede the general one: a 404 means an unknown DOI, while other error
    // statuses are reported as a failure of the service.
    if (status == 404) return SourceFailure{SourceFailure::Kind::NotFound};
    if (status >= 400) return SourceFailure{SourceFailure::Kind::HttpStatus, status};
    auto parsed = parse_py_json(body);
    if (!parsed.ok() || !parsed.value.is_obj()) return SourceFailure{SourceFailure::Kind::Unreadable};
    const auto* work = parsed.value.find("message");
    if (!work || !work->is_obj()) return SourceFailure{SourceFailure::Kind::Unreadable};

    CitationRecord r;
    r.source = "crossref";
    r.identifier = std::string(doi);
    auto title_text = first_text_of(work->find("title"));
    // The cleaning takes a view, so title_text is a named local that outlives the call. A title
    // that is absent or blank becomes kUntitled and does not fail the look-up.
    auto title = clean_text_field(title_text ? std::optional<std::string_view>(*title_text) : std::nullopt, 500);
    r.title = title ? std::move(*title) : std::string(kUntitled);

    if (const auto* authors = work->find("author"); authors && authors->is_arr()) {
        for (const auto& a : authors->as_arr()) {
            if (!a.is_obj()) continue;
            auto family = name_part(a, "family");
            if (!family) continue;
            auto given = name_part(a, "given");
            if (!given) continue;
            CitationAuthor out;
            // Trimming removes the joining space when one part is empty: family "Doe" without a
            // given name yields "Doe".
            out.name = std::string(py_strip(*given + " " + *family));
            // With both parts blank, as for a group listed under "name" alone, that member
            // supplies the display name while family and given stay empty.
            if (out.name.empty() && !a.as_obj().empty()) {
                const auto* name = a.find("name");
                if (name && name->is_str()) out.name = std::string(py_strip(name->as_str()));
            }
            out.family = std::move(*family);
            out.given = std::move(*given);
            r.authors.push_back(std::move(out));
        }
    }

    // The date is nested as lists of year, month and day, so {"date-parts": [[2017, 6]]} gives
    // 2017. Each level is tested for type and emptiness before front() is called on it.
    if (const auto* issued = work->find("issued"); issued && issued->is_obj()) {
        const auto* parts = issued->find("date-parts");
        if (parts && parts->is_arr() && !parts->as_arr().empty()) {
            const auto& first = parts->as_arr().front();
            if (first.is_arr() && !first.as_arr().empty()) r.year = year_of(first.as_arr().front());
        }
    }

    auto venue_text = first_text_of(work->find("container-title"));
    r.venue = clean_text_field(venue_text ? std::optional<std::string_view>(*venue_text) : std::nullopt, 300);
    r.entry_type = entry_type_of(work->find("type"));
    // Tags go first, so the gaps they leave are collapsed with other white space and the 2000
    // characters are spent on text, not markup.
    if (const auto* abstract = work->find("abstract"); abstract && abstract->is_str())
        r.abstract = clean_text_field(strip_markup_tags(abstract->as_str()), 2000);
    const auto* doi_member = work->find("DOI");
    // The record prefers the DOI as the service spells it and falls back to the one asked for;
    // identifier and url keep the latter in either case.
    r.doi = (doi_member && doi_member->is_str() && !doi_member->as_str().empty()) ? doi_member->as_str()
                                                                                 : std::string(doi);
    r.url = std::string(kDoiResolverBase) + std::string(doi);
    return r;
}

}  // namespace pagelark::services::literature
