/*
 * Compresses answers on their way out: the middleware lets the rest of the chain produce the
 * response, then compress() decides whether it qualifies and swaps its body for a GzipStream. That
 * stream pulls from its source and runs each piece through one Deflater, so the work happens while
 * the body is read, not before. gzip_compress() uses the same Deflater on a whole buffer.
 */
#include "http/gzip.hpp"

#include <zlib.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "core/utf8.hpp"
#include "http/file_stream.hpp"
#include "http/text_blocks.hpp"

namespace pagelark::http {

namespace {

bool ieq(std::string_view a, std::string_view b) { return iequals(a, b); }

// Quality of one "coding;q=x" element; 1 without a q parameter, -1 when bad.
double quality(std::string_view params) {
    // Other parameters are skipped and the first q decides: "level=1;q=0.5" gives 0.5.
    while (!params.empty()) {
        auto p = utf8::trim_blanks(utf8::cut_piece(params, ';'));
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            auto v = utf8::trim_blanks(p.substr(2));
            double q = 0;
            // std::from_chars for double is available in libstdc++ 11+.
            auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
            // The whole value must be a number, so "q=" and "q=0.5x" both give -1.
            if (ec != std::errc() || ptr != v.data() + v.size()) return -1;
            return q;
        }
    }
    return 1;
}

class Deflater {
public:
    // 15 + 16 makes zlib write a gzip header and trailer. When this throws, the destructor does
    // not run, so deflateEnd never sees a stream that failed to start.
    explicit Deflater(int level) {
        if (deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Feeds one piece and appends whatever zlib gives out, which may be nothing until a flush. A
    // Z_FINISH call ends the stream, so it must be the last.
    void run(std::string_view in, int flush, std::string& out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        unsigned char buf[16384];
        do {
            z_.next_out = buf;
            z_.avail_out = sizeof buf;
            int rc = deflate(&z_, flush);
            // Z_BUF_ERROR is no failure here: it only says there was nothing left to do, as when
            // the previous pass filled the buffer exactly.
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            out.append(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out);
        } while (z_.avail_out == 0);
    }

private:
    z_stream z_{};
};

// Has two modes: without src_ it compresses text_, with src_ it pulls from another stream.
class GzipStream final : public BodyStream {
public:
    GzipStream(int level, std::string text) : deflater_(level), text_(std::move(text)) {}
    GzipStream(int level, std::shared_ptr<BodyStream> src, bool flush_each)
        : deflater_(level), src_(std::move(src)), flush_each_(flush_each) {}

    // Loops until there is output, because zlib may swallow a chunk and give nothing back; callers
    // never get an empty chunk.
    Task<std::optional<std::string>> next() override {
        while (!finished_) {
            std::string out;
            if (!src_) {
                std::string_view rest = std::string_view(text_).substr(pos_);
                std::string_view piece = rest.substr(0, kFileChunkSize);
                pos_ += piece.size();
                // True at once for an empty text, which still yields a complete gzip stream. A
                // text of 200000 bytes takes three full pieces, then 3392 bytes with Z_FINISH.
                bool last = pos_ >= text_.size();
                deflater_.run(piece, last ? Z_FINISH : Z_NO_FLUSH, out);
                finished_ = last;
            } else {
                std::optional<std::string> chunk = co_await src_->next();
                if (!chunk) {
                    deflater_.run({}, Z_FINISH, out);
                    // Must be set together with the reset below, since a null src_ would otherwise
                    // read as text mode.
                    finished_ = true;
                    src_.reset();
                } else {
                    // A sync flush brings out all input so far, so the client can decode it at
                    // once, at some cost in size.
                    deflater_.run(*chunk, flush_each_ ? Z_SYNC_FLUSH : Z_NO_FLUSH, out);
                    // Only now may the chunk go back: run() has used all its bytes.
                    src_->give_back(std::move(*chunk));
                }
            }
            if (!out.empty()) co_return out;
        }
        co_return std::nullopt;
    }
    std::optional<std::string> held_by() const override { return src_ ? src_->held_by() : std::nullopt; }

private:
    Deflater deflater_;
    std::string text_;
    std::size_t pos_ = 0;
    std::shared_ptr<BodyStream> src_;
    bool flush_each_ = false;
    bool finished_ = false;
};

// Saves adding a token twice; "*" already covers every header.
bool vary_lists(const Headers& h, std::string_view token) {
    for (auto v : h.get_all("vary")) {
        while (!v.empty()) {
            auto item = utf8::trim_blanks(utf8::cut_piece(v, ','));
            if (ieq(item, token) || item == "*") return true;
        }
    }
    return false;
}

// The body's size before compression, or nullopt when it cannot be told. For a pulled stream the
// only source is a Content-Length that is a number from end to end.
std::optional<std::uint64_t> known_size(const Response& r) {
    if (auto* s = std::get_if<std::string>(&r.body)) return s->size();
    if (auto* f = std::get_if<FileBody>(&r.body)) return f->length;
    if (auto cl = r.headers.get("content-length")) {
        std::uint64_t n = 0;
        auto v = utf8::trim_blanks(*cl);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size()) return n;
    }
    return std::nullopt;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ieq(s.substr(0, prefix.size()), prefix);
}

Task<Response> compress(Runtime& rt, const GzipOptions& opts, Request& req, Next next) {
    Response res = co_await next(req);
    if (res.websocket || res.status == 101) co_return res;
    // A skip function replaces the default entirely: once it is set, routes under "/uploads/" are
    // compressed unless it names them.
    if (opts.skip ? opts.skip(req) : req.route.starts_with("/uploads/")) co_return res;
    // A second coding must not be laid over the first, and a Content-Range counts bytes of the
    // uncompressed form.
    if (res.headers.contains("content-encoding") || res.headers.contains("content-range")) co_return res;
    if (auto ct = res.headers.get("content-type"); ct && starts_with_ci(utf8::trim_blanks(*ct), "text/event-stream")) {
        co_return res;
    }
    // With the default limit, 499 known bytes stay plain and 500 are compressed; an unknown size
    // passes.
    if (auto size = known_size(res); size && *size < opts.min_size) co_return res;
    // Added before the client's preference is looked at, so that caches learn from the plain
    // answer too that it depends on Accept-Encoding.
    if (!vary_lists(res.headers, "accept-encoding")) res.headers.add("vary", "accept-encoding");
    auto ae = req.header("accept-encoding");
    if (!ae || !accepts_gzip(*ae)) co_return res;

    std::shared_ptr<BodyStream> body;
    if (auto* s = std::get_if<std::string>(&res.body)) {
        body = std::make_shared<GzipStream>(opts.level, std::move(*s));
    } else if (auto* f = std::get_if<FileBody>(&res.body)) {
        body = std::make_shared<GzipStream>(opts.level, std::make_shared<FileStream>(rt, std::move(*f)), false);
    } else {
        // Pulled streams (NDJSON, proxied bodies) flush each chunk so the
        // client sees it when the producer sends it; the blocks of a written
        // answer are one text.
        auto src = std::get<std::shared_ptr<BodyStream>>(std::move(res.body));
        bool flush_each = dynamic_cast<const TextBlocks*>(src.get()) == nullptr;
        body = std::make_shared<GzipStream>(opts.level, std::move(src), flush_each);
    }
    res.body = std::move(body);
    res.headers.set("content-encoding", "gzip");
    // The compressed length is unknown until the stream ends, and the offered ranges referred to
    // the uncompressed bytes.
    res.headers.erase("content-length");
    res.headers.erase("accept-ranges");
    co_return res;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    std::optional<double> gzip, star;
    std::string_view v = accept_encoding;
    while (!v.empty()) {
        auto item = utf8::trim_blanks(utf8::cut_piece(v, ','));
        if (item.empty()) continue;
        auto semi = item.find(';');
        auto coding = utf8::trim_blanks(item.substr(0, semi));
        double q = semi == std::string_view::npos ? 1.0 : quality(item.substr(semi + 1));
        // An element with an unreadable quality is ignored as if it were absent.
        if (q < 0) continue;
        if (ieq(coding, "gzip") || ieq(coding, "x-gzip")) {
            // Of several gzip and x-gzip elements the highest quality counts.
            gzip = std::max(gzip.value_or(0.0), q);
        } else if (coding == "*") {
            star = q;
        }
    }
    // A named gzip outranks the wildcard: "gzip;q=0, *" refuses, while "br, *;q=0.5" accepts
    // through the star.
    if (gzip) return *gzip > 0;
    return star && *star > 0;
}

std::string gzip_compress(std::string_view data, int level) {
    Deflater d(level);
    std::string out;
    d.run(data, Z_FINISH, out);
    return out;
}

Middleware gzip_middleware(Runtime& rt, GzipOptions options) {
    auto opts = std::make_shared<const GzipOptions>(std::move(options));
    // compress() uses both references after its first await, so the runtime and this middleware
    // must outlive the requests passing through it.
    return [&rt, opts](Request& req, Next next) { return compress(rt, *opts, req, std::move(next)); };
}

}  // namespace pagelark::http
