#pragma once
// What version backups keep across requests.
#include <cstdint>

#include "core/ids.hpp"
#include "core/sharded_map.hpp"

namespace pagelark::services {

struct VersionBackupsState {
    // Character counts of version-backup texts by row id (rows never change
    // once written), so the backup list need not read the texts again.
    ShardedMap<VersionBackupId, std::int64_t> content_sizes;
};

}  // namespace pagelark::services
