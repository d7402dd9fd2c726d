#pragma once
// The database layer's failures share this base so that the one place where
// handler errors become responses can log their cause without depending on db/.
#include <stdexcept>

namespace pagelark {

class DatabaseFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait given up because the request's client has gone (a database
// connection for a request that no one waits for): nobody's fault, answered
// to no one, so the same place answers it as client_gone_error() and logs
// nothing. Not a DatabaseFailure: nothing failed.
class ClientGoneFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace pagelark
