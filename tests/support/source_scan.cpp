/*
 * Walks a folder of the checkout recursively, reads its regular files line by line and reports the
 * lines that hold a listed word in a file not listed for it.
 */
#include "support/source_scan.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace pagelark::test {

SourceScan names_out_of_place(const std::vector<NameInSources>& names,
                              const std::function<bool(const std::string&, const std::string&)>& allowed,
                              const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(PAGELARK_SOURCE_DIR) / folder;
    SourceScan scan;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        ++scan.files;
        // Forward slashes on every platform, so the path compares equal to the entries in the name
        // lists.
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            if (allowed && allowed(rel, line)) continue;
            for (const auto& name : names) {
                // A plain substring test: "pool" is also found in "pool_size". A line holding two
                // misplaced names is reported twice.
                if (line.find(name.word) == std::string::npos) continue;
                if (std::find(name.files.begin(), name.files.end(), rel) == name.files.end())
                    scan.found.push_back(rel + ":" + std::to_string(n) + ": " + line);
            }
        }
    }
    return scan;
}

}  // namespace pagelark::test
