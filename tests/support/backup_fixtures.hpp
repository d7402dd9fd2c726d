#pragma once
// Backups-folder fixtures: zip packages written with libzip, text files,
// modification times in the past or the future, fake scripts.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagelark::test {

namespace fs = std::filesystem;

// Entries in order; a name ending in "/" is a folder. Stored uncompressed,
// so a content byte can be found in the file and flipped.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries);
// Flips the first byte of the first occurrence of `needle` in the file.
void flip_byte_of(const fs::path& path, std::string_view needle);
void write_file(const fs::path& path, std::string_view text, bool executable = false);
// Shared with the attachment fixtures (support/attachments_app.cpp).
std::string read_file(const fs::path& path);
// Sets the modification time to now minus `age` (negative: the future).
void set_age(const fs::path& path, std::chrono::seconds age);
std::string sha256_hex_of_file(const fs::path& path);

}  // namespace pagelark::test
