// A body's admission: its room taken before a byte of it is asked for, or
// refused.
#include "http/body_admission.hpp"

#include "http/body_shared.hpp"
#include "http/body_spool.hpp"

namespace pagelark::http::wire {

namespace {

// Before a byte is asked for (body_admission.hpp).
asio::awaitable<bool> take_room_first(SharedRead& r, SpoolFile& spool) {
    const auto& declared = r.declared();
    if (declared) {
        const bool spooled = r.spools_from_start();
        if (spooled) co_await r.spools().look_at_disk();
        if (auto refusal = r.budget().never_fits(r.hold(), *declared, !r.policy().to_file, spooled)) {
            r.hold().refused(refusal);
            log_refusal(r.request(), r.hold(), refusal, 0, *declared);
            co_return false;
        }
        if (spooled && !co_await spool.room(*declared, r.room_by())) co_return false;
    } else if (r.policy().to_file) {
        co_await r.spools().look_at_disk();
        if (!co_await spool.room(spool.unlengthed_room(0), r.room_by(), 0)) co_return false;
    }
    co_return true;
}

}  // namespace

// Seen outside, it forwards to this file's own coroutine: docs/architecture.md, the connection's files.
asio::awaitable<bool> admit(SharedRead& r, SpoolFile& spool) { return take_room_first(r, spool); }

}  // namespace pagelark::http::wire
