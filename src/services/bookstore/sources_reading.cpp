/*
 * Turns a source's explore page into a list of books, and relays a cover image from another
 * server. For an explore page, the stored source becomes a profile and one merged set of rules,
 * the page is fetched, and a callback runs the rules over its text; the outcome is recorded before
 * the answer is built. The image relay shares one deadline between the wait for a slot and the
 * download, checks the address before fetching it, and passes on only image types, under headers
 * set here.
 */
#include "services/bookstore/sources_reading.hpp"

#include <chrono>

#include "core/utf8.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/sources.hpp"
#include "services/fetch/url.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

namespace {

using Steady = std::chrono::steady_clock;

// Python's truth test: null, zero and empty text, lists or objects are false, and NaN is true
// because it differs from 0.0.
bool truthy(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Null: return false;
        case PyValue::Kind::Bool: return v.as_bool();
        case PyValue::Kind::Int: return v.as_int() != 0;
        // Big integers are held as text, so zero is compared by spelling, with and without a sign.
        case PyValue::Kind::Big: return v.as_big() != "0" && v.as_big() != "-0";
        case PyValue::Kind::Float: return v.as_float() != 0.0;
        case PyValue::Kind::Str: return !v.as_str().empty();
        case PyValue::Kind::Arr: return !v.as_arr().empty();
        case PyValue::Kind::Obj: return !v.as_obj().empty();
    }
    return false;
}

// Starts from the search rules and lays the explore rules over them key by key. An empty explore
// value does not erase a search rule: name "a" with explore name "" stays "a", while bookList "x"
// with explore bookList "y" becomes "y".
PyValue explore_rules(const PyValue& source) {
    PyValue rules = PyValue::object();
    if (const PyValue* s = source.find("ruleSearch"); s && s->is_obj()) rules = *s;
    if (const PyValue* e = source.find("ruleExplore"); e && e->is_obj()) {
        for (const auto& [k, v] : e->as_obj())
            if (truthy(v)) rules.set(k, v);
    }
    return rules;
}

SourceResult<std::vector<SearchBook>> read_explore_page(const SourceProfile& profile, const PyValue& rules,
                                                        std::string_view page, std::string_view request_url) {
    try {
        RuleEnv env;
        auto content = parse_html_document(page, env);
        auto items = eval_rule_list(env, rule_member_text(&rules, "bookList"), content);
        if (auto* e = std::get_if<RuleError>(&items)) return rule_failure(*e);
        RuleVars vars;
        std::vector<SearchBook> books;
        const auto& list = std::get<std::vector<RuleContent>>(items);
        // The cap counts list items, not books, so entries skipped below use up part of the 100.
        for (std::size_t i = 0; i < std::min<std::size_t>(list.size(), 100); ++i) {
            auto r = extract_book_item(env, profile, vars, &rules, list[i], request_url);
            // One item that fails ends the whole page, and the books gathered so far are dropped.
            if (std::holds_alternative<RuleError>(r)) return SourceFailure{SourceFailure::Kind::NeedsScript, {}};
            auto& b = std::get<SearchBook>(r);
            // An item is dropped only when both are empty; a name without a link, or the reverse,
            // is kept.
            if (b.name.empty() && b.book_url.empty()) continue;
            books.push_back(std::move(b));
        }
        return books;
    } catch (const RuleBudgetExceeded&) {
        return SourceFailure{SourceFailure::Kind::RuleFailed, {}};
    }
}

// The first Content-Type as ISO-8859-1, without parameters, lower case.
std::string decode_latin1_opt_text(std::optional<std::string_view> raw) {
    std::string t = fetch::decode_latin1_opt(raw).value_or("");
    // Without a ';' find gives npos, and substr then keeps the whole text.
    t = t.substr(0, t.find(';'));
    return unicode_lower(utf8::trim(t));
}

}  // namespace

Task<BooksOut> explore_books(AppState& state, CallerId caller, ExploreIn in, const Event* gone) {
    auto row = co_await load_book_source(state, in.source_id, caller, gone);
    auto profile = parse_source_profile(row.json, caller, row.url);
    profile->stop = gone;
    auto rules = std::make_shared<const PyValue>(explore_rules(profile->source));
    auto request = parse_source_request(utf8::trim(in.explore_url), profile->base_url, "", in.page);
    // Copied before the request is moved into the fetch, because the rules need the address once
    // the page is back.
    std::string request_url = request.url;
    auto fetched = co_await fetch_rule_url(state, std::move(request), *profile);
    // Checked before the outcome is recorded, so a client that left does not count for or against
    // the source.
    if (client_has_gone(gone)) throw client_gone_error();
    auto read = [profile, rules, request_url](const std::string& text) {
        return read_explore_page(*profile, *rules, text, request_url);
    };
    auto result = co_await read_fetched_page(state.runtime, std::move(fetched), std::move(read));
    // Must come before the std::get below, which needs a list and would throw
    // std::bad_variant_access on a failure.
    co_await record_source_outcome(state, row, std::get_if<SourceFailure>(&result));
    co_return BooksOut{search_books_json(std::get<std::vector<SearchBook>>(result))};
}

void count_image_fetch(Process& state, std::string_view client_ip) {
    check_rate_limit(*state.rate_limiter, address_limit_key("bookstore_image", client_ip), 300, 600);
}

Task<http::Response> proxy_book_image(AppState& state, std::string ip, ImageQuery q, const Event* gone) {
    std::string target(utf8::trim(q.url));

    // Any text containing "HTTP" becomes a plain not-found, so the upstream status stays hidden;
    // other texts reach the client as they are, and an empty one gets the general message.
    auto fail = [](const std::string& text) -> AppError {
        if (text.find("HTTP") != std::string::npos) return not_found("图片获取失败");
        return bad_request(text.empty() ? std::string("图片获取失败") : text);
    };
    // The whole route ends within 30 s, the wait for a slot included, and at
    // once when its client leaves.
    const auto deadline = Steady::now() + std::chrono::seconds(30);
    // Kept in a local so that it lives until the coroutine ends, through the whole download.
    auto slot =
        co_await state.bookstore->image_fetches.acquire_for(state.runtime, ip, deadline - Steady::now(), 1, gone);
    if (client_has_gone(gone)) throw client_gone_error();
    if (!slot) throw fail("网络请求失败：ReadTimeout");
    auto built = build_source_http_client(state, fetch::FetchCaller::anonymous(ip).watching(gone),
                                          std::chrono::seconds(8), std::chrono::seconds(15));
    if (auto* f = std::get_if<FetchFailure>(&built)) throw fail(f->message);
    auto& client = std::get<DownloadClient>(built);
    // The download gets only what the wait left over: after 12 s in the queue, 18 s remain.
    client.client->limit_total(deadline - Steady::now());
    auto refusal = co_await check_public_http_url(*client.client, target);
    if (refusal) {
        if (refusal->kind == FetchFailure::Kind::Blocked) throw forbidden("不允许访问内网地址");
        throw fail(refusal->message);
    }
    // A user name and password in the address are not sent on (nor in the Referer).
    auto res = co_await fetch_source_collection(state, client, fetch::without_userinfo(target), 8'388'609);
    if (client_has_gone(gone)) throw client_gone_error();
    if (auto* f = std::get_if<FetchFailure>(&res)) {
        if (f->kind == FetchFailure::Kind::Blocked) throw forbidden("不允许访问内网地址");
        // Past the deadline, whatever error the fetch gave is reported as a time-out.
        throw fail(Steady::now() >= deadline ? std::string("网络请求失败：ReadTimeout") : f->message);
    }
    auto& r = std::get<UpstreamResponse>(res);
    if (r.status >= 400) throw fail("上游返回 HTTP " + std::to_string(r.status));
    // The fetch was allowed one byte more than this limit, so a body of exactly 8,388,608 bytes
    // passes and a longer one can be told apart.
    if (r.truncated || r.body.size() > 8'388'608) throw fail("图片过大");
    std::string type = decode_latin1_opt_text(r.headers.get("content-type"));
    if (!type.starts_with("image/")) throw fail("目标不是图片");
    http::Response out;
    out.status = 200;
    out.headers.set("content-type", type);
    out.headers.set("cache-control", "public, max-age=86400");
    // An SVG opened from our origin must not run script or be sniffed.
    out.headers.set("x-content-type-options", "nosniff");
    out.headers.set("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    out.body = std::move(r.body);
    co_return out;
}

}  // namespace pagelark::services::bookstore
