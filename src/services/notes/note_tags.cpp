/*
 * Splits a note's stored tag text into distinct tags and lists the tags in use across a caller's
 * notes with their counts. The listing reads the tag text of undeleted notes of the owners
 * note_owner_ids gives, runs each through the same splitter, tallies in memory, then filters and
 * sorts. Nothing is written, so no note's turn or lock is involved.
 */
#include "services/notes/note_tags.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_listing.hpp"

namespace pagelark::services {
namespace {

// Length in bytes of a separator starting at s[i], or 0.
std::size_t separator_len(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == ',' || b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    auto rest = s.substr(i);
    auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (b == 0xE1 && starts("\xE1\x9A\x80")) return 3;  // U+1680
    // The text may end inside a character, so the length is checked before rest[1] and rest[2] are
    // read; the substr comparisons clamp by themselves.
    if (b == 0xE2 && rest.size() >= 3 && static_cast<unsigned char>(rest[1]) == 0x80) {
        auto c = static_cast<unsigned char>(rest[2]);  // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (starts("\xE2\x81\x9F")) return 3;  // U+205F
    if (starts("\xE3\x80\x80")) return 3;  // U+3000
    if (starts("\xEF\xBC\x8C")) return 3;  // U+FF0C
    return 0;
}

}  // namespace

std::vector<std::string> parse_tag_list(std::string_view text) {
    std::vector<std::string> out;
    // Holds views into text, not into out, whose strings may move as it grows.
    std::unordered_set<std::string_view> seen;
    std::size_t start = 0, i = 0;
    auto flush = [&](std::size_t end) {
        // Adjacent separators give no empty tag: in "a, b" the comma flushes "a" and sets start to
        // 2, where the space then finds end equal to start.
        if (end > start) {
            std::string_view piece = text.substr(start, end - start);
            // Duplicates are compared byte by byte, so "Work" and "work" both stay, in order of
            // first appearance.
            if (seen.insert(piece).second) out.emplace_back(piece);
        }
    };
    while (i < text.size()) {
        std::size_t n = separator_len(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        flush(i);
        i += n;
        start = i;
    }
    flush(text.size());
    return out;
}

Task<NoteTagList> list_note_tags_query(Process& state, CallerId caller, NoteTagsQuery query) {
    auto owners = co_await note_owner_ids(state, caller);
    std::string sql =
        "SELECT tags FROM notes WHERE deleted_at IS NULL AND tags IS NOT NULL AND tags != '' AND user_id IN (" +
        db::placeholders(owners.size()) + ")";
    auto rows = co_await state.pool.fetch_all<std::string>(sql, db::Params(owners.begin(), owners.end()));
    std::unordered_map<std::string, std::int64_t> counts;
    // A tag repeated within one note counts once, since parse_tag_list has dropped the repeats:
    // each count is a number of notes.
    for (const auto& tags : rows)
        for (auto& t : parse_tag_list(tags)) ++counts[std::move(t)];

    std::string needle;
    if (query.q) needle = utf8::to_lower_ascii(utf8::trim(*query.q));
    std::vector<std::pair<std::string, std::int64_t>> kept;
    for (auto& [name, count] : counts) {
        if (!needle.empty() && utf8::to_lower_ascii(name).find(needle) == std::string::npos) continue;
        kept.emplace_back(name, count);
    }
    // The map has no fixed order; names are unique, so breaking ties by name makes the result
    // repeatable: b 3, a 3, c 5 becomes c, a, b.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    NoteTagList out;
    out.items.reserve(kept.size());
    for (auto& [name, count] : kept) out.items.push_back({count, std::move(name)});
    co_return out;
}

}  // namespace pagelark::services
