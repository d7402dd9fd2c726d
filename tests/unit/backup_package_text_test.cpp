// Texts of the backup package: member names, front-matter values and note
// files, the lenient value readers and the JSON number and date forms.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "services/backup/package_json.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/package_note.hpp"
#include "services/backup/package_sections.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::backup {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which a function
// returning PyValue cannot do. After a failed parse the test therefore goes on with whatever value
// the parser left.
PyValue json(std::string_view text) {
    auto r = parse_py_json(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.value;
}

TEST(BackupNames, NoteTitleToFileName) {
    struct Case {
        std::string title, want;
    } cases[] = {
        {"   ", "未命名笔记"},
        {"", "未命名笔记"},
        {"???", "___"},
        {"  a:b/c  ", "a_b_c"},
        {"\x1f x \x1c", "x"},
        {"tab\there|\"*<>\\", "tab_here______"},
        {std::string(59, 'a') + " b" + std::string(19, 'c'), std::string(59, 'a')},
        {std::string(80, 'x'), std::string(60, 'x')},
        {"中文标题", "中文标题"},
    };
    for (const auto& c : cases) EXPECT_EQ(note_title_to_file_name(c.title), c.want) << c.title;
}

TEST(BackupNames, UserBackupFileName) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"pagelark-user-backup-20240102-030405.zip", true},
        {"pagelark-user-backup-99999999-999999.zip", true},
        {"Pagelark-user-backup-20240102-030405.zip", false},
        {"pagelark-user-backup-20240102-030405.ZIP", false},
        {"pagelark-user-backup-20240102-0304.zip", false},
        {"pagelark-user-backup-2024a102-030405.zip", false},
        {"pagelark-user-backup-20240102_030405.zip", false},
        {"pagelark-user-backup-20240102-030405.zip ", false},
    };
    // Only the shape is checked: 99999999-999999 passes although it is no date. Case, digit counts
    // and the end of the name must match exactly.
    for (const auto& c : cases) EXPECT_EQ(is_user_backup_file_name(c.name), c.ok) << c.name;
    auto name = backup_file_name(make_wall_time(2024, 1, 2, 3, 4, 5));
    EXPECT_EQ(name, "pagelark-user-backup-20240102-030405.zip");
    // Ties the writer to the checker: a name that the program generates must be one that it
    // recognises.
    EXPECT_TRUE(is_user_backup_file_name(name));
}

TEST(BackupNames, NoteMemberPathsStayUnique) {
    // The function itself records each path it hands out here, since the test adds nothing. That
    // is why the second call already gets "(2)".
    std::unordered_set<std::string> taken;
    EXPECT_EQ(unique_note_member_path("notes", NoteId{5}, "", taken), "notes/5-未命名笔记.md");
    EXPECT_EQ(unique_note_member_path("notes", NoteId{5}, "  ", taken), "notes/5-未命名笔记(2).md");
    EXPECT_EQ(unique_note_member_path("notes", NoteId{5}, "", taken), "notes/5-未命名笔记(3).md");
    // Whole paths are compared, so the same file name in another folder needs no suffix.
    EXPECT_EQ(unique_note_member_path("trash", NoteId{5}, "", taken), "trash/5-未命名笔记.md");
}

TEST(BackupCounts, SetReplacesInPlaceAndMergeKeepsPresent) {
    CountList a;
    a.set("notes", 1);
    a.set("x", 2);
    a.set("notes", 3);
    CountList b;
    b.set("x", 9);
    b.set("y", 4);
    merge_missing_counts(a, b);
    // Setting "notes" again keeps its first place and changes only the number. The merge leaves x
    // at 2 despite the 9 in b, and appends y.
    std::vector<std::pair<std::string, std::int64_t>> want{{"notes", 3}, {"x", 2}, {"y", 4}};
    EXPECT_EQ(a.entries(), want);
}

TEST(FrontMatterValue, Table) {
    struct Case {
        std::string text, want;  // the value rendered as JSON
    } cases[] = {
        {"", R"("")"},
        {"[]", "[]"},
        {"[   ]", "[]"},
        {R"(["a", "b"])", R"(["a", "b"])"},
        {R"(["a","b"])", R"(["a\",\"b"])"},
        {R"(["x", ""])", R"(["x", ""])"},
        {R"([a, , "q\"x"])", R"(["a", "", "q\"x"])"},
        {R"("quoted \"x\" \\ y")", R"("quoted \"x\" \\ y")"},
        {"true", "true"},
        {"false", "false"},
        {"007", "7"},
        {"+7", R"("+7")"},
        {"-7", R"("-7")"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", R"("9223372036854775808")"},
        {"null", R"("null")"},
        {"\"", R"(""")"},
    };
    // Lists are split at a comma followed by a space, so ["a","b"] without the space is a single
    // item whose text contains the inner quotes and comma. Only plain digits that fit in 64 signed
    // bits become integers: 007 gives 7, while +7, -7 and 9223372036854775808 stay text. The word
    // null is text as well.
    for (const auto& c : cases) {
        // One quote cannot both open and close a string, so it stays a one-character text. It is
        // compared as a value instead of in rendered form.
        if (c.text == "\"") {
            EXPECT_EQ(parse_front_matter_value(c.text), PyValue("\""));
            continue;
        }
        EXPECT_EQ(render_json_as_yaml_value(parse_front_matter_value(c.text)), c.want) << c.text;
    }
}

TEST(FrontMatterValue, QuotingRoundTrips) {
    // The hard inputs are those where an escape meets the closing quote: the two characters \"
    // become four escaped ones between the outer quotes, and a final backslash must not swallow
    // the closing quote. The line feed also survives this pair, so the flattening to a space
    // tested further down happens outside it.
    for (std::string text : {"", "plain", "a\"b", "back\\slash", "\\\"", "\"\"", "end\\", "中\n文"}) {
        std::string quoted = quote_front_matter_text(text);
        EXPECT_EQ(unquote_front_matter_text(quoted), text) << quoted;
    }
    EXPECT_EQ(quote_front_matter_text(R"(a"b\c)"), R"("a\"b\\c")");
}

TEST(ValueReaders, Truthy) {
    // A null pointer stands for an absent member and counts as false.
    EXPECT_FALSE(json_value_truthy(nullptr));
    for (auto text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        PyValue v = json(text);
        EXPECT_FALSE(json_value_truthy(&v)) << text;
    }
    // These follow Python's truth rules: any non-empty string or container is true, even "0" or a
    // list holding only 0.
    for (auto text : {"true", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"}) {
        PyValue v = json(text);
        EXPECT_TRUE(json_value_truthy(&v)) << text;
    }
}

TEST(ValueReaders, Numbers) {
    struct Case {
        const char* json;
        double f64;
        std::int64_t i64;
    } cases[] = {
        {"0", -1, -1},
        {"false", -1, -1},
        {"true", 1, 1},
        {"\"0\"", 0, 0},
        {"\"\"", -1, -1},
        {"\" 2.5 \"", 2.5, 2},
        {"\"3.9\"", 3.9, 3},
        {"\"-3.9\"", -3.9, -3},
        {"\"word\"", -1, -1},
        {"\"1e3\"", 1000, 1000},
        {"-4", -4, -4},
        {"2.7", 2.7, 2},
        {"1e300", 1e300, std::numeric_limits<std::int64_t>::max()},
        {"-1e300", -1e300, std::numeric_limits<std::int64_t>::min()},
        {"18446744073709551615", 18446744073709551615.0, std::numeric_limits<std::int64_t>::max()},
        {"null", -1, -1},
        {"[1]", -1, -1},
        {"{}", -1, -1},
    };
    // The second argument is the fallback, returned here for an absent value.
    EXPECT_EQ(json_value_as_f64_or(nullptr, -1), -1);
    EXPECT_EQ(json_value_as_i64_or(nullptr, -1), -1);
    // Falsy values give the fallback, so the number 0 yields -1 while the text "0" is parsed and
    // yields 0. Text that is no number, lists and objects also give the fallback. The integer
    // reader cuts toward zero, so "-3.9" gives -3, and it clamps what does not fit: 1e300 becomes
    // the largest 64-bit value.
    for (const auto& c : cases) {
        PyValue v = json(c.json);
        EXPECT_DOUBLE_EQ(json_value_as_f64_or(&v, -1), c.f64) << c.json;
        EXPECT_EQ(json_value_as_i64_or(&v, -1), c.i64) << c.json;
    }
    PyValue nan_text("nan"), inf_text("-inf");
    EXPECT_TRUE(std::isnan(json_value_as_f64_or(&nan_text, 1)));
    // The fallback is 1, so the 0 shows that NaN text counts as a parsed number and converts to
    // zero.
    EXPECT_EQ(json_value_as_i64_or(&nan_text, 1), 0);
    EXPECT_EQ(json_value_as_i64_or(&inf_text, 1), std::numeric_limits<std::int64_t>::min());
}

TEST(ValueReaders, Datetime) {
    struct Case {
        PyValue value;
        std::optional<std::string> want;
    } cases[] = {
        {PyValue(), std::nullopt},
        {PyValue(false), std::nullopt},
        {PyValue(0), std::nullopt},
        {PyValue(""), std::nullopt},
        {PyValue("2024-03-07"), "2024-03-07T00:00:00"},
        {PyValue("2024-03-07 10:11:12"), "2024-03-07T10:11:12"},
        {PyValue("2024-03-07T10:11:12.5"), "2024-03-07T10:11:12"},
        {PyValue("2024-03-07T02:11:12Z"), "2024-03-07T10:11:12"},
        {PyValue("2024-03-07T10:11:12+09:00"), "2024-03-07T09:11:12"},
        {PyValue("2024-02-30"), std::nullopt},
        {PyValue("soon"), std::nullopt},
        {PyValue(20240307), std::nullopt},
    };
    // Text with an offset is moved to UTC+8: 02:11:12Z becomes 10:11:12, and 10:11:12+09:00, which
    // is 01:11:12 UTC, becomes 09:11:12. Text without an offset is taken as it stands. Numbers are
    // not read as dates, not even 20240307.
    for (const auto& c : cases) {
        auto got = json_value_as_datetime(&c.value);
        std::optional<std::string> text;
        if (got) text = format_datetime(*got);
        EXPECT_EQ(text, c.want) << render_json_as_yaml_value(c.value);
    }
}

TEST(ValueReaders, RenderAsYamlValue) {
    PyValue obj = PyValue::object();
    obj.set("b", 1).set("a", PyValue("x\ny"));
    // Keys come out sorted, whatever the order of insertion.
    EXPECT_EQ(render_json_as_yaml_value(obj), R"({"a": "x\ny", "b": 1})");
    EXPECT_EQ(render_json_as_yaml_value(PyValue(3.0)), "3.0");
    EXPECT_EQ(render_json_as_yaml_value(PyValue::array({PyValue(1), PyValue("x")})), R"([1, "x"])");
    // Sorting reaches nested objects too, and floats take Python's form with a signed exponent,
    // 1e+20.
    EXPECT_EQ(render_json_as_yaml_value(json(R"({"z": {"d": [true, null], "c": 1e20}})")),
              R"({"z": {"c": 1e+20, "d": [true, null]}})");
    // Only the control character 0x01 is escaped; 0x7f and non-ASCII text pass through as raw
    // bytes.
    EXPECT_EQ(render_json_as_yaml_value(PyValue("\x01\x7f中")), "\"\\u0001\x7f中\"");
    // This reader gives Python's str() forms for null and booleans, and bare text for strings.
    // Lists still come out as JSON.
    EXPECT_EQ(json_value_to_front_matter_text(PyValue()), "None");
    EXPECT_EQ(json_value_to_front_matter_text(PyValue(true)), "True");
    EXPECT_EQ(json_value_to_front_matter_text(PyValue("s")), "s");
    EXPECT_EQ(json_value_to_front_matter_text(PyValue::array({PyValue("s")})), R"(["s"])");
}

TEST(PackageJson, FloatAndDatetimeForms) {
    struct Case {
        double x;
        std::string want;
    } cases[] = {
        {2.5, "2.5"},
        {3.0, "3.0"},
        {0.0, "0.0"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {1e16, "1e16"},
        {-2.5e20, "-2.5e20"},
        {123456789012345.6, "123456789012345.6"},
        {static_cast<double>(1.3f), "1.2999999523162842"},
        {static_cast<double>(2.6f), "2.5999999046325684"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    // The package form differs from the YAML one: 1e16 has no plus sign, and small numbers stay
    // positional at 1e-5 but not at 1.5e-7. Whole numbers keep ".0" so that they read back as
    // floats. A float widened to double shows the double's digits, so 1.3f is not written as 1.3.
    // JSON has no infinity or NaN, hence null.
    for (const auto& c : cases) {
        std::string out;
        append_package_float(c.x, out);
        EXPECT_EQ(out, c.want) << c.x;
    }
    struct TimeCase {
        db::DateTime t;
        std::string want;
    } times[] = {
        {{2024, 1, 2, 3, 4, 5, 0}, "2024-01-02T03:04:05"},
        {{2024, 1, 2, 3, 4, 5, 123000}, "2024-01-02T03:04:05.123"},
        {{2024, 1, 2, 3, 4, 5, 123456}, "2024-01-02T03:04:05.123456"},
        {{999, 12, 31, 23, 59, 59, 0}, "0999-12-31T23:59:59"},
        {{0, 0, 0, 0, 0, 0, 0}, "0000-00-00T00:00:00"},
        {{12345, 1, 2, 3, 4, 5, 0}, "12345-01-02T03:04:05"},
    };
    // The fraction has no digits, three or six, whichever is the shortest that loses nothing:
    // 123000 microseconds give .123. Years are padded to four digits but not cut, and a zero date
    // is written without being checked.
    for (const auto& c : times) {
        std::string out;
        append_package_datetime(c.t, out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(PackageJson, IndentedForm) {
    std::string out;
    IndentedJson j(out);
    j.begin_object();
    j.key("a");
    j.begin_array();
    // Closing an array or object that got no members keeps the brackets together on one line.
    j.end_array();
    j.key("b");
    j.begin_object();
    j.end_object();
    j.key("c");
    // Covers the value path: keys are sorted, the largest unsigned 64-bit number keeps all its
    // digits, 1e2 turns into 100.0, and neither the slash nor the Chinese character is escaped.
    j.value(*parse_package_json(R"({"y": [1, 18446744073709551615, 1e2], "x": "t\"\n中/"})"));
    j.end_object();
    EXPECT_EQ(out,
              "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": {\n    \"x\": \"t\\\"\\n中/\",\n    \"y\": [\n      1,\n"
              "      18446744073709551615,\n      100.0\n    ]\n  }\n}");
}

TEST(HabitSections, PauseList) {
    struct Case {
        std::optional<std::string> text;
        std::string want;
    } cases[] = {
        {std::nullopt, "[]"},
        {"", "[]"},
        {"not json", "[]"},
        {R"({"from": "a", "to": "b"})", "[]"},
        {R"([{"to": "2024-01-05", "note": "x", "from": "2024-01-01"}, {"from": "2024-02-01"}, 5, {"from": 0, "to": 1}])",
         "[\n  {\n    \"from\": \"2024-01-01\",\n    \"note\": \"x\",\n    \"to\": \"2024-01-05\"\n  }\n]"},
    };
    // Absent text, broken JSON and anything but a list all give an empty list. Within a list, an
    // entry without "to", a bare number and an entry with numeric bounds are left out, while a
    // kept entry retains extra members such as "note".
    for (const auto& c : cases) {
        std::string out;
        IndentedJson j(out);
        j.value(boost::json::value(parse_pause_list(c.text)));
        EXPECT_EQ(out, c.want) << c.text.value_or("<null>");
    }
}

// Sets only the id and title. The tests rely on the other columns keeping their defaults, which
// the writer leaves out of the front matter.
db::NoteRow note_row(std::int64_t id, std::string title) {
    db::NoteRow n;
    n.id = id;
    n.title = std::move(title);
    return n;
}

TEST(NoteMarkdown, WritesTheDocumentedLines) {
    db::NoteRow n = note_row(7, R"(a "q" \ b)");
    n.content = "\n\nbody\r\nline";
    // Mixes a full-width comma, a plain comma and runs of spaces, all of which separate tags.
    n.tags = "x，y, z  w";
    n.is_pinned = true;
    n.importance = 2;
    n.icon = "📘";
    n.created_at = make_wall_time(2024, 1, 2, 3, 4, 5);
    n.updated_at = make_wall_time(2024, 2, 3);
    // Covers each property kind. Null, and lists left empty once falsy items are gone, are not
    // written; [0, "", "a", true, null] keeps "a" and "True". The ebook object is written as JSON
    // in its own key order, but another object such as "o" becomes a quoted string.
    n.properties =
        R"({"n": null, "ebook": {"sha256": "ab", "format": "epub"}, "list": [0, "", "a", true, null], "empty": [false],)"
        R"( "i": -3, "f": 1.5, "big": 1e16, "b": false, "s": "x\"y", "o": {"k": 1}})";
    // The last argument is the trashed flag, which decides the status line.
    std::string text = render_note_markdown(n, {"工作", "a, b"}, false);
    EXPECT_EQ(text,
              "---\nid: 7\ntitle: \"a \\\"q\\\" \\\\ b\"\nstatus: normal\npinned: true\nimportance: 2\nicon: 📘\n"
              "tags: [\"x\", \"y\", \"z\", \"w\"]\ncategories: [\"工作\", \"a, b\"]\nproperties:\n"
              "  ebook: {\"sha256\": \"ab\", \"format\": \"epub\"}\n  list: [\"a\", \"True\"]\n  i: -3\n  f: 1.5\n"
              "  big: 1e+16\n  b: false\n  s: \"x\\\"y\"\n  o: \"{\\\"k\\\": 1}\"\ncreated: 2024-01-02\n"
              "updated: 2024-02-03\n---\n\n\n\nbody\r\nline");

    // With default columns only id, title and status remain; there are no empty lines for absent
    // dates, tags or properties.
    EXPECT_EQ(render_note_markdown(note_row(5, ""), {}, true), "---\nid: 5\ntitle: \"\"\nstatus: trashed\n---\n\n");
}

TEST(NoteMarkdown, RoundTripsWithTheListedDifferences) {
    db::NoteRow n = note_row(42, std::string(210, 'T'));
    // The two leading line feeds are lost on reading, while the inner blank line and the final
    // line feed stay.
    n.content = "\n\nfirst\n\nlast\n";
    n.tags = "a,b";
    n.is_pinned = true;
    n.importance = 9;
    // Written bare, the trimmed text reads back as the boolean true, which then becomes the text
    // "True".
    n.icon = "  true ";
    n.created_at = make_wall_time(2024, 1, 2, 3, 4, 5);
    // Each property shows one loss: -2 returns as -2.0 because only unsigned digits read as
    // integers, NaN returns as text, the 0 drops out of the list, "o" stays a string and the null
    // one disappears.
    n.properties = R"({"z": 1, "neg": -2, "f": 0.5, "nan": NaN, "ebook": {"format": "txt"}, "o": {"k": 1},)"
                   R"( "l": [1, 0, "x"], "t": "text", "y": true, "gone": null})";
    std::vector<std::string> cats;
    // Two more than the ten categories that the reader keeps, each with a leading space to be
    // trimmed.
    for (int i = 0; i < 12; ++i) cats.push_back(" c" + std::to_string(i));
    auto back = parse_note_markdown(render_note_markdown(n, cats, true), "trash/x.md");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path, "trash/x.md");
    EXPECT_EQ(back->id, 42);
    EXPECT_EQ(back->title, std::string(200, 'T'));
    EXPECT_TRUE(back->trashed);
    EXPECT_TRUE(back->pinned);
    EXPECT_EQ(back->importance, 3);
    EXPECT_EQ(back->icon, "True");
    EXPECT_EQ(back->tags, "a b");
    ASSERT_EQ(back->categories.size(), 10u);
    EXPECT_EQ(back->categories[0], "c0");
    EXPECT_EQ(back->content, "first\n\nlast\n");
    // Only the date is written, so the time of day comes back as midnight.
    EXPECT_EQ(format_datetime(*back->created), "2024-01-02T00:00:00");
    EXPECT_FALSE(back->updated);
    ASSERT_TRUE(back->properties);
    EXPECT_EQ(render_json_as_yaml_value(*back->properties),
              R"({"ebook": {"format": "txt"}, "f": 0.5, "l": ["1", "x"], "nan": "nan", "neg": -2.0, )"
              R"("o": "{\"k\": 1}", "t": "text", "y": true, "z": 1})");
}

TEST(NoteMarkdown, LineFeedsInValuesCannotOpenFrontMatterLines) {
    // The reader lets a later id line win, so an "id: 5" that got a line of its own would replace
    // the 3. Line feeds therefore have to become spaces in the title, icon, category, and property
    // keys and values.
    db::NoteRow n = note_row(3, "a\nid: 5");
    n.icon = "i\nstatus: trashed";
    n.properties = R"({"k\nid: 9": "v\nid: 8"})";
    auto back = parse_note_markdown(render_note_markdown(n, {"c\nid: 6"}, false), "p");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, 3);
    EXPECT_EQ(back->title, "a id: 5");
    EXPECT_FALSE(back->trashed);
    EXPECT_EQ(back->icon, "i status: trashed");
    EXPECT_EQ(back->categories, std::vector<std::string>{"c id: 6"});
}

TEST(NoteMarkdown, Reading) {
    struct Case {
        std::string text;
        bool note;
    } cases[] = {
        {"---\nid: 1\n---\n", true},
        {"\xEF\xBB\xBF---\nid: 1\n---\n", false},
        {"---\nid: 1\n", false},
        {"---", false},
        {"---\ntitle: x\n---\n", false},
        {"---\nid: -1\n---\n", false},
        {"---\nid: 1.0\n---\n", false},
        {"---\nid: 9223372036854775808\n---\n", false},
        {"---\r\nid: 1\r\n---\r\n", true},
    };
    // A note needs the opening fence at byte 0, a closing fence and an id made of digits that fits
    // in 64 signed bits. A byte order mark before the fence is enough to reject the text; CRLF
    // line ends are not.
    for (const auto& c : cases) EXPECT_EQ(parse_note_markdown(c.text, "p").has_value(), c.note) << c.text;

    auto crlf = parse_note_markdown("---\r\nid: 4\r\ntitle: \"t\"\r\npinned: yes\r\nimportance: 2.7\r\n---\r\n\r\nx\r\ny", "p");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->title, "t");
    EXPECT_TRUE(crlf->pinned);
    EXPECT_EQ(crlf->importance, 2);
    // The blank CRLF line after the closing fence stays in the content, unlike the leading bare
    // line feeds in the round trip above.
    EXPECT_EQ(crlf->content, "\r\nx\r\ny");

    // An indented title outside a properties block still counts. The second "properties:" starts
    // the block afresh, so "a" is gone; a line without a colon is skipped without ending the
    // block, but "after" ends it, so "h" is not a property.
    auto odd = parse_note_markdown(
        "---\nid: 8\n  title: \"indented\"\ntags: x\nproperties:\n  a: 1\nproperties:\n  b: 0.5\n  c: -3\n"
        "  d: \"7\"\n  e: yes\n  f: {\"k\": [1]}\n  no colon\n  g: 2\nafter: 1\n  h: 1\nimportance: -1\nid: 9\n---\n",
        "p");
    ASSERT_TRUE(odd);
    // The last id line wins, 9 over 8.
    EXPECT_EQ(odd->id, 9);
    EXPECT_EQ(odd->title, "indented");
    // Tags that are not written as a list are ignored.
    EXPECT_EQ(odd->tags, "");
    // Negative importance becomes 0, the other end of the range whose top of 3 the round trip
    // shows.
    EXPECT_EQ(odd->importance, 0);
    EXPECT_EQ(odd->title, "indented");
    // Inside properties an unquoted object is parsed as JSON, the quoted "7" stays text, and "yes"
    // is not a boolean.
    EXPECT_EQ(render_json_as_yaml_value(*odd->properties),
              R"({"b": 0.5, "c": -3.0, "d": "7", "e": "yes", "f": {"k": [1]}, "g": 2})");
}

}  // namespace
}  // namespace pagelark::services::backup
