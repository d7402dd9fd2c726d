#pragma once
// The line-based Markdown reading behind splitting a note into chapters and
// merging notes into one document: lines and fenced code, ATX and setext
// headings, footnote definitions and references, and the series lines a
// split writes. Everything here is a pure function of its arguments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"

namespace pagelark::services::split_merge {

using Lines = std::vector<std::string>;

inline constexpr std::size_t kMaxSplitChapters = 200;
inline constexpr std::size_t kChapterTitleChars = 200;
inline constexpr std::string_view kUntitledHeading = "未命名标题";
inline constexpr std::string_view kNavPrefix = "> 📚 系列：";
inline constexpr std::string_view kSeriesHeaderPrefix = "> 📚 本文已拆分为系列";

// ---- the patterns read by hand (linear; the same leftmost matches as
// "^ {0,3}(#{1,6})\s+(.*?)\s*$", "\s+#+\s*$", "!\[([^\]]*)\]\([^)]*\)" and
// "\[([^\]]*)\]\([^)]*\)" with Unicode white space)

struct AtxHeading {
    std::size_t hashes = 0;    // group 1 length, 1..6
    std::string_view text;     // group 2
};
std::optional<AtxHeading> match_atx_heading(std::string_view line);
// Start of the closing-hashes match, or npos.
std::size_t closing_hashes_start(std::string_view text);

struct BracketMatch {
    std::size_t start = 0, end = 0;          // whole match
    std::size_t label_start = 0, label_end = 0;  // group 1
};
// Every non-overlapping image (with_bang) or link match, left to right.
std::vector<BracketMatch> find_bracket_links(std::string_view text, bool with_bang);

// ---- the patterns compiled once (PCRE2)

// The fence character ('`' or '~') of a fence line.
std::optional<char> fence_char(std::string_view line);
bool is_setext_underline(std::string_view line);
bool is_block_start(std::string_view line);
bool is_footnotes_fence(std::string_view line);
struct FootnoteDef {
    std::string label;
    std::string text;  // trimmed
};
std::optional<FootnoteDef> match_footnote_def(std::string_view line);

// ---- lines

// "\r\n" read as "\n", cut at every "\n" (an empty text is one empty line).
Lines split_note_lines(std::string_view text);
// True for fence lines and the lines inside fenced code.
std::vector<bool> code_line_mask(const Lines& lines);
bool is_blank(std::string_view line);
Lines trim_blank_lines(const Lines& lines);
std::string join_lines(const Lines& lines, std::string_view sep = "\n");

// Images to their alt text, links to their text, "*_`~" removed, the three
// entities unescaped, trimmed.
std::string heading_plain_text(std::string_view text);
// Group 2 of an ATX heading to its title (never empty).
std::string atx_heading_title(std::string_view text);

struct HeadingEntry {
    std::string title;
    std::size_t index = 0;
    std::size_t level = 0;
    std::size_t line = 0;
};
std::vector<HeadingEntry> scan_heading_outline(std::string_view text);
std::vector<HeadingEntry> scan_heading_outline(const Lines& lines);

struct SplitChapter {
    std::string title;
    Lines lines;
    std::size_t level = 0;
};
struct SplitPlan {
    Lines preamble;
    std::vector<SplitChapter> chapters;
};
// 409 without a chapter of that level, or with more than 200.
SplitPlan plan_split_chapters(std::string_view text, std::int64_t level, const std::vector<std::int64_t>& skip);

// ---- footnotes

using FootnoteDefs = std::vector<std::pair<std::string, std::string>>;
// Appends (label, text) unless the label is there already.
void push_unique_pair(FootnoteDefs& defs, std::string label, std::string text);

struct FootnoteExtract {
    FootnoteDefs definitions;
    Lines lines;
};
FootnoteExtract extract_footnotes(const Lines& lines);
std::vector<std::string> collect_footnote_refs(const Lines& lines);
Lines append_footnotes_block(Lines lines, const FootnoteDefs& defs, const std::vector<std::string>& labels);

// ---- series

struct StrippedLines {
    Lines lines;
    std::size_t removed = 0;
};
StrippedLines strip_series_marker_lines(const Lines& lines);
std::string build_series_nav_line(NoteId index, std::optional<NoteId> prev, std::optional<NoteId> next);

// ---- merge

struct MergeSource {
    std::int64_t id = 0;
    std::string_view title;
    std::string_view content;
    std::optional<std::string_view> properties;
};
struct MergeOptions {
    bool insert_titles = true;
    bool dedupe_headings = true;
    bool renumber_footnotes = true;
};
// A footnote label or a heading the merge renamed in one note.
struct MergeRename {
    std::int64_t note_id = 0;
    std::string from, to;
};
PAGELARK_RECORD(MergeRename, note_id, from, to)

struct MergeReport {
    std::int64_t chapters = 0;
    std::vector<MergeRename> footnotes_renamed, headings_renamed;
    std::int64_t nav_lines_removed = 0;
    std::int64_t footnote_count = 0;
};
PAGELARK_RECORD(MergeReport, chapters, footnotes_renamed, headings_renamed, nav_lines_removed, footnote_count)

struct MergeDocument {
    std::string text;
    MergeReport report;
};
MergeDocument build_merge_document(const std::vector<MergeSource>& notes, const MergeOptions& options);

}  // namespace pagelark::services::split_merge
