/*
 * Turns seeds and numbers into repeatable pseudo-random sort keys, checks date text, and counts or
 * walks days. The functions keep no state; DailyActivityWalk holds a position in a map it does not
 * own, so its three maps must outlive it and the walked one must keep its entries.
 */
#include "services/writing_stats/day_services.hpp"

#include <openssl/evp.h>

#include <array>

#include "core/time.hpp"

namespace pagelark::services::writing_stats {

using namespace std::chrono;

std::uint64_t seeded_rank_key(std::string_view seed, std::uint64_t number) {
    std::string input(seed);
    input += '|';
    for (int i = 0; i < 8; ++i) input += static_cast<char>(static_cast<unsigned char>(number >> (8 * i)));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
    std::uint64_t key = 0;
    // Starts at byte 7 so that digest[0] ends up lowest, giving the same key on any machine.
    for (int i = 7; i >= 0; --i) key = (key << 8) | digest[static_cast<std::size_t>(i)];
    return key;
}

Date previous_day(Date d) { return Date{sys_days{d} - days{1}}; }

std::optional<Date> parse_date_text(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    int v[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
    for (int part = 0; part < 3; ++part) {
        for (std::size_t i = starts[part]; i < starts[part] + lengths[part]; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v[part] = v[part] * 10 + (t[i] - '0');
        }
    }
    // The digits alone would let "2023-02-30" through; ok() refuses it.
    Date d{year{v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
    if (!d.ok()) return std::nullopt;
    return d;
}

std::int64_t current_streak(const std::function<bool(sys_days)>& active, Date today) {
    sys_days cur{today};
    if (!active(cur)) cur -= days{1};
    std::int64_t n = 0;
    // Ends only when active returns false, so the callback must do so for some earlier day. Two
    // idle days, today and yesterday, give 0.
    while (active(cur)) {
        ++n;
        cur -= days{1};
    }
    return n;
}

DailyActivityWalk::DailyActivityWalk(const DayCounts& walked, Date start, const DayCounts& created,
                                     const DayCounts& edited)
    : it_(walked.lower_bound(sys_days{start})), end_(walked.end()), created_(created), edited_(edited) {}

std::optional<DailyActivity> DailyActivityWalk::next_daily_activity_entry() {
    if (it_ == end_) return std::nullopt;
    // Steps forward before counting, so the next call continues with the following date.
    auto d = (it_++)->first;
    auto count = [d](const DayCounts& m) -> std::int64_t {
        auto f = m.find(d);
        return f == m.end() ? 0 : f->second;
    };
    return DailyActivity{count(created_), format_date(Date{d}), count(edited_)};
}

}  // namespace pagelark::services::writing_stats
