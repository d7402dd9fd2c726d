/*
 * Reads notes as lists of Markdown lines and, from those, outlines their headings, splits one note
 * into chapters, moves footnote definitions around and merges several notes into one text. Simple
 * line shapes are tested with compiled patterns, while headings and links are scanned by hand in a
 * single walk. Fenced code is tracked by the fence character alone, and heading marks or footnote
 * references inside it are left as text. A split takes its cuts from the outline; a merge strips
 * series lines, extracts footnotes, renames clashes, and then joins the bodies and writes one
 * shared footnotes block.
 */
#include "services/split_merge/markdown_text.hpp"

#include <unordered_map>

#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/split_merge/split_json.hpp"

namespace pagelark::services::split_merge {
namespace {


// The patterns that cannot run away on any line; compiled once.
struct Patterns {
    // Group 1 is the run of fence characters, from which fence_char reads the first.
    Regex fence{"^\\s*(`{3,}|~{3,})"};
    Regex setext_underline{"^ {0,3}(=+|-+)\\s*$"};
    // Lines that open with a heading mark, a quote, or a list marker followed by white space;
    // scan_heading_outline doesn't take such a line as the text of an underlined heading.
    Regex block_start{"^ {0,3}(#|>|[-+*]\\s|\\d+[.)]\\s)"};
    Regex footnote_def{"^\\[\\^([^\\s\\[\\]]+)\\]:[ \\t]?(.*)$"};
    // A label holds neither white space nor brackets, so a match can't cross a line break.
    Regex footnote_ref{"\\[\\^([^\\s\\[\\]]+)\\]"};
    Regex footnotes_fence{"^\\s*(`{3,}|~{3,})\\s*footnotes\\s*$"};
};

const Patterns& patterns() {
    // Built on the first call; the language makes that initialisation safe when several threads
    // arrive at once.
    static const Patterns p;
    return p;
}

// "\s" of the compiled patterns (Unicode separators and the five ASCII
// controls), so the hand scanners agree with them.
bool is_rx_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white-space character at i, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    char32_t cp;
    // Gives the byte length, so callers can step over multi-byte spaces: U+3000 returns 3.
    std::size_t n = utf8::next_char(s, i, cp);
    return is_rx_space(cp) ? n : 0;
}

// Start of the character that ends at `end` (end > 0).
std::size_t char_start_before(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    std::size_t steps = 0;
    // Steps back over at most three continuation bytes, the most a UTF-8 character can have.
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    // Decoding forward confirms the guess. For "a" followed by a lone 0x80, the walk lands on "a",
    // whose length 1 isn't the 2 bytes up to `end`, so the stray byte alone is returned.
    char32_t cp;
    // A stray continuation byte is one character of its own.
    if (utf8::next_char(s, i, cp) != end - i) return end - 1;
    return i;
}

// `start` is set whenever `end` is above 0, but it is of use to the callers just when the result
// is true.
bool space_before(std::string_view s, std::size_t end, std::size_t& start) {
    if (end == 0) return false;
    start = char_start_before(s, end);
    char32_t cp;
    utf8::next_char(s, start, cp);
    return is_rx_space(cp);
}

// End of the text once trailing white space is dropped.
std::size_t trailing_space_start(std::string_view s, std::size_t from) {
    std::size_t end = s.size(), start = 0;
    while (end > from && space_before(s, end, start)) end = start;
    return end;
}

// The first `c` at or after `from`, remembering the last answer: the
// callers ask with growing `from`, so the whole walk stays linear.
struct NextByte {
    char c;
    std::size_t from = 0, found = std::string_view::npos;
    bool cached = false;
    std::size_t find(std::string_view s, std::size_t at) {
        // The last search saw no `c` between `from` and `found`, so the answer holds for positions
        // in that range, and "none" holds for all later ones. In "a]b]", asking at 0 and at 1 both
        // give 1; asking at 2 searches again and gives 3.
        if (cached && at >= from && (found == std::string_view::npos || at <= found)) return found;
        cached = true;
        from = at;
        found = s.find(c, at);
        return found;
    }
};

// `from` must not be empty, or the position would never advance. The search goes on behind each
// hit in the old text, so what was put in isn't searched again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    std::string out;
    bool any = false;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        any = true;
        out.append(s, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    if (!any) return;
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

std::string cut_title(std::string_view title) { return std::string(utf8::take_chars(title, kChapterTitleChars)); }

std::string setext_title(std::string_view line) {
    std::string t = heading_plain_text(utf8::trim(line));
    return t.empty() ? std::string(kUntitledHeading) : t;
}

}  // namespace

// ---------------------------------------------------------------- hand scanners

std::optional<AtxHeading> match_atx_heading(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    // Four or more leading spaces are refused.
    if (i > 3) return std::nullopt;
    std::size_t h = i;
    while (h < line.size() && line[h] == '#') ++h;
    std::size_t hashes = h - i;
    if (hashes == 0 || hashes > 6) return std::nullopt;
    std::size_t n = space_at(line, h);
    // White space must follow the hashes: "#tag" and a bare "##" are not headings.
    if (n == 0) return std::nullopt;
    std::size_t p = h + n;
    while (std::size_t m = space_at(line, p)) p += m;
    std::size_t end = trailing_space_start(line, p);
    // The text is a view into `line`, so it must not be used once that line is changed. For "##
    // Plan " it is "Plan" with 2 hashes; after hashes and spaces alone it is empty.
    return AtxHeading{hashes, line.substr(p, end - p)};
}

std::size_t closing_hashes_start(std::string_view text) {
    std::size_t e = trailing_space_start(text, 0);
    std::size_t h = e;
    while (h > 0 && text[h - 1] == '#') --h;
    // No hashes at the end. For "Plan ##" the run starts at 5 and the spaces before it at 4, so 4
    // is returned.
    if (h == e) return std::string_view::npos;
    std::size_t w = h, start = 0;
    while (space_before(text, w, start)) w = start;
    // Hashes that touch the text belong to it, as in "C#"; a text made of hashes alone has no
    // closing run either.
    if (w == h) return std::string_view::npos;
    return w;
}

std::vector<BracketMatch> find_bracket_links(std::string_view s, bool with_bang) {
    std::vector<BracketMatch> out;
    NextByte close_bracket{']'}, close_paren{')'};
    std::size_t i = 0;
    // Length of the opening mark, "![" or "[", and so the distance from the match to its label.
    const std::size_t open = with_bang ? 2 : 1;
    while (i < s.size()) {
        std::size_t at = with_bang ? s.find("![", i) : s.find('[', i);
        if (at == std::string_view::npos) break;
        std::size_t j = close_bracket.find(s, at + open);
        if (j == std::string_view::npos) break;  // no "]" anywhere further on
        // For "[a](b)" the "]" is at 2 and the ")" at 5, giving start 0, end 6 and the label from
        // 1 to 2. The label runs to the first "]", so a further "[" before it becomes part of the
        // label.
        if (j + 1 < s.size() && s[j + 1] == '(') {
            std::size_t k = close_paren.find(s, j + 2);
            if (k == std::string_view::npos) {
                i = at + 1;
                continue;
            }
            out.push_back({at, k + 1, at + open, j});
            // Going on behind the ")" keeps matches in order and free of overlap, which
            // heading_plain_text needs to copy the gaps between them.
            i = k + 1;
            continue;
        }
        i = at + 1;
    }
    return out;
}

// ---------------------------------------------------------------- compiled patterns

std::optional<char> fence_char(std::string_view line) {
    std::optional<char> out;
    patterns().fence.each(line, [&](const Regex::Match& m) {
        // ov[2] is the start offset of group 1, the fence run; returning false ends the search
        // after this match.
        out = line[m.ov[2]];
        return false;
    });
    return out;
}

bool is_setext_underline(std::string_view line) { return patterns().setext_underline.matches(line); }
bool is_block_start(std::string_view line) { return patterns().block_start.matches(line); }
bool is_footnotes_fence(std::string_view line) { return patterns().footnotes_fence.matches(line); }

std::optional<FootnoteDef> match_footnote_def(std::string_view line) {
    // A cheap test that spares most lines the pattern. A definition must start in the first
    // column.
    if (!line.starts_with("[^")) return std::nullopt;
    std::optional<FootnoteDef> out;
    patterns().footnote_def.each(line, [&](const Regex::Match& m) {
        out = FootnoteDef{std::string(m.group(line, 1)), std::string(utf8::trim(m.group(line, 2)))};
        return false;
    });
    return out;
}

// ---------------------------------------------------------------- lines

Lines split_note_lines(std::string_view text) {
    Lines out;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Drops the "\r" of a "\r\n" pair; a lone "\r" stays in the line.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\n') {
            out.push_back(std::move(line));
            line.clear();
            continue;
        }
        line += c;
    }
    // The last line is added even when empty, so "" gives one line and "a\n" gives two: "a" and
    // "".
    out.push_back(std::move(line));
    return out;
}

// Marks the fence lines themselves as well as what lies between them. A fence of the other
// character inside a block is marked but doesn't close it, and an unclosed block is marked to the
// end.
std::vector<bool> code_line_mask(const Lines& lines) {
    std::vector<bool> mask(lines.size(), false);
    std::optional<char> open;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto c = fence_char(lines[i])) {
            mask[i] = true;
            if (!open) open = c;
            else if (*open == *c) open.reset();
            continue;
        }
        mask[i] = open.has_value();
    }
    return mask;
}

bool is_blank(std::string_view line) { return utf8::trim(line).empty(); }

Lines trim_blank_lines(const Lines& lines) {
    // When all lines are blank, both ends meet and the result is empty; blank lines between text
    // stay.
    std::size_t first = 0, last = lines.size();
    while (first < last && is_blank(lines[first])) ++first;
    while (last > first && is_blank(lines[last - 1])) --last;
    return Lines(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(last));
}

std::string join_lines(const Lines& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

std::string heading_plain_text(std::string_view text) {
    auto replace_links = [](std::string_view s, bool bang) {
        auto matches = find_bracket_links(s, bang);
        if (matches.empty()) return std::string(s);
        std::string out;
        std::size_t last = 0;
        for (const auto& m : matches) {
            out.append(s.substr(last, m.start - last));
            out.append(s.substr(m.label_start, m.label_end - m.label_start));
            last = m.end;
        }
        out.append(s.substr(last));
        return out;
    };
    // Images go first so that a linked image resolves: "[![logo](a.png)](b)" becomes "[logo](b)"
    // and then "logo". In the other order the "[" of the link would pair with the "]" of the
    // image.
    std::string s = replace_links(replace_links(text, true), false);
    std::erase_if(s, [](char c) { return c == '*' || c == '_' || c == '`' || c == '~'; });
    replace_all(s, "&amp;", "&");
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    return std::string(utf8::trim(s));
}

std::string atx_heading_title(std::string_view text) {
    std::string_view t = utf8::trim(text);
    // The closing run has to be cut here, since heading_plain_text leaves hashes in place: "Plan
    // ##" gives "Plan".
    if (auto at = closing_hashes_start(t); at != std::string_view::npos) t = t.substr(0, at);
    std::string title = heading_plain_text(t);
    return title.empty() ? std::string(kUntitledHeading) : title;
}

std::vector<HeadingEntry> scan_heading_outline(std::string_view text) {
    // Line numbers in the entries count the lines of split_note_lines, from 0.
    return scan_heading_outline(split_note_lines(text));
}

std::vector<HeadingEntry> scan_heading_outline(const Lines& lines) {
    std::vector<HeadingEntry> out;
    std::optional<char> open;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        if (auto c = fence_char(line)) {
            if (!open) open = c;
            else if (*open == *c) open.reset();
            ++i;
            continue;
        }
        if (open) {
            ++i;
            continue;
        }
        if (auto atx = match_atx_heading(line)) {
            // out.size() before the push is the heading's index, counted from 0 over all levels;
            // plan_split_chapters looks up its `skip` values against it.
            out.push_back({atx_heading_title(atx->text), out.size(), atx->hashes, i});
            ++i;
            continue;
        }
        // Just the line directly above the underline becomes the heading, even when more text
        // stands above it.
        if (!is_blank(line) && !is_block_start(line) && i + 1 < lines.size() && is_setext_underline(lines[i + 1])) {
            std::size_t level = utf8::trim(lines[i + 1]).starts_with('=') ? 1 : 2;
            out.push_back({setext_title(line), out.size(), level, i});
            // Steps over the underline too; otherwise "A", "---", "---" would yield a second
            // heading from the first underline.
            i += 2;
            continue;
        }
        ++i;
    }
    return out;
}

SplitPlan plan_split_chapters(std::string_view text, std::int64_t level, const std::vector<std::int64_t>& skip) {
    Lines lines = split_note_lines(text);
    auto outline = scan_heading_outline(lines);
    std::unordered_set<std::int64_t> skipped(skip.begin(), skip.end());
    std::unordered_set<std::size_t> cuts;
    for (const auto& h : outline)
        if (static_cast<std::int64_t>(h.level) == level && !skipped.contains(static_cast<std::int64_t>(h.index)))
            cuts.insert(h.line);

    SplitPlan plan;
    std::optional<char> open;
    // Looked up anew on each call, because adding a chapter may move the earlier ones in memory.
    // Lines before the first cut go to the preamble.
    auto target = [&]() -> Lines& { return plan.chapters.empty() ? plan.preamble : plan.chapters.back().lines; };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (auto c = fence_char(line)) {
            if (!open) open = c;
            else if (*open == *c) open.reset();
            target().push_back(std::move(line));
            continue;
        }
        if (open || !cuts.contains(i)) {
            target().push_back(std::move(line));
            continue;
        }
        // The heading line goes into the title, not into the chapter's lines.
        SplitChapter chapter;
        if (auto atx = match_atx_heading(line)) {
            chapter.level = atx->hashes;
            chapter.title = cut_title(atx_heading_title(atx->text));
        } else {
            // A cut that isn't a "#" heading is an underlined one, since cuts come from the
            // outline. The next line hasn't been moved from yet, so it can still be read for the
            // level.
            bool next = i + 1 < lines.size();
            chapter.level = next && utf8::trim(lines[i + 1]).starts_with('=') ? 1 : 2;
            chapter.title = cut_title(setext_title(line));
            // Keeps the underline out of the chapter's lines.
            if (next && is_setext_underline(lines[i + 1])) ++i;
        }
        plan.chapters.push_back(std::move(chapter));
    }
    if (plan.chapters.empty())
        throw conflict("正文里没有找到 " + std::to_string(level) + " 级章节标题，无法拆分（可换其它标题层级试试）");
    if (plan.chapters.size() > kMaxSplitChapters)
        throw conflict("切出的章节数（" + std::to_string(plan.chapters.size()) + "）超过上限 " +
                       std::to_string(kMaxSplitChapters));
    return plan;
}

// ---------------------------------------------------------------- footnotes

void push_unique_pair(FootnoteDefs& defs, std::string label, std::string text) {
    // The first text of a label stays; a later pair with the same label is dropped.
    for (const auto& [l, t] : defs)
        if (l == label) return;
    defs.emplace_back(std::move(label), std::move(text));
}

FootnoteExtract extract_footnotes(const Lines& lines) {
    FootnoteExtract out;
    std::unordered_set<std::string> defined;
    auto add = [&](std::string label, std::string text) {
        // The first definition in the note wins. The insert copies the label, so moving it
        // afterwards is fine.
        if (defined.insert(label).second) out.definitions.emplace_back(std::move(label), std::move(text));
    };
    Lines body;
    std::size_t pos = 0;
    while (pos < lines.size()) {
        auto open = fence_char(lines[pos]);
        // Outside a footnotes block, definitions inside a fence are left as code.
        if (open) {
            // The block runs to its closing fence line, or to the end.
            std::size_t inner_end = lines.size(), end = lines.size();
            for (std::size_t j = pos + 1; j < lines.size(); ++j) {
                if (fence_char(lines[j]) == open) {
                    inner_end = j;
                    end = j + 1;
                    break;
                }
            }
            bool dropped = false;
            if (is_footnotes_fence(lines[pos])) {
                FootnoteDefs block;
                for (std::size_t j = pos + 1; j < inner_end; ++j) {
                    auto def = match_footnote_def(lines[j]);
                    if (!def) continue;
                    bool replaced = false;
                    for (auto& [l, t] : block) {
                        if (l == def->label) {
                            // Within one block the last text of a label wins but keeps the place
                            // of the first, unlike the rule between blocks.
                            t = std::move(def->text);
                            replaced = true;
                            break;
                        }
                    }
                    if (!replaced) block.emplace_back(std::move(def->label), std::move(def->text));
                }
                // A footnotes block without a single definition stays in the body as ordinary
                // code. One with definitions is removed whole, including its other lines.
                if (!block.empty()) {
                    for (auto& [l, t] : block) add(std::move(l), std::move(t));
                    dropped = true;
                }
            }
            if (!dropped)
                for (std::size_t j = pos; j < end; ++j) body.push_back(lines[j]);
            pos = end;
            continue;
        }
        if (auto def = match_footnote_def(lines[pos])) {
            add(std::move(def->label), std::move(def->text));
        } else {
            body.push_back(lines[pos]);
        }
        ++pos;
    }
    for (auto& line : body) {
        bool blank = is_blank(line);
        // Drops blank lines at the start and squeezes runs of them to one, closing the gaps that
        // removed definitions leave.
        if (blank && (out.lines.empty() || is_blank(out.lines.back()))) continue;
        out.lines.push_back(std::move(line));
    }
    while (!out.lines.empty() && is_blank(out.lines.back())) out.lines.pop_back();
    return out;
}

// Gives the labels in order of first appearance, without repeats, and ignores references in fenced
// code.
std::vector<std::string> collect_footnote_refs(const Lines& lines) {
    auto mask = code_line_mask(lines);
    std::string joined;
    bool first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (mask[i]) continue;
        if (!first) joined += '\n';
        first = false;
        joined += lines[i];
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    if (joined.find("[^") == std::string::npos) return out;
    patterns().footnote_ref.each(joined, [&](const Regex::Match& m) {
        std::string label(m.group(joined, 1));
        if (seen.insert(label).second) out.push_back(std::move(label));
        return true;
    });
    return out;
}

Lines append_footnotes_block(Lines lines, const FootnoteDefs& defs, const std::vector<std::string>& labels) {
    std::unordered_map<std::string_view, std::string_view> by_label;
    // The map holds views into `defs`; for a label defined twice, the last text is taken.
    for (const auto& [l, t] : defs) by_label[l] = t;
    std::vector<std::pair<std::string_view, std::string_view>> kept;
    // The block follows the order of `labels`, and a label without a definition is passed over.
    for (const auto& label : labels)
        if (auto it = by_label.find(label); it != by_label.end()) kept.emplace_back(it->first, it->second);
    if (kept.empty()) return lines;
    while (!lines.empty() && is_blank(lines.back())) lines.pop_back();
    lines.emplace_back();
    lines.emplace_back("```footnotes");
    for (const auto& [l, t] : kept) lines.push_back("[^" + std::string(l) + "]: " + std::string(t));
    lines.emplace_back("```");
    return lines;
}

// ---------------------------------------------------------------- series

StrippedLines strip_series_marker_lines(const Lines& lines) {
    StrippedLines out;
    for (const auto& line : lines) {
        std::string_view t = utf8::trim(line);
        // Tested on the trimmed line, so indented markers are removed too.
        if (t.starts_with(kNavPrefix) || t.starts_with(kSeriesHeaderPrefix)) {
            ++out.removed;
            continue;
        }
        out.lines.push_back(line);
    }
    return out;
}

std::string build_series_nav_line(NoteId index, std::optional<NoteId> prev, std::optional<NoteId> next) {
    // Starting with this prefix is what lets strip_series_marker_lines find and remove the line
    // later.
    std::string out(kNavPrefix);
    if (prev) out += "[← 上一章](note://" + std::to_string(prev->value) + ") ｜ ";
    out += "[📚 目录](note://" + std::to_string(index.value) + ")";
    if (next) out += " ｜ [下一章 →](note://" + std::to_string(next->value) + ")";
    return out;
}

// ---------------------------------------------------------------- merge

namespace {

// Hashes of an inserted title: the note's split level when it has one.
std::size_t title_level(const std::optional<std::string_view>& properties) {
    if (!properties) return 1;
    auto members = properties_members(std::string(*properties));
    const PyValue* split = members_get(members, "split");
    const PyValue* level = truthy_member(split, "level");
    if (!level) return 1;
    auto n = json_as_i64(*level);
    if (!n) return 1;
    if (*n < 1) return 0;
    // The cap bounds the number of hashes that a stored value can ask for.
    return static_cast<std::size_t>(std::min<std::int64_t>(*n, 64));
}

}  // namespace

MergeDocument build_merge_document(const std::vector<MergeSource>& notes, const MergeOptions& options) {
    std::unordered_set<std::string> used_labels, seen_headings;
    FootnoteDefs merged_defs;
    std::unordered_set<std::string> merged_labels;
    std::vector<MergeRename> footnotes_renamed, headings_renamed;
    std::int64_t nav_removed = 0;
    std::string text;

    for (std::size_t n = 0; n < notes.size(); ++n) {
        const MergeSource& note = notes[n];
        // Series lines go before footnotes are extracted, so the blank lines around them are
        // squeezed as well.
        auto stripped = strip_series_marker_lines(split_note_lines(note.content));
        nav_removed += static_cast<std::int64_t>(stripped.removed);
        auto extract = extract_footnotes(stripped.lines);
        Lines& body = extract.lines;

        std::unordered_map<std::string, std::string> renames;
        if (options.renumber_footnotes) {
            std::vector<std::string> labels;
            std::unordered_set<std::string> def_labels;
            for (const auto& [l, t] : extract.definitions) {
                labels.push_back(l);
                def_labels.insert(l);
            }
            // References without a definition take part too; otherwise one could end up pointing
            // at another note's footnote.
            for (auto& ref : collect_footnote_refs(body))
                if (!def_labels.contains(ref)) labels.push_back(std::move(ref));
            for (const auto& label : labels) {
                // The first note to use a label keeps it. When three notes define "1", the second
                // gets "1-2" and the third, finding that taken, "1-3".
                if (used_labels.insert(label).second) continue;
                std::string candidate;
                for (std::size_t k = 2;; ++k) {
                    candidate = label + "-" + std::to_string(k);
                    if (!used_labels.contains(candidate)) break;
                }
                used_labels.insert(candidate);
                // The report names just the renamed labels that this note defines.
                if (def_labels.contains(label)) footnotes_renamed.push_back({note.id, label, candidate});
                renames.emplace(label, std::move(candidate));
            }
            if (!renames.empty()) {
                auto mask = code_line_mask(body);
                for (std::size_t i = 0; i < body.size(); ++i) {
                    if (mask[i] || body[i].find("[^") == std::string::npos) continue;
                    const std::string& line = body[i];
                    // One pass that looks up the original labels, so a new name is never renamed
                    // again: with "1" to "1-2" and "1-2" to "1-2-2", a "[^1]" ends as "[^1-2]".
                    body[i] = patterns().footnote_ref.replace_with(line, [&](const Regex::Match& m) {
                        std::string label(m.group(line, 1));
                        auto it = renames.find(label);
                        return "[^" + (it == renames.end() ? label : it->second) + "]";
                    });
                }
            }
        }
        for (auto& [l, t] : extract.definitions) {
            auto it = renames.find(l);
            std::string label = it == renames.end() ? l : it->second;
            // Without renumbering, two notes may share a label; the earlier note's definition is
            // then kept.
            if (merged_labels.insert(label).second) merged_defs.emplace_back(std::move(label), std::move(t));
        }

        if (options.dedupe_headings) {
            auto mask = code_line_mask(body);
            for (std::size_t i = 0; i < body.size(); ++i) {
                if (mask[i]) continue;
                auto atx = match_atx_heading(body[i]);
                if (!atx) continue;
                std::string_view key_view = utf8::trim(atx->text);
                if (auto at = closing_hashes_start(key_view); at != std::string_view::npos)
                    key_view = key_view.substr(0, at);
                std::string key(key_view);
                // Keys carry no level, so "# Intro" and a later "### Intro" clash, and the second
                // becomes "### Intro（2）".
                if (seen_headings.insert(key).second) continue;
                std::string candidate;
                for (std::size_t k = 2;; ++k) {
                    candidate = key + "（" + std::to_string(k) + "）";
                    if (!seen_headings.contains(candidate)) break;
                }
                seen_headings.insert(candidate);
                // Built apart from body[i], because `atx` views that line until it is replaced
                // below.
                std::string line = std::string(atx->hashes, '#') + " " + candidate;
                headings_renamed.push_back({note.id, std::move(key), std::move(candidate)});
                body[i] = std::move(line);
            }
        }

        Lines chapter = trim_blank_lines(body);
        // An underlined heading at the top doesn't count here, so such a chapter still gets the
        // note's title. Titles come in after the renaming and are not checked for repeats.
        if (options.insert_titles && (chapter.empty() || !match_atx_heading(chapter.front()))) {
            std::string title_line = std::string(title_level(note.properties), '#') + " " + std::string(note.title);
            chapter.insert(chapter.begin(), {std::move(title_line), std::string()});
        }
        // The blank line before "---" matters: directly under a line of text it would read as a
        // heading's underline.
        if (n) text += "\n\n---\n\n";
        text += join_lines(chapter);
    }

    // Written once after all notes, so the definitions of the whole document stand together at its
    // end.
    if (!merged_defs.empty()) {
        text += "\n\n```footnotes\n";
        for (std::size_t i = 0; i < merged_defs.size(); ++i) {
            if (i) text += '\n';
            text += "[^" + merged_defs[i].first + "]: " + merged_defs[i].second;
        }
        text += "\n```";
    }
    MergeReport report{static_cast<std::int64_t>(notes.size()), std::move(footnotes_renamed),
                       std::move(headings_renamed), nav_removed, static_cast<std::int64_t>(merged_defs.size())};
    return {std::move(text), std::move(report)};
}

}  // namespace pagelark::services::split_merge
