/*
 * Picks a proxy from a named-variable lookup and judges whether an address has a form the HTTP
 * client can use. The search takes its lookup as a parameter, so the same order applies to the
 * real environment and to a supplied one.
 */
#include "platform/system_proxy.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace pagelark::platform {

std::optional<std::string> detect_system_proxy() {
    return detect_system_proxy([](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

std::optional<std::string> detect_system_proxy(const EnvLookup& lookup) {
    for (std::string_view name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        auto v = lookup(name);
        if (!v) continue;
        auto t = utf8::trim(*v);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

bool is_usable_proxy_url(std::string_view v) {
    auto sep = v.find("://");
    if (sep != std::string_view::npos) {
        auto scheme = utf8::to_lower_ascii(v.substr(0, sep));
        if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
            scheme != "socks5" && scheme != "socks5h") {
            return false;
        }
        v.remove_prefix(sep + 3);
    }
    // The last '@' ends the user part, so "u:a@b@host:80" leaves "host:80".
    if (auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
    if (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v.empty()) return false;
    // One trailing slash is already gone: "host:80/" passes, while "host:80/x" is refused for its
    // path.
    for (char ch : v) {
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == '/' || ch == '?' || ch == '#' || ch == '\\') return false;
    }
    return true;
}

}  // namespace pagelark::platform
