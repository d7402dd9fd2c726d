// Reader fuzz target: both JSON readers must refuse or accept any bytes
// without crashing, and what the Python-dialect reader accepts must write
// and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/py_format.hpp"
#include "core/py_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const pagelark::PyJsonParse first = pagelark::parse_py_json(text);
    if (first.ok()) {
        const std::string compact = pagelark::py_json_text(first.value, pagelark::PyJsonStyle::Compact);
        const std::string spaced = pagelark::py_json_dumps(first.value);
        (void)pagelark::py_value_to_str(first.value);
        (void)pagelark::py_value_truthy(first.value);

        const pagelark::PyJsonParse again = pagelark::parse_py_json(compact);
        if (!again.ok()) std::abort();
        if (pagelark::py_json_text(again.value, pagelark::PyJsonStyle::Compact) != compact) std::abort();
        const pagelark::PyJsonParse spaced_again = pagelark::parse_py_json(spaced);
        if (!spaced_again.ok() || pagelark::py_json_dumps(spaced_again.value) != spaced) std::abort();
    } else if (first.error->pos > size) {
        std::abort();
    }

    const pagelark::PyValueParse ordered = pagelark::parse_py_value(text);
    if (!ordered.ok() && ordered.error->pos > size) std::abort();
    return 0;
}
