/*
 * Checks how request bodies become values and how bad ones become answers. One family of readers
 * takes a content type and raw bytes and yields a free JSON value or text, refusing with a JSON
 * "detail" list of issues; the issue builders and the lax integer reader behind such lists are
 * tested on their own. The other family decodes a body into a declared record and refuses in plain
 * text with a path, a line and a column. Both come in a form that returns the refusal and a form
 * that throws it. Answers are compared as whole strings, so wording, member order and positions
 * are all fixed by these tables.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/py_fields.hpp"
#include "core/typed_body.hpp"
#include "core/validation.hpp"
#include "extractors/json_body.hpp"

namespace pagelark {
namespace {

// No value leaves the header out altogether, which the readers treat differently from an
// unsuitable type.
http::Headers ct(std::optional<std::string> value) {
    http::Headers h;
    if (value) h.set("content-type", *value);
    return h;
}

// The marker keeps a response without a text body from being dereferenced, and shows up plainly in
// a failed comparison.
std::string text_of(const http::Response& r) { return r.body_text() ? *r.body_text() : std::string("<none>"); }

// The answer a route using parse_object_body gives.
std::pair<int, std::string> object_body_answer(std::optional<std::string> type, std::string_view body) {
    auto r = parse_object_body(ct(std::move(type)), body);
    // The 200 is this helper's own mark for success; only a refusal's status comes from the code
    // under test. The compact text keeps members in the order sent, so {"b":1,"a":2} is not
    // rearranged.
    if (auto* v = std::get_if<PyValue>(&r)) return {200, py_json_text(*v, PyJsonStyle::Compact)};
    auto resp = body_error_response(std::get<BodyError>(r));
    return {resp.status, text_of(resp)};
}

TEST(ObjectBody, AnswersOfThePythonBackEnd) {
    // An empty body and a literal null get the same answer: the body counts as missing.
    const std::string missing = R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})";
    struct Case {
        std::optional<std::string> type;
        std::string body;
        int status;
        std::string answer;
    };
    // A body is read as JSON when the type is absent, is application/json in any case and with
    // parameters, or ends in +json. With another type the raw text itself becomes the refused
    // input. The second "loc" element of a syntax error is a zero-based index in characters: in
    // "[1,}" the brace is at 3, and in the row with é the x is at 5, although é takes two bytes
    // and the byte index would be 6.
    const std::vector<Case> cases = {
        {"application/json", "", 422, missing},
        {std::nullopt, "null", 422, missing},
        {"application/json", " {\"a\":1} ", 200, R"({"a":1})"},
        {std::nullopt, "{\"b\":1,\"a\":2}", 200, R"({"b":1,"a":2})"},
        {"application/json", "\xff\xfe", 400, R"({"detail":"There was an error parsing the body"})"},
        {"text/plain", R"({"a":1})", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"{\"a\":1}"}]})"},
        {"Application/JSON; charset=utf-8", R"({"a":1})", 200, R"({"a":1})"},
        {"application/vnd.api+json", R"({"a":1})", 200, R"({"a":1})"},
        {"application/+json", R"({"a":1})", 200, R"({"a":1})"},
        {"application/json\x01", R"({"a":1})", 200, R"({"a":1})"},  // unreadable header counts as absent
        {"application/json", "[1,2]", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1,2]}]})"},
        {"application/json", "[1,}", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",3],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}]})"},
        {"application/json", "[\"\xC3\xA9\" x", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",5],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting ',' delimiter"}}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("<none>") + " | " + c.body);
        auto [status, answer] = object_body_answer(c.type, c.body);
        EXPECT_EQ(status, c.status);
        // A row with an empty answer would have only its status checked.
        if (!c.answer.empty()) {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

TEST(ObjectBody, ResponseHeadersAndThrowingForm) {
    auto resp = validation_error_response({model_attributes_issue(PyValue(1))});
    EXPECT_EQ(resp.status, 422);
    EXPECT_EQ(resp.headers.get("content-type").value_or(""), "application/json");

    try {
        read_object_body(ct("application/json"), "");
        // Reached only when nothing was thrown; it ends the test as failed, since the catch below
        // would otherwise simply be skipped.
        FAIL() << "no rejection";
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 422);
    }
    // Bytes that cannot be decoded throw the same exception type as a failed validation, so one
    // handler covers both.
    EXPECT_THROW(read_object_body(ct("application/json"), "\xff"), AppError);

    // A thrown 422 list answers exactly as the list's response would.
    std::vector<Issue> list = {model_attributes_issue(PyValue("x")),
                               body_issue_with_ctx("too_long", "m", PyValue(2), PyValue::object().append("k", 1))};
    // The list mixes an issue without ctx and one with it, so both shapes must survive the way
    // through the exception.
    auto thrown = app_error_into_response(validation_issues(list));
    EXPECT_EQ(thrown.status, 422);
    EXPECT_EQ(text_of(thrown), text_of(validation_error_response(list)));
    EXPECT_EQ(thrown.headers.get("content-type"), validation_error_response(list).headers.get("content-type"));
    // An object without members is accepted, unlike an empty body.
    EXPECT_EQ(read_object_body(ct("application/json"), "{}").size(), 0u);
}

TEST(OptionalBody, Kinds) {
    // ASSERT macros return without a value and so cannot be used in a lambda that returns one. A
    // wrong alternative is recorded as a failure, and a default body lets the remaining checks
    // run.
    auto get = [](std::optional<std::string> type, std::string_view body) {
        auto r = parse_optional_body(ct(std::move(type)), body);
        EXPECT_TRUE(std::holds_alternative<OptionalBody>(r));
        return std::holds_alternative<OptionalBody>(r) ? std::get<OptionalBody>(r) : OptionalBody{};
    };
    // An empty body is a kind of its own here, not the refusal that parse_object_body gives.
    EXPECT_EQ(get("application/json", "").kind, OptionalBody::Kind::Empty);
    auto text = get("text/plain", "hello");
    EXPECT_EQ(text.kind, OptionalBody::Kind::Text);
    EXPECT_EQ(text.text, "hello");
    // A literal null is JSON that holds null, so a caller can tell it from an empty body.
    auto null = get(std::nullopt, "null");
    EXPECT_EQ(null.kind, OptionalBody::Kind::Json);
    EXPECT_TRUE(null.json.is_null());
    EXPECT_EQ(get(std::nullopt, "[1]").json.size(), 1u);

    // Undecodable bytes are refused even when the type asks for plain text, and with 400 rather
    // than 422.
    auto bad = parse_optional_body(ct("text/plain"), "\xff");
    ASSERT_TRUE(std::holds_alternative<BodyError>(bad));
    EXPECT_EQ(body_error_response(std::get<BodyError>(bad)).status, 400);
    auto invalid = parse_optional_body(ct(std::nullopt), "{");
    ASSERT_TRUE(std::holds_alternative<BodyError>(invalid));
    // The issue list is reached through a pointer that may be null, so this must stop the test
    // before the next line dereferences it.
    ASSERT_NE(std::get<BodyError>(invalid).issues(), nullptr);
    EXPECT_EQ(std::get<BodyError>(invalid).issues()->at(0).type, "json_invalid");
}

TEST(Issues, BuildersAndTheirText) {
    struct Case {
        Issue issue;
        std::string text;
    };
    std::vector<Case> cases;
    // The message for the lower limit has a singular form for 1; the one for the upper limit does
    // not, hence "at most 1 characters" further down.
    cases.push_back({check_str_length({PyValue("body"), PyValue("title")}, "", 1, 10),
                     R"({"type":"string_too_short","loc":["body","title"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}})"});
    cases.push_back({check_str_length({PyValue("body"), PyValue("t")}, "a", 2, 10),
                     R"({"type":"string_too_short","loc":["body","t"],"msg":"String should have at least 2 characters","input":"a","ctx":{"min_length":2}})"});
    // Length is counted in characters: three here against a limit of 2, although the text takes
    // nine bytes.
    cases.push_back({check_str_length({PyValue("body"), PyValue("t")}, "中文字", 0, 2),
                     R"({"type":"string_too_long","loc":["body","t"],"msg":"String should have at most 2 characters","input":"中文字","ctx":{"max_length":2}})"});
    cases.push_back({check_str_length({PyValue("body"), PyValue("t")}, "ab", 0, 1),
                     R"({"type":"string_too_long","loc":["body","t"],"msg":"String should have at most 1 characters","input":"ab","ctx":{"max_length":1}})"});
    // The context is attached to a finished issue afterwards, and the field name is placed after
    // "body" in the location.
    cases.push_back({set_issue_ctx(body_field_issue("n", "greater_than_equal", "Input should be greater than or equal to 1", PyValue(0)), "ge", 1),
                     R"({"type":"greater_than_equal","loc":["body","n"],"msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}})"});
    cases.push_back({body_field_issue_str("x", "missing", "Field required", PyValue::object()),
                     R"({"type":"missing","loc":["body","x"],"msg":"Field required","input":{}})"});
    // Without a context the "ctx" member is left out of the text, not written as null.
    cases.push_back({body_issue_with_ctx("value_error", "bad", PyValue(1.5), std::nullopt),
                     R"({"type":"value_error","loc":["body"],"msg":"bad","input":1.5})"});
    for (const auto& c : cases) {
        // Members come in the fixed order type, loc, msg, input, ctx, unlike the sorted form
        // tested next.
        EXPECT_EQ(validation_error_text({c.issue}), R"({"detail":[)" + c.text + "]}");
    }
    EXPECT_EQ(model_attributes_type_error(PyValue("x")).size(), 1u);
}

TEST(Issues, GeneralSortedAnswerSortsNestedKeys) {
    // This setting selects the answer whose keys are in alphabetical order on all levels, so
    // "input" now comes before "loc" and "type" is last.
    const PyRules rules{.answer = IssueAnswer::general_sorted};
    auto r = app_error_into_response(py_refusal({model_attributes_issue(PyValue(PyValue::Array{PyValue(1), PyValue(2)}))}, rules));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(text_of(r),
              R"({"detail":[{"input":[1,2],"loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","type":"model_attributes_type"}]})");

    // The input's own keys are sorted too, its numbers in the general forms,
    // and an input that JSON cannot hold is null.
    PyValue input = PyValue::object();
    // Appended as b, then a, to show the sorting: the answer has {"a":null,"b":1e16}.
    input.append("b", PyValue(1e16)).append("a", PyValue());
    Issue missing{"missing", {PyValue("body"), PyValue("x")}, "Field required", input, std::nullopt};
    // NaN has no JSON form. This issue also has a context, which sorts ahead of "input"; the one
    // before it has none and shows no "ctx" member.
    Issue bound{"greater_than_equal", {PyValue("body"), PyValue("n")}, "m", PyValue(std::nan("")),
                PyValue::object().append("ge", PyValue(1))};
    EXPECT_EQ(text_of(app_error_into_response(py_refusal({missing, bound}, rules))),
              R"({"detail":[{"input":{"a":null,"b":1e16},"loc":["body","x"],"msg":"Field required","type":"missing"},)"
              R"({"ctx":{"ge":1},"input":null,"loc":["body","n"],"msg":"m","type":"greater_than_equal"}]})");
}

TEST(IntegerFields, LaxReading) {
    // A row sets either a value or a kind: with no value the reader must refuse with that issue
    // type.
    struct Case {
        PyValue in;
        std::optional<Int128> value;
        const char* kind;  // when refused
    };
    const Int128 big = kInt128Max;
    // Text may have blanks around it and one leading plus, which is dropped before the number is
    // read, so "+-5" gives -5; underscores are refused. Numbers too large for the type are clamped
    // instead of refused: a long run of nines gives the maximum, and -1e300 gives the minimum. A
    // float must be whole, so 3.0 passes while 3.5 and NaN are refused as int_from_float. Booleans
    // count as 1 and 0; null, arrays and objects have the wrong type altogether. The last row
    // spells -2^64 in two steps because 2^64 does not fit an unsigned 64-bit literal.
    const std::vector<Case> cases = {
        {PyValue(" 42 "), 42, nullptr},
        {PyValue("\xE3\x80\x80+7\x1f"), 7, nullptr},  // U+3000 and U+001F are blanks here
        {PyValue("-"), std::nullopt, "int_parsing"},
        {PyValue("+-5"), -5, nullptr},
        {PyValue(""), std::nullopt, "int_parsing"},
        {PyValue("1_000"), std::nullopt, "int_parsing"},
        {PyValue("12a"), std::nullopt, "int_parsing"},
        {PyValue("99999999999999999999999999999999999999999"), big, nullptr},
        {PyValue("-99999999999999999999999999999999999999999"), kInt128Min, nullptr},
        {PyValue(3.0), 3, nullptr},
        {PyValue(-1e300), kInt128Min, nullptr},
        {PyValue(3.5), std::nullopt, "int_from_float"},
        {PyValue(std::nan("")), std::nullopt, "int_from_float"},
        {PyValue(true), 1, nullptr},
        {PyValue(false), 0, nullptr},
        {PyValue(), std::nullopt, "int_type"},
        {PyValue::array(), std::nullopt, "int_type"},
        {PyValue::object(), std::nullopt, "int_type"},
        {PyValue(std::int64_t{-9}), -9, nullptr},
        {PyValue::big("18446744073709551616"), big, nullptr},
        {PyValue::big("-18446744073709551616"), -static_cast<Int128>(18446744073709551615ULL) - 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(py_json_text(c.in, PyJsonStyle::Compact));
        auto r = validate_int_field("n", c.in);
        if (c.value) {
            ASSERT_TRUE(std::holds_alternative<Int128>(r));
            // Compared as decimal text, so a failure shows readable numbers.
            EXPECT_EQ(int128_to_string(std::get<Int128>(r)), int128_to_string(*c.value));
        } else {
            ASSERT_TRUE(std::holds_alternative<Issue>(r));
            const auto& issue = std::get<Issue>(r);
            EXPECT_EQ(issue.type, c.kind);
            // The location is built from the field name passed in, with "body" in front.
            EXPECT_EQ(issue.loc, (std::vector<PyValue>{PyValue("body"), PyValue("n")}));
            EXPECT_FALSE(issue.ctx);
        }
    }
    auto msg = std::get<Issue>(validate_int_field("n", PyValue("x"))).msg;
    EXPECT_EQ(msg, "Input should be a valid integer, unable to parse string as an integer");
}

TEST(IntegerFields, DigitsWithUnderscores) {
    // Unlike the lax reader above, this one takes underscores, but only single ones between
    // digits: "1__0", "_1" and "1_" are refused, as are signs and blanks. The fallback -1 cannot
    // be mistaken for a result, because a sign is not accepted.
    EXPECT_EQ(int128_to_string(parse_int_digits("1_000").value_or(-1)), "1000");
    EXPECT_EQ(int128_to_string(parse_int_digits("007").value_or(-1)), "7");
    for (const char* bad : {"1__0", "_1", "1_", "", "-1", "1a", " 1"}) EXPECT_FALSE(parse_int_digits(bad)) << bad;
    // Too many digits clamp to the maximum; they are not a refusal.
    EXPECT_EQ(parse_int_digits("999999999999999999999999999999999999999999"), kInt128Max);
    // The magnitude of the minimum is one more than the maximum, so writing it by negating the
    // value first would overflow.
    EXPECT_EQ(int128_to_string(kInt128Min), "-170141183460469231731687303715884105728");
}

// ---- typed records ---------------------------------------------------------

struct TagIn {
    std::string name;
};
// The struct and member names given here appear in refusals, as in "expected struct TagIn" and
// "missing field `name`".
PAGELARK_RECORD(TagIn, name)

struct NoteCreateIn {
    // The one member a body must supply: it is neither optional nor listed in PAGELARK_DEFAULTED.
    std::string title;
    // An optional member may be absent or null without being listed as defaulted; both leave it
    // empty.
    std::optional<std::string> content;
    std::int64_t category_id = 0;
    // The narrow type sets the accepted range: 300 is refused with "expected u8".
    std::uint8_t level = 0;
    bool pinned = false;
    double weight = 0;
    std::vector<std::string> tags;
    std::vector<TagIn> labels;
    std::optional<TagIn> main_label;
    std::map<std::string, PyValue, std::less<>> props;
    // Takes any JSON value as it stands, with its members in the order sent.
    PyValue extra;
};
// The order of this list matters: a body sent as an array fills the members by position, so moving
// a name changes which element it receives. It also gives the count of 11 in the length message.
PAGELARK_RECORD(NoteCreateIn, title, content, category_id, level, pinned, weight, tags, labels, main_label, props, extra)
PAGELARK_DEFAULTED(NoteCreateIn, category_id, level, pinned, weight, tags, labels, props, extra)

TEST(TypedBody, DecodesRecords) {
    // One body sets all the members. It also shows that the integer 2 is accepted for the double
    // weight, that null empties an optional, and that an unknown member is ignored.
    auto r = decode_json_body<NoteCreateIn>(
        ct("application/json"),
        R"({"title":"t","content":null,"category_id":-4,"level":7,"pinned":true,"weight":2,"tags":["a","b"],)"
        R"("labels":[{"name":"x"}],"main_label":{"name":"m"},"props":{"k":[1]},"extra":{"z":1,"a":2},"unknown":1})");
    // The std::get in the message runs only when the check fails, which is when the variant holds
    // a response.
    ASSERT_TRUE(std::holds_alternative<NoteCreateIn>(r)) << text_of(std::get<http::Response>(r));
    const auto& in = std::get<NoteCreateIn>(r);
    EXPECT_EQ(in.title, "t");
    EXPECT_FALSE(in.content);
    EXPECT_EQ(in.category_id, -4);
    EXPECT_EQ(in.level, 7);
    EXPECT_TRUE(in.pinned);
    EXPECT_EQ(in.weight, 2.0);
    EXPECT_EQ(in.tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(in.labels.size(), 1u);
    EXPECT_EQ(in.labels[0].name, "x");
    ASSERT_TRUE(in.main_label);
    EXPECT_EQ(in.main_label->name, "m");
    EXPECT_EQ(py_json_text(in.props.at("k"), PyJsonStyle::Compact), "[1]");
    EXPECT_EQ(py_json_text(in.extra, PyJsonStyle::Compact), R"({"z":1,"a":2})");

    // With only the title sent, the defaulted and optional members may all be missing.
    auto minimal = decode_json_body<NoteCreateIn>(ct("application/json"), R"({"title":"only"})");
    ASSERT_TRUE(std::holds_alternative<NoteCreateIn>(minimal));
    EXPECT_FALSE(std::get<NoteCreateIn>(minimal).main_label);
}

TEST(TypedBody, PlainTextRefusals) {
    struct Case {
        std::optional<std::string> type;
        std::string body;
        int status;
        std::string text;
    };
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::string syntax = "Failed to parse the request body as JSON: ";
    // An absent content type is refused with 415 here, whereas parse_object_body reads such a body
    // as JSON. Well-formed JSON that does not fit the record gives 422, broken JSON gives 400.
    // Columns start at 1 and point to the last character of the refused value: in
    // {"title":"t","level":300} the number fills columns 22 to 24, so 24 is reported. A missing
    // field is noticed only at the closing brace, hence column 15 for {"content":"c"}. Inside a
    // member the message starts with its path, as in "labels[1]: ".
    const std::vector<Case> cases = {
        {std::nullopt, R"({"title":"t"})", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", R"({"title":"t"})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"content":"c"})", 422, data + "missing field `title` at line 1 column 15"},
        {"application/json", "{\n  \"title\": 5\n}", 422,
         data + "title: invalid type: integer `5`, expected a string at line 2 column 12"},
        {"application/json", R"({"title":"t","level":300})", 422,
         data + "level: invalid value: integer `300`, expected u8 at line 1 column 24"},
        {"application/json", R"({"title":"t","category_id":1.5})", 422,
         data + "category_id: invalid type: floating point `1.5`, expected i64 at line 1 column 30"},
        {"application/json", R"({"title":"t","labels":[{"name":"a"},{"nam":"b"}]})", 422,
         data + "labels[1]: missing field `name` at line 1 column 47"},
        {"application/json", R"({"title":"t","tags":"x"})", 422,
         data + "tags: invalid type: string \"x\", expected a sequence at line 1 column 23"},
        {"application/json", R"({"title":"t","props":[]})", 422,
         data + "props: invalid type: sequence, expected a map at line 1 column 23"},
        {"application/json", R"({"title":"t","main_label":true})", 422,
         data + "main_label: invalid type: boolean `true`, expected struct TagIn at line 1 column 30"},
        {"application/json", "\"t\"", 422, data + "invalid type: string \"t\", expected struct NoteCreateIn at line 1 column 3"},
        {"application/json", "null", 422, data + "invalid type: null, expected struct NoteCreateIn at line 1 column 4"},
        // A wrong type earlier in the text wins over a missing field.
        {"application/json", R"({"pinned":1})", 422,
         data + "pinned: invalid type: integer `1`, expected a boolean at line 1 column 11"},
        {"application/json", "{\"title\":", 400, syntax + "EOF while parsing a value at line 1 column 9"},
        {"application/json", "{\"title\":\"t\"} x", 400, syntax + "trailing characters at line 1 column 15"},
        {"application/json", "", 400, syntax + "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = decode_json_body<NoteCreateIn>(ct(c.type), c.body);
        ASSERT_TRUE(std::holds_alternative<http::Response>(r));
        const auto& resp = std::get<http::Response>(r);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(text_of(resp), c.text);
        EXPECT_EQ(resp.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
    // The flag selects 413 over 400; the given text is appended to a fixed opening.
    auto buffered = body_buffer_error(true, "length limit exceeded");
    EXPECT_EQ(buffered.status, 413);
    EXPECT_EQ(text_of(buffered), "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(body_buffer_error(false, "x").status, 400);
    // An invalid byte inside a string counts as broken JSON, so the status is 400 and not 422.
    auto syntax_err = decode_json_body<NoteCreateIn>(ct("application/json"), "{\"title\":\"\xff\"}");
    ASSERT_TRUE(std::holds_alternative<http::Response>(syntax_err));
    EXPECT_EQ(std::get<http::Response>(syntax_err).status, 400);
}

TEST(TypedBody, RepeatedMembersAndArrayForm) {
    struct Case {
        std::string body;
        // The 0 is this table's own marker, not a status a response carries.
        int status;  // 0: accepted
        std::string text;
    };
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::vector<Case> cases = {
        {R"({"title":"a","title":"b"})", 422, data + "duplicate field `title` at line 1 column 20"},
        {"{\"title\":\"a\",\n \"title\" : \"b\"}", 422, data + "duplicate field `title` at line 2 column 9"},
        {R"({"tit\u006ce":"a","title":"b"})", 422, data + "duplicate field `title` at line 1 column 25"},
        // The first occurrence is read before the repeat is seen.
        {R"({"title":5,"title":"b"})", 422,
         data + "title: invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"title":"a","pinned":true,"pinned":1})", 422, data + "duplicate field `pinned` at line 1 column 35"},
        {R"({"pinned":true,"pinned":false})", 422, data + "duplicate field `pinned` at line 1 column 23"},
        {R"({"title":"t","labels":[{"name":"a"},{"name":"b","name":"c"}]})", 422,
         data + "labels[1]: duplicate field `name` at line 1 column 54"},
        {R"({"title":"t","main_label":{"name":"a","name":"b"}})", 422,
         data + "main_label: duplicate field `name` at line 1 column 44"},
        // Members no field names, and keys of maps and free values, may repeat.
        {R"({"title":"t","x":1,"x":2})", 0, ""},
        {R"({"title":"t","props":{"k":1,"k":2},"extra":{"z":1,"z":2}})", 0, ""},
        // The first occurrence is read (and refused) before its repeat is seen.
        {R"({"title":"t","main_label":{"name":"a","nam":1,"name":"b"},"main_label":{"name":"c"}})", 422,
         data + "main_label: duplicate field `name` at line 1 column 52"},
        {R"({"title":"t","main_label":{"name":"a"},"main_label":{"name":"c","name":"d"}})", 422,
         data + "duplicate field `main_label` at line 1 column 51"},
        {R"(["t"])", 0, ""},
        {R"(["t",null,3,7,true,1.5,["a"],[{"name":"x"}],["m"],{"k":1},2])", 0, ""},
        {"[]", 422, data + "invalid length 0, expected struct NoteCreateIn with 11 elements at line 1 column 2"},
        {"[1]", 422, data + "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
        {R"(["t","c",1,2,true,1,[],[],null,{},null,"extra"])", 400, syntax + "trailing characters at line 1 column 40"},
        {R"(["t",null,0,0,false,0,[],[{}]])", 422,
         data + "[7][0]: missing field `name` at line 1 column 28"},
        {R"(["t",null,0,0,false,0,[],[[]]])", 422,
         data + "[7][0]: invalid length 0, expected struct TagIn with 1 element at line 1 column 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = decode_json_body<NoteCreateIn>(ct("application/json"), c.body);
        if (c.status == 0) {
            EXPECT_TRUE(std::holds_alternative<NoteCreateIn>(r)) << text_of(std::get<http::Response>(r));
            // Accepted rows end here; the checks below need a response.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<http::Response>(r));
        EXPECT_EQ(std::get<http::Response>(r).status, c.status);
        EXPECT_EQ(text_of(std::get<http::Response>(r)), c.text);
    }

    // Each element has a value that can be told apart from the member's default, so a shift by one
    // position would show. The nested records use both forms: an object for the label and an array
    // for main_label.
    auto full = decode_json_body<NoteCreateIn>(ct("application/json"),
                                               R"(["t",null,3,7,true,1.5,["a"],[{"name":"x"}],["m"],{"k":1},2])");
    const auto& in = std::get<NoteCreateIn>(full);
    EXPECT_EQ(in.title, "t");
    EXPECT_FALSE(in.content);
    EXPECT_EQ(in.category_id, 3);
    EXPECT_EQ(in.level, 7);
    EXPECT_TRUE(in.pinned);
    EXPECT_EQ(in.weight, 1.5);
    EXPECT_EQ(in.tags, (std::vector<std::string>{"a"}));
    ASSERT_EQ(in.labels.size(), 1u);
    EXPECT_EQ(in.labels[0].name, "x");
    ASSERT_TRUE(in.main_label);
    EXPECT_EQ(in.main_label->name, "m");
    EXPECT_EQ(py_json_text(in.extra, PyJsonStyle::Compact), "2");
    // A key repeated inside a map is no refusal; the last value wins.
    auto repeated_map = decode_json_body<NoteCreateIn>(ct("application/json"), R"({"title":"t","props":{"k":1,"k":2}})");
    EXPECT_EQ(py_json_text(std::get<NoteCreateIn>(repeated_map).props.at("k"), PyJsonStyle::Compact), "2");
    // Ten elements are left out, and the members they would have filled keep their defaults.
    auto shortened = decode_json_body<NoteCreateIn>(ct("application/json"), R"(["t"])");
    EXPECT_EQ(std::get<NoteCreateIn>(shortened).title, "t");
    EXPECT_TRUE(std::get<NoteCreateIn>(shortened).tags.empty());
}

TEST(TypedBody, ThrowingFormForHandlers) {
    // The throwing form takes the whole request, so the content type must be set first; without it
    // the refusal would be 415.
    http::Request req;
    req.headers.set("content-type", "application/json");
    req.body = R"({"name":"n"})";
    EXPECT_EQ(read_json_body<TagIn>(req).name, "n");
    // The request is reused with only its body changed, so the refusal comes from the missing
    // member alone.
    req.body = "{}";
    try {
        read_json_body<TagIn>(req);
        FAIL() << "no rejection";
    } catch (const RejectResponse& r) {
        // The exception carries the finished response, with the same text as the returning form;
        // column 2 is the closing brace of "{}".
        EXPECT_EQ(r.response.status, 422);
        EXPECT_EQ(text_of(r.response),
                  "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2");
    }
}

}  // namespace
}  // namespace pagelark
