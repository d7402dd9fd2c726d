#pragma once
// The e-book file store: data dir / "ebooks" / user id / sha256 "." format,
// written through a "<uuid hex>.tmp" file in the same folder and renamed.
// Every function here blocks: run it on the blocking pool.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/gates.hpp"
#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"

namespace pagelark {
class Event;
class Runtime;
}

namespace pagelark::services::reading {

inline constexpr std::array<std::string_view, 9> kEbookFormats{"txt",  "fb2",  "cbz",  "azw",    "prc",
                                                                "epub", "mobi", "azw3", "plkbook"};
inline constexpr std::uint64_t kEbookMaxBytes = 104'857'600;

bool is_ebook_format(std::string_view format) noexcept;

// The lower-cased extension of an uploaded file name ("" when it has none).
std::string ebook_extension(std::string_view file_name);

// Whether the bytes fit the claimed format (only the first bytes are looked
// at, except for the JSON e-book); the refusal message, or none.
std::optional<std::string> check_ebook_bytes(std::string_view format, std::string_view bytes);
// The same for a file of `size` bytes, reading only what the check needs.
// Throws std::system_error when the file cannot be read.
std::optional<std::string> check_ebook_file(const std::filesystem::path& file, std::uint64_t size,
                                            std::string_view format);

// <data dir>/ebooks, holding one folder per user.
std::filesystem::path ebooks_root(const std::filesystem::path& data_dir);
std::filesystem::path ebook_user_dir(const std::filesystem::path& data_dir, CallerId caller);
// 32 lower-case hex digits of a new random version-4 UUID.
std::string uuid4_hex();
// A fresh "<32 hex>.tmp" name in `dir`.
std::filesystem::path ebook_temp_path(const std::filesystem::path& dir);

// 400 "Invalid ebook file (maximum 100 MB)" unless the format is one of the
// nine and the size is 1..kEbookMaxBytes.
void check_ebook_store_input(std::string_view format, std::uint64_t size);

// Moves a complete temporary file (flushed to disk first) to `stored`,
// replacing it. Gives whether `stored` existed before. Throws AppError
// (io_error_to_internal); the temporary file is removed on failure.
bool commit_ebook_temp(const std::filesystem::path& temp, const std::filesystem::path& stored);

// What the store keeps of a file; a book object holds these members.
struct EbookSaveOut {
    std::string format;
    std::string sha256;
    std::int64_t size = 0;
    std::int64_t version = 1;
};
PAGELARK_RECORD(EbookSaveOut, format, sha256, size, version)
EbookSaveOut ebook_save_result(std::string_view format, std::string_view sha256, std::uint64_t size);

// Stores bytes held in memory (restores and other in-process callers).
EbookSaveOut save_ebook_file(const std::filesystem::path& data_dir, CallerId caller, std::string_view bytes,
                        std::string_view format);

// The path of a book object's stored file: 500 for a checksum that is not a
// string or a format that is a list or object, 404 "Ebook file not found"
// for anything else unusable. Touches no file.
std::filesystem::path ebook_file_path(const std::filesystem::path& data_dir, CallerId caller, const PyValue& book);

// True when a regular file was removed, false when there was none.
bool remove_ebook_file(const std::filesystem::path& path);

// Admission of e-book file work: at most two uploads at once server-wide,
// and one holder at a time per (user, checksum), so a removal's "still
// used?" test and its unlink never interleave with an upload of the same
// content. Waiters are served in arrival order, each for at most `wait`
// (an upload's body and its note take well under a minute): past it a
// request is refused with 503, and once `gone` is set (its client has left)
// it gets the client-gone refusal at once, its work not started.
class EbookGates {
public:
    using Hold = KeyedGate::Lease;
    explicit EbookGates(int upload_slots = 2) : uploads_(upload_slots) {}
    Task<SemaphoreLease> enter_upload(Runtime& rt, const Event* gone);
    Task<Hold> lock_file(Runtime& rt, CallerId caller, std::string_view checksum, const Event* gone);

    // Tests shorten it.
    std::chrono::milliseconds wait = std::chrono::seconds(120);

private:
    SlotGate uploads_;
    KeyedGate files_;
};

}  // namespace pagelark::services::reading
