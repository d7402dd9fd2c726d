#pragma once
// Whom a guarded fetch serves, and so whose share of the fetch slots it
// waits on (services/fetch/guard.hpp). Light header.
#include <cstdint>
#include <string>
#include <utility>

#include "core/ids.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::fetch {

struct FetchCaller {
    enum class Kind : std::uint8_t { User, Address, Background };
    Kind kind = Kind::Background;
    CallerId caller;      // the signed-in caller whose share it takes
    std::string address;  // the client address of a caller without a sign-in
    // The client-gone event of the request the fetches serve: once it is
    // set they give up their waits for a slot and their transfers are cut.
    // It must outlive every fetch made for this caller, so only work that
    // the request awaits carries it (none for work on tasks of its own).
    const Event* gone = nullptr;

    static FetchCaller user(CallerId caller) { return {Kind::User, caller, {}, nullptr}; }
    static FetchCaller anonymous(std::string address) { return {Kind::Address, {}, std::move(address), nullptr}; }
    // Queues and schedulers: one share for all of the server's own work.
    static FetchCaller background() { return {}; }
    // The same caller, for a request whose client-gone event is `client_gone`.
    FetchCaller watching(const Event* client_gone) const {
        FetchCaller c = *this;
        c.gone = client_gone;
        return c;
    }
    // For the log: "user 7", "address 203.0.113.9", "background work".
    std::string text() const;
};

}  // namespace pagelark::services::fetch
