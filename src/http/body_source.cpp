/*
 * Hands out a request's body in pieces, from whichever place holds it: the stream comes first,
 * then the body file, then memory. A caller repeats read() until it returns 0. File reads run on
 * the runtime's blocking pool and advance the descriptor's own position; offset_ counts only for a
 * body in memory.
 */
#include "http/body_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/runtime.hpp"
#include "http/request.hpp"

namespace pagelark::http {

std::optional<std::string_view> UploadBody::content_type() const { return req_->header("content-type"); }

bool UploadBody::too_large() const { return req_->body_too_large; }

RequestBody::RequestBody(Runtime& rt, const Request& req) : rt_(rt), req_(req) {}

RequestBody::~RequestBody() {
    if (fd_ >= 0) ::close(fd_);
}

Task<std::size_t> RequestBody::read(char* out, std::size_t cap) {
    if (req_.body_stream) co_return co_await req_.body_stream->read(out, cap);
    if (req_.body_file) {
        const std::string& path = *req_.body_file;
        int error = 0;
        if (fd_ < 0) {
            fd_ = co_await rt_.blocking([&path, &error] {
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                // errno belongs to the thread that made the call, so it is copied here, before the
                // coroutine resumes, perhaps on another thread.
                if (fd < 0) error = errno;
                return fd;
            });
            if (fd_ < 0) throw std::system_error(error, std::generic_category(), "open of a body file");
        }
        int fd = fd_;
        ssize_t n = co_await rt_.blocking([fd, out, cap, &error] {
            for (;;) {
                ssize_t r = ::read(fd, out, cap);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) error = errno;
                return r;
            }
        });
        if (n < 0) throw std::system_error(error, std::generic_category(), "read of a body file");
        co_return static_cast<std::size_t>(n);
    }
    // A 10-byte body read with a cap of 4 gives 4, 4, 2, then 0.
    std::size_t n = std::min(cap, req_.body.size() - offset_);
    std::memcpy(out, req_.body.data() + offset_, n);
    offset_ += n;
    co_return n;
}

bool RequestBody::too_large() const {
    if (req_.body_stream) return req_.body_stream->too_large();
    return req_.body_too_large;
}

}  // namespace pagelark::http
