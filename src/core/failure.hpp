#pragma once
// The database layer's failures share this base so that the one place where
// handler errors become responses can log their cause without depending on db/.
#include <cstdint>
#include <stdexcept>

namespace pagelark {

class DatabaseFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // The seconds to come back after, when the database refused the
    // connection a statement needed for all of the wait for it (down,
    // restarting, a node not ready): nothing ran, and the caller is told to
    // come back (503 with Retry-After). 0 for every other failure.
    std::uint64_t unavailable_for() const noexcept { return unavailable_for_; }

protected:
    std::uint64_t unavailable_for_ = 0;
};

// A wait given up because the request's client has gone (a database
// connection for a request that no one waits for): nobody's fault, answered
// to no one, so the same place answers it as client_gone_error() and logs
// nothing. Not a DatabaseFailure: nothing failed.
class ClientGoneFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait for a shared bound given up at its limit while the caller's own
// share was what kept it out (its owner held all it may, or its own waiters
// came first), or others held all of it: the caller is told to come back
// (503 with Retry-After), as nothing failed. Not a DatabaseFailure.
class OwnShareFailure : public std::runtime_error {
public:
    OwnShareFailure(const char* what, std::uint64_t retry_after)
        : std::runtime_error(what), retry_after_(retry_after) {}
    std::uint64_t retry_after() const noexcept { return retry_after_; }

private:
    std::uint64_t retry_after_;
};

}  // namespace pagelark
