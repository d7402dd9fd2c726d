/*
 * Answers the signed-in user's points pages: the balance, the paged point log and the invite
 * summary. Each handler signs the caller in first, then runs its queries with that user's id and
 * builds the JSON by hand, with keys appended in alphabetical order. The balance and log handlers
 * only read; the invite handler also creates and stores an invite code on the first visit. The
 * routes are added to a router the caller owns.
 */
#include "routers/points.hpp"

#include <charconv>
#include <limits>

#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/query.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/login_sessions.hpp"
#include "services/accounts/points.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
using services::json_answer;

// An absent value becomes an empty PyValue, so the key stays in the answer instead of being
// dropped.
PyValue opt_text(const std::optional<std::string>& v) { return v ? PyValue(*v) : PyValue(); }

// One row of point_logs. The optional members are the columns read as nullable.
struct PointLogRow {
    std::int64_t id = 0;
    std::int32_t amount = 0;
    std::string reason;
    std::optional<std::int64_t> feedback_id;
    std::optional<std::string> plugin_id;
    std::optional<std::string> note;
    db::OptTime created_at;
    // Columns are fetched by name, so their order in the SELECT is free, but each name used here
    // must be selected.
    static PointLogRow from_row(const db::Row& r) {
        return PointLogRow{r.get<std::int64_t>("id"),
                           r.get<std::int32_t>("amount"),
                           r.get<std::string>("reason"),
                           r.get<std::optional<std::int64_t>>("feedback_id"),
                           r.get<std::optional<std::string>>("plugin_id"),
                           r.get<std::optional<std::string>>("note"),
                           r.get<db::OptTime>("created_at")};
    }
};

// The framework's query refusal.
[[noreturn]] void query_error(std::string_view what) {
    throw RejectResponse(Response::text("Failed to deserialize query string: " + std::string(what), 400));
}

// Returns nullopt only when the key is absent, which lets callers apply a default. A key that is
// present but empty, not a number, out of range or repeated is refused with a 400. The whole
// string is scanned, so "page=1&page=2" is caught as a duplicate.
std::optional<std::int64_t> query_i64(std::string_view query, std::string_view key) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        std::size_t amp = query.find('&', start);
        std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string k = decode_url_component(pair.substr(0, eq));
            if (k == key) {
                if (found) query_error("duplicate field `" + std::string(key) + "`");
                found = eq == std::string_view::npos ? std::string() : decode_url_component(pair.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    if (!found) return std::nullopt;
    std::string_view s = *found;
    if (s.empty()) query_error("cannot parse integer from empty string");
    // Only one sign is skipped, so "+-5" fails on the '-' in the digit check, and a lone "-" fails
    // as having no digits.
    std::string_view digits = s.front() == '+' || s.front() == '-' ? s.substr(1) : s;
    if (digits.empty()) query_error("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9') query_error("invalid digit found in string");
    std::int64_t v = 0;
    // std::from_chars does not accept a leading '+', so it is removed; a '-' stays and gives the
    // sign.
    if (s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range)
        query_error(s.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type");
    return v;
}

Task<Response> my_points_handler(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto balance =
        co_await s.pool.fetch_one<std::int32_t>("SELECT points FROM users WHERE id = ? LIMIT 1", auth.user.id);
    // Counts log entries, not points: two adopted feedbacks give 2 whatever amounts they earned.
    auto adopted = co_await s.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND reason = 'feedback_adopted'", auth.user.id);
    co_return json_answer(PyValue::object().append("adopted_count", PyValue(adopted)).append("balance", PyValue(balance)));
}

Task<Response> my_point_logs_handler(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    // The defaults apply only to absent parameters; an explicit page=0 reaches the range check and
    // is refused.
    std::int64_t page = query_i64(req.query, "page").value_or(1);
    std::int64_t page_size = query_i64(req.query, "page_size").value_or(20);
    if (page < 1 || page_size < 1 || page_size > 50)
        throw unprocessable("page 需 >= 1，page_size 需在 1~50 之间");
    // A huge page number must not overflow: any offset past the end is empty.
    __int128 offset128 = static_cast<__int128>(page - 1) * page_size;
    // Page 3 with 20 per page gives offset 40. The product is taken in 128 bits and capped at the
    // largest 64-bit value, which is still a valid OFFSET; the range check above keeps it from
    // being negative.
    auto offset = static_cast<std::int64_t>(
        std::min<__int128>(offset128, std::numeric_limits<std::int64_t>::max()));

    // Counts the user's whole log, not the page, so a page past the end still reports the true
    // total with empty items.
    auto total =
        co_await s.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", auth.user.id);
    // The id breaks ties between entries of the same time; without it, such rows could move
    // between pages from one request to the next.
    auto rows = co_await s.pool.fetch_all<PointLogRow>(
        "SELECT id, amount, reason, feedback_id, plugin_id, note, created_at FROM point_logs WHERE user_id = ? "
        "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
        auth.user.id, page_size, offset);
    PyValue items = PyValue::array();
    for (const auto& r : rows) {
        items.push(PyValue::object()
                       .append("amount", PyValue(r.amount))
                       .append("created_at", opt_text(db::format_opt_datetime(r.created_at)))
                       .append("feedback_id", r.feedback_id ? PyValue(*r.feedback_id) : PyValue())
                       .append("id", PyValue(r.id))
                       .append("note", opt_text(r.note))
                       .append("plugin_id", opt_text(r.plugin_id))
                       .append("reason", PyValue(r.reason))
                       .append("reason_label", PyValue(services::point_reason_label(r.reason))));
    }
    co_return json_answer(PyValue::object()
                              .append("items", std::move(items))
                              .append("page", PyValue(page))
                              .append("page_size", PyValue(page_size))
                              .append("total", PyValue(total)));
}

// Used before and after a code is stored. The outer row must exist; the inner optional covers a
// NULL column.
Task<std::optional<std::string>> read_invite_code(AppState& s, std::int64_t user_id) {
    co_return co_await s.pool.fetch_one<std::optional<std::string>>(
        "SELECT invite_code FROM users WHERE id = ? LIMIT 1", user_id);
}

// Returns the user's invite code, creating one if needed, with the invited friends and the points
// earned from them. A code, once stored, is kept: later visits skip the creation block.
Task<Response> my_invite_handler(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    const auto uid = auth.user.id;
    auto code = co_await read_invite_code(s, uid);
    // NULL and an empty string both count as having no code, matching the condition in the UPDATE
    // below.
    if (!code || code->empty()) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string candidate = services::generate_invite_code();
            auto taken = co_await s.pool.fetch_optional<std::int64_t>(
                "SELECT id FROM users WHERE invite_code = ? LIMIT 1", candidate);
            // A candidate in use costs one of the five attempts; the first free one is stored and
            // ends the loop.
            if (taken) continue;
            // A code that is shown must work, so a failed store is not passed over.
            co_await s.pool.execute(
                "UPDATE users SET invite_code = ?, updated_at = NOW() WHERE id = ? AND (invite_code IS NULL OR "
                "invite_code = '')",
                candidate, uid);
            break;
        }
        // Read back rather than taken from the candidate: if a parallel request stored a code
        // first, the guarded UPDATE matches no row and that earlier code is the one to show.
        code = co_await read_invite_code(s, uid);
        // The user row may just have changed, so the cached copy is dropped.
        invalidate_user_cache(s, uid);
        // Reached with no code when all five candidates were taken. Past this point the code is
        // set, which the dereference in the answer relies on.
        if (!code || code->empty()) throw internal_error("no free invite code could be stored");
    }

    auto invited = co_await s.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE invited_by = ?", uid);
    // SUM over no rows is NULL, so COALESCE turns it into 0. MySQL sums integers as DECIMAL, and
    // the cast brings the result back to an integer that fits the type read here.
    auto reward = co_await s.pool.fetch_one<std::int64_t>(
        "SELECT CAST(COALESCE(SUM(amount), 0) AS SIGNED) FROM point_logs WHERE user_id = ? AND reason = "
        "'invite_inviter'",
        uid);
    // At most the 50 newest friends are listed, while invited_count covers them all: with 60
    // invited, the answer says 60 and lists 50.
    auto friends =
        co_await s.pool.fetch_all<std::tuple<std::optional<std::string>, std::optional<std::string>, db::OptTime>>(
            "SELECT nickname, username, created_at FROM users WHERE invited_by = ? ORDER BY created_at DESC, id DESC "
            "LIMIT 50",
            uid);
    PyValue list = PyValue::array();
    for (const auto& [nickname, username, created] : friends) {
        list.push(PyValue::object()
                      .append("created_at", opt_text(db::format_opt_datetime(created)))
                      .append("name", PyValue(db::display_name(nickname, username))));
    }
    // The two reward amounts come from the current configuration, whereas total_reward sums what
    // was logged, so it need not equal count times reward.
    co_return json_answer(PyValue::object()
                              .append("friends", std::move(list))
                              .append("invite_code", PyValue(*code))
                              .append("invited_count", PyValue(invited))
                              .append("invitee_reward", PyValue(s.config.invite_reward_invitee_points))
                              .append("reward_per_invite", PyValue(s.config.invite_reward_inviter_points))
                              .append("total_reward", PyValue(reward)));
}

using HandlerFn = Task<Response> (*)(AppState&, Request&);

// The handler shares ownership of the state, because the task it returns holds only a reference to
// it.
http::Handler bind(std::shared_ptr<AppState> state, HandlerFn fn) {
    return [state = std::move(state), fn](Request& req) -> Task<Response> { return fn(*state, req); };
}

}  // namespace

// Each bind gets its own copy of the shared_ptr, so the routes keep the state alive independently
// of the caller.
void add_points_routes(http::Router& router, std::shared_ptr<AppState> state) {
    router.get("/api/points/me", bind(state, my_points_handler));
    router.get("/api/points/me/logs", bind(state, my_point_logs_handler));
    router.get("/api/points/me/invite", bind(state, my_invite_handler));
}

}  // namespace pagelark::routers
