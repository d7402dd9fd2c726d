#include "http/request_framing.hpp"

#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

namespace pagelark::http {

namespace bhttp = boost::beast::http;

HeadLines::State HeadLines::scan(std::string_view data) {
    while (seen_ < data.size()) {
        const void* found = std::memchr(data.data() + seen_, '\n', data.size() - seen_);
        if (!found) {
            seen_ = data.size();
            return State::more;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
        seen_ = at + 1;
        // The head's parser ends it at the first CRLF CRLF, and at nothing else.
        if (at >= 3 && data.substr(at - 3, 4) == "\r\n\r\n") return State::whole;
        if (++lines_ > max_lines_) return State::too_many;
    }
    return State::more;
}

bool trailer_fits(std::string_view data, std::size_t max_fields) {
    return HeadLines(max_fields).scan(data) != HeadLines::State::too_many;
}

namespace {

// The port of a Host value (empty, or digits up to 65535).
bool port_ok(std::string_view port) {
    std::uint32_t n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return false;
    }
    return true;
}

// A Host value: a host name, an IPv4 or a bracketed IP literal, and a port;
// nothing of a path, a query or user information.
bool host_ok(std::string_view value) {
    for (char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && std::string_view("-._~%!$&'()*+,;=:[]").find(c) == std::string_view::npos) return false;
    }
    // Only a bracketed literal holds colons of its own; after the host comes
    // at most one ":" and the port.
    std::size_t host_end = 0;
    if (value.starts_with('[')) {
        host_end = value.find(']');
        if (host_end == std::string_view::npos) return false;
        ++host_end;
    } else {
        host_end = std::min(value.find(':'), value.size());
    }
    const auto rest = value.substr(host_end);
    if (rest.empty()) return true;
    return rest.front() == ':' && port_ok(rest.substr(1));
}

}  // namespace

std::optional<int> head_refusal(int version, const Headers& headers) {
    std::size_t hosts = 0;
    bool length = false;
    bool coded = false;
    std::size_t codings = 0;
    bool chunked_only = true;
    for (const auto& [name, value] : headers.entries()) {
        if (iequals(name, "host")) {
            if (++hosts > 1 || !host_ok(value)) return 400;
        } else if (iequals(name, "content-length")) {
            length = true;
        } else if (iequals(name, "transfer-encoding")) {
            coded = true;
            std::string_view rest = value;
            while (!rest.empty()) {
                const auto coding = utf8::trim_blanks(utf8::cut_piece(rest, ','));
                if (coding.empty()) continue;
                ++codings;
                if (!iequals(coding, "chunked")) chunked_only = false;
            }
        }
    }
    if (hosts == 0 && version >= 11) return 400;
    if (!coded) return std::nullopt;
    // A length beside a coding frames the body two ways; before HTTP/1.1 a
    // coding is no framing at all.
    if (length || codings == 0 || version < 11) return 400;
    // Chunked once and alone is the only coding the server reads.
    if (codings > 1 || !chunked_only) return 501;
    return std::nullopt;
}

std::optional<int> take_origin_form(std::string& target, Headers& headers) {
    std::string_view t = target;
    std::size_t scheme = 0;
    if (t.size() >= 7 && iequals(t.substr(0, 7), "http://"))
        scheme = 7;
    else if (t.size() >= 8 && iequals(t.substr(0, 8), "https://"))
        scheme = 8;
    else
        return std::nullopt;
    t.remove_prefix(scheme);
    const auto end = std::min(t.find('/'), t.find('?'));
    const std::string_view authority = t.substr(0, end);
    if (authority.empty() || !host_ok(authority)) return 400;
    std::string origin = end == std::string_view::npos ? std::string() : std::string(t.substr(end));
    if (origin.empty() || origin.front() == '?') origin.insert(0, "/");
    headers.set("host", std::string(authority));
    target = std::move(origin);
    return std::nullopt;
}

bool malformed_body(const boost::system::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

std::string_view refusal_answer(int status) {
    switch (status) {
        case 431:
            return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        case 501:
            return "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        default:
            return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    }
}

}  // namespace pagelark::http
