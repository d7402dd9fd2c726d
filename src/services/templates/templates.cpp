/*
 * Serves note templates: it builds plain-text excerpts and the featured list, counts uses, reads
 * the request bodies, and records uses and featuring. Uses are stored under prefixed ids, and the
 * featured list finds its counts by rebuilding "share:" plus the token. Featuring locks the share,
 * pays the owner at most one reward through the points ledger and commits; only then does it try
 * to send a notice, whose failure leaves the featuring in place. The text helpers cut and count by
 * character, so a multi-byte character is not split.
 */
#include "services/templates/templates.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "extractors/json_body.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"

namespace pagelark::services {
namespace {

// Counted in characters, without the ellipsis that a cut excerpt gets on top.
constexpr std::size_t kExcerptChars = 120;

// Each `mark` to the nearest following `mark`: the span becomes one space,
// or with keep_inner the text between the marks.
std::string strip_marked(std::string_view s, std::string_view mark, bool keep_inner) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = s.find(mark, pos);
        // Without an opening mark, `close` becomes npos too, so one test ends the loop for both a
        // missing and an unclosed mark.
        std::size_t close = open == std::string_view::npos ? open : s.find(mark, open + mark.size());
        if (close == std::string_view::npos) break;
        out.append(s, pos, open - pos);
        if (keep_inner) out.append(s, open + mark.size(), close - open - mark.size());
        else out += ' ';
        // Going on behind the closing mark keeps it from opening the next pair.
        pos = close + mark.size();
    }
    // The rest is copied as it is, including a mark that found no partner.
    out.append(s.substr(pos));
    return out;
}

// Steps 3 and 4: "![alt](target)" becomes a space, "[text](target)" its
// text. A start that fails at a "]" fails for every start before that "]"
// too, and one without a later "]" or ")" ends the scan, so the text is read
// once.
std::string strip_links(std::string_view s, bool images) {
    std::string out;
    std::size_t pos = 0;   // copied up to here
    std::size_t scan = 0;  // next candidate start
    while (scan < s.size()) {
        std::size_t start = images ? s.find("![", scan) : s.find('[', scan);
        if (start == std::string_view::npos) break;
        std::size_t bracket = images ? start + 1 : start;
        std::size_t close = s.find(']', bracket + 1);
        if (close == std::string_view::npos) break;
        // Only `scan` moves on; `pos` stays, so the skipped text is still copied later. "[x]
        // [y](u)" gives "[x] y".
        if (close + 1 >= s.size() || s[close + 1] != '(') {
            scan = close + 1;
            continue;
        }
        std::size_t paren = s.find(')', close + 2);
        if (paren == std::string_view::npos) break;
        out.append(s, pos, start - pos);
        if (images)
            out += ' ';
        else
            out.append(s, bracket + 1, close - bracket - 1);
        pos = scan = paren + 1;
    }
    out.append(s.substr(pos));
    return out;
}

bool is_mark(char c) { return c == '#' || c == '>' || c == '*' || c == '_' || c == '~' || c == '|'; }

// Steps 5 and 6: runs of marks, then runs of white space, become one space.
std::string fold_marks_and_space(std::string_view s) {
    // Going byte by byte is fine here: the marks are ASCII, and no byte of a multi-byte UTF-8
    // character equals one.
    std::string marks;
    for (std::size_t i = 0; i < s.size();) {
        if (is_mark(s[i])) {
            while (i < s.size() && is_mark(s[i])) ++i;
            marks += ' ';
        } else {
            marks += s[i++];
        }
    }
    // This pass has to follow the first, since the spaces left by marks join the white space
    // around them: "## Hi **you**" ends as " Hi you ". It decodes whole characters because white
    // space can be multi-byte.
    std::string out;
    for (std::size_t i = 0; i < marks.size();) {
        char32_t cp;
        std::size_t n = utf8::next_char(marks, i, cp);
        if (utf8::is_white_space(cp)) {
            while (i < marks.size()) {
                n = utf8::next_char(marks, i, cp);
                if (!utf8::is_white_space(cp)) break;
                i += n;
            }
            out += ' ';
        } else {
            out.append(marks, i, n);
            i += n;
        }
    }
    return out;
}

// One row of the query in featured_templates, with the fields in the order of its columns. The
// user fields are null when the owner has no row in users.
struct FeaturedTemplateRow {
    std::string token;
    std::int64_t owner_id = 0;
    db::OptTime created_at;
    db::OptTime featured_at;
    std::int64_t view_count = 0;
    std::int64_t like_count = 0;
    std::optional<std::string> title, content, tags, nickname, username, avatar_url;
};
PAGELARK_RECORD(FeaturedTemplateRow, token, owner_id, created_at, featured_at, view_count, like_count, title, content,
                tags, nickname, username, avatar_url)

std::vector<std::string> split_white_space(std::string_view s) {
    // Runs of white space and those at the ends yield no empty parts: " a  b " gives "a" and "b".
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8::next_char(s, i, cp);
        if (utf8::is_white_space(cp)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is emptied before the next part
            // is collected.
            cur.clear();
        } else {
            cur.append(s, i, n);
        }
        i += n;
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

// The order of the steps matters. Fences go before single backticks, which would otherwise pair up
// inside a fence mark. Images go before links, or "![alt](target)" would match as a link and leave
// "!alt". Missing content gives "".
std::string markdown_excerpt(std::optional<std::string_view> content) {
    // Step 1: a fenced block becomes one space; step 2: "`x`" keeps x.
    std::string text = strip_marked(content.value_or(""), "```", false);
    text = strip_marked(text, "`", true);
    text = strip_links(text, true);
    text = strip_links(text, false);
    text = fold_marks_and_space(text);
    std::string_view trimmed = utf8::trim(text);
    if (utf8::char_count(trimmed) <= kExcerptChars) return std::string(trimmed);
    // The second trim removes a space that the cut may leave at the end, so the ellipsis follows
    // the text directly. 120 characters pass whole; 121 are cut to 120 or fewer, plus the
    // ellipsis.
    std::string out(utf8::trim(utf8::take_chars(trimmed, kExcerptChars)));
    out += "…";
    return out;
}

// The nickname comes first, then the username, then a fixed label; empty counts as missing. A
// username of exactly 11 characters has its middle four hidden: "abcdefghijk" becomes
// "abc****hijk".
std::string sharer_display_name(const std::optional<std::string>& nickname, const std::optional<std::string>& username) {
    if (nickname && !nickname->empty()) return *nickname;
    if (username && !username->empty()) {
        if (utf8::char_count(*username) != 11) return *username;
        std::string_view head = utf8::take_chars(*username, 3);
        std::string_view all = *username;
        // The byte length of the first seven characters is where the visible tail begins.
        std::string_view first7 = utf8::take_chars(all, 7);
        return std::string(head) + "****" + std::string(all.substr(first7.size()));
    }
    return "用户";
}

// Gives the default of 20 for missing, empty or malformed text. " 30 " and "+30" give 30, "-5"
// gives -5, and "5x" gives 20.
std::int64_t parse_featured_points(const char* text) noexcept {
    constexpr std::int64_t kDefault = 20;
    if (!text) return kDefault;
    std::string_view s = utf8::trim(text);
    // std::from_chars takes no leading plus, so one is removed here; a second one is refused
    // below.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return kDefault;
    std::string_view digits = s.front() == '-' ? s.substr(1) : s;
    if (digits.empty()) return kDefault;
    for (char c : digits)
        if (c < '0' || c > '9') return kDefault;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // All characters are digits by now, so this catches a number too large for 64 bits, which also
    // falls back to the default.
    if (ec != std::errc() || p != s.data() + s.size()) return kDefault;
    return v;
}

// The environment is read on the first call only; a changed setting needs a restart.
std::int64_t template_featured_points() {
    static const std::int64_t value = parse_featured_points(std::getenv("TEMPLATE_FEATURED_POINTS"));
    return value;
}

Task<std::vector<std::pair<std::string, std::int64_t>>> count_template_usage(
    Process& state, std::optional<std::vector<std::string>> ids) {
    using Rows = std::vector<std::tuple<std::string, std::int64_t>>;
    // No list means count every template, while an empty list means count none and runs no query,
    // as "IN ()" would not be valid SQL. Ids without a use are absent from the result, not listed
    // with 0.
    Rows rows;
    if (!ids) {
        rows = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
            "SELECT template_id, COUNT(*) FROM template_usage GROUP BY template_id");
    } else if (!ids->empty()) {
        db::Params params;
        // One parameter for each placeholder in the IN list.
        for (auto& id : *ids) params.emplace_back(id);
        rows = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
            "SELECT template_id, COUNT(*) FROM template_usage WHERE template_id IN (" + db::placeholders(ids->size()) +
                ") GROUP BY template_id",
            params);
    }
    std::vector<std::pair<std::string, std::int64_t>> out;
    out.reserve(rows.size());
    for (auto& [id, n] : rows) out.emplace_back(std::move(id), n);
    co_return out;
}

Task<TemplateStats> template_stats(Process& state) {
    TemplateStats out{PyValue::object()};
    for (auto& [id, n] : co_await count_template_usage(state, std::nullopt))
        out.counts.append(std::move(id), PyValue(n));
    co_return out;
}

Task<FeaturedTemplates> featured_templates(Process& state) {
    // The inner join leaves out shares whose note row is gone; the left join keeps those whose
    // owner is gone. The share id settles equal featured_at times, so the order is fixed.
    auto rows = co_await state.pool.fetch_all<FeaturedTemplateRow>(
        "SELECT ns.token, ns.owner_id, ns.created_at, ns.featured_at, ns.view_count, ns.like_count, n.title, n.content, "
        "n.tags, u.nickname, u.username, u.avatar_url FROM note_shares ns JOIN notes n ON n.id = ns.note_id LEFT JOIN "
        "users u ON u.id = ns.owner_id WHERE ns.is_featured = 1 AND ns.is_public = 1 AND n.deleted_at IS NULL ORDER BY "
        "ns.featured_at DESC, ns.id DESC LIMIT ?",
        50);
    FeaturedTemplates out;
    if (rows.empty()) co_return out;
    std::vector<std::string> ids;
    // ids[i] belongs to rows[i]. The ids are built before the loop below moves the tokens out of
    // the rows.
    for (const auto& r : rows) ids.push_back("share:" + r.token);
    auto counts = co_await count_template_usage(state, ids);
    // The counts come in no set order and lack unused templates, so they are looked up by id and
    // default to 0.
    std::unordered_map<std::string, std::int64_t> by_id(counts.begin(), counts.end());

    out.items.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        auto it = by_id.find(ids[i]);
        // An untitled note gets a fixed label, and a share without a featured_at shows its
        // creation time.
        out.items.push_back(FeaturedTemplateOut{
            std::move(r.token), r.title && !r.title->empty() ? *r.title : std::string("未命名模板"),
            markdown_excerpt(r.content ? std::optional<std::string_view>(*r.content) : std::nullopt),
            split_white_space(r.tags.value_or("")), sharer_display_name(r.nickname, r.username), r.owner_id,
            std::move(r.avatar_url), r.like_count, r.view_count, r.featured_at ? r.featured_at : r.created_at,
            it == by_id.end() ? 0 : it->second});
    }
    co_return out;
}

// ---- bodies

PyValue TemplateBody::document(const PyBodyText& body) {
    auto parsed = parse_object_body(body.content_type, body.bytes);
    // A body error holding a list of issues is raised as a refusal under this body's rules; any
    // other is raised as the application error it carries.
    if (auto* err = std::get_if<BodyError>(&parsed)) {
        if (const auto* issues = err->issues()) throw py_refusal(*issues, kRules);
        throw *err->app();
    }
    return std::move(std::get<PyValue>(parsed));
}

namespace {
// A member that must be given and not null: "missing" otherwise.
const PyValue* required_member(PyFields& in, std::string_view name) {
    // The issue is recorded, not thrown, so the caller goes on and the remaining members are
    // checked as well.
    const PyValue* v = in.member(name);
    if (!v || v->is_null()) {
        in.add(in.missing(name));
        return nullptr;
    }
    return v;
}
}  // namespace

TemplateUseIn TemplateUseIn::read(PyFields& in) {
    TemplateUseIn out;
    // The text check runs only for a given value, so a missing id is not reported a second time.
    // The empty id left in that case is a filler; the issue in `in` is what counts.
    if (required_member(in, "template_id")) out.template_id = in.text("template_id", {2, 80}).value_or("");
    out.source = in.text_or("source", "center", {0, 16});
    return out;
}

TemplateFeatureIn TemplateFeatureIn::read(PyFields& in) {
    TemplateFeatureIn out;
    // A missing flag leaves an issue in `in`; the false in the result must not be taken as a
    // request to end the featuring.
    if (required_member(in, "featured")) out.featured = in.opt_bool("featured").value_or(false);
    return out;
}

// ---- routes

void check_template_use_rate(Process& state, std::string_view client_ip) {
    // The limit key is made from the client address, not from the caller's account.
    state.rate_limiter->check(address_limit_key("tpluse", client_ip), 30, 60);
}

// `in` is taken by value, so the coroutine owns the texts that `source` and `id` refer to while
// the insert is awaited.
Task<void> record_template_use(Process& state, CallerId caller, TemplateUseIn in) {
    const std::string& source = in.source;
    std::string_view id = utf8::trim(in.template_id);
    // Only the prefix is tested; whether such a template exists is not looked up. The trimmed id
    // is what gets stored, so " share:x" counts for "share:x".
    bool known = id.starts_with("builtin:") || id.starts_with("bundle:") || id.starts_with("share:") ||
                 id.starts_with("note-");
    if (!known || utf8::char_count(id) > 80) throw not_found("未知的模板标识");
    co_await state.pool.execute(
        "INSERT INTO template_usage (template_id, user_id, source, created_at) VALUES (?, ?, ?, NOW())", id, caller,
        source);
}

Task<FeatureOut> feature_template(Process& state, std::string token, TemplateFeatureIn in) {
    const bool featured = in.featured;
    // Read before the transaction starts, so unknown or non-public shares are refused without
    // taking a lock.
    auto share = co_await state.pool.fetch_optional<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, db::OptTime>>(
        "SELECT id, note_id, owner_id, is_public, featured_at FROM note_shares WHERE token = ? LIMIT 1", token);
    if (!share) throw not_found("分享不存在或已取消");
    auto [share_id, note_id, owner_id, is_public, stored_at] = *share;
    if (is_public != 1) throw conflict("该分享未在广场公开，先让它回到广场再收录");
    // One amount for ledger, balance and answer, within the ledger's 32-bit column.
    const std::int64_t amount = std::clamp<std::int64_t>(template_featured_points(), std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max());

    FeatureOut result{token, featured, std::nullopt, false, 0};
    auto tx = co_await state.pool.begin();
    // The share row lock makes the once-only check and the reward one step.
    co_await tx.fetch_optional<std::int64_t>("SELECT id FROM note_shares WHERE id = ? FOR UPDATE", share_id);
    // Ending the featuring clears only the flag. featured_at and the ledger entry stay, the answer
    // carries the stored time, and no notice is sent.
    if (!featured) {
        co_await tx.execute("UPDATE note_shares SET is_featured = 0 WHERE id = ?", share_id);
        co_await tx.commit();
        result.featured_at = db::format_opt_datetime(stored_at);
        co_return result;
    }
    // One value goes into both the column and the answer, so the two agree.
    WallTime now = now_cst_secs(state.clock);
    // The ledger itself remembers the payment: a share that is taken out and featured again finds
    // its row and earns nothing more. The count must come after the lock, or two requests at once
    // could both see 0.
    auto rewards = co_await tx.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM point_logs WHERE reason = 'template_featured' AND share_id = ?", share_id);
    if (rewards == 0) {
        co_await tx.execute(
            "INSERT INTO point_logs (user_id, amount, reason, share_id, note, created_at) VALUES (?, ?, "
            "'template_featured', ?, ?, NOW())",
            owner_id, amount, share_id, "模板收录精选：" + token);
        // COALESCE lets an owner whose balance is still null start from 0. The ledger row and the
        // balance change commit together or not at all.
        co_await tx.execute("UPDATE users SET points = COALESCE(points, 0) + ?, updated_at = NOW() WHERE id = ?", amount,
                            owner_id);
        result.rewarded = true;
        result.reward_points = amount;
    }
    // Featuring again renews featured_at, which moves the share to the front of the featured list.
    co_await tx.execute("UPDATE note_shares SET is_featured = 1, featured_at = ? WHERE id = ?", now, share_id);
    // Everything after this point is outside the transaction and goes through the pool, so a
    // failing notice cannot undo the reward.
    co_await tx.commit();
    result.featured_at = format_datetime(now);

    std::optional<std::string> body;
    try {
        auto title = co_await state.pool.fetch_optional<std::optional<std::string>>("SELECT title FROM notes WHERE id = ?",
                                                                                    note_id);
        // The outer optional tells whether the note was found, the inner one whether its title is
        // not null.
        if (title && *title) {
            std::string_view t = utf8::trim(**title);
            if (!t.empty()) body = std::string(utf8::take_chars(t, 80));
        }
    } catch (const std::exception&) {
        // The notice goes out without a body.
    }
    try {
        std::string link = std::string(utf8::take_chars("plaza:share:" + token, 200));
        std::optional<std::int64_t> points;
        // Points stay null in the notice unless this very call paid the reward.
        if (result.rewarded) points = amount;
        co_await state.pool.execute(
            "INSERT INTO notifications (user_id, `type`, actor_id, title, body, link, points, mentioned, is_read, "
            "created_at) VALUES (?, ?, NULL, ?, ?, ?, ?, 0, 0, NOW())",
            owner_id, "template_featured", "你的分享被官方收录为精选模板", body, link, points);
    } catch (const std::exception& e) {
        // The featuring stands; the missing notice is only logged.
        AppError err = db_error_to_internal(e);
        log::get("pagelark_backend::routers::templates")
            .warn("featured-template notification not written: {}", app_error_to_string(err));
    }
    co_return result;
}

}  // namespace pagelark::services
