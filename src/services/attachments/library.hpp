#pragma once
// The attachment library's reports and clean-ups: the storage usage report,
// the orphan clean-up and the unused-image clean-up.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "http/headers.hpp"
#include "services/attachments/int_params.hpp"
#include "services/attachments/user_files.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct CleanupBody {
    bool dry_run = true;
    std::int64_t grace_days = 7;
};

// Throws RejectResponse (422 list, or the body reader's own refusals).
CleanupBody validate_cleanup_body(const http::Headers& headers, std::string_view body);

// Whole days from `from` to `now`, rounded down; 0 when `from` is later.
std::int64_t age_days(WallTime from, WallTime now);

// ---- the answers ----

struct UsageCount {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    void add(std::int64_t size) {
        ++count;
        bytes += size;
    }
};
PAGELARK_RECORD(UsageCount, count, bytes)

struct TypeUsageOut {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    UsageCount in_use, version_only, orphan;
};
PAGELARK_RECORD(TypeUsageOut, count, bytes, in_use, version_only, orphan)

// One member per kind, in kKinds order.
struct UsageTypesOut {
    TypeUsageOut image, audio, model, ebook, file;
};
PAGELARK_RECORD(UsageTypesOut, image, audio, model, ebook, file)

struct UsageTotalsOut {
    std::int64_t bytes = 0;
    std::int64_t in_use_bytes = 0;
    std::int64_t version_only_bytes = 0;
    std::int64_t orphan_bytes = 0;
};
PAGELARK_RECORD(UsageTotalsOut, bytes, in_use_bytes, version_only_bytes, orphan_bytes)

struct LibraryFileOut {
    std::string kind;
    std::string name;
    std::string rel;
    std::int64_t size = 0;
};
PAGELARK_RECORD(LibraryFileOut, kind, name, rel, size)

// A file that no live note uses, with who last named it.
struct UnusedFileOut {
    std::string kind;
    std::string name;
    std::string rel;
    std::int64_t size = 0;
    std::int64_t age_days = 0;
    bool within_grace = false;
    std::vector<std::string> referenced_by;
};
PAGELARK_RECORD(UnusedFileOut, kind, name, rel, size, age_days, within_grace, referenced_by)

struct UsageTopNoteOut {
    std::int64_t id = 0;
    std::string title;
    std::int64_t attachments = 0;
    std::int64_t bytes = 0;
};
PAGELARK_RECORD(UsageTopNoteOut, id, title, attachments, bytes)

struct AttachmentUsageOut {
    std::int64_t user_id = 0;
    std::int64_t grace_days = 0;
    std::int64_t retention_days = 0;
    UsageTotalsOut totals;
    UsageTypesOut types;
    std::vector<UnusedFileOut> orphans;
    std::int64_t orphans_total = 0;
    std::vector<UnusedFileOut> version_refs;
    std::int64_t version_refs_total = 0;
    std::vector<UsageTopNoteOut> top_notes;
    UsageCount trash;
};
PAGELARK_RECORD(AttachmentUsageOut, user_id, grace_days, retention_days, totals, types, orphans, orphans_total, version_refs,
                version_refs_total, top_notes, trash)

struct OrphanCleanupPreview {
    bool dry_run = true;
    std::vector<LibraryFileOut> candidates;
    std::int64_t candidate_count = 0;
    std::int64_t candidate_bytes = 0;
    std::int64_t skipped_recent = 0;
    std::int64_t live_bytes_before = 0;
    std::int64_t live_bytes_after = 0;
};
PAGELARK_RECORD(OrphanCleanupPreview, dry_run, candidates, candidate_count, candidate_bytes, skipped_recent, live_bytes_before,
                live_bytes_after)

struct OrphanCleanupDone {
    bool dry_run = false;
    std::vector<LibraryFileOut> moved;
    std::int64_t moved_count = 0;
    std::int64_t freed_bytes = 0;
    std::int64_t skipped_recent = 0;
    std::int64_t live_bytes_before = 0;
    std::int64_t live_bytes_after = 0;
    std::int64_t retention_days = 0;
};
PAGELARK_RECORD(OrphanCleanupDone, dry_run, moved, moved_count, freed_bytes, skipped_recent, live_bytes_before,
                live_bytes_after, retention_days)

struct ImagesCleanedOut {
    std::string message;
    std::vector<std::string> files;
};
PAGELARK_RECORD(ImagesCleanedOut, message, files)

// A dry run lists what a clean-up would move; the clean-up what it moved.
using OrphanCleanup = std::variant<OrphanCleanupPreview, OrphanCleanupDone>;

Task<AttachmentUsageOut> get_attachment_usage(Process& state, CallerId caller, std::int64_t grace_days);
Task<OrphanCleanup> cleanup_orphan_attachments(Process& state, CallerId caller, CleanupBody body);

// `days` already checked to be at least 0.
Task<ImagesCleanedOut> cleanup_unused_images(Process& state, CallerId caller, std::int64_t days);

// The rows to move: unreferenced, on disk as regular files, old enough.
std::vector<UserFile> select_unused_images(const std::vector<db::UploadedImageRow>& rows, const UploadRefs& refs,
                                           const UploadRefs& versions, WallTime cutoff, WallTime now,
                                           const std::filesystem::path& upload_root);

struct DaysIssue {
    std::string input;
    std::vector<std::string> loc{"query", "days"};
    std::string msg = "Input should be a valid integer, unable to parse string as an integer";
    std::string type = "int_parsing";
};
PAGELARK_RECORD(DaysIssue, input, loc, msg, type)

}  // namespace pagelark::services
