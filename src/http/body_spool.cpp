// A body streamed to a spool file: its room there waited for (giving way to
// bodies that keep their pace), and its bytes written out on the blocking
// pool.
#include "http/body_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <limits>
#include <vector>

#include "core/disk_floor.hpp"
#include "core/event.hpp"
#include "http/body_read_back.hpp"
#include "http/body_readers.hpp"
#include "http/body_shared.hpp"
#include "http/connection_log.hpp"
#include "http/file_stream.hpp"
#include "http/task_bridge.hpp"
#include "http/temp_file.hpp"

namespace pagelark::http::wire {

namespace {

// A descriptor a connection holds besides its socket (a spool file), counted
// against the bound while it is held.
struct ExtraDescriptor {
    explicit ExtraDescriptor(ConnectionBound::Ticket t) : ticket(std::move(t)) { ticket.add_descriptor(1); }
    ~ExtraDescriptor() { ticket.add_descriptor(-1); }
    ExtraDescriptor(const ExtraDescriptor&) = delete;
    ExtraDescriptor& operator=(const ExtraDescriptor&) = delete;
    ConnectionBound::Ticket ticket;
};

// A body without a length takes room in its spool file this far ahead.
constexpr std::uint64_t kSpoolStep = 8ull << 20;

// While a body waits for room in its spool file (until `done`, on the
// connection's strand; `wait` is not touched after): its shown pace kept at
// the best seen, and `ends` set once its client has gone or it is asked to
// let go of its memory, or (`ask_by`, setting `ask_now`) when its client
// waits for `100 Continue` to send it.
asio::awaitable<void> follow_spool_wait(std::shared_ptr<Conn> c, std::shared_ptr<bool> done, SpoolFile::State* wait,
                                        std::shared_ptr<Event> gone, std::shared_ptr<Event> ends,
                                        std::optional<std::chrono::steady_clock::time_point> ask_by,
                                        std::shared_ptr<bool> ask_now) {
    asio::steady_timer timer(c->strand);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(tuple_awaitable);
        if (*done) co_return;
        wait->shown.store(std::max(wait->shown.load(), wait->pace_now()));
        if ((gone && gone->is_set()) || (wait->moving && wait->moving->asked)) ends->set();
        if (ask_by && std::chrono::steady_clock::now() >= *ask_by) {
            *ask_now = true;
            ends->set();
        }
    }
}

// Without a length, a body takes room in its spool file as it grows, a
// step ahead of what has come (at least what it needs now), up to all its
// route may bring within its user's share: so one user's bodies share
// that share rather than the first holding all of it.
std::uint64_t room_ahead(const SharedRead& r, std::uint64_t need) {
    const auto cap = std::min(r.policy().limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                              r.budget().limits().spool_per_user);
    return std::max(need, std::min(cap, need + kSpoolStep));
}

// The pace it has shown, for bodies that may give way to it while it
// waits for room in its spool file: what it has sent (read, or waiting
// on the socket) since its head came, over a quarter of a pace span at
// least. A bare head shows none, and waits its turn.
double pace_shown(const SharedRead& r) {
    boost::system::error_code ec;
    const std::size_t waiting = r.conn().socket().available(ec);
    const auto sent = static_cast<double>(r.total() + r.buffer().size() + (ec ? 0 : waiting));
    const auto least = std::chrono::duration<double>(r.budget().limits().pace_span).count() / 4;
    return sent / std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - r.began()).count(), least);
}

asio::awaitable<bool> wait_for_spool_room(SharedRead& r, SpoolFile::State& wait, std::uint64_t bytes,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::optional<std::uint64_t> least) {
    Conn& c = r.conn();
    const Request& req = r.request();
    BodyBudget::Hold& hold = r.hold();
    if (hold.spooled() >= bytes) co_return true;
    co_await r.spools().look_at_disk();
    r.spools().watch(r.keeper());
    for (;;) {
        wait.shown.store(std::max(wait.shown.load(), wait.pace_now()));
        auto done = std::make_shared<bool>(false);
        struct Done {
            std::shared_ptr<bool> done;
            ~Done() { *done = true; }
        } stop_following{done};
        auto ends = std::make_shared<Event>();
        if ((req.client_gone && req.client_gone->is_set()) || (wait.moving && wait.moving->asked)) ends->set();
        // A client waiting for `100 Continue` would show nothing of its pace
        // for all of its wait, and no slower body would give way to it: it
        // is asked for its body once it has waited a quarter of a pace span,
        // and shows its pace as that comes.
        std::optional<std::chrono::steady_clock::time_point> ask_by;
        if (!wait.continued && expects_continue(req))
            ask_by = std::chrono::steady_clock::now() + r.budget().limits().pace_span / 4;
        auto ask_now = std::make_shared<bool>(false);
        asio::co_spawn(c.strand,
                       follow_spool_wait(c.shared_from_this(), done, &wait, req.client_gone, ends, ask_by, ask_now),
                       asio::detached);
        const bool room = co_await hold_at_least(r.budget(), hold, bytes, r.rt(), deadline, req, true,
                                                 &wait.shown, ends.get(), least);
        if (room || !*ask_now || (req.client_gone && req.client_gone->is_set()) ||
            (wait.moving && wait.moving->asked) || hold.spooled() >= bytes)
            co_return room;
        if (!co_await send_continue(c, req, r.options())) co_return false;
        wait.continued = true;
    }
}

// The descriptor of a new spool file (-1: none could be made).
asio::awaitable<int> open_spool_file(SharedRead& r, std::shared_ptr<TempFile>& file) {
    int fd = -1;
    try {
        const auto& dir = r.server().router.temp_dir();
        file = co_await bridge::on_blocking_pool(r.rt(),
                                                 [&dir] { return std::make_shared<TempFile>(TempFile::create(dir)); });
        const std::string& path = file->path();
        fd = co_await bridge::on_blocking_pool(r.rt(),
                                               [&path] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
    } catch (const std::exception& e) {
        http_log().error("cannot create a spool file for a request body: {}", e.what());
    }
    co_return fd;
}

// 0, or the errno of a failed write.
asio::awaitable<int> write_out(SharedRead& r, int fd, const char* data, std::size_t n) {
    return bridge::on_blocking_pool(r.rt(), [fd, data, n] {
        std::size_t off = 0;
        while (off < n) {
            ssize_t w = ::write(fd, data + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            if (w == 0) return EIO;
            off += static_cast<std::size_t>(w);
        }
        return 0;
    });
}

// A full volume is a refusal like the floor's (503); anything else ends
// the connection.
BodyOutcome write_failed(SharedRead& r, int err) {
    if (is_full_volume_error(err)) {
        const BodyBudget::Refusal refusal{BodyBudget::Bound::disk, r.spools().floor().floor(), false,
                                          BodyBudget::retry_spread(5)};
        r.hold().refused(refusal);
        log_refusal(r.request(), r.hold(), refusal, r.hold().spool_written(), r.hold().spooled());
        return BodyOutcome::NoRoom;
    }
    http_log().error("cannot write a request body to its spool file on {} ({}): {}", route_text(r.request()),
                     r.hold().owner(), std::generic_category().message(err));
    return BodyOutcome::Failed;
}

BodyOutcome gave_way(SharedRead& r, std::string_view to_what, std::string_view holding) {
    const BodyBudget::Refusal refusal{BodyBudget::Bound::gave_way, 0, false, BodyBudget::retry_spread(5)};
    r.hold().refused(refusal);
    http_log().info("request body refused with 503 on {} ({}): it gave way to {}; it holds {}, {}",
                    route_text(r.request()), r.hold().owner(), to_what, holding, r.arrived_text());
    return BodyOutcome::NoRoom;
}

// Moved out of memory, it gave way to the bodies its pieces kept out.
BodyOutcome gave_way_from_memory(SharedRead& r, const PiecesLeft& m) {
    const auto bound = m.offer.ask()->bound.load();
    return gave_way(r,
                    fmt::format("bodies that waited for room in {} ({} bytes) while it waited for room in the "
                                "spool files",
                                bound_text(bound, false),
                                bound == BodyBudget::Bound::share ? r.budget().limits().per_user
                                                                  : r.budget().limits().total),
                    fmt::format("{} bytes in memory", r.hold().in_memory()));
}

BodyOutcome gave_way_to_spool(SharedRead& r) {
    return gave_way(r, "a body that found no room in the spool files",
                    fmt::format("{} bytes there", r.hold().spooled()));
}

// A body moved out of memory keeps its pieces there until they are
// written, within one window for all of them. Its room at once, with its
// first piece: with a length, all of it; without, what is in memory and
// a step more. Its pieces held in memory meanwhile, it gives way when
// asked to let go of them while it waits (a body let in before it being
// read back); moved out of memory because it was asked to, it gives way
// at once if it finds no room: waiting, it would hold that memory from
// the body that asked, which may be the one holding the room.
asio::awaitable<std::optional<BodyOutcome>> move_pieces_to(SharedRead& r, SpoolFile::State& w, PiecesLeft& m,
                                                            int fd) {
    const auto move_by = r.room_by();
    std::uint64_t written = 0;
    if (!m.pieces.empty()) co_await r.spools().look_at_disk();
    for (std::size_t i = 0; i < m.pieces.size(); ++i) {
        const std::size_t n = i + 1 == m.pieces.size() ? m.fill : m.pieces[i].size();
        if (n == 0) continue;
        const std::uint64_t room =
            r.declared() ? std::max<std::uint64_t>(*r.declared(), written + n) : room_ahead(r, r.total());
        const auto least = r.declared() ? std::nullopt : std::optional<std::uint64_t>(r.total());
        w.moving = m.offer.ask();
        if (!co_await wait_for_spool_room(r, w, room, move_by, least)) {
            if (w.moving && w.moving->asked) co_return gave_way_from_memory(r, m);
            co_return BodyOutcome::NoRoom;
        }
        w.moving.reset();
        if (int err = co_await write_out(r, fd, m.pieces[i].data(), n)) co_return write_failed(r, err);
        r.hold().wrote(n);
        written += n;
        std::string().swap(m.pieces[i]);
    }
    m.pieces.clear();
    if (!m.moved.empty()) {
        http_log().info("request body moved to a spool file on {} ({}): {}; it held {} bytes in memory",
                        route_text(r.request()), r.hold().owner(), m.moved, r.hold().in_memory());
    }
    m.offer.withdraw();
    r.hold().moved_to_spool();
    r.pace().held = 0;
    co_return std::nullopt;
}

// Its room grown to `need` before the next read: waiting to grow, it may be
// asked to give way to the others that wait so, should none of them move.
asio::awaitable<std::optional<BodyOutcome>> grow_spool_room(SharedRead& r, SpoolFile::State& w,
                                                            const std::shared_ptr<MoveAsk>& give_way,
                                                            std::uint64_t need) {
    if (r.hold().spooled() >= need) co_return std::nullopt;
    w.moving = give_way;
    const bool room = co_await wait_for_spool_room(r, w, r.declared() ? need : room_ahead(r, need), r.room_by(),
                                          r.declared() ? std::nullopt : std::optional(need));
    w.moving.reset();
    if (give_way->asked) co_return gave_way_to_spool(r);
    if (!room) co_return BodyOutcome::NoRoom;
    co_return std::nullopt;
}

// One read from the socket into `chunk`, written to the file. Time spent
// writing to disk is ours, not the client's: the pace counts the socket
// reads only.
asio::awaitable<std::optional<BodyOutcome>> spool_chunk(SharedRead& r, std::vector<char>& chunk,
                                                        const MoveAsk* give_way, int fd) {
    auto& body = r.parser().get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    auto ec = co_await paced_read(r.conn(), r.buffer(), r.parser(), r.pace(), false, give_way);
    if (ec == asio::error::timed_out) co_return r.too_slow();
    if (ec == asio::error::interrupted) co_return gave_way_to_spool(r);
    if (ec) co_return BodyOutcome::Failed;
    std::size_t got = chunk.size() - r.parser().get().body().size;
    r.arrived(got);
    r.hold().progress(r.total());
    if (r.past_limit()) co_return BodyOutcome::TooLarge;
    if (got == 0) co_return std::nullopt;
    if (int err = co_await write_out(r, fd, chunk.data(), got)) co_return write_failed(r, err);
    r.hold().wrote(got);
    co_return std::nullopt;
}

// A give-way offer ends with the stream: withdrawn from the budget, and its
// asks, from then on, cancel nothing.
struct StopGiveWay {
    BodyBudget::Hold& hold;
    MoveAsk& ask;
    ~StopGiveWay() {
        hold.withdraw_give_way();
        ask.current = false;
    }
};

// The rest as it arrives, its room growing ahead of it. Meanwhile it may
// be asked to give way to a body that finds no room (its read is cut
// short then).
asio::awaitable<std::optional<BodyOutcome>> stream_to(SharedRead& r, SpoolFile::State& w, int fd) {
    auto give_way = std::make_shared<MoveAsk>();
    r.hold().offer_give_way([give_way, w = r.conn().weak_from_this(),
                           strand = r.conn().strand] { ask_to_stop_reading(give_way, w, strand); },
                          r.total(), r.declared() ? std::optional<std::uint64_t>(*r.declared()) : std::nullopt);
    const StopGiveWay stop_give_way{r.hold(), *give_way};
    std::vector<char> chunk(kFileChunkSize);
    while (!r.parser().is_done()) {
        if (give_way->asked) co_return gave_way_to_spool(r);
        if (auto end = co_await grow_spool_room(r, w, give_way, r.total() + r.next_piece(chunk.size()))) co_return *end;
        if (auto end = co_await spool_chunk(r, chunk, give_way.get(), fd)) co_return *end;
    }
    r.hold().withdraw_give_way();
    co_return std::nullopt;
}

}  // namespace

namespace {

asio::awaitable<void> look_at(IoRuntime& rt, DiskFloor& floor, BodyBudget& budget) {
    if (floor.due()) {
        // A plain pointer: g++ 12 may destroy what a lambda given to
        // co_await holds twice. The server holds the floor for its life.
        DiskFloor* f = &floor;
        co_await bridge::on_blocking_pool(rt, [f] { f->look(); });
    }
    budget.disk_room(floor.spool_room());
}

}  // namespace

// Seen outside, it forwards to this file's own coroutine: docs/architecture.md, the connection's files.
asio::awaitable<void> SpoolWatch::look_at_disk() { return look_at(rt_, floor_, budget_); }

void SpoolWatch::watch(std::shared_ptr<const void> owner) {
    if (watching_.exchange(true)) return;
    asio::co_spawn(rt_.io(0).get_executor(), ticks(this, std::move(owner)), asio::detached);
}

// Parameters, not captures: the frame keeps what they name (`owner` only
// for that).
asio::awaitable<void> SpoolWatch::ticks(SpoolWatch* self, [[maybe_unused]] std::shared_ptr<const void> owner) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(tuple_awaitable);
        co_await self->look_at_disk();
        self->budget_.make_way();
        if (self->budget_.spool_waiting() > 0) continue;
        self->watching_ = false;
        // One that began to wait just now found the watch running.
        if (self->budget_.spool_waiting() == 0 || self->watching_.exchange(true)) break;
    }
}

namespace {

asio::awaitable<BodyOutcome> spool_and_read_back(SharedRead& r, SpoolFile::State& w, PiecesLeft m) {
    std::shared_ptr<TempFile> file;
    struct SpoolRoom {
        BodyBudget::Hold& hold;
        bool kept = false;
        ~SpoolRoom() {
            if (!kept) hold.drop_spool();
        }
    } spool_room_held{r.hold()};
    const int fd = co_await open_spool_file(r, file);
    if (fd < 0) co_return BodyOutcome::Failed;
    const ExtraDescriptor spool_descriptor(r.conn().ticket);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (auto failed = co_await move_pieces_to(r, w, m, fd)) co_return *failed;
    if (auto failed = co_await stream_to(r, w, fd)) co_return *failed;
    r.hold().trim_spool(r.total());
    if (r.policy().to_file) {
        r.request().body_file = file->path();
        r.request().body_file_owner = std::move(file);
        spool_room_held.kept = true;
        co_return BodyOutcome::Ok;
    }
    const auto outcome = co_await read_back(r, fd);
    if (outcome == BodyOutcome::Ok) file.reset();
    co_return outcome;
}

}  // namespace

// Seen outside, each forwards to this file's own coroutine: docs/architecture.md, the connection's files.
SpoolFile::SpoolFile(SharedRead& r) : r_(r) {
    s_.pace_now = [&r] { return pace_shown(r); };
}

asio::awaitable<bool> SpoolFile::room(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                                      std::optional<std::uint64_t> least) {
    return wait_for_spool_room(r_, s_, bytes, deadline, least);
}

std::uint64_t SpoolFile::unlengthed_room(std::uint64_t need) const { return room_ahead(r_, need); }

asio::awaitable<BodyOutcome> SpoolFile::read_through(PiecesLeft from_memory) {
    return spool_and_read_back(r_, s_, std::move(from_memory));
}

}  // namespace pagelark::http::wire
