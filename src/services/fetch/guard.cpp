/*
 * Resolves the host of a URL, refuses internal addresses, and binds the connection to the
 * addresses that passed. check_hosts yields a Pin, which the client keeps per host; pin_connection
 * turns it into connection entries and into the peer set that the HTTP client's address check
 * reads. enter_hop then waits for a slot of the guard, and the exchange runs in the time that wait
 * has left. Redirects are handed back to the caller, so a new host passes the same check before it
 * is contacted. The guard is shared by its clients and must outlive them.
 */
#include "services/fetch/guard.hpp"

#include <arpa/inet.h>
#include <idn2.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "services/fetch/url.hpp"
#include "services/request_waits.hpp"

namespace pagelark::services::fetch {

// Options not named here, such as the resolver and the slow-wait threshold, keep their defaults.
// The numbers are passed on unchecked; bounded() brings them into order when the guard is built.
FetchGuardOptions guard_options(const FetchSettings& settings) {
    return {.test_hosts = settings.fetch_guard_test_hosts,
            .proxy_url = settings.fetch_proxy_url,
            .max_parallel = static_cast<int>(settings.fetch_slots),
            .caller_share = static_cast<int>(settings.fetch_user_slots),
            .address_share = static_cast<int>(settings.fetch_address_slots)};
}

namespace {

using Steady = std::chrono::steady_clock;

// 65536 bytes, set on the request by both send paths, so a caller's own value in an HttpRequest is
// overwritten.
constexpr std::uint64_t kMaxHeaderBytes = 64 * 1024;
constexpr std::string_view kFetchFailed = "目标网页请求失败";

// A network prefix in network byte order, laid out like IpAddress::bytes: an IPv4 prefix fills the
// first four bytes and the rest stay zero.
struct Range {
    std::array<std::uint8_t, 16> prefix;
    int bits;
};

constexpr Range v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
    return Range{{a, b, c, d}, bits};
}

// Takes the first two 16-bit groups, so it can express prefixes of up to 32 bits, the longest in
// the table below. v6(0x2001, 0x0db8, 32) gives the bytes 20 01 0d b8.
constexpr Range v6(std::uint16_t a, std::uint16_t b, int bits) {
    return Range{{static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 255),
                  static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b & 255)},
                 bits};
}

constexpr Range kInternalV4[] = {
    v4(0, 0, 0, 0, 8),       v4(10, 0, 0, 0, 8),     v4(100, 64, 0, 0, 10),  v4(127, 0, 0, 0, 8),
    v4(169, 254, 0, 0, 16),  v4(172, 16, 0, 0, 12),  v4(192, 0, 0, 0, 29),   v4(192, 0, 0, 170, 31),
    v4(192, 0, 2, 0, 24),    v4(192, 168, 0, 0, 16), v4(198, 18, 0, 0, 15),  v4(198, 51, 100, 0, 24),
    v4(203, 0, 113, 0, 24),  v4(224, 0, 0, 0, 4),    v4(240, 0, 0, 0, 4),
};

// ::/128, ::1/128 and ::ffff:0:0/96 lie inside ::/8, 100::/64 inside 100::/8.
constexpr Range kInternalV6[] = {
    v6(0x0000, 0, 8),    v6(0x0100, 0, 8),      v6(0x0200, 0, 7),  v6(0x0400, 0, 6),  v6(0x0800, 0, 5),
    v6(0x1000, 0, 4),    v6(0x2001, 0, 23),     v6(0x2001, 0x0db8, 32), v6(0x2001, 0x0010, 28),
    v6(0x4000, 0, 3),    v6(0x6000, 0, 3),      v6(0x8000, 0, 3),  v6(0xa000, 0, 3),  v6(0xc000, 0, 3),
    v6(0xe000, 0, 4),    v6(0xf000, 0, 5),      v6(0xf800, 0, 6),  v6(0xfc00, 0, 7),  v6(0xfe00, 0, 9),
    v6(0xfe80, 0, 10),   v6(0xfec0, 0, 10),     v6(0xff00, 0, 8),
};

bool in_range(const std::array<std::uint8_t, 16>& bytes, const Range& r) {
    int full = r.bits / 8;
    for (int i = 0; i < full; ++i)
        if (bytes[i] != r.prefix[i]) return false;
    int rest = r.bits % 8;
    // Returning here also keeps the index below inside the array: a 128-bit prefix would make
    // `full` 16, one past the last byte.
    if (rest == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (bytes[full] & mask) == (r.prefix[full] & mask);
}

// Used for header names and the method, where a space, colon or line break would change how the
// request is read. An empty name is refused as well, which all_of alone would accept.
bool is_token(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), utf8::is_token_char);
}

// The A-label form the resolver takes; none when the name cannot have one.
std::optional<std::string> ascii_host(const std::string& host) {
    bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Plain ASCII names go to the resolver unchanged, without IDNA rules being applied to them.
    if (ascii) return host;
    char* out = nullptr;
    // The input is normalised to NFC first. Nontransitional processing keeps letters such as ß
    // apart from their old replacements, so "faß.de" becomes "xn--fa-hia.de" and not "fass.de".
    if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()), reinterpret_cast<std::uint8_t**>(&out),
                       IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK ||
        !out) {
        return std::nullopt;
    }
    std::string r(out);
    std::free(out);
    return r;
}

// The resolver on the blocking pool, given up after `limit`. The job and
// the wait share only `st`: a look-up that fails at once may resume the
// caller before post_blocking has returned.
struct LookupState {
    // The job writes `result` before it sets `done`, and the waiter reads `result` only after
    // `done`, so the two need no lock.
    Event done;
    std::optional<std::vector<IpAddress>> result;
};

// Answers none for a failed look-up, for one that ran out of time and for a client that has gone;
// the caller has to tell these apart. A job given up on still runs to its end on the pool, and its
// own reference to the state keeps the late write valid.
Task<std::optional<std::vector<IpAddress>>> look_up(Runtime& rt, Resolver resolver, std::string host,
                                                    Steady::duration limit, const Event* gone) {
    auto st = std::make_shared<LookupState>();
    auto job = [st, resolver = std::move(resolver), host = std::move(host)] {
        // The event must be set even when the resolver throws, or the waiter would sit out its
        // whole limit. The exception becomes an empty result.
        try {
            st->result = resolver(host);
        } catch (...) {
            st->result.reset();
        }
        st->done.set();
    };
    rt.post_blocking(std::move(job));
    if (!co_await st->done.wait_for(rt, limit, gone)) co_return std::nullopt;
    co_return std::move(st->result);
}

// What a check approved for one host of the requested URL.
struct Pin {
    // Either `test` is set and `addresses` stays empty, or the addresses count. The pointer leads
    // into the guard's options, so a Pin must not outlive the guard.
    const FetchTestHost* test = nullptr;
    std::vector<IpAddress> addresses;
};

using ExtraRule = std::function<bool(const IpAddress&)>;

// `refused`: a caller's further refusal; `allow`: internal addresses an
// administrator let through for this client.
Task<std::vector<IpAddress>> resolve_public(FetchGuard& guard, const std::string& host, Steady::duration limit,
                                            const ExtraRule& refused, const InternalAllowance* allow,
                                            const Event* gone) {
    // This comes before the literal is looked at, so a limit that has run out refuses even an IP
    // address that needs no resolver.
    if (limit <= Steady::duration::zero()) throw bad_request("域名无法解析");
    std::optional<std::vector<IpAddress>> found;
    // An address written as the host skips the resolver but goes through the same rules below as a
    // resolved one.
    if (auto literal = parse_ip_address(host)) {
        found = std::vector<IpAddress>{*literal};
    } else {
        auto ascii = ascii_host(host);
        if (!ascii) throw bad_request("域名无法解析");
        found = co_await look_up(guard.runtime(), guard.resolver(), *ascii, limit, gone);
    }
    // Has to come before the next test: a look-up given up because the client left also answers
    // none, and would otherwise be reported as an unresolvable name.
    if (!found && client_has_gone(gone)) throw client_gone_error();
    if (!found) throw bad_request("域名无法解析");
    std::vector<IpAddress> unique;
    // One forbidden address refuses the whole host. A name that resolves to a public and an
    // internal address is not cut down to the public one, since its owner controls both answers.
    for (const auto& a : *found) {
        if (std::find(unique.begin(), unique.end(), a) != unique.end()) continue;
        // The allowance lifts only the internal-address rule. The caller's own `refused` rule
        // still applies to an address the administrator let through.
        const bool internal = is_internal_address(a) && !(allow && allow->permits(host, a));
        if (internal || (refused && refused(a))) throw bad_request("不允许访问内网地址");
        unique.push_back(a);
    }
    co_return unique;
}

// The host of the Python rules and that of the WHATWG URL must both pass;
// the pin is for the WHATWG host, which the connection uses.
Task<std::optional<std::pair<std::string, Pin>>> check_hosts(FetchGuard& guard, std::string_view url,
                                                             Steady::duration limit, const ExtraRule& refused,
                                                             const InternalAllowance* allow = nullptr,
                                                             const Event* gone = nullptr) {
    validate_http_url(url);
    auto py_host = url_hostname(url);
    if (!py_host) throw bad_request("链接无法解析");
    auto whatwg = parse_whatwg_url(url);
    std::optional<std::string> wh;
    if (whatwg && whatwg->host) wh = whatwg->hostname();

    // Kept aside because the two parsers usually agree; the pin is then reused below and the name
    // is not looked up a second time.
    Pin py_pin;
    // A configured test host skips both the resolver and the address rules; its target comes from
    // the settings.
    if (const auto* t = guard.test_host(*py_host)) {
        py_pin.test = t;
    } else {
        py_pin.addresses = co_await resolve_public(guard, *py_host, limit, refused, allow, gone);
    }
    if (!wh) co_return std::nullopt;  // the fetch cannot parse it either and fails
    if (*wh == *py_host) co_return std::pair{*wh, py_pin};
    Pin pin;
    if (const auto* t = guard.test_host(*wh)) {
        pin.test = t;
    } else {
        pin.addresses = co_await resolve_public(guard, *wh, limit, refused, allow, gone);
    }
    co_return std::pair{*wh, pin};
}

// The addresses and ports a client may connect to. Sending code adds to it and the HTTP client's
// address check reads it, hence the lock. Entries are compared as text, so addresses must be added
// in the form IpAddress::text() gives. Nothing is removed: an approved peer stays approved for the
// life of the set.
struct PeerSet {
    std::mutex m;
    std::set<std::pair<std::string, std::uint16_t>> allowed;
    void add(std::string ip, std::uint16_t port) {
        std::lock_guard lock(m);
        allowed.emplace(std::move(ip), port);
    }
    bool contains(const http::ConnectTarget& t) {
        std::lock_guard lock(m);
        return allowed.contains({t.ip, t.port});
    }
};

// A streamed answer body that gives its hop's slot back once read to the
// end, or when it is dropped.
class LeasedBody final : public http::BodyStream {
public:
    LeasedBody(std::shared_ptr<http::BodyStream> inner, FetchSlot lease)
        : inner_(std::move(inner)), lease_(std::move(lease)) {}
    // The slot goes back at the end of the data, even if the reader holds on to the body object
    // for longer. If the inner body throws, the slot stays taken until this object is dropped.
    Task<std::optional<std::string>> next() override {
        auto chunk = co_await inner_->next();
        if (!chunk) lease_.release();
        co_return chunk;
    }

private:
    std::shared_ptr<http::BodyStream> inner_;
    FetchSlot lease_;
};

// The colons of an IPv6 address would otherwise run into those that separate host, port and
// address in the connection entries.
std::string bracketed(const IpAddress& a) { return a.v6 ? "[" + a.text() + "]" : a.text(); }

}  // namespace

// ---- addresses -------------------------------------------------------------------

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

// Cuts off a zone, so "fe80::1%eth0" is read as fe80::1. Only the full dotted form counts as IPv4:
// "127.1" is no literal here and goes to the resolver, whose answer is then checked.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
    std::string s(text.substr(0, text.find('%')));
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

// Lists the IPv4 addresses that a transition form of IPv6 carries, as traffic to it may end up at
// them. The result is empty for IPv4 and for plain IPv6, and holds several where more than one
// reading is possible.
std::vector<IpAddress> embedded_ipv4(const IpAddress& address) {
    std::vector<IpAddress> out;
    if (!address.v6) return out;
    const auto& b = address.bytes;
    // Collects four bytes by position, as they need not be adjacent; `flip` is XORed into each to
    // undo an inverted form.
    auto take = [&](std::initializer_list<int> at, std::uint8_t flip = 0) {
        IpAddress v4;
        int i = 0;
        for (int pos : at) v4.bytes[i++] = static_cast<std::uint8_t>(b[pos] ^ flip);
        out.push_back(v4);
    };
    auto starts = [&](std::initializer_list<std::uint8_t> prefix) {
        return std::equal(prefix.begin(), prefix.end(), b.begin());
    };
    if (starts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) {
        take({12, 13, 14, 15});  // IPv4-compatible ::/96, IPv4-mapped ::ffff:0:0/96
    } else if (starts({0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
        take({12, 13, 14, 15});  // NAT64 64:ff9b::/96
    } else if (starts({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
        // Local-use NAT64 64:ff9b:1::/48: the network picks the prefix length,
        // so every place the address can sit counts.
        take({6, 7, 9, 10});
        // The four readings belong to prefixes of 48, 56, 64 and 96 bits. Byte 8 is reserved in
        // the NAT64 address format, which is why the first two jump over it.
        take({7, 9, 10, 11});
        take({9, 10, 11, 12});
        take({12, 13, 14, 15});
    } else if (starts({0x20, 0x02})) {
        take({2, 3, 4, 5});  // 6to4 2002::/16
    } else if (starts({0x20, 0x01, 0x00, 0x00})) {
        take({4, 5, 6, 7});              // Teredo 2001::/32: the server,
        // The last bytes f5 ff ff fe, for example, become 0a 00 00 01, which is 10.0.0.1.
        take({12, 13, 14, 15}, 0xff);    // and the client, stored inverted
    }
    return out;
}

// For IPv6 the table works nearly as an allow list: its ranges cover everything outside 2000::/3,
// and a few blocks inside it.
bool is_internal_address(const IpAddress& address) {
    if (!address.v6) {
        return std::any_of(std::begin(kInternalV4), std::end(kInternalV4),
                           [&](const Range& r) { return in_range(address.bytes, r); });
    }
    if (std::any_of(std::begin(kInternalV6), std::end(kInternalV6),
                    [&](const Range& r) { return in_range(address.bytes, r); })) {
        return true;
    }
    auto inner = embedded_ipv4(address);
    return std::any_of(inner.begin(), inner.end(), [](const IpAddress& v4) { return is_internal_address(v4); });
}

// Blocks until the system resolver answers, so it must run on the blocking pool, as look_up
// arranges.
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type it
    // supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
    std::vector<IpAddress> out;
    for (auto* p = res; p; p = p->ai_next) {
        IpAddress a;
        if (p->ai_family == AF_INET) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
        } else if (p->ai_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
}

// ---- the guard -------------------------------------------------------------------

namespace {

spdlog::logger& fetch_log() { return log::get("pagelark_backend::services::fetch"); }

// The order of the steps matters: each clamp uses the limit settled just before it, which is at
// least 1, so its bounds are valid. With 4 slots in all, a user share of 8 drops to 4; a total of
// 0 makes all three 1.
FetchGuardOptions bounded(FetchGuardOptions o) {
    o.max_parallel = std::max(1, o.max_parallel);
    o.caller_share = std::clamp(o.caller_share, 1, o.max_parallel);
    o.address_share = std::clamp(o.address_share, 1, o.caller_share);
    return o;
}

// Callers without a sign-in share one key; a user's key is its id.
FetchSlot::ShareKey share_key(const FetchCaller& who) {
    // The kind is part of the key, so background work, callers without a sign-in and a user whose
    // id is 0 are counted apart.
    return {who.kind, who.kind == FetchCaller::Kind::User ? who.caller.value : 0};
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string FetchCaller::text() const {
    switch (kind) {
        case Kind::User:
            return "user " + std::to_string(caller.value);
        case Kind::Address:
            return "address " + address;
        case Kind::Background:
            break;
    }
    return "background work";
}

// Two limiters work together. `shares_` counts all fetches, with a share for each key;
// `addresses_` divides the share of callers without a sign-in among their addresses. With the
// default settings that is 32 and 8, then 8 and 4. The options must be declared before the members
// built from them, since members are initialised in the order of declaration.
FetchGuard::FetchGuard(Runtime& rt, FetchGuardOptions options)
    : rt_(rt), opts_(bounded(std::move(options))), resolver_(opts_.resolver ? opts_.resolver : Resolver(system_resolve)),
      shares_(opts_.max_parallel, opts_.caller_share), addresses_(opts_.caller_share, opts_.address_share),
      loop_(http::make_transfer_loop()) {}

const FetchTestHost* FetchGuard::test_host(std::string_view host) const {
    for (const auto& t : opts_.test_hosts)
        if (t.name == host) return &t;
    return nullptr;
}

// An empty resolver brings back the system's.
void FetchGuard::set_resolver(Resolver r) {
    std::lock_guard lock(mu_);
    resolver_ = r ? std::move(r) : Resolver(system_resolve);
}

// Returns a copy made under the lock, so a look-up already under way keeps its resolver when
// another is set.
Resolver FetchGuard::resolver() const {
    std::lock_guard lock(mu_);
    return resolver_;
}

// Answers an empty slot, without throwing, when the deadline passes or the client goes; enter_hop
// turns that into an error. A caller without a sign-in needs a place for its address first and
// then one in the common share, so an address that is over its limit does not hold up the common
// share while it waits.
Task<FetchSlot> FetchGuard::enter(FetchCaller caller, std::string host, Steady::time_point deadline) {
    FetchSlot slot;
    // A request whose client has gone takes no slot, and gives up its wait.
    const Event* gone = caller.gone;
    if (client_has_gone(gone)) co_return slot;
    const bool anonymous = caller.kind == FetchCaller::Kind::Address;
    // What was full when the caller came: the cause of its wait, if it waits.
    std::string cause;
    if (anonymous) {
        auto e = addresses_.try_acquire(caller.address);
        if (e.lease)
            slot.address_ = std::move(e.lease);
        else if (e.key_full)
            cause = fmt::format("its address's share of {} was taken", opts_.address_share);
        else
            cause = fmt::format("the {} slots of callers without a sign-in were taken", opts_.caller_share);
    }
    // Skipped when the address part was full, as the caller must wait for that one first.
    if (cause.empty()) {
        auto e = shares_.try_acquire(share_key(caller));
        if (e.lease) {
            slot.share_ = std::move(e.lease);
            co_return slot;
        }
        cause = e.key_full ? fmt::format("its share of {} was taken", opts_.caller_share)
                           : fmt::format("all {} slots were taken", opts_.max_parallel);
    }
    const auto start = Steady::now();
    if (anonymous && !slot.address_) {
        slot.address_ = co_await addresses_.acquire_for(rt_, caller.address, deadline - start, 1, gone);
    }
    if (!anonymous || slot.address_) {
        // The time left is worked out anew, because the wait for the address may have used part of
        // it. With 10 s to the deadline and 4 s spent there, 6 s remain.
        slot.share_ = co_await shares_.acquire_for(rt_, share_key(caller), deadline - Steady::now(), 1, gone);
    }
    const auto waited = Steady::now() - start;
    if (client_has_gone(gone)) {
        // Nobody waits for this fetch any more: a slot it got goes to the next.
        slot.release();
        fetch_log().debug("fetch for {} (host {}) gave up its wait for a slot after {:.1f} s: its client has gone",
                          caller.text(), host, seconds(waited));
        co_return FetchSlot();
    }
    if (!slot) {
        // The address part may be held although the share never came; it goes back at once so that
        // others from that address can move on.
        slot.release();
        fetch_log().warn("no fetch slot for {} (host {}) within {:.1f} s: {}", caller.text(), host, seconds(waited),
                         cause);
        co_return FetchSlot();
    }
    if (waited >= opts_.slow_wait) {
        fetch_log().warn("fetch slot for {} (host {}) after a wait of {:.1f} s: {}", caller.text(), host,
                         seconds(waited), cause);
    }
    co_return slot;
}

// Counts the common shares, which every running fetch holds. A caller that has its address part
// and still waits for a share is not included.
int FetchGuard::running() const { return static_cast<int>(shares_.in_use()); }

// ---- the client ------------------------------------------------------------------

struct FetchClient::Impl {
    Impl(FetchGuard& g, FetchCaller c, std::chrono::nanoseconds t) : guard(g), caller(std::move(c)), timeout(t) {}
    FetchGuard& guard;
    FetchCaller caller;
    std::chrono::nanoseconds timeout;
    // Shared with the address check inside the HTTP client, which holds its own reference and so
    // does not depend on this object.
    std::shared_ptr<PeerSet> peers = std::make_shared<PeerSet>();
    std::unique_ptr<http::HttpClient> http;
    // Keyed by the WHATWG host name. A pin is reused for later requests of this client to the same
    // host; another call of check_public_host looks the name up again and replaces it.
    std::map<std::string, Pin, std::less<>> pins;
    bool proxied = false;
    ExtraRule also_refused;
    InternalAllowance allowance;
};

FetchClient::FetchClient(FetchGuard& guard, FetchCaller caller, std::chrono::nanoseconds timeout, bool use_proxy)
    : impl_(std::make_unique<Impl>(guard, std::move(caller), timeout)) {
    http::HttpClientOptions o;
    // A timeout below a millisecond is cut to 0 by the cast, and is raised to 1 ms here.
    auto ms = std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                                                  std::chrono::milliseconds(1));
    o.connect_timeout = ms;
    o.read_timeout = ms;
    // A redirect can point to any host. Following it inside the HTTP client would pass by the
    // address check, so the answer goes back to the caller instead.
    o.follow_redirects = false;
    o.idle_timeout = std::chrono::seconds(30);
    if (guard.options().proxy_url.empty() || !use_proxy) {
        o.proxy = http::ProxyMode::None;
        auto peers = impl_->peers;
        o.address_check = [peers](const http::ConnectTarget& t) { return peers->contains(t); };
    } else {
        // The peer is the proxy; the names were checked before.
        o.proxy = http::ProxyMode::Explicit;
        o.proxy_url = guard.options().proxy_url;
        impl_->proxied = true;
    }
    // Clients are made per use, but the transfer loop belongs to the guard and is common to them.
    impl_->http = std::make_unique<http::HttpClient>(guard.runtime(), std::move(o), guard.transfer_loop());
}

// Defined where Impl is complete, which its unique_ptr needs in order to destroy it.
FetchClient::~FetchClient() = default;

// Counts from this call and covers the look-ups, slot waits and exchanges that follow, over all
// hops. A later call replaces the deadline.
void FetchClient::limit_total(Steady::duration total) { deadline_ = Steady::now() + total; }

const Event* FetchClient::caller_gone() const { return impl_->caller.gone; }

// Set this before the first request: a host that is already pinned is not checked against the new
// rule. A second call replaces the first rule. The same holds for allow_internal.
void FetchClient::also_refuse(std::function<bool(const IpAddress&)> refused) { impl_->also_refused = std::move(refused); }

void FetchClient::allow_internal(InternalAllowance allowance) { impl_->allowance = std::move(allowance); }

InternalAllowance InternalAllowance::parse(std::string_view list) {
    InternalAllowance out;
    std::string entry;
    auto flush = [&] {
        if (entry.empty()) return;
        auto slash = entry.find('/');
        auto addr = parse_ip_address(std::string_view(entry).substr(0, slash));
        int bits = -1;
        if (addr) {
            int max = addr->v6 ? 128 : 32;
            bits = max;
            if (slash != std::string::npos) {
                std::string_view b = std::string_view(entry).substr(slash + 1);
                int v = -1;
                auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
                bits = ec == std::errc() && end == b.data() + b.size() && v >= 0 && v <= max ? v : -1;
            }
        }
        if (addr && bits >= 0) {
            out.ranges_.emplace_back(*addr, bits);
        } else {
            std::string lower;
            for (char c : entry) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            out.names_.push_back(std::move(lower));
        }
        entry.clear();
    };
    for (char c : list) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n')
            flush();
        else
            entry += c;
    }
    // The last entry has no separator after it to trigger this.
    flush();
    return out;
}

bool InternalAllowance::permits(std::string_view host, const IpAddress& address) const {
    std::string lower;
    for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // A listed name lets through whatever address it resolves to. The match is on the whole name,
    // so subdomains need entries of their own.
    if (std::find(names_.begin(), names_.end(), lower) != names_.end()) return true;
    for (const auto& [net, bits] : ranges_) {
        if (net.v6 != address.v6) continue;
        // IPv4 addresses sit in the first four bytes, so the bits count from there too.
        bool match = true;
        // Bits are compared from the highest down. In a /9 the last one compared is i = 8, the top
        // bit of the second byte. A length of 0 compares nothing and matches every address of its
        // family.
        for (int i = 0; i < bits && match; ++i) {
            int byte = i / 8, bit = 7 - i % 8;
            match = ((net.bytes[byte] >> bit) & 1) == ((address.bytes[byte] >> bit) & 1);
        }
        if (match) return true;
    }
    return false;
}

std::unique_ptr<FetchClient> build_fetch_client(FetchGuard& guard, FetchCaller caller,
                                                std::chrono::nanoseconds timeout) {
    try {
        return std::make_unique<FetchClient>(guard, std::move(caller), timeout);
    } catch (const std::exception&) {
        throw bad_gateway(kFetchFailed);
    }
}

namespace {

// The result is zero or negative once the overall deadline has passed, so callers must test it
// before they start anything.
Steady::duration remaining(const FetchClient& client, Steady::duration limit) {
    if (auto d = client.deadline()) return std::min(limit, *d - Steady::now());
    return limit;
}

}  // namespace

Task<void> check_public_host(FetchClient& client, std::string_view url) {
    auto& impl = client.impl();
    auto limit = remaining(client, std::chrono::duration_cast<Steady::duration>(impl.timeout));
    if (limit <= Steady::duration::zero()) throw bad_gateway(kFetchFailed);  // the whole chain's time is up
    const InternalAllowance* allow = impl.allowance.empty() ? nullptr : &impl.allowance;
    auto pinned = co_await check_hosts(impl.guard, url, limit, impl.also_refused, allow, impl.caller.gone);
    // There is no pin when the WHATWG parser finds no host; the send functions then refuse the
    // request for want of one.
    if (pinned) impl.pins[pinned->first] = std::move(pinned->second);
}

// Only a check: the pin is dropped, no allowance applies, and a later fetch resolves the host
// again for itself.
Task<void> check_public_host(FetchGuard& guard, std::string_view url) {
    co_await check_hosts(guard, url, std::chrono::seconds(10), {});
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives the header's text as it was sent, which may be a relative URL; the caller has to resolve
// it against the current one. None for other statuses and for a missing or empty header.
std::optional<std::string> redirect_location(const CappedResponse& res) {
    if (!is_redirect_status(res.status)) return std::nullopt;
    auto loc = decode_latin1_opt(res.headers.get("location"));
    if (!loc || loc->empty()) return std::nullopt;
    return loc;
}

namespace {

// A fetch slot for a hop that may last `own` (within the client's overall
// limit), and when the hop must end: the wait for the slot counts against it.
struct Hop {
    Steady::time_point end;
    FetchSlot slot;
};

// Fixes the end of the hop before it waits. A hop of 30 s that waits 12 s for its slot has 18 s
// left for the exchange. Failures are thrown as HttpError, so they look to callers like those of
// the exchange itself.
Task<Hop> enter_hop(FetchClient& client, Steady::duration own, std::string host) {
    auto hop = remaining(client, own);
    if (hop <= Steady::duration::zero()) throw http::HttpError(http::HttpErrorKind::Timeout, "time is up");
    const auto end = Steady::now() + hop;
    auto& impl = client.impl();
    auto slot = co_await impl.guard.enter(impl.caller, std::move(host), end);
    if (!slot && client_has_gone(impl.caller.gone)) throw http::HttpError(http::HttpErrorKind::Aborted, "client gone");
    if (!slot) throw http::HttpError(http::HttpErrorKind::Timeout, "no fetch slot");
    co_return Hop{end, std::move(slot)};
}

// What is left of a hop after its wait for the slot; at least 1 ms, so the
// exchange fails by its own time-out rather than running unbounded.
std::chrono::milliseconds time_left(Steady::time_point end) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()), std::chrono::milliseconds(1));
}

// Sends the request only to the approved addresses (or the test target)
// and tells the peer check which ones those are.
void pin_connection(FetchClient::Impl& impl, const std::string& host, std::uint16_t port, const Pin& pin,
                    http::HttpRequest& req) {
    if (pin.test) {
        auto target = parse_ip_address(pin.test->ip);
        req.direct = true;
        // Written in the form of curl's connect-to option, where the empty port after the host
        // matches any port of the URL.
        req.connect_to.push_back(host + "::" + (target ? bracketed(*target) : pin.test->ip) + ":" +
                                 std::to_string(pin.test->port));
        impl.peers->add(target ? target->text() : pin.test->ip, pin.test->port);
    } else if (!impl.proxied) {
        std::string entry;
        for (const auto& a : pin.addresses) {
            impl.peers->add(a.text(), port);
            entry += (entry.empty() ? "" : ",") + bracketed(a);
        }
        // An IP literal is connected to as it is; a name only to its pins.
        if (!parse_ip_address(host) && !entry.empty()) {
            req.resolve.push_back(host + ":" + std::to_string(port) + ":" + entry);
        }
    }
}

}  // namespace

Task<CappedResponse> send_guarded(FetchClient& client, GuardedRequest request) {
    auto& impl = client.impl();
    auto parsed = parse_whatwg_url(request.url);
    if (!parsed || !parsed->host || (parsed->scheme != "http" && parsed->scheme != "https")) {
        throw bad_gateway(kFetchFailed);
    }
    // Method and headers are checked before any look-up or slot is spent on the request.
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !utf8::is_visible_ascii(value)) throw bad_gateway(kFetchFailed);
    }
    if (!is_token(request.method)) throw bad_gateway(kFetchFailed);
    const std::string host = parsed->hostname();
    const std::uint16_t port = parsed->effective_port();
    if (!impl.pins.contains(host)) co_await check_public_host(client, request.url);
    auto pin_it = impl.pins.find(host);
    if (pin_it == impl.pins.end()) throw bad_gateway(kFetchFailed);
    const Pin& pin = pin_it->second;

    http::HttpRequest req;
    req.method = request.method;
    // Sends the serialised form of the parsed URL, not the caller's text, so the HTTP client sees
    // the same host that was pinned.
    req.url = parsed->href();
    for (const auto& [name, value] : request.headers) req.headers.add(name, value);
    if (request.body) req.body = std::move(*request.body);
    req.max_header_bytes = kMaxHeaderBytes;
    req.decode_content = request.decode_content;
    req.stop = impl.caller.gone;
    pin_connection(impl, host, port, pin, req);
    // Without a time of its own, a request gets three times the client's timeout: 10 s allow 30 s,
    // wait for the slot included.
    Steady::duration own = request.total_timeout.count() > 0
                               ? std::chrono::duration_cast<Steady::duration>(request.total_timeout)
                               : std::chrono::duration_cast<Steady::duration>(impl.timeout * 3);
    // Must stay a named variable: it holds the slot until the body below has been read, and gives
    // it back when the function ends or throws.
    const auto hop = co_await enter_hop(client, own, host);
    req.total_timeout = time_left(hop.end);

    CappedResponse out;
    out.url = req.url;
    const std::size_t cap = request.cap;
    auto res = co_await impl.http->send_streamed(std::move(req));
    out.status = static_cast<std::uint16_t>(res.status);
    out.headers = std::move(res.headers);
    // A redirect's body is of no use to the caller and is left unread.
    if (!is_redirect_status(res.status)) {
        while (out.body.size() < cap) {
            auto chunk = co_await res.body->next();
            if (!chunk) break;
            // With a cap of 100 and 90 bytes held, a chunk of 30 adds 10 and marks the answer as
            // truncated; the body then has the size of the cap, which ends the loop.
            std::size_t room = cap - out.body.size();
            if (chunk->size() <= room) {
                out.body += *chunk;
            } else {
                out.body.append(*chunk, 0, room);
                out.truncated = true;
            }
        }
    }
    co_return out;
}

Task<CappedResponse> send_capped_get(FetchClient& client, std::string_view url, std::string_view accept,
                                     const std::vector<std::pair<std::string, std::string>>& extra_headers,
                                     std::size_t cap, CappedGetOptions options) {
    if (!utf8::is_visible_ascii(accept) || !utf8::is_visible_ascii(options.user_agent)) {
        throw bad_gateway(kFetchFailed);
    }
    GuardedRequest req;
    req.url = std::string(url);
    req.decode_content = options.decode_content;
    req.headers.emplace_back("User-Agent", std::string(options.user_agent));
    req.headers.emplace_back("Accept", std::string(accept));
    for (const auto& h : extra_headers) req.headers.push_back(h);
    req.cap = cap;
    bool failed = false;
    CappedResponse out;
    try {
        // Failures of the exchange, a missing slot and a gone client among them, end as one
        // gateway error. A refusal by the address check passes through with its own message.
        out = co_await send_guarded(client, std::move(req));
    } catch (const http::HttpError&) {
        failed = true;
    }
    if (failed) throw bad_gateway(kFetchFailed);
    co_return out;
}

// The streaming counterpart of send_guarded: it returns as soon as the answer starts, and leaves
// an HttpError for the caller to handle.
Task<http::HttpStreamedResponse> send_guarded_request(FetchClient& client, http::HttpRequest req) {
    auto& impl = client.impl();
    auto parsed = parse_whatwg_url(req.url);
    if (!parsed || !parsed->host || (parsed->scheme != "http" && parsed->scheme != "https"))
        throw bad_request("仅支持 http/https 链接");
    const std::string host = parsed->hostname();
    const std::uint16_t port = parsed->effective_port();
    if (!impl.pins.contains(host)) co_await check_public_host(client, req.url);
    auto pin_it = impl.pins.find(host);
    if (pin_it == impl.pins.end()) throw bad_request("链接无法解析");
    const Pin& pin = pin_it->second;
    req.url = parsed->href();
    // Overrides whatever the caller put in its request, as do the header limit and the stop event.
    req.follow_redirects = false;
    req.max_header_bytes = kMaxHeaderBytes;
    req.stop = impl.caller.gone;
    pin_connection(impl, host, port, pin, req);
    Steady::duration own = req.total_timeout && req.total_timeout->count() > 0
                               ? std::chrono::duration_cast<Steady::duration>(*req.total_timeout)
                               : std::chrono::duration_cast<Steady::duration>(impl.timeout * 3);
    auto hop = co_await enter_hop(client, own, host);
    // A request without a total time gets none here, so a long stream may run on; the computed end
    // then limits only the wait for the slot.
    if (req.total_timeout && req.total_timeout->count() > 0) req.total_timeout = time_left(hop.end);
    auto res = co_await impl.http->send_streamed(std::move(req));
    // The slot moves into the body because the transfer goes on after this function returns. Left
    // in `hop`, it would be free again while the data still flows.
    res.body = std::make_shared<LeasedBody>(std::move(res.body), std::move(hop.slot));
    co_return res;
}

Task<CappedResponse> fetch_url_capped(FetchClient& client, std::string_view url, std::string_view accept,
                                      std::size_t cap) {
    co_return co_await send_capped_get(client, url, accept, {}, cap);
}

}  // namespace pagelark::services::fetch
