/*
 * Reads note text with a shared set of compiled patterns: finds links and code, splits paragraphs,
 * counts words, and also filters the rows of the link graph. The scans hand Regex::each a callback
 * that returns true to go on and false to stop. Where nothing is rewritten, results are byte
 * offsets or views into the caller's text, so that text has to outlive the views.
 */
#include "services/notes/text_patterns.hpp"

#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"

namespace pagelark::services {
namespace {

// Invalid UTF-8 in stored text must not make a scan fail; "$" is the end of
// the whole text, never "before a final newline". None of these patterns
// matches the empty text.
std::size_t count_matches(const Regex& re, std::string_view text) {
    std::size_t n = 0;
    re.each(text, [&](const Regex::Match&) {
        ++n;
        return true;
    });
    return n;
}

// Compiled together on first use, shared read-only.
struct Patterns {
    Regex paragraph_break{R"(\n\s*\n)"};
    Regex note_url{R"(note://(\d+))"};
    Regex wiki_link{R"(\[\[([^\[\]\n]+)\]\])"};
    // An unclosed fence runs to the end of the text through the "$" branch.
    Regex code_fence{R"((?s)```.*?(?:```|$))"};
    Regex inline_code{R"(`[^`\n]*`)"};
    Regex cjk_char{R"([\x{4e00}-\x{9fff}\x{3040}-\x{30ff}\x{ac00}-\x{d7af}])"};
    Regex latin_word{R"([A-Za-z0-9][A-Za-z0-9'_-]*)"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Reads the offsets of group 1, so the pattern must have a group that takes part in every match,
// as note_url and wiki_link do.
std::vector<TextMatch> find_with_group(const Regex& p, std::string_view text) {
    std::vector<TextMatch> out;
    p.each(text, [&](const Regex::Match& m) {
        out.push_back({m.ov[0], m.ov[1], m.ov[2], m.ov[3]});
        return true;
    });
    return out;
}

std::string replace_all(const Regex& p, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    p.each(text, [&](const Regex::Match& m) {
        out.append(text.substr(last, m.start() - last));
        // The space keeps the words on both sides apart: "a`x`b" becomes "a b".
        out += ' ';
        last = m.end();
        return true;
    });
    out.append(text.substr(last));
    return out;
}

}  // namespace

std::vector<TextMatch> find_note_urls(std::string_view text) { return find_with_group(patterns().note_url, text); }

std::vector<TextMatch> find_wiki_links(std::string_view text) { return find_with_group(patterns().wiki_link, text); }

// The second scan doesn't skip the fences, so spans may overlap and the list as a whole isn't
// sorted.
std::vector<std::pair<std::size_t, std::size_t>> code_spans(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto collect = [&](const Regex::Match& m) {
        out.emplace_back(m.start(), m.end());
        return true;
    };
    patterns().code_fence.each(text, collect);
    patterns().inline_code.each(text, collect);
    return out;
}

std::optional<std::int64_t> note_url_target(std::string_view text, const TextMatch& m) {
    std::string_view digits = text.substr(m.group_start, m.group_end - m.group_start);
    if (digits.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a final 7 still fits, while a final 8 gives none.
        if (v > (INT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string_view wiki_link_title(std::string_view text, const TextMatch& m) {
    std::string_view inner = text.substr(m.group_start, m.group_end - m.group_start);
    if (auto bar = inner.find('|'); bar != std::string_view::npos) inner = inner.substr(0, bar);
    return utf8::trim(inner);
}

// The closing brackets are left out because a "|" and other text may follow the title inside the
// link.
std::string wiki_link_like_pattern(std::string_view title) { return db::like_contains_pattern("[[" + std::string(title)); }

std::string strip_code(std::string_view text) {
    // Fences go first, because the inline pattern would otherwise pair up the backticks of a
    // fence.
    std::string fenced = replace_all(patterns().code_fence, text);
    return replace_all(patterns().inline_code, fenced);
}

std::vector<std::string_view> split_paragraphs(std::string_view text, std::size_t max_pieces) {
    std::vector<std::string_view> out;
    if (max_pieces == 0) return out;
    std::size_t last = 0;
    patterns().paragraph_break.each(text, [&](const Regex::Match& m) {
        // Keeps one place for the rest, which is pushed after the scan. With max_pieces 2,
        // "a\n\nb\n\nc" gives "a" and "b\n\nc".
        if (out.size() + 1 >= max_pieces) return false;
        out.push_back(text.substr(last, m.start() - last));
        last = m.end();
        return true;
    });
    out.push_back(text.substr(last));
    return out;
}

std::int32_t count_words(std::string_view text) {
    // The two patterns share no character, so nothing counts twice. "你好 world" gives 3.
    return static_cast<std::int32_t>(count_matches(patterns().cjk_char, text) + count_matches(patterns().latin_word, text));
}

std::vector<GraphNode> skip_template_notes(
    std::vector<GraphNoteRow> rows,
    const std::unordered_map<std::int64_t, std::vector<LinkedCategory>>& links) {
    std::vector<GraphNode> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        std::vector<LinkedCategory> cats;
        if (auto it = links.find(row.id); it != links.end()) cats = it->second;
        bool is_template = false;
        for (const auto& c : cats)
            if (c.name == "模板") is_template = true;
        if (is_template) continue;
        // A null pin flag becomes false, and a note without links gets an empty list.
        out.push_back({row.id, std::move(row.title), std::move(row.category), row.is_pinned.value_or(false),
                       row.importance, std::move(cats)});
    }
    return out;
}

}  // namespace pagelark::services
