#pragma once
// Write-back of co-edited documents into their note's block: debounced,
// one transaction per write, a throttled version entry, a "note_updated"
// event to the note's peers.
#include <cstdint>
#include <memory>

#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct CollabRoom;

// After every change of a room's document: starts the write-back unless
// one is already waiting (which then waits a little longer).
void schedule_room_persist(Process& state, std::shared_ptr<CollabRoom> room);

Task<void> persist_room_doc(Process& state, std::shared_ptr<CollabRoom> room, std::uint64_t generation);

}  // namespace pagelark::services
