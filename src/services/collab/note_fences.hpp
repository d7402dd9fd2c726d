#pragma once
// The "flowchart" blocks of note content: their record types, and the
// canonical JSON text and fingerprint that tell co-edited documents apart.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace pagelark::services {

// One recorded "flowchart" block; offsets are bytes into the UTF-8 content.
struct NoteFence {
    std::string info;
    std::optional<std::string> doc_id;
    std::size_t index = 0;
    std::size_t fence_start = 0;
    std::size_t body_start = 0;
    std::size_t body_end = 0;
    std::size_t ticks = 0;
};

struct FenceReplacement {
    std::string content;
    NoteFence fence;
};

struct FenceReplaceError {
    enum class Kind { TooLarge, NotFound };
    Kind kind = Kind::NotFound;
    std::size_t chars = 0;  // the refused body's character count, for TooLarge
};

// Appends the canonical text: no whitespace, object members sorted by key
// bytes, integers and floats kept apart (1 vs 1.0).
void write_canonical_json(const boost::json::value& value, std::string& out);

// Lowercase hex SHA-1 of the canonical text (40 characters). Never fails.
std::string compute_doc_fingerprint(const boost::json::value& doc);

// The "flowchart" blocks of the content in order of appearance. A block
// that is never closed ends the scan. Never fails.
std::vector<NoteFence> parse_note_fences(std::string_view content);

// Blocks whose body, trimmed, is not longer than this many characters may
// be written back.
inline constexpr std::size_t kFenceBodyMaxChars = 716'800;

// Puts new_body (without its final line break) into the first block whose
// document id equals doc_id, else (with allow_index) the block at that
// position; keeps the block's line ending. TooLarge is tested first.
std::variant<FenceReplacement, FenceReplaceError> replace_fence_in_content(
    std::string_view content, const std::optional<std::string>& doc_id, bool allow_index, std::size_t index,
    std::string_view new_body);

}  // namespace pagelark::services
