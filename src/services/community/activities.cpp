/*
 * Reads, checks, stores and answers topic activities. The two read functions fill input structs
 * from a request body and collect issues in PyFields, while create and update apply the length,
 * range and order rules, which throw instead. Both writes load the row again afterwards, so the
 * answer shows what the database holds. The activity state is not selected from the table:
 * topic_activity_out works it out from the process clock on the way out, so rows from load must
 * pass through it before they are answered.
 */
#include "services/community/activities.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"

namespace pagelark::services::community {
namespace {

// is_active depends on the clock: topic_activity_out sets it.
constexpr std::string_view kColumns =
    "id, title, description, tag, reward_points, starts_at, ends_at, FALSE AS is_active, COALESCE(published, 0) AS "
    "published, created_at";

spdlog::logger& logger() { return log::get("pagelark_backend::services::activities"); }

// Yields none when no row has the id. The lock lasts only as long as the surrounding transaction,
// so pass lock = true with a transaction as db, as update_topic_activity does.
Task<std::optional<TopicActivityOut>> load(db::Executor& db, TopicActivityId activity, bool lock) {
    auto sql = "SELECT " + std::string(kColumns) + " FROM topic_activities WHERE id = ?" + (lock ? " FOR UPDATE" : "");
    co_return co_await db.fetch_optional<TopicActivityOut>(sql, activity);
}

// Long text is cut, not refused: 520 characters become the first 500. Trimming comes first, so
// leading white space uses up none of the 500, and blank text becomes null.
std::optional<std::string> clip_activity_description(std::string_view text) {
    auto t = utf8::take_chars(utf8::trim(text), 500);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The limit counts characters, not bytes: 60 Chinese characters pass although they take 180 bytes
// in UTF-8. The trimmed text is what gets stored.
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

// Takes the wide integer so the range is tested before anything is narrowed. 4294967306 cast to 32
// bits first would look like 10 and pass.
void check_points(Int128 p) {
    if (p < 0 || p > 1000) throw bad_request("参与积分需在 0~1000 之间");
}

// Equal times are refused too, since the comparison is true when end is at or before start.
void check_order(const ParsedDateTime& start, const ParsedDateTime& end) {
    // compare_parsed_datetimes refuses a zone on one side only first.
    if (compare_parsed_datetimes(end, start)) throw bad_request("结束时间需晚于开始时间");
}

// A date-time member, or none with its issue added.
std::optional<ParsedDateTime> datetime_member(PyFields& in, std::string_view key, const PyValue& v) {
    auto r = parse_datetime_value(v);
    if (auto* p = std::get_if<ParsedDateTime>(&r)) return *p;
    in.add(datetime_field_issue(key, v, r));
    return std::nullopt;
}

}  // namespace

bool activity_is_active(const TopicActivityOut& row, WallTime now) {
    return row.published && (!row.starts_at || now >= *row.starts_at) && (!row.ends_at || now <= *row.ends_at);
}

TopicActivityOut topic_activity_out(TopicActivityOut row, WallTime now) {
    row.is_active = activity_is_active(row, now);
    return row;
}

TopicActivityCreateIn TopicActivityCreateIn::read(PyFields& in) {
    TopicActivityCreateIn out;
    out.title = in.text("title").value_or("");
    out.description = in.opt_text("description");
    out.tag = in.text("tag").value_or("");
    out.reward_points = in.integer_or("reward_points", 20);
    // A member that is present but unreadable leaves its slot at the default and adds an issue.
    // The missing issue is added only for an object body, because without one there are no members
    // to miss.
    for (auto [key, slot] : {std::pair{"starts_at", &out.starts_at}, std::pair{"ends_at", &out.ends_at}}) {
        if (const PyValue* v = in.member(key)) {
            if (auto p = datetime_member(in, key, *v)) *slot = *p;
        } else if (in.is_object()) {
            in.add(in.missing(key));
        }
    }
    return out;
}

TopicActivityUpdateIn TopicActivityUpdateIn::read(PyFields& in) {
    TopicActivityUpdateIn out;
    out.title = in.opt_text("title");
    out.description = in.opt_text("description");
    out.tag = in.opt_text("tag");
    if (auto p = in.opt_integer("reward_points")) out.reward_points = *p;
    // Null counts as not sent, so a stored bound can be replaced here but not cleared.
    for (auto [key, slot] : {std::pair{"starts_at", &out.starts_at}, std::pair{"ends_at", &out.ends_at}})
        if (const PyValue* v = in.member(key); v && !v->is_null()) *slot = datetime_member(in, key, *v);
    if (const PyValue* v = in.member("published"); v && !v->is_null()) out.published = admin_flag(in, "published", *v);
    return out;
}

// The filter is pasted into the SQL as it stands: a clause must begin with a space and hold no
// placeholder of its own, as limit is the only value bound.
Task<std::vector<TopicActivityOut>> load_topic_activities(Process& state, std::string_view filter, int limit) {
    auto items = co_await state.pool.fetch_all<TopicActivityOut>(
        "SELECT " + std::string(kColumns) + " FROM topic_activities" + std::string(filter) +
            " ORDER BY starts_at DESC, id DESC LIMIT ?",
        limit);
    // One reading of the clock serves the whole list, so two rows with the same bounds cannot
    // differ in is_active.
    auto now = now_cst(state.clock);
    for (auto& a : items) a = topic_activity_out(std::move(a), now);
    // Stable, so both groups keep the newest-start order of the query: future A, running B, ended
    // C, running D becomes B, D, A, C. The limit has already been applied, so a running activity
    // beyond it does not appear.
    std::stable_partition(items.begin(), items.end(), [](const auto& a) { return a.is_active; });
    co_return items;
}

Task<TopicActivityList> list_topic_activities(Process& state) {
    auto items = co_await load_topic_activities(state, "", 100);
    co_return TopicActivityList{std::move(items)};
}

Task<TopicActivityOut> create_topic_activity(Process& state, TopicActivityCreateIn in) {
    // All checks run before the insert, and the first to fail decides the error answered.
    auto title = checked_title(in.title);
    auto tag = checked_tag(in.tag);
    check_order(in.starts_at, in.ends_at);
    check_points(in.reward_points);
    std::optional<std::string> description;
    if (in.description) description = clip_activity_description(*in.description);
    // A new activity is published at once. The cast of reward_points is exact because check_points
    // has limited it to 0 to 1000.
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
        // An AppError goes on to the caller. Any other exception is logged and leaves loaded
        // empty, which the next check answers as not found.
        try {
            loaded = co_await load(tx, activity, true);
        } catch (const AppError&) {
            throw;
        } catch (const std::exception& e) {
            logger().error("loading activity {} failed: {}", activity.value, e.what());
        }
        if (!loaded) throw not_found("活动不存在");
        // Edits go into a copy, so the loaded row stays unchanged for the comparison that decides
        // whether to write.
        auto row = *loaded;
        if (in.title) row.title = checked_title(*in.title);
        // Blank text clears the description, since clipping turns it into null; a null member
        // leaves it as it was.
        if (in.description) row.description = clip_activity_description(*in.description);
        if (in.tag) row.tag = checked_tag(*in.tag);
        if (in.reward_points) {
            check_points(*in.reward_points);
            row.reward_points = static_cast<std::int64_t>(*in.reward_points);
        }
        // A bound that was not sent is taken from the stored row, so moving only the start past
        // the stored end is refused. With either bound absent on both sides there is no order to
        // check.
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
        // An edit that changes nothing skips the UPDATE but still commits, which ends the row
        // lock.
        if (changed)
            co_await tx.execute(
                "UPDATE topic_activities SET title = ?, description = ?, tag = ?, reward_points = ?, starts_at = ?, "
                "ends_at = ?, published = ? WHERE id = ?",
                row.title, row.description, row.tag, static_cast<std::int32_t>(row.reward_points), row.starts_at,
                row.ends_at, row.published ? 1 : 0, activity);
        co_await tx.commit();
    }
    // Read after the commit and outside the transaction's scope, so the answer carries the values
    // as stored.
    auto row = co_await load(state.pool, activity, false);
    if (!row) throw internal_error(kInternalMessage);
    co_return topic_activity_out(std::move(*row), now_cst(state.clock));
}

}  // namespace pagelark::services::community
