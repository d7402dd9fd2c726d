#pragma once
// What a text reader gives back: the value read, or where and why it stopped.
#include <optional>

namespace pagelark {

template <class Value, class Error>
struct ParseResult {
    Value value;  // null on failure
    std::optional<Error> error;

    bool ok() const noexcept { return !error.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
};

}  // namespace pagelark
