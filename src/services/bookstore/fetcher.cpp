/*
 * Fetches pages and collections for book sources and keeps the tables that hold those fetches in
 * check. A rule request first waits for its turn in the pacing table, then for a slot of the
 * caller, then tries a list of routes, each walked redirect by redirect with the address checked
 * before every hop. Ordinary failures come back as values with a text for the user, and a client
 * that has gone is looked for after the waits. The tables lock themselves and take the time as an
 * argument, so callers must use one clock throughout.
 */
#include "services/bookstore/fetcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/event.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "services/bookstore/rule_text.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/url.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

using Steady = std::chrono::steady_clock;

// ---- pacing ------------------------------------------------------------------------------

namespace {

// Reads the whole trimmed text as a number or gives none: "3x" fails because strtod stops before
// the end. The copy gives strtod the terminating null that a view lacks.
std::optional<double> read_double(std::string_view raw) {
    auto t = trim_ws(raw);
    if (t.empty()) return std::nullopt;
    std::string s(t);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Seconds between two requests. "3/1000" means three per 1000 milliseconds, so 1000 / 3 / 1000,
// about 0.33; a bare "2" means two per second, so 0.5. Text that cannot be read, zero and negative
// numbers give 0, which means no pacing.
double rate_interval_seconds(std::string_view raw) {
    auto rate = trim_ws(raw);
    if (rate.empty()) return 0;
    double interval = 0;
    if (auto slash = rate.find('/'); slash != std::string_view::npos) {
        double count = read_double(rate.substr(0, slash)).value_or(0);
        double span = read_double(rate.substr(slash + 1)).value_or(0);
        // Written as a negated comparison so that NaN, which strtod accepts, is turned away too.
        if (!(count > 0) || !(span > 0)) return 0;
        interval = span / count / 1000;
    } else {
        double v = read_double(rate).value_or(0);
        if (!(v > 0)) return 0;
        interval = 1 / v;
    }
    // Catches what the checks above let through, such as an infinite span or an infinite count
    // that makes the interval 0.
    if (!std::isfinite(interval) || !(interval > 0)) return 0;
    // A very low rate waits a minute at most: "0.01" would be 100 seconds and becomes 60.
    return std::min(interval, 60.0);
}

// Gives the caller the time at which it may ask the site, at least `interval` after the line's
// last pass. With that last pass at 100 and an interval of 2, a call at 101 gets 102 and must
// wait; a call at 105 gets 105 and goes at once.
double PacingTable::reserve(CallerId caller, const std::string& key, double interval, double now) {
    std::lock_guard lock(mu_);
    Line& line = lines_[Key{caller.value, key}];
    // Passes that have come count as passed.
    while (!line.reserved.empty() && *line.reserved.begin() <= now) {
        line.passed = std::max(line.passed, *line.reserved.begin());
        line.reserved.erase(line.reserved.begin());
    }
    double pass = std::max(now, line.last() + interval);
    // A pass still to come is kept in `reserved`, where release() can take it back; one that is
    // due now is noted as passed straight away.
    if (pass > now)
        line.reserved.insert(pass);
    else
        line.passed = pass;
    // Past the limit, the lines whose last pass is oldest go, as they are the least likely to hold
    // anyone back. `pass` is a value of its own, so dropping lines cannot disturb the result.
    if (lines_.size() > kTrimAbove) {
        std::vector<std::pair<double, Key>> order;
        order.reserve(lines_.size());
        for (const auto& [k, v] : lines_) order.emplace_back(v.last(), k);
        std::size_t n = std::min(order.size(), kTrimCount);
        // Puts the `n` smallest in front without sorting the rest, which is all the loop below
        // needs.
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n - 1), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < n; ++i) lines_.erase(order[i].second);
    }
    return pass;
}

// Gives back a pass whose caller stopped waiting. `pass` must be the very value reserve()
// returned, since it is looked up by equality. Passes handed out after it keep their times.
void PacingTable::release(CallerId caller, const std::string& key, double pass, double now) {
    if (pass <= now) return;  // it has come: the site was (or is being) asked
    std::lock_guard lock(mu_);
    auto it = lines_.find(Key{caller.value, key});
    // The line may have been trimmed meanwhile; then there is nothing to give back.
    if (it == lines_.end()) return;
    auto& reserved = it->second.reserved;
    if (auto at = reserved.find(pass); at != reserved.end()) reserved.erase(at);
}

std::size_t PacingTable::size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
}

// Sleeps for `pause`, or until `stop` is set when there is one. It does not say which of the two
// ended it, so callers check client_has_gone() afterwards.
Task<void> pause_unless_stopped(Runtime& rt, Steady::duration pause, const Event* stop) {
    if (pause <= Steady::duration::zero()) co_return;
    if (stop) {
        // Nothing sets this one: the wait ends with the pause or the stop.
        Event none;
        co_await none.wait_for(rt, pause, stop);
    } else {
        co_await rt.sleep(pause);
    }
}

Task<void> pace_source_request(AppState& state, CallerId caller, const std::optional<std::string>& source_key,
                               std::string_view rate, const Event* stop) {
    double interval = rate_interval_seconds(rate);
    // A source without a key has no line to wait in, and a rate that gives no interval needs none.
    if (!source_key || interval <= 0) co_return;
    if (services::client_has_gone(stop)) co_return;
    auto since = state.clock.now_utc().time_since_epoch();
    // Wall time in seconds since the epoch, not below 0; the pass is reckoned on the same scale,
    // so their difference is the wait.
    double now = std::max(0.0, std::chrono::duration<double>(since).count());
    double pass = state.bookstore->pacing.reserve(caller, *source_key, interval, now);
    if (pass > now) {
        co_await pause_unless_stopped(
            state.runtime, std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(pass - now)), stop);
        if (services::client_has_gone(stop)) {
            // Its turn goes to whoever comes next.
            auto left = state.clock.now_utc().time_since_epoch();
            state.bookstore->pacing.release(caller, *source_key, pass, std::chrono::duration<double>(left).count());
        }
    }
}

// ---- cool-downs -------------------------------------------------------------------------------

void CooldownTable::note_failure(CallerId caller, const std::string& key, double now) {
    std::lock_guard lock(mu_);
    auto& list = failures_[{caller.value, key}];
    list.push_back(now);
    // Times are appended as they come, so the old ones are at the front and everything before the
    // first recent one can go.
    list.erase(list.begin(), std::find_if(list.begin(), list.end(), [&](double t) { return t >= now - kFailureWindow; }));
    double penalty = std::min(std::pow(2.0, static_cast<double>(std::min<std::size_t>(list.size(), 5))), kMaxPenalty);
    auto& u = until_[{caller.value, key}];
    // A cool-down is not shortened by a newer failure: when older failures have left the window,
    // the new penalty may end before the one already set.
    u = std::max(u, now + penalty);
    // Runs under the lock taken above. The key that just failed stays, since its failure is fresh
    // and its cool-down lies ahead.
    shrink(now);
}

// One success does not clear a key that failed recently: while a failure is left in the window,
// both the list and the cool-down stay. When none is left, both go.
void CooldownTable::note_success(CallerId caller, const std::string& key, double now) {
    std::lock_guard lock(mu_);
    Key k{caller.value, key};
    auto it = failures_.find(k);
    if (it != failures_.end()) {
        auto& list = it->second;
        list.erase(list.begin(), std::find_if(list.begin(), list.end(), [&](double t) { return t >= now - kFailureWindow; }));
        if (!list.empty()) return;
        failures_.erase(it);
    }
    until_.erase(k);
}

// Keys otherwise leave only on a later success; passed cool-downs and old
// failures change nothing visible, so they go when the tables grow large.
void CooldownTable::shrink(double now) {
    // The two tables are counted together, so a key that stands in both counts twice.
    if (failures_.size() + until_.size() <= kShrinkAbove) return;
    for (auto it = until_.begin(); it != until_.end();) it = it->second <= now ? until_.erase(it) : std::next(it);
    for (auto it = failures_.begin(); it != failures_.end();) {
        auto& list = it->second;
        list.erase(list.begin(), std::find_if(list.begin(), list.end(), [&](double t) { return t >= now - kFailureWindow; }));
        it = list.empty() ? failures_.erase(it) : std::next(it);
    }
}

// The stored end of the cool-down, which may already have passed; the caller compares it with its
// own time.
std::optional<double> CooldownTable::until(CallerId caller, const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = until_.find({caller.value, key});
    if (it == until_.end()) return std::nullopt;
    return it->second;
}

std::size_t CooldownTable::size() const {
    std::lock_guard lock(mu_);
    return failures_.size() + until_.size();
}

// ---- stream cache -------------------------------------------------------------------------------

std::optional<std::vector<std::string>> SearchStreamCache::fresh(const std::string& key, double now) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now - it->second.first >= kTtl) return std::nullopt;
    return it->second.second;
}

void SearchStreamCache::store(const std::string& key, std::vector<std::string> lines, double now) {
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    // A result too large to keep is left out before the lock is taken. Only the text of the lines
    // is counted.
    if (bytes > kMaxBytes) return;
    std::lock_guard lock(mu_);
    entries_[key] = {now, std::move(lines)};
    // The entry stored longest ago goes first; reading an entry does not renew its time.
    while (entries_.size() > kEntries) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
        entries_.erase(oldest);
    }
}

std::size_t SearchStreamCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

// ---- import jobs ------------------------------------------------------------------------------

bool ImportJobTable::start(const std::string& id, CallerId caller, double now) {
    std::lock_guard lock(mu_);
    // Jobs are dropped an hour after their start, finished or not, so a result must be fetched
    // within that time. The sweep happens here, when the next job starts.
    for (auto it = jobs_.begin(); it != jobs_.end();) it = it->second.started_at < now - 3600 ? jobs_.erase(it) : std::next(it);
    for (const auto& [k, job] : jobs_)
        if (job.owner.value == caller.value && job.status == "running" && job.started_at > now - 600) return false;
    ImportJob job;
    job.owner = caller;
    job.started_at = now;
    jobs_[id] = std::move(job);
    return true;
}

// Records how a job ended: an error text makes it "error", its absence "done". A job swept out of
// the table meanwhile is ignored.
void ImportJobTable::finish(const std::string& id, double now, std::optional<std::string> result_json,
                            std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    it->second.status = error ? "error" : "done";
    it->second.result_json = std::move(result_json);
    it->second.error = std::move(error);
    it->second.finished = true;
    it->second.finished_at = now;
}

// Returns a copy, so the caller can read it without the lock while the job goes on.
std::optional<ImportJob> ImportJobTable::get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

namespace {

// ---- headers and guard -----------------------------------------------------------------------

bool valid_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

// The characters HTTP allows in a token; used for header names and for request methods alike.
bool valid_name(std::string_view n) {
    if (n.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Framing and routing headers belong to the client, never to a source.
bool reserved_name(std::string_view lower) {
    return lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
           lower == "te" || lower == "upgrade" || lower == "expect" || lower == "cookie" || lower == "trailer" ||
           lower == "keep-alive" || lower.starts_with("proxy-");
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sets a header, replacing the value of one already there and keeping its place. Names are
// compared exactly, so callers pass them in lower case; an invalid value leaves the list as it
// was.
void put_header_if_valid(HeaderList& h, std::string_view name, std::string_view value) {
    if (!valid_value(value)) return;
    for (auto& [k, v] : h) {
        if (k == name) {
            v = std::string(value);
            return;
        }
    }
    h.emplace_back(std::string(name), std::string(value));
}

// Scheme and network location without a trailing slash; empty when the address cannot be split.
std::string origin_of(std::string_view url) {
    auto split = fetch::split_url(url);
    if (!std::holds_alternative<fetch::UrlParts>(split)) return {};
    const auto& p = std::get<fetch::UrlParts>(split);
    return p.scheme + "://" + p.netloc;
}

// The host in lower case, the key for cookies and remembered routes, so that spellings of one host
// share them; empty when there is none.
std::string host_key(std::string_view url) {
    auto host = fetch::url_hostname(url);
    return host ? utf8::to_lower_ascii(*host) : std::string();
}

}  // namespace

// Headers for one hop: those of the source first, then the browser-like ones laid over them. A
// source's own "accept" stays, while its "referer" is replaced by the one of the current address.
HeaderList browser_like_headers(const SourceProfile& profile, std::string_view url, std::string_view method, int hop,
                                const std::optional<std::string>& user_agent) {
    std::string origin = origin_of(url);
    bool get = utf8::iequals_ascii(method, "GET");
    HeaderList browser;
    // Without a user agent from the attempt, the one the source sets, if any, is left standing.
    if (user_agent) put_header_if_valid(browser, "user-agent", *user_agent);
    put_header_if_valid(browser, "referer", origin + "/");
    if (!get) put_header_if_valid(browser, "origin", origin);
    // The first hop looks like an address typed by hand, later ones like steps within a site.
    put_header_if_valid(browser, "sec-fetch-site", hop == 0 ? "none" : "same-origin");
    put_header_if_valid(browser, "sec-fetch-mode", get ? "navigate" : "cors");
    put_header_if_valid(browser, "sec-fetch-dest", get ? "document" : "empty");
    if (get) put_header_if_valid(browser, "upgrade-insecure-requests", "1");

    HeaderList out;
    if (profile.headers) {
        for (const auto& [name, value] : *profile.headers) {
            // One bad header is dropped by itself; the others are still sent.
            if (!valid_name(name) || !valid_value(value)) continue;
            std::string lower = utf8::to_lower_ascii(name);
            if (reserved_name(lower)) continue;
            put_header_if_valid(out, lower, value);
        }
    }
    for (const auto& [k, v] : browser) put_header_if_valid(out, k, v);
    return out;
}

// For downloads, where no source supplies headers: the list is complete by itself and has a
// desktop user agent to fall back on.
HeaderList default_fetch_headers(std::string_view url, int hop, const std::optional<std::string>& user_agent) {
    HeaderList h;
    put_header_if_valid(h, "user-agent",
                        user_agent ? std::string_view(*user_agent)
                                   : std::string_view("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                                      "(KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36"));
    put_header_if_valid(h, "accept", "text/html,application/xhtml+xml,application/json,*/*;q=0.8");
    put_header_if_valid(h, "accept-language", "zh-CN,zh;q=0.9,en;q=0.8");
    put_header_if_valid(h, "referer", origin_of(url) + "/");
    put_header_if_valid(h, "sec-fetch-site", hop == 0 ? "none" : "same-origin");
    put_header_if_valid(h, "sec-fetch-mode", "navigate");
    put_header_if_valid(h, "sec-fetch-dest", "document");
    put_header_if_valid(h, "upgrade-insecure-requests", "1");
    return h;
}

// Loopback hosts are reached directly, all others through the proxy first; an address without a
// host counts among the others.
std::string fetch_mode_for_url(std::string_view url) {
    std::string host = host_key(url);
    return (host == "::1" || host == "127.0.0.1" || host == "localhost") ? "direct" : "proxy";
}

// None means the address may be fetched. A refused private address comes back as Blocked, which
// ends the whole fetch, while other refusals are Failed and let the next attempt go on.
Task<std::optional<FetchFailure>> check_public_http_url(fetch::FetchClient& client, std::string_view url) {
    auto split = fetch::split_url(url);
    if (!std::holds_alternative<fetch::UrlParts>(split))
        co_return FetchFailure{FetchFailure::Kind::Failed, "URL 无法解析"};
    const auto& parts = std::get<fetch::UrlParts>(split);
    auto host = fetch::get_url_hostname(parts);
    if ((parts.scheme != "http" && parts.scheme != "https") || !host || host->empty())
        co_return FetchFailure{FetchFailure::Kind::Failed, "仅支持 http/https 链接"};
    std::optional<std::string> refusal;
    try {
        co_await fetch::check_public_host(client, url);
    } catch (const AppError& e) {
        refusal = e.text();
    }
    if (!refusal) co_return std::nullopt;
    // The kind hangs on the exact text of the guard's error: if that wording changes there, it
    // must change here too, or private addresses would be reported as Failed.
    if (*refusal == "不允许访问内网地址") co_return FetchFailure{FetchFailure::Kind::Blocked, *refusal};
    co_return FetchFailure{FetchFailure::Kind::Failed, *refusal};
}

// ---- sending ---------------------------------------------------------------------------------

namespace {

// Limits of different reach: connecting, a single exchange, and a whole page with its slot wait,
// attempts, redirects and retries.
constexpr std::chrono::seconds kConnectTimeout{8};
constexpr std::chrono::seconds kExchangeTimeout{15};
constexpr std::chrono::seconds kPageLimit{60};

// Throttling and gateway statuses, which may well be gone a moment later.
bool retry_status(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }

std::string failure_kind(http::HttpErrorKind k) {
    switch (k) {
        case http::HttpErrorKind::Timeout: return "ReadTimeout";
        case http::HttpErrorKind::Connect:
        case http::HttpErrorKind::Refused: return "ConnectError";
        default: return "RequestError";
    }
}

// The time left, `cap` at most: with 3 seconds to the deadline a 15 second timeout becomes 3. Past
// the deadline the result is zero or negative, which callers must check.
std::chrono::milliseconds left_until(Steady::time_point deadline, std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    return std::min(left, cap);
}

using SendResult = std::variant<UpstreamResponse, std::string>;

// One exchange, sent twice on a transport failure.
Task<SendResult> send_twice(fetch::FetchClient& client, fetch::GuardedRequest req, Steady::time_point deadline) {
    std::string kind = "RequestError";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto budget = left_until(deadline, req.total_timeout);
        // fetch_source_page() compares with this exact text to tell a used-up deadline from other
        // failures.
        if (budget.count() <= 0) co_return std::string("网络请求失败：ReadTimeout");
        // Sending consumes the request, so each attempt works on a copy and the original stays for
        // the second.
        fetch::GuardedRequest copy = req;
        copy.total_timeout = budget;
        std::optional<std::string> refused;
        try {
            auto res = co_await fetch::send_guarded(client, std::move(copy));
            co_return res;
        } catch (const http::HttpError& e) {
            kind = failure_kind(e.kind());
        } catch (const AppError& e) {
            refused = e.text();
        }
        // A fetch cut for a client that has gone is not sent again.
        if (services::client_has_gone(client.caller_gone())) co_return std::string(kStoppedText);
        if (refused) co_return *refused;
    }
    co_return "网络请求失败：" + kind;
}

// The exchange once more after a second when its status asks for a retry.
template <class Send>
Task<SendResult> send_retrying(Process& state, Send send, const Event* stop) {
    auto sent = co_await send();
    if (auto* r = std::get_if<UpstreamResponse>(&sent); r && retry_status(r->status)) {
        co_await pause_unless_stopped(state.runtime, std::chrono::seconds(1), stop);
        if (services::client_has_gone(stop)) co_return std::string(kStoppedText);
        sent = co_await send();
    }
    co_return sent;
}

// Building a client sends nothing, so an ordinary lock suffices.
SourceClient* client_for(Process& state, SourceProfile& profile, const std::string& mode) {
    std::lock_guard lock(profile.client_mu);
    auto it = profile.client_cache.find(mode);
    if (it != profile.client_cache.end()) return &it->second;
    SourceClient c;
    try {
        c.client = std::make_shared<fetch::FetchClient>(
            *state.fetch_guard, fetch::FetchCaller::user(profile.caller).watching(profile.stop), kConnectTimeout,
            mode == "proxy");
    } catch (const std::exception&) {
        return nullptr;
    }
    return &profile.client_cache.emplace(mode, std::move(c)).first->second;
}

// Sends one hop of a source's request and stores the cookies of the answer. As each redirect comes
// through here, a cookie set by a redirecting answer goes along with the next hop to that host.
Task<SendResult> send_source_request(Process& state, SourceProfile& profile, const FetchAttempt& attempt,
                                     const std::string& url, const std::string& method,
                                     const std::optional<std::string>& body, const std::string& charset, int hop,
                                     Steady::time_point deadline) {
    SourceClient* sc = client_for(state, profile, attempt.mode);
    if (!sc) co_return std::string("网络请求失败：RequestError");
    fetch::GuardedRequest req;
    req.url = url;
    // The method comes from the source's rule; one that is empty or not a token becomes GET.
    bool token = !method.empty() && valid_name(method);
    req.method = token ? method : "GET";
    req.headers = browser_like_headers(profile, url, req.method, hop, attempt.user_agent);
    std::string host = host_key(url);
    if (auto cookie = sc->cookies->header_for(host); !cookie.empty() && valid_value(cookie))
        req.headers.emplace_back("cookie", cookie);
    // A body goes out with POST alone, encoded in the charset the source names.
    if (utf8::iequals_ascii(req.method, "post") && body) req.body = encode_text(*body, charset);
    // One byte above the limit, so that a page that is too large can be told from one that just
    // fits.
    req.cap = kPageCap + 1;
    req.total_timeout = kExchangeTimeout;
    auto res = co_await send_twice(*sc->client, std::move(req), deadline);
    if (auto* r = std::get_if<UpstreamResponse>(&res)) {
        for (auto v : r->headers.get_all("set-cookie")) sc->cookies->store(host, v);
    }
    co_return res;
}

// Redirects followed by hand from `url`, at most five. Each hop's address
// passes the guard of client() first (none: the hop ends), then
// send(address, hop) sends to it and once more after a throttling status;
// on_redirect() runs before the next hop. A private address or the deadline
// ends the whole fetch (the FetchFailure); any other end is its text.
template <class Client, class Send, class OnRedirect>
Task<std::variant<SendResult, FetchFailure>> follow_redirects(Process& state, std::string url,
                                                              Steady::time_point deadline, Client client, Send send,
                                                              OnRedirect on_redirect) {
    // Hop 0 is the address asked for, hops 1 to 5 are the redirects; the answer to hop 5 may not
    // redirect again.
    for (int hop = 0; hop <= 5; ++hop) {
        fetch::FetchClient* c = client();
        if (!c) co_return SendResult{std::string("网络请求失败：RequestError")};
        const Event* stop = c->caller_gone();
        if (services::client_has_gone(stop)) co_return FetchFailure{FetchFailure::Kind::Failed, std::string(kStoppedText)};
        if (Steady::now() >= deadline) co_return FetchFailure{FetchFailure::Kind::Failed, "网络请求失败：ReadTimeout"};
        // Checked at every hop, not just the first: a public address may redirect to a private
        // one.
        auto refusal = co_await check_public_http_url(*c, url);
        if (services::client_has_gone(stop)) co_return FetchFailure{FetchFailure::Kind::Failed, std::string(kStoppedText)};
        if (refusal) {
            if (refusal->kind == FetchFailure::Kind::Blocked) co_return *refusal;
            co_return SendResult{refusal->message};
        }
        // `url` is handed on by reference, so it may change only after the send has been awaited,
        // as it does further down.
        auto once = [&] { return send(url, hop); };
        auto sent = co_await send_retrying(state, once, stop);
        if (services::client_has_gone(stop)) co_return FetchFailure{FetchFailure::Kind::Failed, std::string(kStoppedText)};
        auto* r = std::get_if<UpstreamResponse>(&sent);
        if (!r) co_return std::move(sent);
        auto location = fetch::redirect_location(*r);
        if (!location) co_return std::move(sent);
        // A relative location is resolved against the address that answered.
        auto joined = fetch::join_url_whatwg(r->url, *location);
        if (!joined) co_return SendResult{std::string("目标网页请求失败")};
        url = *joined;
        on_redirect();
        if (hop == 5) co_return SendResult{std::string("重定向次数过多")};
    }
    co_return SendResult{std::string("重定向次数过多")};
}

}  // namespace

// Tries the routes in order until one gives a usable answer, then decodes the page. All attempts
// share one deadline, so later ones get what time the earlier ones left.
Task<FetchResult<std::string>> fetch_source_page(AppState& state, SourceProfile& profile, std::string url,
                                                 std::string method, std::string charset,
                                                 std::optional<std::string> body) {
    const auto deadline = Steady::now() + kPageLimit;
    const FetchFailure stopped{FetchFailure::Kind::Failed, std::string(kStoppedText)};
    if (services::client_has_gone(profile.stop)) co_return stopped;
    // The wait for a slot counts against the page's own limit.
    auto slot = co_await state.bookstore->limiter.acquire_for(state.runtime, profile.caller.value,
                                                              deadline - Steady::now(), 1, profile.stop);
    if (services::client_has_gone(profile.stop)) co_return stopped;
    if (!slot) co_return FetchFailure{FetchFailure::Kind::Failed, "网络请求失败：ReadTimeout"};
    std::vector<FetchAttempt> attempts;
    if (fetch_mode_for_url(url) == "direct") {
        attempts = {{"direct", std::nullopt}, {"direct", std::string(kMobileUserAgent)}};
    } else {
        attempts = {{"proxy", std::nullopt}, {"direct", std::nullopt}, {"direct", std::string(kMobileUserAgent)}};
    }
    // Remembered routes go by the host asked for, not the one a redirect led to.
    const std::string host = host_key(url);
    {
        std::lock_guard lock(profile.route_mu);
        if (auto it = profile.route_memory.find(host); it != profile.route_memory.end()) {
            auto pos = std::find(attempts.begin(), attempts.end(), it->second);
            // Moves the remembered route to the front and keeps the order of the others: with A,
            // B, C and C remembered, the order is C, A, B.
            if (pos != attempts.end()) std::rotate(attempts.begin(), pos, pos + 1);
        }
    }

    std::optional<std::string> last_failure;
    std::optional<UpstreamResponse> saved;
    std::optional<UpstreamResponse> final_response;
    for (const auto& attempt : attempts) {
        // Set anew for each attempt, as a redirect may have turned the last one into a GET without
        // a body.
        std::string cur_method = method;
        std::optional<std::string> cur_body = body;
        auto client = [&]() -> fetch::FetchClient* {
            SourceClient* sc = client_for(state, profile, attempt.mode);
            return sc ? sc->client.get() : nullptr;
        };
        auto send = [&](const std::string& current, int hop) {
            return send_source_request(state, profile, attempt, current, cur_method, cur_body, charset, hop, deadline);
        };
        // After any redirect the request goes on as a GET without its body.
        auto as_get = [&] {
            cur_method = "GET";
            cur_body.reset();
        };
        auto walked = co_await follow_redirects(state, url, deadline, client, send, as_get);
        if (auto* f = std::get_if<FetchFailure>(&walked)) co_return std::move(*f);
        auto& sent = std::get<SendResult>(walked);
        if (auto* ended = std::get_if<std::string>(&sent)) {
            // Other failures, a timeout of a single exchange included, pass to the next route;
            // once the deadline itself is over there is no time for one.
            if (*ended == "网络请求失败：ReadTimeout" && Steady::now() >= deadline)
                co_return FetchFailure{FetchFailure::Kind::Failed, *ended};
            last_failure = *ended;
            continue;
        }
        std::optional<UpstreamResponse> response = std::move(std::get<UpstreamResponse>(sent));
        // A site may refuse one route or user agent and serve another, so these two move on to the
        // next attempt. The answer is kept in case no other route does better.
        if (response->status == 403 || response->status == 404) {
            last_failure = "上游返回 HTTP " + std::to_string(response->status);
            saved = std::move(response);
            continue;
        }
        {
            std::lock_guard lock(profile.route_mu);
            // Any other status counts as an answer of the site, so the route is remembered even
            // for a 500, which is reported as an error below.
            profile.route_memory[host] = attempt;
        }
        final_response = std::move(response);
        break;
    }
    if (!final_response) {
        // An HTTP answer tells more than a transport failure: a 403 on the first route followed by
        // connection errors on the others is reported as HTTP 403.
        if (saved) {
            final_response = std::move(saved);
        } else {
            co_return FetchFailure{FetchFailure::Kind::Failed, last_failure.value_or("网络请求失败")};
        }
    }
    const auto& res = *final_response;
    if (res.status >= 400) co_return FetchFailure{FetchFailure::Kind::Failed, "上游返回 HTTP " + std::to_string(res.status)};
    if (res.truncated || res.body.size() > kPageCap) co_return FetchFailure{FetchFailure::Kind::Failed, "响应内容过大"};
    std::string content_type = fetch::decode_latin1_opt(res.headers.get("content-type")).value_or("");
    // Decoding a 2 MiB page is CPU work: off the I/O thread.
    auto decode = [&res, &charset, &content_type] { return detect_page_charset(res.body, charset, content_type); };
    co_return co_await state.runtime.blocking(decode);
}

SourceFailure source_failure_of(const FetchFailure& failure) {
    return {failure.kind == FetchFailure::Kind::Blocked ? SourceFailure::Kind::Blocked : SourceFailure::Kind::Failed,
            failure.message};
}

Task<FetchResult<std::string>> fetch_rule_url(AppState& state, SourceRequest request, SourceProfile& profile) {
    // The wait for the source's turn comes before fetch_source_page() and so does not use up the
    // page's time. A client that leaves during it is noticed by the first check there.
    co_await pace_source_request(state, profile.caller, profile.source_url, profile.concurrent_rate, profile.stop);
    co_return co_await fetch_source_page(state, profile, std::move(request.url), std::move(request.method),
                                         std::move(request.charset), std::move(request.body));
}

// ---- downloads ---------------------------------------------------------------------------------

FetchResult<DownloadClient> build_source_http_client(Process& state, fetch::FetchCaller caller,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds total_timeout) {
    try {
        DownloadClient c;
        c.client = std::make_shared<fetch::FetchClient>(*state.fetch_guard, std::move(caller), connect_timeout, true);
        c.total_timeout = total_timeout;
        return c;
    } catch (const std::exception&) {
        return FetchFailure{FetchFailure::Kind::Failed, "网络请求失败：RequestError"};
    }
}

// Tries the default user agent, then the mobile one when the first fails or gets 403 or 404. Other
// statuses, errors such as 500 included, are returned as responses, so the caller must check the
// status and whether the body was cut at `cap`.
Task<FetchResult<UpstreamResponse>> fetch_source_collection(Process& state, DownloadClient& dl, std::string url,
                                                            std::size_t cap) {
    // Shared by both user agents and all their redirects: with a total timeout of 30 seconds
    // everything must end within 60.
    const auto deadline = Steady::now() + 2 * dl.total_timeout;
    std::optional<std::string> last_failure;
    const std::optional<std::string> agents[] = {std::nullopt, std::string(kMobileUserAgent)};
    for (const auto& agent : agents) {
        auto client = [&] { return dl.client.get(); };
        auto send = [&](const std::string& current, int hop) {
            fetch::GuardedRequest req;
            req.url = current;
            req.headers = default_fetch_headers(current, hop, agent);
            req.cap = cap;
            req.total_timeout = dl.total_timeout;
            return send_twice(*dl.client, std::move(req), deadline);
        };
        // The request is built anew at each hop, so there is nothing to change on a redirect.
        auto walked = co_await follow_redirects(state, url, deadline, client, send, [] {});
        if (auto* f = std::get_if<FetchFailure>(&walked)) co_return std::move(*f);
        auto& sent = std::get<SendResult>(walked);
        if (auto* ended = std::get_if<std::string>(&sent)) {
            last_failure = *ended;
            continue;
        }
        auto& response = std::get<UpstreamResponse>(sent);
        if (response.status == 403 || response.status == 404) {
            last_failure = "上游返回 HTTP " + std::to_string(response.status);
            continue;
        }
        co_return std::move(response);
    }
    co_return FetchFailure{FetchFailure::Kind::Failed, last_failure.value_or("网络请求失败")};
}

}  // namespace pagelark::services::bookstore
