#pragma once
// A request body read piece by piece: from the connection as it arrives
// (routes that stream their body), from the temporary file it was spooled
// to, or from memory. Light header: no Beast.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace pagelark {
class Runtime;
}

namespace pagelark::http {

struct Request;

// The connection failed (or the client stopped sending) while the body was
// being read; nothing can be answered on it.
class BodyReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to `cap` bytes into `out`; 0 at the end of the body (also when it
    // was cut at its route's limit, see too_large()). Throws BodyReadError
    // when the connection fails or the body stops arriving.
    virtual Task<std::size_t> read(char* out, std::size_t cap) = 0;
    // The body went past its route's limit.
    virtual bool too_large() const = 0;
};

// An uploaded body as the service that reads it sees it: its content type
// and the bytes, read through RequestBody. The request must outlive it.
class UploadBody {
public:
    explicit UploadBody(const Request& req) noexcept : req_(&req) {}
    std::optional<std::string_view> content_type() const;
    // The body was loaded whole and went past its route's limit.
    bool too_large() const;

private:
    friend class RequestBody;
    const Request* req_;
};

// The body of `req` wherever it is: the connection's stream, the body file,
// or Request::body. The request must outlive it.
class RequestBody final : public BodySource {
public:
    RequestBody(Runtime& rt, const Request& req);
    RequestBody(Runtime& rt, const UploadBody& upload) : RequestBody(rt, *upload.req_) {}
    ~RequestBody() override;
    Task<std::size_t> read(char* out, std::size_t cap) override;
    bool too_large() const override;

private:
    Runtime& rt_;
    const Request& req_;
    std::size_t offset_ = 0;  // in Request::body
    int fd_ = -1;             // of Request::body_file, opened on first read
};

}  // namespace pagelark::http
