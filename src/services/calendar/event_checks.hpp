#pragma once
// The checks of a calendar event body (create and update) and of a whole
// event's dates. Every refusal is a 422 with its message; the first failing
// check decides.
#include <chrono>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace pagelark::services::calendar {

enum class EventMode { Create, Update };

// The known members the body has, each with the value its rule gives.
boost::json::object validate_calendar_event(const boost::json::object& body, EventMode mode);
// Real dates, end not before start, exceptions capped.
void check_calendar_event_dates(const boost::json::object& event);

// "^\d{4}-\d{2}-\d{2}$" and "^([01]\d|2[0-3]):[0-5]\d$", \d any Unicode digit.
bool matches_calendar_date_pattern(std::string_view text);
bool matches_calendar_time_pattern(std::string_view text);
// The pattern, then a real "%Y-%m-%d" date.
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text);

}  // namespace pagelark::services::calendar
