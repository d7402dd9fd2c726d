#include "services/literature/citation.hpp"

#include "core/py_json.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::literature {

namespace {

const Regex& whitespace_run_re() {
    static const Regex re("\\s+");
    return re;
}

void write_optional_text(const std::optional<std::string>& v, std::string& out) {
    if (v) write_json_string(*v, out);
    else out += "null";
}

}  // namespace

std::optional<std::string> clean_text_field(std::optional<std::string_view> text, std::size_t max_chars) {
    if (!text) return std::nullopt;
    auto collapsed = whitespace_run_re().replace_all(*text, " ");
    auto kept = utf8::take_chars(utf8::trim(collapsed, true), max_chars);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

std::string strip_markup_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto lt = text.find('<', i);
        if (lt == std::string_view::npos) break;
        out.append(text.substr(i, lt - i));
        if (lt + 1 < text.size() && text[lt + 1] != '>') {
            auto gt = text.find('>', lt + 1);
            if (gt == std::string_view::npos) {
                // No tag can close from here on.
                i = lt;
                break;
            }
            i = gt + 1;
        } else {
            out += '<';
            i = lt + 1;
        }
    }
    if (i < text.size()) out.append(text.substr(i));
    return out;
}

std::string write_citation_json(const CitationRecord& r) {
    std::string out;
    out.reserve(256 + r.title.size() + (r.abstract ? r.abstract->size() : 0));
    out += "{\"source\":";
    write_json_string(r.source, out);
    out += ",\"identifier\":";
    write_json_string(r.identifier, out);
    out += ",\"title\":";
    write_json_string(r.title, out);
    out += ",\"authors\":[";
    for (std::size_t i = 0; i < r.authors.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":";
        write_json_string(r.authors[i].name, out);
        out += ",\"family\":";
        write_json_string(r.authors[i].family, out);
        out += ",\"given\":";
        write_json_string(r.authors[i].given, out);
        out += '}';
    }
    out += "],\"year\":";
    out += r.year ? std::to_string(*r.year) : std::string("null");
    out += ",\"venue\":";
    write_optional_text(r.venue, out);
    out += ",\"entry_type\":";
    write_json_string(r.entry_type, out);
    out += ",\"doi\":";
    write_optional_text(r.doi, out);
    out += ",\"arxiv_id\":";
    write_optional_text(r.arxiv_id, out);
    out += ",\"url\":";
    write_optional_text(r.url, out);
    out += ",\"abstract\":";
    write_optional_text(r.abstract, out);
    out += '}';
    return out;
}

}  // namespace pagelark::services::literature
