#pragma once
// The files a user stores that really exist on disk: rows of uploaded_images
// and note_attachments plus the audio, model and e-book folders, each with
// its size as the file system reports it; and their classification against
// the reference scans.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "db/row.hpp"
#include "services/attachments/reference_scan.hpp"

namespace pagelark::services {

struct StorageDirs {
    std::filesystem::path upload_root;
    std::filesystem::path data_dir;
};

struct UserFile {
    std::optional<std::int64_t> image_id;
    std::string rel;
    std::filesystem::path abs_path;
    std::string name;
    std::optional<PyValue> meta;
    std::string kind;  // image | file | audio | model | ebook
    std::int64_t size = 0;
    WallTime created_at{};
};

struct NoteAttachmentRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::optional<std::int64_t> note_id;
    std::string rel_path;
    std::optional<std::string> original_name;
    std::optional<std::string> ext;
    std::optional<std::string> mime_type;
    std::int64_t size = 0;
    std::optional<std::string> sha256;
    std::optional<WallTime> created_at;
};
PAGELARK_RECORD(NoteAttachmentRow, id, user_id, note_id, rel_path, original_name, ext, mime_type, size, sha256,
                created_at)

inline constexpr std::string_view kUploadedImageColumns =
    "id, user_id, filename, path, purpose, original_name, mime_type, content_hash, size, width, height, created_at";

PyValue image_row_meta(const db::UploadedImageRow& row);

// The image's path when set and not empty, else its filename.
std::string image_rel(const db::UploadedImageRow& row);
// The listed file of an image row found at `abs` (its `rel` under the upload root).
UserFile image_user_file(const db::UploadedImageRow& row, std::string rel, std::filesystem::path abs,
                         std::int64_t size, WallTime created_at);

// The last path component as text; empty when there is none.
std::string file_name_text(const std::filesystem::path& p);

// Modification time of a file as +08:00 wall time.
WallTime file_time_to_local(std::filesystem::file_time_type t);

// Ordering of walked folder entries: full Unicode lower case, then bytes.
bool path_text_lower_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Blocking: stats every row's file and lists the three folders.
std::vector<UserFile> build_user_files(const std::vector<db::UploadedImageRow>& images,
                                       const std::vector<NoteAttachmentRow>& attachments, const StorageDirs& dirs,
                                       CallerId caller);

Task<std::vector<UserFile>> load_user_files(db::Pool& pool, const StorageDirs& dirs, CallerId caller);

// "in_use", "version_only" or "orphan".
std::string_view classify_user_file(const UserFile& file, const ScanResult& scan, const UploadRefs& versions);

}  // namespace pagelark::services
