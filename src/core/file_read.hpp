#pragma once
// Whole-file reads for the blocking pool.
#include <filesystem>
#include <optional>
#include <string>

namespace pagelark {

// The file's bytes, read in large pieces into one buffer sized from the
// file; nullopt when it cannot be opened or a read fails.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace pagelark
