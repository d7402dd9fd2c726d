#pragma once
// The calendar's settings.
#include <string>

namespace pagelark {

struct CalendarSettings {
    // The weather service's forecast and geocoding hosts (scheme and host;
    // the paths /v1/forecast and /v1/search are added).
    std::string calendar_weather_url = "https://api.open-meteo.com";
    std::string calendar_geocode_url = "https://geocoding-api.open-meteo.com";
};

}  // namespace pagelark
