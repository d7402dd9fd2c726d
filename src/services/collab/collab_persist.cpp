/*
 * Saves a room's co-edited document into its fenced block in the stored note. A change passes
 * through schedule_room_persist, which starts persist_room_doc, a loop that waits, copies the
 * room, writes inside the note's transaction and then settles the room's flags according to the
 * outcome. The loop relies on two locks: room->mutex guards the room's fields and is never held
 * across a co_await, while persist_lock is held for the whole write. Each way out of the loop
 * clears busy. A stored block that differs from what the room last knew wins over the room's
 * unsaved edits.
 */
#include "services/collab/collab_persist.hpp"

#include <tuple>

#include "core/detached_work.hpp"
#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "process.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/collab_merge.hpp"
#include "services/collab/collab_peers.hpp"
#include "services/collab/note_fences.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

spdlog::logger& hub_log() { return log::get("pagelark_backend::services::collab_hub"); }

// Absent properties, invalid JSON and non-object JSON all count as not an ebook. The member must
// itself be an object: {"ebook":{}} gives true, {"ebook":true} gives false.
bool is_ebook_note(const std::optional<std::string>& properties) {
    if (!properties) return false;
    boost::system::error_code ec;
    auto v = bj::parse(*properties, ec);
    if (ec || !v.is_object()) return false;
    const auto* ebook = v.as_object().if_contains("ebook");
    return ebook && ebook->is_object();
}

// The block a write-back of this room goes to, as replace_fence_in_content finds it.
const NoteFence* find_fence(const std::vector<NoteFence>& fences, const std::optional<std::string>& doc_id,
                            std::size_t index) {
    // An id match wins over position, and an id that is not found falls back to the index. With
    // three blocks, index 3 and no match give null. The result points into the given vector, so it
    // is valid only while that vector is.
    if (doc_id)
        for (const auto& f : fences)
            if (f.doc_id && *f.doc_id == *doc_id) return &f;
    if (index < fences.size()) return &fences[index];
    return nullptr;
}

// Clean: the room no longer had anything to write once the note was locked.
enum class Outcome { Written, Skipped, Gone, StoredWins, Clean, TooLarge };

// Drops the room along with any edits not yet written. Takes room.mutex itself, so the caller must
// not hold it.
void forget_room(CollabHub& hub, CollabRoom& room, NoteId note, const std::string& key) {
    remove_doc_room(hub, note, key);
    std::lock_guard lock(room.mutex);
    room.dirty = false;
    room.busy = false;
}

}  // namespace

OwnBound room_persist_bound() { return OwnBound{"one save of a room at a time: begin_room_persist"}; }

void schedule_room_persist(Process& state, const DetachedWork::Starter& start, std::shared_ptr<CollabRoom> room) {
    auto gen = begin_room_persist(*room);
    // No generation means there is no new save to start; a loop that is already waiting picks up
    // the change.
    if (!gen) return;
    start(persist_room_doc(state, std::move(room), *gen));
}

// Holds the room by shared_ptr, so it stays alive through every wait even if the hub has dropped
// it. `generation` is the change count the first wait is measured against.
Task<void> persist_room_doc(Process& state, std::shared_ptr<CollabRoom> room, std::uint64_t generation) {
    auto& hub = *state.collab_hub;
    std::uint64_t seen = generation;
    auto delay = hub.timings.persist_delay;
    for (;;) {
        co_await state.runtime.sleep(delay);
        {
            std::lock_guard lock(room->mutex);
            // The dirty check and the clearing of busy share one lock, so no change can fall
            // between them and be left without a save.
            if (!room->dirty) {
                room->busy = false;
                co_return;
            }
            // A change during the wait starts the full delay over, so the write comes only after a
            // quiet period. This also ends a retry wait early in favour of the normal delay.
            if (room->persist_gen != seen) {
                seen = room->persist_gen;
                delay = hub.timings.persist_delay;
                continue;
            }
        }
        auto guard = co_await room->persist_lock->acquire(state.runtime);
        std::string text;
        NoteId note;
        UserId owner;
        std::int64_t rev = 0;
        std::string key, stored_fingerprint;
        std::optional<std::string> doc_id;
        std::size_t index = 0;
        // The room as the write sees it; false when it has nothing to write.
        auto take_room = [&] {
            // Everything is copied under one lock, so text, rev and fingerprint belong to the same
            // moment. On false the earlier copies stay as they were.
            std::lock_guard lock(room->mutex);
            if (!room->dirty) return false;
            text.clear();
            write_canonical_json(room->doc, text);
            note = room->note;
            owner = room->owner;
            key = room->key;
            doc_id = room->doc_id;
            index = room->index;
            rev = room->rev;
            stored_fingerprint = room->stored_fingerprint;
            return true;
        };
        if (!take_room()) {
            std::lock_guard lock(room->mutex);
            // The lock was released after take_room, so a change may have arrived since; in that
            // case the loop goes on instead of ending.
            if (!room->dirty) {
                room->busy = false;
                co_return;
            }
            continue;
        }
        // The limit counts characters, not bytes, and a text of exactly the limit passes. Waiting
        // would not shrink the text, so the save ends without a retry.
        if (utf8::char_count(text) > kFenceBodyMaxChars) {
            std::lock_guard lock(room->mutex);
            room->dirty = false;
            room->busy = false;
            co_return;
        }

        Outcome outcome = Outcome::Skipped;
        std::optional<bj::value> stored_doc;
        std::optional<std::string> rev_text;
        bool failed = false;
        std::string error;
        try {
            // The block is written like any other write of the note: its
            // stamp moves, so a save checked against the old one fails.
            NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
                // Results are reset on entry, so a run of the body never carries over what an
                // earlier run left.
                outcome = Outcome::Skipped;
                stored_doc.reset();
                rev_text.reset();
                using Row = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
                std::optional<Row> row;
                // A note marked deleted is treated like a missing one: row stays empty and the
                // outcome becomes Gone.
                if (const db::NoteRow* found = notes.find(note); found && !found->deleted_at)
                    row.emplace(found->title, found->content, found->properties);
                // The write may have waited for the stamp's second: a save from
                // outside may have come in meanwhile, and the room taken it.
                if (!take_room()) {
                    outcome = Outcome::Clean;
                } else if (utf8::char_count(text) > kFenceBodyMaxChars) {
                    outcome = Outcome::TooLarge;
                } else if (!row) {
                    outcome = Outcome::Gone;
                } else if (is_ebook_note(std::get<2>(*row))) {
                    outcome = Outcome::Skipped;
                } else {
                    const std::string old_content = std::get<1>(*row).value_or("");
                    auto fences = parse_note_fences(old_content);
                    const auto* fence = find_fence(fences, doc_id, index);
                    if (!fence) {
                        outcome = Outcome::Gone;
                    } else {
                        auto body = std::string_view(old_content)
                                        .substr(fence->body_start, fence->body_end - fence->body_start);
                        auto parsed = parse_collab_json(utf8::trim(body));
                        std::string fp = parsed ? compute_doc_fingerprint(*parsed) : std::string();
                        // Example: the room last knew A and now holds C, but the note holds B. The
                        // fingerprint of B differs from that of A, so B is kept and C is not
                        // written.
                        if (fp != stored_fingerprint) {
                            // Someone else wrote the block since the room read or wrote it.
                            if (parsed && parsed->is_object()) {
                                outcome = Outcome::StoredWins;
                                stored_doc = std::move(*parsed);
                            } else {
                                outcome = Outcome::Gone;
                            }
                        } else {
                            auto replaced = replace_fence_in_content(old_content, doc_id, true, index, text);
                            if (auto* err = std::get_if<FenceReplaceError>(&replaced)) {
                                outcome = err->kind == FenceReplaceError::Kind::NotFound ? Outcome::Gone
                                                                                         : Outcome::Skipped;
                            } else if (std::get<FenceReplacement>(replaced).content == old_content) {
                                // Identical content needs no UPDATE, no version entry and no
                                // event.
                                outcome = Outcome::Skipped;
                            } else {
                                const std::string& new_content = std::get<FenceReplacement>(replaced).content;
                                // A version entry is added unless the note's newest one, whatever
                                // its reason, is under 300 seconds old: 299 seconds skips it, 300
                                // adds it. No earlier entry, or a failed lookup, also adds one.
                                bool add_version = true;
                                try {
                                    auto last = co_await tx.fetch_optional<std::optional<WallTime>>(
                                        "SELECT created_at FROM note_versions WHERE note_id = ? ORDER BY id DESC "
                                        "LIMIT 1",
                                        note);
                                    if (last && *last) {
                                        auto now = now_cst(state.clock);
                                        add_version = now - **last >= std::chrono::seconds(300);
                                    }
                                } catch (const std::exception&) {
                                    add_version = true;
                                }
                                if (add_version) {
                                    // The entry keeps the content from before this write. An
                                    // exception here is swallowed and the UPDATE is still
                                    // attempted.
                                    try {
                                        co_await tx.execute(
                                            "INSERT INTO note_versions (note_id, user_id, title, content, reason, "
                                            "created_at) VALUES (?, ?, ?, ?, 'collab_edit', NOW())",
                                            note, owner, std::get<0>(*row), old_content);
                                    } catch (const std::exception&) {
                                    }
                                }
                                co_await tx.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?",
                                                    new_content, note);
                                // The database sets the time, so it is read back for the event. If
                                // that fails, the write still counts but no event is sent.
                                try {
                                    auto at = co_await tx.fetch_optional<std::optional<WallTime>>(
                                        "SELECT updated_at FROM notes WHERE id = ? LIMIT 1", note);
                                    if (at && *at) rev_text = format_datetime(**at);
                                } catch (const std::exception&) {
                                }
                                outcome = Outcome::Written;
                            }
                        }
                    }
                }
            };
            std::vector<NoteId> ids{note};
            // The body uses this coroutine's locals by reference, which holds because the call is
            // awaited here to its end.
            co_await write_notes(state, owner, std::move(ids), write);
        } catch (const std::exception& e) {
            failed = true;
            error = e.what();
        }
        if (failed) {
            // dirty and busy stay set, so the next pass copies the room afresh and tries again,
            // with no limit on attempts.
            hub_log().warn("collab_docs persist failed (note={} key={}), retrying in {}ms: {}", note.value, key,
                           hub.timings.persist_retry.count(), error);
            guard.release();
            delay = hub.timings.persist_retry;
            continue;
        }
        // Handled before the lock below is taken, because forget_room locks the room itself.
        if (outcome == Outcome::Gone) {
            forget_room(hub, *room, note, key);
            co_return;
        }
        bool again = false;
        {
            std::lock_guard lock(room->mutex);
            // A save from outside that reached the room after the read above
            // is newer than what this write found or wrote.
            const bool told_since = room->stored_fingerprint != stored_fingerprint;
            if (outcome == Outcome::TooLarge) {
                room->dirty = false;
                room->busy = false;
                co_return;
            }
            // The stored document found by the write may be older than what the room has since
            // been told, so it must not replace the room's.
            if (outcome == Outcome::Clean || (outcome == Outcome::StoredWins && told_since)) {
                if (!room->dirty) {
                    room->busy = false;
                    co_return;
                }
                // Changes up to now count as seen; otherwise the next pass would take them for new
                // ones and wait a second time.
                seen = room->persist_gen;
                again = true;
            } else if (outcome == Outcome::StoredWins) {
                // The fingerprint is computed before the document is moved away, and saved_rev is
                // set after set_room_doc so that it matches the revision then in force.
                room->stored_fingerprint = compute_doc_fingerprint(*stored_doc);
                set_room_doc(*room, std::move(*stored_doc));
                room->saved_rev = room->rev;
                room->dirty = false;
                room->busy = false;
                broadcast_room_doc(hub, *room, std::nullopt, room->owner, "服务端");
            } else {
                // The fingerprint comes from the text just written, since the room's document may
                // have moved on. A newer one received from outside is kept.
                if (outcome == Outcome::Written && !told_since) {
                    auto written = parse_collab_json(text);
                    if (written) room->stored_fingerprint = compute_doc_fingerprint(*written);
                }
                room->saved_rev = std::max(room->saved_rev, rev);
                // Example: revision 7 was written while the room reached 9. saved_rev becomes at
                // least 7, dirty stays set, and another pass writes the newer document.
                if (room->rev != rev) {
                    seen = room->persist_gen;
                    again = true;
                } else {
                    room->dirty = false;
                    room->busy = false;
                }
            }
        }
        // Sent after the transaction has ended but before persist_lock is released, so events for
        // this room's writes go out in write order.
        if (outcome == Outcome::Written && rev_text) {
            broadcast_note_frame(hub, note, NoteUpdatedFrame{.rev = *rev_text});
        }
        guard.release();
        if (!again) co_return;
        delay = hub.timings.persist_delay;
    }
}

}  // namespace pagelark::services
