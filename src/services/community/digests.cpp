#include "services/community/digests.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "core/py_json.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "state.hpp"

namespace pagelark::services::community {
namespace {

using namespace std::chrono;

constexpr std::string_view kDigestColumns =
    "id, week_key, title, CAST(payload AS CHAR), COALESCE(published, 0), published_at, mail_result, created_at";

std::string date_text(sys_days d) {
    year_month_day ymd{d};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::string write_weekly_digest_json(const db::Row& r) {
    std::string out = "{\"id\":" + std::to_string(r.get<std::int64_t>(std::size_t{0})) + ",\"week_key\":";
    write_json_string(r.get<std::string>(std::size_t{1}), out);
    out += ",\"title\":";
    write_json_string(r.get<std::string>(std::size_t{2}), out);
    out += ",\"payload\":";
    auto parsed = parse_py_json(r.get<std::optional<std::string>>(std::size_t{3}).value_or(""));
    if (parsed.ok() && parsed.value.is_obj())
        write_py_json(parsed.value, out, PyJsonStyle::Compact);
    else
        out += "{}";
    out += r.get<std::int64_t>(std::size_t{4}) != 0 ? ",\"published\":true" : ",\"published\":false";
    auto opt_text = [&](std::string_view key, const std::optional<std::string>& v) {
        out += ",\"";
        out += key;
        out += "\":";
        if (v)
            write_json_string(*v, out);
        else
            out += "null";
    };
    opt_text("published_at", db::format_opt_datetime(r.get<db::OptTime>(std::size_t{5})));
    opt_text("mail_result", r.get<std::optional<std::string>>(std::size_t{6}));
    opt_text("created_at", db::format_opt_datetime(r.get<db::OptTime>(std::size_t{7})));
    out += '}';
    return out;
}

bool is_smtp_configured() {
    for (const char* name : {"SMTP_HOST", "SMTP_USER", "SMTP_PASSWORD"}) {
        const char* v = std::getenv(name);
        if (!v || !*v || !utf8::is_valid(v)) return false;
    }
    return true;
}

Task<std::vector<db::Row>> query_digest_shares(AppState& state, std::string condition, std::string order, int limit,
                                               db::Params params) {
    co_return co_await state.pool.fetch_all(
        "SELECT ns.id, ns.token, n.title, u.nickname, u.username, COALESCE(ns.like_count, 0), "
        "COALESCE(ns.view_count, 0), COALESCE(ns.is_featured, 0) FROM note_shares ns JOIN notes n ON n.id = "
        "ns.note_id LEFT JOIN users u ON u.id = ns.owner_id WHERE ns.is_public = 1 AND n.deleted_at IS NULL" +
            condition + order + " LIMIT " + std::to_string(limit),
        std::move(params));
}

PyValue digest_share_item(const db::Row& r) {
    auto title = r.get<std::optional<std::string>>(std::size_t{2});
    return make_py_object({
        {"token", r.get<std::string>(std::size_t{1})},
        {"title", !title || title->empty() ? std::string("无标题") : *title},
        {"sharer", db::display_name(r.get<std::optional<std::string>>(std::size_t{3}),
                                    r.get<std::optional<std::string>>(std::size_t{4}))},
        {"like_count", r.get<std::int64_t>(std::size_t{5})},
        {"view_count", r.get<std::int64_t>(std::size_t{6})},
        {"is_featured", r.get<std::int64_t>(std::size_t{7}) != 0},
    });
}

}  // namespace

IsoWeek iso_week_of(sys_days day) {
    weekday wd{day};
    auto monday = day - days((wd.iso_encoding() - 1));
    auto thursday = monday + days(3);
    year_month_day ty{thursday};
    auto jan1 = sys_days{ty.year() / January / 1};
    IsoWeek w;
    w.year = static_cast<int>(ty.year());
    w.week = static_cast<unsigned>((thursday - jan1).count() / 7 + 1);
    w.monday = monday;
    return w;
}

std::string week_key(const IsoWeek& w) { return fmt::format("{}-W{:02}", w.year, w.week); }

Task<std::string> list_weekly_digests(AppState& state) {
    auto rows = co_await state.pool.fetch_all("SELECT " + std::string(kDigestColumns) +
                                              " FROM weekly_digests ORDER BY week_key DESC, id DESC LIMIT 30");
    auto recipients = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM users WHERE email IS NOT NULL AND COALESCE(email_verified, 0) = 1");
    std::string out = "{\"items\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += write_weekly_digest_json(rows[i]);
    }
    out += "],\"recipients\":" + std::to_string(recipients);
    out += is_smtp_configured() ? ",\"smtp_configured\":true}" : ",\"smtp_configured\":false}";
    co_return out;
}

Task<std::string> build_weekly_digest(AppState& state, bool publish) {
    auto now = now_cst_secs(state.clock);
    auto today = sys_days{floor<days>(now.time_since_epoch())};
    auto week = iso_week_of(today);
    auto key = week_key(week);
    auto start = date_text(week.monday) + " 00:00:00";
    db::Params start_param;
    start_param.emplace_back(start);

    auto shares = co_await query_digest_shares(
        state, " AND (ns.created_at >= ? OR ns.is_featured = 1)",
        " ORDER BY ns.is_featured DESC, ns.like_count DESC, ns.view_count DESC", 5, std::move(start_param));
    if (shares.size() < 5) {
        std::string cond;
        db::Params ids;
        if (!shares.empty()) {
            cond = " AND ns.id NOT IN (" + db::placeholders(shares.size()) + ")";
            for (const auto& share : shares) ids.emplace_back(std::to_string(share.get<std::int64_t>(std::size_t{0})));
        }
        auto more = co_await query_digest_shares(state, cond, " ORDER BY ns.like_count DESC, ns.view_count DESC",
                                                 static_cast<int>(5 - shares.size()), std::move(ids));
        for (auto& r : more) shares.push_back(std::move(r));
    }
    PyValue::Array share_items;
    for (const auto& r : shares) share_items.push_back(digest_share_item(r));

    auto feedback = co_await state.pool.fetch_all(
        "SELECT f.id, f.content, f.category, COUNT(fl.user_id) FROM feedbacks f LEFT JOIN feedback_likes fl ON "
        "fl.feedback_id = f.id WHERE f.status = 'resolved' AND (f.replied_at >= ? OR (f.replied_at IS NULL AND "
        "f.created_at >= ?)) GROUP BY f.id ORDER BY COUNT(fl.user_id) DESC, f.id DESC LIMIT ?",
        start, start, 10);
    PyValue::Array feedback_items;
    for (const auto& r : feedback) {
        auto content = r.get<std::optional<std::string>>(std::size_t{1}).value_or("");
        auto category = r.get<std::optional<std::string>>(std::size_t{2});
        feedback_items.push_back(make_py_object({
            {"id", r.get<std::int64_t>(std::size_t{0})},
            {"content", std::string(utf8::take_chars(utf8::trim(content, true), 80))},
            {"category", category ? PyValue(*category) : PyValue(nullptr)},
            {"like_count", r.get<std::int64_t>(std::size_t{3})},
        }));
    }
    auto payload = py_json_text(make_py_object({
                                    {"top_shares", PyValue(std::move(share_items))},
                                    {"top_feedbacks", PyValue(std::move(feedback_items))},
                                    {"week_start", date_text(week.monday)},
                                    {"generated_at", format_datetime(now)},
                                }),
                                PyJsonStyle::Spaced);
    auto title = fmt::format("Pagelark 共创周刊 · {} 年第 {} 期", week.year, week.week);

    auto store_existing = [&](const db::Row& found) -> Task<void> {
        std::string sql = "UPDATE weekly_digests SET title = ?, payload = ?";
        db::Params params;
        params.emplace_back(title);
        params.emplace_back(payload);
        if (found.get<std::int64_t>(std::size_t{1}) == 0 && publish) sql += ", published = 1";
        if (publish && !found.get<db::OptTime>(std::size_t{2})) {
            sql += ", published_at = ?";
            params.emplace_back(now);
        }
        sql += " WHERE id = ?";
        params.emplace_back(found.get<std::int64_t>(std::size_t{0}));
        co_await state.pool.execute(sql, std::move(params));
    };
    constexpr std::string_view kFind =
        "SELECT id, COALESCE(published, 0), published_at FROM weekly_digests WHERE week_key = ?";
    auto found = co_await state.pool.fetch_optional(kFind, key);
    if (found) {
        co_await store_existing(*found);
    } else {
        bool duplicate = false;
        try {
            co_await state.pool.execute(
                "INSERT INTO weekly_digests (week_key, title, payload, published, published_at, created_at) VALUES "
                "(?, ?, ?, ?, ?, NOW())",
                key, title, payload, publish ? 1 : 0, publish ? std::optional<WallTime>(now) : std::nullopt);
        } catch (const db::DbError& e) {
            // Another generation of this week stored its row first: refresh that one.
            if (e.code() != 1062) throw;
            duplicate = true;
        }
        if (duplicate) {
            auto again = co_await state.pool.fetch_optional(kFind, key);
            if (!again) throw internal_error(kInternalMessage);
            co_await store_existing(*again);
        }
    }
    auto row = co_await state.pool.fetch_one("SELECT " + std::string(kDigestColumns) +
                                             " FROM weekly_digests WHERE week_key = ?", key);
    co_return write_weekly_digest_json(row);
}

}  // namespace pagelark::services::community
