/*
 * Turns an upload request's body into a map of named values, then checks that map into a typed
 * result. read_upload_form picks a parser from the Content-Type: the multipart one streams the
 * book to disk and keeps text in memory, the URL-encoded one holds the whole body in memory.
 * validate_ebook_form works afterwards on the map alone and neither reads the body nor opens the
 * temporary file. Body faults throw at once, while field faults gather in one issue list that is
 * thrown at the end. Whatever happens, the caller removes the paths gathered in `spooled`.
 */
#include "services/reading/ebook_form.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/py_fields.hpp"
#include "core/py_json.hpp"
#include "core/query.hpp"
#include "core/runtime.hpp"
#include "core/text_decode.hpp"
#include "core/utf8.hpp"
#include "http/body_source.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "services/attachments/int_params.hpp"
#include "services/reading/ebook_store.hpp"

namespace pagelark::services::reading {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kParseError = "There was an error parsing the body";

// True for bytes from space (0x20) to tilde (0x7E), and for empty text. A tab or a non-ASCII byte
// fails it, and read_upload_form then goes on as if no Content-Type had been sent.
bool visible_ascii(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

Issue field_issue(std::string_view field, std::string_view kind, std::string msg, PyValue input,
                  std::optional<PyValue> ctx = std::nullopt) {
    Issue i;
    i.type = std::string(kind);
    i.loc = {PyValue("body"), PyValue(std::string(field))};
    i.msg = std::move(msg);
    i.input = std::move(input);
    i.ctx = std::move(ctx);
    return i;
}

PyValue ctx_int(std::string_view key, std::int64_t v) { return make_py_object({{std::string(key), PyValue(v)}}); }

// Ends validation with a 500 straight away, so issues already gathered for other fields are
// dropped.
[[noreturn]] void sent_as_file(std::string_view name) {
    throw internal_error(fmt::format("`{}` of the upload was sent as a file", name));
}

// The text of a field: none when absent (a "missing" issue when required)
// and, when optional, also when empty.
std::optional<std::string> read_form_text(const UploadForm& form, std::string_view name, bool required,
                                          std::vector<Issue>& issues) {
    auto it = form.find(name);
    if (it == form.end()) {
        if (required) issues.push_back(field_issue(name, "missing", "Field required", PyValue()));
        return std::nullopt;
    }
    if (it->second.is_file) sent_as_file(name);
    // Only an optional field treats empty text as absent. A required field that is present but
    // empty comes back as "" with no issue.
    if (!required && it->second.text.empty()) return std::nullopt;
    return it->second.text;
}

std::string read_form_text_limited(const UploadForm& form, std::string_view name, bool required,
                                   std::size_t max_chars, std::vector<Issue>& issues) {
    // A missing required field becomes "" here and has length 0, so it gets its "missing" issue
    // but no second one for length.
    std::string text = read_form_text(form, name, required, issues).value_or("");
    // The limit counts characters, not bytes: 200 Chinese characters take 600 bytes in UTF-8 and
    // still fit a limit of 200. Text that is too long is still returned; the added issue is what
    // makes validate_ebook_form refuse it.
    if (utf8::char_count(text) > max_chars)
        issues.push_back(field_issue(name, "string_too_long",
                                     fmt::format("String should have at most {} characters", max_chars),
                                     PyValue(text), ctx_int("max_length", static_cast<std::int64_t>(max_chars))));
    return text;
}

Task<void> create_spool_dir(Runtime& rt, const fs::path& dir) {
    // Creating folders blocks, so it runs through rt.blocking, and the error code is carried back
    // to be thrown in this coroutine. Capturing `dir` by reference holds because the coroutine
    // waits for the result. A folder that already exists is no error.
    auto err = co_await rt.blocking([&dir] {
        std::error_code ec;
        fs::create_directories(dir, ec);
        return ec;
    });
    if (err) throw io_error_to_internal(err);
}

[[noreturn]] void too_large() { throw http::RejectResponse(http::body_limit_response()); }

Task<UploadForm> read_multipart(Runtime& rt, DiskFloor& floor, http::UploadBody upload, const std::string& boundary,
                                const fs::path& spool_dir, std::vector<fs::path>& spooled) {
    UploadForm form;
    http::RequestBody body(rt, upload);
    http::MultipartReader reader(body, boundary);
    // The folder is made only when the first "file" part arrives, so a form without one leaves the
    // disk alone.
    bool dir_ready = false;
    for (;;) {
        const http::MultipartPart* head = co_await reader.next_part();
        if (!head) break;
        if (head->name.empty()) throw bad_request("The Content-Disposition header field \"name\" must be provided.");
        // Name and file name are copied before the part's data is read, so nothing below depends
        // on `head` once the reader moves on.
        std::string name = head->name;
        std::optional<std::string> filename = head->filename;
        const bool wanted = name == "file" || name == "title" || name == "author" || name == "chapters" ||
                            name == "cover_url";
        if (!wanted) continue;  // next_part() reads past it
        FormValue v;
        if (filename) {
            v.is_file = true;
            v.filename = decode_utf8_or_latin1(*filename);
            if (name == "file") {
                if (!dir_ready) {
                    co_await create_spool_dir(rt, spool_dir);
                    dir_ready = true;
                }
                v.file = ebook_temp_path(spool_dir);
                // Listed before the copy starts, so a copy that throws halfway still leaves its
                // path for the caller to remove. With two "file" parts both paths are listed,
                // though the form keeps only the later one.
                spooled.push_back(v.file);
                http::PartCopy copy;
                try {
                    copy = co_await http::copy_part_to_file(rt, floor, reader, v.file, kFormFileCap);
                } catch (const std::system_error& e) {
                    throw io_error_to_internal(e);
                }
                // The cap is one byte above kEbookMaxBytes. If copy.size is 200,000,000, the size
                // becomes 104,857,601, which check_ebook_store_input still refuses, so a cut file
                // can't pass as a whole one.
                v.size = std::min(copy.size, kFormFileCap);
            }
            // A text field sent as a file is refused by the validation; its bytes are not needed.
        } else {
            std::string bytes;
            for (;;) {
                std::string_view piece = co_await reader.read_data();
                if (piece.empty()) break;
                bytes.append(piece);
            }
            v.text = decode_utf8_or_latin1(bytes);
        }
        // An empty piece ends the loop above whether the part finished or the reader failed, so
        // the error is tested before the value enters the form.
        if (reader.error()) break;
        form.insert_or_assign(std::move(name), std::move(v));
    }
    if (reader.error()) {
        // The size test comes first: when the reader reports both, the client gets 413 and not the
        // general 400.
        if (reader.too_large()) too_large();
        throw bad_request(kParseError);
    }
    // Reads what follows the last part. Those bytes can also pass the body limit, hence the second
    // test below.
    co_await reader.drain();
    if (reader.too_large()) too_large();
    co_return form;
}

Task<UploadForm> read_urlencoded(Runtime& rt, http::UploadBody upload) {
    http::RequestBody body(rt, upload);
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        std::size_t n = 0;
        try {
            n = co_await body.read(buf, sizeof buf);
        } catch (const std::exception&) {
            throw bad_request(kParseError);
        }
        if (n == 0) break;
        text.append(buf, n);
    }
    // Tested after the loop and before parsing, so a body over the limit gets 413 and its text is
    // not split into fields.
    if (body.too_large()) too_large();
    UploadForm form;
    for (auto& [key, value] : query_pairs_in_order(text)) {
        // is_file stays false, so a "file" key sent this way reaches validate_ebook_form as text
        // and gets the "Expected UploadFile" issue. Unlike the multipart reader, this one keeps
        // fields of every name.
        FormValue v;
        v.text = std::move(value);
        form.insert_or_assign(std::move(key), std::move(v));
    }
    co_return form;
}

}  // namespace

FormContentType classify_form_content_type(std::string_view header) {
    FormContentType out;
    auto semi = header.find(';');
    if (semi == std::string_view::npos) {
        std::string media = utf8::to_lower_ascii(utf8::trim_ascii(header));
        if (media == "multipart/form-data") out.kind = FormKind::Multipart;
        else if (media == "application/x-www-form-urlencoded") out.kind = FormKind::UrlEncoded;
        return out;
    }
    std::string_view media = utf8::trim_ascii(header.substr(0, semi));
    // No lower-casing on this path: "Multipart/Form-Data" alone is Multipart, but
    // "Multipart/Form-Data; boundary=x" is Other.
    if (media == "multipart/form-data") out.kind = FormKind::Multipart;
    else if (media == "application/x-www-form-urlencoded") out.kind = FormKind::UrlEncoded;
    if (out.kind != FormKind::Multipart) return out;
    std::string_view rest = header.substr(semi + 1);
    while (true) {
        auto next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        auto eq = param.find('=');
        // The parameter name must be lower-case "boundary". The loop doesn't stop at a match, so
        // the last one given wins.
        if (eq != std::string_view::npos && utf8::trim_ascii(param.substr(0, eq)) == "boundary") {
            std::string_view value = utf8::trim_ascii(param.substr(eq + 1));
            // The length test keeps a lone quote from counting as both the opening and the closing
            // one. A value of "ab\c" in quotes becomes abc.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                std::string unquoted;
                for (char c : value.substr(1, value.size() - 2))
                    if (c != '\\') unquoted += c;
                out.boundary = std::move(unquoted);
            } else {
                out.boundary = std::string(value);
            }
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return out;
}

Task<UploadForm> read_upload_form(Runtime& rt, DiskFloor& floor, http::UploadBody upload, const fs::path& spool_dir,
                                  std::vector<fs::path>& spooled) {
    std::string_view header;
    if (auto ct = upload.content_type(); ct && visible_ascii(*ct)) header = *ct;
    auto type = classify_form_content_type(header);
    if (type.kind == FormKind::Multipart) {
        if (!type.boundary || type.boundary->empty()) throw bad_request("Missing boundary in multipart.");
        co_return co_await read_multipart(rt, floor, upload, *type.boundary, spool_dir, spooled);
    }
    if (type.kind == FormKind::UrlEncoded) co_return co_await read_urlencoded(rt, upload);
    // Other types give an empty form with the body unread; validate_ebook_form then reports "file"
    // and "title" as missing.
    co_return UploadForm{};
}

EbookUploadForm validate_ebook_form(const UploadForm& form) {
    // Fields are checked in a fixed order (file, title, author, chapters, cover_url), which is
    // also the order of the issues the client sees.
    std::vector<Issue> issues;
    EbookUploadForm out;
    auto file = form.find("file");
    if (file == form.end()) {
        issues.push_back(field_issue("file", "missing", "Field required", PyValue()));
    } else if (!file->second.is_file) {
        issues.push_back(field_issue("file", "value_error",
                                     "Value error, Expected UploadFile, received: <class 'str'>",
                                     PyValue(file->second.text), make_py_object({{"error", PyValue::object()}})));
    } else {
        out.file_name = file->second.filename;
        out.file = file->second.file;
        out.size = file->second.size;
    }
    out.title = read_form_text_limited(form, "title", true, 200, issues);
    out.author = read_form_text_limited(form, "author", false, 300, issues);
    // Absent or empty text skips the block and leaves the default of 1.
    if (auto chapters = read_form_text(form, "chapters", false, issues)) {
        auto n = parse_lax_int(*chapters, IntText::lax_white_space);
        if (!n) {
            issues.push_back(int_parsing_issue({PyValue("body"), PyValue("chapters")}, *chapters));
        } else if (*n < 1) {
            issues.push_back(field_issue("chapters", "greater_than_equal", "Input should be greater than or equal to 1",
                                         PyValue(*chapters), ctx_int("ge", 1)));
        } else if (*n > 100000) {
            issues.push_back(field_issue("chapters", "less_than_equal",
                                         "Input should be less than or equal to 100000", PyValue(*chapters),
                                         ctx_int("le", 100000)));
        } else {
            // The range tests above leave 1 to 100000 here, so the cast can't lose digits. "0" and
            // "100001" each got an issue instead, with the text as it was sent.
            out.chapters = static_cast<std::int64_t>(*n);
        }
    }
    out.cover_url = read_form_text_limited(form, "cover_url", false, 768, issues);
    if (!issues.empty()) throw validation_issues(issues, IssueKeys::sorted);
    return out;
}

}  // namespace pagelark::services::reading
