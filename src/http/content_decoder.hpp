#pragma once
// Undoes the gzip and deflate codings of an answer body a bounded piece at a
// time: encoded bytes go in as they arrive, decoded bytes come out only as
// far as the reader asks, so a small body that inflates to gigabytes costs
// no more than the reader takes. Each coding holds one zlib stream (about
// 40 KiB); codings with large decoder windows (br, zstd) are not offered.
//
//   ContentDecoder d(res.headers.get("content-encoding").value_or(""));
//   d.feed(chunk);
//   std::string out;
//   while (d.read(out, 65536) > 0) { ... }
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::http {

// The Accept-Encoding value of requests whose answers a ContentDecoder reads.
inline constexpr std::string_view kDecodableCodings = "gzip, deflate";

class ContentDecoder {
public:
    // `content_encoding`: the codings in the order they were applied
    // ("gzip", "x-gzip", "deflate", "identity"; comma-separated, any case).
    // Throws std::invalid_argument for any other coding or more than five.
    explicit ContentDecoder(std::string_view content_encoding);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Nothing to undo: bytes pass as they are.
    bool identity() const { return layers_.empty(); }

    // More encoded bytes; kept until read() has used them.
    void feed(std::string_view bytes);
    // Appends up to `max` decoded bytes to `out` and returns their number;
    // 0 when every byte fed so far is used (or the coded stream has ended:
    // bytes after its end are ignored). Throws std::runtime_error on a
    // damaged stream.
    std::size_t read(std::string& out, std::size_t max);

    struct Layer;

private:
    std::size_t produce(std::size_t layer, std::string& out, std::size_t max);

    std::vector<std::unique_ptr<Layer>> layers_;  // the first undoes the coding applied last
    std::string pending_;  // fed, not yet taken by the first layer (or read, for identity)
    std::size_t pending_pos_ = 0;
};

}  // namespace pagelark::http
