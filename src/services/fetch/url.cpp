#include "services/fetch/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/utf8.hpp"
#include "services/notes/note_search.hpp"

namespace pagelark::services::fetch {

namespace {

constexpr std::string_view kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
constexpr std::string_view kParamSchemes[] = {"",     "ftp",   "hdl",  "prospero", "http", "imap", "https", "shttp",
                                              "rtsp", "rtspu", "sip",  "sips",     "mms",  "sftp", "tel"};
constexpr std::string_view kRelativeSchemes[] = {"",     "ftp",  "http",  "gopher", "nntp",     "imap", "wais",
                                                 "file", "https", "shttp", "mms",    "prospero", "rtsp", "rtspu",
                                                 "sftp", "svn",  "svn+ssh", "ws",   "wss"};
constexpr char32_t kNetlocLookalikes[] = {0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106,
                                          0x2A74, 0xFE13, 0xFE16, 0xFE55, 0xFE56, 0xFE5F, 0xFE6B,
                                          0xFF03, 0xFF0F, 0xFF1A, 0xFF1F, 0xFF20};

template <std::size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view s) {
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string without_tab_newline(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

bool netloc_has_lookalike(std::string_view netloc) {
    bool non_ascii = false;
    bool lookalike = false;
    for (std::size_t i = 0; i < netloc.size();) {
        char32_t cp = 0;
        i += utf8::next_char(netloc, i, cp);
        if (cp >= 0x80) non_ascii = true;
        if (std::find(std::begin(kNetlocLookalikes), std::end(kNetlocLookalikes), cp) != std::end(kNetlocLookalikes)) {
            lookalike = true;
        }
    }
    return non_ascii && lookalike;
}

}  // namespace

UrlResult<UrlParts> split_url(std::string_view url_in, std::string_view default_scheme, bool allow_fragments) {
    std::string url = without_tab_newline(url_in);
    UrlParts parts;
    std::string_view rest = url;
    auto colon = rest.find(':');
    bool scheme_found = false;
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
        auto prefix = rest.substr(0, colon);
        if (std::all_of(prefix.begin(), prefix.end(), [](char c) { return kSchemeChars.find(c) != std::string_view::npos; })) {
            parts.scheme = utf8::to_lower_ascii(prefix);
            rest.remove_prefix(colon + 1);
            scheme_found = true;
        }
    }
    if (!scheme_found) parts.scheme = without_tab_newline(default_scheme);
    if (rest.starts_with("//")) {
        auto end = rest.find_first_of("/?#", 2);
        parts.netloc = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        bool open = parts.netloc.find('[') != std::string::npos;
        bool close = parts.netloc.find(']') != std::string::npos;
        if (open != close) return UrlSplitError{InvalidIpv6{}};
        if (netloc_has_lookalike(parts.netloc)) return UrlSplitError{InvalidNetloc{parts.netloc}};
    }
    if (allow_fragments) {
        if (auto hash = rest.find('#'); hash != std::string_view::npos) {
            parts.fragment = std::string(rest.substr(hash + 1));
            rest = rest.substr(0, hash);
        }
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    parts.path = std::string(rest);
    if (in_list(kParamSchemes, parts.scheme)) {
        if (auto semi = parts.path.find(';'); semi != std::string::npos) {
            parts.params = parts.path.substr(semi + 1);
            parts.path.resize(semi);
        }
    }
    return parts;
}

std::optional<std::string> get_url_hostname(const UrlParts& parts) {
    std::string_view n = parts.netloc;
    if (auto at = n.rfind('@'); at != std::string_view::npos) n.remove_prefix(at + 1);
    std::string_view host;
    if (auto open = n.find('['); open != std::string_view::npos) {
        auto inner = n.substr(open + 1);
        host = inner.substr(0, inner.find(']'));
    } else {
        host = n.substr(0, n.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return unicode_lower(host);
}

std::optional<std::string> url_hostname(std::string_view url) {
    auto split = split_url(url);
    if (auto* parts = std::get_if<UrlParts>(&split)) return get_url_hostname(*parts);
    return std::nullopt;
}

void validate_http_url(std::string_view url) {
    auto split = split_url(url);
    auto* parts = std::get_if<UrlParts>(&split);
    if (!parts) throw bad_request("链接无法解析");
    if ((parts->scheme != "http" && parts->scheme != "https") || !get_url_hostname(*parts)) {
        throw bad_request("仅支持 http/https 链接");
    }
}

std::string assemble_url(const UrlParts& p) {
    std::string url = p.path;
    bool relative = !p.scheme.empty() && in_list(kRelativeSchemes, p.scheme);
    if (!p.netloc.empty() || (relative && !url.starts_with("//"))) {
        if (!url.empty() && url.front() != '/') url.insert(0, "/");
        url.insert(0, "//" + p.netloc);
    }
    if (!p.scheme.empty()) url.insert(0, p.scheme + ":");
    if (!p.params.empty()) url += ";" + p.params;
    if (!p.query.empty()) url += "?" + p.query;
    if (!p.fragment.empty()) url += "#" + p.fragment;
    return url;
}

namespace {


}  // namespace

UrlResult<std::string> join_url_pythonic(std::string_view base, std::string_view reference) {
    if (base.empty()) return std::string(reference);
    if (reference.empty()) return std::string(base);
    auto bsplit = split_url(base);
    if (auto* e = std::get_if<UrlSplitError>(&bsplit)) return *e;
    auto& b = std::get<UrlParts>(bsplit);
    auto rsplit = split_url(reference, b.scheme);
    if (auto* e = std::get_if<UrlSplitError>(&rsplit)) return *e;
    auto r = std::get<UrlParts>(std::move(rsplit));
    if (r.scheme != b.scheme || !in_list(kRelativeSchemes, r.scheme)) return std::string(reference);
    if (!r.netloc.empty()) return assemble_url(r);
    r.netloc = b.netloc;
    if (r.path.empty() && r.params.empty()) {
        r.path = b.path;
        r.params = b.params;
        if (r.query.empty()) r.query = b.query;
        return assemble_url(r);
    }
    // Views into b.path and r.path, which stay as they are until the end.
    auto base_parts = utf8::split(b.path, '/');
    if (!base_parts.back().empty()) base_parts.pop_back();
    std::vector<std::string_view> segments;
    if (r.path.starts_with('/')) {
        segments = utf8::split(r.path, '/');
    } else {
        segments = base_parts;
        for (auto s : utf8::split(r.path, '/')) segments.push_back(s);
        if (segments.size() >= 2) {
            std::vector<std::string_view> kept;
            kept.push_back(segments.front());
            for (std::size_t i = 1; i + 1 < segments.size(); ++i)
                if (!segments[i].empty()) kept.push_back(segments[i]);
            kept.push_back(segments.back());
            segments = std::move(kept);
        }
    }
    std::vector<std::string_view> resolved;
    for (auto seg : segments) {
        if (seg == "..") {
            if (!resolved.empty()) resolved.pop_back();
        } else if (seg != ".") {
            resolved.push_back(seg);
        }
    }
    if (!segments.empty() && (segments.back() == "." || segments.back() == "..")) resolved.emplace_back();
    std::string path;
    if (resolved.empty()) {
        path = "/";
    } else {
        for (std::size_t i = 0; i < resolved.size(); ++i) {
            if (i) path += '/';
            path += resolved[i];
        }
    }
    r.path = path;
    return assemble_url(r);
}

std::optional<std::string> decode_latin1_opt(std::optional<std::string_view> bytes) {
    if (!bytes) return std::nullopt;
    std::string out;
    out.reserve(bytes->size());
    for (unsigned char c : *bytes) utf8::append(out, static_cast<char32_t>(c));
    return out;
}

// ---- WHATWG -------------------------------------------------------------------

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto has = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return has(" \"<>`");
        case EncodeSet::Query:
            return has(" \"#<>");
        case EncodeSet::SpecialQuery:
            return has(" \"#<>'");
        case EncodeSet::Path:
            return has(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return has(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (needs_encoding(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    percent_encode_into(out, text, set);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An IPv4 "number": decimal, 0x hex or 0-prefixed octal; none when invalid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = -1;
        if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) d = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        if (d < 0) return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: anything this big fails anyway
    }
    return v;
}

bool ends_in_number(std::string_view host) {
    auto parts = utf8::split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

std::string serialize_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

std::string serialize_ipv6(const std::array<std::uint8_t, 16>& b) {
    std::array<std::uint16_t, 8> p{};
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (p[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && p[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string piece;
        std::uint16_t v = p[i];
        do {
            piece.insert(piece.begin(), hex[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i < 7) out += ':';
    }
    return out;
}

bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
        auto v6 = parse_whatwg_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        return "[" + serialize_ipv6(*v6) + "]";
    }
    if (!special) {
        // Opaque host: forbidden host code points fail, the rest is encoded.
        for (unsigned char c : input) {
            if (c != '%' && forbidden_domain_char(c) && c > 0x20) return std::nullopt;
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') return std::nullopt;
        }
        return percent_encode(input, EncodeSet::C0);
    }
    std::string domain = utf8::lossy(percent_decode(input));
    std::string ascii;
    bool is_ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (is_ascii) {
        ascii = utf8::to_lower_ascii(domain);
    } else {
        char* out = nullptr;
        int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
        }
        if (rc != IDN2_OK || !out) return std::nullopt;
        ascii = utf8::to_lower_ascii(out);
        std::free(out);
    }
    if (ascii.empty()) return std::nullopt;
    for (unsigned char c : ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(ascii)) {
        auto v4 = parse_whatwg_ipv4(ascii);
        if (!v4) return std::nullopt;
        return serialize_ipv4(*v4);
    }
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || utf8::iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || utf8::iequals_ascii(s, ".%2e") || utf8::iequals_ascii(s, "%2e.") ||
           utf8::iequals_ascii(s, "%2e%2e");
}

// The path state from the current text on, appending to url.path.
void parse_path(WhatwgUrl& url, std::string_view s) {
    bool special = url.special();
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = pos;
        while (end < s.size() && s[end] != '/' && !(special && s[end] == '\\')) ++end;
        std::string buffer = percent_encode(s.substr(pos, end - pos), EncodeSet::Path);
        bool last = end >= s.size();
        if (is_double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (last) url.path.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (last) url.path.emplace_back();
        } else {
            url.path.push_back(std::move(buffer));
        }
        if (last) return;
        pos = end + 1;
    }
}

// Splits off "?query" and "#fragment" and returns the part before them.
std::string_view take_query_fragment(WhatwgUrl& url, std::string_view s) {
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(s.substr(hash + 1), EncodeSet::Fragment);
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        url.query = percent_encode(s.substr(q + 1), url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        s = s.substr(0, q);
    }
    return s;
}

// Authority and what follows it; `s` starts right after the slashes.
bool parse_authority_and_rest(WhatwgUrl& url, std::string_view s) {
    bool special = url.special();
    std::size_t end = 0;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !(special && s[end] == '\\')) ++end;
    std::string_view authority = s.substr(0, end);
    std::string_view rest = s.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority.remove_prefix(at + 1);
    }
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            port_colon = i;
            break;
        }
    }
    auto host_text = authority.substr(0, port_colon);
    if (host_text.empty()) {
        if (special) return false;
        if (port_colon != std::string_view::npos || !url.username.empty() || !url.password.empty()) return false;
        url.host = std::string();
    } else {
        auto host = parse_host(host_text, special);
        if (!host) return false;
        url.host = std::move(*host);
    }
    if (port_colon != std::string_view::npos) {
        auto port_text = authority.substr(port_colon + 1);
        if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return false;
        if (!port_text.empty()) {
            std::uint32_t v = 0;
            for (char c : port_text) {
                v = v * 10 + static_cast<std::uint32_t>(c - '0');
                if (v > 65535) return false;
            }
            if (default_port(url.scheme) != static_cast<std::uint16_t>(v)) url.port = static_cast<std::uint16_t>(v);
        }
    }
    rest = take_query_fragment(url, rest);
    if (special || !rest.empty()) {
        if (!rest.empty() && (rest[0] == '/' || (special && rest[0] == '\\'))) rest.remove_prefix(1);
        parse_path(url, rest);
    }
    return true;
}

std::string_view trim_c0_space(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// A reference without a scheme (or "http:x" against an http base).
std::optional<WhatwgUrl> parse_relative(std::string_view s, const WhatwgUrl& base) {
    WhatwgUrl url;
    if (base.opaque_path) {
        if (!s.starts_with('#')) return std::nullopt;
        url = base;
        url.fragment = percent_encode(s.substr(1), EncodeSet::Fragment);
        return url;
    }
    url.scheme = base.scheme;
    bool special = url.special();
    if (!s.empty() && is_slash(s[0], special)) {
        if (s.size() >= 2 && is_slash(s[1], special)) {
            s.remove_prefix(2);
            if (special)
                while (!s.empty() && is_slash(s[0], true)) s.remove_prefix(1);
            if (!parse_authority_and_rest(url, s)) return std::nullopt;
            return url;
        }
        url.username = base.username;
        url.password = base.password;
        url.host = base.host;
        url.port = base.port;
        s = take_query_fragment(url, s);
        parse_path(url, s.substr(1));
        return url;
    }
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.port = base.port;
    url.path = base.path;
    if (s.empty()) {
        url.query = base.query;
        return url;
    }
    if (s[0] == '?') {
        take_query_fragment(url, s);
        return url;
    }
    if (s[0] == '#') {
        url.query = base.query;
        url.fragment = percent_encode(s.substr(1), EncodeSet::Fragment);
        return url;
    }
    if (!url.path.empty()) url.path.pop_back();
    s = take_query_fragment(url, s);
    parse_path(url, s);
    return url;
}

}  // namespace

bool WhatwgUrl::special() const { return is_special_scheme(scheme); }

std::string WhatwgUrl::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        out += "/.";
    }
    if (opaque_path) {
        out += path.empty() ? std::string() : path.front();
    } else {
        for (const auto& seg : path) out += "/" + seg;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string WhatwgUrl::hostname() const {
    if (!host) return {};
    if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
    return *host;
}

std::uint16_t WhatwgUrl::effective_port() const {
    if (port) return *port;
    return default_port(scheme).value_or(0);
}

std::optional<std::uint32_t> parse_whatwg_ipv4(std::string_view host) {
    auto parts = utf8::split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(v);
}

std::optional<std::array<std::uint8_t, 16>> parse_whatwg_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t i = 0;
    auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
    if (at(i) == ':') {
        if (at(i + 1) != ':') return std::nullopt;
        i += 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return std::nullopt;
        if (at(i) == ':') {
            if (compress != -1) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex(at(i))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) return std::nullopt;
            i -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (i < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4) {
                        ++i;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(i))) return std::nullopt;
                while (is_ascii_digit(at(i))) {
                    int number = at(i) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++i;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(i) == ':') {
            ++i;
            if (i >= in.size()) return std::nullopt;
        } else if (i < in.size()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(address[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(address[k] & 255);
    }
    return out;
}

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view raw, const WhatwgUrl* base) {
    std::string cleaned = without_tab_newline(trim_c0_space(raw));
    cleaned = utf8::lossy(cleaned);
    std::string_view s = cleaned;
    WhatwgUrl url;

    std::optional<std::string> scheme;
    if (!s.empty() && is_ascii_alpha(s[0])) {
        std::size_t k = 1;
        while (k < s.size() && (is_ascii_alpha(s[k]) || is_ascii_digit(s[k]) || s[k] == '+' || s[k] == '-' || s[k] == '.'))
            ++k;
        if (k < s.size() && s[k] == ':') {
            scheme = utf8::to_lower_ascii(s.substr(0, k));
            s.remove_prefix(k + 1);
        }
    }

    if (scheme) {
        url.scheme = *scheme;
        if (url.special()) {
            bool same_as_base = base && base->scheme == url.scheme;
            if (same_as_base && !(s.size() >= 2 && is_slash(s[0], true) && is_slash(s[1], true))) {
                return parse_relative(s, *base);
            }
            while (!s.empty() && is_slash(s[0], true)) s.remove_prefix(1);
            if (!parse_authority_and_rest(url, s)) return std::nullopt;
            return url;
        }
        if (s.starts_with("//")) {
            if (!parse_authority_and_rest(url, s.substr(2))) return std::nullopt;
            return url;
        }
        s = take_query_fragment(url, s);
        if (s.starts_with('/')) {
            parse_path(url, s.substr(1));
        } else {
            url.opaque_path = true;
            url.path.push_back(percent_encode(s, EncodeSet::C0));
        }
        return url;
    }

    if (!base) return std::nullopt;
    return parse_relative(s, *base);
}

std::optional<std::string> join_url_whatwg(std::string_view base, std::string_view reference) {
    auto b = parse_whatwg_url(base);
    if (!b) return std::nullopt;
    auto r = parse_whatwg_url(reference, &*b);
    if (!r) return std::nullopt;
    return r->href();
}

std::string without_userinfo(std::string_view url) {
    auto u = parse_whatwg_url(url);
    if (!u || (u->username.empty() && u->password.empty())) return std::string(url);
    u->username.clear();
    u->password.clear();
    return u->href();
}

}  // namespace pagelark::services::fetch
