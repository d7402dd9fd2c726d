/*
 * Turns the text of a note search box into SQL conditions with bound values. parse_note_search
 * splits the text into include and exclude lists per search key, and push_note_search_filters then
 * adds one parenthesised condition per term to a SqlBuilder. Tag terms widen through user-defined
 * aliases, which read_tag_alias_rows reads from JSON and resolve_tag_alias follows. Date and due
 * terms share parse_date_range. The order of binds must match the order of the question marks, so
 * text and binds are added together, clause by clause.
 */
#include "services/notes/note_search.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <unordered_set>

#include "core/utf8.hpp"
#include "services/notes/text_patterns.hpp"

namespace pagelark::services {
namespace {

// Raw string: both backslashes reach the SQL text as written.
constexpr std::string_view kEsc = R"( ESCAPE '\\')";

bool is_ws(char32_t c) noexcept { return utf8::is_white_space(c); }

bool is_quote(char32_t c) noexcept { return c == U'"' || c == U'\u201C' || c == U'\u201D'; }

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) utf8::append(out, c);
    return out;
}

// Removes quote marks of any of the three kinds from both ends, without asking that they pair up;
// marks inside the text stay. Text made of quotes alone becomes empty.
std::u32string_view strip_quotes(std::u32string_view s) {
    while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
    return s;
}

std::u32string_view trim_ws(std::u32string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// The lookup is exact, so the caller has to lower-case the prefix first. Several spellings share a
// key: "folder" searches the same way as "category".
std::optional<SearchKey> key_of_prefix(std::string_view p) {
    static const std::map<std::string_view, SearchKey> kPrefixes = {
        {"title", SearchKey::Title},     {"标题", SearchKey::Title},       {"content", SearchKey::Content},
        {"正文", SearchKey::Content},    {"tag", SearchKey::Tag},          {"标签", SearchKey::Tag},
        {"category", SearchKey::Category}, {"分类", SearchKey::Category},  {"folder", SearchKey::Category},
        {"文件夹", SearchKey::Category}, {"task", SearchKey::Task},        {"任务", SearchKey::Task},
        {"date", SearchKey::Date},       {"时间", SearchKey::Date},        {"due", SearchKey::Due},
        {"到期", SearchKey::Due},
    };
    auto it = kPrefixes.find(p);
    if (it == kPrefixes.end()) return std::nullopt;
    return it->second;
}

// Trimming comes first so that leading hashes are found behind spaces: "  ##Work" gives "work". A
// tag made of hashes alone gives an empty string, which callers must handle.
std::string normalise_tag(std::string_view v) {
    std::string_view t = utf8::trim(v);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    return unicode_lower(t);
}

// Lists each spelling that stands for the same tag, so a search by any of them finds notes tagged
// with the others. With js and ecmascript both aliased to javascript, "js" gives js, ecmascript,
// javascript. The result always has at least one entry, which push_clause needs to avoid an empty
// pair of brackets.
std::vector<std::string> tag_candidates(std::string_view v, const std::vector<TagAlias>& aliases) {
    std::string n = normalise_tag(v);
    if (n.empty()) return {std::string(v)};
    if (aliases.empty()) return {n};
    std::map<std::string, std::string, std::less<>> map;
    for (const auto& row : aliases) {
        std::string a = normalise_tag(row.alias);
        std::string c = normalise_tag(row.canonical);
        // A tag aliased to itself after normalising, such as "#Work" to "work", adds nothing. When
        // two rows share an alias, the later one wins.
        if (a.empty() || c.empty() || a == c) continue;
        map[a] = c;
    }
    std::string c = resolve_tag_alias(map, n);
    std::vector<std::string> out{n};
    for (const auto& [alias, target] : map) {
        // Compares end points rather than direct targets, so aliases that reach the same tag
        // through a chain are found too.
        if (alias != n && resolve_tag_alias(map, alias) == c) out.push_back(alias);
    }
    if (c != n) out.push_back(c);
    return out;
}

// Builds LIKE patterns for Markdown checkboxes, one per bullet sign and marker: "done" gives "%-
// [x]%", "%* [x]%" and "%+ [x]%". An unknown word leaves the markers empty and so returns no
// patterns. Only fixed text enters the patterns, which is why they need no escaping.
std::vector<std::string> task_patterns(std::string_view value) {
    std::string v = unicode_lower(utf8::trim(value));
    static const std::unordered_set<std::string_view> kOpen = {"todo", "open", "undone", "unchecked",
                                                               "待办", "未完成", "待完成", "未完成待办"};
    static const std::unordered_set<std::string_view> kDone = {"x", "done", "checked", "完成", "已完成"};
    static const std::unordered_set<std::string_view> kDoing = {"/", "doing", "progress", "进行中"};
    std::vector<std::string_view> markers;
    if (kOpen.contains(v))
        markers = {"[ ]", "[/]"};
    else if (kDone.contains(v))
        markers = {"[x]"};
    else if (kDoing.contains(v))
        markers = {"[/]"};
    std::vector<std::string> out;
    for (std::string_view prefix : {"-", "*", "+"})
        for (auto m : markers) out.push_back(fmt::format("%{} {}%", prefix, m));
    return out;
}

db::DateTime midnight(Ymd d) {
    return db::DateTime{static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                        static_cast<int>(static_cast<unsigned>(d.day()))};
}

void push_date_clause(SqlBuilder& q, std::string_view value) {
    auto range = parse_date_range(value);
    if (!range) {
        // A date that can't be parsed matches no note instead of dropping the filter. Under AND
        // NOT the same condition excludes nothing.
        q.push("(1 = 0)");
        return;
    }
    if (range->start && range->end) {
        q.push("(updated_at >= ? AND updated_at < ?)");
        q.bind(midnight(*range->start));
        // The end day is inclusive, so the upper bound is midnight of the day after, compared with
        // "<". For 2024-03 this gives from 2024-03-01 up to, not including, 2024-04-01. Going
        // through sys_days carries over month and year ends.
        q.bind(midnight(std::chrono::sys_days(*range->end) + std::chrono::days(1)));
    } else if (range->start) {
        q.push("(updated_at >= ?)").bind(midnight(*range->start));
    } else {
        // parse_date_range returns at least one bound, so with no start the end is set.
        q.push("(updated_at < ?)").bind(midnight(std::chrono::sys_days(*range->end) + std::chrono::days(1)));
    }
}

// Due dates are found as "@YYYY-MM-DD" text inside the content, with one LIKE pattern per month
// the range touches. 2024-11~2025-01 gives "%@2024-11-%", "%@2024-12-%" and "%@2025-01-%".
// Matching is by whole month: the day parts of the bounds don't narrow it.
void push_due_clause(SqlBuilder& q, std::string_view value) {
    static constexpr std::string_view kAnyDue = R"((content LIKE '%@____-__-__%' ESCAPE '\\'))";
    auto range = parse_date_range(value);
    if (!range) {
        q.push("(1 = 0)");
        return;
    }
    // A range open on one side has no finite list of months, so it matches any note with a due
    // date.
    if (!range->start || !range->end) {
        q.push(kAnyDue);
        return;
    }
    int y = static_cast<int>(range->start->year());
    unsigned m = static_cast<unsigned>(range->start->month());
    const int end_y = static_cast<int>(range->end->year());
    const unsigned end_m = static_cast<unsigned>(range->end->month());
    std::vector<std::string> months;
    while (y < end_y || (y == end_y && m <= end_m)) {
        months.push_back(fmt::format("%@{:04}-{:02}-%", y, m));
        // Caps the number of OR branches: a range reaching 60 months falls back to any due date.
        // Nothing has been pushed to the query yet, so returning here leaves no half-built clause.
        if (months.size() >= 60) {
            q.push(kAnyDue);
            return;
        }
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    // The start is never after the end, so there is at least one month and the brackets are never
    // empty.
    q.push("(");
    for (std::size_t i = 0; i < months.size(); ++i) {
        if (i) q.push(" OR ");
        q.push("content LIKE ?").push(kEsc);
        q.bind(months[i]);
    }
    q.push(")");
}

// Each branch must add one complete bracketed condition, because the caller puts " AND " or " AND
// NOT " directly in front; without brackets NOT would bind to the first OR branch only.
void push_clause(SqlBuilder& q, SearchKey key, const std::string& value, const std::vector<TagAlias>& aliases) {
    switch (key) {
        case SearchKey::Any: {
            auto p = db::like_contains_pattern(value);
            q.push(R"((title LIKE ? ESCAPE '\\' OR content LIKE ? ESCAPE '\\'))").bind(p).bind(p);
            break;
        }
        case SearchKey::Title:
            q.push(R"((title LIKE ? ESCAPE '\\'))").bind(db::like_contains_pattern(value));
            break;
        case SearchKey::Content:
            q.push(R"((content LIKE ? ESCAPE '\\'))").bind(db::like_contains_pattern(value));
            break;
        case SearchKey::Category: {
            auto lower = unicode_lower(value);
            // A category matches through the note's own column or through a linked category row.
            // The subquery refers to notes.id, so the outer query has to expose the table under
            // the name notes.
            q.push("(LOWER(category) = ? OR EXISTS (SELECT 1 FROM note_categories nc JOIN categories c ON c.id = "
                   "nc.category_id WHERE nc.note_id = notes.id AND LOWER(c.name) = ?))")
                .bind(lower)
                .bind(lower);
            break;
        }
        case SearchKey::Tag: {
            q.push("(");
            bool first = true;
            for (const auto& t : tag_candidates(value, aliases)) {
                if (!first) q.push(" OR ");
                first = false;
                push_tag_like_clause(q, t);
            }
            q.push(")");
            break;
        }
        case SearchKey::Task: {
            auto patterns = task_patterns(value);
            if (patterns.empty()) {
                q.push("(1 = 0)");
                break;
            }
            q.push("(");
            for (std::size_t i = 0; i < patterns.size(); ++i) {
                if (i) q.push(" OR ");
                q.push("content LIKE ?").bind(patterns[i]);
            }
            q.push(")");
            break;
        }
        case SearchKey::Date:
            push_date_clause(q, value);
            break;
        case SearchKey::Due:
            push_due_clause(q, value);
            break;
    }
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Parses the whole text or gives nothing; trailing characters and values too large for T fail. The
// leading plus is removed by hand because from_chars doesn't accept one.
template <class T>
std::optional<T> parse_num(std::string_view s, bool allow_minus) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    else if (!allow_minus && !s.empty() && s.front() == '-') return std::nullopt;
    if (s.empty()) return std::nullopt;
    std::string_view digits = s.front() == '-' ? s.substr(1) : s;
    if (!all_ascii_digits(digits)) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

bool SearchTerms::empty() const noexcept {
    for (const auto& k : keys)
        if (!k.include.empty() || !k.exclude.empty()) return false;
    return true;
}

bool SearchTerms::has_tag_terms() const noexcept {
    const auto& t = (*this)[SearchKey::Tag];
    return !t.include.empty() || !t.exclude.empty();
}

// Pure ASCII text skips ICU. Otherwise the root locale keeps the result independent of the
// machine's language settings, where for example Turkish rules would lower "I" differently.
std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) return utf8::to_lower_ascii(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Matches a tag as a whole entry of the comma-separated tags column, or as the parent of a nested
// tag. "work" matches "work", "home,work" and "work/plan", but not "homework". The six binds cover
// alone, first, last, middle, and nested at the start or after a comma.
void push_tag_like_clause(SqlBuilder& q, std::string_view tag) {
    // Escaping happens before the wildcards are joined on, so only the added percent signs act as
    // wildcards.
    std::string e = escape_like_pattern(tag);
    q.push(R"((tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\'))");
    q.bind(e).bind(e + ",%").bind("%," + e).bind("%," + e + ",%").bind(e + "/%").bind("%," + e + "/%");
}

// Reads terms separated by white space. For example, -tag:work "big plan" title:"a b" gives an
// excluded tag work, an included phrase "big plan" for any field, and an included title "a b".
// Works on code points so that curly quotes and the full-width colon compare as single characters.
SearchTerms parse_note_search(std::string_view input) {
    SearchTerms terms;
    const std::u32string text = utf8::code_points(input);
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto add = [&](SearchKey key, bool negated, std::u32string_view value) {
        auto& lists = terms[key];
        (negated ? lists.exclude : lists.include).push_back(encode(value));
    };
    while (true) {
        while (i < n && is_ws(text[i])) ++i;
        if (i >= n) break;
        bool negated = false;
        // A minus negates only when something follows it directly; a lone "-" is searched as text.
        if (text[i] == U'-' && i + 1 < n && !is_ws(text[i + 1])) {
            negated = true;
            ++i;
        }
        char32_t first = text[i];
        if (first == U'"' || first == U'\u201C') {
            char32_t close = first == U'"' ? U'"' : U'\u201D';
            std::size_t start = i + 1;
            std::size_t end = start;
            while (end < n && text[end] != close) ++end;
            std::u32string_view phrase(text.data() + start, end - start);
            if (!phrase.empty()) add(SearchKey::Any, negated, phrase);
            // An unclosed quote takes the rest of the input as its phrase.
            i = end < n ? end + 1 : n;
            continue;
        }
        std::size_t start = i;
        while (i < n && !is_ws(text[i])) {
            // White space inside quotes doesn't end the token, which keeps title:"a b" in one
            // piece.
            if (text[i] == U'"' || text[i] == U'\u201C') {
                char32_t close = text[i] == U'"' ? U'"' : U'\u201D';
                ++i;
                while (i < n && text[i] != close) ++i;
                if (i < n) ++i;
                continue;
            }
            ++i;
        }
        std::u32string_view token(text.data() + start, i - start);
        std::size_t colon = token.find_first_of(U":\uFF1A");
        if (colon == std::u32string_view::npos) {
            auto v = strip_quotes(token);
            if (!v.empty()) add(SearchKey::Any, negated, v);
            continue;
        }
        auto key = key_of_prefix(unicode_lower(encode(token.substr(0, colon))));
        // An unknown prefix is not an error: the whole token, colon included, becomes a plain
        // term, so "12:30" is searched as typed.
        if (!key) {
            auto v = strip_quotes(token);
            if (!v.empty()) add(SearchKey::Any, negated, v);
            continue;
        }
        auto v = strip_quotes(trim_ws(token.substr(colon + 1)));
        // A known prefix with no value, such as "title:", is dropped, so a half-typed filter
        // doesn't restrict the results.
        if (!v.empty()) add(*key, negated, v);
    }
    return terms;
}

// Every condition starts with AND, so the query must already have a WHERE condition to extend.
// Terms are joined by AND, also within one key, and come out in key order, not in typed order.
void push_note_search_filters(SqlBuilder& q, const SearchTerms& terms, const std::vector<TagAlias>& aliases) {
    for (std::size_t k = 0; k < kSearchKeyCount; ++k) {
        auto key = static_cast<SearchKey>(k);
        for (const auto& v : terms[key].include) {
            q.push(" AND ");
            push_clause(q, key, v, aliases);
        }
        for (const auto& v : terms[key].exclude) {
            q.push(" AND NOT ");
            push_clause(q, key, v, aliases);
        }
    }
}

// Accepts a day, a month or a year, and is_end picks which edge of it to return: "2024-02" gives
// 2024-02-01 as a start and 2024-02-29 as an end.
std::optional<Ymd> parse_date_bound(std::string_view raw, bool is_end) {
    using namespace std::chrono;
    std::string_view t = utf8::trim(raw);
    for (char c : t)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // every accepted form is ASCII
    if (t.size() == 10) {
        if (t[4] != '-' || t[7] != '-' || !all_ascii_digits(t.substr(0, 4)) || !all_ascii_digits(t.substr(5, 2)) ||
            !all_ascii_digits(t.substr(8, 2)))
            return std::nullopt;
        Ymd d{year(*parse_num<int>(t.substr(0, 4), false)), month(*parse_num<unsigned>(t.substr(5, 2), false)),
              day(*parse_num<unsigned>(t.substr(8, 2), false))};
        // Digits alone don't make a date: 2023-02-30 gets this far and is rejected here.
        if (!d.ok()) return std::nullopt;
        return d;
    }
    if (t.size() == 7 && t[4] == '-') {
        auto y = parse_num<int>(t.substr(0, 4), true);
        auto m = parse_num<unsigned>(t.substr(5, 2), false);
        if (!y || !m || *m < 1 || *m > 12) return std::nullopt;
        year_month ym{year(*y), month(*m)};
        if (is_end) return Ymd(year_month_day_last(ym.year(), month_day_last(ym.month())));
        return Ymd(ym / day(1));
    }
    if (t.size() == 4 && all_ascii_digits(t)) {
        int y = *parse_num<int>(t, false);
        return is_end ? Ymd(year(y), December, day(31)) : Ymd(year(y), January, day(1));
    }
    return std::nullopt;
}

// Takes one date or two joined by a tilde, either side of which may be blank: "~2024-03" has no
// start and ends on 2024-03-31. A side that is present but invalid fails the whole range rather
// than leaving it open.
std::optional<DateRange> parse_date_range(std::string_view raw) {
    std::string text(utf8::trim(raw));
    std::string replaced;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\xEF\xBD\x9E") == 0) {  // U+FF5E
            replaced.push_back('~');
            i += 3;
        } else {
            replaced.push_back(text[i++]);
        }
    }
    if (replaced.empty()) return std::nullopt;
    std::vector<std::string_view> parts;
    // The parts are views into this string, so it must stay unchanged while they are in use.
    std::string_view rest = replaced;
    while (true) {
        auto pos = rest.find('~');
        parts.push_back(rest.substr(0, pos));
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    if (parts.size() >= 3) return std::nullopt;
    if (parts.size() == 1) {
        // A single date is read twice, once per edge, so "2024" covers January 1 to December 31.
        auto s = parse_date_bound(parts[0], false);
        auto e = parse_date_bound(parts[0], true);
        if (!s || !e) return std::nullopt;
        return DateRange{s, e};
    }
    DateRange r;
    std::string_view left = utf8::trim(parts[0]);
    std::string_view right = utf8::trim(parts[1]);
    if (!left.empty()) {
        r.start = parse_date_bound(left, false);
        if (!r.start) return std::nullopt;
    }
    if (!right.empty()) {
        r.end = parse_date_bound(right, true);
        if (!r.end) return std::nullopt;
    }
    if (!r.start && !r.end) return std::nullopt;
    // Days given in reverse order are swapped, so callers can rely on start not being after end.
    if (r.start && r.end && *r.end < *r.start) std::swap(r.start, r.end);
    return r;
}

// Anything but an array gives an empty list, and a malformed or blank row is skipped without
// losing the others. Names are only trimmed here; tag_candidates removes hashes and case.
std::vector<TagAlias> read_tag_alias_rows(const PyValue& array) {
    std::vector<TagAlias> out;
    const auto* items = array.if_arr();
    if (!items) return out;
    for (const auto& item : *items) {
        const auto* a = item.find("alias");
        const auto* c = item.find("canonical");
        if (!item.is_obj() || !a || !c || !a->is_str() || !c->is_str()) continue;
        std::string_view alias = utf8::trim(a->as_str());
        std::string_view canonical = utf8::trim(c->as_str());
        if (alias.empty() || canonical.empty()) continue;
        out.push_back({std::string(alias), std::string(canonical)});
    }
    return out;
}

// Follows aliases from tag to tag and returns the last one reached, or the tag itself if it has no
// alias. Lookup is exact, so the map and the tag must already be normalised alike.
std::string resolve_tag_alias(const std::map<std::string, std::string, std::less<>>& aliases, std::string_view tag) {
    std::unordered_set<std::string> seen{std::string(tag)};
    std::string current(tag);
    for (int step = 0; step < 8; ++step) {
        auto it = aliases.find(current);
        // Stops before revisiting a tag, so a loop ends: with a to b and b to a, starting at a
        // gives b. The step limit also bounds long chains.
        if (it == aliases.end() || seen.contains(it->second)) break;
        seen.insert(it->second);
        current = it->second;
    }
    return current;
}

}  // namespace pagelark::services
