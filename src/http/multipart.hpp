#pragma once
// multipart/form-data bodies (RFC 7578 over RFC 2046). MultipartParser is
// incremental: it takes the body as it arrives and hands out each part's
// headers and its data piece by piece, so a part never has to be held
// whole. MultipartReader runs it over a request body; parse_multipart over
// a body held in memory. Light header: no Beast.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"

namespace pagelark {
class DiskFloor;
class Runtime;
}

namespace pagelark::http {

class BodySource;

struct MultipartPart {
    std::string name;                     // Content-Disposition name ("" when absent)
    std::optional<std::string> filename;  // raw bytes of the filename parameter, when given
    // The part's Content-Type value, trimmed, as sent; none without the header.
    std::optional<std::string> content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // all part headers, in order
    std::string_view data;  // parse_multipart only: the part's bytes
};

struct MultipartLimits {
    std::size_t max_parts = 1000;
    std::size_t max_header_bytes = 16 * 1024;  // per part
};

// Why a body is not a well-formed multipart body.
struct MultipartError {
    std::string reason;
};

// The boundary of a Content-Type value whose media type is
// multipart/form-data (any case) with a usable boundary parameter (1 to 70
// characters, quoted or not); none otherwise.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// What a multipart/form-data Content-Type value says of its boundary:
// whether a parameter names one at all ("boundary=", any case), and the
// one to use when it is usable (multipart_boundary).
struct MultipartBoundary {
    bool named = false;
    std::optional<std::string> usable;
};
MultipartBoundary read_multipart_boundary(std::string_view content_type);

class MultipartParser {
public:
    enum class Event {
        NeedMore,  // call again with more bytes after the unconsumed ones
        Part,      // part() holds the headers of a new part
        Data,      // `data` is the next piece of the current part
        PartEnd,   // the current part is complete
        Done,      // the closing delimiter; what follows is ignored
        Error,     // error() says why; nothing more comes
    };

    explicit MultipartParser(std::string_view boundary, MultipartLimits limits = {});

    // `input` starts with the first byte not consumed yet; `end` says no
    // byte follows it. Sets `consumed` (bytes of input used up, also with
    // NeedMore) and, for Data, `data` (a view into input). A piece of data
    // is held back only while it may be the start of a delimiter.
    Event next(std::string_view input, bool end, std::size_t& consumed, std::string_view& data);

    const MultipartPart& part() const { return part_; }
    const std::optional<MultipartError>& error() const { return error_; }
    // Headers of the current part are complete and its end not seen yet.
    bool in_part() const { return state_ == State::Data; }
    std::size_t parts() const { return count_; }

private:
    enum class State { Start, Preamble, AfterDelimiter, Padding, Headers, Data, Done, Failed };
    Event fail(std::string reason);

    std::string dash_;   // "--" boundary
    std::string delim_;  // CRLF "--" boundary
    MultipartLimits limits_;
    State state_ = State::Start;
    MultipartPart part_;
    std::size_t header_bytes_ = 0;
    std::size_t count_ = 0;
    std::optional<MultipartError> error_;
};

struct MultipartForm {
    std::vector<MultipartPart> parts;
    // When the body ends inside a part whose headers were complete: that part,
    // with the data up to the end (bodies cut at a size limit).
    std::optional<MultipartPart> unterminated;
};

// Parses `body` (which must outlive the result; parts' data point into it).
// Nothing is thrown: a malformed body gives the error, with the parts
// completed before it kept.
std::optional<MultipartError> parse_multipart(std::string_view body, std::string_view boundary,
                                              MultipartForm& out, const MultipartLimits& limits = {});

// Reads a multipart body from a request body as it arrives, one part after
// the other; only the bytes of one read (and a part's headers) are held.
class MultipartReader {
public:
    MultipartReader(BodySource& source, std::string_view boundary, MultipartLimits limits = {});

    // The headers of the next part (the rest of the current one is skipped),
    // or nullptr at the end of the form or on an error (see error()). Valid
    // until the next call.
    Task<const MultipartPart*> next_part();
    // The next piece of the current part's data; empty at its end (or on an
    // error). Valid until the next call.
    Task<std::string_view> read_data();
    // Reads the rest of the body without keeping it (after the form).
    Task<void> drain();

    const std::optional<MultipartError>& error() const { return parser_.error(); }
    // The body went past its route's limit: it was cut there.
    bool too_large() const;

private:
    Task<MultipartParser::Event> step(std::string_view& data);

    BodySource& source_;
    MultipartParser parser_;
    std::string buf_;
    std::size_t off_ = 0;
    bool end_ = false;
    bool finished_ = false;
};

// Copies the current part's data into `file` (created or truncated) as it
// arrives, writing on the blocking pool, keeping at most `cap` bytes; the
// rest of the part is read and dropped. Gives the part's whole size. Each
// write first takes its bytes of the free space above `floor`. Throws
// std::system_error when the file cannot be written, and
// disk_floor_refusal() at the floor (or on a full volume); the caller
// removes the file.
struct PartCopy {
    std::uint64_t size = 0;  // bytes the part carried
    bool cut = false;        // more than `cap`: the file holds none of it past `cap`
};
Task<PartCopy> copy_part_to_file(Runtime& rt, DiskFloor& floor, MultipartReader& reader, std::filesystem::path file,
                                 std::uint64_t cap);

}  // namespace pagelark::http
