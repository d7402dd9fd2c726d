#include "services/fetch/url.hpp"

#include <gtest/gtest.h>

using namespace pagelark;
using namespace pagelark::services::fetch;

namespace {

std::string split_text(std::string_view url, std::string_view def = {}, bool frag = true) {
    auto r = split_url(url, def, frag);
    if (std::holds_alternative<UrlSplitError>(r)) {
        return std::holds_alternative<InvalidIpv6>(std::get<UrlSplitError>(r)) ? "InvalidIpv6" : "InvalidNetloc";
    }
    const auto& p = std::get<UrlParts>(r);
    return p.scheme + "|" + p.netloc + "|" + p.path + "|" + p.params + "|" + p.query + "|" + p.fragment;
}

std::string validate_text(std::string_view url) {
    try {
        validate_http_url(url);
        return "ok";
    } catch (const AppError& e) {
        return e.text();
    }
}

std::string pyjoin(std::string_view base, std::string_view ref) {
    auto r = join_url_pythonic(base, ref);
    if (auto* s = std::get_if<std::string>(&r)) return *s;
    return "error";
}

}  // namespace

TEST(UrlToolkit, SplitsByThePythonRules) {
    struct Case {
        std::string url;
        std::string expected;
    } cases[] = {
        {"HTTP://u:p@MyHost:8080/a;b?c#d", "http|u:p@MyHost:8080|/a|b|c|d"},
        {"h\tttp://h", "http|h||||"},
        {"  http://h", "||  http://h|||"},
        {"http://[::1", "InvalidIpv6"},
        {"http://a]b", "InvalidIpv6"},
        {"http://a\xEF\xBC\x8F" "b/", "InvalidNetloc"},  // U+FF0F
        {"http://\xE4\xBE\x8B.cn/", "http|\xE4\xBE\x8B.cn|/|||"},
        {"mailto:a;b", "mailto||a;b|||"},
        {"http://h/a;x/b;y", "http|h|/a|x/b;y||"},
        {"localhost:8080", "localhost||8080|||"},
        {"//h/p", "|h|/p|||"},
    };
    for (const auto& c : cases) EXPECT_EQ(split_text(c.url), c.expected) << c.url;
    // Without fragments a "#" stays in the query.
    EXPECT_EQ(split_text("http://h/p?q#f", "", false), "http|h|/p||q#f|");
}

TEST(UrlToolkit, HostNames) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    } cases[] = {
        {"HTTP://u:p@MyHost:8080/a", "myhost"},
        {"http://[::1]:80/", "::1"},
        {"http://u:p@[2001:db8::1]:8/", "2001:db8::1"},
        {"http://u@h@ÄB.de:1/", "äb.de"},
        {"http://", std::nullopt},
        {"http://:80", std::nullopt},
        {"http://[fe80::1%25eth0]/", "fe80::1%25eth0"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_hostname(c.url), c.host) << c.url;
}

TEST(UrlToolkit, ValidateHttpUrl) {
    struct Case {
        std::string url;
        std::string result;
    } cases[] = {
        {"https://h", "ok"},
        {"HTTPS://h/x", "ok"},
        {"ftp://h", "仅支持 http/https 链接"},
        {"http://", "仅支持 http/https 链接"},
        {"http://:80", "仅支持 http/https 链接"},
        {"//h", "仅支持 http/https 链接"},
        {"  http://h", "仅支持 http/https 链接"},
        {"http://[x", "链接无法解析"},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_text(c.url), c.result) << c.url;
}

TEST(UrlToolkit, JoinsByThePythonRules) {
    struct Case {
        std::string base, ref, expected;
    } cases[] = {
        {"http://h/a/b", "../c", "http://h/c"},
        {"http://h/a/b", "c", "http://h/a/c"},
        {"http://h/a/b", "?x", "http://h/a/b?x"},
        {"http://h/a/b", "#f", "http://h/a/b#f"},
        {"http://h/a/b", "//o/p", "http://o/p"},
        {"http://h/a/b", "https://o/p", "https://o/p"},
        {"http://h/a", "../", "http://h"},
        {"http://h/a", "..", "http://h"},
        {"http://h/a/b/", ".", "http://h/a/b/"},
        {"http://h", "a", "http://h/a"},
        {"", "x", "x"},
        {"http://h/", "", "http://h/"},
        {"https://h/a/b", "img/a.png", "https://h/a/img/a.png"},
        {"https://h/a/b", "/i.png", "https://h/i.png"},
        {"http://h/a/b", "http://[x", "error"},
    };
    for (const auto& c : cases) EXPECT_EQ(pyjoin(c.base, c.ref), c.expected) << c.base << " + " << c.ref;
}

TEST(UrlToolkit, WhatwgParsingAndJoining) {
    struct Case {
        std::string base, ref;
        std::optional<std::string> expected;
    } cases[] = {
        {"https://h/x/y", "../z", "https://h/z"},
        {"not a url", "x", std::nullopt},
        // IPv4 number forms.
        {"http://h/", "http://0x7f.1/", "http://127.0.0.1/"},
        {"http://h/", "http://2130706433/", "http://127.0.0.1/"},
        {"http://h/", "http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://h/", "http://1.2.3.256/", std::nullopt},
        {"http://h/", "http://1.2.3.4.5/", std::nullopt},
        {"http://h/", "http://0x100000000/", std::nullopt},
        // Backslashes and slashes of special schemes.
        {"http://h/", "http:\\\\evil.com\\a\\b", "http://evil.com/a/b"},
        {"http://h/a", "\\\\o\\p", "http://o/p"},
        {"http://h/a", "https:o.com/p", "https://o.com/p"},
        {"http://h/a/b", "http:c", "http://h/a/c"},
        // Host, port and userinfo.
        {"http://h/", "HTTP://User:Pa ss@EXAMPLE.com:80/%7e?a b#c d", "http://User:Pa%20ss@example.com/%7e?a%20b#c%20d"},
        {"http://h/", "https://h:443/", "https://h/"},
        {"http://h/", "http://h:8080", "http://h:8080/"},
        {"http://h/", "http://h:99999/", std::nullopt},
        {"http://h/", "http://h:8x/", std::nullopt},
        {"http://h/", "http:///", std::nullopt},
        {"http://h/", "http://a b/", std::nullopt},
        {"http://h/", "http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
        {"http://h/", "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://h/", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://h/", "http://[::1/", std::nullopt},
        // IDNA and percent-encoded hosts.
        {"http://h/", "http://Bücher.example/", "http://xn--bcher-kva.example/"},
        {"http://h/", "http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
        {"http://h/", "http://\xEF\xBC\xA1.com/", "http://a.com/"},  // full-width A
        // Paths, queries, fragments.
        {"http://h/a/b", "./c/../d/%2e/e/%2E%2E", "http://h/a/d/"},
        {"http://h/a", "/ä", "http://h/%C3%A4"},
        {"http://h/a?q", "", "http://h/a?q"},
        {"http://h/a?q#f", "#g", "http://h/a?q#g"},
        {"http://h/a?q", "?'x", "http://h/a?%27x"},
        {"http://h/", "  \thttp://h/x\n ", "http://h/x"},
        // Other schemes are only told apart.
        {"http://h/", "ftp://h/x", "ftp://h/x"},
        {"http://h/", "mailto:a@b", "mailto:a@b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_url_whatwg(c.base, c.ref), c.expected) << c.base << " + " << c.ref;
        // A serialised URL parses again to itself.
        if (c.expected) EXPECT_EQ(join_url_whatwg("http://h/", *c.expected), c.expected);
    }

    auto u = parse_whatwg_url("https://[2001:db8::1]:8443/p");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->hostname(), "2001:db8::1");
    EXPECT_EQ(u->effective_port(), 8443);
    EXPECT_EQ(parse_whatwg_url("http://h/")->effective_port(), 80);
}

TEST(UrlToolkit, Latin1HeaderValues) {
    EXPECT_EQ(decode_latin1_opt(std::string_view("A\xE9", 2)), "Aé");
    EXPECT_EQ(decode_latin1_opt(std::nullopt), std::nullopt);
}
