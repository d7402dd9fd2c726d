#pragma once
// Request readers of the habit routes: bodies read member by member with
// lax coercions, every failure collected as an Issue in the Python back
// end's validation format; the date rule; query readers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_fields.hpp"
#include "core/py_json.hpp"
#include "core/validation.hpp"

namespace pagelark::services::habits {

using Issues = std::vector<Issue>;

inline constexpr std::string_view kModelAttrsType = "model_attributes_type";
inline constexpr std::string_view kModelAttrsMsg = "Input should be a valid dictionary or object to extract fields from";

// The bytes as JSON (a bad UTF-8 byte becoming U+FFFD), whatever the
// content type: null when none were sent; JSON that does not parse is its
// "json_invalid" issue, at the character it stops at.
std::variant<PyValue, Issue> parse_habit_json(std::string_view body);
// The same as an object, or its one issue ("missing", or `type_code` with
// `message` for a value that is no object).
std::variant<PyValue, Issue> parse_habit_body(std::string_view body, std::string_view type_code,
                                              std::string_view message);

// Python int() of a text: white space, one sign, digits with single "_"
// between them; saturates at the largest 64-bit value (sign applied after).
std::optional<std::int64_t> parse_py_int(std::string_view text);
// "Y-M-D" with parts read by parse_py_int, year 1..9999, a real date.
std::optional<std::chrono::year_month_day> parse_habit_date(std::string_view text);
// The lax integer text rule (digits with "_", or digits ".0..."), in 128 bits.
std::optional<Int128> parse_int_like_text(std::string_view text);
// A decimal float text (sign, digits, fraction, exponent, inf, nan).
std::optional<double> parse_float_text(std::string_view text);

enum class BoolError { Type, Parsing };
std::variant<bool, BoolError> coerce_bool(const PyValue& v);

// ---- the bodies, each read by the kit (py_body) with the readers of
// core/py_fields.hpp; the lax integers and numbers are this area's own

// How the habit routes take a body: parse_habit_json, its JSON fault
// refused alone.
struct HabitBody {
    static PyValue document(const PyBodyText& body);
};

struct HabitIn : HabitBody {
    std::string name;
    std::string kind;
    double target = 0;
    std::string unit;
    std::string plan_type = "daily";
    std::vector<std::int64_t> weekdays;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::string group, prompt, icon, color;
    bool show_in_todo = true;
    std::optional<std::string> from_template_id;
    std::optional<std::int64_t> base_revision;
    bool favorite = false;
    std::optional<bool> paused;
};
// A new habit reads from_template_id; an edit base_revision, favorite and paused.
struct HabitCreateIn : HabitIn {
    static HabitCreateIn read(PyFields& in);
};
struct HabitUpdateIn : HabitIn {
    static HabitUpdateIn read(PyFields& in);
};

// Stored forms of a validated body.
double habit_target_value(const HabitIn& in);
std::string habit_unit_text(const HabitIn& in);
std::optional<std::string> habit_weekdays_text(const HabitIn& in);
// Trimmed of Unicode white space, then cut to n characters.
std::string trim_and_cut_text(std::string_view text, std::size_t n);
// The first n characters (not bytes), untrimmed.
std::string cut_to_chars(std::string_view text, std::size_t n);

struct HabitDayOpIn : HabitBody {
    std::string operation_id;
    std::string habit_id;
    std::string local_date;
    std::string action;
    std::optional<double> value;
    std::optional<double> previous_value;
    std::optional<bool> skipped;
    std::optional<std::string> note;
    std::optional<std::int64_t> base_revision;
    std::optional<std::string> tz;
    std::optional<std::string> source;
    static HabitDayOpIn read(PyFields& in);
};

struct HabitArchiveIn : HabitBody {
    bool archived = false;
    std::int64_t base_revision = 0;
    static HabitArchiveIn read(PyFields& in);
};

struct HabitDeleteIn : HabitBody {
    std::int64_t base_revision = 0;
    static HabitDeleteIn read(PyFields& in);
};

// 1..500 ids, each a text; the items are checked before the count.
struct HabitOrderIn : HabitBody {
    std::vector<std::string> ids;
    static HabitOrderIn read(PyFields& in);
};

struct HabitZoneIn : HabitBody {
    std::string timezone;  // as sent, empty when absent
    static HabitZoneIn read(PyFields& in);
};

// An exported habits document, kept as sent and read leniently member by
// member; a value that is no object is "dict_type".
struct HabitImportIn {
    PyValue document;
    static HabitImportIn read_body(std::string_view body);
};

// ---- the queries

struct HabitDaysQuery {
    std::string from, to;
    static HabitDaysQuery read(PyQuery& q);
};

struct HabitMonthQuery {
    std::int64_t year = 0, month = 0;
    static HabitMonthQuery read(PyQuery& q);
};

}  // namespace pagelark::services::habits
