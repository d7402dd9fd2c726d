#pragma once
// A year's holidays from the data file <REPO_ROOT>/backend/app/data/holidays/<year>.json,
// reduced to {"days":[{"date","isOffDay","name"}],"year"} and kept a day.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::calendar {

std::filesystem::path holidays_dir(const Process& state);
// The answer built from a file's JSON.
boost::json::value holiday_answer(const boost::json::value& file, std::int32_t year);

struct HolidayQuery {
    std::optional<std::string> year;
};
PAGELARK_RECORD(HolidayQuery, year)
Task<std::string> get_holidays(AppState& state, CallerId caller, HolidayQuery q);

}  // namespace pagelark::services::calendar
