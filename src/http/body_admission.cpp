// A request body taken in: charged to its owner's share before it is read,
// held in memory or in a spool file, waiting for room (giving way to bodies
// that keep their pace), and the lines of a body refused or cut.
#include "http/connection_parts.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/request_framing.hpp"
#include "http/file_stream.hpp"
#include "http/temp_file.hpp"

namespace pagelark::http {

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

// Past this a body for memory goes to a temporary file first.
constexpr std::uint64_t kSpoolAbove = 16ull << 20;
// A body without a length takes room in its spool file this far ahead.
constexpr std::uint64_t kSpoolStep = 8ull << 20;

std::string arrived_text(std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    if (!declared) return fmt::format("{} bytes arrived, no length announced", arrived);
    return fmt::format("{} of {} bytes arrived", arrived, *declared);
}

std::string bound_text(BodyBudget::Bound bound, bool anonymous) {
    switch (bound) {
        case BodyBudget::Bound::share:
            return anonymous ? "its address's share of the memory for bodies"
                             : "its user's share of the memory for bodies";
        case BodyBudget::Bound::anonymous:
            return "the memory for bodies of callers without a sign-in";
        case BodyBudget::Bound::spool_share:
            return anonymous ? "the spool files of callers without a sign-in" : "its user's share of spool files";
        case BodyBudget::Bound::spool_total:
            return "the spool files of all bodies";
        case BodyBudget::Bound::disk:
            return "the free space kept on the data directory";
        case BodyBudget::Bound::gave_way:
            return "the spool files";
        default:
            return "the memory for all bodies";
    }
}

// The line of a body refused with 503 for `refusal`, when it held `had`
// and needed `bytes`.
void log_refusal(const Request& req, const BodyBudget::Hold& hold, const BodyBudget::Refusal& refusal,
                 std::uint64_t had, std::uint64_t bytes) {
    const std::string bound = bound_text(refusal.bound, hold.anonymous());
    if (refusal.never_fits && refusal.bound == BodyBudget::Bound::disk) {
        http_log().info("request body refused with 503 on {} ({}): it needs {} bytes, more than the room of spool "
                        "files that the free space kept on the data directory leaves ({} bytes)",
                        route_text(req), hold.owner(), bytes, refusal.bound_bytes);
    } else if (refusal.never_fits) {
        http_log().info("request body refused with 503 on {} ({}): it needs {} bytes, more than {} ({} bytes)",
                        route_text(req), hold.owner(), bytes, bound, refusal.bound_bytes);
    } else {
        // A full share is its owner's doing; a full budget is everyone's.
        const bool own = refusal.bound == BodyBudget::Bound::share ||
                         (refusal.bound == BodyBudget::Bound::spool_share && !hold.anonymous());
        const auto level = own ? spdlog::level::info : spdlog::level::warn;
        http_log().log(level,
                       "request body refused with 503 on {} ({}): {} ({} bytes) had no room for it in time; it holds "
                       "{} bytes and needs {}",
                       route_text(req), hold.owner(), bound, refusal.bound_bytes, had, bytes);
    }
}

bool expects_continue(const Request& req) {
    const auto expect = req.header("expect");
    return expect && iequals(*expect, "100-continue");
}

// Raises `hold` to `bytes` (in memory, or with `spooled` in its spool
// file), waiting until `deadline` for room; a refusal is logged with its
// cause.
asio::awaitable<bool> hold_at_least(BodyBudget& budget, BodyBudget::Hold& hold, std::uint64_t bytes, Runtime& rt,
                                    std::chrono::steady_clock::time_point deadline, const Request& req,
                                    bool spooled = false, const std::atomic<double>* shown = nullptr,
                                    const Event* ends = nullptr, std::optional<std::uint64_t> least = std::nullopt) {
    const std::uint64_t had = spooled ? hold.spooled() : hold.in_memory();
    // Within the room now, for the early return and the refusal's line; the
    // budget reads the room again as it checks the ask.
    const std::uint64_t asked = bytes;
    if (least) bytes = budget.within_room(bytes, *least);
    if (had >= bytes) co_return true;
    const auto wait = deadline - std::chrono::steady_clock::now();
    const Event* stop = ends ? ends : req.client_gone.get();
    // Two statements: g++ 12 destroys a task that a conditional gives to
    // co_await twice (as AddressSanitizer shows).
    BodyBudget::Refusal refusal;
    if (spooled) {
        refusal = co_await await_task(budget.raise_spooled(hold, rt, wait, asked, stop, shown, least));
    } else {
        refusal = co_await await_task(budget.raise(hold, rt, wait, bytes, stop));
    }
    if (!refusal) co_return true;
    if (refusal.bound == BodyBudget::Bound::stopped) {
        // No one is left to answer: the wait gives its place up, quietly.
        if (req.client_gone && req.client_gone->is_set())
            http_log().debug("request body on {} ({}) gave up its wait for room: its client has gone",
                             route_text(req), hold.owner());
        co_return false;
    }
    log_refusal(req, hold, refusal, had, bytes);
    co_return false;
}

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

// A body for memory is read in pieces of this size, each charged before a
// byte is read into it: a body holds what has arrived and at most one piece
// more, and is charged for that.
constexpr std::uint64_t kBodyPiece = 64 * 1024;
// The first piece of a body, this large, is read without a charge: the
// connection holds that much anyway (its request head may be far larger), and
// a sign-in of a few hundred bytes never waits behind other callers' bodies.
constexpr std::uint64_t kFreeBody = 8 * 1024;
// A body left unread by its answer is read and dropped up to this size, so
// that the connection stays open as it would have; a larger one closes it.
constexpr std::uint64_t kDiscardLimit = 1024 * 1024;

}  // namespace

asio::awaitable<bool> Server::Impl::send_continue(Conn& c, const Request& req) {
    if (expects_continue(req)) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await write_all(c.stream, asio::buffer(cont), options.write_stall_timeout)) co_return false;
    }
    co_return true;
}

BodyBudget::Hold Server::Impl::hold_for(const Request& req, BodyOwner owner) {
    if (owner.user_id) return budget.for_user(*owner.user_id);
    return budget.for_address(client_of(req));
}

std::string Server::Impl::address_owner(const Request& req) const {
    return "address " + address_share_key(client_of(req));
}

asio::awaitable<void> Server::Impl::look_at_disk() {
    if (floor->due()) {
        // A plain pointer: g++ 12 may destroy what a lambda given to
        // co_await holds twice. The server holds the floor for its life.
        DiskFloor* f = floor.get();
        co_await on_blocking_pool(rt, [f] { f->look(); });
    }
    budget.disk_room(floor->spool_room());
}

void Server::Impl::watch_spool() {
    if (spool_watch.exchange(true)) return;
    asio::co_spawn(rt.io(0).get_executor(), spool_ticks(shared_from_this()), asio::detached);
}

// A parameter, not a capture: the frame keeps what it names.
asio::awaitable<void> Server::Impl::spool_ticks(std::shared_ptr<Impl> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(tuple_awaitable);
        co_await self->look_at_disk();
        self->budget.make_way();
        if (self->budget.spool_waiting() > 0) continue;
        self->spool_watch = false;
        // One that began to wait just now found the watch running.
        if (self->budget.spool_waiting() == 0 || self->spool_watch.exchange(true)) break;
    }
}

namespace {

// While a body waits for room in its spool file (until `done`, on the
// connection's strand; `wait` is not touched after): its shown pace kept at
// the best seen, and `ends` set once its client has gone or it is asked to
// let go of its memory, or (`ask_by`, setting `ask_now`) when its client
// waits for `100 Continue` to send it.
asio::awaitable<void> follow_spool_wait(std::shared_ptr<Conn> c, std::shared_ptr<bool> done, SpoolWait* wait,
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

}  // namespace

asio::awaitable<bool> Server::Impl::spool_room(Conn& c, BodyBudget::Hold& hold, std::uint64_t bytes,
                                               std::chrono::steady_clock::time_point deadline, const Request& req,
                                               SpoolWait& wait, std::optional<std::uint64_t> least) {
    if (hold.spooled() >= bytes) co_return true;
    co_await look_at_disk();
    watch_spool();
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
            ask_by = std::chrono::steady_clock::now() + budget.limits().pace_span / 4;
        auto ask_now = std::make_shared<bool>(false);
        asio::co_spawn(c.strand,
                       follow_spool_wait(c.shared_from_this(), done, &wait, req.client_gone, ends, ask_by, ask_now),
                       asio::detached);
        const bool room =
            co_await hold_at_least(budget, hold, bytes, rt, deadline, req, true, &wait.shown, ends.get(), least);
        if (room || !*ask_now || (req.client_gone && req.client_gone->is_set()) ||
            (wait.moving && wait.moving->asked) || hold.spooled() >= bytes)
            co_return room;
        if (!co_await send_continue(c, req)) co_return false;
        wait.continued = true;
    }
}

void Server::Impl::log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace,
                                std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    const std::string address = address_share_key(client_of(req));
    const auto lines = body_lines.admit(pace.by_hold ? "408 held" : "408 rate", address);
    if (!lines) return;
    const auto secs = pace.window_ms / 1000.0;
    if (pace.by_hold) {
        http_log().info("request body cut with 408 on {} ({}): it holds {} bytes of memory and came at less than {} "
                        "bytes a second over {} s; {}{}",
                        route_text(req), owner, pace.held, pace.rate(), secs, arrived_text(arrived, declared),
                        since_last(lines, "addresses"));
    } else {
        http_log().info("request body cut with 408 on {} ({}): it came at less than {} bytes a second over {} s; {}{}",
                        route_text(req), owner, pace.rate(), secs, arrived_text(arrived, declared),
                        since_last(lines, "addresses"));
    }
}

asio::awaitable<BodyOutcome> Server::Impl::read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                                     const BodyPolicy& policy, BodyBudget::Hold& hold) {
    if (p.is_done()) co_return BodyOutcome::Ok;
    auto declared = p.content_length();
    if (policy.limit && declared && *declared > *policy.limit) co_return BodyOutcome::TooLarge;
    // Past this a body for memory goes to a spool file, and is read back.
    const bool spools_when_large = !policy.limit || *policy.limit > kSpoolAbove;
    auto room_by = [this] { return std::chrono::steady_clock::now() + options.body_rate_window; };
    std::uint64_t total = 0;
    // The pace it has shown, for bodies that may give way to it while it
    // waits for room in its spool file: what it has sent (read, or waiting
    // on the socket) since its head came, over a quarter of a pace span at
    // least. A bare head shows none, and waits its turn.
    const auto began = std::chrono::steady_clock::now();
    SpoolWait spool_wait;
    spool_wait.pace_now = [&] {
        beast::error_code ec;
        const std::size_t waiting = c.socket().available(ec);
        const auto sent = static_cast<double>(total + buf.size() + (ec ? 0 : waiting));
        const auto least = std::chrono::duration<double>(budget.limits().pace_span).count() / 4;
        return sent / std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), least);
    };
    // Without a length, a body takes room in its spool file as it grows, a
    // step ahead of what has come (at least what it needs now), up to all its
    // route may bring within its user's share: so one user's bodies share
    // that share rather than the first holding all of it.
    auto unlengthed_room = [&](std::uint64_t need) {
        const auto cap = std::min(policy.limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                                  budget.limits().spool_per_user);
        return std::max(need, std::min(cap, need + kSpoolStep));
    };
    if (declared) {
        // One that could never be held is refused before a byte of it is
        // read (or asked for): read, it would only be refused at the end.
        const bool spooled = policy.to_file || (*declared > kSpoolAbove && spools_when_large);
        if (spooled) co_await look_at_disk();
        if (auto refusal = budget.never_fits(hold, *declared, !policy.to_file, spooled)) {
            hold.refused(refusal);
            log_refusal(req, hold, refusal, 0, *declared);
            co_return BodyOutcome::NoRoom;
        }
        // One for a spool file takes its whole room there before it is asked
        // for: the bodies let in can finish, and one that finds none waits
        // its turn, or is refused, before it is sent.
        if (spooled && !co_await spool_room(c, hold, *declared, room_by(), req, spool_wait))
            co_return BodyOutcome::NoRoom;
    } else if (policy.to_file) {
        co_await look_at_disk();
        if (!co_await spool_room(c, hold, unlengthed_room(0), room_by(), req, spool_wait, 0))
            co_return BodyOutcome::NoRoom;
    }
    if (!spool_wait.continued && !co_await send_continue(c, req)) co_return BodyOutcome::Failed;
    c.stream.expires_never();
    BodyPace pace(options);

    auto too_slow = [&] {
        log_too_slow(req, hold.owner(), pace, total, declared);
        return BodyOutcome::TimedOut;
    };
    // The next piece to read into: at most `most`, and no more than the
    // body can still bring.
    auto next_piece = [&](std::uint64_t most) {
        if (declared) most = std::min(most, *declared - total);
        if (policy.limit) most = std::min(most, *policy.limit + 1 - total);
        return std::max<std::uint64_t>(most, 1);
    };
    // A body announced past kSpoolAbove goes to its spool file from the start.
    bool spool = policy.to_file || (declared && *declared > kSpoolAbove && spools_when_large);
    // The pieces of a body for memory; the last holds `fill` bytes.
    std::vector<std::string> pieces;
    std::size_t fill = 0;
    // A signed-in body never waits for memory while it arrives: one that
    // finds no room, or that is asked to make room for others, goes on in a
    // spool file (and is read back once whole), so that slow bodies cannot
    // keep others out. `moved`: why it went, for the log line.
    const bool may_move = !hold.anonymous();
    std::shared_ptr<MoveAsk> ask;
    std::string moved;
    auto stop_asking = [&] {
        if (!ask) return;
        hold.withdraw_move();
        c.move_ask.reset();
        ask.reset();
    };
    struct StopAsking {
        decltype(stop_asking)& f;
        ~StopAsking() { f(); }
    } stop_asking_at_end{stop_asking};
    if (!spool) {
        // A piece is added as the bytes arrive, never for the length announced
        // up front: a client may announce a large body and send none.
        while (!p.is_done()) {
            if (ask && ask->asked) {
                const auto bound = ask->bound.load();
                moved = fmt::format(
                    "other bodies waited for room in {} ({} bytes)", bound_text(bound, false),
                    bound == BodyBudget::Bound::share ? budget.limits().per_user : budget.limits().total);
                spool = true;
                break;
            }
            if (pieces.empty() || fill == pieces.back().size()) {
                const std::uint64_t step = next_piece(pieces.empty() ? kFreeBody : kBodyPiece);
                if (total + step > kSpoolAbove && spools_when_large) {
                    spool = true;
                    break;
                }
                if (total + step > kFreeBody) {
                    if (may_move && !ask) {
                        ask = std::make_shared<MoveAsk>();
                        c.move_ask = ask;
                        hold.offer_move([ask = ask, w = c.weak_from_this(),
                                         strand = c.strand](BodyBudget::Bound bound) {
                            ask->bound = bound;
                            ask->asked = true;
                            asio::post(strand, [ask, w] {
                                auto conn = w.lock();
                                if (!conn || conn->move_ask != ask) return;
                                beast::error_code ignored;
                                conn->socket().cancel(ignored);
                            });
                        });
                    }
                    // Nothing is charged before the bytes are there.
                    if (buf.size() == 0) {
                        auto ec = co_await paced_read(c, buf, p, pace, true, ask.get());
                        if (ec == asio::error::timed_out) co_return too_slow();
                        if (ec == asio::error::interrupted) continue;
                        if (ec) co_return BodyOutcome::Failed;
                    }
                    if (may_move) {
                        auto refusal = co_await await_task(
                            budget.raise(hold, rt, std::chrono::steady_clock::duration::zero(), total + step));
                        if (refusal.never_fits) {
                            log_refusal(req, hold, refusal, hold.in_memory(), total + step);
                            co_return BodyOutcome::NoRoom;
                        }
                        if (refusal) {
                            moved = fmt::format("{} ({} bytes) had no room for it",
                                                bound_text(refusal.bound, false), refusal.bound_bytes);
                            spool = true;
                            break;
                        }
                    } else if (!co_await hold_at_least(budget, hold, total + step, rt, room_by(), req)) {
                        co_return BodyOutcome::NoRoom;
                    }
                }
                pieces.emplace_back(static_cast<std::size_t>(step), '\0');
                fill = 0;
            }
            auto& body = p.get().body();
            body.data = pieces.back().data() + fill;
            body.size = pieces.back().size() - fill;
            std::size_t room = body.size;
            auto ec = co_await paced_read(c, buf, p, pace, false, ask.get());
            if (ec == asio::error::timed_out) co_return too_slow();
            if (ec && ec != asio::error::interrupted) co_return BodyOutcome::Failed;
            const std::size_t got = room - p.get().body().size;
            fill += got;
            total += got;
            // Only a caller without a sign-in must turn over what it holds;
            // a signed-in body at the minimum rate stays within its user's share.
            if (hold.anonymous()) pace.held = total;
            if (policy.limit && total > *policy.limit) {
                req.body = join_pieces(pieces, *policy.limit);
                co_return BodyOutcome::TooLarge;
            }
        }
        if (!spool) {
            stop_asking();
            req.body = join_pieces(pieces, total);
            hold.keep(total);
            co_return BodyOutcome::Ok;
        }
    }

    // Streamed to a temporary file on the blocking pool, 64 KiB at a time:
    // bodies the route takes as a file, and bodies for memory that are large
    // or moved out of it, which are read back into a buffer of their exact
    // size at the end (growing a buffer would hold the old and the new one
    // at once). What goes into the file is charged to the spool files'
    // budget before it is written; the file goes when this returns (or,
    // taken as a file, with the request).
    // Its room in the spool files goes just before its file does (a file
    // taken by the request goes with it, and its room when the request lets
    // go): counted the other way round, a look between the two would see the
    // file's bytes free and still count them as held by the spool.
    std::shared_ptr<TempFile> file;
    struct SpoolRoom {
        BodyBudget::Hold& hold;
        bool kept = false;
        ~SpoolRoom() {
            if (!kept) hold.drop_spool();
        }
    } spool_room_held{hold};
    int fd = -1;
    try {
        const auto& dir = router->temp_dir();
        file = co_await on_blocking_pool(rt, [&dir] { return std::make_shared<TempFile>(TempFile::create(dir)); });
        const std::string& path = file->path();
        fd = co_await on_blocking_pool(rt, [&path] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
    } catch (const std::exception& e) {
        http_log().error("cannot create a spool file for a request body: {}", e.what());
    }
    if (fd < 0) co_return BodyOutcome::Failed;
    const ExtraDescriptor spool_descriptor(c.ticket);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    // 0, or the errno of a failed write.
    auto write_out = [this, fd](const char* data, std::size_t n) {
        return on_blocking_pool(rt, [fd, data, n] {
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
    };
    // A full volume is a refusal like the floor's (503); anything else ends
    // the connection.
    auto write_failed = [&](int err) {
        if (is_full_volume_error(err)) {
            const BodyBudget::Refusal refusal{BodyBudget::Bound::disk, floor->floor(), false,
                                              BodyBudget::retry_spread(5)};
            hold.refused(refusal);
            log_refusal(req, hold, refusal, hold.spool_written(), hold.spooled());
            return BodyOutcome::NoRoom;
        }
        http_log().error("cannot write a request body to its spool file on {} ({}): {}", route_text(req),
                         hold.owner(), std::generic_category().message(err));
        return BodyOutcome::Failed;
    };
    // A body moved out of memory keeps its pieces there until they are
    // written, within one window for all of them.
    const auto move_by = room_by();
    std::uint64_t written = 0;
    if (!pieces.empty()) co_await look_at_disk();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t n = i + 1 == pieces.size() ? fill : pieces[i].size();
        if (n == 0) continue;
        // Its room at once, with its first piece: with a length, all of it;
        // without, what is in memory and a step more. Its pieces held in
        // memory meanwhile, it gives way when asked to let go of them while
        // it waits (a body let in before it being read back); moved out of
        // memory because it was asked to, it gives way at once if it finds no
        // room: waiting, it would hold that memory from the body that asked,
        // which may be the one holding the room.
        const std::uint64_t room =
            declared ? std::max<std::uint64_t>(*declared, written + n) : unlengthed_room(total);
        const auto least = declared ? std::nullopt : std::optional<std::uint64_t>(total);
        spool_wait.moving = ask;
        if (!co_await spool_room(c, hold, room, move_by, req, spool_wait, least)) {
            if (spool_wait.moving && spool_wait.moving->asked) {
                const auto bound = ask->bound.load();
                const BodyBudget::Refusal refusal{BodyBudget::Bound::gave_way, 0, false, BodyBudget::retry_spread(5)};
                hold.refused(refusal);
                http_log().info("request body refused with 503 on {} ({}): it gave way to bodies that waited for "
                                "room in {} ({} bytes) while it waited for room in the spool files; it holds {} bytes "
                                "in memory, {}",
                                route_text(req), hold.owner(), bound_text(bound, false),
                                bound == BodyBudget::Bound::share ? budget.limits().per_user : budget.limits().total,
                                hold.in_memory(), arrived_text(total, declared));
            }
            co_return BodyOutcome::NoRoom;
        }
        spool_wait.moving.reset();
        if (int err = co_await write_out(pieces[i].data(), n)) {
            co_return write_failed(err);
        }
        hold.wrote(n);
        written += n;
        std::string().swap(pieces[i]);
    }
    pieces.clear();
    if (!moved.empty()) {
        http_log().info("request body moved to a spool file on {} ({}): {}; it held {} bytes in memory",
                        route_text(req), hold.owner(), moved, hold.in_memory());
    }
    stop_asking();
    hold.moved_to_spool();
    pace.held = 0;

    // While it arrives it may be asked to give way to a body that finds no
    // room (its read is cut short then).
    auto give_way = std::make_shared<MoveAsk>();
    c.move_ask = give_way;
    hold.offer_give_way(
        [give_way, w = c.weak_from_this()] {
            give_way->asked = true;
            auto conn = w.lock();
            if (!conn) return;
            asio::post(conn->strand, [give_way, w] {
                auto conn = w.lock();
                if (!conn || conn->move_ask != give_way) return;
                beast::error_code ignored;
                conn->socket().cancel(ignored);
            });
        },
        total, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt);
    struct StopGiveWay {
        Conn& c;
        BodyBudget::Hold& hold;
        const std::shared_ptr<MoveAsk>& ask;
        ~StopGiveWay() {
            hold.withdraw_give_way();
            if (c.move_ask == ask) c.move_ask.reset();
        }
    } stop_give_way{c, hold, give_way};
    auto gave_way = [&] {
        BodyBudget::Refusal refusal{BodyBudget::Bound::gave_way, 0, false, BodyBudget::retry_spread(5)};
        hold.refused(refusal);
        http_log().info("request body refused with 503 on {} ({}): it gave way to a body that found no room in the "
                        "spool files; it holds {} bytes there, {}",
                        route_text(req), hold.owner(), hold.spooled(), arrived_text(total, declared));
        return BodyOutcome::NoRoom;
    };

    std::vector<char> chunk(kFileChunkSize);
    while (!p.is_done()) {
        if (give_way->asked) co_return gave_way();
        const std::uint64_t need = total + next_piece(chunk.size());
        if (hold.spooled() < need) {
            // Waiting to grow, it may be asked to give way to the others
            // that wait so, should none of them move.
            spool_wait.moving = give_way;
            const bool room = co_await spool_room(c, hold, declared ? need : unlengthed_room(need), room_by(), req,
                                                  spool_wait, declared ? std::nullopt : std::optional(need));
            spool_wait.moving.reset();
            if (give_way->asked) co_return gave_way();
            if (!room) co_return BodyOutcome::NoRoom;
        }
        auto& body = p.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        // Time spent writing to disk is ours, not the client's: the pace
        // counts the socket reads only.
        auto ec = co_await paced_read(c, buf, p, pace, false, give_way.get());
        if (ec == asio::error::timed_out) co_return too_slow();
        if (ec == asio::error::interrupted) co_return gave_way();
        if (ec) co_return BodyOutcome::Failed;
        std::size_t got = chunk.size() - p.get().body().size;
        total += got;
        hold.progress(total);
        if (policy.limit && total > *policy.limit) co_return BodyOutcome::TooLarge;
        if (got == 0) continue;
        if (int err = co_await write_out(chunk.data(), got)) {
            co_return write_failed(err);
        }
        hold.wrote(got);
    }
    hold.withdraw_give_way();
    hold.trim_spool(total);
    if (policy.to_file) {
        req.body_file = file->path();
        req.body_file_owner = std::move(file);
        spool_room_held.kept = true;
        co_return BodyOutcome::Ok;
    }

    // Read back under the memory budget again, the file still held; waiting
    // for room asks bodies still arriving in memory to move out.
    if (!co_await hold_at_least(budget, hold, total, rt, room_by(), req)) co_return BodyOutcome::NoRoom;
    std::string whole(static_cast<std::size_t>(total), '\0');
    bool read_back = co_await on_blocking_pool(rt, [fd, &whole] {
        std::size_t off = 0;
        while (off < whole.size()) {
            ssize_t r = ::pread(fd, whole.data() + off, whole.size() - off, static_cast<off_t>(off));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            off += static_cast<std::size_t>(r);
        }
        return true;
    });
    if (!read_back) {
        http_log().error("cannot read a request body back from its spool file on {} ({})", route_text(req),
                         hold.owner());
        co_return BodyOutcome::Failed;
    }
    req.body = std::move(whole);
    file.reset();
    co_return BodyOutcome::Ok;
}

asio::awaitable<BodyOutcome> Server::Impl::discard_body(Conn& c, beast::flat_buffer& buf, Parser& p,
                                                        const Request& req) {
    if (p.is_done()) co_return BodyOutcome::Ok;
    if (auto declared = p.content_length(); declared && *declared > kDiscardLimit) co_return BodyOutcome::TooLarge;
    if (!co_await send_continue(c, req)) co_return BodyOutcome::Failed;
    c.stream.expires_never();
    BodyPace pace(options);
    std::array<char, 16 * 1024> sink;
    std::uint64_t total = 0;
    while (!p.is_done()) {
        auto& body = p.get().body();
        body.data = sink.data();
        body.size = sink.size();
        auto ec = co_await paced_read(c, buf, p, pace);
        if (ec == asio::error::timed_out) co_return BodyOutcome::TimedOut;
        if (ec) co_return BodyOutcome::Failed;
        total += sink.size() - p.get().body().size;
        if (total > kDiscardLimit) co_return BodyOutcome::TooLarge;
    }
    co_return BodyOutcome::Ok;
}

asio::awaitable<BodyOutcome> Server::Impl::read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf,
                                                          Parser& p, Request& req, const BodyPolicy& policy,
                                                          BodyBudget::Hold& hold) {
    // A body that a signed-in caller's request reads once its sign-in is
    // known is that request being served: its user's share and the pace
    // bound it, and it is never shed. Only a body of a caller without a
    // sign-in may make room while it waits for its bytes.
    c->lazy_body = hold.anonymous();
    struct Done {
        Conn& c;
        ~Done() { c.lazy_body = false; }
    } done{*c};
    co_return co_await read_body(*c, buf, p, req, policy, hold);
}

}  // namespace pagelark::http
