// Note files of backup packages: the reader must never fail on any text, and
// what it reads must keep its documented limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "services/backup/package_note.hpp"
#include "services/backup/yaml_value.hpp"

// Text that is no readable note still goes through the value reader and the quoting check, as
// those run outside the if.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark;
    using namespace pagelark::services::backup;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto note = parse_note_markdown(text, "notes/x.md");
    if (note) {
        // Lengths are counted in characters, not bytes, so 200 three-byte characters, 600 bytes in
        // all, still fit a title.
        if (note->title.empty() || utf8::char_count(note->title) > 200) std::abort();
        if (utf8::char_count(note->tags) > 255 || note->categories.size() > 10) std::abort();
        if (note->importance < 0 || note->importance > 3) std::abort();
        if (note->icon && utf8::char_count(*note->icon) > 32) std::abort();
        if (note->properties && !note->properties->is_obj()) std::abort();
    }
    auto value = parse_front_matter_value(utf8::trim(text, true));
    (void)services::render_json_as_yaml_value(value);
    (void)services::json_value_as_datetime(&value);
    // Quoting must lose nothing: the raw input, with any quotes, line breaks or odd bytes, has to
    // come back unchanged.
    if (unquote_front_matter_text(quote_front_matter_text(text)) != text) std::abort();
    return 0;
}
