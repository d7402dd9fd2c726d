#pragma once
// Files attached to notes: their rows in note_attachments, the links a
// note's text makes to them, upload, download, binding, and the delete
// that hands a file to the attachment trash.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "services/attachments/user_files.hpp"
#include "services/uploads/upload_files.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

inline constexpr std::size_t kMaxAttachmentPaths = 200;

// max(setting, 1) MiB, held at the 64-bit limit.
std::uint64_t attachment_limit_bytes(std::int64_t max_mb) noexcept;
// "附件不能超过 {}MB"
std::string attachment_too_large_message(std::uint64_t limit_bytes);

// users/{digits}/attachments/{name...} as a whole, without "..".
bool is_attachment_rel_path(std::string_view path);
// The distinct attachment paths a text links ("/uploads/users/..."), in
// order of first appearance, at most kMaxAttachmentPaths.
std::vector<std::string> collect_attachment_paths(std::string_view text);

// An attachment as answered.
// Declared in the order of the upload session's answer.
struct NoteAttachmentOut {
    std::int64_t id = 0;
    std::string url;
    std::string filename;
    std::string original_name;
    std::string ext;
    std::string mime_type;
    std::int64_t size = 0;
    std::optional<std::int64_t> note_id;
    std::optional<WallTime> created_at;
};
PAGELARK_RECORD(NoteAttachmentOut, id, url, filename, original_name, ext, mime_type, size, note_id, created_at)

NoteAttachmentOut note_attachment_out(const NoteAttachmentRow& row);

// Throws NotFound "附件不存在".
Task<NoteAttachmentRow> load_note_attachment(Process& state, AttachmentId attachment);
// The owner; otherwise the bound note's permission. Never throws for a refusal.
Task<bool> can_access_attachment(Process& state, const NoteAttachmentRow& row, CallerId caller,
                                 std::string_view permission);

struct AttachmentToStore {
    CallerId caller;
    std::optional<std::int64_t> note_id;
    std::string original_name;  // cleaned
    std::string ext;
};
// Moves the staged file to users/{uid}/attachments/{yyyy}/{mm}/att_{stamp}_{hex8}.{ext},
// inserts the row and reads it back. A failed insert takes the file away again.
Task<NoteAttachmentRow> store_note_attachment(Process& state, AttachmentToStore what, StagedFile& file);

// What the download sends; none when the caller may not see it or the file
// is not there (every case answers 404 alike).
struct AttachmentDownload {
    std::filesystem::path file;
    std::uint64_t size = 0;
    NoteAttachmentRow row;
};
Task<std::optional<AttachmentDownload>> open_note_attachment(Process& state, CallerId caller,
                                                             AttachmentId path_attachment);

// Moves the file to the owner's trash folder and swaps the live row for a
// trash row in one transaction. The answer: {rel_path, trashed: false} when
// there was no file to move, else also the trash row's id and retention.
struct AttachmentKept {
    std::string rel_path;
    bool trashed = false;
};
PAGELARK_RECORD(AttachmentKept, rel_path, trashed)

struct AttachmentTrashed {
    std::string rel_path;
    std::int64_t retention_days = 0;
    std::uint64_t trash_id = 0;
    bool trashed = true;
};
PAGELARK_RECORD(AttachmentTrashed, rel_path, retention_days, trash_id, trashed)
using AttachmentDeleted = std::variant<AttachmentKept, AttachmentTrashed>;
// After the route's rate limit.
Task<AttachmentDeleted> delete_note_attachment(Process& state, CallerId caller, AttachmentId path_attachment);

// The file's record, for a caller who may view it (404 otherwise).
Task<NoteAttachmentOut> get_note_attachment(Process& state, CallerId caller, AttachmentId attachment);

// The list route's query.
struct NoteAttachmentsQuery {
    std::int64_t note_id = 0;
};
PAGELARK_RECORD(NoteAttachmentsQuery, note_id)

// The note's files.
Task<std::vector<NoteAttachmentOut>> list_note_attachments(Process& state, CallerId caller,
                                                           NoteId note);

struct AttachmentsBound {
    std::uint64_t bound = 0;
    std::int64_t note_id = 0;
};
PAGELARK_RECORD(AttachmentsBound, bound, note_id)

struct BindIn {
    std::int64_t note_id = 0;
    std::optional<std::vector<std::string>> paths;
};
PAGELARK_RECORD(BindIn, note_id, paths)

// Binds the caller's unbound files to the body's note, after the route's
// rate limit; without `paths` those the note's text links.
Task<AttachmentsBound> bind_note_attachments(Process& state, CallerId caller, BindIn in);

}  // namespace pagelark::services
