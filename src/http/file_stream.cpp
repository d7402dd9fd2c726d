/*
 * Turns a file range into chunks, with the open and the reads run through rt_.blocking while the
 * coroutine waits. Progress is kept in sent_ and measured against body_.length. open_whole()
 * rewrites the range without resetting sent_, so it belongs before the first next(). The
 * descriptor is opened once and closed with the object.
 */
#include "http/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace pagelark::http {

FileStream::~FileStream() {
    if (fd_ >= 0) ::close(fd_);
}

Task<void> FileStream::open() {
    // Repeated calls keep the descriptor, which lets next() call this before each chunk.
    if (fd_ >= 0) co_return;
    const std::string& path = body_.path;
    // errno belongs to the pool thread, so it travels back with the result.
    auto [fd, err] = co_await rt_.blocking([&path] {
        int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return std::pair<int, int>(f, f < 0 ? errno : 0);
    });
    if (fd < 0) throw std::system_error(err, std::generic_category(), "open of a file to send");
    fd_ = fd;
}

Task<std::uint64_t> FileStream::open_whole() {
    co_await open();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat of a file to send");
    if (!S_ISREG(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), "a file to send");
    body_.offset = 0;
    body_.length = static_cast<std::uint64_t>(st.st_size);
    co_return body_.length;
}

Task<std::optional<std::string>> FileStream::next() {
    // An empty range ends here without the file being opened.
    if (sent_ >= body_.length) co_return std::nullopt;
    co_await open();
    // A range of 150000 bytes goes out as 65536, 65536 and 18928.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunkSize, body_.length - sent_));
    std::string chunk(want, '\0');
    int fd = fd_;
    auto offset = static_cast<off_t>(body_.offset + sent_);
    // chunk may be captured by reference because it lives in this coroutine's frame, which stays
    // suspended until the read is done.
    auto [n, err] = co_await rt_.blocking([fd, offset, &chunk] {
        std::size_t got = 0;
        while (got < chunk.size()) {
            // One pread may return less than asked, so the loop continues at got until the chunk
            // is full or the file ends.
            ssize_t r = ::pread(fd, chunk.data() + got, chunk.size() - got, offset + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::pair<ssize_t, int>(-1, errno);
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return std::pair<ssize_t, int>(static_cast<ssize_t>(got), 0);
    });
    if (n < 0) throw std::system_error(err, std::generic_category(), "read of a file to send");
    if (static_cast<std::size_t>(n) < want) {
        throw std::runtime_error("file shorter than its announced length: " + body_.path);
    }
    // Moves on only after a full chunk, so a failed read leaves the position unchanged.
    sent_ += want;
    co_return chunk;
}

}  // namespace pagelark::http
