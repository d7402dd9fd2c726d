#pragma once
// A request body read piece by piece: from the connection as it arrives
// (routes that stream their body), from the temporary file it was spooled
// to, or from memory. Light header: no Beast.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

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

// The body of `req` wherever it is: the connection's stream, the body file,
// or Request::body. The request must outlive it.
class RequestBody final : public BodySource {
public:
    RequestBody(Runtime& rt, Request& req);
    ~RequestBody() override;
    Task<std::size_t> read(char* out, std::size_t cap) override;
    bool too_large() const override;

private:
    Runtime& rt_;
    Request& req_;
    std::size_t offset_ = 0;  // in Request::body
    int fd_ = -1;             // of Request::body_file, opened on first read
};

}  // namespace pagelark::http
