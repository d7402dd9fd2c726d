#pragma once
// The server's request-body settings.
#include <cstdint>
#include <optional>

namespace pagelark {

struct BodySettings {
    // The memory all bodies may hold at once (MiB), and the rate each must
    // keep (bytes a second over windows of that many seconds).
    std::uint64_t http_body_memory_mb = 160;
    // The shares inside it (one user, all callers without a sign-in, one
    // address among those), and the seconds in which what a large body holds
    // must turn over (zero: no such rule).
    std::uint64_t http_body_user_memory_mb = 40;
    std::uint64_t http_body_anon_memory_mb = 16;
    std::uint64_t http_body_address_memory_kb = 1024;
    // Spool files of bodies (MiB): in all, of one user, and the free space
    // they leave on the data directory.
    std::uint64_t http_body_spool_mb = 1024;
    std::uint64_t http_body_user_spool_mb = 264;
    std::uint64_t http_body_spool_free_mb = 1024;
    // A test setting: the volume of the data directory (and of the upload
    // folder) taken to hold this many MiB, its free space that less what
    // they hold, not what the volume says.
    std::optional<std::uint64_t> data_dir_test_volume_mb;
    std::uint64_t http_body_hold_secs = 600;
    std::uint64_t http_body_min_rate = 1024;
    std::uint64_t http_body_rate_window_secs = 30;
};

}  // namespace pagelark
