#pragma once
// Blocking file-system steps of the attachment trash. A move never replaces
// what lies at its destination.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace pagelark::services {

// An open file descriptor, closed when it goes (-1: none).
struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
};

// Renames without replacing (EEXIST when the destination is taken). Across
// file systems it copies into a newly created file and removes the source;
// a source that cannot be removed takes its copy away again.
std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file; a missing one counts as removed.
std::error_code remove_trash_file(const std::filesystem::path& path);

// Lower-case hex SHA-256 of a file's bytes; none when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// True when both are regular files of the same size and content.
bool same_file_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Six hex digits of a fresh random version-4 UUID.
std::string uuid_suffix();

}  // namespace pagelark::services
