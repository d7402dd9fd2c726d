// Co-editing fan-out benchmark: 7 rooms of 16 peers (the room limit), each
// peer sending a cursor 20 times a second, each fanned out to the 15 others;
// the co-editing WebSocket route of the assembled server against a bare relay
// on the same WebSocket layer doing the same fan-out, in one run.
//   ws_bench <admin-mysql-url> [seconds per side, default 20]
// Prints delivered frames per second and p50/p99 delivery latency of both,
// the ratios, and how many connections were closed (1013 would mean a queue
// overflowed).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/detached_work.hpp"
#include "app.hpp"
#include "bench_support.hpp"
#include "config.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "http/io_runtime.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "path_settings.hpp"
#include "proxy/ws_client.hpp"
#include "secret_settings.hpp"
#include "state.hpp"

namespace {
// A bench's task that nobody awaits, through the one start as the server's.
[[maybe_unused]] void bench_spawn(pagelark::Runtime& rt, pagelark::Task<void> task) {
    rt.detached_work().start(pagelark::ServerJobKey::at_start_up().job("a bench's task"),
                             pagelark::OwnBound{"the bench's own count"}, std::move(task));
}
}  // namespace

using namespace pagelark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// 7 rooms of 16 give 112 clients a side; at 20 sends a second that is 2,240 messages, each
// delivered 15 times, so about 33,600 frames a second is the ceiling for either side.
constexpr int kRooms = 7;
constexpr int kPeers = 16;
constexpr auto kSendEvery = 50ms;

// The send time travels inside the cursor's off field, so sender and receiver need no shared
// table. It works because both ends run in this process and read the same steady clock. The value
// starts again from 0 every 5,000 seconds, which read_loop allows for.
std::int64_t stamp_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return ms % 5'000'000;  // cursor offsets stop at 5,000,000
}

// One side's totals, shared by its 112 read loops. The counters are atomic and need no lock; m
// guards latencies alone.
struct Stats {
    std::mutex m;
    std::vector<std::int64_t> latencies;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<int> closed{0};
    std::atomic<int> closed_1013{0};
};

// Runs until the connection ends, and only then merges its own samples into the shared list.
// Collecting in mine keeps the lock out of the receive path, but it means the latencies are
// missing from Stats until the client has been dropped.
Task<void> read_loop(std::shared_ptr<proxy::WsClient> c, std::shared_ptr<Stats> st, std::shared_ptr<std::atomic<bool>> counting) {
    std::vector<std::int64_t> mine;
    for (;;) {
        auto f = co_await c->receive();
        if (!f || f->kind == proxy::WsFrame::Kind::Close) {
            st->closed++;
            // A connection that ends without a close frame has no code, so it counts in closed
            // alone.
            if (f && f->code == 1013) st->closed_1013++;
            break;
        }
        auto at = f->data.find("\"off\":");
        // Messages without an offset, and cursors that arrive outside the measured window, are
        // read and thrown away; reading goes on so that they don't pile up.
        if (at == std::string::npos || !counting->load()) continue;
        std::int64_t off = 0;
        // 6 is the length of the searched key with its quotes and colon, so p stands on the first
        // digit.
        const char* p = f->data.data() + at + 6;
        std::from_chars(p, f->data.data() + f->data.size(), off);
        auto lat = stamp_ms() - off;
        // The clock wrapped between send and receipt: sent at 4,999,990 and read at 5 gives
        // -4,999,985, which becomes 15 ms.
        if (lat < 0) lat += 5'000'000;
        mine.push_back(lat);
        st->frames++;
    }
    std::lock_guard lock(st->m);
    st->latencies.insert(st->latencies.end(), mine.begin(), mine.end());
}

// Ends when stop is set or a send fails. The 50 ms pause comes after the send completes, so a slow
// send lowers this peer's rate below 20 a second instead of building a backlog.
Task<void> send_loop(Runtime& rt, std::shared_ptr<proxy::WsClient> c, std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
        auto text = fmt::format(R"({{"type":"cursor","x":0.5,"y":0.25,"off":{}}})", stamp_ms());
        proxy::WsFrame f{proxy::WsFrame::Kind::Text, std::move(text), std::nullopt};
        if (!co_await c->send(std::move(f))) break;
        co_await rt.sleep(kSendEvery);
    }
}

struct Result {
    double rate = 0;
    double p50 = 0, p99 = 0;
    int closed = 0, closed_1013 = 0;
};

// Takes one side through connecting, settling, warm-up, the counted window and teardown. It blocks
// the calling thread with plain sleeps while the loops run on rt. The loops share ownership of the
// stats, flags and clients, so one that outlasts this call still has valid objects.
Result run_side(http::IoRuntime& rt, const std::vector<std::string>& urls, int seconds) {
    auto st = std::make_shared<Stats>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto counting = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<proxy::WsClient>> clients;
    for (const auto& url : urls) {
        auto c = sync_wait(proxy::WsClient::connect(rt, url));
        clients.push_back(c);
        // Reading starts as soon as a client is connected, so what the server sends while later
        // clients join is drained.
        bench_spawn(rt, read_loop(c, st, counting));
    }
    std::this_thread::sleep_for(500ms);  // joins and presence settle
    for (auto& c : clients) bench_spawn(rt, send_loop(rt, c, stop));
    std::this_thread::sleep_for(1s);  // warm-up
    counting->store(true);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    counting->store(false);
    // The rate is divided by the time that really passed, as the sleep may last longer than asked.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto frames = st->frames.load();
    stop->store(true);
    std::this_thread::sleep_for(300ms);
    Result r;
    // The close counts are taken before the drops below, so connections the bench ends itself are
    // not reported as closed.
    r.closed = st->closed.load();
    r.closed_1013 = st->closed_1013.load();
    for (auto& c : clients) c->drop();
    // Dropping the clients ends their read loops; this pause gives them time to add their samples
    // before the list is sorted.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(st->m);
    auto& l = st->latencies;
    std::sort(l.begin(), l.end());
    r.rate = frames / secs;
    if (!l.empty()) {
        // Percentiles are picked by index from the sorted list: with 200 samples p50 is element
        // 100 and p99 element 198. With no samples both stay 0.
        r.p50 = static_cast<double>(l[l.size() / 2]);
        r.p99 = static_cast<double>(l[std::min(l.size() - 1, l.size() * 99 / 100)]);
    }
    return r;
}

// The baseline: every text message of a room goes to the room's other sockets.
http::Router relay_router(Runtime& rt) {
    // Room name to its open sockets. The handlers of all connections share it, so every access
    // holds m.
    struct Rooms {
        std::mutex m;
        std::unordered_map<std::string, std::vector<std::shared_ptr<http::WebSocket>>> rooms;
    };
    auto rooms = std::make_shared<Rooms>();
    http::Router r;
    r.get("/relay/{room}", http::open_handler([rooms, &rt](http::Request& req) -> Task<http::Response> {
        std::string room(req.param("room").value_or(""));
        http::Response res = http::Response::empty(101);
        res.websocket = [rooms, room, &rt](std::shared_ptr<http::WebSocket> ws) -> Task<void> {
            {
                std::lock_guard lock(rooms->m);
                rooms->rooms[room].push_back(ws);
            }
            // Falls out of the loop when receive gives no message or a close arrives; either way
            // the socket is then taken off its room's list.
            while (auto msg = co_await ws->receive()) {
                if (msg->kind == http::WsMessage::Kind::Close) break;
                std::vector<std::shared_ptr<http::WebSocket>> to;
                {
                    // The receivers are copied under the lock and sent to after it is released, so
                    // no lock is held across a send.
                    std::lock_guard lock(rooms->m);
                    for (auto& other : rooms->rooms[room])
                        if (other != ws) to.push_back(other);
                }
                // One copy of the text serves up to 15 sends, and the shared pointer keeps it
                // alive until the last of them finishes.
                auto frame = std::make_shared<std::string>(std::move(msg->data));
                for (auto& other : to) {
                    // The lambda captures nothing on purpose: its coroutine can outlive the lambda
                    // object, while parameters are kept in the coroutine's own frame.
                    auto send = [](std::shared_ptr<http::WebSocket> o, std::shared_ptr<std::string> f) -> Task<void> {
                        // A send that throws is dropped here, so one lost receiver does not
                        // disturb the deliveries to the others.
                        try {
                            co_await o->send_text(*f);
                        } catch (const std::exception&) {
                        }
                    };
                    bench_spawn(rt, send(other, frame));
                }
            }
            std::lock_guard lock(rooms->m);
            std::erase(rooms->rooms[room], ws);
        };
        co_return res;
    }));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ws_bench <admin-mysql-url> [seconds]\n");
        return 2;
    }
    std::string admin = argv[1];
    int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    db::library_init();
    unsigned cores = bench::cores();
    // The second number is at least 64: 8 cores give 64, 32 cores give 128.
    http::IoRuntime rt(cores, std::max(64u, cores * 4));
    const std::string database = "plk_bench_ws";
    try {
        auto bench_db = bench::create_database(rt, admin, database, bench::source_schema_dir(), 8);
        auto& pool = bench_db.pool;
        auto uid = bench::add_user(pool, "bench_ws");
        std::vector<std::int64_t> notes;
        // One note stands for one room; its id goes into the collab address.
        for (int i = 0; i < kRooms; ++i)
            notes.push_back(static_cast<std::int64_t>(
                sync_wait(pool.execute("INSERT INTO notes (user_id, title, content, created_at, updated_at) VALUES "
                                       "(?, 'room', 'x', NOW(), NOW())",
                                       uid))
                    .last_insert_id));

        Config config;
        config.secret->secret_key = "bench-ws-secret";
        config.paths->data_dir = fs::temp_directory_path() / "plk-bench-ws";
        fs::create_directories(config.paths->data_dir);
        auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
        // Signed with the secret the server was configured with. All peers share this one user and
        // token.
        auto token = bench::access_token(config.secret->secret_key, uid);
        http::Server app_server(rt, build_router(state));
        // Port 0 lets the system choose a free port, so local_port() is asked for only after
        // listening has begun.
        app_server.listen_blocking("127.0.0.1:0");
        app_server.start();
        http::Server relay_server(rt, std::make_shared<const http::Router>(relay_router(rt)));
        relay_server.listen_blocking("127.0.0.1:0");
        relay_server.start();

        std::vector<std::string> relay_urls, app_urls;
        for (int room = 0; room < kRooms; ++room)
            for (int p = 0; p < kPeers; ++p) {
                relay_urls.push_back(fmt::format("ws://127.0.0.1:{}/relay/{}", relay_server.local_port(), room));
                app_urls.push_back(fmt::format("ws://127.0.0.1:{}/api/ws/notes/{}/collab?token={}",
                                               app_server.local_port(), notes[room], token));
            }
        // The sides run one after the other, so they don't compete for the processor while being
        // measured.
        auto relay = run_side(rt, relay_urls, seconds);
        auto app = run_side(rt, app_urls, seconds);
        std::printf("%-8s %14s %10s %10s %8s %6s\n", "side", "frames/s", "p50_ms", "p99_ms", "closed", "1013");
        for (auto [name, r] : {std::pair{"relay", relay}, {"collab", app}})
            std::printf("%-8s %14.0f %10.1f %10.1f %8d %6d\n", name, r.rate, r.p50, r.p99, r.closed, r.closed_1013);
        // A relay figure of 0 prints the ratio as 0 instead of dividing by it.
        std::printf("rate ratio %.2f (aim >= 0.6), p99 ratio %.2f (aim <= 2)\n", relay.rate > 0 ? app.rate / relay.rate : 0,
                    relay.p99 > 0 ? app.p99 / relay.p99 : 0);
        // Both servers stop before the database they were started beside is dropped.
        app_server.shutdown_blocking(5s);
        relay_server.shutdown_blocking(5s);
        bench_db.drop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ws_bench: %s\n", e.what());
        rt.shutdown();
        return 1;
    }
    rt.shutdown();
    return 0;
}
