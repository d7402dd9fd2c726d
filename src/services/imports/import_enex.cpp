/*
 * Turns the notes of an Evernote export into import drafts. The upload is parsed as XML once to
 * reach its note elements, then the content of each note, a document of its own held as text, is
 * parsed a second time and converted to Markdown. An upload that does not parse yields a message
 * for the user instead of drafts.
 */
#include "core/xml_text.hpp"
#include "services/imports/import_readers.hpp"
#include "services/imports/import_text.hpp"
#include "services/imports/xhtml_markdown.hpp"

namespace pagelark::services::imports {

namespace {

// The content without a leading XML declaration and without DOCTYPEs.
std::string strip_enml_prolog(std::string_view content) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        // next_cp moves i past what it reads, so the position before the read is kept to land on
        // the first non-space character.
        std::size_t at = i;
        if (!is_import_space(next_cp(content, i))) {
            i = at;
            break;
        }
    }
    if (content.substr(i).starts_with("<?xml")) {
        auto q = content.find('?', i + 5);
        // Cut only when the first question mark after "<?xml" is directly followed by ">";
        // otherwise start stays 0 and the text is kept whole.
        if (q != std::string_view::npos && q + 1 < content.size() && content[q + 1] == '>') start = q + 2;
    }
    std::string out;
    std::size_t pos = start;
    for (;;) {
        auto d = content.find("<!DOCTYPE", pos);
        if (d == std::string_view::npos) break;
        auto gt = content.find('>', d + 9);
        // A DOCTYPE that is never closed stays in the output.
        if (gt == std::string_view::npos) break;
        out.append(content.substr(pos, d - pos));
        pos = gt + 1;
    }
    out.append(content.substr(pos));
    return out;
}

std::string enml_to_markdown(const std::string& content) {
    // The div gives the parser a single root even for empty content. The prolog has to go first,
    // since XML allows neither a declaration nor a DOCTYPE inside an element.
    std::string wrapped = "<div>" + std::string(trim_import(strip_enml_prolog(content))) + "</div>";
    auto root = xml::parse_xml_bytes(wrapped);
    // Content that is not well-formed is kept as it came, so the note still arrives with its text.
    if (!root) return content;
    return xhtml_to_markdown(root->text, root->children);
}

}  // namespace

ImportParseResult parse_enex_notes(std::string_view data) {
    auto root = xml::parse_xml_bytes(xml::strip_control_bytes(data));
    if (!root) return std::string("无法解析 .enex 文件（不是有效的 Evernote 导出）");
    ImportParseOutcome out;
    for (const auto& note : root->children) {
        if (note.local_name() != "note") continue;
        std::string title = "新笔记";
        std::string content;
        std::optional<ImportTime> created, updated;
        std::string tags;
        for (const auto& c : note.children) {
            auto name = c.local_name();
            if (name == "title") {
                auto t = trim_import(c.text);
                if (!t.empty()) title = std::string(t);
            } else if (name == "content") {
                content = c.text;
            } else if (name == "created") {
                created = parse_import_time(c.text);
            } else if (name == "updated") {
                updated = parse_import_time(c.text);
            } else if (name == "tag") {
                auto t = trim_import(c.text);
                if (!t.empty()) {
                    // Tags are joined with commas and blank ones skipped: "a", " ", "b" gives
                    // "a,b".
                    if (!tags.empty()) tags += ',';
                    tags += t;
                }
            }
        }
        auto body = enml_to_markdown(content);
        out.drafts.push_back(new_import_draft(title, body, tags, {}, std::nullopt, created, updated, title));
    }
    return out;
}

}  // namespace pagelark::services::imports
