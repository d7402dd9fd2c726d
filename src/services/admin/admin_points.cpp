/*
 * Serves the console's points pages: totals by reason, the list of users by balance, the filtered
 * ledger, and manual adjustments. Ledger reasons are stored as raw codes, and the constant tables
 * here turn them into labels, fold related codes into groups, and turn a group name back into a
 * ledger filter, so the tables have to agree with each other. An adjustment is first parsed and
 * bounded from the JSON body, then applied with its ledger row in one transaction, after which the
 * user's cached record is dropped. The group names shown in the overview are accepted as the
 * ledger's reason filter.
 */
#include "services/admin/admin_points.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <variant>

#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "services/accounts/users.hpp"
#include "services/admin/admin_list.hpp"

namespace pagelark::services::admin {

namespace {

struct Named {
    std::string_view code;
    std::string_view label;
};

constexpr std::array<Named, 7> kExactLabels = {{
    {"feedback_adopted", "反馈被采纳"},
    {"plugin_subscribe", "兑换插件"},
    {"signup", "注册赠送"},
    {"admin_adjust", "管理员调整"},
    {"invite_inviter", "邀请好友注册"},
    {"invite_invitee", "受邀注册奖励"},
    {"template_featured", "模板被收录精选"},
}};

struct Family {
    std::string_view prefix;  // what a reason of the group begins with
    std::string_view group;
    std::string_view group_label;
    std::string_view pattern;  // LIKE pattern of the ledger filter
};

// The pattern must select the same codes as the prefix, or a group's total in the overview would
// not match the ledger opened by its name.
constexpr std::array<Family, 6> kFamilies = {{
    {"activity:", "activity", "话题活动参与", "activity:%"},
    {"book_done:", "book_done", "读完一本书", "book_done:%"},
    {"vocab_checkin:", "vocab_checkin", "记单词打卡", "vocab_checkin:%"},
    {"like_m", "like_milestone", "分享获赞里程碑", "like_m%"},
    {"save_m", "save_milestone", "分享被保存里程碑", "save_m%"},
    {"follower_m", "follower_milestone", "粉丝里程碑", "follower_m%"},
}};

struct Milestone {
    std::string_view prefix;
    std::string_view before;  // the label up to the number
};
// These prefixes repeat the milestone families above; a new milestone needs an entry in both
// tables to get both a label and a group.
constexpr std::array<Milestone, 3> kMilestones = {{
    {"like_m", "分享获赞破 "},
    {"save_m", "分享被保存破 "},
    {"follower_m", "粉丝数破 "},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Checks the shape only, ten characters with dashes at the fifth and eighth places. "9999-99-99"
// passes.
bool is_date_shape(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!is_digit(s[i])) return false;
    return true;
}

// The text stops after the FROM clause so that a filter and the ordering can be appended. Spent
// points are negated to read as a positive figure, and a user without ledger rows gets 0 for both
// sums but a null last_change. A subscription without an expiry date counts as active.
constexpr std::string_view kHoldersBase =
    "SELECT u.id, u.username, u.nickname, u.email, u.points, "
    "CAST(COALESCE((SELECT SUM(amount) FROM point_logs p WHERE p.user_id = u.id AND p.amount > 0), 0) AS SIGNED) "
    "AS earned, "
    "CAST(COALESCE((SELECT -SUM(amount) FROM point_logs p WHERE p.user_id = u.id AND p.amount < 0), 0) AS SIGNED) "
    "AS spent, "
    "(SELECT COUNT(*) FROM user_plugins up WHERE up.user_id = u.id AND (up.expires_at IS NULL OR up.expires_at > "
    "CURRENT_TIMESTAMP)) AS subs_active, "
    "(SELECT MAX(created_at) FROM point_logs p WHERE p.user_id = u.id) AS last_change FROM users u";

Issue missing_issue(std::string_view field, const PyValue& body) {
    return body_field_issue(field, "missing", "Field required", body);
}

[[noreturn]] void refuse(Issue issue) { throw validation_issues({std::move(issue)}); }

// On return `raw` points at the member inside `body`, so the caller can quote the value in a later
// range issue; it is valid only while `body` lives. A missing or non-integer member throws, so
// `raw` is never null afterwards.
std::int64_t int_member(const PyValue& body, std::string_view field, const PyValue*& raw) {
    raw = py_object_get(body, field);
    if (raw == nullptr) refuse(missing_issue(field, body));
    auto parsed = validate_int_field(field, *raw);
    if (auto* issue = std::get_if<Issue>(&parsed)) refuse(*issue);
    Int128 v = std::get<Int128>(parsed);
    constexpr Int128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr Int128 hi = std::numeric_limits<std::int64_t>::max();
    // Clamping keeps huge numbers on the right side of the caller's range tests: 10^30 becomes the
    // largest 64-bit value and is still refused as an amount over 100000.
    return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

}  // namespace

// Tries exact codes, then codes with a colon, then milestones, and returns the code itself when
// nothing fits. "like_m100" gives "分享获赞破 100", while "like_mx" comes back unchanged because its
// tail is not a number.
std::string point_reason_label(std::string_view reason) {
    for (const auto& e : kExactLabels)
        if (reason == e.code) return std::string(e.label);
    if (auto colon = reason.find(':'); colon != std::string_view::npos) {
        std::string_view head = reason.substr(0, colon);
        std::string_view tail = reason.substr(colon + 1);
        if (!tail.empty()) {
            if (head == "activity") return "话题活动参与";
            if (head == "book_done") return "读完一本书";
            if (head == "vocab_checkin" && is_date_shape(tail)) return "记单词打卡";
        }
    }
    for (const auto& m : kMilestones) {
        if (reason.starts_with(m.prefix)) {
            std::string_view n = reason.substr(m.prefix.size());
            if (all_digits(n)) return std::string(m.before) + std::string(n);
        }
    }
    return std::string(reason);
}

// Looser than the label: only the prefix counts, so "like_mx" or a bare "activity:" still joins
// its group. A code outside the families is a group of its own.
std::string point_reason_group(std::string_view reason) {
    for (const auto& f : kFamilies)
        if (reason.starts_with(f.prefix)) return std::string(f.group);
    return std::string(reason);
}

// Takes a group name as made by point_reason_group, not a raw family code. The exact table covers
// the single-code groups, and an unknown group is shown as it is.
std::string point_reason_group_label(std::string_view group) {
    for (const auto& f : kFamilies)
        if (group == f.group) return std::string(f.group_label);
    for (const auto& e : kExactLabels)
        if (group == e.code) return std::string(e.label);
    return std::string(group);
}

// The returned view refers to the constant table, so it stays valid for the whole run of the
// program.
std::optional<std::string_view> point_reason_family_pattern(std::string_view name) {
    for (const auto& f : kFamilies)
        if (name == f.group) return f.pattern;
    return std::nullopt;
}

// Rows ("like_m10", 2, 20) and ("like_m50", 1, 50) fold into one group "like_milestone" with count
// 3 and amount 70. Groups are ordered by count, then amount, both descending; full ties keep the
// order in which they were first met. No rows give no groups.
std::vector<PointGroup> fold_point_groups(const std::vector<PointReasonRow>& rows) {
    std::vector<PointGroup> groups;
    for (const auto& r : rows) {
        std::string g = point_reason_group(r.reason);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const PointGroup& x) { return x.reason == g; });
        if (it == groups.end()) {
            groups.push_back({std::move(g), r.count, r.amount});
        } else {
            it->count += r.count;
            it->amount += r.amount;
        }
    }
    std::stable_sort(groups.begin(), groups.end(), [](const PointGroup& a, const PointGroup& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.amount > b.amount;
    });
    return groups;
}

// The totals and the reasons come from two separate statements outside a transaction, so a ledger
// row written in between can appear in the second and not the first.
Task<PointsOverviewOut> admin_points_overview(Process& state) {
    // Awaited outside the braces: GCC 12 mishandles an await inside an aggregate's initializer.
    auto counts = co_await state.pool.fetch_one<PointsCounts>(
        "SELECT (SELECT CAST(COALESCE(SUM(points), 0) AS SIGNED) FROM users) AS circulating, "
        "(SELECT COUNT(*) FROM users WHERE points > 0) AS holders, "
        "(SELECT CAST(COALESCE(SUM(amount), 0) AS SIGNED) FROM point_logs WHERE amount > 0) AS issued, "
        "(SELECT CAST(COALESCE(-SUM(amount), 0) AS SIGNED) FROM point_logs WHERE amount < 0) AS spent, "
        "(SELECT CAST(COALESCE(SUM(amount), 0) AS SIGNED) FROM point_logs WHERE created_at >= CURRENT_DATE) "
        "AS today_delta, "
        "(SELECT COUNT(*) FROM user_plugins WHERE expires_at IS NULL OR expires_at > CURRENT_TIMESTAMP) "
        "AS subs_active, "
        "(SELECT COUNT(*) FROM user_plugins) AS subs_total");
    PointsOverviewOut out{counts, {}};
    auto rows = co_await state.pool.fetch_all<PointReasonRow>(
        "SELECT reason, COUNT(*) AS count, CAST(COALESCE(SUM(amount), 0) AS SIGNED) AS amount FROM point_logs "
        "GROUP BY reason");
    for (auto& g : fold_point_groups(rows)) {
        // The label is made before the reason is moved into the answer.
        std::string label = point_reason_group_label(g.reason);
        out.by_reason.push_back({std::move(g.reason), std::move(label), g.count, g.amount});
    }
    co_return out;
}

Task<PointHolderPage> admin_points_users(Process& state, AdminSearchPageIn in) {
    auto holders = [](std::string_view filter) {
        // The id breaks ties between equal balances. Without it, users with the same points could
        // repeat or vanish from one page to the next.
        return std::string(kHoldersBase) + std::string(filter) + " ORDER BY u.points DESC, u.id ASC LIMIT ? OFFSET ?";
    };
    const AdminPageQuery query{"SELECT COUNT(*) FROM users u", holders, "u.username", "u.email"};
    auto found = co_await fetch_admin_page(state, query, in.page, in.search);
    co_return PointHolderPage{{found.total, in.page.page, in.page.page_size}, found.records<PointHolderOut>()};
}

// The argument is taken by value because the references below are used after the awaits, when a
// caller's temporary might be gone.
Task<PointLogPage> admin_point_logs(Process& state, AdminPointLogsIn in) {
    const auto& [page, page_size] = in.page;
    const auto& user = in.user;
    const auto& reason = in.reason;
    std::string where;
    db::Params params;
    // Only fixed condition text enters the SQL; values are bound in the same order as their
    // placeholders. User 7 with reason "signup" gives " WHERE p.user_id = ? AND p.reason = ?".
    auto add = [&](std::string_view cond, db::Param p) {
        where += where.empty() ? " WHERE " : " AND ";
        where += cond;
        params.push_back(std::move(p));
    };
    if (user && user->value != 0) add("p.user_id = ?", std::to_string(user->value));
    if (reason) {
        // A group name such as "like_milestone" selects its whole family, while a single code such
        // as "like_m100" is matched exactly.
        if (auto pattern = point_reason_family_pattern(*reason))
            add("p.reason LIKE ?", *pattern);
        else
            add("p.reason = ?", *reason);
    }
    // The count has to run before the limit and offset are added, since its SQL has placeholders
    // for the filter alone.
    auto total = co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM point_logs p" + where, params);
    params.emplace_back(page_size);
    // Page 3 with 20 rows a page skips 40. At the largest page and size the header allows, the
    // product is about 10^11, well within 64 bits.
    params.emplace_back((page - 1) * page_size);
    auto rows = co_await state.pool.fetch_all<PointLogRow>(
        "SELECT p.id, p.user_id, u.username, u.nickname, p.amount, p.reason, p.feedback_id, p.plugin_id, p.note, "
        "p.created_at FROM point_logs p LEFT JOIN users u ON u.id = p.user_id" +
            where + " ORDER BY p.created_at DESC, p.id DESC LIMIT ? OFFSET ?",
        std::move(params));
    std::vector<PointLogOut> items;
    items.reserve(rows.size());
    for (auto& r : rows) {
        // The left join keeps ledger rows whose user no longer exists. Their username is null and
        // stays null, with no display name made up for them.
        if (r.username) r.username = db::display_name(r.nickname, r.username);
        std::string label = point_reason_label(r.reason);
        items.push_back({std::move(r), std::move(label)});
    }
    co_return PointLogPage{{total, page, page_size}, std::move(items)};
}

// Members are checked in turn and the first failure throws, so an answer carries one issue at
// most. Zero passes here and is refused by admin_adjust_points.
AdjustPointsIn parse_adjust_points_body(const PyValue& body) {
    AdjustPointsIn in;
    const PyValue* raw = nullptr;
    in.user_id = UserId{int_member(body, "user_id", raw)};
    in.amount = int_member(body, "amount", raw);
    // `raw` now refers to the amount, as the second int_member call replaced the pointer to the
    // user id.
    if (in.amount > 100000)
        refuse(set_issue_ctx(body_field_issue("amount", "less_than_equal",
                                              "Input should be less than or equal to 100000", *raw),
                             "le", 100000));
    if (in.amount < -100000)
        refuse(set_issue_ctx(body_field_issue("amount", "greater_than_equal",
                                              "Input should be greater than or equal to -100000", *raw),
                             "ge", -100000));
    if (const PyValue* note = py_object_get(body, "note")) {
        const std::string* text = note->if_str();
        if (text == nullptr) refuse(body_field_issue("note", "string_type", "Input should be a valid string", *note));
        // The limit counts characters, not bytes, so 200 Chinese characters pass. It applies to
        // the text as sent, before any trimming.
        if (utf8::char_count(*text) > 200)
            refuse(check_str_length({PyValue("body"), PyValue("note")}, *text, 0, 200));
        in.note = *text;
    }
    return in;
}

// `in` is a reference used after several awaits, so the caller must keep it alive until the task
// finishes.
Task<AdjustPointsOut> admin_adjust_points(Process& state, const AdjustPointsIn& in) {
    if (in.amount == 0) throw bad_request("调整数额不能为 0");
    using NameRow = std::tuple<std::string, std::optional<std::string>>;
    // Read before the transaction because both the refusal below and the final message need the
    // name.
    auto names = co_await state.pool.fetch_optional<NameRow>(
        "SELECT username, nickname FROM users WHERE id = ? LIMIT 1", in.user_id);
    if (!names) throw not_found("用户不存在");
    std::string name = db::display_name(std::get<1>(*names), std::get<0>(*names));

    std::optional<std::string> note;
    if (in.note) {
        std::string_view t = utf8::trim(*in.note, true);
        // A note of white space alone is stored as NULL, the same as no note.
        if (!t.empty()) note = std::string(t);
    }
    // No balance change without its ledger row.
    auto tx = co_await state.pool.begin();
    // The balance test sits in the UPDATE itself, so two deductions at once cannot both pass on
    // the same old balance. With 50 points and an amount of -80 the sum is -30, no row matches,
    // and the request is refused before the ledger is touched.
    auto changed = co_await tx.execute("UPDATE users SET points = points + ? WHERE id = ? AND points + ? >= 0",
                                       in.amount, in.user_id, in.amount);
    if (changed.rows_affected == 0) throw bad_request(name + " 当前积分不足，扣减后会变成负数");
    co_await tx.execute(
        "INSERT INTO point_logs (user_id, amount, reason, feedback_id, plugin_id, note, created_at) "
        "VALUES (?, ?, 'admin_adjust', NULL, NULL, ?, NOW())",
        in.user_id, in.amount, note);
    co_await tx.commit();
    // Done after the commit: dropped earlier, the cache could be refilled with the old balance by
    // another request.
    invalidate_user_cache(state, in.user_id);

    std::int64_t points = 0;
    // Raising an error here would make a finished adjustment look failed and invite a repeat,
    // which would apply it twice.
    try {
        points = co_await state.pool.fetch_one<std::int64_t>("SELECT points FROM users WHERE id = ?", in.user_id);
    } catch (const db::DbError&) {
        points = 0;  // the change is made; only the figure shown is missing
    }
    // The parsed amount lies within 100000 either way, so the negation cannot overflow.
    std::string magnitude = in.amount > 0 ? std::to_string(in.amount) : std::to_string(-in.amount);
    co_return AdjustPointsOut{
        "已为 " + name + " " + (in.amount > 0 ? "增加" : "扣减") + " " + magnitude + " 积分", name, points};
}

}  // namespace pagelark::services::admin
