// A spooled body for memory read back whole, on the blocking pool.
#include "http/body_read_back.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "http/body_shared.hpp"
#include "http/connection_log.hpp"
#include "http/task_bridge.hpp"

namespace pagelark::http::wire {

namespace {

asio::awaitable<BodyOutcome> read_whole_back(SharedRead& r, int fd) {
    if (!co_await hold_at_least(r.budget(), r.hold(), r.total(), r.rt(), r.room_by(), r.request()))
        co_return BodyOutcome::NoRoom;
    std::string whole(static_cast<std::size_t>(r.total()), '\0');
    bool read_back = co_await bridge::on_blocking_pool(r.rt(), [fd, &whole] {
        std::size_t off = 0;
        while (off < whole.size()) {
            ssize_t got = ::pread(fd, whole.data() + off, whole.size() - off, static_cast<off_t>(off));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            off += static_cast<std::size_t>(got);
        }
        return true;
    });
    if (!read_back) {
        http_log().error("cannot read a request body back from its spool file on {} ({})", route_text(r.request()),
                         r.hold().owner());
        co_return BodyOutcome::Failed;
    }
    r.request().body = std::move(whole);
    co_return BodyOutcome::Ok;
}

}  // namespace

// Seen outside, it forwards to this file's own coroutine: docs/architecture.md, the connection's files.
asio::awaitable<BodyOutcome> read_back(SharedRead& r, int fd) { return read_whole_back(r, fd); }

}  // namespace pagelark::http::wire
