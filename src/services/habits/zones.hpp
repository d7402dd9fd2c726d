#pragma once
// Time zones of the habit tracker: the names of the system tzdata package
// (Zone and Link lines of tzdata.zi, exact and case-sensitive) and each
// zone's UTC offset from its TZif file; the machine's own zone otherwise.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"

namespace pagelark::services::habits {

// One zone read from its TZif file.
class ZoneRules {
public:
    // Parses a TZif file (versions 1 to 4); none when it is not one.
    static std::optional<ZoneRules> parse(std::string_view bytes);
    // Seconds east of UTC at the instant (Unix seconds).
    std::int64_t offset_at(std::int64_t unix_secs) const;

    struct Footer;  // the POSIX TZ rule after the last transition

private:
    std::vector<std::int64_t> times_;
    std::vector<std::int32_t> offsets_;  // offset in force from times_[i]
    std::int32_t initial_ = 0;
    std::shared_ptr<const Footer> footer_;
};

// The POSIX TZ rule of a TZif footer ("EST5EDT,M3.2.0,M11.1.0"): offset at
// an instant; none when the text is not understood.
std::optional<std::int64_t> posix_tz_offset(std::string_view rule, std::int64_t unix_secs);

class ZoneDb {
public:
    // `dir` holds tzdata.zi and the TZif files (normally /usr/share/zoneinfo).
    explicit ZoneDb(std::filesystem::path dir = "/usr/share/zoneinfo");

    // Exactly a Zone or Link name of tzdata.zi.
    bool is_zone_name(std::string_view name);
    // The zone's offset at the instant; none for an unknown name or an
    // unreadable file.
    std::optional<std::int64_t> offset_at(std::string_view name, std::int64_t unix_secs);
    // Today in the named zone, or in the machine's zone when the name is
    // empty or unknown.
    std::chrono::year_month_day today_in(std::string_view name, const Clock& clock);

private:
    void load_names();

    std::filesystem::path dir_;
    std::once_flag names_once_;
    std::unordered_set<std::string> names_;
    std::mutex rules_mutex_;
    std::unordered_map<std::string, std::shared_ptr<const ZoneRules>> rules_;
};

// The date of the instant in the machine's local zone (localtime_r, so TZ
// applies).
std::chrono::year_month_day machine_local_date(std::chrono::system_clock::time_point t);

}  // namespace pagelark::services::habits
