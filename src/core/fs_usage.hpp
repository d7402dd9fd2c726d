#pragma once
// Blocking file-system probes behind the administrator's storage report; run
// them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pagelark {

struct DirUsageSummary {
    // At most 8 (first-level name, bytes), largest first; files directly in
    // the root count under "(根目录)".
    std::vector<std::pair<std::string, std::uint64_t>> top_entries;
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
};

struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // available to the calling user
};

// Symbolic links are neither followed nor counted; unreadable parts are
// skipped; a root that cannot be listed gives the empty summary.
DirUsageSummary summarize_dir_usage(const std::filesystem::path& root);

// The volume of `path`, or of its parent when `path` does not exist yet;
// zeros when the query fails.
DiskSpace disk_space_for_path(const std::filesystem::path& path);

}  // namespace pagelark
