#pragma once
// Admission gates for work that must not pile up, on the semaphores of
// core/semaphore.hpp and the shares of core/fair_share.hpp: callers that wait
// are woken in turn (arrival order; between keys, the key that holds least
// first), never by polling. Light header: no Asio.
#include <cstdint>
#include <string>

#include "core/keyed_semaphore.hpp"
#include "core/semaphore.hpp"

namespace pagelark {

// A fixed number of slots.
using SlotGate = Semaphore;

// A fixed number of slots in all, of which one key (a user) holds at most
// `per_key` at once, so that no key can take every slot; a full total serves
// the waiting key that holds least first.
using KeyedSlotGate = KeyedSemaphore<std::int64_t>;

// One holder per key at a time (a folder, a token), however many keys.
class KeyedGate : public KeyedSemaphore<std::string> {
public:
    KeyedGate() : KeyedSemaphore(kUnbounded, 1) {}
};

}  // namespace pagelark
