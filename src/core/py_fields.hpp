#pragma once
// The Python back end's reading of request inputs: a path segment, the
// query's pairs and a JSON body's members, each by that back end's lax rules
// (integers and booleans written as text, lengths in characters, bounds
// with their ctx, "missing", list lengths, patterns). A reader that refuses
// adds one Issue to the list it is given and goes on, so that a request's
// refusals come in one 422 list: the path's, the query's and the body's, each
// in the order they are read. Routes take them through the route kit
// (py_path_id, py_query<T>, py_body<T>); a record reads itself:
//
//   struct SenseCreateIn {
//       std::string gloss;
//       std::optional<std::string> context;
//       static SenseCreateIn read(PyFields& in) {
//           return {in.text("gloss", {1, 2000}).value_or(""), in.opt_text("context", {0, 500})};
//       }
//   };
//   struct ForecastQuery {
//       std::int64_t new_limit = 20;
//       static ForecastQuery read(PyQuery& q) { return {clamp_i64(q.int_in("new_limit", 20, {1, 100}))}; }
//   };
//
// The readers' rules (PyRules) are the Python back end's; an area whose
// Part words a refusal otherwise names its rules once and reads with them.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/query.hpp"
#include "core/validation.hpp"

namespace pagelark {

// How a text is read as an integer.
enum class IntText : std::uint8_t {
    // Trimmed (Python's strip), one sign, then ASCII digits with single "_"
    // between digits, or digits, "." and one or more zeros; saturating at
    // the 128-bit ends.
    lax,
    // The same, with "_" between digits before the "." too.
    lax_grouped,
    // The lax reading with Unicode White_Space trimmed alone: a separator
    // U+001C..U+001F at an end leaves no integer.
    lax_white_space,
    // Trimmed, one sign, ASCII digits only, within 64 bits.
    plain_i64,
    // Unicode White_Space trimmed alone, one sign, then ASCII digits with
    // single "_" between digits; no fraction; saturating.
    grouped_whole,
    // Trimmed, a "+" and then a "-" (each optional), then ASCII digits only;
    // saturating: the shared validator's reading (validate_int_field).
    signed_digits,
};

// How a request's issues are answered.
enum class IssueAnswer : std::uint8_t {
    list,         // 422 {"detail":[...]}, each issue's keys in declared order
    sorted_list,  // the same with each issue's keys in ascending order
    first_msg,    // 422 {"detail":"<msg>"} of the first issue alone
    // The list as the general JSON writer writes it: every key in ascending
    // order, an input's and a ctx's own too, numbers in its forms, and a
    // value it cannot hold (a non-finite float) as null.
    general_sorted,
};

// Which lax booleans that cannot be read are "bool_type" (the wrong type)
// rather than "bool_parsing" (unable to interpret).
enum class BoolType : std::uint8_t {
    non_text,  // all but integers and texts (so any float other than 0 and 1)
    fraction,  // a float with a fraction or not finite, null, a list, an object
    never,     // none: every refusal is "bool_parsing"
    lists,     // a list and an object alone
};

struct PyRules {
    IntText int_text = IntText::lax;
    // A JSON integer beyond 64 bits is read as its value; false: "int_type".
    bool wide_ints = true;
    // Whole floats of this magnitude or more are refused as "int_from_float".
    double float_limit = HUGE_VAL;
    // A non-finite float is "finite_number"; false: "int_from_float".
    bool finite_number = true;
    // A broken bound's issue shows the value as sent; false: the integer read.
    bool bound_shows_sent = true;
    // A boolean text is trimmed before it is read.
    bool bool_text_trimmed = false;
    BoolType bool_type = BoolType::non_text;
    IssueAnswer answer = IssueAnswer::list;
};

// The rules of the areas whose integers are read as the shared validator
// reads them (validate_int_field): a text of signed digits alone, and a float
// that is not finite refused as one with a fraction ("int_from_float").
inline constexpr PyRules kValidatorRules{.int_text = IntText::signed_digits, .finite_number = false};

// The refusal of a non-empty issue list, answered as the rules say.
AppError py_refusal(const std::vector<Issue>& issues, const PyRules& rules);

// A body as a record's own document reader takes it (a record whose Part
// reads the whole body otherwise than the Python back end's JSON reader).
struct PyBodyText {
    std::optional<std::string_view> content_type;
    std::string_view bytes;
};

// ---- integers ---------------------------------------------------------------------

std::optional<Int128> parse_lax_int(std::string_view text, IntText rule = IntText::lax);

enum class LaxIntFailure : std::uint8_t { IntType, IntParsing, IntFromFloat, FiniteNumber };
// Booleans as 0 and 1, integers, whole floats (saturating), texts by the
// rules' text reading.
std::variant<Int128, LaxIntFailure> coerce_lax_int(const PyValue& value, const PyRules& rules = {});
Issue lax_int_issue(std::vector<PyValue> loc, PyValue input, LaxIntFailure kind);

struct IntRange {
    Int128 lo = kInt128Min;
    Int128 hi = kInt128Max;
};
// The issue of the bound that `value` breaks; the ctx shows the bound as the
// integer it is, beyond 64 bits too.
Issue int_bound_issue(std::vector<PyValue> loc, PyValue input, Int128 value, Int128 lo, Int128 hi);
PyValue int128_value(Int128 v);

// ---- booleans ---------------------------------------------------------------------

// true/false, 0 and 1 (0.0 and 1.0 too), the words "0", "off", "f", "false",
// "n", "no" / "1", "on", "t", "true", "y", "yes" in any letter case; none
// for anything else.
std::optional<bool> read_lax_bool(const PyValue& value, const PyRules& rules = {});
// The issue of a value that is none of those.
Issue lax_bool_issue(std::vector<PyValue> loc, PyValue input, const PyRules& rules = {});

// A value narrowed to 64 bits: none outside, or the nearest end.
std::optional<std::int64_t> fit_i64(Int128 v) noexcept;
std::int64_t clamp_i64(Int128 v) noexcept;

// A "{name}" path segment read as a lax integer; "int_parsing" at
// ["path", name] with the raw text as input.
std::optional<Int128> read_path_int(std::string_view raw, std::string_view name, std::vector<Issue>& issues,
                                    const PyRules& rules = {});

// ---- texts ------------------------------------------------------------------------

// A length in characters.
struct Length {
    std::size_t min = 0;
    std::size_t max = std::numeric_limits<std::size_t>::max();
};

// A fixed pattern of a text, compiled once (ECMAScript); keep one in a
// function's static.
class PyPattern {
public:
    explicit PyPattern(std::string_view text);
    std::string_view text() const noexcept { return text_; }
    bool matches(std::string_view s) const;

private:
    struct Compiled;
    std::string_view text_;
    std::shared_ptr<const Compiled> compiled_;
};
Issue pattern_issue(std::vector<PyValue> loc, PyValue input, const PyPattern& pattern);

// ---- the query --------------------------------------------------------------------

// The query's pairs (a later key given twice wins), read at ["query", key].
class PyQuery {
public:
    PyQuery(std::optional<std::string_view> raw_query, std::vector<Issue>& issues, const PyRules& rules = {});

    const std::string* value(std::string_view key) const;
    // Absent: none; a value that does not match: none and the issue.
    std::optional<std::string> matching(std::string_view key, const PyPattern& pattern);
    // Absent: the fallback; not an integer or out of range: the issue (and the fallback).
    Int128 int_in(std::string_view key, Int128 fallback, IntRange range);
    // Required, of that many characters.
    std::optional<std::string> text(std::string_view key, Length length = {});

    std::vector<PyValue> loc(std::string_view key) const;
    void add(Issue issue) { issues_.push_back(std::move(issue)); }

private:
    QueryMap pairs_;
    std::vector<Issue>& issues_;
    PyRules rules_;
};

// ---- a JSON object's members ------------------------------------------------------

// The members of one object at `loc` (["body"] for a body), each reader at
// [...loc, name]. A member given twice is read by its last value. The
// reader forms: `x(name)` a required member; `opt_x(name)` absent or null
// is none; `x_or(name, fallback)` absent is the fallback, null is read (and
// refused). A member's refusal gives none (or the fallback).
class PyFields {
public:
    // A value that is not an object gives "model_attributes_type" at loc.
    PyFields(const PyValue& value, std::vector<PyValue> loc, std::vector<Issue>& issues, const PyRules& rules = {});
    // A body: null (none sent) is "missing" at ["body"].
    static PyFields body(const PyValue& value, std::vector<Issue>& issues, const PyRules& rules = {});

    bool is_object() const noexcept { return object_ != nullptr; }
    const PyValue* member(std::string_view name) const;
    std::vector<PyValue> loc(std::string_view name) const;
    std::vector<PyValue> loc(std::string_view name, std::size_t index) const;
    const PyRules& rules() const noexcept { return rules_; }

    void add(Issue issue) { issues_.push_back(std::move(issue)); }
    // "missing" with the object as input (one value a key, as a Python dict holds it).
    Issue missing(std::string_view name) const;
    // A validator's own refusal: "Value error, <text>".
    Issue value_error(std::string_view name, std::string_view text, PyValue input) const;

    std::optional<std::string> text(std::string_view name, Length length = {});
    std::optional<std::string> opt_text(std::string_view name, Length length = {});
    std::string text_or(std::string_view name, std::string fallback, Length length = {});
    // Absent or null: none; a text that does not match: none and the issue.
    std::optional<std::string> opt_matching(std::string_view name, const PyPattern& pattern);

    std::optional<Int128> integer(std::string_view name, IntRange range = {});
    std::optional<Int128> opt_integer(std::string_view name, IntRange range = {});
    Int128 integer_or(std::string_view name, Int128 fallback, IntRange range = {});

    std::optional<bool> opt_bool(std::string_view name);
    bool bool_or(std::string_view name, bool fallback);

    // A list of that many items ("list_type", "too_short", "too_long").
    const PyValue::Array* list(std::string_view name, Length items = {});
    const PyValue::Array* opt_list(std::string_view name, Length items = {});
    const PyValue::Array* list_or_none(std::string_view name, Length items = {});  // absent: nullptr, null refused
    // The items of such a list, each at [...loc, name, index].
    std::vector<std::string> text_items(std::string_view name, const PyValue::Array& items);
    std::vector<Int128> int_items(std::string_view name, const PyValue::Array& items);
    PyFields object_item(std::string_view name, const PyValue::Array& items, std::size_t index);

private:
    // No object to read (its issue is added already).
    PyFields(std::vector<PyValue> loc, std::vector<Issue>& issues, const PyRules& rules);
    const PyValue* given(std::string_view name, bool null_is_absent) const;
    std::optional<std::string> read_text(std::string_view name, const PyValue& v, Length length);
    std::optional<Int128> read_int(std::string_view name, const PyValue& v, IntRange range);
    std::optional<bool> read_bool(std::string_view name, const PyValue& v);
    const PyValue::Array* read_list(std::string_view name, const PyValue& v, Length items);

    const PyValue* object_ = nullptr;
    std::vector<PyValue> loc_;
    std::vector<Issue>& issues_;
    PyRules rules_;
};

// A copy in which no object repeats a key: the first place keeps the later
// value, as a Python dict holds it.
PyValue collapse_duplicate_keys(const PyValue& value);

}  // namespace pagelark
