// A request body taken in: charged to its owner's share before it is read,
// held in memory or in a spool file, waiting for room (giving way to bodies
// that keep their pace), and the lines of a body refused or cut.
#include "http/body_admission.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <limits>
#include <vector>

#include "core/disk_floor.hpp"
#include "core/event.hpp"
#include "http/answer_write.hpp"
#include "http/body_readers.hpp"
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
        refusal = co_await bridge::await_task(budget.raise_spooled(hold, rt, wait, asked, stop, shown, least));
    } else {
        refusal = co_await bridge::await_task(budget.raise(hold, rt, wait, bytes, stop));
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

}  // namespace


// A body waiting for room in its spool file: the pace it has shown, for
// the bodies that may give way to it (`pace_now`, on the connection's
// strand, followed in `shown` while it waits), and, while it still holds
// its first pieces in memory, the ask to let go of them, which ends its
// wait.
struct SpoolWait {
    std::function<double()> pace_now;
    std::atomic<double> shown{0};
    std::shared_ptr<MoveAsk> moving;
    // `100 Continue` sent while it waited: a client that asks for it shows
    // its pace only once asked for its body.
    bool continued = false;
};

namespace {

// Offers `ask` to the budget's callers on any thread: once asked, the
// connection's read is cancelled on its strand, unless the connection has
// gone on to another ask by then.
void ask_to_stop_reading(const std::shared_ptr<MoveAsk>& ask, const std::weak_ptr<Conn>& conn, Strand strand) {
    ask->asked = true;
    asio::post(strand, [ask, conn] {
        auto c = conn.lock();
        if (!c || c->move_ask != ask) return;
        boost::system::error_code ignored;
        c->socket().cancel(ignored);
    });
}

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

// Without the process's floor (a server alone, in tests): one of its own
// over the spool folder.
std::shared_ptr<DiskFloor> own_floor(const Router& router, const ServerOptions& o) {
    DiskFloor::Options fo;
    fo.roots.push_back({router.temp_dir(), "the spool folder"});
    fo.floor = o.body_spool_free_floor;
    return std::make_shared<DiskFloor>(std::move(fo));
}

}  // namespace

asio::awaitable<bool> send_continue(Conn& c, const Request& req, const ServerOptions& options) {
    if (expects_continue(req)) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await write_all(c.stream, asio::buffer(cont), options.write_stall_timeout)) co_return false;
    }
    co_return true;
}

BodyIntake::BodyIntake(ServerHandles server, std::shared_ptr<DiskFloor> floor)
    : server_(server),
      floor_(floor ? std::move(floor) : own_floor(server.router, server.options)),
      budget_(BodyBudgetLimits{server.options.body_memory_budget, server.options.body_user_memory,
                               server.options.body_anonymous_memory, server.options.body_address_memory,
                               server.options.body_spool_total, server.options.body_user_spool, floor_->floor(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(server.options.body_rate_window) /
                                   4},
              floor_) {}

BodyBudget::Hold BodyIntake::hold_for(const Request& req, BodyOwner owner) {
    if (owner.user_id) return budget_.for_user(*owner.user_id);
    return budget_.for_address(client_of(req, server_.options));
}

std::string BodyIntake::address_owner(const Request& req) const {
    return "address " + address_share_key(client_of(req, server_.options));
}

asio::awaitable<void> BodyIntake::look_at_disk() {
    if (floor_->due()) {
        // A plain pointer: g++ 12 may destroy what a lambda given to
        // co_await holds twice. The server holds the floor for its life.
        DiskFloor* f = floor_.get();
        co_await bridge::on_blocking_pool(server_.rt, [f] { f->look(); });
    }
    budget_.disk_room(floor_->spool_room());
}

void BodyIntake::watch_spool() {
    if (spool_watch_.exchange(true)) return;
    asio::co_spawn(server_.rt.io(0).get_executor(), spool_ticks(shared_from_this()), asio::detached);
}

// A parameter, not a capture: the frame keeps what it names.
asio::awaitable<void> BodyIntake::spool_ticks(std::shared_ptr<BodyIntake> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(tuple_awaitable);
        co_await self->look_at_disk();
        self->budget_.make_way();
        if (self->budget_.spool_waiting() > 0) continue;
        self->spool_watch_ = false;
        // One that began to wait just now found the watch running.
        if (self->budget_.spool_waiting() == 0 || self->spool_watch_.exchange(true)) break;
    }
}

asio::awaitable<bool> BodyIntake::spool_room(Conn& c, BodyBudget::Hold& hold, std::uint64_t bytes,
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
            ask_by = std::chrono::steady_clock::now() + budget_.limits().pace_span / 4;
        auto ask_now = std::make_shared<bool>(false);
        asio::co_spawn(c.strand,
                       follow_spool_wait(c.shared_from_this(), done, &wait, req.client_gone, ends, ask_by, ask_now),
                       asio::detached);
        const bool room = co_await hold_at_least(budget_, hold, bytes, server_.rt, deadline, req, true, &wait.shown,
                                                 ends.get(), least);
        if (room || !*ask_now || (req.client_gone && req.client_gone->is_set()) ||
            (wait.moving && wait.moving->asked) || hold.spooled() >= bytes)
            co_return room;
        if (!co_await send_continue(c, req, server_.options)) co_return false;
        wait.continued = true;
    }
}

void BodyIntake::log_too_slow(const Request& req, std::string_view owner, const BodyPace& pace,
                              std::uint64_t arrived, boost::optional<std::uint64_t> declared) {
    const std::string address = address_share_key(client_of(req, server_.options));
    const auto lines = lines_.admit(pace.by_hold ? "408 held" : "408 rate", address);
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

// One body's read, in its steps: its room taken before it is asked for,
// its pieces read into memory, and (large, or moved out of memory) its bytes
// streamed to a spool file and read back. What each step leaves for the
// next is kept here.
class BodyIntake::Read {
public:
    Read(BodyIntake& in, Conn& c, beast::flat_buffer& buf, Parser& p, Request& req, const BodyPolicy& policy,
         BodyBudget::Hold& hold)
        : in_(in),
          budget_(in.budget_),
          options_(in.server_.options),
          c_(c),
          buf_(buf),
          p_(p),
          req_(req),
          policy_(policy),
          hold_(hold),
          declared_(p.content_length()),
          spools_when_large_(!policy.limit || *policy.limit > kSpoolAbove),
          pace_(options_) {
        spool_wait_.pace_now = [this] { return pace_shown(); };
    }
    ~Read() { stop_asking(); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    asio::awaitable<BodyOutcome> run() {
        if (p_.is_done()) co_return BodyOutcome::Ok;
        if (policy_.limit && declared_ && *declared_ > *policy_.limit) co_return BodyOutcome::TooLarge;
        if (!co_await take_room_first()) co_return BodyOutcome::NoRoom;
        if (!spool_wait_.continued && !co_await send_continue(c_, req_, options_)) co_return BodyOutcome::Failed;
        c_.stream.expires_never();
        // A body announced past kSpoolAbove goes to its spool file from the start.
        bool spool = policy_.to_file || (declared_ && *declared_ > kSpoolAbove && spools_when_large_);
        if (!spool) {
            if (auto done = co_await read_into_memory()) co_return *done;
        }
        co_return co_await read_through_spool_file();
    }

private:
    // The pace it has shown, for bodies that may give way to it while it
    // waits for room in its spool file: what it has sent (read, or waiting
    // on the socket) since its head came, over a quarter of a pace span at
    // least. A bare head shows none, and waits its turn.
    double pace_shown() {
        boost::system::error_code ec;
        const std::size_t waiting = c_.socket().available(ec);
        const auto sent = static_cast<double>(total_ + buf_.size() + (ec ? 0 : waiting));
        const auto least = std::chrono::duration<double>(budget_.limits().pace_span).count() / 4;
        return sent / std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count(), least);
    }
    std::chrono::steady_clock::time_point room_by() const {
        return std::chrono::steady_clock::now() + options_.body_rate_window;
    }
    // Without a length, a body takes room in its spool file as it grows, a
    // step ahead of what has come (at least what it needs now), up to all its
    // route may bring within its user's share: so one user's bodies share
    // that share rather than the first holding all of it.
    std::uint64_t unlengthed_room(std::uint64_t need) const {
        const auto cap = std::min(policy_.limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                                  budget_.limits().spool_per_user);
        return std::max(need, std::min(cap, need + kSpoolStep));
    }
    // The next piece to read into: at most `most`, and no more than the
    // body can still bring.
    std::uint64_t next_piece(std::uint64_t most) const {
        if (declared_) most = std::min(most, *declared_ - total_);
        if (policy_.limit) most = std::min(most, *policy_.limit + 1 - total_);
        return std::max<std::uint64_t>(most, 1);
    }
    BodyOutcome too_slow() {
        in_.log_too_slow(req_, hold_.owner(), pace_, total_, declared_);
        return BodyOutcome::TimedOut;
    }
    std::string arrived() const { return arrived_text(total_, declared_); }

    // Before a byte is asked for. One that could never be held is refused
    // (read, it would only be refused at the end); one for a spool file
    // takes its whole room there (without a length, a first step of it):
    // the bodies let in can finish, and one that finds none waits its turn,
    // or is refused, before it is sent.
    asio::awaitable<bool> take_room_first() {
        if (declared_) {
            const bool spooled = policy_.to_file || (*declared_ > kSpoolAbove && spools_when_large_);
            if (spooled) co_await in_.look_at_disk();
            if (auto refusal = budget_.never_fits(hold_, *declared_, !policy_.to_file, spooled)) {
                hold_.refused(refusal);
                log_refusal(req_, hold_, refusal, 0, *declared_);
                co_return false;
            }
            if (spooled && !co_await in_.spool_room(c_, hold_, *declared_, room_by(), req_, spool_wait_))
                co_return false;
        } else if (policy_.to_file) {
            co_await in_.look_at_disk();
            if (!co_await in_.spool_room(c_, hold_, unlengthed_room(0), room_by(), req_, spool_wait_, 0))
                co_return false;
        }
        co_return true;
    }

    // A signed-in body in memory may be asked to move to a spool file, once
    // it holds more than its free first piece.
    void offer_to_move() {
        ask_ = std::make_shared<MoveAsk>();
        c_.move_ask = ask_;
        hold_.offer_move([ask = ask_, w = c_.weak_from_this(), strand = c_.strand](BodyBudget::Bound bound) {
            ask->bound = bound;
            ask_to_stop_reading(ask, w, strand);
        });
    }
    void stop_asking() {
        if (!ask_) return;
        hold_.withdraw_move();
        c_.move_ask.reset();
        ask_.reset();
    }

    // Pieces added as the bytes arrive, never for the length announced up
    // front: a client may announce a large body and send none. A signed-in
    // body never waits for memory while it arrives: one that finds no room,
    // or that is asked to make room for others, goes on in a spool file (and
    // is read back once whole), so that slow bodies cannot keep others out.
    // None: it goes on in a spool file.
    asio::awaitable<std::optional<BodyOutcome>> read_into_memory() {
        const bool may_move = !hold_.anonymous();
        while (!p_.is_done()) {
            if (ask_ && ask_->asked) {
                const auto bound = ask_->bound.load();
                moved_ = fmt::format("other bodies waited for room in {} ({} bytes)", bound_text(bound, false),
                                     bound == BodyBudget::Bound::share ? budget_.limits().per_user
                                                                       : budget_.limits().total);
                co_return std::nullopt;
            }
            if (pieces_.empty() || fill_ == pieces_.back().size()) {
                const std::uint64_t step = next_piece(pieces_.empty() ? kFreeBody : kBodyPiece);
                if (total_ + step > kSpoolAbove && spools_when_large_) co_return std::nullopt;
                if (total_ + step > kFreeBody) {
                    if (may_move && !ask_) offer_to_move();
                    // Nothing is charged before the bytes are there.
                    if (buf_.size() == 0) {
                        auto ec = co_await paced_read(c_, buf_, p_, pace_, true, ask_.get());
                        if (ec == asio::error::timed_out) co_return too_slow();
                        if (ec == asio::error::interrupted) continue;
                        if (ec) co_return BodyOutcome::Failed;
                    }
                    if (may_move) {
                        auto refusal = co_await bridge::await_task(budget_.raise(
                            hold_, in_.server_.rt, std::chrono::steady_clock::duration::zero(), total_ + step));
                        if (refusal.never_fits) {
                            log_refusal(req_, hold_, refusal, hold_.in_memory(), total_ + step);
                            co_return BodyOutcome::NoRoom;
                        }
                        if (refusal) {
                            moved_ = fmt::format("{} ({} bytes) had no room for it", bound_text(refusal.bound, false),
                                                 refusal.bound_bytes);
                            co_return std::nullopt;
                        }
                    } else if (!co_await hold_at_least(budget_, hold_, total_ + step, in_.server_.rt, room_by(),
                                                       req_)) {
                        co_return BodyOutcome::NoRoom;
                    }
                }
                pieces_.emplace_back(static_cast<std::size_t>(step), '\0');
                fill_ = 0;
            }
            auto& body = p_.get().body();
            body.data = pieces_.back().data() + fill_;
            body.size = pieces_.back().size() - fill_;
            std::size_t room = body.size;
            auto ec = co_await paced_read(c_, buf_, p_, pace_, false, ask_.get());
            if (ec == asio::error::timed_out) co_return too_slow();
            if (ec && ec != asio::error::interrupted) co_return BodyOutcome::Failed;
            const std::size_t got = room - p_.get().body().size;
            fill_ += got;
            total_ += got;
            // Only a caller without a sign-in must turn over what it holds;
            // a signed-in body at the minimum rate stays within its user's share.
            if (hold_.anonymous()) pace_.held = total_;
            if (policy_.limit && total_ > *policy_.limit) {
                req_.body = join_pieces(pieces_, *policy_.limit);
                co_return BodyOutcome::TooLarge;
            }
        }
        stop_asking();
        req_.body = join_pieces(pieces_, total_);
        hold_.keep(total_);
        co_return BodyOutcome::Ok;
    }

    // Streamed to a temporary file on the blocking pool, 64 KiB at a time:
    // bodies the route takes as a file, and bodies for memory that are large
    // or moved out of it, which are read back into a buffer of their exact
    // size at the end (growing a buffer would hold the old and the new one
    // at once). What goes into the file is charged to the spool files'
    // budget before it is written; the file goes when this returns (or,
    // taken as a file, with the request), its room just before it: counted
    // the other way round, a look between the two would see the file's bytes
    // free and still count them as held by the spool.
    asio::awaitable<BodyOutcome> read_through_spool_file() {
        std::shared_ptr<TempFile> file;
        struct SpoolRoom {
            BodyBudget::Hold& hold;
            bool kept = false;
            ~SpoolRoom() {
                if (!kept) hold.drop_spool();
            }
        } spool_room_held{hold_};
        const int fd = co_await open_spool_file(file);
        if (fd < 0) co_return BodyOutcome::Failed;
        const ExtraDescriptor spool_descriptor(c_.ticket);
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } closer{fd};
        if (auto failed = co_await move_pieces_to(fd)) co_return *failed;
        if (auto failed = co_await stream_to(fd)) co_return *failed;
        hold_.trim_spool(total_);
        if (policy_.to_file) {
            req_.body_file = file->path();
            req_.body_file_owner = std::move(file);
            spool_room_held.kept = true;
            co_return BodyOutcome::Ok;
        }
        const auto outcome = co_await read_back(fd);
        if (outcome == BodyOutcome::Ok) file.reset();
        co_return outcome;
    }

    // The descriptor of a new spool file (-1: none could be made).
    asio::awaitable<int> open_spool_file(std::shared_ptr<TempFile>& file) {
        int fd = -1;
        try {
            const auto& dir = in_.server_.router.temp_dir();
            file = co_await bridge::on_blocking_pool(in_.server_.rt,
                                                     [&dir] { return std::make_shared<TempFile>(TempFile::create(dir)); });
            const std::string& path = file->path();
            fd = co_await bridge::on_blocking_pool(in_.server_.rt,
                                                   [&path] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
        } catch (const std::exception& e) {
            http_log().error("cannot create a spool file for a request body: {}", e.what());
        }
        co_return fd;
    }

    // 0, or the errno of a failed write.
    asio::awaitable<int> write_out(int fd, const char* data, std::size_t n) {
        return bridge::on_blocking_pool(in_.server_.rt, [fd, data, n] {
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
    BodyOutcome write_failed(int err) {
        if (is_full_volume_error(err)) {
            const BodyBudget::Refusal refusal{BodyBudget::Bound::disk, in_.floor_->floor(), false,
                                              BodyBudget::retry_spread(5)};
            hold_.refused(refusal);
            log_refusal(req_, hold_, refusal, hold_.spool_written(), hold_.spooled());
            return BodyOutcome::NoRoom;
        }
        http_log().error("cannot write a request body to its spool file on {} ({}): {}", route_text(req_),
                         hold_.owner(), std::generic_category().message(err));
        return BodyOutcome::Failed;
    }
    BodyOutcome gave_way(std::string_view to_what, std::string_view holding) {
        const BodyBudget::Refusal refusal{BodyBudget::Bound::gave_way, 0, false, BodyBudget::retry_spread(5)};
        hold_.refused(refusal);
        http_log().info("request body refused with 503 on {} ({}): it gave way to {}; it holds {}, {}",
                        route_text(req_), hold_.owner(), to_what, holding, arrived());
        return BodyOutcome::NoRoom;
    }

    // A body moved out of memory keeps its pieces there until they are
    // written, within one window for all of them. Its room at once, with its
    // first piece: with a length, all of it; without, what is in memory and
    // a step more. Its pieces held in memory meanwhile, it gives way when
    // asked to let go of them while it waits (a body let in before it being
    // read back); moved out of memory because it was asked to, it gives way
    // at once if it finds no room: waiting, it would hold that memory from
    // the body that asked, which may be the one holding the room.
    asio::awaitable<std::optional<BodyOutcome>> move_pieces_to(int fd) {
        const auto move_by = room_by();
        std::uint64_t written = 0;
        if (!pieces_.empty()) co_await in_.look_at_disk();
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            const std::size_t n = i + 1 == pieces_.size() ? fill_ : pieces_[i].size();
            if (n == 0) continue;
            const std::uint64_t room =
                declared_ ? std::max<std::uint64_t>(*declared_, written + n) : unlengthed_room(total_);
            const auto least = declared_ ? std::nullopt : std::optional<std::uint64_t>(total_);
            spool_wait_.moving = ask_;
            if (!co_await in_.spool_room(c_, hold_, room, move_by, req_, spool_wait_, least)) {
                if (spool_wait_.moving && spool_wait_.moving->asked) {
                    const auto bound = ask_->bound.load();
                    co_return gave_way(
                        fmt::format("bodies that waited for room in {} ({} bytes) while it waited for room in the "
                                    "spool files",
                                    bound_text(bound, false),
                                    bound == BodyBudget::Bound::share ? budget_.limits().per_user
                                                                      : budget_.limits().total),
                        fmt::format("{} bytes in memory", hold_.in_memory()));
                }
                co_return BodyOutcome::NoRoom;
            }
            spool_wait_.moving.reset();
            if (int err = co_await write_out(fd, pieces_[i].data(), n)) co_return write_failed(err);
            hold_.wrote(n);
            written += n;
            std::string().swap(pieces_[i]);
        }
        pieces_.clear();
        if (!moved_.empty()) {
            http_log().info("request body moved to a spool file on {} ({}): {}; it held {} bytes in memory",
                            route_text(req_), hold_.owner(), moved_, hold_.in_memory());
        }
        stop_asking();
        hold_.moved_to_spool();
        pace_.held = 0;
        co_return std::nullopt;
    }

    // The rest as it arrives, its room growing ahead of it. Meanwhile it may
    // be asked to give way to a body that finds no room (its read is cut
    // short then).
    asio::awaitable<std::optional<BodyOutcome>> stream_to(int fd) {
        auto give_way = std::make_shared<MoveAsk>();
        c_.move_ask = give_way;
        hold_.offer_give_way([give_way, w = c_.weak_from_this(),
                              strand = c_.strand] { ask_to_stop_reading(give_way, w, strand); },
                             total_, declared_ ? std::optional<std::uint64_t>(*declared_) : std::nullopt);
        struct StopGiveWay {
            Conn& c;
            BodyBudget::Hold& hold;
            const std::shared_ptr<MoveAsk>& ask;
            ~StopGiveWay() {
                hold.withdraw_give_way();
                if (c.move_ask == ask) c.move_ask.reset();
            }
        } stop_give_way{c_, hold_, give_way};
        auto gave_way_to_spool = [&] {
            return gave_way("a body that found no room in the spool files",
                            fmt::format("{} bytes there", hold_.spooled()));
        };
        std::vector<char> chunk(kFileChunkSize);
        while (!p_.is_done()) {
            if (give_way->asked) co_return gave_way_to_spool();
            const std::uint64_t need = total_ + next_piece(chunk.size());
            if (hold_.spooled() < need) {
                // Waiting to grow, it may be asked to give way to the others
                // that wait so, should none of them move.
                spool_wait_.moving = give_way;
                const bool room =
                    co_await in_.spool_room(c_, hold_, declared_ ? need : unlengthed_room(need), room_by(), req_,
                                            spool_wait_, declared_ ? std::nullopt : std::optional(need));
                spool_wait_.moving.reset();
                if (give_way->asked) co_return gave_way_to_spool();
                if (!room) co_return BodyOutcome::NoRoom;
            }
            auto& body = p_.get().body();
            body.data = chunk.data();
            body.size = chunk.size();
            // Time spent writing to disk is ours, not the client's: the pace
            // counts the socket reads only.
            auto ec = co_await paced_read(c_, buf_, p_, pace_, false, give_way.get());
            if (ec == asio::error::timed_out) co_return too_slow();
            if (ec == asio::error::interrupted) co_return gave_way_to_spool();
            if (ec) co_return BodyOutcome::Failed;
            std::size_t got = chunk.size() - p_.get().body().size;
            total_ += got;
            hold_.progress(total_);
            if (policy_.limit && total_ > *policy_.limit) co_return BodyOutcome::TooLarge;
            if (got == 0) continue;
            if (int err = co_await write_out(fd, chunk.data(), got)) co_return write_failed(err);
            hold_.wrote(got);
        }
        hold_.withdraw_give_way();
        co_return std::nullopt;
    }

    // Read back under the memory budget again, the file still held; waiting
    // for room asks bodies still arriving in memory to move out.
    asio::awaitable<BodyOutcome> read_back(int fd) {
        if (!co_await hold_at_least(budget_, hold_, total_, in_.server_.rt, room_by(), req_))
            co_return BodyOutcome::NoRoom;
        std::string whole(static_cast<std::size_t>(total_), '\0');
        bool read_back = co_await bridge::on_blocking_pool(in_.server_.rt, [fd, &whole] {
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
            http_log().error("cannot read a request body back from its spool file on {} ({})", route_text(req_),
                             hold_.owner());
            co_return BodyOutcome::Failed;
        }
        req_.body = std::move(whole);
        co_return BodyOutcome::Ok;
    }

    BodyIntake& in_;
    BodyBudget& budget_;
    const ServerOptions& options_;
    Conn& c_;
    beast::flat_buffer& buf_;
    Parser& p_;
    Request& req_;
    const BodyPolicy& policy_;
    BodyBudget::Hold& hold_;
    const boost::optional<std::uint64_t> declared_;
    // Past kSpoolAbove a body for memory goes to a spool file, and is read back.
    const bool spools_when_large_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    BodyPace pace_;
    std::uint64_t total_ = 0;
    SpoolWait spool_wait_;
    // The pieces of a body for memory; the last holds `fill_` bytes.
    std::vector<std::string> pieces_;
    std::size_t fill_ = 0;
    // The ask to move to a spool file, and why it went, for the log line.
    std::shared_ptr<MoveAsk> ask_;
    std::string moved_;
};

asio::awaitable<BodyOutcome> BodyIntake::read_body(Conn& c, beast::flat_buffer& buf, Parser& p, Request& req,
                                                   const BodyPolicy& policy, BodyBudget::Hold& hold) {
    Read read(*this, c, buf, p, req, policy, hold);
    co_return co_await read.run();
}

asio::awaitable<BodyOutcome> BodyIntake::read_lazy_body(std::shared_ptr<Conn> c, beast::flat_buffer& buf, Parser& p,
                                                        Request& req, const BodyPolicy& policy,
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

}  // namespace pagelark::http::wire
