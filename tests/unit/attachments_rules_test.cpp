/*
 * Pins the rules that attachments rest on: integers read from text and queries, the slot order of
 * id sets, upload paths found in text, and the names, paths and day counts of the trash. The tests
 * call the functions directly on literal values and share no state, so they can run in any order.
 * The reference scan runs with each prefix search the processor offers and is compared with
 * hand-written cases and with a regular expression over random texts. Many cases pin exact text or
 * order, so a change that looks harmless can fail here.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "services/attachments/diagram_trash.hpp"
#include "services/attachments/id_set.hpp"
#include "extractors/json_body.hpp"
#include "services/attachments/int_params.hpp"
#include "services/attachments/library.hpp"
#include "services/attachments/reference_scan.hpp"
#include "services/attachments/trash_store.hpp"
#include "services/attachments/user_files.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services {
namespace {

// Turns a value or a refusal into one string, so the table needs a single column for both, and the
// test framework needn't print a 128-bit integer.
std::string show(const std::optional<Int128>& v) { return v ? int128_to_string(*v) : "fail"; }

// Blanks around the number, a sign, single underscores between digits and a fraction of zeros are
// accepted, but not underscores and a fraction together: 1_0.0 fails. Fifty nines stop at the
// largest signed 128-bit value, 2^127-1, instead of failing.
TEST(AttachmentInts, TextToIntTable) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"12", "12"},       {" 12 ", "12"},   {"+12", "12"},  {"1_000", "1000"}, {"-0", "0"},
        {"007", "7"},       {"12.000", "12"}, {"-3.0", "-3"}, {"\u3000 7\t", "7"}, {"1__0", "fail"},
        {"_1", "fail"},     {"1_", "fail"},   {"12.", "fail"}, {".0", "fail"},   {"12.5", "fail"},
        {"1_0.0", "fail"},  {"1e3", "fail"},  {"0x10", "fail"}, {"", "fail"},     {"+", "fail"},
        {"１２", "fail"},
        {std::string(50, '9'), "170141183460469231731687303715884105727"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(text_to_int(c.text)), c.want) << "[" << c.text << "]";
}

TEST(AttachmentInts, QueryPairsLastWinsAndClamps) {
    struct Read {
        std::int64_t days = 0;
        std::vector<Issue> issues;
    };
    // Each call has its own issue list, which the query object fills while the fields are read; a
    // refused value therefore shows up in issues and not as an exception.
    auto get = [](const std::string& q) {
        Read r;
        PyQuery in(q, r.issues, ImagesCleanupQuery::kRules);
        r.days = ImagesCleanupQuery::read(in).days;
        return r;
    };
    EXPECT_EQ(get("other=1").days, 7);
    // In a query a bare plus stands for a space and %2B for a plus sign. Both spellings give 5,
    // because the integer reader accepts a leading blank as well as a sign.
    EXPECT_EQ(get("days=+5").days, 5);
    EXPECT_EQ(get("days=%2B5").days, 5);
    EXPECT_EQ(get("days=" + std::string(30, '9')).days, INT64_MAX);
    // Only the last value of a repeated key is judged, so the bad x before it raises nothing. The
    // next case turns the order round and gets one issue.
    EXPECT_TRUE(get("days=x&days=1").issues.empty());
    auto last = get("days=1&days=x");
    ASSERT_EQ(last.issues.size(), 1u);
    EXPECT_EQ(validation_error_text(last.issues, IssueKeys::sorted),
              R"({"detail":[{"input":"x","loc":["query","days"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})");
    // A key without an equals sign is present with empty text, so it is refused; the default of 7
    // is for a key that is absent.
    auto bare = get("a=1&days");
    ASSERT_EQ(bare.issues.size(), 1u);
    EXPECT_EQ(bare.issues[0].input, PyValue(""));
    EXPECT_EQ(py_refusal(get("days=abc").issues, ImagesCleanupQuery::kRules).status(), 422);
}

// Returns the ids in the order of the set's slots, which can differ from the order they were
// inserted in.
std::vector<std::int64_t> set_of(std::initializer_list<std::int64_t> ids) {
    IdSet s;
    for (auto id : ids) s.insert(id);
    return s.ids();
}

// A new set has eight slots and an id starts at its value modulo 8: 40, 3 and 12 take slots 0, 3
// and 4. On a collision the orders fit a next slot of (5i+1) mod 8, so 1, 9, 17 and 25, which all
// start at 1, end in 1, 6, 7 and 4 and are read as 1, 25, 9, 17.
TEST(AttachmentIdSet, SlotOrderOfTheExamples) {
    EXPECT_EQ(set_of({12, 3, 40}), (std::vector<std::int64_t>{40, 3, 12}));
    EXPECT_EQ(set_of({10, 2}), (std::vector<std::int64_t>{10, 2}));
    EXPECT_EQ(set_of({1, 9, 17, 25}), (std::vector<std::int64_t>{1, 25, 9, 17}));
    IdSet grown;
    // The fifth id makes the table grow to 32 slots and moves the ids. Now 9, 17 and 25 have slots
    // of their own, and only 33 collides with 1, landing before 9.
    for (auto id : {1, 9, 17, 25, 33}) grown.insert(id);
    EXPECT_EQ(grown.slot_count(), 32u);
    EXPECT_EQ(grown.ids(), (std::vector<std::int64_t>{1, 33, 9, 17, 25}));
    IdSet again;
    for (auto id : {1, 1, 9, 9}) again.insert(id);
    EXPECT_EQ(again.size(), 2u);
    // Merging into a fresh eight-slot set keeps the probe order of inserts.
    auto merged = IdSet::with_slots(8);
    IdSet a, b;
    a.insert(10);
    b.insert(2);
    b.insert(10);
    // The order of the merges matters: 10 takes slot 2 first and 2 has to move on. With b first, 2
    // would come before 10.
    merged.merge(a);
    merged.merge(b);
    EXPECT_EQ(merged.ids(), (std::vector<std::int64_t>{10, 2}));
    auto big = IdSet::with_slots(8);
    // The same five ids end in 16 slots here but in 32 when inserted one by one, so the slot count
    // depends on how a set was filled.
    big.merge(grown);
    EXPECT_EQ(big.size(), 5u);
    EXPECT_EQ(big.slot_count(), 16u);
}

TEST(AttachmentRefs, PatternCases) {
    auto refs_of = [](std::string_view text) {
        std::vector<std::string> out;
        for_each_upload_ref(text, [&](std::string_view p) { out.emplace_back(p); });
        return out;
    };
    using V = std::vector<std::string>;
    // A path ends at the first character outside ASCII letters, digits, _ . / and -, such as ?, %
    // or a byte of 图. A full stop that ends a sentence is therefore kept as part of x.png.
    EXPECT_EQ(refs_of("![a](/uploads/users/1/notes/a.png?w=200)"), V{"users/1/notes/a.png"});
    EXPECT_EQ(refs_of("/uploads/users/1/a%20b.png and /uploads/users/1/x.png."), (V{"users/1/a", "users/1/x.png."}));
    EXPECT_EQ(refs_of("https://cdn.example.com/uploads/users/2/x.png"), V{"users/2/x.png"});
    // The prefix must match in case and with plain slashes, and the character after it must be a
    // letter, digit or underscore.
    EXPECT_EQ(refs_of("/UPLOADS/x.png \\/uploads\\/x.png /uploads//x.png /uploads/.x"), V{});
    EXPECT_EQ(refs_of("/uploads/a/图.png"), V{"a/"});
    UploadRefs refs;
    // A path repeated within a text or across calls holds the id 5 once. Without an id the path is
    // still recorded, with an empty set.
    collect_upload_refs(refs, std::string("/uploads/a.png /uploads/a.png"), 5);
    collect_upload_refs(refs, std::string("/uploads/a.png"), 5);
    collect_upload_refs(refs, std::string("/uploads/b.png"), std::nullopt);
    EXPECT_EQ(refs.at("a.png").ids(), std::vector<std::int64_t>{5});
    EXPECT_EQ(refs.at("b.png").size(), 0u);
    EXPECT_EQ(ebook_hash_of_properties(R"({"ebook":{"sha256":"abc"}})"), "abc");
    EXPECT_EQ(ebook_hash_of_properties(R"({"ebook":{"sha256":1}})"), std::nullopt);
    EXPECT_EQ(ebook_hash_of_properties(R"({"ebook":"abc"})"), std::nullopt);
    EXPECT_EQ(ebook_hash_of_properties("{bad"), std::nullopt);
}

std::vector<std::string> upload_refs_in(std::string_view text, PrefixSearch how = PrefixSearch::Best) {
    std::vector<std::string> out;
    for_each_upload_ref(text, [&](std::string_view p) { out.emplace_back(p); }, how);
    return out;
}

// Every prefix search this processor runs.
std::vector<PrefixSearch> prefix_searches() {
    // Leaves out searches this processor can't run, so the tests cover fewer variants there
    // instead of failing.
    std::vector<PrefixSearch> out;
    for (auto how : {PrefixSearch::Best, PrefixSearch::Sse2, PrefixSearch::Avx2})
        if (prefix_search_available(how)) out.push_back(how);
    return out;
}

TEST(AttachmentRefs, PrefixEdges) {
    using V = std::vector<std::string>;
    using namespace std::string_literals;
    // A failed match must resume early enough for its last slash to open the next prefix, as in
    // /uploads//uploads/x.png. A prefix inside a path already begun belongs to that path. The s
    // suffix keeps the text after the NUL, where a plain literal would end.
    struct Case {
        std::string text;
        V want;
    } cases[] = {
        {"/uploads/", {}},
        {"/uploads/a", {"a"}},
        {"/uploads//uploads/x.png", {"x.png"}},
        {"/uploads/a/uploads/b", {"a/uploads/b"}},
        {"/upload/uploads/c", {"c"}},
        {"//uploads/_a-b.c/D9", {"_a-b.c/D9"}},
        {"/uploads/-a /uploads/.a /uploads/_a", {"_a"}},
        {"/uploads/a\0/uploads/b"s, {"a", "b"}},
        {"/uploads/\xff/uploads/a\xe5\x9b\xbe", {"a"}},
        {"/uploads/a?/uploads/b#/uploads/c", {"a", "b", "c"}},
        {std::string(5000, '/') + "/uploads/far", {"far"}},
    };
    for (auto how : prefix_searches())
        for (const auto& c : cases) EXPECT_EQ(upload_refs_in(c.text, how), c.want) << static_cast<int>(how) << c.text;
    EXPECT_EQ(ebook_hash_of_properties(R"({"\u0065book":{"sha\u0032\u0035\u0036":"e"}})"), "e");
    EXPECT_EQ(ebook_hash_of_properties(R"({"ebook":{},"ebook":{"sha256":"last"}})"), "last");
}

// The scan finds what the pattern it stands for finds, on texts made of the
// pattern's own pieces.
TEST(AttachmentRefs, SameAsThePattern) {
    // Matching by bytes is needed because the pieces include \xff and can form texts that aren't
    // valid UTF-8.
    const Regex re("/uploads/([A-Za-z0-9_][A-Za-z0-9_./\\-]*)", {.utf = false});
    const std::string_view pieces[] = {"/uploads/", "/upload", "/", "uploads", "a", "Z", "9", "_", ".", "-",
                                       "?", " ", "\xe5\x9b\xbe", std::string_view("\0", 1), "\xff"};
    // A fixed seed gives the same texts on every run, so a mismatch can be repeated. A text has 0
    // to 79 pieces.
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int n = rng() % 80; n > 0; --n) text += pieces[rng() % std::size(pieces)];
        std::vector<std::string> want;
        re.each(text, [&](const Regex::Match& m) {
            want.emplace_back(m.group(text, 1));
            return true;
        });
        for (auto how : prefix_searches()) ASSERT_EQ(upload_refs_in(text, how), want) << static_cast<int>(how) << text;
    }
}

TEST(AttachmentTrashRules, OwnerNamesMetaAndDays) {
    EXPECT_EQ(owner_id_from_rel("users/42/notes/a.png"), 42);
    EXPECT_EQ(owner_id_from_rel("ebooks/7/b.epub"), 7);
    // An owner id needs a known first folder and a second part that is wholly digits and fits the
    // integer; otherwise there is no owner.
    for (auto bad : {"users//x", "users/4a/x", "images/1/x", "users", "users/99999999999999999999/x"})
        EXPECT_EQ(owner_id_from_rel(bad), std::nullopt) << bad;
    // The number goes before the last dot, but a dot that opens the name starts no extension, so
    // .env becomes .env_1.
    EXPECT_EQ(numbered_name("a.png", "1"), "a_1.png");
    EXPECT_EQ(numbered_name("archive.tar.gz", "1"), "archive.tar_1.gz");
    EXPECT_EQ(numbered_name(".env", "1"), ".env_1");
    EXPECT_EQ(numbered_name("README", "2"), "README_2");
    EXPECT_EQ(numbered_name("x.", "1"), "x_1.");
    auto meta = PyValue::object()
                    .append("original_name", PyValue("a\"b"))
                    .append("ext", PyValue("pdf"))
                    .append("mime_type", PyValue())
                    .append("note_id", PyValue(std::int64_t{7}));
    EXPECT_EQ(trash_meta_text(meta), R"({"original_name": "a\"b", "ext": "pdf", "mime_type": null, "note_id": 7})");
    EXPECT_EQ(render_json_as_yaml_value(PyValue("中\n")), "\"中\\n\"");
    // One leading attachment_trash/ is removed if present, so both spellings name the same file.
    // Paths with .. or a backslash are refused, even after the prefix is removed.
    EXPECT_EQ(trash_relative_path("attachment_trash/3/a.png"), "3/a.png");
    EXPECT_EQ(trash_relative_path("3/a.png"), "3/a.png");
    EXPECT_EQ(trash_relative_path("attachment_trash/attachment_trash/../x"), std::nullopt);
    EXPECT_EQ(trash_relative_path("../3/a.png"), std::nullopt);
    EXPECT_EQ(trash_relative_path("3\\a.png"), std::nullopt);

    auto t = [](int d, int h, int m, int s, int us = 0) {
        return WallTime(std::chrono::days(d) + std::chrono::hours(h) + std::chrono::minutes(m) +
                        std::chrono::seconds(s) + std::chrono::microseconds(us));
    };
    WallTime now = t(100, 0, 0, 0);
    // A part of a day counts as a whole one: 29 days, 23 hours and 59 minutes give 30, and one
    // second gives 1. A time already past, even by a microsecond, gives 0, as does a missing one.
    EXPECT_EQ(trash_days_left(now, t(130, 0, 0, 0)), 30);
    EXPECT_EQ(trash_days_left(now, t(129, 23, 59, 0)), 30);
    EXPECT_EQ(trash_days_left(now, t(100, 0, 0, 1)), 1);
    EXPECT_EQ(trash_days_left(now, t(99, 23, 59, 59, 999999)), 0);
    EXPECT_EQ(trash_days_left(now, std::nullopt), 0);
}

TEST(AttachmentFiles, WalkOrderAndBlocks) {
    EXPECT_TRUE(path_text_lower_less("/x/A.mp3", "/x/b.mp3"));
    EXPECT_FALSE(path_text_lower_less("/x/b.mp3", "/x/A.mp3"));
    EXPECT_TRUE(path_text_lower_less("/x/Ä.mp3", "/x/é.mp3"));  // ä (C3 A4) before é (C3 A9)
    // The old text isn't trimmed before the two line breaks are added, so one that ends in a line
    // break gets an extra blank line. Old text of nothing but blanks is dropped.
    EXPECT_EQ(append_block("A", "B"), "A\n\nB\n");
    EXPECT_EQ(append_block("A\n", "B"), "A\n\n\nB\n");
    EXPECT_EQ(append_block(" \n\t", "B"), "B\n");
}

}  // namespace
}  // namespace pagelark::services
