#pragma once
// The attachment library's reports and clean-ups: the storage usage report,
// the orphan clean-up and the unused-image clean-up.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "services/attachments/user_files.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The usage report's query: the days a new file is spared, 0..365 (a
// number outside is the nearest end).
struct UsageQuery {
    std::int64_t grace_days = 7;
    static UsageQuery read(PyQuery& q);
};

// The orphan clean-up's body.
struct CleanupBody {
    bool dry_run = true;
    std::int64_t grace_days = 7;
    // A float that is not finite has a fraction, to this body's reader.
    static constexpr PyRules kRules{.finite_number = false};
    static CleanupBody read(PyFields& in);
};

// The unused-image clean-up's query: how old a file must be, in days; its
// issues are answered with their keys sorted.
struct ImagesCleanupQuery {
    std::int64_t days = 7;
    static constexpr PyRules kRules{.answer = IssueAnswer::sorted_list};
    static ImagesCleanupQuery read(PyQuery& q);
};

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

Task<AttachmentUsageOut> get_attachment_usage(Process& state, CallerId caller, UsageQuery query);
Task<OrphanCleanup> cleanup_orphan_attachments(Process& state, CallerId caller, CleanupBody body);

// A negative age is refused (400).
Task<ImagesCleanedOut> cleanup_unused_images(Process& state, CallerId caller, ImagesCleanupQuery query);

// The rows to move: unreferenced, on disk as regular files, old enough.
std::vector<UserFile> select_unused_images(const std::vector<db::UploadedImageRow>& rows, const UploadRefs& refs,
                                           const UploadRefs& versions, WallTime cutoff, WallTime now,
                                           const std::filesystem::path& upload_root);

}  // namespace pagelark::services
