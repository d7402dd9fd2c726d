#pragma once
// The two ids a route hands its service: who asks (the signed-in caller) and
// whom or what the request is about (an id from the path). They are distinct
// types so that a service taking both cannot be called with the pair swapped,
// and the number inside is reached by name (`.value`), where it is used.
#include <cstdint>

namespace pagelark {

// The signed-in caller's user id.
struct CallerId {
    std::int64_t value = 0;
};

// An id read from a "{name}" path segment.
struct PathId {
    std::int64_t value = 0;
};

}  // namespace pagelark
