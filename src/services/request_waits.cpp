/*
 * Ends a wait that cannot be met: refuse_wait always throws, client_gone_error if the client's
 * event is set, else service_unavailable. A null event counts as a client still present.
 */
#include "services/request_waits.hpp"

#include "core/event.hpp"
#include "core/log.hpp"

namespace pagelark::services {

bool client_has_gone(const Event* gone) { return gone && gone->is_set(); }

void refuse_wait(const Event* gone, std::string_view what, std::string_view busy, std::uint64_t retry_after) {
    if (client_has_gone(gone)) {
        log::get("pagelark_backend::services::request_waits").debug("client left while waiting for {}", what);
        throw client_gone_error();
    }
    throw service_unavailable(busy, retry_after);
}

}  // namespace pagelark::services
