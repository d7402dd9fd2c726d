/*
 * Parses multipart/form-data with one state machine, MultipartParser::next(), which works through
 * a view of the input and returns one event at a time. parse_multipart() gives it a whole body at
 * once; MultipartReader feeds it from a BodySource through a buffer refilled on NeedMore, and
 * copy_part_to_file() pulls the reader's pieces and writes them on the blocking pool. A caller
 * must advance by `consumed` before the next call. Data views point into the input, so they last
 * only while that stays unchanged. After Done or Error the parser repeats the same event.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/disk_floor.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "http/body_source.hpp"
#include "http/headers.hpp"

namespace pagelark::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_ws(char c) { return c == ' ' || c == '\t'; }

// RFC 2046 bchars: digits, letters and '()+_,-./:=? and space (not last).
bool valid_boundary(std::string_view b) {
    if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
    for (char c : b) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Parameters of a header value after its first token: key=value or
// key="quoted \" value". Keys are lower-cased; a malformed tail stops.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view v) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = v.find(';');
    while (i != std::string_view::npos && i < v.size()) {
        ++i;
        while (i < v.size() && is_ws(v[i])) ++i;
        std::size_t eq = v.find('=', i);
        std::size_t semi = v.find(';', i);
        // A piece without '=' is skipped: "; a; b=1" gives only b.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string key = utf8::to_lower_ascii(utf8::trim_blanks(v.substr(i, eq - i)));
        i = eq + 1;
        while (i < v.size() && is_ws(v[i])) ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                char c = v[i++];
                // A backslash escapes only a quote or another backslash, so a file name such as
                // C:\dir\a.txt keeps its backslashes.
                if (c == '\\' && i < v.size() && (v[i] == '"' || v[i] == '\\')) {
                    value += v[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            // An unclosed quote has run to the end of the value: what was read is kept and nothing
            // is left to parse.
            if (!closed) {
                out.emplace_back(std::move(key), std::move(value));
                break;
            }
            // Searched anew from behind the closing quote, since `semi` may lie inside the quoted
            // value.
            i = v.find(';', i);
        } else {
            std::size_t end = semi == std::string_view::npos ? v.size() : semi;
            value = std::string(utf8::trim_blanks(v.substr(i, end - i)));
            i = semi;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::string_view media = utf8::trim_blanks(content_type.substr(0, content_type.find(';')));
    if (utf8::to_lower_ascii(media) != "multipart/form-data") return std::nullopt;
    // The first boundary parameter decides: when it is not valid, a later one is not tried.
    for (auto& [k, v] : header_params(content_type)) {
        if (k == "boundary") {
            if (!valid_boundary(v)) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

MultipartBoundary read_multipart_boundary(std::string_view content_type) {
    MultipartBoundary out;
    const auto semi = content_type.find(';');
    // Named by any piece between semicolons, quoted or not.
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : content_type.substr(semi + 1);
    while (!rest.empty() && !out.named) {
        const auto next = rest.find(';');
        const auto piece = rest.substr(0, next);
        const auto eq = piece.find('=');
        out.named = eq != std::string_view::npos && utf8::iequals_ascii(utf8::trim_ascii(piece.substr(0, eq)), "boundary");
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    // Independent of `named`: boundary="" is named but not usable, and so is a boundary on another
    // media type.
    out.usable = multipart_boundary(content_type);
    return out;
}

// delim_ is built from dash_, so dash_ must stay declared before it in the class.
MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits)
    : dash_("--" + std::string(boundary)), delim_("\r\n" + dash_), limits_(limits) {
    if (!valid_boundary(boundary)) {
        // The constructor does not throw; the first next() returns Error instead.
        state_ = State::Failed;
        error_ = MultipartError{"invalid boundary"};
    }
}

MultipartParser::Event MultipartParser::fail(std::string reason) {
    state_ = State::Failed;
    error_ = MultipartError{std::move(reason)};
    return Event::Error;
}

MultipartParser::Event MultipartParser::next(std::string_view in, bool end, std::size_t& consumed,
                                             std::string_view& data) {
    consumed = 0;
    data = {};
    // Moves both together, so `in` starts at the first unconsumed byte in whatever state runs
    // next.
    auto take = [&](std::size_t n) {
        consumed += n;
        in.remove_prefix(n);
    };
    // A state either returns an event or breaks out of the switch, to let the next state go on
    // with the same input.
    for (;;) {
        switch (state_) {
        case State::Failed:
            return Event::Error;
        case State::Done:
            return Event::Done;
        // Input too short to decide waits: with boundary "ab", "--a" asks for more, while "-x"
        // goes to the preamble.
        case State::Start:
            // The first delimiter opens the body or follows a CRLF of the preamble.
            if (in.size() < dash_.size() && !end && dash_.starts_with(in)) return Event::NeedMore;
            if (in.starts_with(dash_)) {
                take(dash_.size());
                state_ = State::AfterDelimiter;
            } else {
                state_ = State::Preamble;
            }
            break;
        case State::Preamble: {
            std::size_t at = in.find(delim_);
            if (at != std::string_view::npos) {
                take(at + delim_.size());
                state_ = State::AfterDelimiter;
                break;
            }
            if (end) return fail("no opening boundary");
            // Drops what cannot belong to a delimiter and keeps one byte less than its length.
            // With boundary "ab" the delimiter has 6 bytes, so of 10 bytes 5 are consumed and 5
            // stay.
            if (in.size() >= delim_.size()) take(in.size() - (delim_.size() - 1));
            return Event::NeedMore;
        }
        case State::AfterDelimiter:
            // "--" closes the body; anything else is padding and CRLF before a part.
            if (in.size() < 2 && !end) return Event::NeedMore;
            // At the end of the body, fewer than 2 bytes do not match here and fail as a malformed
            // boundary line in the next state.
            if (in.starts_with("--")) {
                state_ = State::Done;
                return Event::Done;
            }
            state_ = State::Padding;
            break;
        // Blanks are consumed even when more input is needed; the state stays, so the next call
        // resumes here. A longer line such as "--abc" for boundary "ab" fails in this state.
        case State::Padding: {
            std::size_t ws = 0;
            while (ws < in.size() && is_ws(in[ws])) ++ws;
            take(ws);
            if (in.size() < 2 && !end) return Event::NeedMore;
            if (!in.starts_with(kCrlf)) return fail("malformed boundary line");
            take(2);
            // Checked after the closing "--" has been ruled out, so a form of exactly max_parts
            // parts passes and one more part fails.
            if (count_ >= limits_.max_parts) return fail("too many parts");
            part_ = MultipartPart{};
            header_bytes_ = 0;
            state_ = State::Headers;
            break;
        }
        case State::Headers: {
            std::size_t eol = in.find(kCrlf);
            if (eol == std::string_view::npos) {
                if (end) return fail("unterminated part headers");
                // Bounds what a caller must buffer for an unfinished line: with the default limit
                // of 16384, 16385 waiting bytes still pass and 16386 fail.
                if (header_bytes_ + in.size() > limits_.max_header_bytes + 1) return fail("part headers too large");
                return Event::NeedMore;
            }
            std::string_view line = in.substr(0, eol);
            // The 2 is the CRLF; the blank line that ends the headers counts as well.
            header_bytes_ += line.size() + 2;
            if (header_bytes_ > limits_.max_header_bytes) return fail("part headers too large");
            if (!line.empty()) {
                std::size_t colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) return fail("malformed part header");
                std::string_view hname = line.substr(0, colon);
                // Names must be visible ASCII. A folded line, which starts with a blank, is
                // therefore refused here, or above when it has no colon.
                for (char c : hname)
                    if (is_ws(c) || static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
                        return fail("malformed part header");
                part_.headers.emplace_back(std::string(hname), std::string(utf8::trim_blanks(line.substr(colon + 1))));
                take(eol + 2);
                break;
            }
            take(2);
            // Read only once the headers are complete. A part without Content-Disposition passes
            // with an empty name.
            for (const auto& [hn, hv] : part_.headers) {
                if (iequals(hn, "content-disposition")) {
                    std::string_view kind = utf8::trim_blanks(std::string_view(hv).substr(0, hv.find(';')));
                    if (utf8::to_lower_ascii(kind) != "form-data") return fail("part is not form-data");
                    // Of a repeated parameter the last value wins, whereas of repeated
                    // Content-Type headers the first one does.
                    for (auto& [k, v] : header_params(hv)) {
                        if (k == "name") part_.name = v;
                        else if (k == "filename") part_.filename = v;
                    }
                } else if (iequals(hn, "content-type") && !part_.content_type) {
                    part_.content_type = hv;
                }
            }
            ++count_;
            state_ = State::Data;
            return Event::Part;
        }
        case State::Data: {
            // The CRLF before the dashes belongs to the delimiter, not to the data. A delimiter
            // further on first yields the data before it; the next call then finds it at 0 and
            // ends the part.
            std::size_t at = in.find(delim_);
            if (at == 0) {
                take(delim_.size());
                state_ = State::AfterDelimiter;
                return Event::PartEnd;
            }
            std::size_t safe = at;
            if (at == std::string_view::npos) {
                // What is left at the end is handed out as data first; the call after it, with
                // nothing left, fails.
                if (end) {
                    if (in.empty()) return fail("no closing boundary");
                    safe = in.size();
                } else {
                    // The tail may be the start of a delimiter.
                    safe = in.size() >= delim_.size() ? in.size() - (delim_.size() - 1) : 0;
                    if (safe == 0) return Event::NeedMore;
                }
            }
            // Never empty here, because `safe` is at least 1. read_data() relies on that: an empty
            // piece means the part's end to its callers.
            data = in.substr(0, safe);
            take(safe);
            return Event::Data;
        }
        }
    }
}

std::optional<MultipartError> parse_multipart(std::string_view body, std::string_view boundary, MultipartForm& out,
                                              const MultipartLimits& limits) {
    out.parts.clear();
    out.unterminated.reset();
    MultipartParser parser(boundary, limits);
    std::size_t pos = 0;
    std::optional<MultipartPart> current;
    const char* data_start = nullptr;
    for (;;) {
        std::size_t used = 0;
        std::string_view piece;
        // With `end` set the parser decides on what it has and does not wait for more.
        auto ev = parser.next(body.substr(pos), true, used, piece);
        pos += used;
        switch (ev) {
        case MultipartParser::Event::Part:
            current = parser.part();
            // An empty view at the right place, for a part that ends without any Data event.
            current->data = body.substr(pos, 0);
            data_start = body.data() + pos;
            break;
        case MultipartParser::Event::Data:
            // Pieces of one part are adjacent in the body.
            current->data = std::string_view(data_start, static_cast<std::size_t>(piece.data() + piece.size() - data_start));
            break;
        case MultipartParser::Event::PartEnd:
            out.parts.push_back(std::move(*current));
            current.reset();
            break;
        case MultipartParser::Event::Done:
            return std::nullopt;
        case MultipartParser::Event::NeedMore:  // not with the whole body given
        case MultipartParser::Event::Error:
            if (current && parser.in_part()) out.unterminated = std::move(*current);
            return parser.error().value_or(MultipartError{"truncated body"});
        }
    }
}

// ---------------------------------------------------------------- reader

namespace {
constexpr std::size_t kReadSize = 64 * 1024;
}

// Keeps a reference: `source` must outlive the reader. A bad boundary shows up as an error on the
// first step.
MultipartReader::MultipartReader(BodySource& source, std::string_view boundary, MultipartLimits limits)
    : source_(source), parser_(boundary, limits) {}

bool MultipartReader::too_large() const { return source_.too_large(); }

Task<MultipartParser::Event> MultipartReader::step(std::string_view& data) {
    for (;;) {
        std::size_t used = 0;
        // `data` points into buf_, so the next step, which may erase or grow the buffer,
        // invalidates it.
        auto ev = parser_.next(std::string_view(buf_).substr(off_), end_, used, data);
        off_ += used;
        if (ev != MultipartParser::Event::NeedMore) co_return ev;
        // Keep only what the parser still needs, then read more after it.
        buf_.erase(0, off_);
        off_ = 0;
        std::size_t have = buf_.size();
        // Makes room for the source to write straight behind the kept bytes; the second resize
        // cuts the buffer to what really arrived.
        buf_.resize(have + kReadSize);
        std::size_t n = co_await source_.read(buf_.data() + have, kReadSize);
        buf_.resize(have + n);
        // The parser runs once more with end_ set; no state answers NeedMore then, so the loop
        // finishes.
        if (n == 0) end_ = true;
    }
}

Task<const MultipartPart*> MultipartReader::next_part() {
    std::string_view data;
    while (!finished_) {
        auto ev = co_await step(data);
        // Data and PartEnd events of a part not read to its end are passed over. The pointer
        // refers to the parser's single part, overwritten by the next one.
        if (ev == MultipartParser::Event::Part) co_return &parser_.part();
        if (ev == MultipartParser::Event::Done || ev == MultipartParser::Event::Error) finished_ = true;
    }
    co_return nullptr;
}

Task<std::string_view> MultipartReader::read_data() {
    std::string_view data;
    // After PartEnd the parser is out of the part, so further calls return empty instead of
    // running into the next part's headers.
    if (finished_ || !parser_.in_part()) co_return data;
    auto ev = co_await step(data);
    if (ev == MultipartParser::Event::Data) co_return data;
    if (ev == MultipartParser::Event::Error) finished_ = true;
    co_return std::string_view();
}

Task<void> MultipartReader::drain() {
    // Throws away buffered bytes too, so no further part can be read after this.
    buf_.clear();
    off_ = 0;
    if (end_) co_return;
    std::string sink(kReadSize, '\0');
    while (co_await source_.read(sink.data(), sink.size()) > 0) {
    }
    end_ = true;
}

Task<PartCopy> copy_part_to_file(Runtime& rt, DiskFloor& floor, MultipartReader& reader, std::filesystem::path file,
                                 std::uint64_t cap) {
    const std::string path = file.string();
    int error = 0;
    // The job may refer to locals: this coroutine stays suspended until it is done.
    int fd = co_await rt.blocking([&path, &error] {
        int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Copied on the pool thread, since errno belongs to the thread that made the call.
        if (f < 0) error = errno;
        return f;
    });
    if (fd < 0) throw std::system_error(error, std::generic_category(), "open of a multipart part file");
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    PartCopy copy;
    for (;;) {
        // Empty also when the body broke inside the part: the copy then returns normally, and
        // reader.error() tells the two cases apart.
        std::string_view piece = co_await reader.read_data();
        if (piece.empty()) break;
        // With a cap of 100 and 90 bytes so far, a piece of 25 keeps 10; size becomes 115 and
        // `cut` is set. Testing the size first prevents cap - copy.size from wrapping below zero
        // on the next piece.
        std::uint64_t keep = copy.size >= cap ? 0 : std::min<std::uint64_t>(piece.size(), cap - copy.size);
        copy.size += piece.size();
        if (keep < piece.size()) copy.cut = true;
        // Goes on reading without writing, so that the size covers the whole part and the reader
        // reaches its end.
        if (keep == 0) continue;
        std::string_view chunk = piece.substr(0, static_cast<std::size_t>(keep));
        bool at_floor = false;
        // `chunk` points into the reader's buffer, which stays unchanged because read_data() is
        // not called again before this job ends.
        bool written = co_await rt.blocking([fd, chunk, &error, &at_floor, &floor, &path] {
            const auto room = floor.take(path, chunk.size());
            if (!room) {
                at_floor = true;
                return false;
            }
            std::size_t off = 0;
            // One write may take only part of the chunk, so it repeats from where the last one
            // stopped.
            while (off < chunk.size()) {
                ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    error = errno;
                    return false;
                }
                off += static_cast<std::size_t>(w);
            }
            return true;
        });
        // A volume that fills up in spite of the granted room is reported like the floor; other
        // write errors keep their own code.
        if (at_floor || (!written && is_full_volume_error(error))) throw disk_floor_refusal();
        if (!written) throw std::system_error(error, std::generic_category(), "write of a multipart part file");
    }
    co_return copy;
}

}  // namespace pagelark::http
