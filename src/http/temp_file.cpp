/*
 * Creates an empty file under a random name, closes it again so that the object holds just the
 * path, and removes that path when the object is destroyed.
 */
#include "http/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace pagelark::http {

TempFile TempFile::create(const std::filesystem::path& dir) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    bool made_dir = false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = (dir / fmt::format("pagelark-body-{:016x}.tmp", rng())).string();
        // O_EXCL makes a name already taken fail with EEXIST instead of opening that file, so the
        // loop draws another.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return TempFile(std::move(path));
        }
        // A missing folder is made once, at the cost of one of the 16 attempts; a second ENOENT
        // falls through and throws.
        if (errno == ENOENT && !made_dir) {
            made_dir = true;
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) throw std::system_error(ec, "create of the temporary folder");
            continue;
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "create of a temporary file");
    }
    throw std::system_error(EEXIST, std::generic_category(), "create of a temporary file: no free name");
}

TempFile::~TempFile() {
    if (!path_.empty()) {
        // The error code keeps a failed removal, such as a file already gone, from throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

}  // namespace pagelark::http
