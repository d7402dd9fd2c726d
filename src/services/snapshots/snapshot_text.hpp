#pragma once
// The rules every writer and reader of note source snapshots shares: the
// comparison form of a snapshot text, its content hash, the change figures
// between two texts, the stored meta object and the answered forms of a row.
// Pure functions; none of them fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "db/models.hpp"

namespace pagelark::services {

struct SnapshotDiffStats {
    std::uint64_t removed = 0;
    std::uint64_t added = 0;
    double similarity = 1.0;
};

// Drops the block of ">" lines at the very start, then trims white space.
std::string strip_leading_quote_block(std::string_view text);
// strip_leading_quote_block without any White_Space character left.
std::string normalize_snapshot_text(std::string_view text);
// Characters of the normalised text (the "word_count" of the JSON forms).
std::int64_t snapshot_word_count(std::string_view text);
// snapshot_word_count of a text read in pieces, each ending on a character
// boundary, so a long text never has to be held whole.
class SnapshotWordCounter {
public:
    void feed(std::string_view piece);
    std::int64_t count() const { return count_; }

private:
    enum class State : std::uint8_t { LineStart, QuoteLine, Counting };
    State state_ = State::LineStart;
    std::int64_t count_ = 0;
};
// First 32 hex digits of the SHA-256 of the normalised text.
std::string compute_snapshot_hash(std::string_view text);
// Common prefix and suffix of the normalised texts; no full difference.
SnapshotDiffStats snapshot_diff_stats(std::string_view old_text, std::string_view new_text);

// Only the known meta fields of the client's value, cut to their limits.
boost::json::object normalize_snapshot_meta(const PyValue* meta);
// The stored meta text as an object; empty when absent or unusable.
boost::json::object parse_meta_object(const std::optional<std::string>& text);
// Compact, keys in byte order.
std::string meta_to_json_text(const boost::json::object& meta);

// A version as listed (keys sorted: answer_json).
struct SnapshotVersionOut {
    std::string content_hash;
    db::OptTime created_at;
    std::int64_t id = 0;
    bool is_current = false;
    std::int32_t version = 0;
    std::int64_t word_count = 0;
};
PAGELARK_RECORD(SnapshotVersionOut, content_hash, created_at, id, is_current, version, word_count)

// A snapshot with its text. The meta is the stored object as stored (null
// when empty): older rows may hold members the checks no longer write.
struct SnapshotOut : SnapshotVersionOut {
    std::string content;
    boost::json::value meta;
    std::int64_t note_id = 0;
    std::string url;
};
PAGELARK_DERIVED_RECORD(SnapshotOut, SnapshotVersionOut, content, meta, note_id, url)

// The stored meta as answered: the object, or null when empty.
boost::json::value meta_or_null(const std::optional<std::string>& text);

SnapshotOut snapshot_out(const db::SourceSnapshotRow& row);
SnapshotVersionOut snapshot_version_out(const db::SourceSnapshotRow& row);
// The version-list entry without the text held (word count given).
SnapshotVersionOut snapshot_version_entry(const db::SourceSnapshotRow& row, std::int64_t word_count);

}  // namespace pagelark::services
