/*
 * Pins down how a saved page's text is reduced, counted, hashed and compared, and how its metadata
 * and rows are written out. Counting and hashing rest on the same reduction: the leading quote
 * block and the white space do not count. The counter that is fed in pieces must agree with the
 * one-call count, and that in turn with the length of the normalised text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/py_json.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "services/snapshots/snapshot_text.hpp"

namespace pagelark::services {
namespace {

// The block has to start at the very first byte. After a line break or a blank the quote counts as
// body, although the outer white space is still trimmed. Blank lines after the block go with it,
// and a later quote stays.
TEST(SnapshotText, LeadingQuoteBlock) {
    struct Case {
        std::string in, stripped;
    } cases[] = {
        {"> source\n\nBody", "Body"},
        {"\n> source\nBody", "> source\nBody"},
        {" > source\nBody", "> source\nBody"},
        {"> a\r\n> b\r\nBody", "Body"},
        {"> quote\nBody\n> later quote", "Body\n> later quote"},
        {">\n>x\nBody", "Body"},
        {"> only\n> quotes", ""},
        {"> last line", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_leading_quote_block(c.in), c.stripped) << c.in;
    EXPECT_EQ(snapshot_word_count("> only\n> quotes"), 0);
}

TEST(SnapshotText, NormalisationAndHash) {
    EXPECT_EQ(normalize_snapshot_text("A  b\nc"), "Abc");
    // Texts that differ only in white space share a hash; the next check shows that letter case
    // still matters.
    EXPECT_EQ(compute_snapshot_hash("A  b\nc"), compute_snapshot_hash("Ab c"));
    EXPECT_NE(compute_snapshot_hash("abc"), compute_snapshot_hash("ABC"));
    // U+3000 and U+00A0 are removed as white space, while the zero-width space U+200B is not white
    // space and stays.
    EXPECT_EQ(normalize_snapshot_text("a\u3000b\u00a0c\u200bd"), "abc\u200bd");
    // The count is of characters, not words: the quoted line goes and the two characters of the
    // body remain.
    EXPECT_EQ(snapshot_word_count("> 来源\n中 文"), 2);
    // The in-place count agrees with the normalised text.
    for (std::string t : {"> a\n> b", ">x\n\n> y\nz z", " \u3000a\u0085b\xff\n", "", "\n>q", "a\r\nb"})
        EXPECT_EQ(snapshot_word_count(t), static_cast<std::int64_t>(utf8::char_count(normalize_snapshot_text(t)))) << t;
    // Read in pieces the count is the same wherever the pieces end.
    for (std::string t : {"> a\n> b", ">x\n\n> y\nz z", ">", ">\n", "> 来源\n>\n中 文\u3000字", "\n>q", "ab c",
                          "> only\n> quotes"}) {
        // Collects the offsets where a UTF-8 character starts. Continuation bytes have the form
        // 10xxxxxx, so masking with 0xC0 gives 0x80 and they are skipped; no piece splits a
        // character.
        std::vector<std::size_t> ends;
        for (std::size_t i = 0; i < t.size(); ++i)
            if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ends.push_back(i);
        // The end of the text closes the last piece, so k and k + 1 always bound a piece in the
        // loop below.
        ends.push_back(t.size());
        SnapshotWordCounter each;
        for (std::size_t k = 0; k + 1 < ends.size(); ++k) each.feed(std::string_view(t).substr(ends[k], ends[k + 1] - ends[k]));
        EXPECT_EQ(each.count(), snapshot_word_count(t)) << t;
        // The cuts include offset 0 and the end, so an empty first or second piece is covered as
        // well.
        for (auto cut : ends) {
            SnapshotWordCounter two;
            two.feed(std::string_view(t).substr(0, cut));
            two.feed(std::string_view(t).substr(cut));
            EXPECT_EQ(two.count(), snapshot_word_count(t)) << t << " cut at " << cut;
        }
    }
    auto h = compute_snapshot_hash("x");
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h, "2d711642b726b04401627ca9fbac32f5");  // first half of SHA-256("x")
}

// The similarity is twice the common characters over the sum of both lengths, rounded to four
// places. "abcdef" and "abXYef" share 4, so 8 / 12 gives 0.6667; with one shared character in 32
// and 32, 2 / 64 = 0.03125 gives 0.0312. Two empty texts count as equal, and a Chinese character
// counts as one.
TEST(SnapshotText, DiffStats) {
    struct Case {
        std::string a, b;
        std::uint64_t removed, added;
        double similarity;
    } cases[] = {
        {"abcdef", "abXYef", 2, 2, 0.6667},
        {"", "abc", 0, 3, 0.0},
        {"", "", 0, 0, 1.0},
        {"aaa", "aa", 1, 0, 0.8},
        {"a" + std::string(31, 'b'), "a" + std::string(31, 'c'), 31, 31, 0.0312},  // 312.5 goes to even
        {"中文字", "中字", 1, 0, 0.8},
    };
    for (const auto& c : cases) {
        auto s = snapshot_diff_stats(c.a, c.b);
        EXPECT_EQ(s.removed, c.removed) << c.a << " / " << c.b;
        EXPECT_EQ(s.added, c.added) << c.a << " / " << c.b;
        EXPECT_DOUBLE_EQ(s.similarity, c.similarity) << c.a << " / " << c.b;
    }
}

std::string meta_of(std::string_view json) {
    auto v = parse_py_json(json);
    return meta_to_json_text(normalize_snapshot_meta(&v.value));
}

// Unknown keys and lists are dropped. Scalars become text the way Python prints them, so true is
// "True" and 2.0 is "2.0".
TEST(SnapshotText, MetaNormalisation) {
    EXPECT_EQ(meta_of(R"({"title":"  T  ","word_count":"  42 ","site":"x"})"), R"({"title":"T","word_count":42})");
    EXPECT_EQ(meta_of(R"({"title":true,"mode":3.5,"author":[1]})"), R"({"mode":"3.5","title":"True"})");
    EXPECT_EQ(meta_of(R"({"word_count":"12a"})"), "{}");
    EXPECT_EQ(meta_of(R"({"word_count":""})"), "{}");
    // Fractions are cut off, not rounded.
    EXPECT_EQ(meta_of(R"({"word_count":7.9})"), R"({"word_count":7})");
    EXPECT_EQ(meta_of(R"({"word_count":false})"), R"({"word_count":0})");
    // A count beyond the signed 64-bit range is held at its maximum instead of wrapping to a
    // negative number.
    EXPECT_EQ(meta_of(R"({"word_count":18446744073709551615})"), R"({"word_count":9223372036854775807})");
    EXPECT_EQ(meta_of(R"({"mode":"  reader  ","extractor":2.0})"), R"({"extractor":"2.0","mode":"reader"})");
    // A blank title stays as an empty string, while an empty word count drops its key.
    EXPECT_EQ(meta_of(R"({"title":"   "})"), R"({"title":""})");
    EXPECT_EQ(meta_of("[1]"), "{}");
    EXPECT_EQ(meta_of("null"), "{}");
    EXPECT_EQ(meta_of(R"("text")"), "{}");
    std::string long_title(301, 'x');
    EXPECT_EQ(meta_of(R"({"title":")" + long_title + "\"}"), R"({"title":")" + std::string(300, 'x') + "\"}");
    // Keys come out in byte order whatever order they were set in.
    EXPECT_EQ(meta_of(R"({"word_count":12,"title":"T","author":"A"})"), R"({"author":"A","title":"T","word_count":12})");
}

TEST(SnapshotText, StoredMetaAndJsonForms) {
    EXPECT_TRUE(parse_meta_object(std::string("[1,2]")).empty());
    EXPECT_TRUE(parse_meta_object(std::string("not json")).empty());
    // Text after the closing brace makes the whole value unusable; blanks around the object are
    // fine.
    EXPECT_TRUE(parse_meta_object(std::string(R"({"a":1} x)")).empty());
    EXPECT_EQ(parse_meta_object(std::string(" {\"a\":1} ")).size(), 1u);

    db::SourceSnapshotRow row;
    row.id = 7;
    row.note_id = 3;
    row.url = "https://e.x/";
    row.content = "> q\nAb c";
    // An empty stored object is shown as null, as is the creation time that is never set here. The
    // word count is not stored but derived: "> q\nAb c" reduces to "Abc", which is 3.
    row.meta = "{}";
    row.content_hash = "h";
    row.version = 2;
    row.is_current = true;
    EXPECT_EQ(record_text<record_style::sorted>(snapshot_out(row)),
              R"({"content":"> q\nAb c","content_hash":"h","created_at":null,"id":7,"is_current":true,"meta":null,)"
              R"("note_id":3,"url":"https://e.x/","version":2,"word_count":3})");
    // The short form leaves out content, url, note id and meta but still derives the word count
    // from the content.
    EXPECT_EQ(record_text<record_style::sorted>(snapshot_version_out(row)),
              R"({"content_hash":"h","created_at":null,"id":7,"is_current":true,"version":2,"word_count":3})");
}

}  // namespace
}  // namespace pagelark::services
