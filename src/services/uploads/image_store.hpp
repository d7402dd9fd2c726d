#pragma once
// The image store: checks one image of a user, answers the earlier copy
// when the same bytes were stored for the same purpose, otherwise files it
// under users/{uid}/{dir}/img_{ms}_{hex6}.{ext} below the upload root and
// records it in uploaded_images. Also the naming and type tables that every
// upload writer shares.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct Process;
class Clock;
}  // namespace pagelark

namespace pagelark::services {

inline constexpr std::size_t kImageMaxBytes = 10 * 1024 * 1024;

// "jpg", "png", "gif" or "webp" from the leading bytes; none otherwise.
std::optional<std::string_view> sniff_image_ext(std::string_view bytes) noexcept;
// The content type of a sniffed extension ("image/gif" for anything else).
std::string_view image_mime_for_ext(std::string_view ext) noexcept;
// Exactly image/jpeg, png, webp or gif after trimming and ASCII lower-casing.
std::optional<std::string_view> image_ext_for_mime(std::string_view mime);

struct ImagePurpose {
    std::string_view name;  // normalised: note, skin, cover, avatar, feedback
    std::string_view dir;   // notes, skins, covers, avatars, feedback
};
// Trimmed and lower-cased; empty means note; none outside the five.
std::optional<ImagePurpose> image_purpose_dir(std::string_view purpose);

// Whole milliseconds since 1970 by the server clock, 0 before it.
std::uint64_t unix_millis_now(const Clock& clock) noexcept;
// n random lowercase hex digits.
std::string random_hex_prefix(std::size_t n);
// "/uploads/" + the relative path.
std::string upload_url(std::string_view rel_path);

struct UploadedImageOut {
    std::int64_t id = 0;
    std::string url;
    std::string filename;
    std::string original_name;
    std::int32_t size = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string purpose;
    bool duplicate = false;
};
PAGELARK_RECORD(UploadedImageOut, id, url, filename, original_name, size, width, height, purpose, duplicate)
UploadedImageOut image_out_from_row(const db::UploadedImageRow& row, bool duplicate);
struct NewUploadedImage;
// A row just stored under `id`.
UploadedImageOut new_image_out(std::int64_t id, const NewUploadedImage& row);

// The bytes of one image: held in memory (a downloaded cover), or a
// temporary file that an upload route streamed to disk. A new image's file
// is moved into place; in every other outcome it stays where it is and
// belongs to the caller.
struct ImageBytes {
    std::string data;
    std::optional<std::filesystem::path> temp_file;
};

struct ImageToStore {
    CallerId caller;
    std::string mime_type;      // as declared; recorded unchanged
    std::string original_name;  // cut to 255 characters when recorded
    std::string purpose;
    ImageBytes bytes;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Files the bytes in `dir` (created when missing) under a name from
// `next_name`, never replacing a file: a taken name asks for another, at
// most 8 times. Gives the name; throws std::system_error.
std::string place_new_file(const std::filesystem::path& dir, const ImageBytes& bytes,
                           const std::function<std::string()>& next_name);

// Throws AppError: BadRequest for the refusals (type, empty, over 10 MiB,
// content not of the declared type, purpose), the internal error for
// database and file-system failures. A new file is created exclusively and
// never replaces another one.
Task<UploadedImageOut> store_uploaded_image(Process& state, ImageToStore image);

}  // namespace pagelark::services
