/*
 * Takes an avatar from multipart bytes to a stored file and a URL on the user's row, and undoes
 * that link on removal. An upload becomes raw form values, then a validated form, and only then
 * are the user row, the image type and the bytes looked at. The content hash decides between a
 * file the caller already has and a new one, which is written before its row is inserted. Upload
 * and removal both settle the URL, invalidate the user cache and reload the row before they
 * consider deleting the previous file.
 */
#include "services/uploads/avatar.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "core/disk_floor.hpp"
#include "core/runtime.hpp"
#include "core/text_decode.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "http/multipart.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/accounts/own_account.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/users.hpp"
#include "services/notes/note_create.hpp"
#include "services/uploads/image_store.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::services {
namespace {

namespace fs = std::filesystem;

// The limit is inclusive: a file of exactly 10 * 1024 * 1024 bytes passes, and one byte more marks
// the form as too large.
constexpr std::size_t kAvatarMaxBytes = 10'485'760;

// ---- the avatar form ----

struct UploadFile {
    std::string filename;
    std::string content_type;
    std::string data;       // at most kAvatarMaxBytes for "file"
    // Goes on counting after data has been dropped, so it can exceed data.size().
    std::size_t size = 0;   // bytes the part carried
};

// One field as it was sent: a filename makes it a file, whatever the field is called. Whether that
// kind suits the field is judged later, in validate_avatar_form.
struct FormValue {
    bool is_file = false;
    std::string text;
    UploadFile file;
};

// An unset optional means the field never arrived, which is not the same as an empty one. The size
// verdict travels beside the fields instead of being thrown at once, so that field issues can be
// reported first.
struct AvatarFormRaw {
    std::optional<FormValue> file;
    std::optional<FormValue> width;
    std::optional<FormValue> height;
    bool too_large = false;
};

// Built only once validation has passed. Width and height lie between 0 and the int32 maximum, and
// 0 also stands for an absent or empty field.
struct AvatarForm {
    UploadFile file;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

FormValue form_text_value(const http::MultipartPart& part) {
    FormValue v;
    if (part.filename) {
        v.is_file = true;
        v.file.filename = decode_utf8_or_latin1(*part.filename);
        // A type with anything but visible ASCII becomes empty, which avatar_ext later refuses as
        // unsupported.
        v.file.content_type = part.content_type && utf8::is_visible_ascii(*part.content_type) ? *part.content_type : "";
        v.file.size = part.data.size();
    } else {
        v.text = decode_utf8_or_latin1(part.data);
    }
    return v;
}

// Reads the form as it arrives: the file part is kept up to the avatar
// limit and the rest of it read and dropped; other fields are held whole.
Task<AvatarFormRaw> read_avatar_form(Runtime& rt, const http::UploadBody& upload) {
    AvatarFormRaw form;
    // A body announced past the server-wide limit is a too-large form too.
    form.too_large = upload.too_large();
    auto ct = upload.content_type();
    std::optional<std::string> boundary;
    if (ct && utf8::is_visible_ascii(*ct)) boundary = http::multipart_boundary(*ct);
    // Without a usable boundary there are two outcomes: a multipart/form-data type that mentions
    // "boundary" is a broken request, while anything else yields an empty form and so ends as a
    // "missing" issue for the file.
    if (!boundary) {
        if (media_type_of(ct) == std::optional<std::string>("multipart/form-data") &&
            ct->find("boundary") != std::string_view::npos)
            throw bad_request("Missing boundary in multipart.");
        co_return form;
    }
    http::RequestBody body(rt, upload);
    http::MultipartReader reader(body, *boundary);
    for (;;) {
        const http::MultipartPart* head = co_await reader.next_part();
        if (!head) break;
        http::MultipartPart part = *head;
        std::optional<FormValue>* slot = nullptr;
        if (part.name == "file") slot = &form.file;
        else if (part.name == "width") slot = &form.width;
        else if (part.name == "height") slot = &form.height;
        if (!slot) continue;  // read past by next_part()

        FormValue v;
        std::string text;
        // Only a "file" part with a filename is counted and capped. A "file" without one is
        // gathered as text and refused later for its kind; a "width" with a filename is gathered
        // too, then marked as a file by form_text_value.
        const bool upload = part.name == "file" && part.filename;
        bool storing = true;
        bool ended = false;
        for (;;) {
            std::string_view piece = co_await reader.read_data();
            // An empty piece means either the end of the part or a reader error, so the error
            // state has to tell them apart.
            if (piece.empty()) {
                ended = !reader.error();
                break;
            }
            if (!upload) {
                text.append(piece);
                continue;
            }
            v.file.size += piece.size();
            // From the first piece that would pass the limit nothing more is kept.
            if (storing && v.file.size <= kAvatarMaxBytes) {
                v.file.data.append(piece);
            } else if (storing) {
                storing = false;
                // Swapping with a fresh string releases the buffer, which clear() need not do. The
                // loop still reads on, so the size keeps growing and the parts behind this one can
                // be reached.
                std::string().swap(v.file.data);
            }
        }
        // A part cut by the server-wide limit does not stop here: it is stored below first, so
        // that validation finds the field present and can answer with the size refusal instead of
        // a missing field.
        if (!ended && !reader.too_large()) break;  // a malformed body: refused below
        if (upload) {
            v.is_file = true;
            v.file.filename = decode_utf8_or_latin1(*part.filename);
            v.file.content_type = part.content_type && utf8::is_visible_ascii(*part.content_type) ? *part.content_type : "";
            if (v.file.size > kAvatarMaxBytes) form.too_large = true;
        } else {
            part.data = text;
            v = form_text_value(part);
        }
        *slot = std::move(v);
        // Nothing can follow a cut part. A field that is sent twice keeps its last value, but a
        // too_large set by an earlier file part stays set.
        if (!ended) break;
    }
    if (reader.error()) {
        // A body cut at the server-wide limit is a too-large form, not a broken one.
        if (!reader.too_large()) throw bad_request("There was an error parsing the body");
        form.too_large = true;
    } else {
        // Reads what follows the last part, so that a body which passes the server-wide limit only
        // there is still noticed.
        co_await reader.drain();
        if (reader.too_large()) form.too_large = true;
    }
    co_return form;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single "_" between digits; saturating.
std::optional<std::int64_t> lax_integer(std::string_view s, bool negative) {
    // Requiring a digit at both ends also keeps the look at both neighbours of "_" below within
    // the string. "1_000" gives 1000, while "1__0" and "_1" are refused.
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
    std::int64_t v = 0;
    bool saturated = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (!is_digit(s[i + 1]) || !is_digit(s[i - 1])) return std::nullopt;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        int d = c - '0';
        // Once saturated the value is fixed, but the scan goes on so that a bad character further
        // along still refuses the text.
        if (saturated) continue;
        if (!negative) {
            // Tests before multiplying, because signed overflow is undefined. For
            // "9223372036854775808" the value before the last digit is 922337203685477580, above
            // the bound 922337203685477579, so the result is the maximum.
            if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
                v = std::numeric_limits<std::int64_t>::max();
                saturated = true;
            } else {
                v = v * 10 + d;
            }
        } else if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
            v = std::numeric_limits<std::int64_t>::min();
            saturated = true;
        } else {
            v = v * 10 - d;
        }
    }
    return v;
}

// Returns 0 both for an absent or empty field and after adding an issue, so callers must look at
// the issues and not at the result. Text of spaces alone is not empty: it trims to nothing and
// becomes an "int_parsing" issue.
std::int64_t parse_form_int_field(std::string_view field, const std::optional<FormValue>& value,
                                  std::vector<Issue>& issues) {
    if (!value) return 0;
    if (value->is_file) {
        issues.push_back(body_field_issue_str(field, "int_type", "Input should be a valid integer", PyValue()));
        return 0;
    }
    const std::string& raw = value->text;
    if (raw.empty()) return 0;
    std::string_view s = utf8::trim(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (auto v = lax_integer(s, negative)) return *v;
    auto dot = s.find('.');
    // A decimal point needs text on both sides. "12.00" gives 12, "12.5" is reported as
    // fractional, and ".5", "12." and "1_0.0" fall through to the parsing issue.
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < s.size()) {
        auto whole = s.substr(0, dot), frac = s.substr(dot + 1);
        bool digits = true, zero = true;
        for (char c : whole) digits = digits && is_digit(c);
        for (char c : frac) {
            digits = digits && is_digit(c);
            zero = zero && c == '0';
        }
        if (digits) {
            if (zero) return lax_integer(whole, negative).value_or(0);
            issues.push_back(body_field_issue_str(
                field, "int_from_float", "Input should be a valid integer, got a number with a fractional part",
                PyValue(raw)));
            return 0;
        }
    }
    issues.push_back(body_field_issue_str(
        field, "int_parsing", "Input should be a valid integer, unable to parse string as an integer", PyValue(raw)));
    return 0;
}

// Out-of-range sizes are bent into range without an error: -5 becomes 0 and 3000000000 becomes
// 2147483647.
std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

AvatarForm validate_avatar_form(AvatarFormRaw raw) {
    std::vector<Issue> issues;
    if (!raw.file) {
        issues.push_back(Issue{"missing", {PyValue("body"), PyValue("file")}, "Field required", PyValue(), {}});
    } else if (!raw.file->is_file) {
        issues.push_back(body_field_issue_str("file", "is_instance_of", "Input should be an instance of UploadFile",
                                              PyValue(raw.file->text)));
    }
    auto width = parse_form_int_field("width", raw.width, issues);
    auto height = parse_form_int_field("height", raw.height, issues);
    // Has to come before the form is built, as an absent file is among the issues and raw.file is
    // dereferenced below.
    if (!issues.empty()) throw validation_issues(std::move(issues));
    if (raw.too_large) throw bad_request("图片不能超过 10MB");
    return AvatarForm{std::move(raw.file->file), clamp_i32(width), clamp_i32(height)};
}

// ---- avatar ----

std::optional<std::string_view> avatar_ext(std::string_view content_type) {
    // The match is exact, so a type with parameters or capitals gives none. The result serves both
    // as the new file's extension and as the value the sniffed format must equal.
    if (content_type == "image/jpeg") return "jpg";
    if (content_type == "image/png") return "png";
    if (content_type == "image/webp") return "webp";
    if (content_type == "image/gif") return "gif";
    return std::nullopt;
}

// The error_code overload turns a failed lookup into false, and upload_avatar then stores the
// image anew.
Task<bool> file_exists(Process& s, fs::path p) {
    auto job = [p] {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };
    co_return co_await s.runtime.blocking(std::move(job));
}

// The job reports through its return value and at_floor, and the coroutine throws afterwards.
// Capturing at_floor by reference works because this frame stays suspended until the job has
// finished.
Task<void> write_file(Process& s, fs::path p, std::string bytes) {
    bool at_floor = false;
    auto job = [p, bytes = std::move(bytes), &at_floor, &floor = *s.disk_floor]() -> std::optional<std::string> {
        // Space is claimed before any directory is made, so a refusal leaves nothing on disk.
        const auto room = floor.take(p, bytes.size());
        if (!room) {
            at_floor = true;
            return std::nullopt;
        }
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        if (ec) return ec.message();
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot open " + p.string();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so the check after it also catches a write that fails only
        // then.
        out.close();
        if (!out) return "cannot write " + p.string();
        return std::nullopt;
    };
    auto error = co_await s.runtime.blocking(std::move(job));
    if (at_floor) throw disk_floor_refusal();
    if (error) throw io_error_to_internal(*error);
}

// The old avatar's file goes once nothing refers to it any more.
Task<void> drop_unused_upload(Process& s, const std::string& rel) {
    bool referenced = co_await is_upload_still_referenced(s, rel);
    if (!referenced) co_await remove_upload_file(s, rel);
}

}  // namespace

Task<db::UserOut> upload_avatar(Process& s, CallerId caller, http::UploadBody upload) {
    AvatarForm form = validate_avatar_form(co_await read_avatar_form(s.runtime, upload));
    auto row = co_await load_current_user_row(s, caller);
    // Must be taken from the row as it was before the update, for the clean-up at the end.
    auto old_rel = extract_upload_rel_path(row.avatar_url);

    auto ext = avatar_ext(form.file.content_type);
    if (!ext) throw bad_request("仅支持 jpg / png / webp / gif 图片");
    if (form.file.size == 0) throw bad_request("文件为空");
    if (form.file.size > kAvatarMaxBytes) throw bad_request("图片不能超过 10MB");
    // The declared type alone is not enough: PNG bytes sent as image/jpeg are refused.
    if (sniff_image_ext(form.file.data) != ext) throw bad_request("文件内容不是有效的图片，已拒绝");
    std::string hash = sha256_hex(form.file.data);

    std::optional<std::string> rel;
    auto existing = co_await find_avatar_upload(s, caller, hash);
    if (existing) {
        std::string candidate = existing->path.value_or(existing->filename);
        // Only a plain relative path is joined under the upload directory.
        if (check_safe_relative_path(candidate)) {
            // A row may outlive its file. If the file is gone, rel stays unset and the image is
            // written and recorded again.
            bool present = co_await file_exists(s, s.config.paths->upload_dir / candidate);
            if (present) rel = candidate;
        }
    }
    if (!rel) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.now_utc().time_since_epoch()).count();
        std::string filename = "img_" + std::to_string(std::max<std::int64_t>(ms, 0)) + "_" +
                               random_hex(3) + "." + std::string(*ext);
        std::string new_rel = "users/" + std::to_string(row.id) + "/avatars/" + filename;
        auto size = static_cast<std::int32_t>(form.file.size);
        // Moves the bytes out of the form, so the hash and the size are taken beforehand. A failed
        // write throws here, before any row names the file.
        co_await write_file(s, s.config.paths->upload_dir / new_rel, std::move(form.file.data));
        NewUploadedImage image{CallerId{row.id}, filename, new_rel, "avatar", cut_chars(form.file.filename, 255),
                               form.file.content_type, size, form.width, form.height, hash};
        co_await insert_uploaded_image(s, image);
        rel = std::move(new_rel);
    }

    std::string url = "/uploads/" + *rel;
    if (row.avatar_url != url) co_await set_user_avatar_url(s, caller, url);
    invalidate_user_cache(s, caller);
    auto reloaded = co_await load_current_user_row(s, caller);
    // Sending the current avatar again can resolve to the same path, and the comparison keeps that
    // file from being dropped. The check for references runs only after the row has its new URL.
    if (old_rel && *old_rel != *rel) co_await drop_unused_upload(s, *old_rel);
    co_return current_user(s, reloaded);
}

Task<db::UserOut> delete_avatar(Process& s, CallerId caller) {
    auto row = co_await load_current_user_row(s, caller);
    auto old_rel = extract_upload_rel_path(row.avatar_url);
    // A user without an avatar skips the update and still gets the reloaded row, so a repeated
    // removal succeeds.
    if (row.avatar_url) co_await set_user_avatar_url(s, caller, std::nullopt);
    invalidate_user_cache(s, caller);
    auto reloaded = co_await load_current_user_row(s, caller);
    if (old_rel) co_await drop_unused_upload(s, *old_rel);
    co_return current_user(s, reloaded);
}

}  // namespace pagelark::services
