#pragma once
// multipart/form-data bodies (RFC 7578 over RFC 2046), held in memory or in a
// file. Light header: no Beast. Parts refer to the bytes they were parsed from.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::http {

struct MultipartPart {
    std::string name;                     // Content-Disposition name ("" when absent)
    std::optional<std::string> filename;  // raw bytes of the filename parameter, when given
    // The part's Content-Type value, trimmed, as sent; none without the header.
    std::optional<std::string> content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // all part headers, in order
    std::string_view data;
};

struct MultipartLimits {
    std::size_t max_parts = 1000;
    std::size_t max_header_bytes = 16 * 1024;  // per part
};

struct MultipartForm {
    std::vector<MultipartPart> parts;
    // When the body ends inside a part whose headers were complete: that part,
    // with the data up to the end (bodies cut at a size limit).
    std::optional<MultipartPart> unterminated;
    // Owns the bytes when they were read from a file; empty otherwise.
    std::shared_ptr<const std::string> storage;
};

// The boundary of a Content-Type value whose media type is
// multipart/form-data (any case) with a usable boundary parameter (1 to 70
// characters, quoted or not); none otherwise.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Why a body is not a well-formed multipart body.
struct MultipartError {
    std::string reason;
};

// Parses `body` (which must outlive the result). Nothing is thrown: a
// malformed body gives the error, with the parts completed before it kept.
std::optional<MultipartError> parse_multipart(std::string_view body, std::string_view boundary,
                                              MultipartForm& out, const MultipartLimits& limits = {});
// The same for a body in a file, read whole into the form's storage.
std::optional<MultipartError> parse_multipart_file(const std::filesystem::path& file, std::string_view boundary,
                                                   MultipartForm& out, const MultipartLimits& limits = {});

}  // namespace pagelark::http
