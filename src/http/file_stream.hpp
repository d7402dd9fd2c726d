#pragma once
// Reads a FileBody (a file or one byte range of it) in 64 KiB chunks on the
// blocking pool.
#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "http/response.hpp"

namespace pagelark::http {

inline constexpr std::size_t kFileChunkSize = 64 * 1024;

class FileStream final : public BodyStream {
public:
    FileStream(Runtime& rt, FileBody body) : rt_(rt), body_(std::move(body)) {}
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // Opens the file; throws std::system_error. next() opens it when needed.
    Task<void> open();
    // Opens the file and sends all of it: the length is the opened file's
    // size, so a file replaced meanwhile is never announced wrongly.
    Task<std::uint64_t> open_whole();
    // The next chunk; throws when the file ends before the range does.
    Task<std::optional<std::string>> next() override;

private:
    Runtime& rt_;
    FileBody body_;
    int fd_ = -1;
    std::uint64_t sent_ = 0;
};

}  // namespace pagelark::http
