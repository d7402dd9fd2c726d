#pragma once
// The attachment area's settings: trash retention and the note upload cap.
#include <cstdint>

namespace pagelark {

struct AttachmentSettings {
    std::int64_t diagram_trash_retention_days = 30;
    std::int64_t attachment_trash_retention_days = 30;
    std::int64_t note_attachment_max_mb = 100;
};

}  // namespace pagelark
