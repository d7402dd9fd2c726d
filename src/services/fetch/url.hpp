#pragma once
// URL toolkit of every feature that fetches or stores outside addresses.
//
// Two families of rules live here:
// - the Python back end's (urlparse, urljoin, urlunparse and the host name of
//   a split result): split_url, get_url_hostname, validate_http_url,
//   assemble_url, join_url_pythonic, so both back ends accept, refuse and
//   resolve the same addresses;
// - the WHATWG URL Standard's, which browsers and the fetch itself use:
//   parse_whatwg_url / join_url_whatwg (http, https and the other special
//   schemes in full; other schemes only as far as telling them apart).
// All functions are pure and thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace pagelark::services::fetch {

// The split form of a URL, six texts.
struct UrlParts {
    std::string scheme;    // lower case; or the caller's default scheme as given
    std::string netloc;    // between "//" and the next "/", "?" or "#"
    std::string path;      // without its ";" parameters
    std::string params;    // after the first ";" of the path (parameter schemes only)
    std::string query;     // after the first "?"
    std::string fragment;  // after the first "#"
};

// Why split_url refused: an unbalanced "[" / "]" in the netloc, or a netloc
// holding a look-alike of "/", "?", "#", "@" or ":" beside other non-ASCII.
struct InvalidIpv6 {};
struct InvalidNetloc {
    std::string netloc;
};
using UrlSplitError = std::variant<InvalidIpv6, InvalidNetloc>;

template <class T>
using UrlResult = std::variant<T, UrlSplitError>;

// urlparse: TAB, LF and CR are dropped anywhere first. With allow_fragments
// off a "#" stays in the path or query.
UrlResult<UrlParts> split_url(std::string_view url, std::string_view default_scheme = {},
                              bool allow_fragments = true);

// The host of the netloc (after the last "@", inside "[...]" or before the
// ":" of a port), Unicode lower-cased; none when empty.
std::optional<std::string> get_url_hostname(const UrlParts& parts);

// The split, then the host name of a URL text; none when either fails.
std::optional<std::string> url_hostname(std::string_view url);

// 400 "链接无法解析" (does not split) or "仅支持 http/https 链接" (not http or
// https, or no host).
void validate_http_url(std::string_view url);

// urlunparse.
std::string assemble_url(const UrlParts& parts);

// urljoin.
UrlResult<std::string> join_url_pythonic(std::string_view base, std::string_view reference);

// A URL parsed by the WHATWG rules.
struct WhatwgUrl {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: a domain, "1.2.3.4" or "[v6]"
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    bool opaque_path = false;
    std::vector<std::string> path;  // segments; or one opaque text
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    std::string href() const;
    // The host without the brackets of an IPv6 address; empty when none.
    std::string hostname() const;
    // The port, or the scheme's default one (0 when it has none).
    std::uint16_t effective_port() const;
};

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input, const WhatwgUrl* base = nullptr);

// The reference resolved against the base and serialised; none when the base
// or the reference does not parse.
std::optional<std::string> join_url_whatwg(std::string_view base, std::string_view reference);

// The URL without its user name and password, WHATWG-serialised; the text
// as it is when it has none or does not parse. The fetch would send them on
// as Basic credentials.
std::string without_userinfo(std::string_view url);

// Each byte as the ISO-8859-1 character of the same code (header values).
std::optional<std::string> decode_latin1_opt(std::optional<std::string_view> bytes);

// WHATWG IPv4 and IPv6 host parsers, exposed for the address guard: the
// address in network byte order, none when the text is not one.
std::optional<std::uint32_t> parse_whatwg_ipv4(std::string_view host);
std::optional<std::array<std::uint8_t, 16>> parse_whatwg_ipv6(std::string_view inside_brackets);

}  // namespace pagelark::services::fetch
