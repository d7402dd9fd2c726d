#pragma once
// Where the built-in data files live (word books, reading catalogues) and the
// change stamp that tells their caches to reload.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pagelark {
struct AppState;
}

namespace pagelark::services::wordbook {

// <repository root>/backend/app/data. Touches no file.
std::filesystem::path backend_data_dir(const AppState& state);

// Time and size of the entries "en", "ko" and "ja" of the data directory;
// (0, 0) for one that cannot be read or is dated before 1970.
struct DirStampItem {
    std::string code;
    unsigned __int128 mtime_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const DirStampItem&) const = default;
};
using DirStamp = std::vector<DirStampItem>;

// Never fails.
DirStamp word_book_dirs_stamp(const std::filesystem::path& data_dir);

}  // namespace pagelark::services::wordbook
