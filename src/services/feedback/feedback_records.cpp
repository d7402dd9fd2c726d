/*
 * Reads feedback items and shapes them for the answer, checks request bodies and settings, and
 * writes notifications. A row from load_feedback goes through build_feedback_out, which adds the
 * author's name and the likes, and feedback_item_out flattens the result into the answered record.
 * The counts, subtasks, references, merge data and release versions are not gathered on that path,
 * so they must be set on the FeedbackOut before it is flattened. A refused request body throws at
 * once, while a failed notification is only logged.
 */
#include "services/feedback/feedback_records.hpp"

#include <fmt/format.h>

#include <set>

#include "config.hpp"
#include "core/log.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"

namespace pagelark::services::feedback {
namespace {

constexpr std::string_view kNotObject = "Input should be a valid dictionary or object to extract fields from";


// Parameters after ";" are cut off and case is ignored: "Application/JSON; charset=utf-8" and
// "application/problem+json" pass, "text/json" does not.
bool is_json_content_type(std::string_view value) {
    auto semi = value.find(';');
    std::string media = utf8::to_lower_ascii(utf8::trim_ascii(value.substr(0, semi)));
    auto slash = media.find('/');
    if (slash == std::string::npos) return false;
    std::string_view type(media.data(), slash);
    std::string_view sub(media.data() + slash + 1, media.size() - slash - 1);
    return type == "application" && (sub == "json" || (sub.size() >= 5 && sub.ends_with("+json")));
}

bool is_visible_ascii_or_tab(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

spdlog::logger& logger() { return log::get("pagelark_backend::routers::feedback"); }

}  // namespace

std::optional<std::string_view> delivery_summary(const SubtaskCounts& c) noexcept {
    if (c.total <= 0) return std::nullopt;
    // The order of the checks decides: 3 done of 3 is "delivered", 1 of 3 is "partial" even when
    // the other two are verifying, and "verifying" needs none done. An item without subtasks has
    // no summary.
    if (c.done >= c.total) return "delivered";
    if (c.done > 0) return "partial";
    if (c.verifying > 0) return "verifying";
    return std::nullopt;
}

bool is_upload_path(std::string_view s) {
    constexpr std::string_view kPrefix = "/uploads/";
    if (!s.starts_with(kPrefix) || s.size() == kPrefix.size()) return false;
    // A further "/" or a "?" is outside the set, so "/uploads/a/b.png" and "/uploads/a.png?x=1"
    // are both refused.
    for (char c : s.substr(kPrefix.size())) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> parse_image_urls(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    auto parsed = parse_py_json(*text);
    if (!parsed || !parsed.value.is_arr()) return out;
    for (const auto& v : parsed.value.as_arr())
        if (v.is_str()) out.push_back(v.as_str());
    return out;
}

FeedbackOut feedback_row_to_out(FeedbackRow row, std::string username, std::int64_t like_count, bool liked_by_me,
                                bool points_awarded) {
    // Fields not set here keep their defaults: no merge data, zero counts, empty lists.
    FeedbackOut f;
    f.row = std::move(row);
    f.username = std::move(username);
    f.like_count = like_count;
    f.liked_by_me = liked_by_me;
    f.points_awarded = points_awarded;
    return f;
}

FeedbackBrief feedback_brief(std::int64_t id, std::string content, std::string status) {
    if (status.empty()) status = "pending";
    return {id, std::move(content), std::move(status)};
}

FeedbackItemOut feedback_item_out(const FeedbackOut& f) {
    const auto& r = f.row;
    auto delivery = delivery_summary(f.counts);
    // The values are matched to the fields by position, so this list must follow the declaration
    // order of FeedbackItemOut. Neighbours of one type, such as the three counts, would swap
    // without a compile error. An empty category or status is answered as "suggestion" or
    // "pending"; the row itself is left as it was.
    return FeedbackItemOut{r.id,
                           r.user_id,
                           f.username,
                           r.content,
                           parse_image_urls(r.image_urls),
                           r.env_info,
                           r.category.empty() ? std::string("suggestion") : r.category,
                           r.status.empty() ? std::string("pending") : r.status,
                           r.admin_reply,
                           r.replied_at,
                           r.pinned,
                           f.like_count,
                           f.liked_by_me,
                           f.points_awarded,
                           r.roadmap_stage,
                           r.roadmap_note,
                           r.roadmap_updated_at,
                           r.merged_into_id,
                           r.merged_at,
                           f.merged_into,
                           f.merged_sources,
                           f.counts.total,
                           f.counts.done,
                           f.counts.verifying,
                           delivery ? std::optional<std::string>(*delivery) : std::nullopt,
                           f.subtasks,
                           f.refs,
                           f.release_versions,
                           r.created_at};
}

// ---- request reading --------------------------------------------------

PyValue BoardBody::document(const PyBodyText& body) {
    if (body.bytes.empty()) throw unprocessable("Field required");
    // A Content-Type with control or non-ASCII characters is treated like a missing one: the media
    // type is not checked and the body is parsed as JSON.
    if (body.content_type && is_visible_ascii_or_tab(*body.content_type)) {
        if (!is_json_content_type(*body.content_type)) throw unprocessable(kNotObject);
    }
    auto parsed = parse_py_json(body.bytes);
    if (!parsed) throw unprocessable("JSON decode error");
    // Well-formed JSON of another kind, such as [1] or "x", gets the same message as a wrong media
    // type.
    if (!parsed.value.is_obj()) throw unprocessable(kNotObject);
    return std::move(parsed.value);
}

// An id too large or too small for 64 bits becomes 9223372036854775807 instead of being cut to its
// low bits, which could name some other item.
std::int64_t board_id_value(Int128 v) noexcept { return fit_i64(v).value_or(kIdOutOfRange); }

// The limit counts characters, not bytes, so a multi-byte character is not split. Empty text
// becomes nullopt, so callers see it as absent.
std::optional<std::string> clip_optional_text(std::string_view text, std::size_t max) {
    auto cut = utf8::take_chars(text, max);
    if (cut.empty()) return std::nullopt;
    return std::string(cut);
}

namespace {

// Takes one optional sign and then only digits: " +5 " gives 5, while "-", "1_000" and "5.0" give
// nullopt.
std::optional<std::int64_t> strict_env_int(std::string_view raw) {
    std::string_view s = utf8::trim(raw);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned __int128 acc = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        acc = acc * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the sum stays far below the 128-bit limit however long the
        // text is. 2^63 itself passes because it is valid with a minus sign; the check after the
        // loop refuses it without one.
        if (acc > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
    }
    if (!neg && acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    // Negated in 128 bits, since 2^63 has no positive 64-bit form: "-9223372036854775808" must not
    // overflow on the way.
    return neg ? static_cast<std::int64_t>(-static_cast<__int128>(acc)) : static_cast<std::int64_t>(acc);
}

}  // namespace

std::int64_t feedback_create_hourly_limit(std::optional<std::string_view> raw) {
    std::int64_t v = raw ? strict_env_int(*raw).value_or(100) : 100;
    // The lowest limit is 1, so "0" and "-5" both give 1, whereas unreadable text such as "abc"
    // gives 100.
    return v < 1 ? 1 : v;
}

std::int32_t feedback_adopt_points(std::optional<std::string_view> raw) {
    // Unlike the hourly limit there is no lower bound of 1: "0" gives 0 and "-3" gives -3, while
    // "3000000000" does not fit and gives 10.
    std::int64_t v = raw ? strict_env_int(*raw).value_or(10) : 10;
    // Outside 32 bits the default: a wrapped amount would be a wrong reward.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return 10;
    return static_cast<std::int32_t>(v);
}

// ---- reads and notifications -------------------------------------------

Task<std::optional<FeedbackRow>> load_feedback(Process& state, FeedbackId item) {
    // kFeedbackColumns prefixes each column with "f.", so the table must keep the alias f here.
    co_return co_await state.pool.fetch_optional<FeedbackRow>(
        "SELECT " + std::string(kFeedbackColumns) + " FROM feedbacks f WHERE f.id = ? LIMIT 1", item);
}

Task<std::string> author_display_name(Process& state, UserId user) {
    auto row = co_await state.pool.fetch_optional("SELECT nickname, username FROM users WHERE id = ? LIMIT 1", user);
    // With no such user the item still gets a name, this general word for "user".
    if (!row) co_return "用户";
    co_return db::display_name(row->get<std::optional<std::string>>("nickname"),
                               row->get<std::optional<std::string>>("username"));
}

Task<FeedbackOut> build_feedback_out(Process& state, CallerId viewer, FeedbackRow row) {
    auto name = co_await author_display_name(state, UserId{row.user_id});
    auto count = co_await state.pool.fetch_one("SELECT COUNT(*) AS n FROM feedback_likes WHERE feedback_id = ?", row.id);
    auto liked = co_await state.pool.fetch_optional(
        "SELECT 1 AS x FROM feedback_likes WHERE feedback_id = ? AND user_id = ? LIMIT 1", row.id, viewer);
    auto n = count.get<std::int64_t>(std::size_t{0});
    // The row is moved only here, after the queries above have used its user_id and id. The last
    // argument leaves points_awarded false; a caller that knows better sets it afterwards.
    co_return feedback_row_to_out(std::move(row), std::move(name), n, liked.has_value(), false);
}

Task<std::map<std::int64_t, SubtaskCounts>> load_subtask_counts(Process& state, const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, SubtaskCounts> out;
    // An empty list would produce "IN ()", which MySQL refuses as a syntax error.
    if (ids.empty()) co_return out;
    std::string sql = "SELECT feedback_id, status, COUNT(*) AS n FROM feedback_subtasks WHERE feedback_id IN (";
    db::Params params;
    sql += db::placeholders(ids.size());
    for (const auto& v : ids) params.emplace_back(v);
    sql += ") GROUP BY feedback_id, status";
    auto rows = co_await state.pool.fetch_all(sql, std::move(params));
    for (const auto& r : rows) {
        // There is one row per item and status, so the parts are summed: rows (7, "done", 2) and
        // (7, "verifying", 1) give item 7 total 3, done 2, verifying 1. Other statuses, NULL
        // included, count only in the total. An item without subtasks gets no entry, so look ids
        // up with find rather than at.
        auto& c = out[r.get<std::int64_t>(std::size_t{0})];
        auto status = r.get<std::optional<std::string>>(std::size_t{1}).value_or("");
        auto n = r.get<std::int64_t>(std::size_t{2});
        c.total += n;
        if (status == "done") c.done += n;
        if (status == "verifying") c.verifying += n;
    }
    co_return out;
}

std::string feedback_link(std::int64_t id) { return "feedback:" + std::to_string(id); }

Task<void> upsert_feedback_notification(Process& state, FeedbackNotice n) {
    // Nobody is notified of their own action; a notice without an actor is still written.
    if (n.actor && n.actor->value == n.user.value) co_return;
    std::string title(utf8::take_chars(n.title, 160));
    std::optional<std::string> link;
    // Cut before the lookup below, so that the link searched for is the same text the insert
    // stores.
    if (n.link) link = std::string(utf8::take_chars(*n.link, 200));
    std::optional<std::string> failure;
    try {
        bool refreshed = false;
        if (n.refresh_unread) {
            // "<=>" is MySQL's NULL-safe equality: a notice without actor or link can match an
            // earlier one, which "=" would never do. Only unread rows qualify, so a notice the
            // user has read is not altered and a new one is inserted.
            auto row = co_await state.pool.fetch_optional(
                "SELECT id FROM notifications WHERE user_id = ? AND `type` = ? AND actor_id <=> ? AND link <=> ? AND "
                "is_read = 0 ORDER BY id DESC LIMIT 1",
                n.user, n.type, n.actor, link);
            if (row) {
                // Only title, body and points are replaced; the row keeps its mentioned flag and
                // its created_at.
                co_await state.pool.execute("UPDATE notifications SET title = ?, body = ?, points = ? WHERE id = ?",
                                            title, n.body, n.points, row->get<std::int64_t>(std::size_t{0}));
                refreshed = true;
            }
        }
        if (!refreshed) {
            co_await state.pool.execute(
                "INSERT INTO notifications (user_id, `type`, actor_id, title, body, link, points, mentioned, is_read, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, NOW())",
                n.user, n.type, n.actor, title, n.body, link, n.points, n.mentioned);
        }
    } catch (const AppError& e) {
        failure = app_error_to_string(e);
    } catch (const std::exception& e) {
        failure = app_error_to_string(db_error_to_internal(e));
    }
    if (failure) logger().warn("feedback notification (type {}) not written: {}", n.type, *failure);
}

}  // namespace pagelark::services::feedback
