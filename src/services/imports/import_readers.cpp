/*
 * Recognises what kind of upload a run of bytes is and turns it into import drafts plus warnings,
 * or into one refusal message. A caller gets a kind from detect_upload_kind and passes it to
 * parse_import_source, which sends zip uploads and single files down different paths. A zip is
 * opened once, its entries are put in name order, and its text entries each go through the
 * Markdown reader with their folders as the fallback path. The inflated-byte counter and the draft
 * list are shared across the entries of one archive, so its limits hold for the upload as a whole.
 */
#include "services/imports/import_readers.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "core/utf8.hpp"
#include "services/imports/import_notion.hpp"
#include "services/imports/import_zip.hpp"

namespace pagelark::services::imports {

namespace {

// A lone CR stays.
std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Only the CR is skipped: pos lands on the LF, which opens the next piece. "a\r\nb" gives "a",
    // then "\nb". In "\r\r\n" the first CR is copied and one LF follows it.
    for (auto cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", pos)) {
        out.append(text.substr(pos, cr - pos));
        pos = cr + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// CRLF and a lone CR both become LF, in place.
void all_breaks_to_lf(std::string& text) {
    // One pass with a read position and a write position. out never passes pos, since a CR becomes
    // one LF and a CRLF shrinks to one, so the text needs no second buffer; source and target can
    // overlap, hence memmove.
    char* d = text.data();
    std::size_t out = 0;
    std::size_t pos = 0;
    for (auto cr = text.find('\r'); cr != std::string::npos; cr = text.find('\r', pos)) {
        std::memmove(d + out, d + pos, cr - pos);
        out += cr - pos;
        d[out++] = '\n';
        pos = cr + 1;
        if (pos < text.size() && d[pos] == '\n') ++pos;
    }
    // Equal positions mean no CRLF was shortened, so lone CRs were already replaced in place and
    // the length is right. For "a\r\nb" out is 2 and pos is 3: the tail "b" moves down by one and
    // the size becomes 3.
    if (out == pos) return;
    std::memmove(d + out, d + pos, text.size() - pos);
    text.resize(out + (text.size() - pos));
}

std::string_view after_last_slash(std::string_view s) {
    auto p = s.rfind('/');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

// ---- chapter headings ----

bool is_cn_numeral(char32_t c, bool with_qian) {
    // ASCII digits count as numerals as well. 千 counts only where the caller asks: it may stand in
    // a 第… number but not in the short number after 卷.
    static constexpr std::u32string_view kSet = U"一二三四五六七八九十百两零〇";
    return (c >= '0' && c <= '9') || kSet.find(c) != std::u32string_view::npos || (with_qian && c == U'千');
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) out.push_back(next_cp(s, i));
    return out;
}
}  // namespace

// Tests the trimmed line against several heading shapes in turn and returns it whole on the first
// match. A shape that fails falls through to the next ones. Lengths are counted in code points,
// which is why the line is widened to UTF-32 first.
std::optional<std::string> chapter_heading(std::string_view line) {
    std::string_view t = trim_import(line);
    if (t.empty() || t.size() > 400) return std::nullopt;  // no heading is longer than ~45 characters
    std::u32string u = to_u32(t);
    // The subtraction is unsigned, so from must not exceed the length; the callers below check
    // their index before they pass it.
    auto rest_ok = [&](std::size_t from, std::size_t max) { return u.size() - from <= max; };
    std::size_t n = u.size();
    // The shape is 第, at least one numeral, a unit character, then at most 30 more characters. For
    // "第12章 风" i stops at 3 on 章 and two characters remain. "第章" fails because i is still 1.
    if (u[0] == U'第') {
        std::size_t i = 1;
        while (i < n && is_cn_numeral(u[i], true)) ++i;
        if (i > 1 && i < n && std::u32string_view(U"章节回卷部篇集").find(u[i]) != std::u32string_view::npos &&
            rest_ok(i + 1, 30))
            return std::string(t);
    }
    if (t.starts_with("Chapter")) {
        // Index 7 is right in code points too, since the prefix is ASCII. Both white space and a
        // digit are required, so "Chapter12" and "Chapter One" are no headings.
        std::size_t i = 7, ws = 0;
        while (i < n && is_import_space(u[i])) ++i, ++ws;
        std::size_t d = 0;
        while (i < n && is_unicode_digit(u[i])) ++i, ++d;
        // [^\n]{0,30} after the digits: the digits may give some back to it.
        if (ws > 0 && d > 0 && rest_ok(i, 30)) return std::string(t);
    }
    // These words must be the whole trimmed line; "后记 一" does not match here.
    for (std::u32string_view word : {U"序章", U"楔子", U"引子", U"尾声", U"后记", U"终章"})
        if (u == word) return std::string(t);
    if (n >= 2 && u[0] == U'番' && u[1] == U'外' && rest_ok(2, 20)) return std::string(t);
    // [^ \t]{0,10}卷 + 1..4 numerals (without 千), to the end.
    for (std::size_t k = 0; k < n && k <= 10; ++k) {
        // A 卷 that fails the numeral test does not end the search; a later one within the first
        // eleven characters may still match. For "上卷三" k is 1, m is 1 and 三 passes. A blank before
        // the 卷 ends the search.
        if (u[k] == U'卷') {
            std::size_t m = n - k - 1;
            bool ok = m >= 1 && m <= 4;
            for (std::size_t j = k + 1; ok && j < n; ++j) ok = is_cn_numeral(u[j], false);
            if (ok) return std::string(t);
        }
        if (u[k] == U' ' || u[k] == U'\t') break;
    }
    return std::nullopt;
}

}  // namespace pagelark::services::imports

#include <unicode/uchar.h>

namespace pagelark::services::imports {

bool is_unicode_digit(char32_t c) {
    // ASCII is settled without ICU. Above it, the general category for decimal digits decides, so
    // full-width digits count while 一 and ² do not.
    return (c >= '0' && c <= '9') || (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER);
}

bool all_unicode_digits(std::string_view s) {
    // Empty text is no number. parse_front_value relies on this to reject "-", "1." and ".5".
    if (s.empty()) return false;
    std::size_t i = 0;
    while (i < s.size())
        if (!is_unicode_digit(next_cp(s, i))) return false;
    return true;
}


// Splits plain text into chapters at heading lines and builds one draft, with a page marker before
// each chapter. The chapters hold views into text, so that string must stay unchanged until the
// content has been joined.
ImportParseOutcome parse_text_import(std::string_view data, std::string_view file_name) {
    std::string text = decode_import_text(data);
    all_breaks_to_lf(text);
    // Byte order marks are stripped before the split; one left in front would keep a heading on
    // the first line from starting with its expected character.
    std::string_view body = text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    std::string title(trim_import(remove_suffix_ci(file_name, {".txt"})));
    if (title.empty()) title = "导入的文本";

    struct Chapter {
        std::string title;
        std::vector<std::string_view> lines;
    };
    // The first element collects the lines before any heading, so back() is valid from the start
    // and a size of 1 means that no heading was found.
    std::vector<Chapter> chapters(1);
    for (auto line : utf8::split(body, '\n')) {
        if (auto heading = chapter_heading(line)) {
            chapters.push_back(Chapter{std::string(first_chars(trim_import(*heading), 100)), {}});
        } else {
            chapters.back().lines.push_back(line);
        }
    }
    auto joined = [](const std::vector<std::string_view>& lines) {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out.push_back('\n');
            out.append(lines[i]);
        }
        return out;
    };
    std::string content;
    if (chapters.size() == 1) {
        // Without headings the text is used as it is, and the title is not written into the
        // content.
        content = std::string(trim_import(squeeze_newlines(body)));
    } else {
        // Each piece is followed by an empty one, so joining with LF leaves a blank line between
        // blocks. Title "T" with the lines "第1章" and "x" gives T, the marker for 第1章 and x, each
        // set apart by a blank line; the final trim drops the trailing break.
        std::vector<std::string> pieces{title, ""};
        std::string preface(trim_import(joined(chapters[0].lines)));
        if (!preface.empty()) pieces.insert(pieces.end(), {preface, ""});
        for (std::size_t c = 1; c < chapters.size(); ++c) {
            // The heading line lives on only in the marker, not in the chapter text. It is escaped
            // because it sits inside a comment.
            pieces.push_back("<!-- plk:page:" + escape_comment_text(chapters[c].title) + " -->");
            pieces.emplace_back();
            std::string t(trim_import(joined(chapters[c].lines)));
            if (!t.empty()) pieces.insert(pieces.end(), {t, ""});
        }
        std::string all;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) all.push_back('\n');
            all += pieces[i];
        }
        content = std::string(trim_import(squeeze_newlines(all)));
    }
    ImportParseOutcome out;
    out.drafts.push_back(new_import_draft(title, content, "", {}, std::nullopt, std::nullopt, std::nullopt, file_name));
    return out;
}

// ---- front matter ----

std::string unquote_front_text(std::string_view text) {
    // The length test comes first: it keeps front() and back() off empty text, and it stops a lone
    // quote from counting as both its opening and closing mark.
    if (count_chars(text) < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    std::string_view inside = text.substr(1, text.size() - 2);
    // Two passes, quotes first and backslashes second. Inside the outer quotes, \\\" becomes \\"
    // after the first pass and \" after the second. A backslash that starts neither pair is kept.
    std::string step;
    for (std::size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] == '\\' && i + 1 < inside.size() && inside[i + 1] == '"') {
            step.push_back('"');
            ++i;
        } else {
            step.push_back(inside[i]);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < step.size(); ++i) {
        if (step[i] == '\\' && i + 1 < step.size() && step[i + 1] == '\\') ++i;
        out.push_back(step[i]);
    }
    return out;
}

// Reads an optional sign and digits of any script. Text that is no integer comes back unchanged as
// a text value, with its own digits rather than the normalised ones.
ImportValue parse_front_int(std::string_view text) {
    std::string n = normalize_unicode_digits(text);
    std::string_view s = n;
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // A bare sign or empty text leaves nothing to read and counts as no integer.
    bool ok = !s.empty();
    for (char c : s) ok = ok && c >= '0' && c <= '9';
    if (!ok) return ImportValue(std::string(text));
    unsigned __int128 v = 0;
    const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 127)
                                        : (static_cast<unsigned __int128>(1) << 127) - 1;
    for (char c : s) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > limit) return ImportValue(std::string(text));
    }
    // The negative side reaches one further: -9223372036854775808 fits in 64 bits, while the same
    // digits without the minus go on to the big form. The negation is done in 128 bits because
    // 2^63 itself is no int64.
    if (v <= static_cast<unsigned __int128>(INT64_MAX) || (neg && v == static_cast<unsigned __int128>(INT64_MAX) + 1)) {
        std::int64_t x = neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
        return ImportValue(x);
    }
    // Zero has already returned above, so a non-zero digit exists and find_first_not_of cannot
    // fail. Leading zeros are dropped: "-00…" keeps its sign and starts at the first significant
    // digit.
    std::string digits(s.substr(s.find_first_not_of('0')));
    return ImportValue::big((neg ? "-" : "") + digits);
}



// Tries list, quoted text, boolean, integer and decimal in that order; whatever is left stays
// text. Quotes are tested before the typed forms, so "true" in quotes remains text.
ImportValue parse_front_value(std::string_view raw) {
    std::string_view text = trim_import(raw);
    if ((text.size() >= 2 && text.front() == '[' && text.back() == ']') || text == "[") {
        // A lone "[" is taken as an empty list; its size of 1 has no inside to cut out.
        std::string_view inside = text.size() >= 2 ? trim_import(text.substr(1, text.size() - 2)) : std::string_view();
        ImportValue::Array items;
        if (!inside.empty()) {
            std::size_t pos = 0;
            for (;;) {
                // Items are separated by a comma and a space together: [a, b] has two items, [a,b]
                // has the single item "a,b". Items are unquoted but not typed, so [1, 2] holds
                // texts.
                auto cut = inside.find(", ", pos);
                auto piece = inside.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
                items.emplace_back(unquote_front_text(trim_import(piece)));
                if (cut == std::string_view::npos) break;
                pos = cut + 2;
            }
        }
        return ImportValue(std::move(items));
    }
    if (count_chars(text) > 1 && text.front() == '"' && text.back() == '"') return ImportValue(unquote_front_text(text));
    if (text == "true") return ImportValue(true);
    if (text == "false") return ImportValue(false);
    // Only a minus is taken off, so "+5" is not seen as a number here and stays text.
    std::string_view unsigned_part = text.starts_with("-") ? text.substr(1) : text;
    if (all_unicode_digits(unsigned_part)) return parse_front_int(text);
    // Digits are needed on both sides of the first dot. "1.2.3" fails because "2.3" is not all
    // digits, and so do "1." and ".5".
    if (auto dot = unsigned_part.find('.'); dot != std::string_view::npos && dot > 0 &&
                                            all_unicode_digits(unsigned_part.substr(0, dot)) &&
                                            all_unicode_digits(unsigned_part.substr(dot + 1))) {
        std::string n = normalize_unicode_digits(text);
        // strtod runs on the normalised copy and end is compared with that same buffer; a text it
        // does not consume to the end gives NaN.
        char* end = nullptr;
        double x = std::strtod(n.c_str(), &end);
        return ImportValue(end == n.c_str() + n.size() ? x : std::numeric_limits<double>::quiet_NaN());
    }
    return ImportValue(std::string(text));
}

// Text is split at ASCII and full-width commas, lists are taken item by item; both drop blank
// pieces. "a, b,,c" gives a, b and c. A null pointer or a value of another type gives an empty
// list.
std::vector<std::string> front_value_to_list(const ImportValue* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (auto* s = v->if_str()) {
        std::size_t i = 0, start = 0;
        const std::string& t = *s;
        auto flush = [&](std::size_t end) {
            auto piece = trim_import(std::string_view(t).substr(start, end - start));
            if (!piece.empty()) out.emplace_back(piece);
        };
        while (i < t.size()) {
            std::size_t at = i;
            char32_t cp = next_cp(t, i);
            if (cp == ',' || cp == 0xFF0C) {
                flush(at);
                // The next piece starts at i, not at + 1, because the full-width comma takes three
                // bytes in UTF-8.
                start = i;
            }
        }
        flush(t.size());
    } else if (auto* a = v->if_arr()) {
        for (const auto& item : *a) {
            std::string text = import_value_to_py_str(item);
            auto piece = trim_import(text);
            if (!piece.empty()) out.emplace_back(piece);
        }
    }
    return out;
}

// One entry that breaks a limit discards the whole set, not just itself. Null values are left out
// instead, and a list must hold only texts.
std::optional<ImportValue> build_import_props(const ImportValue::Object& props) {
    if (props.empty() || props.size() > 40) return std::nullopt;
    ImportValue out = ImportValue::object();
    for (const auto& [key, value] : props) {
        auto n = count_chars(key);
        if (n < 1 || n > 64) return std::nullopt;
        if (value.is_null()) continue;
        if (auto* s = value.if_str(); s && count_chars(*s) > 500) return std::nullopt;
        if (auto* a = value.if_arr())
            for (const auto& item : *a)
                if (!item.is_str()) return std::nullopt;
        if (value.is_obj()) return std::nullopt;
        out.append(key, value);
    }
    // The size of the whole is measured on its JSON text, since many values that pass on their own
    // can still add up to too much.
    if (count_chars(import_value_to_json_text(out)) > 4000) return std::nullopt;
    return out;
}

namespace {

// The first "(?m)^#[\s]+(.+?)[\s]*$" match, linear in the text: after a
// line-initial "#" and white space (which may run over line ends), the
// title is the rest of that line with its trailing white space dropped.
std::optional<std::string> first_heading(std::string_view body) {
    std::size_t pos = 0;
    while (pos < body.size()) {
        if (body[pos] == '#' && (pos == 0 || body[pos - 1] == '\n')) {
            // White space is consumed across line ends, so "#\n\nTitle" gives "Title". For "##
            // Title" ws stays 0, since the second # is no white space, and the scan moves to the
            // next line. The search stays linear because a white-space run that was read here ends
            // the function on each path.
            std::size_t i = pos + 1, ws = 0;
            bool inline_space_after_first = false;
            while (i < body.size()) {
                std::size_t j = i;
                char32_t cp = next_cp(body, j);
                if (!is_import_space(cp)) break;
                // Covers a text that ends in white space after the #. The pattern needs one
                // white-space character and then one that is no line feed: "#  " matches with an
                // empty title, "# " does not match.
                if (ws >= 1 && cp != '\n') inline_space_after_first = true;
                ++ws;
                i = j;
            }
            if (ws > 0 && i < body.size()) {
                auto eol = body.find('\n', i);
                auto line = body.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i);
                return std::string(trim_import(line));
            }
            if (ws > 0 && inline_space_after_first) return std::string();
            if (i >= body.size()) return std::nullopt;
        }
        auto nl = body.find('\n', pos);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace

// Reads optional front matter, then picks title, path, tags, times and properties from it with
// fallbacks. Used both for a single uploaded file and for each text entry of an archive.
ImportDraft parse_markdown_import(std::string_view file_name, std::string_view text, bool notion,
                                  const std::vector<std::string>& default_path,
                                  std::optional<std::string_view> source_path) {
    std::string normalized = crlf_to_lf(text);
    auto lines = utf8::split(normalized, '\n');
    std::vector<std::pair<std::string, ImportValue>> meta;
    ImportValue::Object props;
    std::string body_store;
    // Without a closed front-matter block the body is the text as given; the copy with LF breaks
    // serves only to find and cut that block.
    std::string_view body = text;
    std::optional<std::size_t> close;
    if (lines.size() >= 2 && trim_import(lines[0]) == "---") {
        // The first later "---" closes the block. If there is none, the opening line is ordinary
        // content and nothing is read as metadata.
        for (std::size_t k = 1; k < lines.size(); ++k)
            if (trim_import(lines[k]) == "---") {
                close = k;
                break;
            }
    }
    // A repeated key takes the last value but keeps its first position, so keys stay unique in
    // both lists.
    auto set_pair = [](auto& list, std::string key, ImportValue value) {
        for (auto& m : list)
            if (m.first == key) {
                m.second = std::move(value);
                return;
            }
        list.emplace_back(std::move(key), std::move(value));
    };
    if (close) {
        bool in_props = false;
        for (std::size_t k = 1; k < *close; ++k) {
            std::string_view line = lines[k];
            // Indented lines belong to the properties only while that block is open, so this test
            // must come before the general key test. An indented line without a colon is skipped
            // and leaves the block open.
            if (in_props && line.size() > 1 && line.starts_with("  ")) {
                auto t = trim_import(line);
                auto colon = t.find(':');
                if (colon != std::string_view::npos)
                    set_pair(props, std::string(trim_import(t.substr(0, colon))),
                             parse_front_value(trim_import(t.substr(colon + 1))));
                continue;
            }
            // The cut is at the first colon, so a value such as 10:30 keeps its own. Metadata keys
            // are lowercased for the lookups below, while property names keep their case.
            auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                in_props = false;
                continue;
            }
            std::string key = lower_unicode(trim_import(line.substr(0, colon)));
            auto after = trim_import(line.substr(colon + 1));
            set_pair(meta, key, parse_front_value(after));
            // Only "properties:" with nothing after it opens the block. A second one starts over
            // with an empty set.
            if (key == "properties" && after.empty()) {
                props.clear();
                in_props = true;
            } else {
                in_props = false;
            }
        }
        // The body: the lines after the closing line, leading line feeds dropped.
        std::size_t offset = static_cast<std::size_t>(lines[*close].data() - normalized.data()) + lines[*close].size();
        std::string_view rest = offset < normalized.size() ? std::string_view(normalized).substr(offset + 1) : "";
        while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
        body_store = std::string(rest);
        body = body_store;
    }
    auto meta_get = [&](std::string_view key) -> const ImportValue* {
        for (const auto& m : meta)
            if (m.first == key) return &m.second;
        return nullptr;
    };
    std::string stem(trim_import(remove_suffix_ci(after_last_slash(file_name), {".md", ".markdown", ".txt"})));
    if (notion) stem = std::string(trim_import(remove_notion_id(stem)));

    std::string title;
    // The title comes from the first source that has one: front matter, the first heading of the
    // body, the file name without its extension, then a fixed text.
    const ImportValue* t = meta_get("title");
    std::string meta_title = import_value_present(t) ? std::string(trim_import(import_value_to_py_str(*t))) : "";
    if (!meta_title.empty()) {
        title = meta_title;
    } else if (auto h = first_heading(body)) {
        title = *h;
    } else if (!stem.empty()) {
        title = stem;
    } else {
        title = "未命名笔记";
    }
    auto path = front_value_to_list(meta_get("categories"));
    // Categories in the front matter win over the folder the file lay in.
    if (path.empty()) path = default_path;
    auto tag_list = front_value_to_list(meta_get("tags"));
    std::string tags;
    for (std::size_t i = 0; i < tag_list.size(); ++i) tags += (i ? "," : "") + tag_list[i];
    auto time_of = [&](std::string_view key) -> std::optional<ImportTime> {
        const ImportValue* v = meta_get(key);
        if (!v) return std::nullopt;
        return parse_import_time(import_value_to_py_str(*v));
    };
    return new_import_draft(title, body, tags, path, build_import_props(props), time_of("created"), time_of("updated"),
                            source_path ? *source_path : file_name);
}

// ---- zip archives ----

bool is_zip_upload(std::string_view file_name, std::string_view data) {
    // Either sign is enough, so a .zip name with other content also passes, as does any data that
    // begins with "PK". Whether it really opens is decided by open_import_zip.
    return lower_unicode(file_name).ends_with(".zip") || (data.size() >= 2 && data.substr(0, 2) == "PK");
}

namespace {

std::uint32_t le(std::string_view d, std::size_t at, int n) {
    // Reads n little-endian bytes, last one first: 34 12 gives 0x1234. The result holds at most
    // four bytes, and the caller must make sure that at + n lies within the data.
    std::uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(k)]);
    return v;
}

// The name is a view into the upload's bytes and is valid only as long as they are.
struct RawName {
    std::uint16_t flags = 0;
    std::string_view name;
};

// Raw names and flags from the central directory itself.
std::optional<std::vector<RawName>> scan_central_directory(std::string_view d) {
    const std::size_t L = d.size();
    if (L < 22) return std::nullopt;
    std::optional<std::size_t> eocd;
    // The end record takes 22 bytes plus a comment of at most 65535, so it must start within the
    // last 65557 bytes. The search runs backwards from the last possible place and tests from
    // itself as well.
    std::size_t from = L > 65'557 ? L - 65'557 : 0;
    for (std::size_t e = L - 22 + 1; e-- > from;) {
        if (d.substr(e, 4) == "PK\x05\x06") {
            eocd = e;
            break;
        }
    }
    if (!eocd) return std::nullopt;
    std::size_t E = *eocd;
    std::uint32_t total = le(d, E + 10, 2), S = le(d, E + 12, 4), O = le(d, E + 16, 4);
    // All-ones fields mean that the real values are in Zip64 records, which are not read here. The
    // other tests keep E - S from going below zero and the directory from starting before its
    // stated offset.
    if (S == 0xFFFFFFFF || O == 0xFFFFFFFF || total == 0xFFFF || S > E || E - S < O) return std::nullopt;
    // The start is counted back from the end record, not taken from O, so bytes put in front of
    // the archive do not shift it.
    std::size_t p = E - S;
    std::vector<RawName> out;
    // 46 bytes is the fixed part of a directory header. p never exceeds L here, as the check at
    // the loop's end sees to it, so the subtraction cannot wrap.
    while (L - p >= 46) {
        if (d.substr(p, 4) != "PK\x01\x02") break;
        std::uint16_t flags = static_cast<std::uint16_t>(le(d, p + 8, 2));
        std::size_t nlen = le(d, p + 28, 2), xlen = le(d, p + 30, 2), clen = le(d, p + 32, 2);
        if (p + 46 + nlen > L) return std::nullopt;
        out.push_back(RawName{flags, d.substr(p + 46, nlen)});
        p += 46 + nlen + xlen + clen;
        if (p > L) break;
    }
    return out;
}

}  // namespace

// Discarding frees the archive without writing anything back.
void ImportZipCloser::operator()(zip* z) const { zip_discard(z); }

// The archive reads straight from data, which the source neither copies nor frees, so the bytes
// must outlive the returned ImportZip.
std::optional<ImportZip> open_import_zip(std::string_view data) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    if (!src) return std::nullopt;
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!z) {
        // A successful open hands the source over to the archive; after a failed one it still
        // belongs to this function.
        zip_source_free(src);
        return std::nullopt;
    }
    ImportZip out;
    out.archive.reset(z);
    zip_int64_t n = std::min<zip_int64_t>(zip_get_num_entries(z, 0), static_cast<zip_int64_t>(kMaxZipEntries));
    auto scan = scan_central_directory(data);
    // Names are matched to entries by position, so the scan is used only if it found as many as
    // libzip did. The full count is compared, not the capped n.
    if (scan && static_cast<zip_int64_t>(scan->size()) != zip_get_num_entries(z, 0)) scan.reset();
    for (zip_int64_t i = 0; i < n; ++i) {
        ImportZipEntry e;
        e.index = static_cast<zip_uint64_t>(i);
        if (scan) {
            const RawName& raw = (*scan)[static_cast<std::size_t>(i)];
            // Bit 11 marks the name as UTF-8. A marked name that is not valid UTF-8 is read as
            // CP437 instead.
            if (raw.flags & 0x0800) {
                e.sort_name = utf8::is_valid(raw.name) ? std::string(raw.name) : decode_cp437(raw.name);
                e.path_name = e.sort_name;
            } else {
                e.sort_name = decode_cp437(raw.name);
                // An unmarked name has two readings: CP437 for ordering and recognition, and GBK
                // for the visible path when the bytes decode strictly. Plain ASCII names come out
                // the same in both.
                auto gbk = decode_gbk_strict(raw.name);
                e.path_name = gbk ? *gbk : e.sort_name;
            }
        } else {
            const char* name = zip_get_name(z, e.index, ZIP_FL_ENC_GUESS);
            e.sort_name = name ? utf8::lossy(name) : "";
            e.path_name = e.sort_name;
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

namespace {

// Lets the early returns of the reading loop close the entry; unique_ptr does not call it for a
// null handle.
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::optional<std::string> read_zip_entry_by_index(const ImportZip& archive, std::uint64_t index,
                                                   const ImportLimits& limits, std::uint64_t& inflated,
                                                   bool& budget_spent) {
    // A missing result has several causes, and budget_spent tells them apart: set, the whole
    // upload is over its limit; unset, only this entry is unreadable. The flag is never cleared
    // here, so callers start it at false.
    zip_t* z = archive.archive.get();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0) return std::nullopt;
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        return std::nullopt;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
    if (!f) return std::nullopt;
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // The counter belongs to the caller and runs on across entries. Bytes of an entry that is
        // refused later still count, and the limit is tested before the chunk is stored.
        inflated += static_cast<std::uint64_t>(n);
        if (inflated > limits.inflated_bytes) {
            budget_spent = true;
            return std::nullopt;
        }
        if (out.size() + static_cast<std::size_t>(n) > limits.entry_bytes) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {
// Each use below is followed by leaving the entry loop, so import_zip_archive itself adds it at
// most once.
constexpr std::string_view kTooMany = "文件较多，已只解析前一部分";
}  // namespace

ImportParseResult import_zip_archive(std::string_view data, bool notion, const ImportLimits& limits) {
    auto archive = open_import_zip(data);
    if (!archive) return std::string("不是有效的 zip 文件");
    std::vector<std::size_t> order(archive->entries.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts indices rather than entries, so the entries stay put. Stability keeps entries of the
    // same name in archive order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return archive->entries[a].sort_name < archive->entries[b].sort_name;
    });
    ImportParseOutcome out;
    std::uint64_t inflated = 0, staged = 0;
    for (std::size_t idx : order) {
        const ImportZipEntry& e = archive->entries[idx];
        std::string path = e.path_name;
        std::replace(path.begin(), path.end(), '\\', '/');
        std::vector<std::string> pieces;
        for (std::size_t pos = 0; pos <= path.size();) {
            auto cut = path.find('/', pos);
            if (cut == std::string::npos) cut = path.size();
            // Empty components are dropped: "/a//b.md" gives a and b.md. The loop ends because pos
            // becomes size + 1 after the last piece.
            if (cut > pos) pieces.push_back(path.substr(pos, cut - pos));
            pos = cut + 1;
        }
        if (e.sort_name.ends_with("/") || pieces.empty()) continue;
        const std::string& file = pieces.back();
        // Dot files and the "~$" lock files of office programs are skipped, and below also
        // whatever lies in a hidden or __MACOSX folder.
        if (file.starts_with(".") || file.starts_with("~$")) continue;
        std::vector<std::string> folders(pieces.begin(), pieces.end() - 1);
        bool hidden = false;
        for (const auto& f : folders) hidden = hidden || f.starts_with(".") || lower_unicode(f) == "__macosx";
        if (hidden) continue;
        std::vector<std::string> names;
        for (const auto& f : folders) names.push_back(notion ? std::string(trim_import(remove_notion_id(f))) : f);
        std::string lower = lower_unicode(file);
        if (lower.ends_with(".md") || lower.ends_with(".markdown") || lower.ends_with(".txt")) {
            bool budget_spent = false;
            auto bytes = read_zip_entry_by_index(*archive, e.index, limits, inflated, budget_spent);
            // Must be tested before the missing bytes: both cases return nothing, but this one
            // ends the import while the other skips a single file.
            if (budget_spent) {
                out.warnings.emplace_back(kTooMany);
                break;
            }
            if (!bytes) {
                out.warnings.push_back("无法读取文件，已跳过：" + file);
            } else {
                std::string text = decode_import_text(*bytes);
                // Frees the raw entry before parsing, so that it and its decoded copy are not both
                // held while the draft is built.
                std::string().swap(*bytes);
                std::string src;
                // The source path keeps the folder names as they are in the archive, while names
                // holds them without Notion ids for the draft's path.
                for (std::size_t k = 0; k < pieces.size(); ++k) src += (k ? "/" : "") + pieces[k];
                auto draft = parse_markdown_import(file, text, notion, normalize_folder_path(names), src);
                // The draft that crosses the limit is already stored and is kept; only the entries
                // after it are left out.
                staged += draft.content.size() + draft.title.size();
                out.drafts.push_back(std::move(draft));
                if (staged > limits.staged_bytes) {
                    out.warnings.emplace_back(kTooMany);
                    break;
                }
            }
            if (out.drafts.size() >= limits.max_drafts) {
                out.warnings.emplace_back(kTooMany);
                break;
            }
        }
        if (notion && lower.ends_with(".csv")) {
            bool budget_spent = false;
            // A table may add several drafts at once, so the draft count is tested again
            // afterwards. It draws on the same inflated-byte budget as the text entries.
            import_notion_database(*archive, e.index, file, names, limits, inflated, budget_spent, out.drafts,
                                   out.warnings);
            if (budget_spent) {
                out.warnings.emplace_back(kTooMany);
                break;
            }
            if (out.drafts.size() >= limits.max_drafts) {
                out.warnings.emplace_back(kTooMany);
                break;
            }
        }
    }
    return out;
}

std::variant<std::string, std::string> detect_upload_kind(std::string_view file_name, std::string_view data,
                                                          const ImportLimits& limits) {
    // Both alternatives are strings, so the index alone tells a kind (0) from a refusal (1) and
    // has to be named explicitly.
    auto kind = [](std::string_view k) { return std::variant<std::string, std::string>(std::in_place_index<0>, k); };
    std::string lower = lower_unicode(file_name);
    // These names settle the kind without a look at the content. Other files must pass as zip, and
    // the entries then decide: EPUB first, then the app's own export, then Notion, with Markdown
    // as the default.
    if (lower.ends_with(".enex")) return kind("enex");
    if (lower.ends_with(".epub")) return kind("epub");
    if (lower.ends_with(".txt")) return kind("txt");
    if (lower.ends_with(".md") || lower.ends_with(".markdown")) return kind("markdown");
    if (!is_zip_upload(file_name, data))
        return std::variant<std::string, std::string>(
            std::in_place_index<1>,
            "无法识别的文件类型：请上传 .zip（md 文件夹 / Notion 导出）、.md、.txt、.enex 或 .epub");
    auto archive = open_import_zip(data);
    if (!archive)
        return std::variant<std::string, std::string>(std::in_place_index<1>, "文件已损坏或不是有效的压缩包");
    bool mimetype = false, container = false;
    std::optional<zip_uint64_t> manifest;
    for (const auto& e : archive->entries) {
        mimetype = mimetype || e.sort_name == "mimetype";
        container = container || e.sort_name == "META-INF/container.xml";
        if (e.sort_name == "manifest.json") manifest = e.index;
    }
    if (mimetype && container) return kind("epub");
    if (manifest) {
        std::uint64_t inflated = 0;
        bool spent = false;
        // A manifest that cannot be read, does not parse or names another app is no error; the
        // archive goes on to the Notion test.
        if (auto bytes = read_zip_entry_by_index(*archive, *manifest, limits, inflated, spent)) {
            auto parsed = parse_py_json(*bytes);
            if (parsed && parsed.value.is_obj()) {
                const auto* app = parsed.value.find("app");
                if (app && app->is_str() && app->as_str() == "Pagelark") return kind("plp");
            }
        }
    }
    std::size_t seen = 0;
    for (const auto& e : archive->entries) {
        // Caps the name test at the first 800 entries; an id that appears only later leaves the
        // kind at markdown.
        if (seen++ >= 800) break;
        std::string name = e.sort_name;
        std::replace(name.begin(), name.end(), '\\', '/');
        std::size_t pos = 0;
        for (;;) {
            auto cut = name.find('/', pos);
            std::string_view comp = std::string_view(name).substr(pos, cut == std::string::npos ? std::string::npos : cut - pos);
            std::string lc = lower_unicode(comp);
            std::string_view tested = comp;
            // Folders and files are both tested, component by component. A file's extension is cut
            // off first, so the test sees "Page <id>" rather than "Page <id>.md".
            if ((lc.ends_with("md") || lc.ends_with("csv")) && comp.find('.') != std::string_view::npos)
                tested = comp.substr(0, comp.rfind('.'));
            if (has_notion_id(tested)) return kind("notion");
            if (cut == std::string::npos) break;
            pos = cut + 1;
        }
    }
    return kind("markdown");
}

ImportParseResult parse_import_by_kind(std::string_view kind, std::string_view data, std::string_view file_name,
                                       const ImportLimits& limits) {
    if (kind == "txt") return parse_text_import(data, file_name);
    // An export of the app and a folder of Markdown files share one reader; the Notion variant
    // differs in the flag that strips ids and reads tables.
    if (kind == "plp" || kind == "markdown") return import_zip_archive(data, false, limits);
    if (kind == "notion") return import_zip_archive(data, true, limits);
    if (kind == "enex") return parse_enex_notes(data);
    if (kind == "epub") return import_epub(data, file_name, limits);
    return "不支持的来源：" + std::string(kind);
}

ImportParseResult parse_import_source(std::string_view kind, std::string_view data, std::string_view file_name,
                                      const ImportLimits& limits) {
    // Zip uploads go by kind alone. For other data markdown and plp mean one single text file,
    // which the archive reader would refuse, so they are handled here.
    if (is_zip_upload(file_name, data)) return parse_import_by_kind(kind, data, file_name, limits);
    if (kind == "txt") return parse_text_import(data, file_name);
    if (kind == "markdown" || kind == "plp") {
        ImportParseOutcome out;
        out.drafts.push_back(parse_markdown_import(file_name, decode_import_text(data), false, {}, std::nullopt));
        return out;
    }
    // A Notion import has no single-file form, so it is refused with a hint; enex, epub and
    // unknown kinds fall through to the general dispatch.
    if (kind == "notion") return std::string("Notion 导入需要上传它导出的 zip 包");
    return parse_import_by_kind(kind, data, file_name, limits);
}

}  // namespace pagelark::services::imports
