#pragma once
// What the framing of a request must be before a connection serves it: a
// head of bounded lines with one Host (none needed before HTTP/1.1), no
// transfer coding but chunked, and a chunked body that parses. A request
// refused here ends its connection: the bytes behind it cannot be told
// apart from its own.
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/headers.hpp"

namespace pagelark::http {

// Counts the lines of a request head (or of a chunked body's trailer) as
// its bytes arrive, so that one of too many lines is refused before any of
// them is parsed.
class HeadLines {
public:
    enum class State { more, whole, too_many };
    // `max_fields`: the header lines allowed after the first line.
    explicit HeadLines(std::size_t max_fields) : max_lines_(max_fields + 1) {}
    // `data`: the head so far from its first byte; each call's data starts
    // with the previous one's.
    State scan(std::string_view data);

private:
    std::size_t max_lines_;  // line ends before the empty line that ends the head
    std::size_t seen_ = 0;   // bytes of `data` looked at
    std::size_t lines_ = 0;
};

// Whether a chunked body's trailer has at most `max_fields` lines, `data`
// starting in the line of its last chunk.
bool trailer_fits(std::string_view data, std::size_t max_fields);

// The status a parsed head is refused with (400 or 501), or none.
std::optional<int> head_refusal(int version, const Headers& headers);

// A target in absolute form (`http://host/path`), which a server must
// accept, turned into the origin form the routes read, its authority
// taken for the Host the client sent (RFC 9112 3.2.2). 400 when that
// authority names no host; none for a target of any other form.
std::optional<int> take_origin_form(std::string& target, Headers& headers);

// A body read that ended because the body's chunked framing is wrong (not a
// socket's end or error).
bool malformed_body(const boost::system::error_code& ec);

// The whole answer of a refusal after which the connection closes: the
// status line, no body.
std::string_view refusal_answer(int status);

}  // namespace pagelark::http
