/*
 * Hashes, counts and compares snapshot text, and cleans the metadata kept with it. Hash and diff
 * both work on normalize_snapshot_text, which drops a leading block of ">" lines and all white
 * space. SnapshotWordCounter follows the same rules over text that arrives in pieces, so its state
 * lasts from one feed to the next. snapshot_out joins a row's text, its count and its parsed
 * metadata into one answer.
 */
#include "services/snapshots/snapshot_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace {

std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        i += utf8::next_char(s, i, cp);
        out.push_back(cp);
    }
    return out;
}

struct MetaField {
    std::string_view key;
    std::size_t max_chars;  // 0: the integer field
};

constexpr MetaField kMetaFields[] = {
    {"title", 300}, {"author", 200},          {"site_name", 100}, {"mode", 16},
    {"selection_context", 600}, {"extractor", 32}, {"word_count", 0},
};

// from_chars takes no "+", so the sign is handled by hand. The minus is put back before parsing
// because the lowest 64-bit value has no positive counterpart. "+-5" fails at the digit test, and
// a number out of range gives none.
std::optional<std::int64_t> parse_signed_decimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::string digits = neg ? "-" + std::string(s) : std::string(s);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    // As a double this constant is 2^63, hence >=: casting 2^63 itself to int64 would be
    // undefined.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

namespace {

// Where the text goes on after its leading block of ">" lines.
std::size_t quote_block_end(std::string_view text) {
    // For ">a\n>b\nc" pos goes 0, 3, 6 and "c" remains. Text that ends inside a quote line counts
    // as quote to its end.
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == '>') {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return text.size();
        pos = nl + 1;
    }
    return pos;
}

}  // namespace

std::string strip_leading_quote_block(std::string_view text) {
    return std::string(utf8::trim(text.substr(quote_block_end(text))));
}

std::string normalize_snapshot_text(std::string_view text) {
    std::string stripped = strip_leading_quote_block(text);
    std::string out;
    out.reserve(stripped.size());
    for (std::size_t i = 0; i < stripped.size();) {
        char32_t cp;
        std::size_t n = utf8::next_char(stripped, i, cp);
        // Blanks between words go too, so text that was only wrapped or spaced differently hashes
        // and compares as equal.
        if (!utf8::is_white_space(cp)) out.append(stripped, i, n);
        i += n;
    }
    return out;
}

// With the pieces ">a" and "b\nc", the first ends in QuoteLine, the second skips past its newline,
// and only "c" is counted. next_char sees one piece at a time, so a piece must not end inside a
// character.
void SnapshotWordCounter::feed(std::string_view piece) {
    std::size_t i = 0;
    // The leading block of ">" lines, which may span pieces.
    while (state_ != State::Counting && i < piece.size()) {
        if (state_ == State::LineStart) {
            if (piece[i] != '>') {
                state_ = State::Counting;
                break;
            }
            state_ = State::QuoteLine;
            ++i;
        }
        std::size_t nl = piece.find('\n', i);
        if (nl == std::string_view::npos) return;
        i = nl + 1;
        state_ = State::LineStart;
    }
    while (i < piece.size()) {
        char32_t cp;
        i += utf8::next_char(piece, i, cp);
        if (!utf8::is_white_space(cp)) ++count_;
    }
}

// The result is a number of characters other than white space, not of words.
std::int64_t snapshot_word_count(std::string_view text) {
    SnapshotWordCounter counter;
    counter.feed(text);
    return counter.count();
}

std::string compute_snapshot_hash(std::string_view text) {
    // Keeps the first 32 hex digits, 128 bits, of the digest. A change to the normalising rules
    // changes the hash of texts it affects, so hashes kept from before would no longer match.
    return sha256_hex(normalize_snapshot_text(text)).substr(0, 32);
}

SnapshotDiffStats snapshot_diff_stats(std::string_view old_text, std::string_view new_text) {
    auto a = chars_of(normalize_snapshot_text(old_text));
    auto b = chars_of(normalize_snapshot_text(new_text));
    const std::size_t m = a.size(), n = b.size();
    // This return also covers two empty texts, for which m + n below would be 0.
    if (a == b) return {0, 0, 1.0};
    // Only the shared start and end count as kept, so whatever lies between two distant edits
    // counts as removed and added. "abcd" against "abXd" has p = 2 and s = 1: one removed, one
    // added, similarity 1 - 2/8 = 0.75.
    std::size_t p = 0;
    while (p < m && p < n && a[p] == b[p]) ++p;
    // The bounds m - p and n - p keep the suffix from reusing prefix characters: "aa" against
    // "aaa" has p = 2 and s = 0.
    std::size_t s = 0;
    while (s < m - p && s < n - p && a[m - 1 - s] == b[n - 1 - s]) ++s;
    std::size_t common = p + s;
    SnapshotDiffStats out;
    out.removed = m - common;
    out.added = n - common;
    double r = 1.0 - static_cast<double>(out.removed + out.added) / static_cast<double>(m + n);
    if (r < 0) r = 0;
    out.similarity = std::nearbyint(r * 10000.0) / 10000.0;  // default rounding: ties to even
    return out;
}

boost::json::object normalize_snapshot_meta(const PyValue* meta) {
    boost::json::object out;
    if (!meta || !meta->is_obj()) return out;
    for (const auto& field : kMetaFields) {
        const PyValue* v = meta->find(field.key);
        if (!v || v->is_null()) continue;
        if (const auto* s = v->if_str(); s && s->empty()) continue;
        if (field.max_chars > 0) {
            // Scalars are turned into text; lists and objects are skipped. Trimming precedes the
            // cut, so blanks at the edges do not use up the limit.
            std::string text;
            if (const auto* b = v->if_bool())
                text = *b ? "True" : "False";
            else if (v->is_int() || v->is_big() || v->is_float())
                text = py_json_text(*v, PyJsonStyle::Compact);
            else if (const auto* s = v->if_str())
                text = *s;
            else
                continue;
            out[field.key] = std::string(utf8::take_chars(utf8::trim(text), field.max_chars));
        } else {
            // A number beyond 64 bits is clamped to the nearest end, but a string beyond them, or
            // one that is not a plain decimal, leaves the field out.
            std::optional<std::int64_t> n;
            if (const auto* s = v->if_str())
                n = parse_signed_decimal(utf8::trim(*s));
            else if (const auto* i = v->if_int())
                n = *i;
            else if (const auto* big = v->if_big())
                n = !big->empty() && big->front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                                          : std::numeric_limits<std::int64_t>::max();
            else if (const auto* f = v->if_float())
                n = saturate(*f);
            else if (const auto* b = v->if_bool())
                n = *b ? 1 : 0;
            if (n) out[field.key] = *n;
        }
    }
    return out;
}

boost::json::object parse_meta_object(const std::optional<std::string>& text) {
    if (!text) return {};
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    // Malformed JSON and JSON that is not an object end like missing text, as an empty object,
    // which meta_or_null then answers as null.
    if (ec || !v.is_object()) return {};
    return std::move(v.as_object());
}

std::string meta_to_json_text(const boost::json::object& meta) {
    try {
        return json::write_sorted(boost::json::value(meta));
    } catch (const std::exception&) {
        return "{}";
    }
}

// Takes the count from the caller and does not read row.content, unlike snapshot_version_out,
// which counts the text itself.
SnapshotVersionOut snapshot_version_entry(const db::SourceSnapshotRow& row, std::int64_t word_count) {
    return {row.content_hash, row.created_at, row.id, row.is_current, row.version, word_count};
}

SnapshotVersionOut snapshot_version_out(const db::SourceSnapshotRow& row) {
    return snapshot_version_entry(row, snapshot_word_count(row.content));
}

boost::json::value meta_or_null(const std::optional<std::string>& text) {
    auto meta = parse_meta_object(text);
    return meta.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(meta));
}

SnapshotOut snapshot_out(const db::SourceSnapshotRow& row) {
    return SnapshotOut{snapshot_version_out(row), row.content, meta_or_null(row.meta), row.note_id, row.url};
}

}  // namespace pagelark::services
