#pragma once
// The notes area's settings.
#include <cstdint>

namespace pagelark {

struct NoteSettings {
    // NOTE_WRITE_WAIT_SECS: how long a write of a note may wait for its turn
    // and, together with it, for the row locks of its tries (seconds,
    // 1..3600); one that would wait longer is refused with 503.
    std::uint64_t note_write_wait_secs = 15;
};

}  // namespace pagelark
