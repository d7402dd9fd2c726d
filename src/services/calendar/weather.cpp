/*
 * Answers forecasts and city searches from an outside weather service, with a cache in front of
 * each. Both endpoints count the request against the user's rate limit, validate the input, build
 * a cache key and, on a miss, go through cached_call. That runs request_weather_service, reduces
 * the raw JSON with the given shape function and stores either the result or the failure text. The
 * caches are keyed by place alone, so users share entries.
 */
#include "services/calendar/weather.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "platform/system_proxy.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/calendar/calendar_settings.hpp"
#include "services/calendar/calendar_state.hpp"
#include "state.hpp"

namespace pagelark::services::calendar {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr auto kTimeLimit = std::chrono::seconds(8);

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

// Returns null for a value that is no object as well as for an absent name. The pointer leads into
// v and is valid only while v lives unchanged.
const value* member(const value& v, std::string_view name) {
    if (!v.is_object()) return nullptr;
    auto it = v.get_object().find(name);
    return it == v.get_object().end() ? nullptr : &it->value();
}

std::string json_answer(const value& v) { return json::write_sorted(v); }

// The outcome of the outside call, cached either way.
Task<value> cached_call(Process& state, TtlCache& cache, const std::string& key, std::chrono::seconds ok_life,
                        std::string endpoint, std::vector<std::pair<std::string, std::string>> query,
                        value (*shape)(const value&)) {
    std::optional<std::string> failure;
    value answer;
    try {
        auto raw = co_await request_weather_service(state, std::move(endpoint), std::move(query));
        answer = shape(raw);
    } catch (const AppError& e) {
        failure = e.text();
    }
    if (failure) {
        // A failure is kept for 300 s, shorter than either success lifetime, and repeats get the
        // same text from the cache's get without another outside call.
        cache.put(key, std::chrono::seconds(300), CachedFailure{*failure});
        throw bad_gateway(*failure);
    }
    cache.put(key, ok_life, answer);
    co_return answer;
}

// The service's members passed on as they come (null when absent).
struct Forecast {
    value daily, timezone;
};
PAGELARK_RECORD(Forecast, daily, timezone)

struct Place {
    value admin1, country, latitude, longitude, name;
};
PAGELARK_RECORD(Place, admin1, country, latitude, longitude, name)

struct Places {
    std::vector<Place> results;
};
PAGELARK_RECORD(Places, results)

value member_or_null(const value& v, const char* name) {
    const value* m = member(v, name);
    return m ? *m : value(nullptr);
}

// An absent or null daily becomes an empty object, so readers always find an object or whatever
// non-null value the service sent.
value forecast_shape(const value& raw) {
    const value* daily = member(raw, "daily");
    return to_json(Forecast{daily && !daily->is_null() ? *daily : value(object()), member_or_null(raw, "timezone")});
}

value places_shape(const value& raw) {
    Places out;
    const value* list = member(raw, "results");
    if (list && list->is_array()) {
        for (const auto& item : list->get_array()) {
            // Caps the list here too, whatever number the service returns. An item that is no
            // object still takes a slot, with every member null.
            if (out.results.size() == 8) break;
            out.results.push_back({member_or_null(item, "admin1"), member_or_null(item, "country"),
                                   member_or_null(item, "latitude"), member_or_null(item, "longitude"),
                                   member_or_null(item, "name")});
        }
    }
    return to_json(out);
}

// Trailing slashes of the configured base are stripped because path brings its own leading slash.
std::string endpoint_of(const std::string& base, std::string_view path) {
    std::string_view b = base;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    return std::string(b) + std::string(path);
}

}  // namespace

// Looks up the system proxy on each call, so a changed setting applies to the next client. A
// missing or unusable proxy means a direct connection, and a failure to construct the client
// becomes a bad-gateway error.
std::unique_ptr<http::HttpClient> build_calendar_http_client(Runtime& rt, bool follow_redirects) {
    http::HttpClientOptions o;
    o.total_timeout = kTimeLimit;
    o.connect_timeout = kTimeLimit;
    o.follow_redirects = follow_redirects;
    o.max_redirects = 10;
    o.proxy = http::ProxyMode::None;
    if (auto proxy = platform::detect_system_proxy(); proxy && platform::is_usable_proxy_url(*proxy)) {
        o.proxy = http::ProxyMode::Explicit;
        o.proxy_url = *proxy;
    }
    try {
        return std::make_unique<http::HttpClient>(rt, std::move(o));
    } catch (const std::exception& e) {
        throw bad_gateway(std::string("网络客户端初始化失败：") + e.what());
    }
}

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a b&" gives
// "a+b%26": the space turns into a plus, and & is byte 0x26.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values other than EOF, and the
    // shift below must give an index from 0 to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Task<value> request_weather_service(Process& state, std::string endpoint,
                                    std::vector<std::pair<std::string, std::string>> query) {
    auto client = build_calendar_http_client(state.runtime, true);
    std::string url = std::move(endpoint);
    // An endpoint that already carries a query gets its further parameters after an ampersand.
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, v] : query) {
        url += sep;
        url += form_encode(name) + "=" + form_encode(v);
        sep = '&';
    }
    http::HttpRequest req;
    req.url = std::move(url);
    std::optional<http::HttpStreamedResponse> res;
    try {
        res = co_await client->send_streamed(std::move(req));
    } catch (const http::HttpError&) {
    }
    if (!res) throw bad_gateway("天气服务请求失败");
    if (res->status != 200) throw bad_gateway(fmt::format("天气服务返回 {}", res->status));
    std::string body;
    bool readable = true;
    try {
        while (auto chunk = co_await res->body->next()) {
            // A service answer above the cap is treated as unreadable.
            if (body.size() + chunk->size() > kWeatherAnswerMaxBytes) {
                readable = false;
                break;
            }
            body += *chunk;
        }
    } catch (const http::HttpError&) {
        readable = false;
    }
    res.reset();
    // An oversized answer, a stream that breaks midway and invalid JSON all end in the same
    // message.
    if (!readable) throw bad_gateway("天气服务响应解析失败");
    boost::system::error_code ec;
    auto parsed = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
    if (ec) throw bad_gateway("天气服务响应解析失败");
    co_return parsed;
}

// Reads one signed decimal number that must fill the whole trimmed text; "12abc" gives nullopt. It
// does not check geographic range, and infinity or NaN can come back, so callers must test for
// finiteness.
std::optional<double> parse_coordinate(std::string_view text) {
    std::string_view t = utf8::trim(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // from_chars takes a minus sign itself, so a second sign such as in "+-5" has to be refused
    // here. The parenthesis test shuts out the "nan(...)" form it also accepts.
    if (t.empty() || t.front() == '+' || t.front() == '-' || t.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (end != t.data() + t.size()) return std::nullopt;
    // Out of range is a number too (infinity or zero), as the service's readers take it.
    if (ec == std::errc::result_out_of_range) {
        bool big = false;
        for (char c : t) {
            if (c == 'e' || c == 'E') break;
            if (c >= '1' && c <= '9') big = true;
        }
        auto e = t.find_first_of("eE");
        v = (e != std::string_view::npos && t.substr(e + 1).starts_with('-')) || !big ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// Rounds to one decimal: 31.25 gives 312.5, which goes to the even 312 and so 31.2.
double round_coordinate(double v) {
    double r = std::nearbyint(v * 10.0) / 10.0;  // the default rounding mode: ties to even
    // Turns negative zero into plain zero; otherwise -0.04 would print as "-0.0" and get a cache
    // key apart from "0.0".
    return r == 0.0 ? 0.0 : r;
}

Task<std::string> get_weather(AppState& state, CallerId caller, WeatherQuery q) {
    check_rate_limit(*state.rate_limiter, "calendar_weather:u:" + std::to_string(caller.value), 120, 600);
    if (!q.lat) throw unprocessable("缺少必填参数 lat");
    auto lat = parse_coordinate(*q.lat);
    if (!lat) throw unprocessable("lat 必须是数字");
    if (!q.lon) throw unprocessable("缺少必填参数 lon");
    auto lon = parse_coordinate(*q.lon);
    if (!lon) throw unprocessable("lon 必须是数字");
    // The finiteness test is needed for NaN, since a comparison with NaN is false and the range
    // test alone would let it through.
    if (!std::isfinite(*lat) || std::fabs(*lat) > 90) throw unprocessable("lat 需在 -90~90 之间");
    if (!std::isfinite(*lon) || std::fabs(*lon) > 180) throw unprocessable("lon 需在 -180~180 之间");
    std::string la = one_decimal(round_coordinate(*lat));
    std::string lo = one_decimal(round_coordinate(*lon));
    // The rounded texts serve as both key and query, so nearby points share a forecast: 31.23,
    // 121.47 becomes "31.2,121.5".
    std::string key = la + "," + lo;

    auto& cache = state.calendar->weather_cache;
    if (auto hit = cache.get(key)) co_return json_answer(*hit);
    std::vector<std::pair<std::string, std::string>> query{
        {"latitude", la},
        {"longitude", lo},
        {"daily", "weather_code,temperature_2m_max,temperature_2m_min,precipitation_probability_max"},
        {"timezone", "auto"},
        {"forecast_days", "4"},
    };
    auto answer = co_await cached_call(state, cache, key, std::chrono::seconds(1800),
                                       endpoint_of(state.config.calendar->calendar_weather_url, "/v1/forecast"),
                                       std::move(query), forecast_shape);
    co_return json_answer(answer);
}

Task<std::string> geocode_city(AppState& state, CallerId caller, GeocodeQuery q) {
    check_rate_limit(*state.rate_limiter, "calendar_geocode:u:" + std::to_string(caller.value), 60, 600);
    if (!q.q) throw unprocessable("缺少必填参数 q");
    // The length is counted before trimming, so a name made up of blanks passes here and is caught
    // by the empty test below.
    auto n = utf8::char_count(*q.q);
    if (n == 0 || n > 64) throw unprocessable("q 长度需在 1~64 字符之间");
    std::string name(utf8::trim(*q.q));
    if (name.empty()) throw unprocessable("城市名不能为空");

    auto& cache = state.calendar->geocode_cache;
    // Names differing only in outer blanks share an entry, while names differing in letter case do
    // not.
    if (auto hit = cache.get(name)) co_return json_answer(*hit);
    std::vector<std::pair<std::string, std::string>> query{
        {"name", name}, {"count", "8"}, {"language", "zh"}, {"format", "json"}};
    auto answer = co_await cached_call(state, cache, name, std::chrono::seconds(3600),
                                       endpoint_of(state.config.calendar->calendar_geocode_url, "/v1/search"),
                                       std::move(query), places_shape);
    co_return json_answer(answer);
}

}  // namespace pagelark::services::calendar
