#pragma once
// The static front ends this process serves.
#include <filesystem>

namespace pagelark {

struct SiteSettings {
    std::filesystem::path website_dir;
    std::filesystem::path frontend_dist_dir;
};

}  // namespace pagelark
