#pragma once
// A body read into memory: in pieces charged as its bytes arrive, and, when
// signed in, moved to a spool file once it finds no room or is asked to make
// room for others (body_in_memory.cpp).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/wire.hpp"

namespace pagelark::http::wire {

enum class BodyOutcome;
struct BodyRead;
struct MoveAsk;

// What a body read into memory holds: its pieces, the last of which holds
// `fill` bytes, and the ask to move to a spool file, and why it went, for
// the log line.
struct InMemory {
    std::vector<std::string> pieces;
    std::size_t fill = 0;
    std::shared_ptr<MoveAsk> ask;
    std::string moved;
};

// Pieces added as the bytes arrive, never for the length announced up
// front: a client may announce a large body and send none. A signed-in
// body never waits for memory while it arrives: one that finds no room,
// or that is asked to make room for others, goes on in a spool file (and
// is read back once whole), so that slow bodies cannot keep others out.
// None: it goes on in a spool file.
asio::awaitable<std::optional<BodyOutcome>> read_into_memory(BodyRead& r);
// The ask to move to a spool file withdrawn, if one was made.
void stop_asking(BodyRead& r);

}  // namespace pagelark::http::wire
