#pragma once
// Restores a read package into the signed-in user's own library: mode
// "merge" adds what is missing, "copy" adds the missing notes as live notes
// in one new quarantine category, "replace" clears the library first and
// also restores the learning data and the settings. Every database change
// is one transaction; uploaded files are moved into place just before its
// commit and put back when it fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "services/backup/restore_reader.hpp"
#include "services/backup/restore_steps.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::backup {

inline constexpr std::string_view kUnknownRestoreMode = "未知恢复模式";
inline constexpr std::string_view kEbookChecksumMismatch = "Ebook backup checksum mismatch";
inline constexpr std::string_view kEbookMissing = "Backup is missing an ebook file";
inline constexpr std::string_view kQuarantinePrefix = "恢复检验 ";

struct RestoreAssetCounts {
    std::uint64_t restored = 0;
    std::uint64_t skipped = 0;
};
PAGELARK_RECORD(RestoreAssetCounts, restored, skipped)

// The answer of a restore; optional members only when set.
struct RestoreResult {
    std::uint64_t applied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t categories_created = 0;
    HabitRestoreCounts habits;
    std::string mode;
    std::optional<bool> replaced;
    std::optional<RestoreAssetCounts> assets;
    std::optional<std::string> quarantine_category;
};
PAGELARK_RECORD(RestoreResult, applied, skipped, categories_created, habits, mode, replaced, assets, quarantine_category)
PAGELARK_OMIT_EMPTY(RestoreResult, replaced, assets, quarantine_category)

// The package's categories by their integer "id" (a later one wins).
std::unordered_map<std::int64_t, const PyValue*> index_categories_by_id(const std::vector<PyValue>& categories);
// The trimmed "name" cut to 64 characters; empty for anything else.
std::string backup_category_name(const PyValue& category);

// Without zip bytes no asset file is restored and the result has no
// "assets". Throws AppError: 400 for a bad mode, e-book files or asset paths
// that cannot all be placed, 409 for asset paths that the user's folder
// blocks (nothing written then), the database and file errors otherwise
// (nothing of the database changed, the upload folder as it was). The waits
// for a package slot and the e-book files' turns end when `gone` is set
// (the client has left: nothing is restored) or past their bounds (503).
Task<RestoreResult> apply_backup_restore(AppState& state, const UserBackupPackage& package,
                                         std::optional<std::string_view> zip_bytes, std::string_view mode,
                                         CallerId caller, const Event* gone);

}  // namespace pagelark::services::backup
