/*
 * Measures storage in two independent ways: a walk adds up file sizes under a root, grouped by
 * first-level directory, and statvfs gives the size and free room of the whole filesystem.
 * Filesystem errors don't throw; they leave a partial sum or a default result.
 */
#include "core/fs_usage.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <system_error>

namespace pagelark {
namespace fs = std::filesystem;

DirUsageSummary summarize_dir_usage(const fs::path& root) {
    DirUsageSummary out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec)) && !fs::is_directory(root, ec)) return out;

    std::map<std::string, std::uint64_t> buckets;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const auto& entry = *it;
            std::error_code eec;
            auto st = entry.symlink_status(eec);
            // Links are skipped, so a cycle of them cannot trap the walk.
            if (eec || fs::is_symlink(st)) continue;
            if (fs::is_directory(st)) {
                stack.push_back(entry.path());
                continue;
            }
            auto size = entry.file_size(eec);
            if (eec) size = 0;
            out.total_bytes += size;
            out.file_count += 1;
            std::string bucket = "(根目录)";
            auto rel = entry.path().lexically_relative(root);
            // For root/a/b/c.txt the relative path has three parts, so its bytes go to "a";
            // root/c.txt has one and keeps the root's bucket.
            if (!rel.empty() && std::distance(rel.begin(), rel.end()) > 1) bucket = rel.begin()->string();
            buckets[bucket] += size;
        }
    }
    std::vector<std::pair<std::string, std::uint64_t>> sorted(buckets.begin(), buckets.end());
    // The map yields names in order, so the stable sort leaves equal sizes ordered by name.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > 8) sorted.resize(8);
    out.top_entries = std::move(sorted);
    return out;
}

DiskSpace disk_space_for_path(const fs::path& path) {
    fs::path target = path;
    std::error_code ec;
    // Steps up one level only; if the parent is missing too, statvfs fails.
    if (!fs::exists(path, ec) && path.has_parent_path()) target = path.parent_path();
    struct statvfs st {};
    if (::statvfs(target.c_str(), &st) != 0) return {};
    DiskSpace d;
    d.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bavail leaves out blocks reserved for privileged users.
    d.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return d;
}

}  // namespace pagelark
