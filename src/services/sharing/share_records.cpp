/*
 * Keeps the share record of a note and answers both its owner and the people who open its link.
 * The owner's calls check that the note is theirs, change note_shares, mostly inside a
 * transaction, then read the row again after the commit, so the answer carries what the database
 * stored. Public access goes through resolve_share_token, which turns a token into a share and its
 * note, and shared_text, which picks the frozen or the live text. A snapshot is a copy of title,
 * tags and content in the share row itself. Making a share public can also earn an activity
 * reward, tried once the settings are committed.
 */
#include "services/sharing/share_records.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>

#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "db/update_sets.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/users.hpp"
#include "services/sharing/prerendered.hpp"
#include "services/sharing/share_points.hpp"
#include "services/sharing/share_text.hpp"

namespace pagelark::services::sharing {
namespace {

namespace bj = boost::json;

// The values apply_share_settings accepts, compared exactly, so "Essay" is refused.
// create_note_share writes 'essay' as a literal in its INSERT, so renaming that entry means
// changing both.
constexpr std::array<std::string_view, 3> kShareCategories{"essay", "tutorial", "template"};

// The condition goes into the SQL as it stands, so pass fixed text with ? marks and bind the
// values separately. It may carry a LIMIT or FOR UPDATE tail as well.
std::string share_select(std::string_view where) {
    return fmt::format("SELECT {} FROM note_shares WHERE {}", kNoteShareColumns, where);
}

// Keeps at most the first 16 characters of the random token. resolve_share_token finds the share
// by this value alone, so whoever holds it can open the share until it expires.
std::string new_share_token() { return random_token_urlsafe().substr(0, 16); }

// The note's text as it will be frozen into the snapshot columns, already cut to length.
struct Snapshot {
    std::string title, tags, content;
};

// Title and tags are cut to 200 and 255 characters, while content is kept whole. Null content
// becomes an empty string, not null, because shared_text ignores a snapshot whose content is null:
// without this, freezing an empty note would go on showing the live one.
Snapshot snapshot_of(const db::NoteRow& note) {
    return {first_chars(note.title, 200), note.tags ? first_chars(*note.tags, 255) : std::string(),
            note.content.value_or(std::string())};
}

// Runs on the executor it is given, so inside a transaction the copy is committed or dropped with
// the other settings. It leaves use_snapshot alone; the caller sets that flag.
Task<void> fill_snapshot(db::Executor& ex, ShareId share, const Snapshot& s) {
    co_await ex.execute(
        "UPDATE note_shares SET snapshot_title = ?, snapshot_tags = ?, snapshot_content = ?, snapshot_at = NOW() "
        "WHERE id = ?",
        s.title, s.tags, s.content, share);
}

struct Activity {
    std::int64_t id = 0;
    std::string title;
    std::int32_t reward_points = 0;
};
PAGELARK_RECORD(Activity, id, title, reward_points)

struct OwnerNames {
    std::optional<std::string> nickname;
    std::optional<std::string> username;
};
PAGELARK_RECORD(OwnerNames, nickname, username)

// The topic-activity reward of a public share; failures only withhold it.
Task<std::optional<ActivityReward>> activity_reward(Process& state, CallerId caller, const NoteShareRow& share,
                                const db::NoteRow& note) {
    // Without tags there is nothing to match, and the IN list below would be empty, which is not
    // valid SQL.
    auto tags = split_note_tags(note.tags);
    if (tags.empty()) co_return std::nullopt;
    std::string sql = "SELECT id, title, reward_points FROM topic_activities WHERE published = 1 AND tag IN (";
    db::Params params;
    sql += db::placeholders(tags.size());
    for (const auto& v : tags) params.emplace_back(v);
    // The bound values must follow the order of the marks: the tags first, then the same time
    // twice, so two tags bind four values. A null start or end leaves that side of the period
    // open. When several activities match, the lowest id wins.
    sql += ") AND (starts_at IS NULL OR starts_at <= ?) AND (ends_at IS NULL OR ends_at >= ?) ORDER BY id ASC LIMIT 1";
    auto now = now_cst(state.clock);
    params.emplace_back(now);
    params.emplace_back(now);
    std::optional<Activity> activity;
    try {
        // The settings are already committed when this runs, so a failed lookup is treated as no
        // matching activity rather than as a failed request.
        activity = co_await state.pool.fetch_optional<Activity>(sql, std::move(params));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!activity) co_return std::nullopt;
    // An activity with a reward of zero or less pays 20; one set to 5 pays 5.
    std::int32_t amount = activity->reward_points > 0 ? activity->reward_points : 20;
    // The reason carries the activity id, for example "activity:7", which ties the grant to the
    // activity and not just to the share. When the grant returns false, no notification is sent
    // and no reward is shown.
    auto reason = fmt::format("activity:{}", activity->id);
    bool granted = co_await grant_points_once(state, caller, amount, reason, ShareId{share.id},
                                              fmt::format("话题活动「{}」参与奖励", activity->title),
                                              /*any_share=*/true);
    if (!granted) co_return std::nullopt;
    invalidate_user_cache(state, caller);
    NotificationIn n;
    n.user = caller;
    n.type = "activity_reward";
    n.title = fmt::format("话题活动「{}」参与成功", activity->title);
    n.body = "带话题标签的公开分享已收录，奖励已入账";
    n.link = "plaza:share:" + share.token;
    n.points = amount;
    co_await upsert_notification(state, std::move(n));
    // The title may be moved out here because both messages built from it are finished.
    co_return ActivityReward{activity->id, amount, std::move(activity->title)};
}

}  // namespace

// Null snapshot content drops the whole snapshot, while a null snapshot title or tags falls back
// to the live note for that field alone. The final flag tells view_share which timestamp belongs
// to the text.
SharedText shared_text(const NoteShareRow& share, const db::NoteRow& note) {
    if (share.use_snapshot && share.snapshot_content) {
        return {share.snapshot_title.value_or(note.title),
                share.snapshot_tags ? *share.snapshot_tags : note.tags.value_or(std::string()),
                *share.snapshot_content, true};
    }
    return {note.title, note.tags.value_or(std::string()), note.content.value_or(std::string()), false};
}

// Does not look at the note itself, so a share of a deleted note is still found. Callers that must
// refuse such a note run require_owned_note first.
Task<std::optional<NoteShareRow>> fetch_note_share(Process& state, CallerId owner, NoteId note) {
    co_return co_await state.pool.fetch_optional<NoteShareRow>(
        share_select("note_id = ? AND owner_id = ? LIMIT 1"), note, owner);
}

// Checks neither owner nor expiry, so it suits re-reading a share that was already resolved, as
// save_shared_note does.
Task<std::optional<NoteShareRow>> fetch_share_by_id(Process& state, ShareId share) {
    co_return co_await state.pool.fetch_optional<NoteShareRow>(share_select("id = ? LIMIT 1"), share);
}

Task<std::string> sharer_name(Process& state, UserId owner) {
    auto names = co_await state.pool.fetch_optional<OwnerNames>(
        "SELECT nickname, username FROM users WHERE id = ? LIMIT 1", owner);
    co_return names ? db::display_name(names->nickname, names->username) : std::string("用户");
}

// Ownership and deletion are tested in one query, so a missing note, a deleted one and somebody
// else's all give the same answer.
Task<db::NoteRow> require_owned_note(Process& state, CallerId caller, NoteId note) {
    auto row = co_await state.pool.fetch_optional<db::NoteRow>(
        fmt::format("SELECT {} FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1",
                    db::kNoteColumns),
        note, caller);
    if (!row) throw not_found("笔记未找到");
    co_return std::move(*row);
}

// is_public plays no part here: a share that is not public still opens for whoever has the token.
// Expiry is judged by the database clock, the same one apply_share_settings uses to set it.
Task<std::pair<NoteShareRow, db::NoteRow>> resolve_share_token(Process& state, std::string_view token) {
    auto share = co_await state.pool.fetch_optional<NoteShareRow>(
        share_select("token = ? AND (expires_at IS NULL OR expires_at > NOW()) LIMIT 1"), token);
    if (!share) {
        // Drops the expiry condition and runs after a miss, just to tell an expired link from one
        // that does not exist.
        auto any = co_await state.pool.fetch_optional<std::int64_t>("SELECT id FROM note_shares WHERE token = ? LIMIT 1",
                                                                    token);
        if (any) throw not_found("分享链接已超过有效期，作者可重新设置后再分享");
        throw not_found("分享链接不存在或已被取消");
    }
    // Deleting a note leaves its share row in place, so the note is checked on each access. If
    // deleted_at is cleared again, the same link works as before.
    auto note = co_await state.pool.fetch_optional<db::NoteRow>(
        fmt::format("SELECT {} FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", db::kNoteColumns),
        share->note_id);
    if (!note) throw not_found("原笔记已被删除或仍在回收站中");
    co_return std::pair{std::move(*share), std::move(*note)};
}

// ShareOut is filled by position, so the values must stay in the order of its members. The value
// before the reward marks a stale snapshot: one taken at 10:00 is stale if the note changed at
// 10:05, but not if both times are equal, either is missing or snapshots are off.
ShareOut share_out(const NoteShareRow& share, const db::NoteRow& note, std::optional<ActivityReward> activity_reward) {
    return ShareOut{true,
                    share.token,
                    share.created_at,
                    share.view_count,
                    share.is_public,
                    share.like_count,
                    share.save_count,
                    share.category,
                    share.expires_at,
                    share.use_snapshot,
                    share.snapshot_at,
                    share.use_snapshot && share.snapshot_at && note.updated_at && *share.snapshot_at < *note.updated_at,
                    std::move(activity_reward)};
}

// The ownership check comes first so that a foreign note gives 404, while the caller's own
// unshared note gives an empty result.
Task<std::optional<ShareOut>> get_note_share(Process& state, CallerId caller, NoteId note_id) {
    auto note = co_await require_owned_note(state, caller, note_id);
    auto share = co_await fetch_note_share(state, caller, note_id);
    if (!share) co_return std::nullopt;
    co_return share_out(*share, note);
}

// Calling this again for a shared note returns the existing share with its token and settings
// unchanged; just the prerendered data is replaced, and only when the request brings some that
// survives normalizing.
Task<CreatedShare> create_note_share(Process& state, CallerId caller, NoteId note, ShareCreateIn in) {
    auto cleaned = normalize_prerendered(in.prerendered);
    std::optional<NoteShareRow> share;
    {
        // The note row's lock keeps two first shares of one note apart.
        auto tx = co_await state.pool.begin();
        // The lock has to come before the share lookup: a second request then waits here and finds
        // the row the first one committed, instead of inserting another.
        auto locked = co_await tx.fetch_optional<std::int64_t>(
            "SELECT id FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL FOR UPDATE", note, caller);
        if (!locked) throw not_found("笔记未找到");
        share = co_await tx.fetch_optional<NoteShareRow>(share_select("note_id = ? AND owner_id = ? LIMIT 1"),
                                                         note, caller);
        if (share) {
            if (cleaned)
                co_await tx.execute("UPDATE note_shares SET prerendered = ? WHERE id = ?", *cleaned, share->id);
        } else {
            // A new share starts non-public, without a snapshot and with its counters at zero.
            // expires_at is not listed, so it takes the column's default.
            co_await tx.execute(
                "INSERT INTO note_shares (token, note_id, owner_id, view_count, is_public, like_count, is_featured, "
                "save_count, category, use_snapshot, prerendered, created_at) VALUES (?, ?, ?, 0, 0, 0, 0, 0, "
                "'essay', 0, ?, NOW())",
                new_share_token(), note, caller, cleaned);
        }
        co_await tx.commit();
    }
    // Reads the row back for values the database made, such as created_at. If it has vanished
    // meanwhile, a share that existed before is answered from the copy read under the lock, and a
    // newly inserted one ends in an error.
    auto fresh = co_await fetch_note_share(state, caller, note);
    if (fresh) {
        share = std::move(fresh);
    } else if (!share) {
        throw internal_error("分享记录写入失败");
    }
    co_return CreatedShare{std::nullopt,       share->category,    share->created_at,
                           share->expires_at,  share->is_public,   share->save_count,
                           share->snapshot_at, share->token,       share->use_snapshot};
}

// Each field left out of the body keeps its stored value. The body is validated before the
// database is touched, and all column changes happen in one transaction.
Task<ShareOut> apply_share_settings(Process& state, CallerId caller, NoteId path_note, ShareUpdateIn body) {
    // This tests presence, not value: is_public = false counts as a setting, and so does
    // refresh_snapshot = false, although that one changes nothing.
    if (!body.is_public && !body.category && !body.expires_days && !body.use_snapshot && !body.refresh_snapshot &&
        !body.prerendered)
        throw bad_request("至少提供 is_public、category、expires_days、use_snapshot、refresh_snapshot 或 prerendered 之一");
    if (body.category &&
        std::find(kShareCategories.begin(), kShareCategories.end(), *body.category) == kShareCategories.end())
        throw bad_request("未知的内容分类");
    if (body.expires_days && (*body.expires_days < 0 || *body.expires_days > 3650))
        throw bad_request("有效期需在 0~3650 天之间（0 表示长期有效）");
    auto note = co_await require_owned_note(state, caller, path_note);
    auto cleaned = normalize_prerendered(body.prerendered);
    NoteShareRow share;
    {
        auto tx = co_await state.pool.begin();
        // FOR UPDATE makes two settings requests for one share run one after the other, so the
        // use_snapshot value read here still holds when it is used below.
        auto row = co_await tx.fetch_optional<NoteShareRow>(
            share_select("note_id = ? AND owner_id = ? LIMIT 1 FOR UPDATE"), path_note, caller);
        if (!row) throw not_found("该笔记尚未分享");
        share = std::move(*row);
        // Collects the plain columns into one UPDATE. It is skipped when empty, since a SET
        // without columns is not valid SQL, and the id is added last to match the mark in WHERE.
        db::UpdateSets sets;
        if (cleaned) sets.add("prerendered", *cleaned);
        if (body.is_public) sets.add("is_public", *body.is_public ? 1 : 0);
        if (body.category) sets.add("category", *body.category);
        if (!sets.empty()) {
            sets.params.emplace_back(share.id);
            co_await tx.execute("UPDATE note_shares SET " + sets.sql + " WHERE id = ?", std::move(sets.params));
        }
        // The period counts from now and does not extend the old one: sending 7 three days into a
        // 7-day share makes it end on day 10. Zero removes the limit.
        if (body.expires_days) {
            if (*body.expires_days == 0)
                co_await tx.execute("UPDATE note_shares SET expires_at = NULL WHERE id = ?", share.id);
            else
                co_await tx.execute("UPDATE note_shares SET expires_at = NOW() + INTERVAL ? DAY WHERE id = ?",
                                    *body.expires_days, share.id);
        }
        auto snap = snapshot_of(note);
        // Switching on takes a new snapshot even if one was already on. Switching off clears all
        // four columns, so no old text is left behind.
        if (body.use_snapshot) {
            co_await tx.execute("UPDATE note_shares SET use_snapshot = ? WHERE id = ?", *body.use_snapshot ? 1 : 0,
                                share.id);
            if (*body.use_snapshot)
                co_await fill_snapshot(tx, ShareId{share.id}, snap);
            else
                co_await tx.execute(
                    "UPDATE note_shares SET snapshot_title = NULL, snapshot_tags = NULL, snapshot_content = NULL, "
                    "snapshot_at = NULL WHERE id = ?",
                    share.id);
        }
        // share still holds the value from before this request, so a value in the body takes
        // precedence. A refresh while snapshots are off does nothing.
        bool snapshot_on = body.use_snapshot ? *body.use_snapshot : share.use_snapshot;
        if (body.refresh_snapshot.value_or(false) && snapshot_on) co_await fill_snapshot(tx, ShareId{share.id}, snap);
        co_await tx.commit();
    }
    // The row in share predates the updates above, and both the reward and the answer need the new
    // values.
    if (auto fresh = co_await fetch_note_share(state, caller, path_note)) share = std::move(*fresh);
    std::optional<ActivityReward> reward;
    // Tried whenever the body says true, even if the share was public already; grant_points_once
    // decides whether anything is paid.
    if (body.is_public.value_or(false)) reward = co_await activity_reward(state, caller, share, note);
    co_return share_out(share, note, std::move(reward));
}

// Likes and share go in one transaction, so a failure cannot leave one without the other. Sharing
// the note again draws a new token, so the cancelled link does not come back.
Task<void> delete_note_share(Process& state, CallerId caller, NoteId note) {
    co_await require_owned_note(state, caller, note);
    auto share = co_await fetch_note_share(state, caller, note);
    if (!share) throw not_found("该笔记尚未分享");
    auto tx = co_await state.pool.begin();
    co_await tx.execute("DELETE FROM note_share_likes WHERE share_id = ?", share->id);
    co_await tx.execute("DELETE FROM note_shares WHERE id = ?", share->id);
    co_await tx.commit();
}

Task<ShareView> view_share(Process& state, std::string_view client_ip, std::string_view token, ShareViewQuery query) {
    const bool preview = query.preview.value_or(false);
    // Comes before the token lookup, so requests with unknown tokens use up the allowance of their
    // address too.
    check_rate_limit(*state.rate_limiter, address_limit_key("shareview", client_ip), 60, 60);
    auto [share, note] = co_await resolve_share_token(state, token);
    auto sharer = co_await sharer_name(state, UserId{share.owner_id});
    // The database does the addition, so simultaneous views are not lost. share keeps the old
    // number, which is why the answer adds one itself: a stored 41 is reported as 42, or as 41 for
    // a preview.
    if (!preview) co_await state.pool.execute("UPDATE note_shares SET view_count = view_count + 1 WHERE id = ?", share.id);
    auto shown = shared_text(share, note);
    // Shows the time the snapshot was taken when its text is shown, and otherwise the time the
    // share was created.
    db::OptTime time = shown.from_snapshot && share.snapshot_at ? share.snapshot_at : share.created_at;
    co_return ShareView{tag_upload_links_with_share(shown.content, share.token),
                        time,
                        stored_prerendered_for_view(share.prerendered),
                        std::move(sharer),
                        std::move(shown.tags),
                        std::move(shown.title),
                        std::string(token),
                        static_cast<std::int64_t>(share.view_count) + (preview ? 0 : 1)};
}

}  // namespace pagelark::services::sharing
