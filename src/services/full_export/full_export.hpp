#pragma once
// The full export: every note, category, share link, setting, data section
// and uploaded file of one user as a zip archive built in a temporary file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/backup/package_sections.hpp"
#include "services/backup/package_writer.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::full_export {

struct ShareRow {
    std::string token;
    std::int64_t note_id = 0;
    std::int64_t is_public = 0;
    std::int64_t view_count = 0;
    std::int64_t like_count = 0;
    std::optional<db::DateTime> created_at;
    static ShareRow from_row(const db::Row& r);
};

struct ExportUser {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
    std::optional<std::string> email;
    std::optional<std::string> bio;
    std::int32_t points = 0;
    std::optional<std::string> created_at;  // "%Y-%m-%dT%H:%M:%S"
};

struct FullExportInput {
    std::vector<db::NoteRow> notes;  // ascending id, live and trashed
    std::vector<backup::CategoryRow> categories;
    std::unordered_map<std::int64_t, std::vector<std::string>> category_names;  // by note id
    std::optional<std::string> settings;
    std::vector<ShareRow> shares;
    backup::DataSectionExport sections;
    ExportUser user;
    std::filesystem::path upload_dir;
    std::filesystem::path work_dir;  // empty: the system temp folder
    const Clock* clock = nullptr;    // for "exported_at"; null: the system clock
};

// Reads everything of the user the archive holds (one read snapshot).
Task<FullExportInput> read_full_export(AppState& state, const db::UserRow& user);

// Blocking. The finished archive on disk, or the failure text.
std::variant<backup::PackageFile, std::string> write_export_zip(FullExportInput input);

// Reads, builds the archive on the blocking pool and returns it; any failure
// is an Internal error.
Task<backup::PackageFile> export_all_user_data(AppState& state, const db::UserRow& user);

// "pagelark-export-<user id>-<%Y%m%d-%H%M%S>.zip" for the +08:00 wall time.
std::string export_file_name(std::int64_t user_id, WallTime now);

}  // namespace pagelark::services::full_export
