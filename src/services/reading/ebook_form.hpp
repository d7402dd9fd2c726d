#pragma once
// The e-book upload form: reading it from a multipart or URL-encoded body as
// it arrives (the file part goes straight to a temporary file) and checking
// its fields with the Python back end's issue lists.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "http/body_source.hpp"

namespace pagelark {
class DiskFloor;
class Runtime;
}

namespace pagelark::services::reading {

enum class FormKind { Multipart, UrlEncoded, Other };

struct FormContentType {
    FormKind kind = FormKind::Other;
    std::optional<std::string> boundary;  // multipart only, when given
};

// With ";" the media type before it is compared exactly and the parameters
// are read for "boundary" (a quoted value loses its quotes and every
// backslash); without ";" the trimmed text is compared ignoring ASCII case.
FormContentType classify_form_content_type(std::string_view header);

// A file part keeps at most this many bytes (the store's limit and one).
inline constexpr std::uint64_t kFormFileCap = 104'857'601;

struct FormValue {
    bool is_file = false;
    std::string text;             // a text part
    std::string filename;         // a file part: its declared name
    std::filesystem::path file;   // a "file" file part: where its bytes are
    std::uint64_t size = 0;       // bytes kept in `file`
};
// Field name to value; a later part of the same name replaces the earlier.
using UploadForm = std::map<std::string, FormValue, std::less<>>;

// Reads the uploaded form. The file part named "file" is written to a fresh
// temporary file in `spool_dir` (created when needed) and every such file is
// listed in `spooled`, for the caller to remove; parts of other names are
// read past. Throws AppError 400 in the framework's words, or RejectResponse
// 413 when the body passes the server's limit, or the refusal of a write at
// `floor`.
Task<UploadForm> read_upload_form(Runtime& rt, DiskFloor& floor, http::UploadBody upload,
                                  const std::filesystem::path& spool_dir, std::vector<std::filesystem::path>& spooled);

struct EbookUploadForm {
    std::string file_name;
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string title;
    std::string author;
    std::int64_t chapters = 1;
    std::string cover_url;
};

// 422 with the issue list (each issue's keys in ascending order), or 500
// when a text field came as a file. Integers are read as
// parse_lax_int(text, IntText::lax_white_space).
EbookUploadForm validate_ebook_form(const UploadForm& form);

}  // namespace pagelark::services::reading
