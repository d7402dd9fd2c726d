#pragma once
// An answer written on its connection: its head, its body at the pace of a
// held answer, and the writes the other parts make (answer_write.cpp).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "http/wire.hpp"

namespace pagelark::http::wire {

// A header a handler set that would break the framing of the answer (or
// split it) is not sent. Inline: it runs for every header of every answer.
inline bool header_ok(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), utf8::is_token_char)) return false;
    return std::memchr(value.data(), '\r', value.size()) == nullptr &&
           std::memchr(value.data(), '\n', value.size()) == nullptr &&
           std::memchr(value.data(), '\0', value.size()) == nullptr;
}
// A header the server sets itself from the answer's framing.
bool framing_header(std::string_view name);

// Writes all of `buffers`, allowing `stall` for each step of progress rather
// than for the whole (made for one buffer and for two).
template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(beast::tcp_stream& stream, Buffers buffers,
                                                     std::chrono::milliseconds stall);

// What the answers of one connection keep between them, held by its loop:
// the buffer their heads are built in (one answer at a time per connection).
struct AnswerHeads {
    std::string buf;
};

// Writes the answer to `req`; false when it could not be written whole (the
// connection is closed then). `watch`: a cancellable stream may keep a read
// pending on the socket, to notice a client that leaves.
asio::awaitable<bool> write_response(const ServerHandles& server, Conn& c, AnswerHeads& heads, const Request& req,
                                     Response res, bool& keep_alive, bool watch = true);

}  // namespace pagelark::http::wire
