/*
 * Inflates stacked codings by pulling: read() asks the last layer for output, and a layer that
 * runs dry asks the one before it, down to the fed bytes in pending_. Each layer keeps its zlib
 * state and unused input between calls, so a coded stream may be cut anywhere between two feeds. A
 * caller alternates feed() with read() until read() returns 0. An unsupported coding throws from
 * the constructor, a damaged stream from read().
 */
#include "http/content_decoder.hpp"

#include <zlib.h>

#include <algorithm>

#include "core/utf8.hpp"

namespace pagelark::http {

namespace {

constexpr std::size_t kMaxLayers = 5;
// Both the most a layer asks of the one below per refill and the size of the stack buffer in
// produce(). That function recurses once per layer, so five layers use up to 80 KiB of stack for
// buffers.
constexpr std::size_t kStep = 16 * 1024;

}  // namespace

struct ContentDecoder::Layer {
    explicit Layer(bool g) : gzip(g) {}
    ~Layer() {
        // A layer that never got its first bytes has no zlib state to free.
        if (started) inflateEnd(&z);
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    bool gzip;
    z_stream z{};
    bool started = false;
    bool ended = false;
    std::string in;  // coded bytes not yet used, from `pos`
    std::size_t pos = 0;

    std::size_t available() const { return in.size() - pos; }
    // Puts new bytes behind the unused ones, so a lone first header byte is still there when the
    // second arrives.
    void take(std::string more) {
        if (pos == in.size()) {
            in = std::move(more);
        } else {
            in.erase(0, pos);
            in += more;
        }
        pos = 0;
    }
    // "deflate" is a zlib stream by the standard, but some servers send the
    // bare deflate data: the first two bytes tell which.
    bool start() {
        // The zlib window bits also choose the wrapper: 15 + 16 expects gzip, 15 a zlib header,
        // -15 bare deflate data.
        int bits = 15 + 16;
        if (!gzip) {
            if (available() < 2) return false;
            auto b0 = static_cast<unsigned char>(in[pos]);
            auto b1 = static_cast<unsigned char>(in[pos + 1]);
            // A zlib header has method 8 in its low four bits and is a multiple of 31 as a
            // big-endian number: 0x78 0x9C gives 30876 = 31 * 996, so it counts as zlib.
            bool zlib_header = (b0 & 0x0F) == 8 && ((b0 << 8) | b1) % 31 == 0;
            bits = zlib_header ? 15 : -15;
        }
        if (inflateInit2(&z, bits) != Z_OK) throw std::runtime_error("inflateInit2 failed");
        started = true;
        return true;
    }
};

ContentDecoder::ContentDecoder(std::string_view content_encoding) {
    std::vector<bool> applied;  // gzip or deflate, in the order applied
    while (!content_encoding.empty()) {
        std::string coding = utf8::to_lower_ascii(utf8::trim_blanks(utf8::cut_piece(content_encoding, ',')));
        // Empty elements and identity add no layer and do not count towards kMaxLayers.
        if (coding.empty() || coding == "identity") continue;
        if (coding == "gzip" || coding == "x-gzip") {
            applied.push_back(true);
        } else if (coding == "deflate") {
            applied.push_back(false);
        } else {
            throw std::invalid_argument("unsupported content coding: " + coding);
        }
        if (applied.size() > kMaxLayers) throw std::invalid_argument("too many content codings");
    }
    // The coding applied last must be undone first: "deflate, gzip" makes layers_[0] the gzip
    // layer and layers_[1] the deflate layer.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) layers_.push_back(std::make_unique<Layer>(*it));
}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::feed(std::string_view bytes) {
    // Bytes after the end of the coded stream are dropped, not kept.
    for (const auto& layer : layers_)
        if (layer->ended) return;
    if (pending_pos_ == pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
    }
    pending_.append(bytes);
}

std::size_t ContentDecoder::read(std::string& out, std::size_t max) {
    if (layers_.empty()) {
        std::size_t n = std::min(max, pending_.size() - pending_pos_);
        out.append(pending_, pending_pos_, n);
        pending_pos_ += n;
        if (pending_pos_ == pending_.size()) {
            pending_.clear();
            pending_pos_ = 0;
        }
        return n;
    }
    return produce(layers_.size() - 1, out, max);
}

// Layer `k` decodes the output of layer k - 1; layer 0 reads what was fed.
std::size_t ContentDecoder::produce(std::size_t k, std::string& out, std::size_t max) {
    Layer& layer = *layers_[k];
    std::size_t made = 0;
    // Gets more input for this layer, or returns false when nothing upstream can give any now.
    // Layer 0 takes everything pending at once; a higher layer takes at most kStep decoded bytes.
    auto refill = [&]() -> bool {
        if (k == 0) {
            if (pending_pos_ == pending_.size()) return false;
            layer.take(pending_.substr(pending_pos_));
            pending_.clear();
            pending_pos_ = 0;
            return true;
        }
        std::string more;
        if (produce(k - 1, more, kStep) == 0) return false;
        layer.take(std::move(more));
        return true;
    };
    unsigned char buf[kStep];
    while (made < max && !layer.ended) {
        // A deflate layer cannot choose its format from one byte. The continue tests again, since
        // a refill may bring just one.
        if (layer.available() == 0 || (!layer.started && !layer.gzip && layer.available() < 2)) {
            if (!refill()) break;
            continue;
        }
        if (!layer.started && !layer.start()) continue;
        std::size_t room = std::min(max - made, sizeof buf);
        layer.z.next_in = reinterpret_cast<Bytef*>(layer.in.data() + layer.pos);
        layer.z.avail_in = static_cast<uInt>(layer.available());
        layer.z.next_out = buf;
        layer.z.avail_out = static_cast<uInt>(room);
        int rc = inflate(&layer.z, Z_NO_FLUSH);
        // zlib leaves the count of unread input in avail_in: with 100 bytes offered and 40 left,
        // 60 were used and pos moves by 60.
        std::size_t used = layer.available() - layer.z.avail_in;
        std::size_t got = room - layer.z.avail_out;
        layer.pos += used;
        out.append(reinterpret_cast<const char*>(buf), got);
        made += got;
        if (rc == Z_STREAM_END) {
            layer.ended = true;
        } else if (rc == Z_BUF_ERROR && used == 0 && got == 0) {
            if (layer.available() != 0) throw std::runtime_error("damaged coded body");
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw std::runtime_error("damaged coded body");
        }
    }
    // Whatever followed the end of the stream in this layer's input is dropped.
    if (layer.ended) {
        layer.in.clear();
        layer.pos = 0;
    }
    return made;
}

}  // namespace pagelark::http
