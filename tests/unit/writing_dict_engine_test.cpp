/*
 * Checks the writing dictionary from single characters up to the JSON report: folding, protected
 * text, search, replacement, the refusal of writes to e-books, and the hits listed for a term. A
 * text is first prepared as code points with a protected flag for each, and the search runs on
 * that form, so positions count code points, not bytes. Small helpers run these stages in the
 * order they need and reduce the outcome to a value that a table of cases can compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "error.hpp"
#include "services/writing_dict/matcher.hpp"
#include "services/writing_dict/text_model.hpp"

namespace pagelark::services::writing_dict {
namespace {

std::string u8(char32_t cp) {
    std::string s;
    utf8::append(s, cp);
    return s;
}

// One mark per code point: '#' protected, '.' not; a line feed shows as
// '%' when protected and as itself when not.
std::string mask(std::string_view text) {
    // cps and prot run side by side, one entry per code point, so a Chinese character gets one
    // mark although it takes three bytes.
    PreparedText t;
    prepare_text(text, t);
    std::string m;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t.cps[i] == '\n') m += t.prot[i] ? '%' : '\n';
        else m += t.prot[i] ? '#' : '.';
    }
    return m;
}

TEST(WritingDictText, Folding) {
    // fold_char turns one character into exactly one, so folding cannot shift positions. The forms
    // of a letter meet in one representative: U+03A3, U+03C3 and U+03C2 all become U+03C2. U+00DF
    // stays as it is, since ss would be two characters.
    struct Case {
        char32_t in, out;
    } simple[] = {
        {'A', 'a'},       {0x17F, 's'},     {0x131, 'i'},     {0x212A, 'k'},    {0x130, 'i'},
        {0x3A3, 0x3C2},   {0x3C3, 0x3C2},   {0x3C2, 0x3C2},   {0x3BC, 0xB5},    {0xB5, 0xB5},
        {0xDF, 0xDF},     {0xC0, 0xE0},     {0xD7, 0xD7},     {0xDE, 0xFE},     {0x1E9E, 0xDF},
        {0x399, 0x345},   {0x1FBE, 0x345},  {0xFB06, 0xFB05}, {0x1C89, 0x1C89}, {0xA7CB, 0xA7CB},
        {0x410, 0x430},   {0x1C84, 0x442},  {0x4E2D, 0x4E2D},
    };
    for (const auto& c : simple) EXPECT_EQ(fold_char(c.in), c.out) << std::hex << static_cast<unsigned>(c.in);

    // casefold_text may lengthen the text and picks other representatives: sigma ends as U+03C3
    // here but as U+03C2 above, and U+0131 stays apart from i. Results of the two folds must not
    // be compared with each other.
    struct Full {
        std::string in, out;
    } full[] = {
        {"Straße", "strasse"},
        {u8(0x130), "i" + u8(0x307)},
        {u8(0x3A3) + u8(0x3C2) + u8(0x3C3), u8(0x3C3) + u8(0x3C3) + u8(0x3C3)},
        {u8(0x131), u8(0x131)},
        {u8(0xB5), u8(0x3BC)},
        {u8(0x1F88), u8(0x1F00) + u8(0x3B9)},
        {u8(0xFB00), "ff"},
        {u8(0xAB70), u8(0x13A0)},
        {u8(0x13F8), u8(0x13F0)},
        {u8(0x13A0), u8(0x13A0)},
        {"JavaScript 数据", "javascript 数据"},
    };
    for (const auto& c : full) EXPECT_EQ(casefold_text(c.in), c.out) << c.in;

    std::u32string ws = U"  ab\tc\n";
    EXPECT_EQ(collapse_whitespace(ws.data(), ws.size()), "ab c");
    // The ideographic space and U+001C count as whitespace too, and whitespace alone collapses to
    // nothing, not to one space.
    std::u32string only = U"\u3000 \x1c";
    EXPECT_EQ(collapse_whitespace(only.data(), only.size()), "");
}

TEST(WritingDictText, ProtectedRegions) {
    // An unclosed fence protects to the end of the text. Line feeds inside a fence stay plain,
    // while those inside front matter are protected. In ``a` the second backtick pairs with the
    // last and the first stays plain. A link target may hold one nested pair of parentheses, as in
    // (a(b)c); with two, as in (b(c(d))), the link is not protected. Four spaces before a fence,
    // or a carriage return after the opening ---, keep it from counting as one.
    struct Case {
        std::string text, want;
    } cases[] = {
        {"a `b` c", "..###.."},
        {"``a`", ".###"},
        {"text `open\nclose` x", "..........\n........"},
        {"x\n```\ncode\n```\ny", ".\n###\n####\n###\n."},
        {"~~~\nabc", "###\n###"},
        {"````\na\n```\nb", "####\n#\n###\n#"},
        {"    ```\nab", ".......\n.."},
        {"see <https://x.y> now", "....#############...."},
        {"go http://a.b/c?d now", "...##############...."},
        {"HTTPS://X", "#########"},
        {"ahttp://x", ".########"},
        {"![img](a(b)c) and [t](u)", "#############.....######"},
        {"[a](b(c(d)))", "............"},
        {"x [[Page]] y", "..########.."},
        {"[[]]", "####"},
        {"note://abc def", "##########...."},
        {"a <!-- c --> b", "..##########.."},
        {"<!-- a\nb -->", "......\n....."},
        {"> quote\nplain", "#######\n....."},
        {"   > q", "######"},
        {"[ref]: http://x\nok", "###############\n.."},
        {"---\ntitle: a\n---\nbody", "###%########%###\n...."},
        {"---\ntitle\n...  \nbody", "###%#####%#####\n...."},
        {"---\r\ntitle\n---\nx", "....\n.....\n...\n."},
    };
    for (const auto& c : cases) EXPECT_EQ(mask(c.text), c.want) << c.text;

    auto front = [](int lines_between) {
        std::string t = "---\n";
        for (int i = 0; i < lines_between; ++i) t += "a\n";
        t += "---\nx";
        PreparedText p;
        prepare_text(t, p);
        return p.prot[0] == 1;
    };
    EXPECT_TRUE(front(49));   // the closing line is the 50th after the opening
    EXPECT_FALSE(front(50));  // the 51st is too late
}

std::vector<Span> spans(std::string_view text, const std::vector<std::string>& sources) {
    std::vector<FoldedPattern> pats;
    for (const auto& s : sources) pats.push_back(fold_pattern(s));
    std::vector<const FoldedPattern*> list;
    // Pointers are taken only once pats is full, since a later push_back could move the patterns
    // and leave them dangling.
    for (const auto& p : pats) list.push_back(&p);
    PreparedText t;
    prepare_text(text, t);
    std::vector<Span> out;
    find_pattern_matches(t, list, out);
    return out;
}

// Spans are half-open. In 猫cat猫 cat-like the hits are 1 to 4 and 6 to 9, because a Chinese
// character or a hyphen ends an ASCII word; an underscore does not. Java Script takes 0 to 11
// whole, which leaves Java only the hit at 12. Folding goes character by character, so STRASSE
// does not match Straße.
TEST(WritingDictEngine, Search) {
    struct Case {
        std::string text;
        std::vector<std::string> patterns;
        std::vector<Span> want;
    } cases[] = {
        {"aaaa", {"aa"}, {}},  // ASCII patterns need word boundaries
        {"啊啊啊啊", {"啊啊"}, {{0, 2}, {2, 4}}},
        {"concatenate cat_s cats", {"Cat"}, {}},
        {"猫cat猫 cat-like", {"Cat"}, {{1, 4}, {6, 9}}},
        {"Java Script Java", {"Java Script", "Java"}, {{0, 11}, {12, 16}}},
        {"数据库", {"数据"}, {{0, 2}}},
        {u8(0x17F) + u8(0x131) + u8(0x212A), {"sik"}, {{0, 3}}},
        {u8(0x3A3) + " " + u8(0x3C2), {u8(0x3C3)}, {{0, 1}, {2, 3}}},
        {"STRASSE", {"Straße"}, {}},
        {"x" + u8(0x131) + "s is", {"is"}, {{4, 6}}},  // U+0131 is a word character
        {"abc", {}, {}},
        {"ab", {"", "ab"}, {}},  // an empty pattern ends the trying
        {"中文English中文", {"english"}, {{2, 9}}},
    };
    for (const auto& c : cases) EXPECT_EQ(spans(c.text, c.patterns), c.want) << c.text;
}

// The count covers changed places only: text already in the term's exact form and protected text
// are left alone and not counted.
TEST(WritingDictEngine, Apply) {
    struct Case {
        std::string term;
        std::vector<std::string> alts;
        std::string text, want;
        std::int64_t count;
    } cases[] = {
        {"JavaScript", {}, "I like javascript.", "I like JavaScript.", 1},
        {"JavaScript", {}, "I like JavaScript.", "I like JavaScript.", 0},
        {"数据库", {"数据"}, "数据库", "数据库库", 1},
        {"JavaScript", {"js"}, "js and JS and `js` [js](u)", "JavaScript and JavaScript and `js` [js](u)", 2},
        {"JavaScript", {"Java", "Java Script"}, "Java Script and java", "JavaScript and JavaScript", 2},
        {"Straße", {"STRASSE"}, "STRASSE strasse", "STRASSE strasse", 0},
        {"JavaScript", {"javascript"}, "javascript is JavaScript", "JavaScript is JavaScript", 1},
        {"JS", {}, "JSON js", "JSON JS", 1},
    };
    for (const auto& c : cases) {
        // STRASSE casefolds to the same strasse as the term Straße, so it is dropped as an
        // alternative, and the term itself does not match ss. That case therefore changes nothing.
        auto compiled = compile_term(c.term, c.alts);
        auto [text, count] = apply_term_to_text(c.text, compiled);
        EXPECT_EQ(text, c.want) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
    // Longest first matters: if Java were tried before Java Script, the text Java Script would
    // become JavaScript Script.
    auto c = compile_term("JavaScript", {"javascript", "JS", "", "JS", "Java Script"});
    ASSERT_EQ(c.alternatives.size(), 2u);  // same key, empty and repeated ones dropped; longest first
    EXPECT_EQ(c.alternatives[0].bytes, "java script");
    EXPECT_EQ(c.alternatives[1].bytes, "js");
}

// An ebook value of false, null, an empty string or an empty list counts as no e-book, and an
// empty text passes even for a real one. The properties are parsed before that exception applies,
// so nope gives 500 with an empty text too.
TEST(WritingDictEngine, EbookGuard) {
    struct Case {
        std::optional<std::string> props;
        std::string text;
        int status;  // 0: passes
        std::string message;
    } cases[] = {
        {std::nullopt, "x", 0, ""},
        {"", "x", 0, ""},
        {R"({"a":1})", "x", 0, ""},
        {R"({"ebook":1})", "x", 409, "电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑"},
        {R"({"ebook":{"f":1}})", "x", 409, "电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑"},
        {R"({"ebook":1})", "", 0, ""},
        {R"({"ebook":""})", "x", 0, ""},
        {R"({"ebook":false})", "x", 0, ""},
        {R"({"ebook":null})", "x", 0, ""},
        {R"({"ebook":[]})", "x", 0, ""},
        {"[]", "x", 500, "a note's properties are not a JSON object"},
        {"nope", "", 500, "a note's properties are not JSON"},
    };
    for (const auto& c : cases) {
        try {
            check_ebook_write(c.props, c.text);
            // Reached only when nothing was thrown, so a refusal that fails to come shows up as a
            // status other than 0.
            EXPECT_EQ(c.status, 0) << c.props.value_or("NULL");
        } catch (const AppError& e) {
            EXPECT_EQ(e.status(), c.status) << c.props.value_or("NULL");
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The term entry of one term checked against the given notes.
std::string check(const std::string& term, const std::optional<std::string>& alts, const std::vector<std::string>& notes,
                  const std::optional<std::string>& ignored = std::nullopt, bool include_ignored = false,
                  std::string* skipped = nullptr) {
    WritingTermRow row;
    row.id = 1;
    row.term = term;
    row.alternatives = alts;
    row.ignored_notes = ignored;
    std::vector<TermCheckState> terms;
    terms.push_back(begin_term_check(row));
    // The run and the terms carry counts and limits from note to note, so both outlive the loop,
    // and the entry is written after the last note.
    CheckRun run;
    run.include_ignored = include_ignored;
    for (std::size_t i = 0; i < notes.size(); ++i)
        check_note_against_terms(CheckNoteRow{static_cast<std::int64_t>(i + 5), "T", std::nullopt, notes[i]}, terms,
                                 run);
    if (skipped) *skipped = run.skipped_json;
    std::string out;
    finish_term_check(terms[0], out);
    return out;
}

// Spells out the whole entry, key order included, so a renamed or moved field fails the
// comparison. notes, alts and ignored are JSON text and go in unchanged.
std::string entry(const std::string& notes, int total, int ignored_total, int prot, bool truncated,
                  const std::string& alts = "[]", const std::string& ignored = "[]") {
    return R"({"id":1,"term":"JavaScript","alternatives":)" + alts + R"(,"note":"","ignoredNotes":)" + ignored +
           R"(,"notes":[)" + notes + R"(],"total":)" + std::to_string(total) + R"(,"ignoredTotal":)" +
           std::to_string(ignored_total) + R"(,"protectedCount":)" + std::to_string(prot) +
           R"(,"truncated":)" + (truncated ? "true" : "false") + "}";
}

TEST(WritingDictEngine, CheckEntries) {
    const std::string hit_js =
        R"({"line":2,"col":1,"before":"","match":"javascript","after":"is JavaScript","from":"javascript","to":"JavaScript"})";
    EXPECT_EQ(check("JavaScript", R"(["javascript"])", {"javascript is JavaScript"}),
              entry(R"({"noteId":5,"title":"T","category":"","ignored":false,"count":1,"hits":[)" + hit_js + "]}", 1,
                    0, 0, false, R"(["javascript"])"));

    // Context: 24 characters each way on the line, with an ellipsis beyond; line numbers start at 2.
    std::string dashes(30, '-');
    EXPECT_EQ(check("JavaScript", std::nullopt, {"a\n" + dashes + "javascript" + dashes + "\nb"}),
              entry(R"({"noteId":5,"title":"T","category":"","ignored":false,"count":1,"hits":[{"line":3,"col":31,)"
                    R"("before":"…------------------------","match":"javascript",)"
                    R"("after":"------------------------…","from":"javascript","to":"JavaScript"}]})",
                    1, 0, 0, false));

    // Protected places are counted, exact forms are not.
    EXPECT_EQ(check("JavaScript", R"(["js"])", {"`js` [js](u) JavaScript `JavaScript`"}), entry("", 0, 0, 2, false, R"(["js"])"));

    // Ignored notes: listed without hits unless asked for.
    EXPECT_EQ(check("JavaScript", std::nullopt, {"javascript", "javascript"}, "[6]"),
              entry(R"({"noteId":5,"title":"T","category":"","ignored":false,"count":1,"hits":[{"line":2,"col":1,"before":"","match":"javascript","after":"","from":"javascript","to":"JavaScript"}]},)"
                    R"({"noteId":6,"title":"T","category":"","ignored":true,"count":1,"hits":[]})",
                    1, 1, 0, false, "[]", "[6]"));
    // With include_ignored set, note 5 is reported like an ordinary note although it is on the
    // ignored list.
    EXPECT_NE(check("JavaScript", std::nullopt, {"javascript"}, "[5]", true).find(R"("ignored":false)"),
              std::string::npos);

    // More than 1000 hits: 1000 listed, all counted.
    std::string many;
    for (int i = 0; i < 1500; ++i) many += "javascript ";
    auto big = check("JavaScript", std::nullopt, {many});
    // The note's own count stops at the 1000 hits listed, while total goes on to 1500.
    EXPECT_NE(big.find(R"("count":1000,)"), std::string::npos);
    EXPECT_NE(big.find(R"("total":1500,"ignoredTotal":0,"protectedCount":0,"truncated":true})"), std::string::npos);
    std::size_t listed = 0;
    for (auto p = big.find("\"line\""); p != std::string::npos; p = big.find("\"line\"", p + 1)) ++listed;
    EXPECT_EQ(listed, 1000u);

    // One answer lists at most 100,000 hits: later entries keep their count and list none.
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += "javascript ";
    auto capped = check("JavaScript", std::nullopt, std::vector<std::string>(101, thousand));
    // Ids start at 5, so note 104 is the hundredth: 99,000 hits come before it and its own 1000
    // fill the limit exactly. Note 105 finds no room left.
    EXPECT_NE(capped.find(R"({"noteId":104,"title":"T","category":"","ignored":false,"count":1000,"hits":[{)"),
              std::string::npos);
    EXPECT_NE(capped.find(R"({"noteId":105,"title":"T","category":"","ignored":false,"count":1000,"hits":[]})"),
              std::string::npos);
    EXPECT_NE(capped.find(R"("total":101000,"ignoredTotal":0,"protectedCount":0,"truncated":true})"), std::string::npos);

    // Size limit: exactly 2,000,000 characters are scanned, one more is skipped.
    std::string at_limit(kMaxScannedChars - 10, 'x');
    // These 9 characters end one short of the limit, so note 5 is scanned and javascri is no hit.
    // Adding pt goes one past it, so note 6 is skipped although its last word would match.
    at_limit += " javascri";
    std::string skipped;
    auto r = check("JavaScript", std::nullopt, {at_limit, at_limit + "pt"}, std::nullopt, false, &skipped);
    EXPECT_EQ(r, entry("", 0, 0, 0, false));
    EXPECT_EQ(skipped, R"({"noteId":6,"title":"T"})");
    std::string exact(kMaxScannedChars - 11, 'x');
    // These 11 characters reach the limit exactly. The space is needed, since a word joined to the
    // x before it has no boundary and would not match.
    exact += " javascript";
    EXPECT_NE(check("JavaScript", std::nullopt, {exact}, std::nullopt, false, &skipped).find(R"("total":1,)"),
              std::string::npos);
    EXPECT_EQ(skipped, "");
}

}  // namespace
}  // namespace pagelark::services::writing_dict
