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

#include "core/py_json.hpp"
#include "core/query.hpp"
#include "core/validation.hpp"

namespace pagelark::services::habits {

using Issues = std::vector<Issue>;

inline constexpr std::string_view kModelAttrsType = "model_attributes_type";
inline constexpr std::string_view kModelAttrsMsg = "Input should be a valid dictionary or object to extract fields from";

// The body as an object, or its one issue.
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

struct HabitIn {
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

enum class HabitBodyMode { Create, Update };
std::variant<HabitIn, Issues> validate_habit_body(std::string_view body, HabitBodyMode mode);

// Stored forms of a validated body.
double habit_target_value(const HabitIn& in);
std::string habit_unit_text(const HabitIn& in);
std::optional<std::string> habit_weekdays_text(const HabitIn& in);
// Trimmed of Unicode white space, then cut to n characters.
std::string trim_and_cut_text(std::string_view text, std::size_t n);
// The first n characters (not bytes), untrimmed.
std::string cut_to_chars(std::string_view text, std::size_t n);

struct HabitDayOpIn {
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
};
std::variant<HabitDayOpIn, Issues> validate_habit_day_op(std::string_view body);

struct HabitArchiveIn {
    bool archived = false;
    std::int64_t base_revision = 0;
};
std::variant<HabitArchiveIn, Issues> validate_habit_archive_body(std::string_view body);

struct HabitDeleteIn {
    std::int64_t base_revision = 0;
};
std::variant<HabitDeleteIn, Issues> validate_habit_delete_body(std::string_view body);

std::variant<std::vector<std::string>, Issues> validate_habit_reorder_body(std::string_view body);

// The "timezone" member as sent (empty when absent).
std::variant<std::string, Issues> validate_habit_preferences_body(std::string_view body);

// Query readers: a missing parameter, an unreadable or out-of-range integer.
std::variant<std::string, Issue> require_query_text(const QueryMap& q, std::string_view name);
std::variant<std::int64_t, Issue> require_query_int(const QueryMap& q, std::string_view name, std::int64_t ge,
                                                    std::int64_t le);

}  // namespace pagelark::services::habits
