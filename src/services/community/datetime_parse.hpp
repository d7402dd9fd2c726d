#pragma once
// Date-time body members read the way the validation layer of the Python
// back end reads them: ISO texts, dates, and Unix timestamps (seconds or
// milliseconds) as numbers or digit texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/time.hpp"
#include "core/validation.hpp"

namespace pagelark::services::community {

struct ParsedDateTime {
    std::int64_t days = 0;    // since 1970-01-01
    std::int32_t seconds = 0;  // of the day
    bool has_zone = false;     // a zone designator (never applied) or a timestamp
    WallTime wall() const;
    friend bool operator==(const ParsedDateTime&, const ParsedDateTime&) = default;
};

struct NotDateTime {};
struct TimestampError {
    std::string message;
};
struct TextError {
    std::string message;
};
using DateTimeParseOutcome = std::variant<ParsedDateTime, NotDateTime, TimestampError, TextError>;

DateTimeParseOutcome parse_datetime_value(const PyValue& value);
// The Issue at ["body", field] for an outcome that is not a date-time.
Issue datetime_field_issue(std::string_view field, const PyValue& value, const DateTimeParseOutcome& outcome);
// a <= b; Internal when one side has a zone and the other has not.
bool compare_parsed_datetimes(const ParsedDateTime& a, const ParsedDateTime& b);
ParsedDateTime parsed_from_wall(WallTime t);

}  // namespace pagelark::services::community
