/*
 * Keeps the captured source texts of a note as a chain of versions, one row per version, and
 * answers saves, reads, lists and comparisons from it. Reading, listing and comparing check on the
 * pool that the caller owns the note, while a save makes that check inside its transaction by
 * locking the note's row. The content hash decides what a save does: when it equals the current
 * row's, that row's meta is refreshed; otherwise the current row is demoted and a new one
 * inserted. Looking up the current row takes an executor, so it serves both the pool and a
 * transaction.
 */
#include "services/snapshots/snapshots.hpp"

#include <algorithm>
#include <optional>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/snapshots/snapshot_text.hpp"

namespace pagelark::services {
namespace {

// Ends in a space because every caller appends its WHERE clause directly.
constexpr std::string_view kColumns =
    "SELECT id, note_id, url, content, meta, content_hash, version, is_current, created_at FROM note_source_snapshots ";

// The version list reads each stored text in pieces of this many bytes
// from the row the client holds.
constexpr std::size_t kPieceBytes = 65'536;

AppError no_snapshot() { return not_found("该笔记还没有来源快照"); }

void check_content_length(std::string_view content) {
    // Counts characters, not bytes, so Chinese text gets the same room as ASCII; exactly 300000
    // still passes.
    if (utf8::char_count(content) > kSnapshotContentMaxChars) throw unprocessable("content 不能超过 300000 字符");
}

// The body's own checks, in the order they are answered.
void check_save(const SnapshotSaveIn& in) {
    auto url_chars = utf8::char_count(in.url);
    if (url_chars < 1 || url_chars > 2000) throw unprocessable("url 长度需在 1~2000 之间");
    auto lower = utf8::to_lower_ascii(in.url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) throw unprocessable("url 只支持 http/https 协议");
    check_content_length(in.content);
    if (in.meta && !in.meta->is_obj()) throw unprocessable("meta 必须是对象");
}

std::string format_minutes(WallTime t) {
    auto s = format_datetime(t);  // "%Y-%m-%dT%H:%M:%S"
    // Index 10 is the "T" between date and time. The first 16 characters are the date (10), the
    // space and hh:mm (5), so the seconds fall away.
    s[10] = ' ';
    return s.substr(0, 16);
}

// True, a non-empty text or a non-zero number replaces a stored value.
bool meta_value_counts(const boost::json::value& v) {
    if (v.is_bool()) return v.as_bool();
    if (v.is_string()) return !v.as_string().empty();
    if (v.is_int64()) return v.as_int64() != 0;
    if (v.is_uint64()) return v.as_uint64() != 0;
    if (v.is_double()) return v.as_double() != 0.0;
    // Null, arrays and objects end here, so on a merge they leave the stored value alone.
    return false;
}

// Feeds whole characters only: a character cut by a piece's end waits in
// `carry` for the next piece (or is fed as it is at the end of the text).
void feed_whole_chars(SnapshotWordCounter& counter, std::string& carry, std::string_view piece) {
    // Declared outside the branch because `piece` may view it until the end of the function.
    std::string joined;
    if (!carry.empty()) {
        joined = std::move(carry) + std::string(piece);
        piece = joined;
    }
    carry.clear();
    std::size_t cut = piece.size();
    // Three bytes back are enough: a cut character lacks at least one of its at most four bytes.
    // With E4 B8 at the end, back = 1 sees a continuation byte, back = 2 sees a lead byte of
    // length 3, and 3 > 2 moves the cut before E4.
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        const auto b = static_cast<unsigned char>(piece[piece.size() - back]);
        if (b < 0x80) break;
        if (b < 0xC0) continue;
        const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (length > back) cut = piece.size() - back;
        break;
    }
    counter.feed(piece.substr(0, cut));
    carry.assign(piece.substr(cut));
}

}  // namespace

Task<void> ensure_note_owned(db::Executor& db, CallerId caller, NoteId note) {
    // A missing note, a deleted one and another user's note get the same answer, so the caller
    // can't tell them apart.
    auto hit = co_await db.fetch_optional<std::int64_t>(
        "SELECT id FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", note, caller);
    if (!hit) throw not_found("笔记不存在");
}

Task<std::optional<db::SourceSnapshotRow>> fetch_current_snapshot(db::Executor& db, NoteId note) {
    co_return co_await db.fetch_optional<db::SourceSnapshotRow>(
        std::string(kColumns) + "WHERE note_id = ? AND is_current = 1 ORDER BY version DESC LIMIT 1", note);
}

Task<SnapshotOut> get_snapshot(Process& state, CallerId caller, NoteId path_note,
                                       std::optional<std::int64_t> version) {
    // Refused before any query runs; without a version the current row is answered.
    if (version && *version < 1) throw unprocessable("version 需不小于 1");
    co_await ensure_note_owned(state.pool, caller, path_note);
    std::optional<db::SourceSnapshotRow> row;
    if (version)
        row = co_await state.pool.fetch_optional<db::SourceSnapshotRow>(
            std::string(kColumns) + "WHERE note_id = ? AND version = ? LIMIT 1", path_note, *version);
    else
        row = co_await fetch_current_snapshot(state.pool, path_note);
    // An unknown version number gets the same message as a note with no snapshots.
    if (!row) throw no_snapshot();
    co_return snapshot_out(*row);
}

Task<SnapshotOut> save_checked_snapshot(Process& state, CallerId caller, NoteId path_note, SnapshotSaveIn in) {
    check_save(in);
    // `in` is held by value in this coroutine's frame, so the content view and the meta pointer
    // stay valid until the awaited save ends.
    co_return co_await save_snapshot(state, caller, path_note, std::move(in.url), in.content,
                                     in.meta ? &*in.meta : nullptr);
}

Task<SnapshotOut> save_snapshot(Process& state, CallerId caller, NoteId path_note, std::string url,
                                std::string_view content, const PyValue* meta) {
    // The note row lock serialises saves of one note, so demotion and insert
    // keep one current row and distinct versions.
    auto tx = co_await state.pool.begin();
    // This lock has to come before the current row is read; otherwise two saves could both see
    // version 3 as current and both insert version 4.
    auto owned = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL FOR UPDATE", path_note, caller);
    if (!owned) throw not_found("笔记不存在");

    std::string text(utf8::trim(content));
    // The hash covers the normalised text, so a capture that differs just in white space or in its
    // leading quote block counts as unchanged, and the stored text and url stay as they were.
    std::string hash = compute_snapshot_hash(text);
    auto new_meta = normalize_snapshot_meta(meta);
    WallTime now = now_cst_secs(state.clock);

    auto current = co_await fetch_current_snapshot(tx, path_note);
    // Compared with the current row alone: the contents A, B, A saved in turn give three versions.
    if (current && current->content_hash == hash) {
        auto merged = parse_meta_object(current->meta);
        // Empty, zero and false values of the new capture don't wipe what an earlier one stored.
        for (const auto& [key, value] : new_meta)
            if (meta_value_counts(value)) merged[key] = value;
        merged["last_checked_at"] = format_minutes(now);
        std::string meta_text = meta_to_json_text(merged);
        co_await tx.execute("UPDATE note_source_snapshots SET meta = ? WHERE id = ?", meta_text, current->id);
        co_await tx.commit();
        // Brings the row in hand up to date, so the answer needs no second read.
        current->meta = std::move(meta_text);
        co_return snapshot_out(*current);
    }

    std::int32_t version = 1;
    if (current) {
        co_await tx.execute("UPDATE note_source_snapshots SET is_current = 0 WHERE id = ?", current->id);
        version = current->version + 1;
    }
    std::optional<std::string> meta_text;
    // An empty meta is stored as no value rather than as "{}".
    if (!new_meta.empty()) meta_text = meta_to_json_text(new_meta);
    auto ins = co_await tx.execute(
        "INSERT INTO note_source_snapshots (user_id, note_id, url, content, meta, content_hash, version, is_current, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)",
        caller, path_note, url, text, meta_text, hash, version, now);
    // Read through the same transaction, which sees its own insert before the commit.
    auto row = co_await tx.fetch_optional<db::SourceSnapshotRow>(std::string(kColumns) + "WHERE id = ? LIMIT 1",
                                                                 static_cast<std::int64_t>(ins.last_insert_id));
    co_await tx.commit();
    if (!row) throw no_snapshot();
    co_return snapshot_out(*row);
}

Task<std::vector<SnapshotVersionOut>> list_snapshot_versions(Process& state, CallerId caller, NoteId note) {
    co_await ensure_note_owned(state.pool, caller, note);
    // The texts are read one at a time, so a long chain never sits in memory whole.
    auto rows = co_await state.pool.fetch_all<db::SourceSnapshotRow>(
        "SELECT id, note_id, url, '' AS content, NULL AS meta, content_hash, version, is_current, created_at "
        "FROM note_source_snapshots WHERE note_id = ? ORDER BY version DESC",
        note);
    std::vector<SnapshotVersionOut> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // Never a second copy of a whole text: the client holds the row, and
        // the text is counted piece by piece from it.
        SnapshotWordCounter counter;
        std::string carry;
        db::Params params;
        params.emplace_back(row.id);
        // The callback refers to locals of this loop pass; that holds because the read is awaited
        // before they go.
        co_await state.pool.read_column_pieces(
            "SELECT content FROM note_source_snapshots WHERE id = ?", std::move(params), 0, kPieceBytes,
            [&counter, &carry](std::string_view piece) { feed_whole_chars(counter, carry, piece); });
        counter.feed(carry);
        out.push_back(snapshot_version_entry(row, counter.count()));
    }
    co_return out;
}

Task<SnapshotCompareOut> compare_snapshot(Process& state, CallerId caller, NoteId path_note, SnapshotCompareIn in) {
    check_content_length(in.content);
    co_await ensure_note_owned(state.pool, caller, path_note);
    auto current = co_await fetch_current_snapshot(state.pool, path_note);
    // No snapshot is an ordinary answer here, not an error: `found` stays false and `version`
    // empty.
    if (!current) co_return SnapshotCompareOut{};
    auto stats = snapshot_diff_stats(current->content, in.content);
    // The values are matched to the members by position, so this order must follow the struct's.
    // `same` compares hashes of normalised texts and can be true for texts that differ in spacing.
    co_return SnapshotCompareOut{stats.added,
                                 true,
                                 meta_or_null(current->meta),
                                 stats.removed,
                                 compute_snapshot_hash(in.content) == current->content_hash,
                                 current->created_at,
                                 stats.similarity,
                                 current->version};
}

}  // namespace pagelark::services
