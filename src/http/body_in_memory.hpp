#pragma once
// A body read into memory: in pieces charged as its bytes arrive, and, when
// signed in, moved to a spool file once it finds no room or is asked to make
// room for others (body_in_memory.cpp).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/body_hold.hpp"

namespace pagelark::http::wire {

class SharedRead;

// Pieces added as the bytes arrive, never for the length announced up
// front: a client may announce a large body and send none. A signed-in
// body never waits for memory while it arrives: one that finds no room,
// or that is asked to make room for others, goes on in a spool file (and
// is read back once whole), so that slow bodies cannot keep others out.
class InMemory {
public:
    // What it holds: its pieces, the last of which holds `fill` bytes, and
    // its offer to move to a spool file, and why it went, for the line.
    // Only this part's file reads it.
    struct State {
        std::vector<std::string> pieces;
        std::size_t fill = 0;
        MoveOffer offer;
        std::string moved;
    };

    explicit InMemory(SharedRead& r) : r_(r) {}

    // The whole body in the request, or its end; none: it goes on in a
    // spool file, with what hand_on() gives it.
    asio::awaitable<std::optional<BodyOutcome>> read();
    PiecesLeft hand_on();

private:
    SharedRead& r_;
    State s_;
};

}  // namespace pagelark::http::wire
