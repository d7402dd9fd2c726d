/*
 * Takes a feed address from a query or a posted body, vets it, fetches it and answers its text,
 * remembering the outcome. Both entry points trim the address and meet in fetch_ics_subscription,
 * which asks ics_cache first and runs fetch_feed_text on a miss. Refusals travel as AppError; most
 * are cached as plain text for 300 s, while a feed stays for 1800 s with its byte count as cache
 * weight. is_public_ip is applied to a literal IP host before a client exists, and is also handed
 * to the client as an extra rule.
 */
#include "services/calendar/feeds.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/query.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/calendar/calendar_state.hpp"
#include "services/fetch/guard.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::calendar {
namespace {

using boost::json::value;

constexpr auto kTimeLimit = std::chrono::seconds(8);
constexpr std::string_view kUserAgent = "Pagelark/1.0 (calendar subscription)";
constexpr std::string_view kAccept = "text/calendar, text/plain, */*";
constexpr std::string_view kInternal = "订阅地址不允许指向内网/本机地址";
constexpr std::string_view kUnresolved = "订阅地址无法解析";
constexpr std::string_view kFetchFailed = "订阅拉取失败";
constexpr std::string_view kTooLarge = "订阅内容过大（上限 1MB）";

bool in_v4(const std::array<std::uint8_t, 16>& b, std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, int bits) {
    std::uint32_t addr = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    std::uint32_t net = (std::uint32_t(a0) << 24) | (std::uint32_t(a1) << 16) | (std::uint32_t(a2) << 8);
    // Shifting a 32-bit integer by 32 is undefined, so a prefix of 0 bits gets its empty mask
    // directly.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (addr & mask) == (net & mask);
}

bool public_v4(const std::array<std::uint8_t, 16>& b) {
    struct Block {
        std::uint8_t a, b, c;
        int bits;
    };
    static constexpr Block kBlocked[] = {
        {0, 0, 0, 8},      {10, 0, 0, 8},      {100, 64, 0, 10},  {127, 0, 0, 8},   {169, 254, 0, 16},
        {172, 16, 0, 12},  {192, 0, 0, 24},    {192, 0, 2, 24},   {192, 168, 0, 16}, {198, 18, 0, 15},
        {198, 51, 100, 24}, {203, 0, 113, 24},
    };
    // One test covers multicast, the reserved range and broadcast, so the table needs no rows for
    // them.
    if (b[0] >= 224) return false;
    for (const auto& k : kBlocked)
        if (in_v4(b, k.a, k.b, k.c, k.bits)) return false;
    return true;
}

// The guard's refusals in the words of the feed.
std::string feed_message(const AppError& e) {
    // The match is on the guard's exact wording: a text changed there without a change here falls
    // through to the last line and is reported as unresolvable.
    const std::string& t = e.text();
    if (t == "不允许访问内网地址") return std::string(kInternal);
    if (t == "域名无法解析") return std::string(kUnresolved);
    if (t == "链接无法解析" || t == "仅支持 http/https 链接") return "订阅地址需以 http:// 或 https:// 开头";
    return std::string(kUnresolved);  // the look-up ran out of time
}

// The fetch after the cache: every refusal is an AppError.
Task<std::string> fetch_feed_text(Process& state, fetch::FetchCaller caller, const std::string& url) {
    auto checked = check_ics_url(url);
    if (auto* why = std::get_if<std::string>(&checked)) throw bad_request(*why);
    const auto& parsed = std::get<fetch::WhatwgUrl>(checked);
    std::string host = parsed.hostname();
    // A host written as an IP address needs no look-up, so it is judged before any client is
    // built.
    if (auto literal = fetch::parse_ip_address(host); literal && !is_public_ip(*literal)) throw bad_request(kInternal);

    std::unique_ptr<fetch::FetchClient> client;
    try {
        client = fetch::build_fetch_client(*state.fetch_guard, std::move(caller), kTimeLimit);
    } catch (const AppError& e) {
        throw bad_gateway("网络客户端初始化失败：" + e.text());
    }
    client->limit_total(kTimeLimit);
    // The rule must be in place before the first use of the client below.
    client->also_refuse([](const fetch::IpAddress& a) { return !is_public_ip(a); });
    // The look-up check and the request get this same serialized address, so both work on one
    // spelling of the host.
    std::string href = parsed.href();

    std::optional<std::string> refused;
    try {
        co_await fetch::check_public_host(*client, href);
    } catch (const AppError& e) {
        refused = feed_message(e);
    }
    if (refused) throw bad_request(*refused);

    std::optional<fetch::CappedResponse> res;
    fetch::CappedGetOptions options{.user_agent = kUserAgent, .decode_content = false};
    try {
        // Asking for one byte past the limit lets the size test below tell a feed of exactly
        // 1,048,576 bytes, which passes, from a longer one.
        res = co_await fetch::send_capped_get(*client, href, kAccept, {}, kFeedMaxBytes + 1, options);
    } catch (const AppError&) {
    }
    if (!res) throw bad_gateway(kFetchFailed);
    // Tested before the general status check, so a redirect is refused as a bad request and not as
    // a failure of the source.
    if (res->status >= 300 && res->status <= 399) throw bad_request("订阅地址不允许重定向");
    if (res->status != 200) throw bad_gateway(fmt::format("订阅源返回 {}", res->status));
    if (res->truncated || res->body.size() > kFeedMaxBytes) {
        throw AppError(ErrorKind::PayloadTooLarge, value(boost::json::string(kTooLarge)));
    }
    std::string text = utf8::lossy(res->body);
    // Leading byte order marks are dropped, however many there are, so they reach neither the
    // 500-character search below nor the answer.
    std::string_view view = text;
    while (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    if (utf8::take_chars(view, 500).find("BEGIN:VCALENDAR") == std::string_view::npos) {
        throw unprocessable("订阅源不是有效的 ICS 日历");
    }
    co_return std::string(view);
}

// The plain message of a refusal (the size refusal carries it as JSON).
std::string plain_message(const AppError& e) {
    if (e.kind() == ErrorKind::PayloadTooLarge) return std::string(kTooLarge);
    return e.text();
}

// Counts characters, not bytes, and includes surrounding blanks; check_ics_url counts again after
// trimming, so a padded address can pass here and still be refused there.
bool url_length_ok(std::string_view url) {
    auto n = utf8::char_count(url);
    return n >= 8 && n <= 2048;
}

}  // namespace

bool is_public_ip(const fetch::IpAddress& a) {
    if (!a.v6) return public_v4(a.bytes);
    const auto& b = a.bytes;
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    if (mapped && b[10] == 0xff && b[11] == 0xff) {
        std::array<std::uint8_t, 16> v4{b[12], b[13], b[14], b[15]};
        return public_v4(v4);
    }
    // Only first bytes 0x20 to 0x3F pass, which already rules out loopback, link-local and unique
    // local addresses; the lines below cut blocks out of what remains.
    if ((b[0] & 0xE0) != 0x20) return false;                                    // 2000::/3
    if (b[0] == 0x20 && b[1] == 0x02) return false;                             // 2002::/16
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0x00) return false;    // 2001::/23
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    return true;
}

// The string alternative means refusal, so callers must test for it before taking the address. The
// shortest length allowed, 8, is that of a one-letter host after the http prefix.
std::variant<fetch::WhatwgUrl, std::string> check_ics_url(std::string_view url) {
    std::string_view t = utf8::trim(url);
    auto n = utf8::char_count(t);
    if (n < 8 || n > 2048) return std::string("订阅地址长度不合法");
    auto parsed = fetch::parse_whatwg_url(t);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
        return std::string("订阅地址需以 http:// 或 https:// 开头");
    }
    if (!parsed->username.empty() || !parsed->password.empty()) return std::string("订阅地址不能包含用户名或密码");
    return std::move(*parsed);
}

Task<IcsFeed> fetch_ics_subscription(AppState& state, CallerId caller, std::string url, const Event* gone) {
    // The user id is part of the key, so one user's cached outcome is not answered to another. The
    // address is used as spelled: two spellings of one feed are two entries.
    std::string key = std::to_string(caller.value) + ":" + url;
    auto& cache = state.calendar->ics_cache;
    if (auto hit = cache.get(key)) co_return IcsFeed{std::string(hit->as_string())};
    std::optional<std::string> text;
    std::optional<AppError> failure;
    try {
        text = co_await fetch_feed_text(state, fetch::FetchCaller::user(caller).watching(gone), url);
    } catch (const AppError& e) {
        failure = e;
    }
    // A fetch cut for a client that left says nothing of the feed.
    if (failure && client_has_gone(gone)) throw client_gone_error();
    if (failure) {
        // The caller of this fetch gets the failure with its own kind; repeats within 300 s get
        // the text from the cache's get as a 502. Internal errors are not kept, so the next
        // request tries again.
        if (failure->kind() != ErrorKind::Internal) cache.put(key, std::chrono::seconds(300), CachedFailure{plain_message(*failure)});
        throw *failure;
    }
    cache.put(key, std::chrono::seconds(1800), value(boost::json::string(*text)), text->size());
    co_return IcsFeed{std::move(*text)};
}

Task<IcsFeed> get_ics_by_query(AppState& state, CallerId caller, IcsQuery q, const Event* gone) {
    // Counted before the parameters are looked at, so malformed requests use up the allowance too.
    check_rate_limit(*state.rate_limiter, "calendar_ics_get:u:" + std::to_string(caller.value), 60, 600);
    if (!q.url) throw unprocessable("缺少必填参数 url");
    if (!url_length_ok(*q.url)) throw unprocessable("url 长度需在 8~2048 字符之间");
    co_return co_await fetch_ics_subscription(state, caller, std::string(utf8::trim(*q.url)), gone);
}

// Uses a key of its own, so posts and queries are counted separately.
void check_ics_post_rate(Process& state, CallerId caller) {
    check_rate_limit(*state.rate_limiter, "calendar_ics_post:u:" + std::to_string(caller.value), 60, 600);
}

IcsBody IcsBody::from_body(std::string_view body) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
    if (ec) throw unprocessable("请求体必须是合法 JSON");
    if (!parsed.is_object()) throw unprocessable("请求体必须是对象");
    auto it = parsed.get_object().find("url");
    if (it == parsed.get_object().end() || !it->value().is_string()) throw unprocessable("缺少必填字段 url");
    std::string_view url(it->value().get_string().data(), it->value().get_string().size());
    if (!url_length_ok(url)) throw unprocessable("url 长度需在 8~2048 字符之间");
    return IcsBody{std::string(utf8::trim(url))};
}

// from_body has already trimmed the address, so a post and a query for the same feed share one
// cache entry.
Task<IcsFeed> post_ics(AppState& state, CallerId caller, IcsBody in, const Event* gone) {
    co_return co_await fetch_ics_subscription(state, caller, std::move(in.url), gone);
}

}  // namespace pagelark::services::calendar
