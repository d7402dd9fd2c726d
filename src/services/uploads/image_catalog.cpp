/*
 * Lists and deletes a user's image rows, with the caller's id in every query, so another user's
 * row looks the same as no row. Deletion vets the stored path first, then asks whether a text
 * still links it, and only then removes the file and the row.
 */
#include "services/uploads/image_catalog.hpp"

#include <filesystem>

#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/uploads/download_guard.hpp"
#include "services/uploads/upload_refs.hpp"

namespace pagelark::services {

Task<std::vector<UploadedImageOut>> list_user_images(Process& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<db::UploadedImageRow>(
        "SELECT id, user_id, filename, path, purpose, original_name, mime_type, content_hash, size, width, height, "
        "created_at FROM uploaded_images WHERE user_id = ? ORDER BY id DESC LIMIT 200",
        caller);
    std::vector<UploadedImageOut> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(image_out_from_row(row, false));
    co_return out;
}

Task<void> delete_user_image(Process& state, CallerId caller, ImageId path_image, bool force) {
    auto row = co_await state.pool.fetch_optional<db::UploadedImageRow>(
        "SELECT id, user_id, filename, path, purpose, original_name, mime_type, content_hash, size, width, height, "
        "created_at FROM uploaded_images WHERE id = ? AND user_id = ? LIMIT 1",
        path_image, caller);
    if (!row) throw not_found("图片不存在");
    // A row without a path falls back to its filename, the same choice image_out_from_row makes
    // for the URL.
    std::string rel = row->path.value_or(row->filename);
    if (!is_safe_upload_path(rel) || rel.find("..") != std::string::npos || !check_safe_relative_path(rel))
        throw bad_request("图片路径非法");
    // With `force` the short circuit skips the reference look-up altogether.
    if (!force && co_await is_upload_still_referenced(state, rel))
        throw conflict("图片仍被笔记引用，如需强制删除请加 force=true");
    std::filesystem::path file = state.config.paths->upload_dir / rel;
    // The error code is dropped, so a file that is already gone does not keep its row from being
    // deleted.
    auto job = [file] {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    };
    co_await state.runtime.blocking(std::move(job));
    co_await state.pool.execute("DELETE FROM uploaded_images WHERE id = ? AND user_id = ?", path_image, caller);
}

}  // namespace pagelark::services
