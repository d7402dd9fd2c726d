#include "services/notes/note_by_ref.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/event.hpp"
#include "core/gates.hpp"
#include "core/log.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_settings.hpp"
#include "services/notes/notes_state.hpp"

namespace pagelark::services {
namespace {

spdlog::logger& notes_log() { return log::get("pagelark_backend::services::notes"); }

// The turns of the references, held until dropped.
using ClientRefTurns = std::vector<KeyedGate::Lease>;

// Keyed as "<user>:<reference>" (the user's digits end at the first colon),
// taken in sorted order. Refused (503) when they would not come within
// `until` (NOTE_WRITE_WAIT_SECS from the start of the write they are taken
// for).
Task<ClientRefTurns> take_client_ref_turns(Process& state, AnyUserId owner, std::vector<std::string> refs,
                                           Runtime::Clock::time_point until) {
    std::erase_if(refs, [](const std::string& r) { return r.empty(); });
    ClientRefTurns turns;
    if (refs.empty()) co_return turns;
    std::vector<std::string> keys;
    keys.reserve(refs.size());
    for (const auto& r : refs) keys.push_back(fmt::format("{}:{}", user_number(owner), r));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const std::uint64_t bound = state.config.notes->note_write_wait_secs;
    auto& gate = state.notes->client_ref_turns;
    for (auto& key : keys) {
        auto now = gate.try_acquire(key);
        if (now.lease) {
            turns.push_back(std::move(now.lease));
            continue;
        }
        const auto left = until - Runtime::Clock::now();
        KeyedGate::Lease lease;
        if (left.count() > 0) lease = co_await gate.acquire_for(state.runtime, key, left);
        if (!lease) {
            if (state.notes->refusal_log.admit(key))
                notes_log().warn("create of a note of user {} by its client reference refused (503): an earlier "
                                 "create of that reference did not end within the {} s a write may wait",
                                 user_number(owner), bound);
            throw service_unavailable("该笔记的写入正在排队，请稍后重试", 1);
        }
        turns.push_back(std::move(lease));
    }
    co_return turns;
}

}  // namespace

Task<NoteByRef> create_note_by_ref(Process& state, NotesOf owner, const NoteInsert& note,
                                   const std::vector<std::string>& names) {
    NoteByRef out;
    ClientRefTurns turn;
    // The reference's turn and the write share one wait.
    const auto until = Runtime::Clock::now() + std::chrono::seconds(state.config.notes->note_write_wait_secs);
    if (note.client_ref && !note.client_ref->empty()) {
        // The look-up and the insert run in the turn, to the end: a retry
        // sent while the first try still runs waits for it and answers its
        // note without a write of its own.
        const std::vector<std::string> refs{*note.client_ref};
        turn = co_await take_client_ref_turns(state, owner.user, refs, until);
        static const std::string sql = "SELECT " + std::string(db::kNoteColumns) +
                                       " FROM notes WHERE user_id = ? AND client_ref = ? ORDER BY id DESC LIMIT 1";
        out.earlier =
            co_await state.pool.fetch_optional<db::NoteRow>(sql, user_number(owner.user), *note.client_ref);
        if (out.earlier) {
            out.id = NoteId{out.earlier->id};
            co_return out;
        }
    }
    out.id = co_await insert_linked_note(state, owner, note, names, until);
    co_return out;
}

Task<void> create_notes_by_refs(Process& state, AnyUserId owner, std::vector<std::string> refs,
                               const std::function<Task<void>()>& body) {
    const auto until = Runtime::Clock::now() + std::chrono::seconds(state.config.notes->note_write_wait_secs);
    auto turns = co_await take_client_ref_turns(state, owner, std::move(refs), until);
    co_await body();
}

}  // namespace pagelark::services
