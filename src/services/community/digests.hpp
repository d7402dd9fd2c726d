#pragma once
// Weekly digests of the plaza: top shares and most-liked resolved feedback
// of one ISO week, one row per week.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "core/record.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "services/community/admin_readers.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::community {

struct IsoWeek {
    int year = 0;
    unsigned week = 0;
    std::chrono::sys_days monday;
};
IsoWeek iso_week_of(std::chrono::sys_days day);
// "2026-W05".
std::string week_key(const IsoWeek& w);

// The stored payload as text (cast from its column); answered (to_py) as the
// object it holds, {} when it does not parse as one.
struct StoredPayload {
    std::optional<std::string> text;
};
PyValue to_py(const StoredPayload& payload);

// A digest as stored and as answered (to_py).
struct WeeklyDigestOut {
    std::int64_t id = 0;
    std::string week_key, title;
    StoredPayload payload;
    bool published = false;
    db::OptTime published_at;
    std::optional<std::string> mail_result;
    db::OptTime created_at;
};
PAGELARK_RECORD(WeeklyDigestOut, id, week_key, title, payload, published, published_at, mail_result, created_at)

struct WeeklyDigests {
    std::vector<WeeklyDigestOut> items;
    std::int64_t recipients = 0;
    bool smtp_configured = false;
};
PAGELARK_RECORD(WeeklyDigests, items, recipients, smtp_configured)

Task<WeeklyDigests> list_weekly_digests(Process& state);
struct WeeklyDigestIn {
    bool publish = true;
    static constexpr PyRules kRules = kValidatorRules;
    static WeeklyDigestIn read(PyFields& in) {
        const PyValue* v = in.member("publish");
        return {v ? admin_flag(in, "publish", *v).value_or(true) : true};
    }
};
Task<WeeklyDigestOut> build_weekly_digest(Process& state, WeeklyDigestIn in);

}  // namespace pagelark::services::community

namespace pagelark::db {
template <>
struct Decode<services::community::StoredPayload> {
    static services::community::StoredPayload decode(const Column& col, const Value& v) {
        return {Decode<std::optional<std::string>>::decode(col, v)};
    }
};
}  // namespace pagelark::db
