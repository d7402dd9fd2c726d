#pragma once
// The patterns by which note bodies are read for links, code, paragraphs and
// words. Each is compiled once (PCRE2, JIT where available) and shared
// read-only by all threads. Offsets are bytes into the UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pagelark::services {

// One match of a pattern with one group: the whole match and group 1.
struct TextMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t group_start = 0;
    std::size_t group_end = 0;
};

// "note://(\d+)" (Unicode digits; see note_url_target).
std::vector<TextMatch> find_note_urls(std::string_view text);
// "\[\[([^\[\]\n]+)\]\]".
std::vector<TextMatch> find_wiki_links(std::string_view text);
// The byte spans of every "(?s)```.*?(?:```|$)" match, then of every
// "`[^`\n]*`" match, both over the same text.
std::vector<std::pair<std::size_t, std::size_t>> code_spans(std::string_view text);

// The note id a note:// match names: its digits when all ASCII and within
// 64 bits; none otherwise.
std::optional<std::int64_t> note_url_target(std::string_view text, const TextMatch& m);
// The title a wiki link names: group 1 up to its first "|", trimmed of
// Unicode white space.
std::string_view wiki_link_title(std::string_view text, const TextMatch& m);
// The LIKE ... ESCAPE '\\' pattern of the texts that may link to `title`:
// "[[" and the title anywhere (the link's own reading then decides).
std::string wiki_link_like_pattern(std::string_view title);

// Fences replaced by one space each, then inline code spans in the result.
std::string strip_code(std::string_view text);

// Splits at "\n\s*\n" into at most max_pieces pieces (the last keeps the rest).
std::vector<std::string_view> split_paragraphs(std::string_view text, std::size_t max_pieces = 4000);

// Matches of the CJK character class plus matches of the ASCII word pattern.
std::int32_t count_words(std::string_view text);

// One node row of the link graph and one category link of a note.
struct GraphNoteRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> category;
    std::optional<bool> is_pinned;
    std::int32_t importance = 0;
};
struct LinkedCategory {
    std::int64_t category_id = 0;
    std::string name;
    std::string color;
};
struct GraphNode {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> category;
    bool is_pinned = false;
    std::int32_t importance = 0;
    std::vector<LinkedCategory> categories;
};

// Drops the notes linked to a category named exactly "模板"; the others keep
// their order and get a copy of their links.
std::vector<GraphNode> skip_template_notes(
    std::vector<GraphNoteRow> rows,
    const std::unordered_map<std::int64_t, std::vector<LinkedCategory>>& links);

}  // namespace pagelark::services
