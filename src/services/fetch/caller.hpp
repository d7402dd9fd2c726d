#pragma once
// Whom a guarded fetch serves, and so whose share of the fetch slots it
// waits on (services/fetch/guard.hpp). Light header.
#include <cstdint>
#include <string>
#include <utility>

#include "core/ids.hpp"

namespace pagelark::services::fetch {

struct FetchCaller {
    enum class Kind : std::uint8_t { User, Address, Background };
    Kind kind = Kind::Background;
    CallerId caller;      // the signed-in caller whose share it takes
    std::string address;  // the client address of a caller without a sign-in

    static FetchCaller user(CallerId caller) { return {Kind::User, caller, {}}; }
    static FetchCaller anonymous(std::string address) { return {Kind::Address, {}, std::move(address)}; }
    // Queues and schedulers: one share for all of the server's own work.
    static FetchCaller background() { return {}; }
    // For the log: "user 7", "address 203.0.113.9", "background work".
    std::string text() const;
};

}  // namespace pagelark::services::fetch
