// The client's address behind proxies: the entry the trusted proxy appended
// counts, never the ones the client wrote itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/client_ip.hpp"

namespace pagelark {
namespace {

// The port is fixed because the cases differ only in the address. Returning an optional lets
// std::nullopt stand in the same column for a request whose peer is not known.
std::optional<http::PeerAddress> peer(const char* ip) { return http::PeerAddress{ip, 5000}; }

http::Headers xff(std::vector<std::string> lines) {
    http::Headers h;
    for (auto& v : lines) h.add("X-Forwarded-For", v);
    return h;
}

// The parsed ranges replace the default ones, so proxies("") trusts nobody, not even loopback. A
// list that fails to parse is reported with its text and the test goes on; ASSERT_EQ could not be
// used here, as it returns without a value.
http::TrustedProxies proxies(const char* list, std::size_t hops = 1) {
    http::TrustedProxies p;
    auto parsed = http::parse_address_ranges(list);
    EXPECT_EQ(parsed.error, "") << list;
    p.peers = parsed.ranges;
    p.hops = hops;
    return p;
}

TEST(ClientIp, TheEntryTheTrustedProxyAppended) {
    struct Case {
        const char* what;
        http::Headers headers;
        std::optional<http::PeerAddress> peer;
        http::TrustedProxies trusted;
        std::string out;
        // Last and defaulted, so only the rows that switch trust off need to write it.
        bool trust = true;
    };
    const http::TrustedProxies local = proxies("loopback");
    const std::vector<Case> cases = {
        // One entry: what a proxy that sets the header, or a client that
        // sends none, gives; the same whatever the hops.
        {"single entry", xff({"203.0.113.5"}), peer("::1"), local, "203.0.113.5"},
        {"single entry, mapped loopback peer", xff({"203.0.113.5"}), peer("::ffff:127.0.0.2"), local, "203.0.113.5"},
        {"single entry, any loopback peer", xff({"203.0.113.5"}), peer("127.8.9.10"), local, "203.0.113.5"},
        {"single entry, two hops", xff({"203.0.113.5"}), peer("127.0.0.1"), proxies("loopback", 2), "203.0.113.5"},
        {"single entry, tabs", xff({"\t1.2.3.4\t"}), peer("127.0.0.1"), local, "1.2.3.4"},
        {"single entry, trust off", xff({"203.0.113.5"}), peer("127.0.0.1"), local, "127.0.0.1", false},
        {"single empty entry", xff({"   "}), peer("127.0.0.1"), local, "127.0.0.1"},
        {"single entry past visible ASCII", xff({"1.2.3.4\xC3\xA9"}), peer("127.0.0.1"), local, "127.0.0.1"},
        // The left entries are the client's own text.
        {"appended to the client's", xff({" 203.0.113.5 , 10.0.0.1"}), peer("127.0.0.1"), local, "10.0.0.1"},
        {"appended, trust off", xff({" 203.0.113.5 , 10.0.0.1"}), peer("127.0.0.1"), local, "127.0.0.1", false},
        {"spaces around entries", xff({" 6.6.6.6 ,  198.51.100.9  "}), peer("127.0.0.1"), local, "198.51.100.9"},
        {"empty left entry", xff({" , 1.2.3.4"}), peer("127.0.0.1"), local, "1.2.3.4"},
        {"client's bytes past ASCII", xff({"\xC3\xA9\x01, 198.51.100.9"}), peer("127.0.0.1"), local, "198.51.100.9"},
        {"many left entries", xff({"1.1.1.1, 2.2.2.2, 3.3.3.3, 198.51.100.9"}), peer("127.0.0.1"), local,
         "198.51.100.9"},
        {"lines as one list", xff({"9.9.9.9", "1.2.3.4"}), peer("127.0.0.1"), local, "1.2.3.4"},
        {"empty appended entry", xff({"6.6.6.6,"}), peer("127.0.0.1"), local, "127.0.0.1"},
        {"appended entry past ASCII", xff({"6.6.6.6, 1.2.3.4\x7F"}), peer("127.0.0.1"), local, "127.0.0.1"},
        {"IPv6 entries", xff({"2001:db8::1, 2001:db8:0:1::2"}), peer("::1"), local, "2001:db8:0:1::2"},
        // Hops: the entry the first of the proxies appended.
        {"two hops", xff({"6.6.6.6, 203.0.113.9, 10.0.0.2"}), peer("127.0.0.1"), proxies("loopback", 2),
         "203.0.113.9"},
        {"two hops over two lines", xff({"6.6.6.6, 203.0.113.9", "10.0.0.2"}), peer("127.0.0.1"),
         proxies("loopback", 2), "203.0.113.9"},
        {"fewer entries than hops", xff({"203.0.113.9, 10.0.0.2"}), peer("127.0.0.1"), proxies("loopback", 3),
         "203.0.113.9"},
        {"empty entry at the hop", xff({"6.6.6.6,, 10.0.0.2"}), peer("127.0.0.1"), proxies("loopback", 2),
         "127.0.0.1"},
        // Only a trusted peer names anyone.
        {"remote peer", xff({"1.2.3.4"}), peer("198.51.100.7"), local, "198.51.100.7"},
        {"remote mapped peer", xff({"1.2.3.4"}), peer("::ffff:198.51.100.7"), local, "::ffff:198.51.100.7"},
        {"proxy on a private network", xff({"6.6.6.6, 203.0.113.9"}), peer("10.1.2.3"), proxies("10.0.0.0/8"),
         "203.0.113.9"},
        {"loopback not named", xff({"203.0.113.9"}), peer("127.0.0.1"), proxies("10.0.0.0/8"), "127.0.0.1"},
        {"private: 192.168/16", xff({"203.0.113.9"}), peer("192.168.7.1"), proxies("private"), "203.0.113.9"},
        {"private: 172.16/12", xff({"203.0.113.9"}), peer("172.31.0.1"), proxies("private"), "203.0.113.9"},
        {"outside 172.16/12", xff({"203.0.113.9"}), peer("172.32.0.1"), proxies("private"), "172.32.0.1"},
        {"private: fc00::/7", xff({"203.0.113.9"}), peer("fd12::1"), proxies("private"), "203.0.113.9"},
        {"IPv6 block", xff({"203.0.113.9"}), peer("2001:db8:1::5"), proxies("2001:db8:1::/48"), "203.0.113.9"},
        {"outside the IPv6 block", xff({"203.0.113.9"}), peer("2001:db8:2::5"), proxies("2001:db8:1::/48"),
         "2001:db8:2::5"},
        {"one address", xff({"203.0.113.9"}), peer("192.0.2.10"), proxies("192.0.2.10"), "203.0.113.9"},
        {"next to the one address", xff({"203.0.113.9"}), peer("192.0.2.11"), proxies("192.0.2.10"), "192.0.2.11"},
        {"mapped block", xff({"203.0.113.9"}), peer("10.4.5.6"), proxies("::ffff:10.0.0.0/104"), "203.0.113.9"},
        {"none trusted", xff({"203.0.113.9"}), peer("127.0.0.1"), proxies(""), "127.0.0.1"},
        // No header, no peer.
        {"no header", http::Headers{}, peer("2001:db8::1"), local, "2001:db8::1"},
        {"no header, no peer", http::Headers{}, std::nullopt, local, "unknown", false},
        {"header, no peer", xff({"1.2.3.4"}), std::nullopt, local, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_ip_from_forwarded(c.headers, c.peer, c.trust, c.trusted), c.out) << c.what;
    }
}

TEST(ClientIp, TrustedProxyRanges) {
    struct Case {
        const char* list;
        const char* error;  // the entry named, or "" when the list reads
        // Counted after equal blocks are merged, and 0 on an error even if earlier entries were
        // good, as with "loopback lan".
        std::size_t ranges;
    };
    const Case cases[] = {
        {"loopback", "", 2},
        {"LOOPBACK private", "", 6},
        {"loopback,127.0.0.0/8", "", 2},  // the same block once
        {"10.1.2.3/8, 10.0.0.0/8", "", 1},  // host bits do not make another block
        {"0.0.0.0/0 ::/0", "", 2},
        {" , ", "", 0},
        {"10.0.0.0/33", "10.0.0.0/33", 0},
        {"fd00::/129", "fd00::/129", 0},
        {"10.0.0/8", "10.0.0/8", 0},
        {"10.0.0.0/", "10.0.0.0/", 0},
        {"10.0.0.0/8x", "10.0.0.0/8x", 0},
        {"10.0.0.0/-1", "10.0.0.0/-1", 0},
        {"loopback lan", "lan", 0},
        {"localhost", "localhost", 0},
    };
    for (const auto& c : cases) {
        auto parsed = http::parse_address_ranges(c.list);
        EXPECT_EQ(parsed.error, c.error) << c.list;
        EXPECT_EQ(parsed.ranges.size(), c.ranges) << c.list;
    }
    // Without any configuration, loopback alone of the addresses tried here is trusted, at one
    // hop.
    const http::TrustedProxies defaults;
    EXPECT_TRUE(defaults.trusts("127.0.0.1"));
    EXPECT_TRUE(defaults.trusts("::1"));
    // A mapped address is judged by the IPv4 address inside it, which is how a dual-stack socket
    // shows an IPv4 peer.
    EXPECT_TRUE(defaults.trusts("::ffff:127.0.0.1"));
    EXPECT_FALSE(defaults.trusts("10.0.0.1"));
    EXPECT_FALSE(defaults.trusts("::2"));
    // Names are not resolved here: text that is no IP address matches no range.
    EXPECT_FALSE(defaults.trusts("localhost"));
    EXPECT_FALSE(defaults.trusts(""));
    EXPECT_EQ(defaults.hops, 1u);

    EXPECT_TRUE(is_loopback_ip("127.0.0.1"));
    EXPECT_FALSE(is_loopback_ip("128.0.0.1"));
    EXPECT_FALSE(is_loopback_ip("::2"));
    EXPECT_FALSE(is_loopback_ip("localhost"));
}

}  // namespace
}  // namespace pagelark
