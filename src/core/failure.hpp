#pragma once
// The database layer's failures share this base so that the one place where
// handler errors become responses can log their cause without depending on db/.
#include <stdexcept>

namespace pagelark {

class DatabaseFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace pagelark
