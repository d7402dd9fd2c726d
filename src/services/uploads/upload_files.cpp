/*
 * Receives multipart uploads into temporary files and holds the type and naming rules for
 * recordings, models and attachments. read_upload_form walks the parts: a "file" part gets a
 * staged file, which a StagedWriter fills block by block while it records size, leading bytes and
 * digest. The type checks then work on that size and head without reopening the file. A StagedFile
 * deletes its file when destroyed, so errors clean up by unwinding, and place_staged_file ends
 * that ownership once the file has its final name. A writer must be finished before its file is
 * used, since up to a block of data may still be in memory.
 */
#include "services/uploads/upload_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/clock.hpp"
#include "core/disk_floor.hpp"
#include "core/query.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/body_source.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/uploads/image_store.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && utf8::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// The range 9 to 13 covers tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string_view skip_ascii_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_ascii_space(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

// Looks only at the captured beginning, so a zero byte further into a large file goes unnoticed.
bool has_zero_byte(std::string_view head, std::uint64_t size) {
    std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffBytes));
    return head.substr(0, w).find('\0') != std::string_view::npos;
}

// A binary STL has an 80-byte header, a little-endian triangle count and 50 bytes per triangle.
// The count must explain the exact file size: 2 triangles need 84 + 100 = 184 bytes. A count of
// zero is refused.
bool binary_stl(std::string_view head, std::uint64_t size) {
    if (size < 84 || head.size() < 84) return false;
    std::uint32_t count = 0;
    // Goes from byte 83 down to 80, so the least significant byte is added last; 02 00 00 00 gives
    // 2. The cast keeps bytes above 0x7F from being sign-extended.
    for (int i = 3; i >= 0; --i) count = (count << 8) | static_cast<unsigned char>(head[80 + i]);
    return count != 0 && size == 84 + 50 * static_cast<std::uint64_t>(count);
}

// "solid" alone is not enough, because the free-form header of a binary STL can begin with it too.
// "facet" must also occur within the captured head, in any letter case.
bool ascii_stl(std::string_view head, std::uint64_t size) {
    std::size_t w512 = static_cast<std::size_t>(std::min<std::uint64_t>(size, 512));
    std::string_view rest = skip_ascii_space(head.substr(0, w512));
    if (rest.size() < 5 || !starts_with_ci(rest, "solid")) return false;
    std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(size, kSniffBytes));
    std::string lower = utf8::to_lower_ascii(head.substr(0, w));
    return lower.find("facet") != std::string::npos;
}

// A text DXF starts with a group code, 0 for a section or 999 for a comment, often indented. "  0"
// followed by SECTION passes once the spaces are skipped.
bool dxf_start(std::string_view head, std::uint64_t size) {
    std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(size, 2048));
    std::string_view rest = skip_ascii_space(head.substr(0, w));
    return !rest.empty() && (rest.starts_with("999") || rest.starts_with("0"));
}

bool is_model_ext(std::string_view ext) {
    static constexpr std::string_view kExts[] = {"stl", "obj", "ply", "gltf", "glb", "3mf", "dxf"};
    for (auto e : kExts)
        if (e == ext) return true;
    return false;
}

// Covers the C0 controls, DEL and the C1 range.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Both slash kinds count, so Windows paths are cut too. A trailing separator leaves an empty view.
std::string_view after_last_separator(std::string_view s) {
    auto cut = s.find_last_of("/\\");
    return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

bool alnum_1_to_10(std::string_view ext, bool lower_only) {
    if (ext.empty() || ext.size() > 10) return false;
    for (char c : ext) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (!lower_only && c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

bool visible_ascii(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

// Longest text field kept: the fields of these forms are short numbers and words.
constexpr std::size_t kTextFieldMax = 64 * 1024;
// Pieces are collected up to 1 MiB, so that small network reads do not each cost a blocking job.
constexpr std::size_t kWriteBlock = 1 << 20;

}  // namespace

// ---------------------------------------------------------------- recordings

std::optional<std::string_view> sniff_audio_ext(std::string_view b) noexcept {
    // The cast matters where char is signed: there 0xFF would read as -1 and match none of the
    // comparisons below.
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 4 && b.substr(0, 4) == "\x1A\x45\xDF\xA3") return "webm";
    if (b.size() >= 4 && b.substr(0, 4) == "OggS") return "ogg";
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return "wav";
    // In MP4-family files the first four bytes are the box size, so the "ftyp" tag sits at offset
    // 4.
    if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return "m4a";
    // Must come before the general MP3 test below: FF F1 and FF F9 also satisfy its "second byte
    // at least E0" and would be reported as mp3.
    if (b.size() >= 2 && at(0) == 0xFF && (at(1) == 0xF1 || at(1) == 0xF9)) return "aac";
    if (b.size() >= 3 && b.substr(0, 3) == "ID3") return "mp3";
    // An MP3 without an ID3 tag starts with eleven set sync bits: FF, then a byte from E0 up, such
    // as FF FB.
    if (b.size() >= 3 && at(0) == 0xFF && at(1) >= 0xE0) return "mp3";
    return std::nullopt;
}

// Matches the whole string, parameters included, and is case-sensitive. read_upload_form has
// already lower-cased the media type through lower_media_type.
std::optional<std::string_view> audio_ext_for_mime(std::string_view mime) {
    std::string_view m = utf8::trim(mime);
    if (m == "audio/webm") return "webm";
    if (m == "audio/ogg") return "ogg";
    if (m == "audio/wav" || m == "audio/x-wav") return "wav";
    if (m == "audio/mp4" || m == "audio/x-m4a") return "m4a";
    if (m == "audio/aac") return "aac";
    if (m == "audio/mpeg") return "mp3";
    return std::nullopt;
}

std::string_view audio_mime_for_ext(std::string_view ext) noexcept {
    if (ext == "webm") return "audio/webm";
    if (ext == "m4a") return "audio/mp4";
    if (ext == "aac") return "audio/aac";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "ogg") return "audio/ogg";
    return "audio/wav";
}

// ---------------------------------------------------------------- models

std::optional<std::string> model_ext_of_name(std::string_view name) {
    // "models/Part.STL" gives "stl". A name whose only dot comes first, such as ".stl", has no
    // extension here, while check_model_file accepts it.
    std::string_view last = after_last_separator(name);
    if (last == "..") return std::nullopt;
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext = utf8::to_lower_ascii(last.substr(dot + 1));
    if (!is_model_ext(ext)) return std::nullopt;
    return ext;
}

// `ext` must already be lower case. For gltf and obj the test is only that the head holds no zero
// byte; the others need a signature or a plausible structure.
bool model_content_matches(std::string_view ext, std::string_view head, std::uint64_t size) {
    if (ext == "gltf" || ext == "obj") return !has_zero_byte(head, size);
    if (ext == "glb") return size >= 4 && head.starts_with("glTF");
    // 3MF is a ZIP package, so this is the signature of a ZIP local file header. Other ZIP files
    // pass as well.
    if (ext == "3mf") return size >= 4 && head.starts_with(std::string_view("PK\x03\x04", 4));
    if (ext == "ply") return size >= 3 && starts_with_ci(head, "ply");
    if (ext == "stl") return binary_stl(head, size) || ascii_stl(head, size);
    if (ext == "dxf") return !has_zero_byte(head, size) && dxf_start(head, size);
    return false;
}

// Reports by value instead of throwing: `refusal` is set only when something is wrong. `ext` is
// filled in as soon as the name has a dot, even if that extension is then refused.
ModelCheck check_model_file(std::string_view head, std::uint64_t size, std::string_view filename) {
    static constexpr std::string_view kUnsupported = "仅支持 stl / obj / ply / gltf / glb / 3mf / dxf 文件";
    ModelCheck out;
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) {
        out.refusal = kUnsupported;
        return out;
    }
    out.ext = utf8::to_lower_ascii(filename.substr(dot + 1));
    if (!is_model_ext(out.ext)) {
        out.refusal = kUnsupported;
        return out;
    }
    const std::string& e = out.ext;
    // The branches choose the message, and the first match wins. A DXF with zero bytes is
    // therefore told that it is not text, and dxf_start decides only for text.
    if ((e == "glb" || e == "3mf") && !model_content_matches(e, head, size)) out.refusal = "文件内容与扩展名不符";
    else if (e == "ply" && !model_content_matches(e, head, size)) out.refusal = "文件内容不像有效的 PLY 模型";
    else if (e == "stl" && !model_content_matches(e, head, size)) out.refusal = "文件内容不像有效的 STL 模型";
    else if ((e == "obj" || e == "gltf" || e == "dxf") && has_zero_byte(head, size))
        out.refusal = "文件不是有效的文本格式";
    else if (e == "dxf" && !dxf_start(head, size)) out.refusal = "文件内容不像 DXF 图纸";
    return out;
}

// ---------------------------------------------------------------- attachments

std::string clean_attachment_name(std::string_view raw) {
    // The name is made valid UTF-8 first, because the loops below step by whole characters. As an
    // example, "C:\tmp\.my  report.pdf." ends as "my report.pdf": folders cut, outer dots
    // stripped, inner spaces collapsed.
    std::string name = utf8::lossy(raw);
    std::string_view last = after_last_separator(name);
    std::string kept;
    for (std::size_t i = 0; i < last.size();) {
        char32_t cp = 0;
        std::size_t n = utf8::next_char(last, i, cp);
        // Tabs and line breaks are controls too and vanish before words are split, so "a", tab,
        // "b" becomes "ab" and not "a b".
        if (!is_control(cp)) kept.append(last.substr(i, n));
        i += n;
    }
    std::string_view t = utf8::trim(kept);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    // Splitting into words also removes spaces that stripping the dots has exposed, as in ". a".
    std::string joined;
    std::string word;
    // Runs one step past the end: at i == t.size() the pass acts like a final space and stores the
    // last word, and n = 1 then ends the loop.
    for (std::size_t i = 0; i <= t.size();) {
        char32_t cp = 0;
        std::size_t n = i < t.size() ? utf8::next_char(t, i, cp) : 1;
        if (i == t.size() || utf8::is_white_space(cp)) {
            if (!word.empty()) {
                if (!joined.empty()) joined += ' ';
                joined += word;
                word.clear();
            }
        } else {
            word.append(t.substr(i, n));
        }
        i += n;
    }
    // A name made only of dots, spaces or controls ends up empty; the fallback keeps the result
    // non-empty.
    if (joined.empty()) return "附件";
    return std::string(utf8::take_chars(joined, 255));
}

std::string attachment_ext_of_name(std::string_view name) {
    // Trailing separators are dropped first, so "docs/a.TXT/" still gives "txt". A leading dot
    // does not start an extension: ".profile" gives "bin".
    std::string_view s = name;
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    std::string_view last = after_last_separator(s);
    if (last.empty() || last == "..") return "bin";
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "bin";
    std::string ext = utf8::to_lower_ascii(last.substr(dot + 1));
    return alnum_1_to_10(ext, true) ? ext : "bin";
}

// Unlike attachment_ext_of_name, this takes what follows the last dot of the whole string and
// trims it. ".profile" gives "profile" and "a. PDF" gives "pdf", where the other function answers
// "bin" for both.
std::string attachment_ext_from_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "bin";
    std::string ext = utf8::to_lower_ascii(utf8::trim(name.substr(dot + 1)));
    return alnum_1_to_10(ext, true) ? ext : "bin";
}

std::string_view attachment_mime_for_ext(std::string_view ext) noexcept {
    struct Entry {
        std::string_view ext, mime;
    };
    // Keys are lower case and compared exactly, so callers pass a normalised extension. Markdown,
    // CSV and logs are all answered as plain text.
    static constexpr Entry kTable[] = {
        {"md", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"zip", "application/zip"},
        {"json", "application/json"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    for (const auto& e : kTable)
        if (e.ext == ext) return e.mime;
    return "application/octet-stream";
}

AttachmentStamp attachment_time_stamp(const Clock& clock) {
    // The shift by to_cst comes before the rounding, so the day changes at midnight of the shifted
    // time. Subtracting `day` leaves the time of day; 07:08:09 ends the stamp in "_070809".
    auto local = std::chrono::floor<std::chrono::seconds>(to_cst(clock.now_utc()));
    auto day = std::chrono::floor<std::chrono::days>(local);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{local - day};
    AttachmentStamp out;
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<unsigned>(ymd.month());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u_%02d%02d%02d", out.year, out.month,
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    out.stamp = buf;
    return out;
}

// The month is padded to two digits: user 7 in month 3 gets a folder under users/7/attachments
// that ends in "/03".
std::string attachment_dir_rel(CallerId caller, const AttachmentStamp& t) {
    char mm[8];
    std::snprintf(mm, sizeof mm, "%02u", t.month);
    return "users/" + std::to_string(caller.value) + "/attachments/" + std::to_string(t.year) + "/" + mm;
}

// Only the part before the semicolon is lower-cased, since parameter values can be case-sensitive:
// "Text/Plain; Charset=UTF-8" becomes "text/plain; Charset=UTF-8".
std::string lower_media_type(std::string_view content_type) {
    auto semi = content_type.find(';');
    if (semi == std::string_view::npos) return utf8::to_lower_ascii(content_type);
    return utf8::to_lower_ascii(content_type.substr(0, semi)) + std::string(content_type.substr(semi));
}

std::string percent_encode_all(std::string_view text) { return percent_encode(text, ""); }

// ---------------------------------------------------------------- staged files

StagedFile::StagedFile(StagedFile&& o) noexcept
    : size(o.size), head(std::move(o.head)), sha256(std::move(o.sha256)), path_(std::move(o.path_)) {
    // A moved-from path has an unspecified value. It must be emptied here, or the old object's
    // destructor could unlink the file that now belongs to the new one.
    o.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        // The file owned so far is deleted before the other is taken over, as its path would
        // otherwise be lost. The self-assignment test keeps this from deleting the object's own
        // file.
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(o.path_);
        o.path_.clear();
        size = o.size;
        head = std::move(o.head);
        sha256 = std::move(o.sha256);
    }
    return *this;
}

// An empty path means that nothing is owned, the state after a move.
StagedFile::~StagedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

// Staging below the upload root keeps the later move inside one tree, normally one file system,
// where a rename needs no copying.
fs::path staged_files_dir(const fs::path& upload_root) { return upload_root / ".incoming"; }

// Makes blocking file-system calls, so read_upload_form runs it as a blocking job. The file is
// created empty and closed again; StagedWriter opens it later by path.
StagedFile create_staged_file(const fs::path& upload_root) {
    fs::path dir = staged_files_dir(upload_root);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "create of the staging folder");
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path p = dir / (random_hex(12) + ".part");
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a taken name is retried; other errors end the attempt at once.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) throw std::system_error(errno_code(), "create of a staged upload");
        ::close(fd);
        return StagedFile(p);
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "no free name in the staging folder");
}

// Holds the raw handles, so a constructor that throws halfway still frees them: impl_ is already
// built by then.
struct StagedWriter::Impl {
    EVP_MD_CTX* ctx = nullptr;
    int fd = -1;
    std::string buf;
    ~Impl() {
        if (ctx) EVP_MD_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }
};

// The writer works on the caller's StagedFile directly, so `file`, `rt` and `floor` must outlive
// it. Without `hash` no digest context exists and sha256 is left alone.
StagedWriter::StagedWriter(Runtime& rt, DiskFloor& floor, StagedFile& file, bool hash)
    : rt_(rt), floor_(floor), file_(file), impl_(std::make_unique<Impl>()) {
    if (hash) {
        impl_->ctx = EVP_MD_CTX_new();
        if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
            throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "sha256 init");
    }
    // There is no O_CREAT, so the file must already exist, as create_staged_file leaves it.
    impl_->fd = ::open(file.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (impl_->fd < 0) throw std::system_error(errno_code(), "open of a staged upload");
    file_.size = 0;
    file_.head.clear();
}

// Defined here because unique_ptr needs the complete Impl to destroy it. Buffered bytes are not
// written on destruction; that takes finish().
StagedWriter::~StagedWriter() = default;

// The size counts bytes on arrival, including those still buffered, which lets read_upload_form
// test its limit before anything reaches the disk. The head takes only what it still lacks,
// however the data is split into pieces.
Task<void> StagedWriter::append(std::string_view bytes) {
    if (file_.head.size() < kSniffBytes) file_.head.append(bytes.substr(0, kSniffBytes - file_.head.size()));
    file_.size += bytes.size();
    impl_->buf.append(bytes);
    if (impl_->buf.size() >= kWriteBlock) co_await flush();
}

Task<void> StagedWriter::flush() {
    if (impl_->buf.empty()) co_return;
    // The job reports through these locals, and the exceptions are thrown after the await, back in
    // the coroutine.
    Impl* impl = impl_.get();
    int error = 0;
    bool at_floor = false;
    auto job = [impl, &error, &at_floor, &floor = floor_, &path = file_.path()] {
        // Space for the whole block is requested before any of it is hashed or written. `room`
        // stays in scope until the writes are over.
        const auto room = floor.take(path, impl->buf.size());
        if (!room) {
            at_floor = true;
            return;
        }
        // Hashing stands outside the write loop, so a partial or interrupted write cannot feed the
        // same bytes to the digest twice.
        if (impl->ctx) EVP_DigestUpdate(impl->ctx, impl->buf.data(), impl->buf.size());
        for (std::size_t off = 0; off < impl->buf.size();) {
            ssize_t w = ::write(impl->fd, impl->buf.data() + off, impl->buf.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                error = errno;
                return;
            }
            off += static_cast<std::size_t>(w);
        }
    };
    co_await rt_.blocking(job);
    // The block is dropped even when it failed, so after an exception the file may lack data and
    // the upload has to be abandoned. read_upload_form does this by letting the exception destroy
    // the staged file.
    impl_->buf.clear();
    // A volume that fills up during the write gets the same refusal as one already at its floor.
    if (at_floor || is_full_volume_error(error)) throw disk_floor_refusal();
    if (error) throw std::system_error(error, std::generic_category(), "write of a staged upload");
}

// Call once, after the last append: it writes the remaining bytes, completes the digest if there
// is one, and closes the file.
Task<void> StagedWriter::finish() {
    co_await flush();
    if (impl_->ctx) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(impl_->ctx, md, &n);
        file_.sha256 = to_hex(std::string_view(reinterpret_cast<const char*>(md), n));
    }
    int fd = impl_->fd;
    // Cleared before the close, so that Impl's destructor does not close the same descriptor
    // again, even when this close fails.
    impl_->fd = -1;
    if (::close(fd) != 0) throw std::system_error(errno_code(), "close of a staged upload");
}

// Ownership is released only after the move has succeeded. If place_new_file throws, `file` still
// owns the temporary file and deletes it later.
std::string place_staged_file(const fs::path& dir, StagedFile& file, const std::function<std::string()>& next_name) {
    ImageBytes bytes;
    bytes.temp_file = file.path();
    std::string name = place_new_file(dir, bytes, next_name);
    file.release();
    return name;
}

// ---------------------------------------------------------------- forms

std::string upload_form_boundary(const http::UploadBody& upload) {
    // A missing content type, one with characters outside visible ASCII and one without a boundary
    // all end in the same refusal.
    auto ct = upload.content_type();
    std::optional<std::string> boundary;
    if (ct && visible_ascii(*ct)) boundary = http::multipart_boundary(*ct);
    if (!boundary) throw bad_request("Missing boundary in multipart.");
    return *boundary;
}

Task<UploadForm> read_upload_form(Process& state, http::UploadBody upload, const std::string& boundary,
                                  std::uint64_t limit, std::string too_large_message,
                                  std::vector<std::string> text_fields) {
    UploadForm form;
    http::RequestBody body(state.runtime, upload);
    http::MultipartReader reader(body, boundary);
    // Returns normally when the size limit was not the cause, so each caller follows it with its
    // own error.
    auto body_cut = [&reader] {
        // Cut at the server-wide limit: the framework's own refusal.
        if (reader.too_large()) throw http::RejectResponse(http::Response::text(
            "Failed to buffer the request body: length limit exceeded", 413));
    };
    for (;;) {
        const http::MultipartPart* head = co_await reader.next_part();
        if (!head) break;
        const std::string name = head->name;
        if (name == "file") {
            FormFile f;
            f.filename = head->filename ? utf8::lossy(*head->filename) : std::string();
            f.content_type = head->content_type ? lower_media_type(utf8::lossy(*head->content_type)) : std::string();
            auto job = [root = state.config.paths->upload_dir] { return create_staged_file(root); };
            f.file = co_await state.runtime.blocking(std::move(job));
            {
                // The inner scope ends the writer before `f` is moved into the form, because the
                // writer refers to f.file.
                StagedWriter writer(state.runtime, *state.disk_floor, f.file);
                for (;;) {
                    std::string_view piece = co_await reader.read_data();
                    if (piece.empty()) break;
                    // Tested before the append, so a file of exactly `limit` bytes passes. With a
                    // limit of 100 and 90 bytes received, a piece of 10 is accepted and one of 11
                    // refused.
                    if (f.file.size + piece.size() > limit) throw bad_request(too_large_message);
                    co_await writer.append(piece);
                }
                // An empty piece means either the end of the part or a failure, and only
                // reader.error() tells them apart.
                if (reader.error()) {
                    body_cut();
                    throw bad_request("读取上传文件失败");
                }
                co_await writer.finish();
            }
            // If the form has several "file" parts, the last one wins; taking it over deletes the
            // staged file of the one before.
            form.file = std::move(f);
            continue;
        }
        bool wanted = false;
        for (const auto& t : text_fields) wanted = wanted || t == name;
        if (!wanted) continue;
        std::string text;
        bool readable = true;
        for (;;) {
            std::string_view piece = co_await reader.read_data();
            if (piece.empty()) break;
            // An oversized field is still read to its end but no longer stored, so the parts after
            // it can be parsed. It is then left out of the result without an error, as is text
            // that is not valid UTF-8.
            if (text.size() + piece.size() > kTextFieldMax) readable = false;
            else if (readable) text.append(piece);
        }
        if (reader.error()) break;
        if (readable && utf8::is_valid(text)) form.texts[name] = std::move(text);
    }
    // Reached with an error from a part header or a text field; failures inside a file part have
    // already thrown above.
    if (reader.error()) {
        body_cut();
        throw bad_request("上传表单解析失败");
    }
    co_await reader.drain();
    co_return form;
}

}  // namespace pagelark::services
