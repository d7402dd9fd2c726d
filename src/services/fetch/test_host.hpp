#pragma once
#include <cstdint>
#include <string>

namespace pagelark {

// A name that guarded fetches send to a fixed loopback target (tests only).
struct FetchTestHost {
    std::string name;  // lower case, ends in ".test"
    std::string ip;    // a loopback address
    std::uint16_t port = 0;
};

}  // namespace pagelark
