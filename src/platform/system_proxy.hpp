#pragma once
// The system proxy setting for outgoing requests that honour it (weather,
// calendar feeds, book sources). On POSIX systems it is the proxy
// environment variables alone; Windows keeps a second source in the user's
// Internet Settings, which has no counterpart here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pagelark::platform {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The first of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY,
// all_proxy that holds non-blank text, trimmed; none otherwise. Never fails.
// Callers use it for every scheme and ignore a value that
// is_usable_proxy_url refuses.
std::optional<std::string> detect_system_proxy();
std::optional<std::string> detect_system_proxy(const EnvLookup& lookup);

// "[scheme://][user@]host[:port][/]" with a scheme the HTTP client can
// proxy through (http, https, socks4, socks4a, socks5, socks5h).
bool is_usable_proxy_url(std::string_view url);

}  // namespace pagelark::platform
