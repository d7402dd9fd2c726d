// Note list cursors: any text is refused or read; a read cursor written again
// reads back to the same position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/models.hpp"
#include "services/notes/note_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cursor = services::decode_note_cursor(text);
    if (!cursor) return 0;
    db::NoteRow row;
    row.id = cursor->id;
    row.is_pinned = cursor->pinned;
    row.updated_at = cursor->updated_at;
    auto again = services::decode_note_cursor(services::encode_note_cursor(row));
    if (!again || again->id != cursor->id || again->pinned != cursor->pinned) std::abort();
    return 0;
}
