#include "services/community/activities.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/community/admin_readers.hpp"

namespace pagelark::services::community {
namespace {

// is_active depends on the clock: topic_activity_out sets it.
constexpr std::string_view kColumns =
    "id, title, description, tag, reward_points, starts_at, ends_at, FALSE AS is_active, COALESCE(published, 0) AS "
    "published, created_at";

spdlog::logger& logger() { return log::get("pagelark_backend::services::activities"); }

Task<std::optional<TopicActivityOut>> load(db::Executor& db, TopicActivityId activity, bool lock) {
    auto sql = "SELECT " + std::string(kColumns) + " FROM topic_activities WHERE id = ?" + (lock ? " FOR UPDATE" : "");
    co_return co_await db.fetch_optional<TopicActivityOut>(sql, activity);
}

std::optional<std::string> clip_activity_description(std::string_view text) {
    auto t = utf8::take_chars(utf8::trim(text), 500);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string checked_title(std::string_view title) {
    std::string t(utf8::trim(title));
    auto n = utf8::char_count(t);
    if (n == 0 || n > 60) throw bad_request("活动标题需为 1~60 字");
    return t;
}

std::string checked_tag(std::string_view tag) {
    std::string t(utf8::trim(tag));
    auto n = utf8::char_count(t);
    if (n == 0 || n > 32) throw bad_request("话题标签需为 1~32 字");
    return t;
}

void check_points(Int128 p) {
    if (p < 0 || p > 1000) throw bad_request("参与积分需在 0~1000 之间");
}

void check_order(const ParsedDateTime& start, const ParsedDateTime& end) {
    // compare_parsed_datetimes refuses a zone on one side only first.
    if (compare_parsed_datetimes(end, start)) throw bad_request("结束时间需晚于开始时间");
}

// The body's object read into a T by `fill(object, in)`; none when the body
// is no object or `fill` appended issues.
template <class T, class Fill>
std::optional<T> read_activity_body(const OptionalBody& body, std::vector<Issue>& issues, Fill&& fill) {
    auto obj = require_body_object(body);
    if (auto* issue = std::get_if<Issue>(&obj)) {
        issues.push_back(std::move(*issue));
        return std::nullopt;
    }
    auto before = issues.size();
    T in;
    fill(std::get<PyValue>(obj), in);
    if (issues.size() != before) return std::nullopt;
    return in;
}

std::optional<std::string> string_member(const PyValue& v, std::string_view key, std::vector<Issue>& issues) {
    if (v.is_str()) return v.as_str();
    issues.push_back(body_field_issue_str(key, "string_type", "Input should be a valid string", v));
    return std::nullopt;
}

std::optional<ParsedDateTime> datetime_member(const PyValue& v, std::string_view key, std::vector<Issue>& issues) {
    auto r = parse_datetime_value(v);
    if (auto* p = std::get_if<ParsedDateTime>(&r)) return *p;
    issues.push_back(datetime_field_issue(key, v, r));
    return std::nullopt;
}

std::optional<Int128> int_member(const PyValue& v, std::string_view key, std::vector<Issue>& issues) {
    auto r = validate_int_field(key, v);
    if (auto* issue = std::get_if<Issue>(&r)) {
        issues.push_back(std::move(*issue));
        return std::nullopt;
    }
    return std::get<Int128>(r);
}

Issue missing_body_field_issue(const PyValue& body, std::string_view key) {
    return body_field_issue_str(key, "missing", "Field required", body);
}

}  // namespace

bool activity_is_active(const TopicActivityOut& row, WallTime now) {
    return row.published && (!row.starts_at || now >= *row.starts_at) && (!row.ends_at || now <= *row.ends_at);
}

TopicActivityOut topic_activity_out(TopicActivityOut row, WallTime now) {
    row.is_active = activity_is_active(row, now);
    return row;
}

std::optional<TopicActivityCreateIn> read_topic_activity_create_body(const OptionalBody& body,
                                                                     std::vector<Issue>& issues) {
    return read_activity_body<TopicActivityCreateIn>(body, issues, [&](const PyValue& obj, TopicActivityCreateIn& in) {
        auto required = [&](std::string_view key, auto read) {
            if (auto* v = obj.find(key))
                read(*v);
            else
                issues.push_back(missing_body_field_issue(obj, key));
        };
        required("title", [&](const PyValue& v) {
            if (auto s = string_member(v, "title", issues)) in.title = *s;
        });
        if (auto* v = obj.find("description"); v && !v->is_null())
            in.description = string_member(*v, "description", issues);
        required("tag", [&](const PyValue& v) {
            if (auto s = string_member(v, "tag", issues)) in.tag = *s;
        });
        if (auto* v = obj.find("reward_points"))
            if (auto p = int_member(*v, "reward_points", issues)) in.reward_points = *p;
        for (auto [key, slot] : {std::pair{"starts_at", &in.starts_at}, std::pair{"ends_at", &in.ends_at}})
            required(key, [&, key = key, slot = slot](const PyValue& v) {
                if (auto p = datetime_member(v, key, issues)) *slot = *p;
            });
    });
}

std::optional<TopicActivityUpdateIn> read_topic_activity_update_body(const OptionalBody& body,
                                                                     std::vector<Issue>& issues) {
    return read_activity_body<TopicActivityUpdateIn>(body, issues, [&](const PyValue& obj, TopicActivityUpdateIn& in) {
        auto given = [&](std::string_view key) -> const PyValue* {
            auto* v = obj.find(key);
            return v && !v->is_null() ? v : nullptr;
        };
        if (auto* v = given("title")) in.title = string_member(*v, "title", issues);
        if (auto* v = given("description")) in.description = string_member(*v, "description", issues);
        if (auto* v = given("tag")) in.tag = string_member(*v, "tag", issues);
        if (auto* v = given("reward_points")) in.reward_points = int_member(*v, "reward_points", issues);
        if (auto* v = given("starts_at")) in.starts_at = datetime_member(*v, "starts_at", issues);
        if (auto* v = given("ends_at")) in.ends_at = datetime_member(*v, "ends_at", issues);
        if (auto* v = given("published")) {
            auto r = validate_bool_field("published", *v);
            if (auto* issue = std::get_if<Issue>(&r))
                issues.push_back(std::move(*issue));
            else
                in.published = std::get<bool>(r);
        }
    });
}

Task<std::vector<TopicActivityOut>> load_topic_activities(Process& state, std::string_view filter, int limit) {
    auto items = co_await state.pool.fetch_all<TopicActivityOut>(
        "SELECT " + std::string(kColumns) + " FROM topic_activities" + std::string(filter) +
            " ORDER BY starts_at DESC, id DESC LIMIT ?",
        limit);
    auto now = now_cst(state.clock);
    for (auto& a : items) a = topic_activity_out(std::move(a), now);
    std::stable_partition(items.begin(), items.end(), [](const auto& a) { return a.is_active; });
    co_return items;
}

Task<TopicActivityList> list_topic_activities(Process& state) {
    auto items = co_await load_topic_activities(state, "", 100);
    co_return TopicActivityList{std::move(items)};
}

Task<TopicActivityOut> create_topic_activity(Process& state, TopicActivityCreateIn in) {
    auto title = checked_title(in.title);
    auto tag = checked_tag(in.tag);
    check_order(in.starts_at, in.ends_at);
    check_points(in.reward_points);
    std::optional<std::string> description;
    if (in.description) description = clip_activity_description(*in.description);
    auto res = co_await state.pool.execute(
        "INSERT INTO topic_activities (title, description, tag, reward_points, starts_at, ends_at, published, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, 1, NOW())",
        title, description, tag, static_cast<std::int32_t>(in.reward_points), in.starts_at.wall(), in.ends_at.wall());
    auto row = co_await load(state.pool, TopicActivityId{static_cast<std::int64_t>(res.last_insert_id)}, false);
    if (!row) throw internal_error(kInternalMessage);
    co_return topic_activity_out(std::move(*row), now_cst(state.clock));
}

Task<TopicActivityOut> update_topic_activity(Process& state, TopicActivityId activity, TopicActivityUpdateIn in) {
    {
        // Locked from the load to the write, so overlapping edits keep each other's changes.
        auto tx = co_await state.pool.begin();
        std::optional<TopicActivityOut> loaded;
        try {
            loaded = co_await load(tx, activity, true);
        } catch (const AppError&) {
            throw;
        } catch (const std::exception& e) {
            logger().error("loading activity {} failed: {}", activity.value, e.what());
        }
        if (!loaded) throw not_found("活动不存在");
        auto row = *loaded;
        if (in.title) row.title = checked_title(*in.title);
        if (in.description) row.description = clip_activity_description(*in.description);
        if (in.tag) row.tag = checked_tag(*in.tag);
        if (in.reward_points) {
            check_points(*in.reward_points);
            row.reward_points = static_cast<std::int64_t>(*in.reward_points);
        }
        std::optional<ParsedDateTime> start = in.starts_at, end = in.ends_at;
        if (!start && row.starts_at) start = parsed_from_wall(*row.starts_at);
        if (!end && row.ends_at) end = parsed_from_wall(*row.ends_at);
        if (start && end) check_order(*start, *end);
        if (in.starts_at) row.starts_at = in.starts_at->wall();
        if (in.ends_at) row.ends_at = in.ends_at->wall();
        if (in.published) row.published = *in.published;
        const auto& o = *loaded;
        bool changed = row.title != o.title || row.description != o.description || row.tag != o.tag ||
                       row.reward_points != o.reward_points || row.starts_at != o.starts_at ||
                       row.ends_at != o.ends_at || row.published != o.published;
        if (changed)
            co_await tx.execute(
                "UPDATE topic_activities SET title = ?, description = ?, tag = ?, reward_points = ?, starts_at = ?, "
                "ends_at = ?, published = ? WHERE id = ?",
                row.title, row.description, row.tag, static_cast<std::int32_t>(row.reward_points), row.starts_at,
                row.ends_at, row.published ? 1 : 0, activity);
        co_await tx.commit();
    }
    auto row = co_await load(state.pool, activity, false);
    if (!row) throw internal_error(kInternalMessage);
    co_return topic_activity_out(std::move(*row), now_cst(state.clock));
}

}  // namespace pagelark::services::community
