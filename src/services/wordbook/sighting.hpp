#pragma once
// A sighting of a word in a note (a row of vocab_occurrences), as stored and
// as answered.
#include <cstdint>
#include <optional>
#include <string>

#include "core/record_fields.hpp"
#include "core/time.hpp"

namespace pagelark::services::wordbook {

struct Sighting {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title;
    std::optional<std::int32_t> page;
    std::optional<std::string> quote, prefix, suffix;
    std::optional<std::int32_t> start_offset;
    std::optional<std::string> sentence;
    std::optional<WallTime> created_at;
};
PAGELARK_RECORD(Sighting, id, note_id, note_title, page, quote, prefix, suffix, start_offset, sentence, created_at)

}  // namespace pagelark::services::wordbook
