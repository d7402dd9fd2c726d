#pragma once
// The plug-in market's settings.
#include <cstdint>
#include <filesystem>
#include <string>

namespace pagelark {

struct PluginSettings {
    std::filesystem::path plugin_dist_dir;
    std::int64_t plugin_trial_days = 30;
    // The public address in download links (no trailing slash).
    std::string external_base_url;
};

}  // namespace pagelark
