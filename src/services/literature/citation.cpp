/*
 * Cleans the texts taken from the services before they enter a citation record: one function
 * normalises white space and length, the other drops tags.
 */
#include "services/literature/citation.hpp"

#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::literature {

namespace {

const Regex& whitespace_run_re() {
    static const Regex re("\\s+");
    return re;
}

}  // namespace

std::optional<std::string> clean_text_field(std::optional<std::string_view> text, std::size_t max_chars) {
    if (!text) return std::nullopt;
    // Collapsing and trimming come before the cut, so max_chars is not spent on padding; a text of
    // white space alone ends as none.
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
        // With nothing between the signs there is no tag, so "a<>b" stays as it is, while "a<i>b"
        // gives "ab".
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


}  // namespace pagelark::services::literature
