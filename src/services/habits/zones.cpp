/*
 * Turns a zone name and an instant into a UTC offset, and that into a calendar date. ZoneDb checks
 * the name against tzdata.zi, reads the zone's TZif file on first use and keeps the parsed
 * ZoneRules, which are then searched by transition time. From the last transition on, the footer
 * text goes to posix_tz_offset, whose small parser moves one Cursor through it from left to right.
 * Text or bytes that can't be understood give an empty optional, and today_in then falls back to
 * the machine's zone.
 */
#include "services/habits/zones.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/file_read.hpp"

namespace pagelark::services::habits {
namespace {

using namespace std::chrono;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
// Assembled unsigned and cast at the end, so instants before 1970 come out negative.
std::int64_t be64(const unsigned char* p) {
    return static_cast<std::int64_t>((std::uint64_t(be32(p)) << 32) | be32(p + 4));
}

// ---- POSIX TZ rules -------------------------------------------------------

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    // Gives '\0' at the end, so callers can compare with an expected character without a bounds
    // check of their own.
    char peek() const { return done() ? '\0' : s[i]; }
};

// Skips a zone abbreviation without keeping it. The quoted form, as in "<+03>-3", may hold digits
// and signs; the bare form needs at least three letters.
bool read_name(Cursor& c) {
    if (c.peek() == '<') {
        auto end = c.s.find('>', c.i);
        if (end == std::string_view::npos) return false;
        c.i = end + 1;
        return true;
    }
    std::size_t start = c.i;
    while (!c.done() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.i;
    return c.i - start >= 3;
}

std::optional<long> read_num(Cursor& c) {
    if (c.done() || !std::isdigit(static_cast<unsigned char>(c.peek()))) return std::nullopt;
    long v = 0;
    while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek()))) {
        v = v * 10 + (c.peek() - '0');
        // The cap keeps the later multiplication by 3600 within a 32-bit long: 100000 hours is
        // 360,000,000 seconds.
        if (v > 100000) return std::nullopt;
        ++c.i;
    }
    return v;
}

// [+-]hh[:mm[:ss]] in seconds.
std::optional<long> read_hms(Cursor& c) {
    int sign = 1;
    if (c.peek() == '+' || c.peek() == '-') {
        if (c.peek() == '-') sign = -1;
        ++c.i;
    }
    auto h = read_num(c);
    if (!h) return std::nullopt;
    long secs = *h * 3600;
    // Minutes and seconds are optional, but a colon must be followed by a number. "5:30" gives
    // 18000 + 1800 = 19800, and the sign covers the whole sum, so "-5:30" is -19800.
    for (long mul : {60L, 1L}) {
        if (c.peek() != ':') break;
        ++c.i;
        auto n = read_num(c);
        if (!n) return std::nullopt;
        secs += *n * mul;
    }
    return sign * secs;
}

struct Rule {
    char form = 'M';  // 'M', 'J' (1..365, no Feb 29) or 'N' (0..365)
    long a = 0, b = 0, d = 0;
    // Local wall-clock time of the change, 02:00 unless the rule has a "/time" part.
    long time = 7200;
};

std::optional<Rule> read_rule(Cursor& c) {
    Rule r;
    if (c.peek() == 'M') {
        ++c.i;
        auto m = read_num(c);
        if (!m || c.peek() != '.') return std::nullopt;
        ++c.i;
        auto w = read_num(c);
        if (!w || c.peek() != '.') return std::nullopt;
        ++c.i;
        auto d = read_num(c);
        if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
        // For 'M' these are month, week and weekday with Sunday as 0, so "M3.2.0" is the second
        // Sunday in March. The other two forms use only a.
        r.a = *m, r.b = *w, r.d = *d;
    } else if (c.peek() == 'J') {
        ++c.i;
        r.form = 'J';
        auto n = read_num(c);
        if (!n || *n < 1 || *n > 365) return std::nullopt;
        r.a = *n;
    } else {
        r.form = 'N';
        auto n = read_num(c);
        if (!n || *n > 365) return std::nullopt;
        r.a = *n;
    }
    if (c.peek() == '/') {
        ++c.i;
        auto t = read_hms(c);
        if (!t) return std::nullopt;
        r.time = *t;
    }
    return r;
}

// Local seconds since 1970 of the rule's moment in `year`.
std::int64_t rule_local_secs(const Rule& r, int year) {
    sys_days day;
    if (r.form == 'M') {
        year_month_day first{std::chrono::year(year), month(static_cast<unsigned>(r.a)), std::chrono::day(1)};
        sys_days first_day{first};
        unsigned wd = weekday(first_day).c_encoding();
        // Days from the 1st to the first wanted weekday; adding 7 keeps the remainder from going
        // negative. For M3.2.0 in 2024 the 1st is a Friday (5), so delta is 2, and one more week
        // gives March 10.
        long delta = (r.d - static_cast<long>(wd) + 7) % 7;
        sys_days cand = first_day + days(delta + (r.b - 1) * 7);
        // Week 5 means the last such weekday, so a date past the month's end moves back by whole
        // weeks. M10.5.0 in 2024 first lands on November 3 and ends on October 27.
        year_month_day_last last{std::chrono::year(year), month_day_last(month(static_cast<unsigned>(r.a)))};
        while (cand > sys_days(last)) cand -= days(7);
        day = cand;
    } else if (r.form == 'J') {
        long n = r.a - 1;
        bool leap = std::chrono::year(year).is_leap();
        // 'J' days never count February 29, so from J60 on a leap year needs one more day for J60
        // to stay March 1.
        if (leap && n >= 59) ++n;
        day = sys_days(year_month_day{std::chrono::year(year), January, std::chrono::day(1)}) + days(n);
    } else {
        day = sys_days(year_month_day{std::chrono::year(year), January, std::chrono::day(1)}) + days(r.a);
    }
    return day.time_since_epoch().count() * 86400LL + r.time;
}

}  // namespace

std::optional<std::int64_t> posix_tz_offset(std::string_view rule, std::int64_t unix_secs) {
    Cursor c{rule};
    if (!read_name(c)) return std::nullopt;
    auto std_west = read_hms(c);
    if (!std_west) return std::nullopt;
    // POSIX counts hours west of Greenwich as positive, the reverse of the offsets used here:
    // "EST5" becomes -18000.
    const std::int64_t std_off = -*std_west;
    if (c.done()) return std_off;
    if (!read_name(c)) return std::nullopt;
    // Daylight time is one hour ahead of standard time unless the rule gives its own offset.
    std::int64_t dst_off = std_off + 3600;
    if (c.peek() != ',' && !c.done()) {
        auto d = read_hms(c);
        if (!d) return std::nullopt;
        dst_off = -*d;
    }
    if (c.peek() != ',') return std::nullopt;
    ++c.i;
    auto start = read_rule(c);
    if (!start || c.peek() != ',') return std::nullopt;
    ++c.i;
    auto end = read_rule(c);
    if (!end || !c.done()) return std::nullopt;

    // The year is taken in local standard time, because near New Year it can differ from the UTC
    // year.
    auto days_since = floor<days>(sys_seconds(seconds(unix_secs + std_off)));
    int year = static_cast<int>(year_month_day(days_since).year());
    // The start is written in standard time and the end in daylight time, so each is converted
    // with its own offset. For "EST5EDT,M3.2.0,M11.1.0" in 2024 that is March 10 07:00 UTC and
    // November 3 06:00 UTC.
    std::int64_t s = rule_local_secs(*start, year) - std_off;
    std::int64_t e = rule_local_secs(*end, year) - dst_off;
    // Where the start falls later in the year than the end, as in the southern hemisphere,
    // daylight time is everything outside the span from end to start.
    bool in_dst = s < e ? (unix_secs >= s && unix_secs < e) : !(unix_secs >= e && unix_secs < s);
    return in_dst ? dst_off : std_off;
}

struct ZoneRules::Footer {
    std::string rule;
};

// Reads the header counts, then the transition times, their type indexes and the 6-byte type
// records. From version 2 on, a first block with 4-byte times comes before the one with 8-byte
// times; it is skipped in favour of the wider one.
std::optional<ZoneRules> ZoneRules::parse(std::string_view bytes) {
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (size < 44 || bytes.substr(0, 4) != "TZif") return std::nullopt;
    auto counts = [&](std::size_t at, std::uint32_t out[6]) {
        if (at + 44 > size) return false;
        for (int k = 0; k < 6; ++k) out[k] = be32(data + at + 20 + 4 * k);
        return true;
    };
    std::uint32_t n[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    if (!counts(0, n)) return std::nullopt;
    const char version = bytes[4];
    std::size_t at = 44;
    int tsize = 4;
    if (version >= '2') {
        std::size_t v1 = std::size_t(n[3]) * 5 + std::size_t(n[4]) * 6 + n[5] + std::size_t(n[2]) * 8 + n[1] + n[0];
        at += v1;
        // counts has to come first: it proves that at lies inside the data, and substr throws when
        // it does not.
        if (!counts(at, n) || bytes.substr(at, 4) != "TZif") return std::nullopt;
        at += 44;
        tsize = 8;
    }
    const std::uint32_t timecnt = n[3], typecnt = n[4];
    if (typecnt == 0) return std::nullopt;
    std::size_t need = std::size_t(timecnt) * (tsize + 1) + std::size_t(typecnt) * 6;
    if (at + need > size) return std::nullopt;
    ZoneRules z;
    const unsigned char* times = data + at;
    const unsigned char* idx = times + std::size_t(timecnt) * tsize;
    const unsigned char* types = idx + timecnt;
    auto type_off = [&](std::size_t t) { return static_cast<std::int32_t>(be32(types + t * 6)); };
    z.initial_ = type_off(0);
    for (std::uint32_t k = 0; k < timecnt; ++k) {
        std::int64_t t = tsize == 8 ? be64(times + k * 8) : static_cast<std::int32_t>(be32(times + k * 4));
        // The index comes from the file and picks a type record, so it is checked before type_off
        // reads through it.
        if (idx[k] >= typecnt) return std::nullopt;
        z.times_.push_back(t);
        z.offsets_.push_back(type_off(idx[k]));
    }
    if (version >= '2') {
        // The footer sits between two newlines behind the abbreviations, leap-second records (12
        // bytes each here) and indicator bytes. If it is absent or empty, footer_ stays null and
        // the last transition holds from then on.
        std::size_t after = at + need + std::size_t(n[5]) + std::size_t(n[2]) * 12 + n[1] + n[0];
        if (after < size && bytes[after] == '\n') {
            auto end = bytes.find('\n', after + 1);
            if (end != std::string_view::npos && end > after + 1)
                z.footer_ = std::make_shared<Footer>(Footer{std::string(bytes.substr(after + 1, end - after - 1))});
        }
    }
    return z;
}

// Before the first transition the file's type 0 applies. From the last one on the footer rule
// decides, and the table still answers if the rule can't be understood.
std::int64_t ZoneRules::offset_at(std::int64_t unix_secs) const {
    if (times_.empty() || unix_secs < times_.front()) {
        if (times_.empty() && footer_)
            if (auto o = posix_tz_offset(footer_->rule, unix_secs)) return *o;
        return initial_;
    }
    if (unix_secs >= times_.back() && footer_)
        if (auto o = posix_tz_offset(footer_->rule, unix_secs)) return *o;
    // Finds the first transition after the instant; the one before it is in force. With times 100
    // and 200, instant 200 gives index 1. The subtraction is valid because earlier instants have
    // already returned.
    auto it = std::upper_bound(times_.begin(), times_.end(), unix_secs);
    return offsets_[static_cast<std::size_t>(it - times_.begin()) - 1];
}

ZoneDb::ZoneDb(std::filesystem::path dir) : dir_(std::move(dir)) {}

void ZoneDb::load_names() {
    auto text = read_whole_file(dir_ / "tzdata.zi");
    // Without the file the set stays empty, so every name counts as unknown.
    if (!text) return;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // "Z name ..." and "L target name"
        if (line.size() < 3 || line[1] != ' ') continue;
        std::istringstream ls(line);
        std::string tag, a, b;
        ls >> tag >> a;
        if (tag == "Z") {
            names_.insert(a);
        } else if (tag == "L") {
            ls >> b;
            if (!b.empty()) names_.insert(b);
        }
    }
}

bool ZoneDb::is_zone_name(std::string_view name) {
    std::call_once(names_once_, [this] { load_names(); });
    return !name.empty() && names_.count(std::string(name)) != 0;
}

std::optional<std::int64_t> ZoneDb::offset_at(std::string_view name, std::int64_t unix_secs) {
    if (!is_zone_name(name)) return std::nullopt;
    std::shared_ptr<const ZoneRules> rules;
    {
        // Held through the file read, so two first requests for a zone don't both parse it. The
        // shared_ptr is copied out and used after the lock is released.
        std::lock_guard lock(rules_mutex_);
        auto it = rules_.find(std::string(name));
        if (it != rules_.end()) {
            rules = it->second;
        } else {
            // Only names listed in tzdata.zi get here, so the path stays
            // inside the zone folder.
            auto bytes = read_whole_file(dir_ / std::string(name));
            auto parsed = bytes ? ZoneRules::parse(*bytes) : std::nullopt;
            if (parsed) rules = std::make_shared<const ZoneRules>(std::move(*parsed));
            // Failures are stored too, as a null pointer, so an unreadable file isn't tried again
            // by this ZoneDb.
            rules_.emplace(std::string(name), rules);
        }
    }
    if (!rules) return std::nullopt;
    return rules->offset_at(unix_secs);
}

std::chrono::year_month_day machine_local_date(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    return year_month_day{std::chrono::year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                          std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

std::chrono::year_month_day ZoneDb::today_in(std::string_view name, const Clock& clock) {
    auto now = clock.now_utc();
    auto secs = floor<seconds>(now).time_since_epoch().count();
    // Shifts the instant by the offset and reads the date as if it were UTC: 03:00 UTC on January
    // 1 at -18000 is still December 31.
    if (auto off = offset_at(name, secs)) return year_month_day(floor<days>(sys_seconds(seconds(secs + *off))));
    return machine_local_date(now);
}

}  // namespace pagelark::services::habits
