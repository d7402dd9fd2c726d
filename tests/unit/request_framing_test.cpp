// The count of a head's lines as its bytes arrive: the same verdict at the
// same byte whatever pieces the head comes in.
#include "http/request_framing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pagelark::http {
namespace {

using State = HeadLines::State;

// Each line is 5 bytes long, which the byte positions expected below rely on.
std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "a:1\r\n";
    return out;
}

TEST(HeadLines, TheVerdictComesAtTheSameByteInAnyPieces) {
    struct Case {
        const char* what;
        std::string head;
        State state;
        std::size_t at;  // the bytes taken when the verdict comes (all of them for `more`)
    };
    // The request line is not counted against the bound: with a bound of 3, three lines after it
    // still pass.
    const std::string start = "GET / HTTP/1.1\r\n";
    // Three lines and the blank one make 15 + 2 = 17 bytes, and the body after them is not taken.
    // Too many is known at the end of the fourth line, 4 * 5 = 20, before any blank line. With
    // bare line ends the fourth comes after 4 + 3 = 7 bytes.
    const Case cases[] = {
        {"the bound", start + lines(3) + "\r\nbody", State::whole, start.size() + 17},
        {"one line past it", start + lines(4) + "\r\n", State::too_many, start.size() + 20},
        {"no line but the first", start + "\r\n", State::whole, start.size() + 2},
        {"not whole yet", start + lines(2) + "\r", State::more, start.size() + 11},
        {"bare line ends are lines too", start + "a:1\n\n\n\n\n", State::too_many, start.size() + 7},
        {"a bare line end ends no head", start + "a:1\r\n\n\r\n", State::more, start.size() + 8},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Whole at once, then a byte at a time.
        EXPECT_EQ(HeadLines(3).scan(k.head), k.state);
        // One object serves all the calls below, and each call gets the head from its start, one
        // byte longer than before, not just the new byte.
        HeadLines scan(3);
        State state = State::more;
        std::size_t taken = 0;
        while (taken < k.head.size() && state == State::more) state = scan.scan(std::string_view(k.head).substr(0, ++taken));
        EXPECT_EQ(state, k.state);
        EXPECT_EQ(taken, k.at);
    }
}

TEST(HeadLines, ATrailerIsCountedFromItsLastChunk) {
    // The text starts right after the last chunk's size, so the first line end closes the chunk's
    // own line and is not counted.
    EXPECT_TRUE(trailer_fits("\r\n\r\n", 3));
    EXPECT_TRUE(trailer_fits("\r\n" + lines(3) + "\r\n", 3));
    // A chunk extension belongs to that same uncounted line, and bytes after the blank line do not
    // matter.
    EXPECT_TRUE(trailer_fits(";x=y\r\n" + lines(3) + "\r\nnext", 3));
    EXPECT_FALSE(trailer_fits(";x=y\r\n" + lines(4) + "\r\n", 3));
}

TEST(OriginForm, AnAbsoluteTargetIsServedAsItsPathWithItsAuthorityForHost) {
    struct Case {
        const char* target;
        std::optional<int> refused;
        const char* origin;  // the target afterwards
        const char* host;    // the Host afterwards
    };
    // A refused target leaves both the target and the Host as they were. 65535 is the largest
    // port, so 65536 is refused. A query without a path gets a slash before it.
    const Case cases[] = {
        {"http://example.org/api/health?x=1", std::nullopt, "/api/health?x=1", "example.org"},
        {"HTTPS://[::1]:8002/a", std::nullopt, "/a", "[::1]:8002"},
        {"http://example.org", std::nullopt, "/", "example.org"},
        {"http://example.org?x", std::nullopt, "/?x", "example.org"},
        {"http:///api/health", 400, "http:///api/health", "t"},
        {"http://user@host/api", 400, "http://user@host/api", "t"},
        {"http://x:99999/api/health", 400, "http://x:99999/api/health", "t"},
        {"http://[::1]:65536/a", 400, "http://[::1]:65536/a", "t"},
        {"http://x:65535/a", std::nullopt, "/a", "x:65535"},
        {"/api/health", std::nullopt, "/api/health", "t"},
        {"httpx://a/b", std::nullopt, "httpx://a/b", "t"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        std::string target = k.target;
        Headers headers;
        // A Host is already present, so the size check below shows that it is replaced and not
        // joined by a second one.
        headers.add("Host", "t");
        EXPECT_EQ(take_origin_form(target, headers), k.refused);
        EXPECT_EQ(target, k.origin);
        EXPECT_EQ(headers.get_all("host").size(), 1u);
        EXPECT_EQ(headers.get("host").value_or(""), k.host);
    }
}

}  // namespace
}  // namespace pagelark::http
