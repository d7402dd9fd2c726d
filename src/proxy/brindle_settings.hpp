#pragma once
// The sibling tool's settings: its back end, static files, token and cloud.
#include <filesystem>
#include <string>

namespace pagelark {

struct BrindleSettings {
    std::string brindle_up;
    std::filesystem::path brindle_static_dir;
    std::string brindle_token;
    std::string brindle_cloud_base;
};

}  // namespace pagelark
