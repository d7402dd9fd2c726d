/*
 * Builds one digest row per ISO week and lists the stored ones. A build takes the current time
 * once, derives the week from it, gathers up to five shares and ten resolved feedbacks, turns them
 * into a JSON text and writes that under the week's key. Building again in the same week replaces
 * title and payload but never withdraws a publication. The row is then read back, so a build
 * answers in the same shape as the list.
 */
#include "services/community/digests.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"

namespace pagelark::services::community {
namespace {

using namespace std::chrono;

// Shared by the list and by the read-back after a build, since both decode into WeeklyDigestOut; a
// column added there has to be added here too. The COALESCE turns a null flag into 0 because the
// field it fills is a plain bool.
constexpr std::string_view kDigestColumns =
    "id, week_key, title, CAST(payload AS CHAR) AS payload, COALESCE(published, 0) AS published, published_at, "
    "mail_result, created_at";


// The title may be null in its column, and both names are null when the LEFT JOIN finds no owner,
// hence the optionals; the counts and the flag are coalesced in the SQL instead.
struct DigestShareRow {
    std::int64_t id = 0;
    std::string token;
    std::optional<std::string> title, nickname, username;
    std::int64_t like_count = 0, view_count = 0;
    bool is_featured = false;
};
PAGELARK_RECORD(DigestShareRow, id, token, title, nickname, username, like_count, view_count, is_featured)

// The digest's stored payload (the Python dialect's spaced text).
struct DigestShareItem {
    std::string token, title, sharer;
    std::int64_t like_count = 0, view_count = 0;
    bool is_featured = false;
};
PAGELARK_RECORD(DigestShareItem, token, title, sharer, like_count, view_count, is_featured)

struct DigestFeedbackRow {
    std::int64_t id = 0;
    std::optional<std::string> content, category;
    std::int64_t like_count = 0;
};
PAGELARK_RECORD(DigestFeedbackRow, id, content, category, like_count)

struct DigestFeedbackItem {
    std::int64_t id = 0;
    std::string content;
    std::optional<std::string> category;
    std::int64_t like_count = 0;
};
PAGELARK_RECORD(DigestFeedbackItem, id, content, category, like_count)

struct DigestPayload {
    std::vector<DigestShareItem> top_shares;
    std::vector<DigestFeedbackItem> top_feedbacks;
    std::string week_start;
    WallTime generated_at;
};
PAGELARK_RECORD(DigestPayload, top_shares, top_feedbacks, week_start, generated_at)

struct StoredDigest {
    // Just what a rebuild needs to know of the existing row: which id to update, and whether it
    // already carries a publication flag and time.
    std::int64_t id = 0;
    std::int64_t published = 0;
    db::OptTime published_at;
};
PAGELARK_RECORD(StoredDigest, id, published, published_at)

std::string date_text(sys_days d) {
    year_month_day ymd{d};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// Looks only at the environment and makes no connection. A variable that is unset, empty or not
// valid UTF-8 counts as missing, and one missing variable is enough for false.
bool is_smtp_configured() {
    for (const char* name : {"SMTP_HOST", "SMTP_USER", "SMTP_PASSWORD"}) {
        const char* v = std::getenv(name);
        if (!v || !*v || !utf8::is_valid(v)) return false;
    }
    return true;
}

// `condition` and `order` are pasted into the SQL as they stand, so they must start with a space
// (the condition with " AND") and carry values only as ? marks matched, in order, by `params`. The
// inner join drops shares whose note is gone or soft-deleted, while the left join keeps shares
// without an owner.
Task<std::vector<DigestShareRow>> query_digest_shares(Process& state, std::string condition, std::string order,
                                                     int limit, db::Params params) {
    co_return co_await state.pool.fetch_all<DigestShareRow>(
        "SELECT ns.id, ns.token, n.title, u.nickname, u.username, COALESCE(ns.like_count, 0) AS like_count, "
        "COALESCE(ns.view_count, 0) AS view_count, COALESCE(ns.is_featured, 0) AS is_featured FROM note_shares ns "
        "JOIN notes n ON n.id = "
        "ns.note_id LEFT JOIN users u ON u.id = ns.owner_id WHERE ns.is_public = 1 AND n.deleted_at IS NULL" +
            condition + order + " LIMIT " + std::to_string(limit),
        std::move(params));
}

// A null title and an empty one both get the placeholder, so the payload's title is never blank
// for those two cases.
DigestShareItem digest_share_item(const DigestShareRow& r) {
    return {r.token, !r.title || r.title->empty() ? std::string("无标题") : *r.title,
            db::display_name(r.nickname, r.username), r.like_count, r.view_count, r.is_featured};
}

}  // namespace

// The week belongs to the year that holds its Thursday, so both year and number are taken from
// that day. For Friday 2027-01-01 the Monday is 2026-12-28 and the Thursday 2026-12-31, which is
// 364 days after 1 January 2026; 364 / 7 + 1 gives week 53 of 2026.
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

// The zero padding matters beyond looks: the list sorts this key as text, and without it W10 would
// sort below W9.
std::string week_key(const IsoWeek& w) { return fmt::format("{}-W{:02}", w.year, w.week); }

Task<WeeklyDigests> list_weekly_digests(Process& state) {
    // The newest weeks come first, and weeks beyond the 30 latest rows are left out.
    auto rows = co_await state.pool.fetch_all<WeeklyDigestOut>(
        "SELECT " + std::string(kDigestColumns) + " FROM weekly_digests ORDER BY week_key DESC, id DESC LIMIT 30");
    auto recipients = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM users WHERE email IS NOT NULL AND COALESCE(email_verified, 0) = 1");
    WeeklyDigests out;
    out.items = std::move(rows);
    out.recipients = recipients;
    out.smtp_configured = is_smtp_configured();
    co_return out;
}

Task<WeeklyDigestOut> build_weekly_digest(Process& state, WeeklyDigestIn in) {
    const bool publish = in.publish;
    // The week, the payload's generated_at and a new published_at all come from this one reading,
    // so a build that runs across midnight on Sunday cannot mix two weeks.
    auto now = now_cst_secs(state.clock);
    auto today = sys_days{floor<days>(now.time_since_epoch())};
    auto week = iso_week_of(today);
    auto key = week_key(week);
    auto start = date_text(week.monday) + " 00:00:00";
    db::Params start_param;
    start_param.emplace_back(start);

    // Featured shares qualify whatever their age and sort ahead of this week's others, so five of
    // them fill the whole list.
    auto shares = co_await query_digest_shares(
        state, " AND (ns.created_at >= ? OR ns.is_featured = 1)",
        " ORDER BY ns.is_featured DESC, ns.like_count DESC, ns.view_count DESC", 5, std::move(start_param));
    // Tops the list up from public shares of any date. With two shares found, the second query
    // excludes those two ids and has a limit of 3. The extra rows go at the end, so the week's own
    // picks keep their places.
    if (shares.size() < 5) {
        std::string cond;
        db::Params ids;
        // With nothing to exclude the condition stays empty, because "NOT IN ()" is a syntax error
        // in MySQL.
        if (!shares.empty()) {
            cond = " AND ns.id NOT IN (" + db::placeholders(shares.size()) + ")";
            for (const auto& share : shares) ids.emplace_back(std::to_string(share.id));
        }
        auto more = co_await query_digest_shares(state, cond, " ORDER BY ns.like_count DESC, ns.view_count DESC",
                                                 static_cast<int>(5 - shares.size()), std::move(ids));
        for (auto& r : more) shares.push_back(std::move(r));
    }
    DigestPayload content;
    for (const auto& r : shares) content.top_shares.push_back(digest_share_item(r));

    // Feedback counts for the week by its reply time, or by its creation time when it has none,
    // which is why `start` is bound twice. COUNT(fl.user_id) skips the null row of the left join,
    // so feedback without likes counts 0 and not 1.
    auto feedback = co_await state.pool.fetch_all<DigestFeedbackRow>(
        "SELECT f.id, f.content, f.category, COUNT(fl.user_id) AS like_count FROM feedbacks f LEFT JOIN feedback_likes "
        "fl ON "
        "fl.feedback_id = f.id WHERE f.status = 'resolved' AND (f.replied_at >= ? OR (f.replied_at IS NULL AND "
        "f.created_at >= ?)) GROUP BY f.id ORDER BY COUNT(fl.user_id) DESC, f.id DESC LIMIT ?",
        start, start, 10);
    for (auto& r : feedback) {
        // Null content becomes an empty text. Trimming comes before the cut, so leading blanks do
        // not use up the 80 characters.
        std::string text = r.content.value_or("");
        content.top_feedbacks.push_back(
            {r.id, std::string(utf8::take_chars(utf8::trim(text, true), 80)), std::move(r.category), r.like_count});
    }
    content.week_start = date_text(week.monday);
    content.generated_at = now;
    auto payload = record_text<record_style::py_spaced>(content);
    auto title = fmt::format("Pagelark 共创周刊 · {} 年第 {} 期", week.year, week.week);

    // Captures by reference, which holds because the call below is awaited while this frame's
    // locals are alive. Publishing only moves forward: `publish` false leaves flag and time
    // untouched, and a published_at that is already set is kept. The parameters must be added in
    // the order in which their ? marks join the text.
    auto store_existing = [&](const StoredDigest& found) -> Task<void> {
        std::string sql = "UPDATE weekly_digests SET title = ?, payload = ?";
        db::Params params;
        params.emplace_back(title);
        params.emplace_back(payload);
        if (found.published == 0 && publish) sql += ", published = 1";
        if (publish && !found.published_at) {
            sql += ", published_at = ?";
            params.emplace_back(now);
        }
        sql += " WHERE id = ?";
        params.emplace_back(found.id);
        co_await state.pool.execute(sql, std::move(params));
    };
    constexpr std::string_view kFind =
        "SELECT id, COALESCE(published, 0) AS published, published_at FROM weekly_digests WHERE week_key = ?";
    // Another generation of this week may store its row first (a duplicate
    // key), or, right after the week's row was deleted, InnoDB may stop one of
    // the two inserts as a deadlock: either way the row is looked up again.
    constexpr int kAttempts = 3;
    // If the insert of attempt 1 hits a duplicate key, attempt 2 finds the other build's row and
    // updates it. Other database errors, and a failure of the third insert, go to the caller.
    for (int attempt = 1;; ++attempt) {
        if (auto found = co_await state.pool.fetch_optional<StoredDigest>(kFind, key)) {
            co_await store_existing(*found);
            break;
        }
        try {
            co_await state.pool.execute(
                "INSERT INTO weekly_digests (week_key, title, payload, published, published_at, created_at) VALUES "
                "(?, ?, ?, ?, ?, NOW())",
                key, title, payload, publish ? 1 : 0, publish ? std::optional<WallTime>(now) : std::nullopt);
            break;
        } catch (const db::DbError& e) {
            if ((e.code() != 1062 && e.code() != 1213) || attempt == kAttempts) throw;
        }
    }
    // Read back rather than assembled here, since created_at is set by the database and an update
    // may have kept an older published_at.
    co_return co_await state.pool.fetch_one<WeeklyDigestOut>(
        "SELECT " + std::string(kDigestColumns) + " FROM weekly_digests WHERE week_key = ?", key);
}

// The object check is separate from the parse check: a text such as [1] parses, yet is still
// answered as {}.
PyValue to_py(const StoredPayload& payload) {
    auto parsed = parse_py_json(payload.text.value_or(""));
    return parsed.ok() && parsed.value.is_obj() ? std::move(parsed.value) : PyValue::object();
}

}  // namespace pagelark::services::community
