#pragma once
// What every upload writer shares besides the image store: the recording,
// model and attachment type rules, and files received as they arrive (a
// staging file below the upload root, hashed and sniffed on the way, moved
// into place under a name that is never taken before).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/body_source.hpp"

namespace pagelark {
struct Process;
class Clock;
class DiskFloor;
class Runtime;
}  // namespace pagelark

namespace pagelark::services {

// Bytes the content tests look at.
inline constexpr std::size_t kSniffBytes = 4096;

// ---- recordings ----
std::optional<std::string_view> sniff_audio_ext(std::string_view bytes) noexcept;
// Exactly one of the six recording types after trimming; case kept.
std::optional<std::string_view> audio_ext_for_mime(std::string_view mime);
std::string_view audio_mime_for_ext(std::string_view ext) noexcept;

// ---- models ----
// The lower-cased extension of the last path component, when it is one of
// stl, obj, ply, gltf, glb, 3mf, dxf.
std::optional<std::string> model_ext_of_name(std::string_view name);
// `head` is the first kSniffBytes bytes (or all), `size` the whole length.
bool model_content_matches(std::string_view ext, std::string_view head, std::uint64_t size);
// The check of chunked model uploads: the extension or a refusal message.
struct ModelCheck {
    std::string ext;
    std::string refusal;  // empty when accepted
};
ModelCheck check_model_file(std::string_view head, std::uint64_t size, std::string_view filename);

// ---- note attachments ----
// Invalid UTF-8 is replaced before cleaning, so the name always stores.
std::string clean_attachment_name(std::string_view name);
// The one-shot rule over the raw client name.
std::string attachment_ext_of_name(std::string_view name);
// The chunked rule over the cleaned name.
std::string attachment_ext_from_name(std::string_view name);
std::string_view attachment_mime_for_ext(std::string_view ext) noexcept;

struct AttachmentStamp {
    int year = 0;
    unsigned month = 0;
    std::string stamp;  // "%Y%m%d_%H%M%S" in +08:00
};
AttachmentStamp attachment_time_stamp(const Clock& clock);
// users/{uid}/attachments/{yyyy}/{mm}
std::string attachment_dir_rel(CallerId caller, const AttachmentStamp& t);

// A part's content type as the Parts read it: the media type (before ";")
// lower-cased in ASCII, any parameters as sent.
std::string lower_media_type(std::string_view content_type);

// Every byte but ASCII letters and digits as "%XX".
std::string percent_encode_all(std::string_view text);

// ---- received files ----

// A file below <upload root>/.incoming: removed when dropped unless it was
// placed (or released). Its facts are filled while it is written.
class StagedFile {
public:
    StagedFile() = default;
    explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
    StagedFile(StagedFile&& o) noexcept;
    StagedFile& operator=(StagedFile&& o) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    bool empty() const noexcept { return path_.empty(); }
    // The file went elsewhere: nothing is removed any more.
    void release() noexcept { path_.clear(); }

    std::uint64_t size = 0;
    std::string head;    // the first kSniffBytes bytes
    std::string sha256;  // 64 lowercase hex digits, once finished

private:
    std::filesystem::path path_;
};

// <upload root>/.incoming: received files until they are placed.
std::filesystem::path staged_files_dir(const std::filesystem::path& upload_root);

// Creates an empty staging file (exclusive create). Throws std::system_error.
StagedFile create_staged_file(const std::filesystem::path& upload_root);

// Appends to a staged file in large blocks on the blocking pool, hashing
// and keeping the head as it goes; each block first takes its bytes of the
// free space above the floor.
class StagedWriter {
public:
    // Without `hash` the digest stays empty (chunks are checked when joined).
    StagedWriter(Runtime& rt, DiskFloor& floor, StagedFile& file, bool hash = true);
    ~StagedWriter();
    StagedWriter(const StagedWriter&) = delete;
    StagedWriter& operator=(const StagedWriter&) = delete;
    // Throws std::system_error when the file cannot be written, and
    // disk_floor_refusal() when a block would pass the floor (or the
    // volume is full); the caller's StagedFile then removes what was written.
    Task<void> append(std::string_view bytes);
    Task<void> finish();

private:
    Task<void> flush();
    struct Impl;
    Runtime& rt_;
    DiskFloor& floor_;
    StagedFile& file_;
    std::unique_ptr<Impl> impl_;
};

// Moves a staged file into `dir` (created when missing) under a name from
// `next_name`; a taken name asks for another. Gives the name; throws
// std::system_error. Blocking.
std::string place_staged_file(const std::filesystem::path& dir, StagedFile& file,
                              const std::function<std::string()>& next_name);

// ---- multipart upload forms ----

struct FormFile {
    StagedFile file;
    std::string filename;      // the client's name, invalid UTF-8 replaced
    std::string content_type;  // lower_media_type of the part's header, "" without one
};

struct UploadForm {
    std::optional<FormFile> file;           // the last part named "file"
    std::map<std::string, std::string> texts;  // the last readable text of each wanted field
};

// The multipart body of an upload route, checked before anything else is
// read: 400 when it is not a multipart form with a boundary.
std::string upload_form_boundary(const http::UploadBody& upload);

// Reads the form as it arrives: "file" parts go to staging files, at most
// `limit` bytes each (past it `too_large_message` at once); the named text
// fields are kept; everything else is skipped. Refusals: "上传表单解析失败",
// "读取上传文件失败".
Task<UploadForm> read_upload_form(Process& state, http::UploadBody upload, const std::string& boundary,
                                  std::uint64_t limit, std::string too_large_message,
                                  std::vector<std::string> text_fields);

}  // namespace pagelark::services
