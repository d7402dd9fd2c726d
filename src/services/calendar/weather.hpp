#pragma once
// The four-day forecast and the place search, from the weather service's
// forecast and geocoding endpoints (CALENDAR_WEATHER_URL,
// CALENDAR_GEOCODE_URL), cached in CalendarState; and the calendar's
// outgoing client, which the feeds use too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::http {
class HttpClient;
}

namespace pagelark::services::calendar {

inline constexpr std::size_t kWeatherAnswerMaxBytes = 1u << 20;

// 8 s per request; the system proxy for every scheme when the client
// accepts it (else direct); redirects followed (10 at most) or returned.
// 502 "网络客户端初始化失败：{error}" when it cannot be built.
std::unique_ptr<http::HttpClient> build_calendar_http_client(Runtime& rt, bool follow_redirects);

// "a b,c" -> "a+b%2Cc".
std::string form_encode(std::string_view text);

// A GET of `endpoint` with the pairs as its query; the answer's JSON, or 502.
Task<boost::json::value> request_weather_service(Process& state, std::string endpoint,
                                                 std::vector<std::pair<std::string, std::string>> query);

// lat or lon as the forecast reads them: trimmed, a decimal number (inf and
// nan included); none when it is not one.
std::optional<double> parse_coordinate(std::string_view text);
// To a tenth, ties to even, never -0.0.
double round_coordinate(double v);

struct WeatherQuery {
    std::optional<std::string> lat;
    std::optional<std::string> lon;
};
PAGELARK_RECORD(WeatherQuery, lat, lon)
Task<std::string> get_weather(AppState& state, CallerId caller, WeatherQuery q);

struct GeocodeQuery {
    std::optional<std::string> q;
};
PAGELARK_RECORD(GeocodeQuery, q)
Task<std::string> geocode_city(AppState& state, CallerId caller, GeocodeQuery q);

}  // namespace pagelark::services::calendar
