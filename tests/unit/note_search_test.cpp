// The note search language: search texts against the SQL they append and
// the values they bind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "services/notes/note_search.hpp"
#include "services/notes/note_tags.hpp"

namespace pagelark::services {
namespace {

// Turns a bound value into text, so that strings, integers and dates compare in one list. Dates
// are padded with zeros, as in 2024-05-01 00:00:00. Another type gives "<other>", which no case
// expects.
std::string param_text(const db::Param& p) {
    const auto& s = p.storage();
    if (auto* v = std::get_if<std::string>(&s)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&s)) return std::to_string(*v);
    if (auto* v = std::get_if<db::DateTime>(&s))
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", v->year, v->month, v->day, v->hour, v->minute,
                           v->second);
    return "<other>";
}

struct Built {
    std::string sql;
    std::vector<std::string> params;
};

// Takes the same two steps for each search text, parse and then append, starting from an empty
// builder. The values stay in the order they were bound, which has to follow the placeholders in
// the SQL.
Built build(std::string_view search, const std::vector<TagAlias>& aliases = {}) {
    SqlBuilder q;
    push_note_search_filters(q, parse_note_search(search), aliases);
    Built out{q.sql, {}};
    for (const auto& p : q.params) out.params.push_back(param_text(p));
    return out;
}

// The raw string keeps both backslashes. A MySQL string literal reads them by default as one, so a
// single backslash is the escape character.
const std::string kAny = R"((title LIKE ? ESCAPE '\\' OR content LIKE ? ESCAPE '\\'))";
// Six placeholders, one for each pattern of tag_params and in its order.
const std::string kTag6 =
    R"((tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\' OR tags LIKE ? ESCAPE '\\'))";
const std::string kCategory =
    "(LOWER(category) = ? OR EXISTS (SELECT 1 FROM note_categories nc JOIN categories c ON c.id = nc.category_id "
    "WHERE nc.note_id = notes.id AND LOWER(c.name) = ?))";
// Binds nothing. The underscores are wildcards for one character each, so any text shaped like
// @2024-05-06 matches.
const std::string kAnyDue = R"((content LIKE '%@____-__-__%' ESCAPE '\\'))";

// The ways a tag can stand in a comma-separated list: alone, first, last, in the middle, and the
// parent of a nested tag at the start or after a comma. For "work" these match "x,work" and
// "work/sub" but not "homework". The text must come in already escaped, as "100\\%" does.
std::vector<std::string> tag_params(const std::string& t) {
    return {t, t + ",%", "%," + t, "%," + t + ",%", t + "/%", "%," + t + "/%"};
}

// The SQL starts with " AND " because the filters are appended to a WHERE clause that already has
// a condition.
struct Case {
    std::string search;
    std::string sql;
    std::vector<std::string> params;
};

TEST(NoteSearch, SearchTextsToSql) {
    // Date ranges include their start and exclude their end, so date:2024-02 runs up to March 1. A
    // reversed range swaps its ends once they are days: 2024-03~2024-01 has first day March 1 and
    // last day January 31, which gives January 31 up to, but not including, March 2. A value that
    // cannot be read becomes 1 = 0 and matches nothing, and a minus before it turns that into
    // everything. An unknown key is searched as plain text.
    const Case cases[] = {
        {"周报 -草稿", " AND " + kAny + " AND NOT " + kAny, {"%周报%", "%周报%", "%草稿%", "%草稿%"}},
        {"title:“weekly report”", R"( AND (title LIKE ? ESCAPE '\\'))", {"%weekly report%"}},
        {"100%_done", " AND " + kAny, {"%100\\%\\_done%", "%100\\%\\_done%"}},
        {"back\\slash", " AND " + kAny, {"%back\\\\slash%", "%back\\\\slash%"}},
        {"分类:读书笔记", " AND " + kCategory, {"读书笔记", "读书笔记"}},
        {"folder:Work", " AND " + kCategory, {"work", "work"}},
        {"正文:abc", R"( AND (content LIKE ? ESCAPE '\\'))", {"%abc%"}},
        {"task:done", " AND (content LIKE ? OR content LIKE ? OR content LIKE ?)", {"%- [x]%", "%* [x]%", "%+ [x]%"}},
        {"任务:待办",
         " AND (content LIKE ? OR content LIKE ? OR content LIKE ? OR content LIKE ? OR content LIKE ? OR content LIKE ?)",
         {"%- [ ]%", "%- [/]%", "%* [ ]%", "%* [/]%", "%+ [ ]%", "%+ [/]%"}},
        {"-task:later", " AND NOT (1 = 0)", {}},
        {"date:2024-05", " AND (updated_at >= ? AND updated_at < ?)", {"2024-05-01 00:00:00", "2024-06-01 00:00:00"}},
        {"date:2024-02", " AND (updated_at >= ? AND updated_at < ?)", {"2024-02-01 00:00:00", "2024-03-01 00:00:00"}},
        {"date:2024", " AND (updated_at >= ? AND updated_at < ?)", {"2024-01-01 00:00:00", "2025-01-01 00:00:00"}},
        {"date:2024-05-06", " AND (updated_at >= ? AND updated_at < ?)", {"2024-05-06 00:00:00", "2024-05-07 00:00:00"}},
        {"时间:~2023", " AND (updated_at < ?)", {"2024-01-01 00:00:00"}},
        {"date:2024-03~", " AND (updated_at >= ?)", {"2024-03-01 00:00:00"}},
        {"date:2024-03~2024-01", " AND (updated_at >= ? AND updated_at < ?)",
         {"2024-01-31 00:00:00", "2024-03-02 00:00:00"}},
        {"date:2024-13", " AND (1 = 0)", {}},
        {"date:~", " AND (1 = 0)", {}},
        {"date:2024~2025~2026", " AND (1 = 0)", {}},
        {"date:2023-02-29", " AND (1 = 0)", {}},
        {"due:abc", " AND (1 = 0)", {}},
        {"due:2024-11~2025-01",
         R"( AND (content LIKE ? ESCAPE '\\' OR content LIKE ? ESCAPE '\\' OR content LIKE ? ESCAPE '\\'))",
         {"%@2024-11-%", "%@2024-12-%", "%@2025-01-%"}},
        {"due:2024-05-06", R"( AND (content LIKE ? ESCAPE '\\'))", {"%@2024-05-%"}},
        {"due:2024-06～", " AND " + kAnyDue, {}},
        {"due:2020-01~2024-12", " AND " + kAnyDue, {}},
        {"note:abc", " AND " + kAny, {"%note:abc%", "%note:abc%"}},
        {"any:abc", " AND " + kAny, {"%any:abc%", "%any:abc%"}},
        {"TITLE：abc", R"( AND (title LIKE ? ESCAPE '\\'))", {"%abc%"}},
        {"\"unclosed phrase", " AND " + kAny, {"%unclosed phrase%", "%unclosed phrase%"}},
        {"-\"a b\"", " AND NOT " + kAny, {"%a b%", "%a b%"}},
        {"-", " AND " + kAny, {"%-%", "%-%"}},
        {"- foo", " AND " + kAny + " AND " + kAny, {"%-%", "%-%", "%foo%", "%foo%"}},
        // Clauses go key by key (free words first), whatever the order typed.
        {"title:\"two words\" x", " AND " + kAny + R"( AND (title LIKE ? ESCAPE '\\'))",
         {"%x%", "%x%", "%two words%"}},
        {"tag:A tag:b", " AND (" + kTag6 + ") AND (" + kTag6 + ")", {}},
        {"tag:###", " AND (" + kTag6 + ")", tag_params("###")},
        {"tag:100%", " AND (" + kTag6 + ")", tag_params("100\\%")},
    };
    for (const auto& c : cases) {
        Built b = build(c.search);
        EXPECT_EQ(b.sql, c.sql) << c.search;
        // The expected values of this case are two lists joined, so they are built here and the
        // empty list in the table is not compared. The typed "A" is bound in lower case.
        if (c.search == "tag:A tag:b") {
            auto a = tag_params("a"), bb = tag_params("b");
            a.insert(a.end(), bb.begin(), bb.end());
            EXPECT_EQ(b.params, a) << c.search;
        } else {
            EXPECT_EQ(b.params, c.params) << c.search;
        }
    }
}

// Blank text, ideographic spaces, empty quotes and keys without a value must add no clause at all,
// neither 1 = 0 nor a pattern of bare wildcards.
TEST(NoteSearch, TextsWithoutTerms) {
    for (std::string_view s : {"", "   ", "\u3000\u3000", "\"\"", "tag:", "title:   ", "“”"}) {
        EXPECT_TRUE(parse_note_search(s).empty()) << s;
        EXPECT_EQ(build(s).sql, "") << s;
    }
}

TEST(NoteSearch, DueMonthLimit) {
    // 59 months are listed one by one; the 60th gives the any-due clause.
    Built b = build("due:2020-01~2024-11");
    // Four full years give 48 months and January to November 2024 give 11 more. The table above
    // has the range one month longer.
    EXPECT_EQ(b.params.size(), 59u);
    EXPECT_EQ(b.params.front(), "%@2020-01-%");
    EXPECT_EQ(b.params.back(), "%@2024-11-%");
}

TEST(NoteSearch, TagAliases) {
    // "office" reaches "work" through "job". The last two rows share no text with that chain and
    // must add nothing to it.
    std::vector<TagAlias> aliases = {{"job", "work"}, {"office", "job"}, {"same", " SAME "}, {"", "x"}};
    Built b = build("标签:#Work", aliases);
    // The leading # and the capital are dropped before the aliases are looked up. The three tags
    // are joined by OR, the searched one first.
    EXPECT_EQ(b.sql, " AND (" + kTag6 + " OR " + kTag6 + " OR " + kTag6 + ")");
    std::vector<std::string> expected = tag_params("work");
    for (auto t : {"job", "office"}) {
        auto p = tag_params(t);
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(b.params, expected);

    // An alias searched for reaches its canonical tag and the other aliases of it.
    b = build("tag:office", aliases);
    // Three tags of six patterns each make 18 values, so the groups start at 0, 6 and 12.
    EXPECT_EQ(b.params.size(), 18u);
    EXPECT_EQ(b.params[0], "office");
    EXPECT_EQ(b.params[6], "job");
    EXPECT_EQ(b.params[12], "work");

    // A cycle ends before a text already reached.
    b = build("tag:a", {{"a", "b"}, {"b", "a"}});
    EXPECT_EQ(b.params.size(), 12u);
    EXPECT_EQ(b.params[6], "b");
}

TEST(NoteSearch, ResolveTagAliasChain) {
    std::map<std::string, std::string, std::less<>> chain;
    auto tag = [](int i) { return std::string("t").append(std::to_string(i)); };
    for (int i = 0; i < 10; ++i) chain[tag(i)] = tag(i + 1);
    // The chain runs on to t10, but the walk stops after eight steps, so a long chain ends at a
    // tag that still has a successor.
    EXPECT_EQ(resolve_tag_alias(chain, "t0"), "t8");
    EXPECT_EQ(resolve_tag_alias(chain, "zz"), "zz");
    // From a the walk reaches b and stops there, since the next step would return to a.
    EXPECT_EQ(resolve_tag_alias({{"a", "b"}, {"b", "a"}}, "a"), "b");
}

TEST(NoteSearch, AliasRowsFromSettings) {
    auto doc = parse_py_json(R"([{"alias":" js ","canonical":"javascript"},{"alias":"x"},{"alias":1,"canonical":"y"},
        {"alias":"  ","canonical":"z"},"text",{"alias":"py","canonical":"python","extra":1}])");
    ASSERT_TRUE(doc.ok());
    // Of the six elements two are kept: both fields must be strings with text in them. The spaces
    // around " js " are trimmed and the extra key is ignored.
    auto rows = read_tag_alias_rows(doc.value);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].alias, "js");
    EXPECT_EQ(rows[0].canonical, "javascript");
    EXPECT_EQ(rows[1].alias, "py");
}

// Commas, full-width commas and white space separate tags, including the ideographic and the
// no-break space. A repeated tag keeps its first place, and case counts: "x y X x" gives x, y and
// X. Unlike in a search, the # stays.
TEST(NoteTags, ParseTagList) {
    struct C {
        std::string text;
        std::vector<std::string> tags;
    };
    const C cases[] = {
        {"", {}},
        {" ,，  ,", {}},
        {"x, y，z  x", {"x", "y", "z"}},
        {"x y X x", {"x", "y", "X"}},
        {"#tag a/b", {"#tag", "a/b"}},
        {"a\u3000b\u00a0c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tag_list(c.text), c.tags) << c.text;
}

}  // namespace
}  // namespace pagelark::services
