// The baseline: a bare Beast HTTP/1.1 responder that answers every request
// with a fixed small JSON body: one io_context run by N threads, a strand
// per connection (the plain Beast example shape; the server itself runs one
// io_context per thread).
//   bare_responder <port> [threads]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes each co_await hand back the error code in a tuple instead of throwing, so a dropped
// connection is an ordinary branch.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Holds the socket by value for the whole connection, so the socket closes when this coroutine
// ends: on a read or write error, or after a response that does not keep the connection alive.
asio::awaitable<void> session(tcp::socket socket) {
    // Lives across requests because a read may take in bytes of the next pipelined request; a
    // fresh buffer each round would drop them.
    beast::flat_buffer buf;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(socket, buf, req, tuple_awaitable);
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"status":"ok"})";
        res.keep_alive(req.keep_alive());
        // Derives Content-Length from the body (15 bytes here), so it must follow the body
        // assignment.
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(socket, res, tuple_awaitable);
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor) {
    for (;;) {
        // The strand becomes the socket's executor, so handlers of one connection never run at the
        // same time although several threads run io.
        tcp::socket socket(asio::make_strand(io));
        auto [ec] = co_await acceptor.async_accept(socket, tuple_awaitable);
        if (ec) continue;
        socket.set_option(tcp::no_delay(true));
        // Taken before the call below, whose arguments have no fixed order: the move could
        // otherwise empty the socket first.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
        return 2;
    }
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
    asio::io_context io(threads);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    acceptor.listen(128);
    asio::co_spawn(io, accept_loop(io, acceptor), asio::detached);
    std::vector<std::thread> pool;
    // Counts from 1 because the main thread also runs io: 4 threads means 3 here.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
}
