#pragma once
// The full export: every note, category, share link, setting, data section
// and uploaded file of one user as a zip archive built in a temporary file.
// One export of a user at a time and a few in all (each holds its slot until
// its archive is sent), and no archive past kMaxExportBytes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/clock.hpp"
#include "core/gates.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "http/response.hpp"
#include "services/backup/package_sections.hpp"
#include "services/backup/package_writer.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::full_export {

// What one archive may hold: the note texts and uploaded files before
// packing, and the archive itself.
inline constexpr std::uint64_t kMaxExportBytes = 1'073'741'824;
inline constexpr std::string_view kExportTooLarge = "导出内容过大（上限 1GB），请清理附件后重试";
inline constexpr std::string_view kExportRunning = "已有一份导出正在进行，请等待完成后再试";
inline constexpr std::string_view kExportsBusy = "导出服务繁忙，请稍后重试";

struct ShareRow {
    std::string token;
    std::int64_t note_id = 0;
    std::int64_t is_public = 0;
    std::int64_t view_count = 0;
    std::int64_t like_count = 0;
    std::optional<db::DateTime> created_at;
};
PAGELARK_RECORD(ShareRow, token, note_id, is_public, view_count, like_count, created_at)

// The user's export slot, or 429 kExportRunning while the user has one,
// 503 kExportsBusy while every slot is taken.
KeyedSlotGate::Lease take_export_slot(AppState& state, CallerId caller);

// Reads every note in pages of one snapshot and deflates each page on the
// blocking pool as it arrives, so the texts are never held all at once;
// the archive is then written from the deflated members (byte for byte
// what compressing at the close would give). 400 kExportTooLarge past
// max_bytes (checked before the notes are read, and again on the rendered
// texts and files); any other failure is an Internal error.
Task<backup::PackageFile> export_all_user_data(Process& state, const db::UserRow& user,
                                               std::uint64_t max_bytes = kMaxExportBytes);

// "pagelark-export-<user id>-<%Y%m%d-%H%M%S>.zip" for the +08:00 wall time.
std::string export_file_name(CallerId caller, WallTime now);

// The caller's archive, ready to send: its body holds the export's slot,
// and the state, until the archive has been sent. The archive's
// folder is gone already: the body reads the open file.
struct ExportDownload {
    std::shared_ptr<http::BodyStream> body;
    std::uint64_t size = 0;
    std::string file_name;
};
Task<ExportDownload> download_all_user_data(std::shared_ptr<AppState> state, CallerId caller, const db::UserRow& user);

}  // namespace pagelark::services::full_export
