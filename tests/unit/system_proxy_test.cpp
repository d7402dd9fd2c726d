/*
 * Checks the order in which proxy variables are looked up and which URLs count as usable. The
 * lookup reads from a map, so the machine's own environment cannot change a result.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/system_proxy.hpp"

namespace pagelark::platform {
namespace {

std::optional<std::string> detect(std::map<std::string, std::string, std::less<>> vars) {
    return detect_system_proxy([&](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(SystemProxy, FirstNonBlankVariableInOrder) {
    EXPECT_EQ(detect({}), std::nullopt);
    EXPECT_EQ(detect({{"all_proxy", "socks5://s:1080"}, {"http_proxy", "http://h:1"}}), "http://h:1");
    // Only blanks count as unset, so the lookup goes on to the lower-case name; the value found
    // comes back trimmed.
    EXPECT_EQ(detect({{"HTTPS_PROXY", "  \t"}, {"https_proxy", " http://p:3128 "}}), "http://p:3128");
    EXPECT_EQ(detect({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}), "http://upper:1");
    // A value the client cannot use still wins the lookup; callers ignore it.
    EXPECT_EQ(detect({{"HTTPS_PROXY", "ftp://p"}, {"http_proxy", "http://h:1"}}), "ftp://p");
    // U+3000 is the ideographic space: blankness covers more than ASCII.
    EXPECT_EQ(detect({{"all_proxy", "\u3000"}}), std::nullopt);
}

TEST(SystemProxy, UsableProxyUrls) {
    for (auto ok : {"http://p:3128", "p:3128", "https://user:pw@p/", "SOCKS5H://p:1080", "socks4a://p"}) {
        EXPECT_TRUE(is_usable_proxy_url(ok)) << ok;
    }
    // A lone trailing slash passes above, while a longer path, a query, a space or a backslash
    // fails.
    for (auto bad : {"", "ftp://p", "http://", "http://p/path", "http://p q", "http://p?x", "http://a\\b"}) {
        EXPECT_FALSE(is_usable_proxy_url(bad)) << bad;
    }
}

}  // namespace
}  // namespace pagelark::platform
