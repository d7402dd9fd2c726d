/*
 * Checks what a field list given to PAGELARK_RECORD makes possible: writing a struct as JSON,
 * filling it from a database row, reading it from a request body or query, and copying it into
 * another struct. Small local structs stand for the real records, and the tests share no data. The
 * order of names in the list matters for output and for array bodies, while rows and copies match
 * by name.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>

#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record.hpp"
#include "core/record_copy.hpp"
#include "core/record_json.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "db/row.hpp"
#include "extractors/json_body.hpp"

namespace pagelark {
namespace {

struct Tag {
    std::int64_t id = 0;
    std::string name;
};
PAGELARK_RECORD(Tag, id, name)

struct Entry {
    std::int64_t id = 0;
    std::string word;
    std::optional<std::string> note;
    // default is a C++ keyword, so the member carries an underscore; the JSON key is written
    // without it.
    bool default_ = false;
    std::optional<double> score;
    std::vector<Tag> tags;
};
PAGELARK_RECORD(Entry, id, word, note, default_, score, tags)

struct EntryRow {
    std::int64_t id = 0;
    std::string word;
    std::optional<std::string> note;
    bool done = false;
};
PAGELARK_RECORD(EntryRow, id, word, note, done)

db::Row make_row(std::vector<std::string> names, std::vector<db::Value> values) {
    // Names and values pair up by position, so both lists need the same length. The columns share
    // one kind and type text, which leaves names and values as the difference between rows.
    auto columns = std::make_shared<db::Columns>();
    for (auto& n : names) columns->list.push_back(db::Column{std::move(n), db::ColumnKind::Other, "X"});
    return db::Row(std::move(columns), std::move(values));
}

TEST(Record, AnswersInDeclaredOrderOrSorted) {
    Entry e{7, "café \"q\"", std::nullopt, true, 0.5, {{1, "a"}, {2, "b"}}};
    EXPECT_EQ(py_json_text(to_py(e), PyJsonStyle::Compact),
              R"({"id":7,"word":"café \"q\"","note":null,"default":true,"score":0.5,)"
              R"("tags":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})");
    EXPECT_EQ(json::write_sorted(to_json(e)),
              R"({"default":true,"id":7,"note":null,"score":0.5,"tags":[{"id":1,"name":"a"},{"id":2,"name":"b"}],)"
              R"("word":"café \"q\""})");
    EXPECT_EQ(py_json_text(to_py(std::vector<Tag>{}), PyJsonStyle::Compact), "[]");
}

// Keys out of order, nesting, nulls, escapes, numbers at their limits and
// wall times: the straight writer gives the general writer's bytes.
struct Stamp {
    // Declared out of alphabetical order on purpose of the sorted style: zeta comes first here and
    // must be written last.
    std::optional<WallTime> zeta;
    std::int64_t alpha = 0;
    std::uint64_t big = 0;
    std::optional<Entry> nested;
    std::vector<std::optional<Tag>> mixed;
};
PAGELARK_RECORD(Stamp, zeta, alpha, big, nested, mixed)

TEST(Record, StraightTextIsTheGeneralWritersText) {
    const auto t = make_wall_time(2024, 3, 9, 7, 5, 1);
    // The default Stamp covers nulls, zeros and an empty list. UINT64_MAX does not fit a signed
    // 64-bit integer, so big must be written as unsigned, and 2.5e-7 brings in an exponent.
    const std::vector<Stamp> cases = {
        {},
        {t, INT64_MIN, UINT64_MAX, Entry{1, "\n\"\x01é", "n", false, std::nullopt, {}}, {std::nullopt, Tag{2, ""}}},
        {std::nullopt, 3, 0, Entry{7, "w", std::nullopt, true, 2.5e-7, {{1, "a"}, {2, "b"}}}, {}},
    };
    // The two writers are held to the same bytes, so a change to number, escape or time formatting
    // in one needs the same change in the other.
    for (const auto& c : cases) EXPECT_EQ(record_text<record_style::sorted>(c), json::write_sorted(to_json(c)));
    EXPECT_EQ(record_text<record_style::sorted>(std::vector<std::int64_t>{}), "[]");
    EXPECT_EQ(record_text<record_style::sorted>(Tag{-4, "x"}), R"({"id":-4,"name":"x"})");
}

TEST(Record, RowsByColumnNameInAnyOrder) {
    // Columns in the declared order, in another order, and with extra columns.
    const std::vector<std::pair<std::vector<std::string>, std::vector<db::Value>>> cases = {
        {{"id", "word", "note", "done"}, {std::int64_t{3}, std::string("w"), std::monostate{}, std::int64_t{1}}},
        {{"done", "note", "word", "id"}, {std::int64_t{1}, std::monostate{}, std::string("w"), std::int64_t{3}}},
        {{"x", "id", "word", "y", "note", "done"},
         {std::int64_t{9}, std::int64_t{3}, std::string("w"), std::string("z"), std::monostate{}, std::int64_t{1}}},
    };
    for (const auto& [names, values] : cases) {
        // In the third case x holds 9 and stands before id, so reading by position would give 9
        // instead of 3. The monostate value becomes an empty optional, and the integer 1 becomes
        // true.
        auto r = db::FromRow<EntryRow>::convert(make_row(names, values));
        EXPECT_EQ(r.id, 3);
        EXPECT_EQ(r.word, "w");
        EXPECT_FALSE(r.note.has_value());
        EXPECT_TRUE(r.done);
    }
    // A missing column is an error, not a default.
    EXPECT_THROW(db::FromRow<EntryRow>::convert(make_row({"id", "word", "note"}, {std::int64_t{1}, std::string("w"),
                                                                                   std::monostate{}})),
                 db::DbError);
}

// Request records read from bodies and queries: the values, or the refusals
// in the framework's words.
struct InviteDeclared {
    static constexpr std::string_view kTypeName = "InviteIn";
    std::string permission;
    std::optional<std::int64_t> hours;
    std::vector<std::string> tags;
};
// The order here also gives the positions for an array body: ["view",null,["x","y"]] fills
// permission, hours and tags in turn. Reordering the names would change what such a body means.
PAGELARK_RECORD(InviteDeclared, permission, hours, tags)

struct PageDeclared {
    // The initial 0 does not stand in for an absent page; a query without it is refused.
    std::int64_t page = 0;
    std::optional<std::string> q;
};
PAGELARK_RECORD(PageDeclared, page, q)

template <class T>
std::string read_body(std::string_view body) {
    http::Headers h;
    h.set("content-type", "application/json");
    auto r = decode_json_body<T>(h, body);
    // The result holds either a refusal or the record. A refusal is flattened to its status and
    // text, a record to permission, hours or a dash, and the tag count, so one string comparison
    // covers both outcomes.
    if (auto* resp = std::get_if<http::Response>(&r)) return std::to_string(resp->status) + " " + *resp->body_text();
    const T& v = std::get<T>(r);
    return v.permission + "|" + (v.hours ? std::to_string(*v.hours) : "-") + "|" + std::to_string(v.tags.size());
}

template <class T>
std::string read_q(std::string_view raw) {
    // Unlike the body decoder, the query reader reports refusals by throwing, so the message is
    // caught and returned for the same kind of comparison.
    try {
        auto v = read_query<T>(raw);
        return std::to_string(v.page) + "|" + v.q.value_or("-");
    } catch (const QueryStringError& e) {
        return e.what();
    }
}

TEST(Record, RequestRecordsReadFromBodiesAndQueries) {
    const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
    // Malformed JSON gives 400, and well-formed JSON that does not fit the record gives 422.
    // Columns count from 1 and mark the last character read: the missing permission is noticed at
    // the closing brace, column 21, the wrong type at the end of the value, column 15, and the
    // duplicate at the end of the second key, column 30. 1e400 is too large for a double and
    // appears as null in the message.
    const std::pair<std::string_view, std::string> bodies[] = {
        {R"({"permission":"view","hours":3,"tags":["a"]})", "view|3|1"},
        {R"({"permission":"edit","tags":[]})", "edit|-|0"},
        {R"({"hours":3,"tags":[]})", data + "missing field `permission` at line 1 column 21"},
        {R"({"permission":1,"tags":[]})",
         data + "permission: invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"({"permission":"v","permission":"w","tags":[]})", data + "duplicate field `permission` at line 1 column 30"},
        {R"(["view",null,["x","y"]])", "view|-|2"},
        {R"({"permission":"v","hours":1e400,"tags":[]})",
         data + "hours: invalid type: floating point `null`, expected i64 at line 1 column 31"},
        {"[", "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 1"},
        {"{}", data + "missing field `permission` at line 1 column 2"},
    };
    for (const auto& [body, want] : bodies) {
        EXPECT_EQ(read_body<InviteDeclared>(body), want) << body;
    }
    // Unknown keys such as other are ignored, but a repeated page is refused even though a single
    // value would do.
    const std::pair<std::string_view, std::string> queries[] = {
        {"page=2&q=x", "2|x"},
        {"q=x", "missing field `page`"},
        {"page=2&page=3", "duplicate field `page`"},
        {"page=x", "invalid digit found in string"},
        {"", "missing field `page`"},
        {"page=1&other=2", "1|-"},
    };
    for (const auto& [raw, want] : queries) {
        EXPECT_EQ(read_q<PageDeclared>(raw), want) << raw;
    }
}

// A declared record without a name of its own goes by its struct's name; one
// that names itself (InviteDeclared above) keeps that name.
struct InviteIn {
    std::string permission;
    std::optional<std::int64_t> hours;
    std::vector<std::string> tags;
};
PAGELARK_RECORD(InviteIn, permission, hours, tags)

TEST(Record, DeclaredRecordsGoByTheirStructsName) {
    const std::string data = "422 Failed to deserialize the JSON body into the target type: ";
    // Array elements are read in order, so [1,2,3,4] fails on the type of element 0 before its
    // length of 4 matters. A shorter array is refused with the number of elements found.
    const std::pair<std::string_view, std::string> bodies[] = {
        {R"("x")", data + R"(invalid type: string "x", expected struct InviteIn at line 1 column 3)"},
        {"[]", data + "invalid length 0, expected struct InviteIn with 3 elements at line 1 column 2"},
        {"null", data + "invalid type: null, expected struct InviteIn at line 1 column 4"},
        {R"(["view"])", data + "invalid length 1, expected struct InviteIn with 3 elements at line 1 column 8"},
        {R"([1,2,3,4])", data + "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
        {R"({"hours":3,"tags":[]})", data + "missing field `permission` at line 1 column 21"},
    };
    // Both structs must give identical text, which shows that the name taken from the struct
    // matches the one set through kTypeName.
    for (const auto& [body, want] : bodies) {
        EXPECT_EQ(read_body<InviteIn>(body), want) << body;
        EXPECT_EQ(read_body<InviteDeclared>(body), want) << body;
    }
    EXPECT_EQ(read_body<InviteIn>("[]"),
              "422 Failed to deserialize the JSON body into the target type: invalid length 0, expected struct InviteIn "
              "with 3 elements at line 1 column 2");
}

// ---- copies between records ----

struct ItemRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string title;
    std::optional<bool> pinned;
    // The unique_ptr makes the whole row move-only, which the rvalue copy below relies on.
    std::unique_ptr<int> blob;
};
PAGELARK_RECORD(ItemRow, id, user_id, title, pinned, blob)

struct ItemOut {
    std::string title;
    std::int64_t id = 0;
    bool pinned = false;
    std::vector<std::string> labels;
};
PAGELARK_RECORD(ItemOut, title, id, pinned, labels)

struct ItemBlob {
    std::unique_ptr<int> blob;
    std::string title;
};
PAGELARK_RECORD(ItemBlob, blob, title)

// Every member of the target is copied or named: one the source lacks
// (labels), one whose type does not take the source's (an optional into a
// bool) and a name the target does not have are each refused when compiled.
static_assert(FieldsCopyable<const ItemRow&, ItemOut, "pinned, labels">);
// Fails on labels, which ItemRow does not have.
static_assert(!FieldsCopyable<const ItemRow&, ItemOut, "pinned">);
// Fails on pinned: an optional<bool> does not convert implicitly to bool.
static_assert(!FieldsCopyable<const ItemRow&, ItemOut, "labels">);
// The list names members of the target, so user_id is refused although the source has it.
static_assert(!FieldsCopyable<const ItemRow&, ItemOut, "pinned, labels, user_id">);
static_assert(!FieldsCopyable<const ItemRow&, ItemOut, "pinned,labels,titel">);
// A member that only moves is taken from an rvalue source only.
static_assert(FieldsCopyable<ItemRow, ItemBlob, "">);
static_assert(!FieldsCopyable<const ItemRow&, ItemBlob, "">);

TEST(RecordCopy, SharedMembersCopiedListedOnesLeftToTheCaller) {
    ItemRow row{7, 3, "t", true, nullptr};
    ItemOut out;
    // Set before the copy so that overwriting or clearing a listed member would be noticed.
    out.labels = {"kept"};
    copy_fields<"pinned, labels">(row, out);
    EXPECT_EQ(out.id, 7);
    EXPECT_EQ(out.title, "t");
    EXPECT_FALSE(out.pinned);
    EXPECT_EQ(out.labels, std::vector<std::string>{"kept"});
    EXPECT_EQ(row.title, "t");
    EXPECT_EQ(record_text<record_style::py>(out), R"({"title":"t","id":7,"pinned":false,"labels":["kept"]})");

    row.blob = std::make_unique<int>(5);
    ItemBlob moved;
    // With no list, both members of ItemBlob must come from the row. The rvalue lets blob be
    // moved, and members that ItemBlob lacks are left out.
    copy_fields(std::move(row), moved);
    ASSERT_TRUE(moved.blob);
    EXPECT_EQ(*moved.blob, 5);
    EXPECT_EQ(moved.title, "t");
    // A moved-from unique_ptr is guaranteed to be null. A moved-from string has no specified
    // value, so row.title is not checked.
    EXPECT_FALSE(row.blob);
}

}  // namespace
}  // namespace pagelark
