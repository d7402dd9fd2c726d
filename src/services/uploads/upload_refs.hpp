#pragma once
// Stored upload paths: which relative paths may be joined under the upload
// directory, how they are found in "/uploads/..." URLs, and whether any row
// still mentions one before its file is removed.
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The same text when it is a plain relative path: not empty, no leading "/",
// no "\", and no empty, "." or ".." segment. None otherwise.
std::optional<std::string> check_safe_relative_path(std::string_view path);

// The relative path of the first "/uploads/<path>" in a URL, if any.
std::optional<std::string> extract_upload_rel_path(const std::optional<std::string>& url);

// True when a note, category, user, feedback, settings document or skin of
// any user mentions "/uploads/<path>". A failed query counts as a reference,
// so nothing is removed on doubt.
Task<bool> is_upload_still_referenced(Process& state, std::string rel_path);

// Deletes the file (errors ignored) and its uploaded_images row. An unsafe
// path does nothing.
Task<void> remove_upload_file(Process& state, std::string rel_path);

// The user's stored image of that purpose and content hash, if any (any one
// when several match).
Task<std::optional<db::UploadedImageRow>> find_uploaded_image(Process& state, CallerId caller,
                                                              std::string_view purpose,
                                                              const std::string& content_hash);
// The user's stored avatar upload with that content hash, if any.
Task<std::optional<db::UploadedImageRow>> find_avatar_upload(Process& state, CallerId caller,
                                                             const std::string& content_hash);

struct NewUploadedImage {
    CallerId caller;
    std::string filename;
    std::string path;  // relative to the upload directory
    std::string purpose;
    std::string original_name;
    std::string mime_type;
    std::int32_t size = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string content_hash;
};
// Gives the new row's id.
Task<std::int64_t> insert_uploaded_image(Process& state, const NewUploadedImage& image);

}  // namespace pagelark::services
