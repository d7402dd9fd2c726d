#pragma once
// Write-back of co-edited documents into their note's block: debounced,
// one transaction per write, a throttled version entry, a "note_updated"
// event to the note's peers.
#include <cstdint>
#include <memory>

#include "core/detached_work.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct CollabRoom;

// The bound of the save's start, read in the session whose change it saves
// (`co_await state.detached_work.starter(room_persist_bound())`), so the
// save is charged to that editor, not to the server.
OwnBound room_persist_bound();
// After every change of a room's document: starts the write-back unless
// one is already waiting (which then waits a little longer).
void schedule_room_persist(Process& state, const DetachedWork::Starter& start, std::shared_ptr<CollabRoom> room);

Task<void> persist_room_doc(Process& state, std::shared_ptr<CollabRoom> room, std::uint64_t generation);

}  // namespace pagelark::services
