/*
 * Writes files of chosen sizes to a temporary directory, reads them back through read_whole_file,
 * and checks that a missing path and a directory give nullopt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file_read.hpp"

namespace pagelark {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, SizesAndRefusals) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("plk-read-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const char* name, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller reads the file.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    // The odd 17 bytes keep the size from being a multiple of an even-sized read buffer, so the
    // last read is a partial one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // An empty file is a success holding an empty string, distinct from the nullopt of a failed
    // read.
    EXPECT_EQ(read_whole_file(write("empty", "")), std::string());
    // The explicit length 3 is needed because a plain literal would end at the zero byte.
    EXPECT_EQ(read_whole_file(write("small", std::string("a\0b", 3))), std::string("a\0b", 3));
    EXPECT_EQ(read_whole_file(write("big", big)), big);
    // Files whose size is not known up front are read to their end.
    auto status = read_whole_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(read_whole_file(dir / "absent"), std::nullopt);
    EXPECT_EQ(read_whole_file(dir), std::nullopt);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pagelark
