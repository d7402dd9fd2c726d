// Query strings: the pair reader, the URL decoders and the note list's typed
// query reader (whose only refusal is its 400 answer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/query.hpp"
#include "http/response.hpp"
#include "services/notes/note_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark;
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    (void)parse_query_pairs(query);
    (void)parse_query_pairs(std::nullopt);
    if (percent_decode(query).size() > query.size()) std::abort();
    (void)decode_url_component(query);
    try {
        (void)services::parse_note_list_query(query);
        (void)services::query_text_param(query, "q");
    } catch (const http::RejectResponse& r) {
        if (r.response.status != 400) std::abort();
    }
    return 0;
}
