#pragma once
// Console access state: this server instance's id and the locked token ids.
#include <cstdint>
#include <string>

#include "core/sharded_map.hpp"

namespace pagelark::services {

struct AdminAccessState {
    std::string instance;
    // jti -> exp of console access tokens locked before they expired.
    ShardedMap<std::string, std::int64_t> revoked;
};

}  // namespace pagelark::services
