// A spooled body for memory read back whole, on the blocking pool.
#include "http/body_read_back.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "http/body_read.hpp"
#include "http/connection_log.hpp"
#include "http/task_bridge.hpp"

namespace pagelark::http::wire {

namespace {

asio::awaitable<BodyOutcome> read_whole_back(BodyRead& r, int fd) {
    if (!co_await hold_at_least(r.budget, r.hold, r.total, r.server.rt, r.room_by(), r.req))
        co_return BodyOutcome::NoRoom;
    std::string whole(static_cast<std::size_t>(r.total), '\0');
    bool read_back = co_await bridge::on_blocking_pool(r.server.rt, [fd, &whole] {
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
        http_log().error("cannot read a request body back from its spool file on {} ({})", route_text(r.req),
                         r.hold.owner());
        co_return BodyOutcome::Failed;
    }
    r.req.body = std::move(whole);
    co_return BodyOutcome::Ok;
}

}  // namespace

// The body's coroutines are this file's own: a frame of a name seen outside
// that held a type of this file's own would be warned of (-Wsubobject-linkage)
// when the connection's files are compiled as one.
asio::awaitable<BodyOutcome> read_back(BodyRead& r, int fd) { return read_whole_back(r, fd); }

}  // namespace pagelark::http::wire
