#pragma once
// Topic activities of the plaza: the administrator's list, create and update.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "core/validation.hpp"
#include "db/models.hpp"
#include "services/community/admin_readers.hpp"
#include "services/community/datetime_parse.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::community {

// A row as loaded, and the answer (to_py) once is_active is set.
struct TopicActivityOut {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> description;
    std::string tag;
    std::int64_t reward_points = 0;
    db::OptTime starts_at, ends_at;
    bool is_active = false, published = false;
    db::OptTime created_at;
};
PAGELARK_RECORD(TopicActivityOut, id, title, description, tag, reward_points, starts_at, ends_at, is_active, published,
                created_at)

// Published, started (or no start) and not ended (or no end); both bounds inclusive.
bool activity_is_active(const TopicActivityOut& row, WallTime now);
// The row with is_active as of now.
TopicActivityOut topic_activity_out(TopicActivityOut row, WallTime now);
// The activities that `filter` (a WHERE clause or nothing) keeps, newest
// start first, at most `limit`; then the running ones before the others.
Task<std::vector<TopicActivityOut>> load_topic_activities(Process& state, std::string_view filter, int limit);

struct TopicActivityList {
    std::vector<TopicActivityOut> items;  // the running ones first
};
PAGELARK_RECORD(TopicActivityList, items)

struct TopicActivityCreateIn {
    std::string title;
    std::optional<std::string> description;
    std::string tag;
    Int128 reward_points = 20;
    ParsedDateTime starts_at, ends_at;
    static constexpr PyRules kRules = kValidatorRules;
    static TopicActivityCreateIn read(PyFields& in);
};

// The members given and not null.
struct TopicActivityUpdateIn {
    std::optional<std::string> title, description, tag;
    std::optional<Int128> reward_points;
    std::optional<ParsedDateTime> starts_at, ends_at;
    std::optional<bool> published;
    static constexpr PyRules kRules = kValidatorRules;
    static TopicActivityUpdateIn read(PyFields& in);
};

Task<TopicActivityList> list_topic_activities(Process& state);
Task<TopicActivityOut> create_topic_activity(Process& state, TopicActivityCreateIn in);
Task<TopicActivityOut> update_topic_activity(Process& state, TopicActivityId activity, TopicActivityUpdateIn in);

}  // namespace pagelark::services::community
