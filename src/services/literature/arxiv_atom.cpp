/*
 * Turns one Atom answer of arXiv into a citation record or a typed failure. Status, XML, entry and
 * title are checked in that order, and the record is filled only once all four pass. Tags are
 * compared with their namespace in braces, so each one is built in that form before the search.
 * Child texts are views into the parsed tree, which has to stay alive until the record holds its
 * own copies.
 */
#include <charconv>

#include "core/utf8.hpp"
#include "core/xml_reader.hpp"
#include "services/literature/sources.hpp"

namespace pagelark::services::literature {

namespace {

std::string clark(std::string_view ns, std::string_view local) {
    std::string out = "{";
    out += ns;
    out += '}';
    out += local;
    return out;
}

// The text of the first child with that tag; empty when there is none.
std::string_view child_text(const xml::XmlElement& el, const std::string& tag) {
    const auto* c = el.first_child(tag);
    return c ? std::string_view(c->text) : std::string_view();
}

bool has_cjk_ideograph(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        i += utf8::next_char(text, i, cp);
        if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
    }
    return false;
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> parse_signed_decimal(std::string_view t) {
    // std::from_chars takes a leading minus but no plus, so the plus is dropped by hand; "+-5" is
    // refused here because the rest would otherwise pass as -5.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Stopping before the end counts as failure, so "201a" gives none and not 201.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

CitationAuthor author_of(std::string_view name) {
    CitationAuthor a;
    a.name = std::string(name);
    auto space = name.rfind(' ');
    // A name with a CJK ideograph or without a space goes whole into given, with family left
    // empty. Otherwise the last space splits it: "Jane Q. Doe" gives family "Doe" and given "Jane
    // Q.".
    if (has_cjk_ideograph(name) || space == std::string_view::npos) {
        a.given = a.name;
        return a;
    }
    a.family = std::string(utf8::trim(name.substr(space + 1), true));
    a.given = std::string(utf8::trim(name.substr(0, space), true));
    return a;
}

}  // namespace

SourceOutcome parse_arxiv_atom(std::string_view arxiv_id, int status, std::string_view body) {
    if (status >= 400) return SourceFailure{SourceFailure::Kind::HttpStatus, status};
    auto root = xml::read_xml_document(body);
    if (!root) return SourceFailure{SourceFailure::Kind::Unreadable};
    const auto* entry = root->first_child(clark(kAtomNamespace, "entry"));
    if (!entry) return SourceFailure{SourceFailure::Kind::NotFound};
    auto title = clean_text_field(child_text(*entry, clark(kAtomNamespace, "title")), 500);
    if (!title) return SourceFailure{SourceFailure::Kind::NotFound};

    CitationRecord r;
    r.source = "arxiv";
    r.identifier = std::string(arxiv_id);
    r.title = std::move(*title);
    const auto author_tag = clark(kAtomNamespace, "author");
    const auto name_tag = clark(kAtomNamespace, "name");
    for (const auto& c : entry->children) {
        if (c.tag != author_tag) continue;
        auto name = utf8::trim(child_text(c, name_tag), true);
        if (name.empty()) continue;
        r.authors.push_back(author_of(name));
    }
    auto published = child_text(*entry, clark(kAtomNamespace, "published"));
    // Only the leading four characters count, so a timestamp starting "2017-" gives 2017; a
    // missing or non-numeric one leaves the year empty without failing the record.
    r.year = parse_signed_decimal(utf8::trim(utf8::take_chars(published, 4), true));
    auto journal = child_text(*entry, clark(kArxivNamespace, "journal_ref"));
    r.venue = journal.empty() ? std::string("arXiv") : std::string(journal);
    r.entry_type = "preprint";
    r.arxiv_id = std::string(arxiv_id);
    r.url = std::string(kArxivAbsBase) + std::string(arxiv_id);
    r.abstract = clean_text_field(child_text(*entry, clark(kAtomNamespace, "summary")), 2000);
    return r;
}

}  // namespace pagelark::services::literature
