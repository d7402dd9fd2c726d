#pragma once
// The preview: parse an uploaded file, mark conflicts, stage the drafts.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/ids.hpp"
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

// The compact JSON of the preview answer; AppError for refusals. The parse
// waits its turn until `gone` (the client has left: nothing is parsed) or
// the imports' wait passes (503).
Task<std::string> parse_import_upload(AppState& state, CallerId caller, PreviewUpload upload,
                                      const Event* gone, ImportLimits limits = {});

}  // namespace pagelark::services::imports
