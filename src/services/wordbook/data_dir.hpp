#pragma once
// Where the built-in data files live (word books, reading catalogues) and the
// change stamp that tells their caches to reload.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state_fwd.hpp"

namespace pagelark::services::wordbook {

// <repository root>/backend/app/data. Touches no file.
std::filesystem::path backend_data_dir(const Process& state);

// Time and size of the entries "en", "ko" and "ja" of the data directory;
// (0, 0) for one that cannot be read or is dated before 1970.
struct DirStampItem {
    std::string code;
    unsigned __int128 mtime_ns = 0;
    std::uint64_t size = 0;
    bool operator==(const DirStampItem&) const = default;
};
using DirStamp = std::vector<DirStampItem>;

// Time (ns since 1970) and size of one path; (0, 0) for one that cannot be
// read or is dated before 1970. Never fails.
struct PathStamp {
    unsigned __int128 mtime_ns = 0;
    std::uint64_t size = 0;
};
PathStamp path_stamp(const std::filesystem::path& path);

// Never fails.
DirStamp word_book_dirs_stamp(const std::filesystem::path& data_dir);

// The word-book files of the data directory and their languages.
struct WordBookFileName {
    std::string_view code;
    std::string_view file;
};
inline constexpr WordBookFileName kWordBookFiles[] = {
    {"en", "wordbooks.json"}, {"ko", "wordbooks_ko.json"}, {"ja", "wordbooks_ja.json"}};
// Word-book files are data shipped with the server, but a runaway file must
// not take the process down.
inline constexpr std::uintmax_t kMaxWordBookFileBytes = 256u * 1024 * 1024;

// The whole file; none when it cannot be read whole or is larger than cap.
std::optional<std::string> read_data_file(const std::filesystem::path& path, std::uintmax_t cap);

// What a cache made from the data files, kept while their stamp stays.
// Readers take an immutable snapshot; a changed stamp makes it again (one
// load at a time; a waiter that finds the stamp loaded takes that result).
template <class T>
class StampedSnapshot {
public:
    // Blocking: run on the blocking pool. load(data_dir) makes a fresh T.
    template <class Load>
    std::shared_ptr<const T> get(const std::filesystem::path& data_dir, Load&& load) {
        auto stamp = word_book_dirs_stamp(data_dir);
        {
            std::lock_guard lock(mutex_);
            if (value_ && stamp_ == stamp) return value_;
        }
        std::lock_guard reload(reload_mutex_);
        {
            std::lock_guard lock(mutex_);
            if (value_ && stamp_ == stamp) return value_;
        }
        auto fresh = std::make_shared<const T>(load(data_dir));
        std::lock_guard lock(mutex_);
        value_ = fresh;
        stamp_ = std::move(stamp);
        return fresh;
    }

private:
    std::mutex reload_mutex_;
    std::mutex mutex_;
    DirStamp stamp_;
    std::shared_ptr<const T> value_;
};

}  // namespace pagelark::services::wordbook
