/*
 * Ties "/uploads/..." URLs to files below the upload directory and to their uploaded_images rows.
 * A URL is cut down to a relative path, and that path can be looked for in the tables that may
 * mention it. Removal makes no such search itself, so a caller has to ask
 * is_upload_still_referenced first. The image lookups and the insert are single statements and
 * share no state with the rest.
 */
#include "services/uploads/upload_refs.hpp"

#include <array>
#include <filesystem>
#include <regex>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"

namespace pagelark::services {
namespace {

// The path starts with a letter, digit or underscore and ends at the first character outside the
// class: "/uploads/users/7/a.png?v=2" gives "users/7/a.png". Dots and slashes may follow, so a
// ".." segment can match too, and check_safe_relative_path has to judge the result.
const std::regex& upload_path_regex() {
    static const std::regex re(R"(/uploads/([A-Za-z0-9_][A-Za-z0-9_./\-]*))");
    return re;
}

// `twice` marks a statement with two placeholders, to which the same pattern must be bound twice.
struct RefQuery {
    std::string_view sql;
    bool twice;
};

// Four backslashes in the source are two in the SQL text, which its literal reads as the one that
// LIKE escapes with. A new column that can hold an upload URL needs an entry here, or its files
// count as unreferenced.
constexpr std::array<RefQuery, 6> kRefQueries{{
    {"SELECT id FROM notes WHERE content LIKE ? ESCAPE '\\\\' OR cover_url LIKE ? ESCAPE '\\\\' LIMIT 1", true},
    {"SELECT id FROM categories WHERE cover_url LIKE ? ESCAPE '\\\\' LIMIT 1", false},
    {"SELECT id FROM users WHERE avatar_url LIKE ? ESCAPE '\\\\' LIMIT 1", false},
    {"SELECT id FROM feedbacks WHERE content LIKE ? ESCAPE '\\\\' OR image_urls LIKE ? ESCAPE '\\\\' LIMIT 1", true},
    {"SELECT user_id FROM user_settings WHERE settings LIKE ? ESCAPE '\\\\' LIMIT 1", false},
    {"SELECT id FROM skins WHERE config LIKE ? ESCAPE '\\\\' LIMIT 1", false},
}};

}  // namespace

std::optional<std::string> check_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return std::nullopt;
    for (std::string_view seg : utf8::split(path, '/'))
        if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    return std::string(path);
}

std::optional<std::string> extract_upload_rel_path(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    std::smatch m;
    if (!std::regex_search(*url, m, upload_path_regex())) return std::nullopt;
    return m[1].str();
}

Task<bool> is_upload_still_referenced(Process& state, std::string rel_path) {
    // The open end also matches longer paths that begin with this one, which errs towards keeping
    // the file.
    std::string pattern = "%/uploads/" + db::escape_like_pattern(rel_path) + "%";
    for (const auto& q : kRefQueries) {
        try {
            std::optional<db::Row> hit;
            if (q.twice)
                hit = co_await state.pool.fetch_optional(q.sql, pattern, pattern);
            else
                hit = co_await state.pool.fetch_optional(q.sql, pattern);
            if (hit) co_return true;
        } catch (const std::exception& e) {
            log::get("pagelark_backend::services::upload_refs")
                .warn("upload reference check failed, keeping {}: {}", rel_path, e.what());
            co_return true;
        }
    }
    co_return false;
}

Task<void> remove_upload_file(Process& state, std::string rel_path) {
    if (!check_safe_relative_path(rel_path)) co_return;
    std::filesystem::path file = state.config.paths->upload_dir / rel_path;
    auto job = [file] {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    };
    co_await state.runtime.blocking(std::move(job));
    // `filename` is compared as well, for rows whose `path` does not hold the relative path. One
    // call deletes at most one row.
    co_await state.pool.execute("DELETE FROM uploaded_images WHERE path = ? OR filename = ? LIMIT 1", rel_path,
                                rel_path);
}

Task<std::optional<db::UploadedImageRow>> find_uploaded_image(Process& state, CallerId caller,
                                                              std::string_view purpose,
                                                              const std::string& content_hash) {
    co_return co_await state.pool.fetch_optional<db::UploadedImageRow>(
        "SELECT id, user_id, filename, path, purpose, original_name, mime_type, content_hash, size, width, height, "
        "created_at FROM uploaded_images WHERE content_hash = ? AND user_id = ? AND purpose = ? LIMIT 1",
        content_hash, caller, purpose);
}

Task<std::optional<db::UploadedImageRow>> find_avatar_upload(Process& state, CallerId caller,
                                                             const std::string& content_hash) {
    co_return co_await find_uploaded_image(state, caller, "avatar", content_hash);
}

Task<std::int64_t> insert_uploaded_image(Process& state, const NewUploadedImage& image) {
    auto r = co_await state.pool.execute(
        "INSERT INTO uploaded_images (user_id, filename, path, purpose, original_name, mime_type, size, width, "
        "height, content_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
        image.caller, image.filename, image.path, image.purpose, image.original_name, image.mime_type, image.size,
        image.width, image.height, image.content_hash);
    co_return static_cast<std::int64_t>(r.last_insert_id);
}

}  // namespace pagelark::services
