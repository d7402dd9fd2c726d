/*
 * Checks the literature lookup rules on canned input: an identifier is recognised in a query, a
 * reply body is mapped to a record or a failure, and results are kept in a cache for a limited
 * time. Small helpers build Atom and JSON reply bodies together with the exact JSON expected back.
 * Each outcome is turned into one string, so a single table column can expect either a record or a
 * failure. The lifetime test moves a clock by hand, while the thread test runs on the default
 * clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/record_writer.hpp"
#include "services/literature/cache.hpp"
#include "services/literature/citation.hpp"
#include "services/literature/lookup.hpp"
#include "services/literature/sources.hpp"

using namespace pagelark::services::literature;

namespace {

// A record becomes its full JSON text, so one string comparison covers its fields and their order.
// A failure becomes a short phrase, and only the HTTP kind carries a number, as in "status 500".
std::string outcome_text(const SourceOutcome& o) {
    if (const auto* r = std::get_if<CitationRecord>(&o)) return pagelark::record_text<pagelark::record_style::py>(*r);
    const auto& f = std::get<SourceFailure>(o);
    switch (f.kind) {
        case SourceFailure::Kind::HttpStatus: return "status " + std::to_string(f.status);
        case SourceFailure::Kind::Unreadable: return "unreadable";
        case SourceFailure::Kind::NotFound: return "not found";
    }
    // Reached only when the kind is none of the three above. The empty text equals no expected
    // value in the tables, so such a case fails its row.
    return "";
}

// Atom is the default namespace here, so entries need no prefix, while arxiv:journal_ref needs the
// second declaration to be well-formed.
std::string feed(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">)" +
           entries + "</feed>";
}

// The arguments are pasted in as raw JSON: text must bring its own quotes, and null is passed
// bare. The identifier is fixed, so rows using this must parse with 2101.00001.
std::string record_json(const std::string& title, const std::string& authors, const std::string& year,
                        const std::string& venue, const std::string& abstract) {
    return R"({"source":"arxiv","identifier":"2101.00001","title":)" + title + R"(,"authors":)" + authors +
           R"(,"year":)" + year + R"(,"venue":)" + venue +
           R"(,"entry_type":"preprint","doi":null,"arxiv_id":"2101.00001","url":"https://arxiv.org/abs/2101.00001","abstract":)" +
           abstract + "}";
}

std::string crossref(const std::string& message) { return R"({"status":"ok","message":)" + message + "}"; }

// The arguments are raw JSON here too. Identifier and url keep the requested spelling 10.1000/Ab,
// while the DOI is an argument because a reply may spell it differently, as 10.1000/AB in the
// "full" row.
std::string crossref_json(const std::string& title, const std::string& authors, const std::string& year,
                          const std::string& venue, const std::string& type, const std::string& doi,
                          const std::string& abstract) {
    return R"({"source":"crossref","identifier":"10.1000/Ab","title":)" + title + R"(,"authors":)" + authors +
           R"(,"year":)" + year + R"(,"venue":)" + venue + R"(,"entry_type":)" + type + R"(,"doi":)" + doi +
           R"(,"arxiv_id":null,"url":"https://doi.org/10.1000/Ab","abstract":)" + abstract + "}";
}

}  // namespace

// The rows fix an order of preference that beats position in the text: an arXiv link wins over a
// bare DOI written before it, a DOI link over an earlier bare DOI, and a bare DOI over an earlier
// bare arXiv number. Links match in either case, but the old-style archive name does not:
// HEP-TH/9901001 is refused.
TEST(LiteratureRecognition, Patterns) {
    struct Case {
        std::string query;
        std::string kind;  // empty: nothing recognised
        std::string id;
    } cases[] = {
        {"https://arxiv.org/abs/2101.00001v2.", "arxiv", "2101.00001v2"},
        {"see ARXIV.ORG/PDF/2101.00001.pdf", "arxiv", "2101.00001.pdf"},
        {"10.1000/xyz 2101.00001", "doi", "10.1000/xyz"},
        {"2101.00001 and 10.1000/xyz", "doi", "10.1000/xyz"},
        {"10.1000/xyz https://arxiv.org/abs/2101.00001", "arxiv", "2101.00001"},
        {"10.1000/bare then https://doi.org/10.2000/link", "doi", "10.2000/link"},
        {"https://dx.doi.org/10.1000/a?download=1", "doi", "10.1000/a"},
        {"doi.org/10.1000/a#frag", "doi", "10.1000/a"},
        {"(10.1000/xyz）", "doi", "10.1000/xyz"},
        {"\"10.1000/xyz\"),;.", "doi", "10.1000/xyz"},
        {"引用 10.1000/值。", "doi", "10.1000/值"},
        {"  hep-th/9901001  ", "arxiv", "hep-th/9901001"},
        {"math.AG/0309136", "arxiv", "math.AG/0309136"},
        {"HEP-TH/9901001", "", ""},
        {"x2101.00001", "", ""},
        {"2101.001", "", ""},
        // Unicode digits count as digits.
        {"\u0662\u0660\u0662\u0661.\u0661\u0662\u0663\u0664\u0665", "arxiv", "\u0662\u0660\u0662\u0661.\u0661\u0662\u0663\u0664\u0665"},
        {"no identifier here", "", ""},
    };
    for (const auto& c : cases) {
        auto r = recognise_identifier(c.query);
        if (c.kind.empty()) {
            EXPECT_FALSE(r) << c.query;
            continue;
        }
        // This has to be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->kind, c.kind) << c.query;
        EXPECT_EQ(r->identifier, c.id) << c.query;
    }
    // Trimming repeats until a character outside the set is met, and the full-width marks take
    // several bytes each in UTF-8, so whole characters must go. An exclamation mark is not in the
    // set.
    EXPECT_EQ(trim_trailing_punct("a)]}>'\"，：；。"), "a");
    EXPECT_EQ(trim_trailing_punct("..."), "");
    EXPECT_EQ(trim_trailing_punct("a!"), "a!");
}

TEST(LiteratureRecognition, QuotingAndKeys) {
    EXPECT_EQ(percent_quote("10.1000/a b%~", ""), "10.1000%2Fa%20b%25~");
    // The second argument lists extra characters to leave as they are. Without "/" in it the slash
    // becomes %2F, as in the case above.
    EXPECT_EQ(percent_quote("hep-th/9901001.x_y", "/."), "hep-th/9901001.x_y");
    // A character outside ASCII is escaped byte by byte even when it is listed as one to keep: é
    // is C3 A9 in UTF-8.
    EXPECT_EQ(percent_quote("é", "é"), "%C3%A9");
    // Lower-casing reaches beyond ASCII, so spellings that differ only in case share one cache
    // entry. The next case shows that one letter may become two code points.
    EXPECT_EQ(literature_cache_key({"doi", "10.1000/ABC-Ä"}), "doi:10.1000/abc-ä");
    EXPECT_EQ(literature_cache_key({"arxiv", "İ"}), "arxiv:i\u0307");
}

TEST(LiteratureText, CleaningAndJson) {
    // Runs of white space shrink to one space and the ends are trimmed; the ideographic space
    // U+3000 counts as white space.
    EXPECT_EQ(clean_text_field("\nab\tcd   \u3000", 500), "ab cd");
    EXPECT_EQ(clean_text_field(" \n\t", 500), std::nullopt);
    EXPECT_EQ(clean_text_field(std::nullopt, 500), std::nullopt);
    // The cut is not trimmed again, so a trailing space can remain.
    EXPECT_EQ(clean_text_field("ab cd", 3), "ab ");
    // The limit counts characters, not bytes: two characters stay, which are six bytes in UTF-8.
    EXPECT_EQ(clean_text_field("标题很长", 2), "标题");

    struct Case {
        const char* in;
        const char* out;
    } tags[] = {
        {"<p>a</p> <i>b</i>", "a b"}, {"a <> b", "a <> b"}, {"a < b", "a < b"}, {"<<a>x", "x"},
        {"x<y", "x<y"},               {"<a\nb>c", "c"},     {"&amp;<b>", "&amp;"},
    };
    // A tag needs at least one character between the brackets, so "<>" stays. It may span a
    // newline or contain another "<", which is why "<<a>x" leaves only "x". Entities are not
    // decoded.
    for (const auto& t : tags) EXPECT_EQ(strip_markup_tags(t.in), t.out) << t.in;
    // Many "<" and no ">": one pass.
    std::string many(1 << 20, '<');
    // Searching to the end afresh from each of the 1,048,576 brackets would take about 5.5e11
    // steps, so a quadratic version would stall here.
    EXPECT_EQ(strip_markup_tags(many), many);

    // Unset optional fields are written as null rather than left out, and an empty author list as
    // [].
    CitationRecord bare;
    bare.source = "crossref";
    bare.identifier = "10.1/x";
    bare.title = "T \"q\"";
    bare.entry_type = "article";
    EXPECT_EQ(pagelark::record_text<pagelark::record_style::py>(bare),
              R"({"source":"crossref","identifier":"10.1/x","title":"T \"q\"","authors":[],"year":null,"venue":null,"entry_type":"article","doi":null,"arxiv_id":null,"url":null,"abstract":null})");
}

// The last word of a name becomes the family name, but a single word, or 张 三, goes wholly into
// given. Blank and missing names are dropped. A missing venue becomes "arXiv", yet one made of
// spaces is kept as it is. Only an entry directly under an Atom feed counts, and a blank title
// means not found.
TEST(LiteratureArxiv, AtomMapping) {
    auto entry = [](const std::string& inner) { return "<entry>" + inner + "</entry>"; };
    // The double space makes each row that uses this title check the collapsing as well.
    const std::string std_title = "<title>A  title</title>";
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {"full", 200,
         feed(entry(std_title + "<author><name> Jean Paul Sartre </name></author><author><name>Plato</name></author>"
                    "<author><name>张 三</name></author><author><name> </name></author><author/>"
                    "<published>2021-03-04T00:00:00Z</published><arxiv:journal_ref>J. X 1</arxiv:journal_ref>"
                    "<summary>\n Line one\n line two </summary>")),
         record_json(R"("A title")",
                     R"([{"name":"Jean Paul Sartre","family":"Sartre","given":"Jean Paul"},{"name":"Plato","family":"","given":"Plato"},{"name":"张 三","family":"","given":"张 三"}])",
                     "2021", R"("J. X 1")", R"("Line one line two")")},
        {"first of two entries", 200, feed(entry(std_title) + entry("<title>Second</title>")),
         record_json(R"("A title")", "[]", "null", R"("arXiv")", "null")},
        {"title before its child", 200, feed(entry("<title>Head <b>bold</b> tail</title>")),
         record_json(R"("Head")", "[]", "null", R"("arXiv")", "null")},
        {"year after a leading space, venue of spaces", 200,
         feed(entry(std_title + "<published> 987-01</published><arxiv:journal_ref>  </arxiv:journal_ref>")),
         record_json(R"("A title")", "[]", "987", R"("  ")", "null")},
        {"unreadable year", 200, feed(entry(std_title + "<published>20x1</published>")),
         record_json(R"("A title")", "[]", "null", R"("arXiv")", "null")},
        {"blank title", 200, feed(entry("<title> </title><author><name>A B</name></author><summary>s</summary>")),
         "not found"},
        {"no entry", 200, feed(""), "not found"},
        {"entry nested deeper", 200, feed("<group>" + entry(std_title) + "</group>"), "not found"},
        {"no Atom namespace", 200, "<feed>" + entry(std_title) + "</feed>", "not found"},
        {"not XML", 200, "{\"a\":1}", "unreadable"},
        {"redirect", 302, "", "unreadable"},
        {"server error", 500, "<feed/>", "status 500"},
        {"client error", 400, "", "status 400"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_text(parse_arxiv_atom("2101.00001", c.status, c.body)), c.expected) << c.name;
}

// In the "full" row the author whose family is a number disappears between Ada and Org, while two
// of the last three entries stay with empty names. A title given as text yields its first
// character, "W" from "Word". An empty DOI falls back to the requested one. The status outranks
// the body: 503 is a failure although its body could be mapped.
TEST(LiteratureCrossref, WorkMapping) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {"full", 200,
         crossref(R"({"title":["  A\n title "],"author":[{"given":" Ada ","family":"Lovelace"},{"family":5},{"name":" Org "},{},"x",{"given":null,"family":null,"name":7}],
                     "issued":{"date-parts":[[2020,5,17]]},"container-title":["Journal  of X"],"type":"journal-article",
                     "abstract":"<jats:p>Some <i>text</i> &amp; more</jats:p>","DOI":"10.1000/AB"})"),
         crossref_json(R"("A title")",
                       R"([{"name":"Ada Lovelace","family":"Lovelace","given":"Ada"},{"name":"Org","family":"","given":""},{"name":"","family":"","given":""},{"name":"","family":"","given":""}])",
                       "2020", R"("Journal of X")", R"("article")", R"("10.1000/AB")", R"("Some text &amp; more")")},
        {"empty", 200, crossref("{}"),
         crossref_json(R"("未命名文献")", "[]", "null", "null", R"("article")", R"("10.1000/Ab")", "null")},
        {"title as text, empty DOI", 200, crossref(R"({"title":"Word","DOI":"","type":"posted-content"})"),
         crossref_json(R"("W")", "[]", "null", "null", R"("preprint")", R"("10.1000/Ab")", "null")},
        {"blank first title", 200, crossref(R"({"title":[" "],"type":"Journal-Article"})"),
         crossref_json(R"("未命名文献")", "[]", "null", "null", R"("article")", R"("10.1000/Ab")", "null")},
        {"redirect", 301, "", "unreadable"},
        {"not an object", 200, "[1]", "unreadable"},
        {"message not an object", 200, R"({"message":[]})", "unreadable"},
        {"not found", 404, "{}", "not found"},
        {"server error", 503, crossref("{}"), "status 503"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_text(map_crossref_work("10.1000/Ab", c.status, c.body)), c.expected) << c.name;

    struct Year {
        const char* parts;
        const char* year;
    } years[] = {
        {"[[2020,5,17]]", "2020"}, {"[[null]]", "null"},   {"[[0]]", "null"},        {"[[\"2019\"]]", "2019"},
        {"[[\" -12 \"]]", "-12"},   {"[[\"\"]]", "null"},   {"[[\"x\"]]", "null"},     {"[[2020.9]]", "2020"},
        {"[[-3.5]]", "-3"},         {"[[0.0]]", "null"},    {"[[NaN]]", "0"},          {"[[1e300]]", "9223372036854775807"},
        {"[[true]]", "1"},          {"[[false]]", "null"},  {"[[99999999999999999999]]", "9223372036854775807"},
        {"[]", "null"},             {"[[]]", "null"},       {"[2020]", "null"},        {"[[[2020]]]", "null"},
    };
    // Only the first number of the first date counts. Fractions are cut towards zero (2020.9 gives
    // 2020, -3.5 gives -3), and huge values stop at the largest 64-bit integer. Zero, false and
    // empty text mean no year, whereas NaN gives the year 0.
    for (const auto& y : years) {
        auto o = map_crossref_work("d", 200, crossref(std::string(R"({"issued":{"date-parts":)") + y.parts + "}}"));
        ASSERT_TRUE(std::holds_alternative<CitationRecord>(o)) << y.parts;
        auto& r = std::get<CitationRecord>(o);
        // A missing year is shown as "null", which keeps it distinct from the "0" of the NaN row.
        EXPECT_EQ(r.year ? std::to_string(*r.year) : "null", y.year) << y.parts;
    }

    struct Type {
        const char* type;
        const char* entry;
    } types[] = {
        {"thesis", "thesis"},          {"report", "misc"},          {"book-chapter", "chapter"},
        {"posted-content", "preprint"}, {"paper-conference", "inproceedings"}, {"proceedings-article", "inproceedings"},
        {"proceedings-abstract", "inproceedings"}, {"dissertation", "article"}, {"Thesis", "article"},
    };
    // Types are compared with case, so "Thesis" falls to the default "article", as does the
    // unlisted "dissertation".
    for (const auto& t : types) {
        auto o = map_crossref_work("d", 200, crossref(std::string(R"({"type":")") + t.type + "\"}"));
        EXPECT_EQ(std::get<CitationRecord>(o).entry_type, t.entry) << t.type;
    }
}

// A record lives 3600 s and a failure, stored as a string, 300 s. Both limits are inclusive: an
// entry is still served at the exact moment and gone one nanosecond later.
TEST(LiteratureCache, LifetimesAndEviction) {
    using Steady = std::chrono::steady_clock;
    // The time point is shared with the cache's clock function, so changing it here moves time for
    // the cache as well.
    auto now = std::make_shared<Steady::time_point>(Steady::time_point{} + std::chrono::hours(1));
    LiteratureCache cache([now] { return *now; });
    CitationRecord rec;
    rec.title = "T";
    cache.put("doi:a", rec);
    cache.put("doi:fail", std::string("Crossref 返回 HTTP 500"));
    cache.put("doi:a", rec);  // replaces
    EXPECT_EQ(cache.size(), 2u);

    *now += std::chrono::seconds(300);  // expires exactly now: still served
    ASSERT_TRUE(cache.get("doi:fail"));
    // The second get for the same key shows that reading an entry does not remove it.
    EXPECT_EQ(std::get<std::string>(*cache.get("doi:fail")), "Crossref 返回 HTTP 500");
    *now += std::chrono::nanoseconds(1);
    EXPECT_FALSE(cache.get("doi:fail"));
    // The expired failure no longer counts towards the size once it has been asked for.
    EXPECT_EQ(cache.size(), 1u);

    *now += std::chrono::seconds(3300) - std::chrono::nanoseconds(1);
    // The steps add up to 300 s + 1 ns + 3300 s - 1 ns, exactly 3600 s after the put.
    ASSERT_TRUE(cache.get("doi:a"));
    EXPECT_EQ(std::get<CitationRecord>(*cache.get("doi:a")).title, "T");
    *now += std::chrono::nanoseconds(1);
    EXPECT_FALSE(cache.get("doi:a"));

    // Full at 256: the entry that expires first goes, the others stay.
    cache.put("doi:early", std::string("failure"));  // expires in 300 s
    // With doi:early these 255 records make exactly 256, so the next new key has to push one out.
    // The failure expires 3300 s before the records and is the one to go.
    for (int i = 0; i < 255; ++i) cache.put("arxiv:" + std::to_string(i), rec);
    EXPECT_EQ(cache.size(), 256u);
    cache.put("doi:new", rec);
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.get("doi:early"));
    EXPECT_TRUE(cache.get("doi:new"));
    for (int i = 0; i < 255; ++i) EXPECT_TRUE(cache.get("arxiv:" + std::to_string(i))) << i;
}

TEST(LiteratureCache, ConcurrentUse) {
    LiteratureCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            CitationRecord rec;
            rec.title = std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                // 7 and 400 share no factor, so each thread walks through all 400 keys. That is
                // more than the 256 the cache holds, so evictions happen while other threads read
                // and write the same keys.
                auto key = "doi:" + std::to_string((i * 7 + t) % 400);
                if (i % 3 == 0) cache.put(key, rec);
                else (void)cache.get(key);
            }
        });
    }
    // The threads hold a reference to the cache and must end before it is read here and destroyed.
    for (auto& th : threads) th.join();
    EXPECT_LE(cache.size(), 256u);
}
