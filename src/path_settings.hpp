#pragma once
// Where the process keeps its files: the checkout it runs from and the data
// directory with its uploads and spool.
#include <filesystem>

namespace pagelark {

struct PathSettings {
    std::filesystem::path repo_root;
    std::filesystem::path data_dir;
    std::filesystem::path upload_dir;
    // <data dir>/.spool: request bodies and archives while they are written,
    // swept at start-up; empty: the system's temporary folder.
    std::filesystem::path spool_dir;
};

}  // namespace pagelark
