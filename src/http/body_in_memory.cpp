// A body read into memory, in pieces charged as its bytes arrive; a
// signed-in one may be asked to move to a spool file.
#include "http/body_in_memory.hpp"

#include <algorithm>

#include "http/body_readers.hpp"
#include "http/body_shared.hpp"
#include "http/connection_log.hpp"
#include "http/task_bridge.hpp"

namespace pagelark::http::wire {

namespace {

// A body for memory is read in pieces of this size, each charged before a
// byte is read into it: a body holds what has arrived and at most one piece
// more, and is charged for that.
constexpr std::uint64_t kBodyPiece = 64 * 1024;
// The first piece of a body, this large, is read without a charge: the
// connection holds that much anyway (its request head may be far larger), and
// a sign-in of a few hundred bytes never waits behind other callers' bodies.
constexpr std::uint64_t kFreeBody = 8 * 1024;

// The first `n` bytes of a body read in pieces, as one string; each piece
// goes as it is copied (the string's pages are touched only as it fills).
std::string join_pieces(std::vector<std::string>& pieces, std::uint64_t n) {
    if (pieces.size() == 1) {
        pieces[0].resize(static_cast<std::size_t>(n));
        return std::move(pieces[0]);
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (auto& piece : pieces) {
        const std::size_t take = std::min<std::size_t>(piece.size(), static_cast<std::size_t>(n) - out.size());
        out.append(piece, 0, take);
        std::string().swap(piece);
    }
    return out;
}

// What a step of a read into memory leaves: go on, begin the round again
// (its wait for bytes was cut short by an ask), or the end of the read in
// memory with `end` (none: the body goes on in a spool file).
struct MemoryStep {
    enum Kind { go_on, again, ends } kind = go_on;
    std::optional<BodyOutcome> end;
};

// The room of a piece past the free first one, charged once its bytes are
// there: a signed-in body that finds none goes on in a spool file (one that
// could never be held is refused), one without a sign-in waits for it.
asio::awaitable<MemoryStep> charge_piece(SharedRead& r, InMemory::State& m, std::uint64_t step) {
    const bool may_move = !r.hold().anonymous();
    // A signed-in body in memory may be asked to move to a spool file, once
    // it holds more than its free first piece.
    if (may_move && !m.offer) m.offer = MoveOffer(r.hold(), r.conn());
    // Nothing is charged before the bytes are there.
    if (r.buffer().size() == 0) {
        auto ec = co_await paced_read(r.conn(), r.buffer(), r.parser(), r.pace(), true, m.offer.ask().get());
        if (ec == asio::error::timed_out) co_return MemoryStep{MemoryStep::ends, r.too_slow()};
        if (ec == asio::error::interrupted) co_return MemoryStep{MemoryStep::again, std::nullopt};
        if (ec) co_return MemoryStep{MemoryStep::ends, BodyOutcome::Failed};
    }
    if (!may_move) {
        if (!co_await hold_at_least(r.budget(), r.hold(), r.total() + step, r.rt(), r.room_by(), r.request()))
            co_return MemoryStep{MemoryStep::ends, BodyOutcome::NoRoom};
        co_return MemoryStep{};
    }
    auto refusal = co_await bridge::await_task(
        r.budget().raise(r.hold(), r.rt(), std::chrono::steady_clock::duration::zero(), r.total() + step));
    if (refusal.never_fits) {
        log_refusal(r.request(), r.hold(), refusal, r.hold().in_memory(), r.total() + step);
        co_return MemoryStep{MemoryStep::ends, BodyOutcome::NoRoom};
    }
    if (refusal) {
        m.moved = fmt::format("{} ({} bytes) had no room for it", bound_text(refusal.bound, false),
                              refusal.bound_bytes);
        co_return MemoryStep{MemoryStep::ends, std::nullopt};
    }
    co_return MemoryStep{};
}

// A new piece to read into, the last being full; one past kSpoolAbove goes
// on in a spool file instead.
asio::awaitable<MemoryStep> add_piece(SharedRead& r, InMemory::State& m) {
    const std::uint64_t step = r.next_piece(m.pieces.empty() ? kFreeBody : kBodyPiece);
    if (r.total() + step > kSpoolAbove && r.spools_when_large()) co_return MemoryStep{MemoryStep::ends, std::nullopt};
    if (r.total() + step > kFreeBody) {
        const MemoryStep charged = co_await charge_piece(r, m, step);
        if (charged.kind != MemoryStep::go_on) co_return charged;
    }
    m.pieces.emplace_back(static_cast<std::size_t>(step), '\0');
    m.fill = 0;
    co_return MemoryStep{};
}

// One read into the last piece; an outcome ends the read.
asio::awaitable<std::optional<BodyOutcome>> fill_piece(SharedRead& r, InMemory::State& m) {
    auto& body = r.parser().get().body();
    body.data = m.pieces.back().data() + m.fill;
    body.size = m.pieces.back().size() - m.fill;
    std::size_t room = body.size;
    auto ec = co_await paced_read(r.conn(), r.buffer(), r.parser(), r.pace(), false, m.offer.ask().get());
    if (ec == asio::error::timed_out) co_return r.too_slow();
    if (ec && ec != asio::error::interrupted) co_return BodyOutcome::Failed;
    const std::size_t got = room - r.parser().get().body().size;
    m.fill += got;
    r.arrived(got);
    // Only a caller without a sign-in must turn over what it holds;
    // a signed-in body at the minimum rate stays within its user's share.
    if (r.hold().anonymous()) r.pace().held = r.total();
    if (r.past_limit()) {
        r.request().body = join_pieces(m.pieces, *r.policy().limit);
        co_return BodyOutcome::TooLarge;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<BodyOutcome>> read_all_into_memory(SharedRead& r, InMemory::State& m) {
    while (!r.parser().is_done()) {
        if (m.offer && m.offer.ask()->asked) {
            const auto bound = m.offer.ask()->bound.load();
            m.moved = fmt::format("other bodies waited for room in {} ({} bytes)", bound_text(bound, false),
                                  bound == BodyBudget::Bound::share ? r.budget().limits().per_user
                                                                    : r.budget().limits().total);
            co_return std::nullopt;
        }
        if (m.pieces.empty() || m.fill == m.pieces.back().size()) {
            const MemoryStep added = co_await add_piece(r, m);
            if (added.kind == MemoryStep::again) continue;
            if (added.kind == MemoryStep::ends) co_return added.end;
        }
        if (auto end = co_await fill_piece(r, m)) co_return *end;
    }
    m.offer.withdraw();
    r.request().body = join_pieces(m.pieces, r.total());
    r.hold().keep(r.total());
    co_return BodyOutcome::Ok;
}

}  // namespace

// Seen outside, it forwards to this file's own coroutine: docs/architecture.md, the connection's files.
asio::awaitable<std::optional<BodyOutcome>> InMemory::read() { return read_all_into_memory(r_, s_); }

PiecesLeft InMemory::hand_on() {
    return PiecesLeft{std::move(s_.pieces), s_.fill, std::move(s_.moved), std::move(s_.offer)};
}

}  // namespace pagelark::http::wire
