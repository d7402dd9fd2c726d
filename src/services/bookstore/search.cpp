/*
 * Searches one book source for a keyword and turns the outcome into books or a failure, then keeps
 * the source's row up to date with its failures. search_one_source fills the source's search
 * template, awaits the page and supplies a callback that runs read_search_page, which applies the
 * rules entry by entry. Failures travel as SourceFailure values rather than exceptions;
 * classify_source_failure gives them a health word and a message, the two texts
 * record_source_failure takes. A source switched off there no longer matches
 * load_searchable_sources, which asks for enabled rows.
 */
#include "services/bookstore/search.hpp"

#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "services/bookstore/fetcher.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

// Works on a copy, so the caller's book keeps its full intro.
SearchBook search_book_json(const SearchBook& b) {
    SearchBook out = b;
    out.intro = std::string(utf8::take_chars(b.intro, 300));
    return out;
}

std::vector<SearchBook> search_books_json(const std::vector<SearchBook>& books) {
    std::vector<SearchBook> out;
    out.reserve(books.size());
    for (const auto& b : books) out.push_back(search_book_json(b));
    return out;
}

// Evaluates the nine field rules in the order of kFields, all with the same env and vars, and
// stops at the first error, so a half-read book is never returned.
RuleResult<SearchBook> extract_book_item(RuleEnv& env, const SourceProfile& profile, RuleVars& vars,
                                         const PyValue* rules, const RuleContent& item,
                                         std::optional<std::string_view> base_url) {
    // Relative links resolve against the given page address; the source's own base address serves
    // only when none is given.
    std::string_view base = base_url ? *base_url : std::string_view(profile.base_url);
    // The positions here are the indexes used on values below: coverUrl is entry 5, so values[5]
    // becomes the cover. A field added or moved needs the array size, the loop bound and the
    // assignments changed with it.
    static constexpr std::string_view kFields[] = {"bookUrl", "name",        "author",    "kind",      "intro",
                                                   "coverUrl", "lastChapter", "wordCount", "updateTime"};
    std::string values[9];
    for (std::size_t i = 0; i < 9; ++i) {
        auto r = eval_rule_field_text(env, vars, rules, item, kFields[i]);
        if (auto* err = std::get_if<RuleError>(&r)) return *err;
        values[i] = std::move(std::get<std::string>(r));
    }
    SearchBook b;
    b.book_url = resolve_source_link(values[0], base);
    b.name = std::move(values[1]);
    b.author = std::move(values[2]);
    b.kind = std::move(values[3]);
    b.intro = std::move(values[4]);
    b.cover = resolve_source_link(values[5], base);
    b.latest_chapter = std::move(values[6]);
    b.word_count = std::move(values[7]);
    b.update_time = std::move(values[8]);
    return b;
}

// Leaves the text unset, so classify_source_failure uses its own wording for a NeedsScript made
// here.
SourceFailure rule_failure(const RuleError& error) {
    return SourceFailure{error.kind == RuleError::Kind::NeedsScript ? SourceFailure::Kind::NeedsScript
                                                                    : SourceFailure::Kind::RuleFailed,
                         {}};
}

// The pointer leads into profile.source, so it is valid only while the profile lives and its
// source is unchanged. A null result may go straight to rule_member_text, which reads it as an
// empty rule.
const PyValue* rule_section(const SourceProfile& profile, std::string_view section) {
    const PyValue* rules = profile.source.find(section);
    return rules && rules->is_obj() ? rules : nullptr;
}

std::string rule_member_text(const PyValue* rules, std::string_view key) {
    if (!rules) return {};
    const PyValue* v = rules->find(key);
    return v && v->is_str() ? v->as_str() : std::string();
}

SourceResult<std::vector<SearchBook>> read_search_page(const SourceProfile& profile, std::string_view page,
                                                       std::string_view request_url) {
    std::vector<SearchBook> books;
    // The budget can run out in the parse or in any rule, so all of it sits inside the try. Books
    // gathered before the breach are dropped, not returned as a partial page.
    try {
        RuleEnv env;
        auto content = parse_html_document(page, env);
        RuleVars vars;
        const PyValue* rules = rule_section(profile, "ruleSearch");
        auto items = eval_rule_list(env, rule_member_text(rules, "bookList"), content);
        if (auto* err = std::get_if<RuleError>(&items)) return rule_failure(*err);
        auto& list = std::get<std::vector<RuleContent>>(items);
        // The cap counts entries read, not books kept: with 150 entries, of which 10 among the
        // first 100 are skipped below, the page gives 90 books.
        std::size_t n = std::min<std::size_t>(list.size(), 100);
        for (std::size_t i = 0; i < n; ++i) {
            auto r = extract_book_item(env, profile, vars, rules, list[i], request_url);
            if (std::holds_alternative<RuleError>(r)) return SourceFailure{SourceFailure::Kind::NeedsScript, {}};
            auto& b = std::get<SearchBook>(r);
            // An entry without a name or a usable link is skipped without failing the page.
            // resolve_source_link gives an empty link for script, data and fragment links, so
            // those entries end here too.
            if (b.name.empty() || b.book_url.empty() || utf8::char_count(b.book_url) > 2048) continue;
            books.push_back(std::move(b));
        }
    } catch (const RuleBudgetExceeded&) {
        return SourceFailure{SourceFailure::Kind::RuleFailed, {}};
    }
    return books;
}

Task<SourceResult<std::vector<SearchBook>>> search_one_source(AppState& state, std::shared_ptr<SourceProfile> profile,
                                                              std::string keyword) {
    std::string tpl;
    // A missing, null or blank searchUrl means the source cannot be searched; that gives an empty
    // success, so no failure arises for the row.
    if (const PyValue* s = profile->source.find("searchUrl"); s && !s->is_null()) tpl = py_str_of_value(*s);
    if (trim_ws(tpl).empty()) co_return std::vector<SearchBook>{};
    auto request = parse_source_request(tpl, profile->base_url, keyword, std::nullopt);
    // Copied before the request is moved into the fetch. The callback captures this copy and the
    // shared profile by value, so both stay alive as long as the job that uses them.
    std::string request_url = request.url;
    auto page = co_await fetch_rule_url(state, std::move(request), *profile);
    // The document dies inside the blocking job.
    auto read = [profile, request_url](const std::string& text) { return read_search_page(*profile, text, request_url); };
    co_return co_await read_fetched_page(state.runtime, std::move(page), std::move(read));
}

// ---- failures -------------------------------------------------------------------------------

FailureClass classify_source_failure(const SourceFailure& f) {
    // The first three kinds are decided by the kind alone; only Failed goes on to have its text
    // searched.
    switch (f.kind) {
        case SourceFailure::Kind::Blocked: return {"dead", "SSRF 拦截（源指向内网地址）"};
        case SourceFailure::Kind::NeedsScript: return {"dead", f.text.value_or("该书源需要 JS 引擎，暂不支持")};
        case SourceFailure::Kind::RuleFailed: return {"error", "抓取失败"};
        case SourceFailure::Kind::Failed: break;
    }
    std::string text = f.text.value_or("");
    std::vector<std::string> g;
    // Takes the first three-digit status after "HTTP ". 401, 403 and 407 count as blocked, 404 as
    // stale and 5xx as flaky; another status, such as 429, falls through to the phrase search and
    // then to "error".
    if (builtin_regex(R"(HTTP (\d{3}))").first(text, g)) {
        const std::string& code = g[1];
        if (code == "401" || code == "403" || code == "407") return {"blocked403", text};
        if (code == "404") return {"stale", "站点路径已失效（404，书源规则可能过期）"};
        if (code[0] == '5') return {"flaky", "站点服务异常（" + code + "，多为临时故障）"};
    }
    // These phrases mark a site that could not be reached at all, so the source counts as dead and
    // the text is kept as the message.
    for (std::string_view needle : {"无法解析", "ConnectError", "ConnectTimeout", "网络请求失败"})
        if (text.find(needle) != std::string::npos) return {"dead", text};
    return {"error", text.empty() ? std::string("上游请求失败") : text};
}

Task<bool> record_source_failure(Process& state, const BookSourceRow& loaded, std::string_view health,
                                 std::string_view message, std::optional<std::string_view> disable_reason) {
    // The row is locked and read again inside the transaction, because `loaded` may be out of
    // date; only its id is used. Concurrent failures of one source therefore count one after
    // another and none is lost.
    auto tx = co_await state.pool.begin();
    auto row = co_await tx.fetch_optional(
        "SELECT fail_streak, enabled, auto_disabled FROM book_sources WHERE id = ? FOR UPDATE", loaded.id);
    // The source was deleted after it was loaded, so there is nothing to update or switch off.
    if (!row) {
        co_await tx.rollback();
        co_return false;
    }
    std::int64_t streak = row->get<std::int64_t>("fail_streak");
    bool enabled = row->get<std::int64_t>("enabled") != 0;
    std::int64_t auto_disabled = row->get<std::int64_t>("auto_disabled");
    // Only these four states lengthen the streak; "flaky" and "error" leave it as it was, neither
    // raised nor reset.
    if (health == "dead" || health == "stale" || health == "timeout" || health == "blocked403") ++streak;
    std::string last_error;
    bool switched = false;
    // An immediate switch-off applies only to a source that is still on: one
    // the user switched off meanwhile stays off by the user.
    if (disable_reason && enabled) {
        // The reason replaces the message in last_error, while the streak and health are stored as
        // usual.
        last_error = std::string(*disable_reason);
        switched = enabled;
        enabled = false;
        auto_disabled = 1;
    } else if (streak >= 5 && enabled) {
        // A stored streak of 4 and a "dead" failure make 5, which switches the source off and puts
        // the count and the message into last_error.
        last_error = "连续 " + std::to_string(streak) + " 次失败自动停用（" + std::string(message) + "）";
        switched = true;
        enabled = false;
        auto_disabled = 1;
    } else {
        // Also reached for a source that is already off; enabled and auto_disabled are then
        // written back as they were read.
        last_error = std::string(message);
    }
    // Cut after the text is assembled, so the added streak wording counts towards the 255
    // characters too.
    last_error = std::string(utf8::take_chars(last_error, 255));
    co_await tx.execute(
        "UPDATE book_sources SET fail_streak = ?, health = ?, last_error = ?, enabled = ?, auto_disabled = ?, "
        "updated_at = NOW() WHERE id = ?",
        streak, std::string(health), last_error, enabled ? 1 : 0, auto_disabled, loaded.id);
    co_await tx.commit();
    co_return switched;
}

// `where` goes into the statement as it is, so values belong in "?" placeholders and never in the
// text.
std::string book_source_select(std::string_view where) {
    return "SELECT " + std::string(db::kBookSourceColumns) + " FROM book_sources WHERE " + std::string(where);
}

Task<std::vector<BookSourceRow>> load_searchable_sources(Process& state, CallerId caller,
                                                         const std::vector<std::int64_t>& ids, std::int64_t limit,
                                                         bool health_order) {
    std::string sql = book_source_select("user_id = ? AND enabled = 1 AND supported = 1");
    db::Params params{caller};
    // An empty id list means no restriction, not no rows. The parameters must be added in the
    // order of the placeholders: caller, ids, limit.
    if (!ids.empty()) {
        sql += " AND id IN (";
        sql += db::placeholders(ids.size());
        for (const auto& v : ids) params.emplace_back(v);
        sql += ")";
    }
    // Health order puts sources with no recorded health first, then those updated longest ago.
    // record_source_failure renews updated_at, so a source that has just failed moves behind the
    // others that have a health.
    sql += health_order ? " ORDER BY (health IS NULL) DESC, updated_at ASC, id ASC" : " ORDER BY sort ASC, id ASC";
    sql += " LIMIT ?";
    params.emplace_back(limit);
    auto result = co_await state.pool.query(std::move(sql), std::move(params));
    std::vector<BookSourceRow> out;
    for (const auto& r : result.rows) out.push_back(db::decode_record<BookSourceRow>(r));
    co_return out;
}

}  // namespace pagelark::services::bookstore
