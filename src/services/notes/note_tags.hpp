#pragma once
// Tag lists: the one reader of tag texts, and the tag overview of a user's
// notes with their counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Splits at Unicode white space, "," and "，"; empty pieces and exact
// repeats are dropped; nothing else changes.
std::vector<std::string> parse_tag_list(std::string_view text);

struct NoteTagCount {
    std::int64_t count = 0;
    std::string name;
};
PAGELARK_RECORD(NoteTagCount, count, name)

struct NoteTagList {
    std::vector<NoteTagCount> items;
};
PAGELARK_RECORD(NoteTagList, items)

// The query of the tag list: what the tags should contain.
struct NoteTagsQuery {
    std::optional<std::string> q;
};
PAGELARK_RECORD(NoteTagsQuery, q)

// Most used first, then by bytes; `q` (trimmed, ASCII lower-cased) keeps the
// tags that contain it.
Task<NoteTagList> list_note_tags_query(Process& state, CallerId caller, NoteTagsQuery query);

}  // namespace pagelark::services
