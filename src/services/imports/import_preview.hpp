#pragma once
// The preview: parse an uploaded file, mark conflicts, stage the drafts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/imports/import_readers.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::imports {

inline constexpr std::uint64_t kImportFileMaxBytes = 209'715'200;

struct PreviewUpload {
    std::filesystem::path file;  // the upload as spooled to disk
    std::uint64_t size = 0;
    std::string filename, source = "auto", root_category;
};

// <data dir>/imports/incoming: uploads spooled as "<random>.part" while a
// preview reads them.
std::filesystem::path import_incoming_dir(const std::filesystem::path& data_dir);

struct ImportPreviewCategory {
    std::vector<std::string> path;
    std::int64_t notes = 0;
    bool exists = false;
};
PAGELARK_RECORD(ImportPreviewCategory, path, notes, exists)

struct ImportPreviewNote {
    std::string title;
    std::vector<std::string> path;
    std::string tags;
    std::uint64_t chars = 0;
    bool conflict = false;
    bool truncated = false;
};
PAGELARK_RECORD(ImportPreviewNote, title, path, tags, chars, conflict, truncated)

// The drafts are staged under the token; the answer lists the first 500
// notes and 20 warnings.
struct ImportPreview {
    std::string token;
    std::string source;
    std::int64_t notes_total = 0;
    std::int64_t conflict_total = 0;
    std::int64_t truncated_total = 0;
    std::int64_t categories_total = 0;
    std::vector<ImportPreviewCategory> categories;
    std::vector<ImportPreviewNote> notes;
    bool notes_list_truncated = false;
    std::vector<std::string> warnings;
};
PAGELARK_RECORD(ImportPreview, token, source, notes_total, conflict_total, truncated_total, categories_total,
                categories, notes, notes_list_truncated, warnings)

// AppError for refusals. The parse waits its turn until `gone` (the client
// has left: nothing is parsed) or the imports' wait passes (503).
Task<ImportPreview> parse_import_upload(AppState& state, CallerId caller, PreviewUpload upload,
                                      const Event* gone, ImportLimits limits = {});

}  // namespace pagelark::services::imports
