// Query strings: the pair readers, the URL decoders, the one-field reader and
// the note list's typed query reader (whose only refusal is QueryStringError,
// the router's 400).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/query.hpp"
#include "services/notes/note_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark;
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    (void)parse_query_pairs(query);
    (void)parse_query_pairs(std::nullopt);
    (void)query_pairs_in_order(query);
    if (percent_decode(query).size() > query.size()) std::abort();
    (void)decode_url_component(query);
    try {
        (void)read_query<services::NoteListQuery>(query);
    } catch (const QueryStringError&) {
    }
    try {
        if (auto q = query_single_value(query, "q")) {
            try {
                (void)parse_query_i64(*q);
            } catch (const QueryStringError&) {
            }
            (void)parse_query_bool(*q);
        }
    } catch (const QueryStringError&) {
    }
    return 0;
}
