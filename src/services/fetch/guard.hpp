#pragma once
// The guarded fetch: the only way the server fetches an address that a user,
// a stored record or a book source names (pages, images, feeds).
//
//   auto client = services::fetch::build_fetch_client(*state.fetch_guard, FetchCaller::user(caller),
//                                                     std::chrono::seconds(8));
//   co_await services::fetch::check_public_host(*client, url);      // 400 on refusal
//   auto res = co_await services::fetch::fetch_url_capped(*client, url, "*/*", 1 << 20);  // 502 on failure
//   // res.status / res.headers / res.body / res.truncated; redirects come
//   // back as they are: follow them by hand with redirect_location(res),
//   // check_public_host and another fetch per hop.
//
// What the guard does for every hop:
// - http and https only; the host must resolve, and every address it
//   resolves to must be public (is_internal_address), judged for the host of
//   the Python rules (split_url) and for the host of the WHATWG URL that is
//   actually requested;
// - the name is resolved once (blocking pool, limited to the client's
//   time-out), the connection is pinned to the approved addresses and the
//   peer is checked again when the socket opens, so a second answer of the
//   resolver (DNS rebinding) never reaches the connection;
// - through a proxy (HTTPS_PROXY ... all_proxy) the name check alone applies;
// - one hop lasts at most 3 x the client's time-out, an optional overall
//   limit (limit_total) bounds the whole chain, headers are capped at
//   64 KiB and the body cap counts decoded bytes (gzip and deflate, inflated
//   no further than the cap);
// - at most 32 hops run at once across the process (max_parallel), at most
//   8 of them for one caller (FetchCaller: a user, the server's own
//   background work, or all callers without a sign-in together, of whom one
//   client address holds at most 4), so that no caller stalls the others: a
//   hop takes its slot before its exchange starts, waiting in turn on its
//   caller's share and then on the total; a wait of a few seconds or more,
//   and a hop that found no slot, is logged once with its caller, host and
//   cause; every client's exchanges run on the guard's one transfer thread;
// - a fetch for a request whose client has gone (FetchCaller::gone) gives up
//   its look-up and its wait for a slot, quietly, and its exchange is cut
//   (HttpErrorKind::Aborted), so it holds a slot no longer than its client.
// A FETCH_GUARD_TEST_HOSTS name ("x.test") skips look-up and proxy and goes
// to its loopback target; everything else, 127.0.0.1 included, meets the
// full guard.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyed_semaphore.hpp"
#include "core/runtime.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "http/headers.hpp"
#include "services/fetch/caller.hpp"
#include "services/fetch/test_host.hpp"

namespace pagelark {
class Event;
struct FetchSettings;
}

namespace pagelark::http {
class HttpClient;
class TransferLoop;
struct HttpRequest;
struct HttpStreamedResponse;
}

namespace pagelark::services::fetch {

inline constexpr std::string_view kLinkCardUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
    "Safari/537.36 Pagelark-LinkCard/1.0";

// One IP address; IPv4 in the first four bytes.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    std::string text() const;
    bool operator<(const IpAddress& o) const { return std::pair(v6, bytes) < std::pair(o.v6, o.bytes); }
    bool operator==(const IpAddress& o) const = default;
};

// A textual IPv4 (dotted quad) or IPv6 address (no brackets, an optional
// "%zone" ignored); none for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Loopback, private, link-local, shared (100.64.0.0/10), documentation,
// multicast, reserved, IPv4-mapped, unique-local and site-local (fec0::/10)
// ranges, and every IPv6 address that carries an internal IPv4 address
// (embedded_ipv4).
bool is_internal_address(const IpAddress& address);

// The IPv4 addresses an IPv6 address carries and is routed to: IPv4-mapped
// and IPv4-compatible (::/96), NAT64 (64:ff9b::/96 and the places of the
// local-use 64:ff9b:1::/48), 6to4 (2002::/16) and Teredo (2001::/32, server
// and client). None for other addresses.
std::vector<IpAddress> embedded_ipv4(const IpAddress& address);

// Name resolution: the addresses of a host, in the resolver's order, or none
// when it does not resolve. Runs on the blocking pool.
using Resolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host)>;
// getaddrinfo (IP literals, also the old inet_aton forms, without a query).
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host);

struct FetchGuardOptions {
    std::vector<FetchTestHost> test_hosts;
    std::string proxy_url;  // empty: direct connections
    Resolver resolver = system_resolve;
    int max_parallel = 32;
    // Of those, what one user holds at once; background work and all
    // callers without a sign-in together have a share of this size too.
    int caller_share = 8;
    // What one client address holds of the share of callers without a sign-in.
    int address_share = 4;
    // A wait for a slot this long is logged.
    std::chrono::milliseconds slow_wait{3000};
};
// The options the settings give (test hosts, proxy, slots).
FetchGuardOptions guard_options(const FetchSettings& settings);

// The slot of one hop: units of its caller's share and of the total (and of
// its address's share for a caller without a sign-in), given back when
// released or dropped.
class FetchSlot {
public:
    // A user's key is its id; the other kinds have one key each.
    using ShareKey = std::pair<FetchCaller::Kind, std::int64_t>;

    FetchSlot() = default;
    FetchSlot(FetchSlot&&) noexcept = default;
    FetchSlot& operator=(FetchSlot&& o) noexcept {
        if (this != &o) {
            release();
            address_ = std::move(o.address_);
            share_ = std::move(o.share_);
        }
        return *this;
    }
    ~FetchSlot() { release(); }
    explicit operator bool() const noexcept { return static_cast<bool>(share_); }
    // The caller's share and the total first, so a waiter of another caller
    // is served before this caller's next hop.
    void release() noexcept {
        share_ = {};
        address_ = {};
    }

private:
    friend class FetchGuard;
    KeyedSemaphore<std::string>::Lease address_;
    KeyedSemaphore<ShareKey>::Lease share_;
};

// Process-wide part of the guard (one in AppState).
class FetchGuard {
public:
    FetchGuard(Runtime& rt, FetchGuardOptions options);
    FetchGuard(const FetchGuard&) = delete;
    FetchGuard& operator=(const FetchGuard&) = delete;

    Runtime& runtime() { return rt_; }
    const FetchGuardOptions& options() const { return opts_; }
    const FetchTestHost* test_host(std::string_view host) const;
    // Tests swap in a resolver of their own.
    void set_resolver(Resolver r);
    Resolver resolver() const;

    // A hop slot for the caller (fetching from `host`, for the log); empty
    // when none freed up before the deadline or the caller's client has gone
    // (at once when it already has). A caller without a sign-in
    // waits in turn on its address's share, then on the share of all such
    // callers; every caller then on its own share and on the total.
    Task<FetchSlot> enter(FetchCaller caller, std::string host, std::chrono::steady_clock::time_point deadline);
    int running() const;
    // Callers that hold or wait for slots (tests: none is left behind).
    std::size_t callers() const { return shares_.keys() + addresses_.keys(); }

    // The transfer thread of every fetch client of this guard.
    const std::shared_ptr<http::TransferLoop>& transfer_loop() const { return loop_; }

private:
    Runtime& rt_;
    FetchGuardOptions opts_;
    mutable std::mutex mu_;
    Resolver resolver_;
    KeyedSemaphore<FetchSlot::ShareKey> shares_;
    // Callers without a sign-in, by address, within their one share.
    KeyedSemaphore<std::string> addresses_;
    std::shared_ptr<http::TransferLoop> loop_;
};

// The result of one capped GET.
struct CappedResponse {
    std::uint16_t status = 0;
    http::Headers headers;
    std::string url;   // the requested address, WHATWG-serialised
    std::string body;  // at most the cap; empty for 301/302/303/307/308
    bool truncated = false;  // a received piece did not fit whole under the cap
};

// Internal targets an administrator lets one kind of fetch reach (a NAS on
// the users' own network): host names (any case) and address ranges
// ("192.168.1.0/24", "10.0.0.5", "fd00::/8"). Nothing else passes.
class InternalAllowance {
public:
    // Comma- or blank-separated entries; unreadable ranges are taken as names.
    static InternalAllowance parse(std::string_view list);
    bool empty() const { return names_.empty() && ranges_.empty(); }
    bool permits(std::string_view host, const IpAddress& address) const;

private:
    std::vector<std::string> names_;
    std::vector<std::pair<IpAddress, int>> ranges_;
};

// One client per fetch (the hops of one redirect chain share it), for one
// caller.
class FetchClient {
public:
    // use_proxy off: direct connections even when the guard has a proxy.
    FetchClient(FetchGuard& guard, FetchCaller caller, std::chrono::nanoseconds timeout, bool use_proxy = true);
    ~FetchClient();
    FetchClient(const FetchClient&) = delete;
    FetchClient& operator=(const FetchClient&) = delete;

    // Lets this client's hops reach the allowed internal targets.
    void allow_internal(InternalAllowance allowance);

    // Bounds the whole chain: hops and look-ups after this fail.
    void limit_total(std::chrono::steady_clock::duration total);
    // A further rule of the caller's for the addresses a host resolves to:
    // true refuses the host as an internal one ("不允许访问内网地址").
    void also_refuse(std::function<bool(const IpAddress&)> refused);
    std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
    // The client-gone event of the request its caller serves (none for work of its own).
    const Event* caller_gone() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// 502 "目标网页请求失败" when the client cannot be built.
std::unique_ptr<FetchClient> build_fetch_client(FetchGuard& guard, FetchCaller caller,
                                                std::chrono::nanoseconds timeout);

// 400 "链接无法解析", "仅支持 http/https 链接", "域名无法解析" or
// "不允许访问内网地址". The approved addresses are pinned for this client's
// next requests to that host.
Task<void> check_public_host(FetchClient& client, std::string_view url);
// The same test without a fetch to follow (its message is all that counts).
Task<void> check_public_host(FetchGuard& guard, std::string_view url);

// One GET with the link-card User-Agent, the Accept value and then the extra
// headers (a repeated name adds a value). Redirects are returned, not
// followed. A host not yet approved for this client is checked first (its
// refusal is the 400 above). Any failure of the exchange, a value outside
// visible ASCII and TAB, or a header block over 64 KiB: 502
// "目标网页请求失败".
// Trivially destructible on purpose: g++ 12 destroys a defaulted argument
// of a coroutine call twice.
struct CappedGetOptions {
    std::string_view user_agent = kLinkCardUserAgent;  // text that outlives the call
    // Off: no content coding is asked for, the body comes as sent.
    bool decode_content = true;
};
Task<CappedResponse> send_capped_get(FetchClient& client, std::string_view url, std::string_view accept,
                                     const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                     std::size_t cap, CappedGetOptions options = {});
Task<CappedResponse> fetch_url_capped(FetchClient& client, std::string_view url, std::string_view accept,
                                      std::size_t cap);

// One request of any method with exactly the given headers (no User-Agent
// of our own). The host is checked and pinned as for send_capped_get; a
// refusal of the guard is its 400, a header outside visible ASCII and TAB a
// 502 "目标网页请求失败"; transport failures come out as http::HttpError
// (Timeout, Connect, ...) so callers can tell them apart. total_timeout
// bounds this one exchange (0: three times the client's time-out).
struct GuardedRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::size_t cap = 0;
    std::chrono::milliseconds total_timeout{0};
    bool decode_content = true;  // off: no content coding asked for
};
Task<CappedResponse> send_guarded(FetchClient& client, GuardedRequest request);

// One hop of any method through the guard: the request's URL host is checked
// (the 400 refusals above) and the connection pinned as for a capped GET;
// headers, body and limits are the caller's. The hop holds a fetch slot
// until its body has been read to the end or dropped. Redirects come back as
// they are. A transport failure (no slot in time: Timeout) throws
// http::HttpError.
Task<http::HttpStreamedResponse> send_guarded_request(FetchClient& client, http::HttpRequest request);

bool is_redirect_status(int status);
// For 301/302/303/307/308 with a non-empty Location (read as ISO-8859-1):
// that Location, else none. Resolve it with join_url_whatwg against res.url.
std::optional<std::string> redirect_location(const CappedResponse& res);

}  // namespace pagelark::services::fetch
