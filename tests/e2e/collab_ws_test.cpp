// Co-editing over real WebSockets: the assembled router served on a loopback
// port, clients on our own WebSocket client, the test database behind it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app.hpp"
#include "http/server.hpp"
#include "path_settings.hpp"
#include "proxy/ws_client.hpp"
#include "secret_settings.hpp"
#include "services/collab/collab_hub.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/spawn.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One result of a receive as the test thread sees it. Close and Gone end the stream, so nothing is
// queued after either. A test tells a proper close from a cut connection by which of the two it
// finds.
struct Item {
    enum Kind { Text, Close, Gone } kind = Gone;
    std::string text;
    // Set from a Close frame alone, and empty when that frame carried no status.
    std::optional<std::uint16_t> code;
};

// The hand-over point between the runtime, where pump fills it, and the test thread, where Client
// empties it. Touch items only with m held.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Item> items;
};

// Moves everything the socket yields into the inbox until a close or a failed receive. Both
// pointers are taken by value, so the coroutine keeps the socket and the inbox alive even when the
// Client that started it is already destroyed.
Task<void> pump(std::shared_ptr<proxy::WsClient> ws, std::shared_ptr<Inbox> in) {
    for (;;) {
        auto f = co_await ws->receive();
        Item item;
        // A receive without a frame means the connection is gone. Whatever is not a Close is
        // queued as Text, so the readers see three cases only.
        if (!f) item.kind = Item::Gone;
        else if (f->kind == proxy::WsFrame::Kind::Close) item = {Item::Close, f->data, f->code};
        else item = {Item::Text, f->data, std::nullopt};
        // Worked out before the item is moved into the queue, because the loop needs the answer
        // afterwards.
        bool end = item.kind != Item::Text;
        {
            std::lock_guard lock(in->m);
            in->items.push_back(std::move(item));
        }
        // Notified after the lock is released, so the woken reader does not run straight into a
        // mutex that is still held.
        in->cv.notify_all();
        if (end) co_return;
    }
}

// A test's end of one connection. Reading runs in the background from construction on, so messages
// pile up in order while the test does something else, and each reading method takes items off the
// front for good.
class Client {
public:
    Client(std::shared_ptr<proxy::WsClient> ws) : ws_(std::move(ws)), in_(std::make_shared<Inbox>()) {
        test::spawn(test_runtime(), pump(ws_, in_));
    }
    // Drops the connection without a close handshake and without waiting for pump, which holds its
    // own shares of the socket and the inbox.
    ~Client() { ws_->drop(); }

    // Takes the oldest item, waiting for one if need be. An empty result means the timeout passed;
    // a connection that ended is reported as an item instead, and just once.
    std::optional<Item> next(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(in_->m);
        // The predicate form returns at once when an item was queued before the call, and goes
        // back to waiting after a spurious wake-up.
        if (!in_->cv.wait_for(lock, timeout, [&] { return !in_->items.empty(); })) return std::nullopt;
        auto item = std::move(in_->items.front());
        in_->items.pop_front();
        return item;
    }
    // Insists that the very next item is a message, which makes it a check of order too: an
    // unexpected frame in between shows up in the caller's next comparison. On failure the object
    // is empty, so a following at() throws and ends the test.
    json::object msg(std::chrono::milliseconds timeout = 30s) {
        auto item = next(timeout);
        if (!item || item->kind != Item::Text) {
            // The number is the Item kind, 1 for Close and 2 for Gone, or -1 when nothing came in
            // time.
            ADD_FAILURE() << "expected a message, got " << (item ? int(item->kind) : -1);
            return {};
        }
        return json::parse(item->text).as_object();
    }
    // The frame's text untouched, for comparisons byte for byte. The fallback is not valid JSON,
    // so it can't equal an expected frame.
    std::string raw(std::chrono::milliseconds timeout = 30s) {
        auto item = next(timeout);
        return item && item->kind == Item::Text ? item->text : std::string("<none>");
    }
    // Skips other messages.
    json::object until(std::string_view type, std::chrono::milliseconds timeout = 30s) {
        // One deadline covers the whole search. Each skipped message leaves less time for the next
        // wait, so steady traffic can't stretch it.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto item = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            // The item is already off the queue here, so a Close met in this loop is lost to a
            // later closed(), which would then time out.
            if (!item || item->kind != Item::Text) break;
            auto o = json::parse(item->text).as_object();
            if (o.at("type").as_string() == type) return o;
        }
        ADD_FAILURE() << "no " << type;
        return {};
    }
    // The server's close code, skipping messages; 0 for a connection cut without one.
    int closed(std::chrono::milliseconds timeout = 30s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto item = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!item) break;
            // 1005 is the WebSocket standard's value for a close frame without a status code.
            if (item->kind == Item::Close) return item->code.value_or(1005);
            if (item->kind == Item::Gone) return 0;
        }
        // Timed out with the connection still open, or its end was already taken by an earlier
        // read.
        return -1;
    }
    // True when no item at all arrives in the window; a Close or a cut counts as noise. What does
    // arrive is consumed, so after a false result that message can't be read again.
    bool quiet(std::chrono::milliseconds for_ = 300ms) { return !next(for_); }
    // Waits as a live client does, pinging: the idle limit is short here.
    void wait_alive(std::chrono::milliseconds total) {
        // A ping goes out at least every 250 ms or so, far below the 3000 ms idle limit set in
        // env(). Messages that arrive meanwhile stay in the inbox for the next read.
        auto end = std::chrono::steady_clock::now() + total;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            proxy::WsFrame f{proxy::WsFrame::Kind::Ping, "", std::nullopt};
            EXPECT_TRUE(test_db().run(ws_->send(std::move(f))));
            // The last sleep is cut to what remains. The type is spelled out because the two
            // durations have different types and std::min would not deduce one.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, 250ms));
        }
    }
    void send(const std::string& text) {
        proxy::WsFrame f{proxy::WsFrame::Kind::Text, text, std::nullopt};
        // Blocks the test thread until the send has finished, so messages from one client leave in
        // the order of the calls.
        EXPECT_TRUE(test_db().run(ws_->send(std::move(f))));
    }
    void send_close() {
        proxy::WsFrame f{proxy::WsFrame::Kind::Close, "", std::uint16_t{1000}};
        // The result is not checked, unlike in send(). The client goes on receiving afterwards,
        // and the connection stays up until the other end acts or the Client is destroyed.
        test_db().run(ws_->send(std::move(f)));
    }

private:
    std::shared_ptr<proxy::WsClient> ws_;
    std::shared_ptr<Inbox> in_;
};

using User = TestUser;

// One served application for the whole binary; it lives until the process ends.
struct Env {
    fs::path data_dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<const http::Router> router;
    std::unique_ptr<http::Server> server;
    std::uint16_t port = 0;
};

// Builds the application on first use and hands out the same one afterwards. The object is
// deliberately reached through a plain pointer: no destructor runs at exit, while runtime threads
// may still be using it.
Env& env() {
    static Env* e = [] {
        auto* x = new Env;
        // The process id keeps test binaries that run side by side out of each other's directory.
        // The backups folder must exist because the restore test puts its marker there.
        x->data_dir = fs::temp_directory_path() / ("plk-collab-ws-" + std::to_string(::getpid()));
        fs::create_directories(x->data_dir / "backups");
        Config config;
        config.secret->secret_key = "collab-ws-secret";
        config.paths->data_dir = x->data_dir;
        x->state = build_test_app(std::move(config)).state;
        // Shortened before the router is built and the server listens, so no connection ever runs
        // with the defaults. The tests' sleeps are derived from these values: 1200 ms, for
        // example, is well past the 500 ms write-back delay yet under the 3000 ms idle limit.
        // Change one and check the others.
        auto& t = x->state->collab_hub->timings;
        t.persist_delay = 500ms;
        t.persist_retry = 300ms;
        t.idle_limit = 3000ms;
        t.watch_period = 1000ms;
        t.close_grace = 300ms;
        x->router = build_router(x->state);
        x->server = std::make_unique<http::Server>(test_runtime(), x->router);
        // Port 0 lets the system pick a free port, so the real number can be read only after this
        // call.
        x->server->listen_blocking("127.0.0.1:0");
        x->server->start();
        x->port = x->server->local_port();
        return x;
    }();
    return *e;
}

// Passes the served application's own secret key, since the token of the user has to be accepted
// by that application.
User new_user(std::optional<std::string> nickname = std::nullopt) {
    return make_test_user(env().state->config.secret->secret_key, {.nickname = std::move(nickname)}, "cw");
}

// A note with one flowchart block between two lines of plain text. The text on both sides lets a
// test see that a write-back replaces the block and nothing around it.
std::string fence(std::string_view body) { return "前言\n```flowchart\n" + std::string(body) + "\n```\n后记"; }

// Written straight to the table, not through the routes. The lock flag is set from the start, so
// no room has to learn of it.
std::int64_t new_note(const User& owner, std::string content, bool locked = false) {
    return test_db().insert_note({.user_id = owner.id, .content = std::move(content), .is_locked = locked});
}

void add_member(std::int64_t note_id, const User& u, std::string_view perm) {
    test_db().run(test_db().pool().execute(
        "INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, ?, ?, NOW())", note_id,
        u.id, perm));
}

// Reads the stored row, not the room's live document, so an edit shows up here only after its
// write-back has committed.
std::string note_content(std::int64_t note_id) {
    return test_db().run(
        test_db().pool().fetch_one<std::string>("SELECT content FROM notes WHERE id = ?", note_id));
}

// Connecting has to succeed even for a path the server will refuse, because refusals arrive as
// close codes on an established socket.
std::unique_ptr<Client> open(const std::string& path) {
    auto url = "ws://127.0.0.1:" + std::to_string(env().port) + path;
    return std::make_unique<Client>(test_db().run(proxy::WsClient::connect(test_runtime(), url)));
}
std::unique_ptr<Client> open_note(std::int64_t note_id, const User& u) {
    return open("/api/ws/notes/" + std::to_string(note_id) + "/collab?token=" + u.token);
}

// Joins and takes the hello and the presence that follow.
std::unique_ptr<Client> join(std::int64_t note_id, const User& u) {
    // The hello must be the first message. Peers that were there before get a presence for this
    // join too, and a test that compares their next message exactly has to take it off first.
    auto c = open_note(note_id, u);
    auto hello = c->msg();
    EXPECT_EQ(hello.at("type").as_string(), "hello");
    c->until("presence");
    return c;
}

// Calls the router directly without a socket. It is the same router and state that the server
// uses, so a change made here reaches the rooms of the open WebSocket clients.
TestResponse rest(std::string method, std::string target, const User& as, std::optional<std::string> body = {}) {
    TestRequest req(std::move(method), std::move(target));
    req.header("authorization", "Bearer " + as.token);
    if (body) req.json(*body);
    return call(*env().router, req.build());
}

// A state waited for: long enough for a busy machine, since it ends when the state is there.
void wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    // Gives up silently at the deadline, so the caller must check the condition again afterwards.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
}

// Locking reads running in this test's database on other connections; with
// the test holding the row they wait for it. (The processlist, not the lock
// tables: those are a cache that parallel readers keep from refreshing.)
std::int64_t lock_waits() {
    // Excluding the own connection matters twice: this query's text itself contains the pattern it
    // looks for. The count covers the whole test database, so a locking read of another test on
    // the same database would be counted too.
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID() "
        "AND COMMAND = 'Execute' AND INFO LIKE '%FOR UPDATE%'"));
}

class CollabWs : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before env(), which builds the application on top of the test database.
        PAGELARK_REQUIRE_TEST_DB();
        env();
    }
};

TEST_F(CollabWs, RefusalsAreCloseCodesAfterTheUpgrade) {
    auto owner = new_user();
    auto viewer = new_user();
    auto stranger = new_user();
    auto note = new_note(owner, "x");
    add_member(note, viewer, "view");
    // The viewer holds edit permission here, so the refusal below can come only from the lock.
    auto locked = new_note(owner, "x", true);
    add_member(locked, viewer, "edit");
    // Already deleted when inserted. Even its owner is refused.
    auto gone = test_db().insert_note({.user_id = owner.id, .deleted_at = std::string("2024-05-01 10:00:00")});
    auto cat = test_db().run(test_db().pool().execute(
                                 "INSERT INTO categories (user_id, name, kind) VALUES (?, 'c', 'canvas')", owner.id))
                   .last_insert_id;
    // The owner's own category, but of kind note, so there is no canvas to join.
    auto plain_cat = test_db().run(test_db().pool().execute(
                                       "INSERT INTO categories (user_id, name, kind) VALUES (?, 'p', 'note')", owner.id))
                         .last_insert_id;
    auto n = std::to_string(note);
    // The seven cases share one code: from 4401 alone a client can't tell a bad token from a
    // deleted note, a locked one or someone else's.
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {"/api/ws/notes/" + n + "/collab", 4401},
        {"/api/ws/notes/" + n + "/collab?token=bad", 4401},
        {"/api/ws/notes/" + n + "/collab?token=" + stranger.token, 4401},
        {"/api/ws/notes/" + std::to_string(gone) + "/collab?token=" + owner.token, 4401},
        {"/api/ws/notes/" + std::to_string(locked) + "/collab?token=" + viewer.token, 4401},
        {"/api/ws/canvas/" + std::to_string(plain_cat) + "/collab?token=" + owner.token, 4401},
        {"/api/ws/canvas/" + std::to_string(cat) + "/collab?token=" + viewer.token, 4401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto client = open(c.path);
        EXPECT_EQ(client->closed(), c.code);
    }
    // The owner of a locked note and a canvas folder's owner are admitted.
    auto own_locked = open_note(locked, owner);
    EXPECT_EQ(own_locked->msg().at("self").at("permission").as_string(), "owner");
    auto canvas = open("/api/ws/canvas/" + std::to_string(cat) + "/collab?token=" + owner.token);
    EXPECT_EQ(canvas->msg().at("type").as_string(), "hello");

    // The framework's refusals come before any of that.
    TestRequest twice("GET", "/api/ws/notes/" + n + "/collab?token=a&token=b");
    // A complete handshake, so the repeated token is the one thing left to object to. The next
    // request is the reverse: a good token, but no upgrade headers.
    twice.header("connection", "Upgrade").header("upgrade", "websocket").header("sec-websocket-version", "13");
    twice.header("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(call(*env().router, twice.build()).status, 400);
    EXPECT_EQ(rest("GET", "/api/ws/notes/" + n + "/collab?token=" + owner.token, owner).status, 400);
}

TEST_F(CollabWs, HelloPresenceAndRelays) {
    // The blanks around the nickname are there to be trimmed; the frames below carry the bare
    // name.
    auto owner = new_user(std::string(" 主人 "));
    auto viewer = new_user();
    auto note = new_note(owner, "x");
    add_member(note, viewer, "view");
    auto a = open_note(note, owner);
    // Taken as text because the connection id is chosen by the server: it is read out first and
    // then put into the expected frame.
    auto hello = a->raw();
    auto hello_json = json::parse(hello).as_object();
    auto conn_a = std::string(hello_json.at("conn_id").as_string());
    EXPECT_EQ(conn_a.size(), 32u);
    EXPECT_EQ(hello, R"({"conn_id":")" + conn_a + R"(","self":{"avatar":null,"name":"主人","permission":"owner","user_id":)" +
                         std::to_string(owner.id) + R"(},"type":"hello"})");
    EXPECT_EQ(a->raw(), R"({"peers":[{"avatar":null,"name":"主人","permission":"owner","user_id":)" +
                            std::to_string(owner.id) + R"(}],"seq":1,"type":"presence"})");
    auto b = open_note(note, viewer);
    auto conn_b = std::string(b->msg().at("conn_id").as_string());
    // The room counts its broadcasts: the owner's join was 1 and this join is 2. Both peers get
    // the same presence, so it is taken off on each side.
    EXPECT_EQ(b->msg().at("seq").as_int64(), 2);
    EXPECT_EQ(a->msg().at("peers").as_array().size(), 2u);

    a->send(R"({"type":"ping"})");
    EXPECT_EQ(a->raw(), R"({"type":"pong"})");

    // One message with several members to clean up. x is clamped from 5 to 1.0, the empty entry
    // leaves sel, and extra goes. off is dropped for being a float, wx for its size and wy along
    // with it, and k for its tab. The valid y of -0.25 passes unchanged.
    a->send(R"({"type":"cursor","x":5,"y":-0.25,"off":3.0,"wx":1e8,"wy":1,"k":"ab\tc","click":true,"sel":["","x"],"extra":1})");
    EXPECT_EQ(b->raw(), R"({"click":true,"conn_id":")" + conn_a + R"(","name":"主人","sel":["x"],"seq":3,"type":"cursor","user_id":)" +
                            std::to_string(owner.id) + R"(,"x":1.0,"y":-0.25})");
    // The counterpart with acceptable values: an integer off, a complete wx and wy pair, and a k
    // without control characters all get through.
    a->send(R"({"type":"cursor","x":0,"y":0,"off":5000000,"wx":-2,"wy":3.5,"k":"键"})");
    auto cur = b->msg();
    EXPECT_EQ(cur.at("off").as_int64(), 5000000);
    EXPECT_EQ(cur.at("wx").as_double(), -2.0);
    EXPECT_EQ(cur.at("k").as_string(), "键");
    a->send(R"({"type":"cursor","y":0})");  // no x: dropped

    // A viewer's writing messages are dropped; its reads work.
    b->send(R"({"type":"note_updated","rev":"1"})");
    b->send(R"({"type":"doc_ops","ops":[{"k":"x"}]})");
    b->send(R"({"type":"state_req"})");
    // The state request is the very next thing the owner hears, which proves that the two writing
    // messages sent before it were not relayed.
    auto req = a->msg();
    EXPECT_EQ(req.at("type").as_string(), "state_req");  // the owner is asked for the state
    EXPECT_EQ(req.at("conn_id").as_string(), conn_b);
    // The "to" member names one connection as the receiver. Without a saved_at the relayed frame
    // carries null in its place.
    a->send(R"({"type":"state_res","to":")" + conn_b + R"(","doc":{"a":1}})");
    auto res = b->msg();
    EXPECT_EQ(res.at("type").as_string(), "state_res");
    EXPECT_TRUE(res.at("saved_at").is_null());
    EXPECT_EQ(res.at("doc"), json::parse(R"({"a":1})"));

    // A revision is relayed as a string whatever was sent: the number 123 becomes "123", and a
    // missing one becomes the empty string.
    a->send(R"({"type":"note_updated","rev":123})");
    EXPECT_EQ(b->msg().at("rev").as_string(), "123");
    a->send(R"({"type":"note_updated"})");
    EXPECT_EQ(b->msg().at("rev").as_string(), "");
    a->send(R"({"type":"doc_ops","ops":[{"k":"opaque","v":[1,2]}]})");
    auto relay = b->msg();
    EXPECT_EQ(json::serialize(relay.at("ops")), R"([{"k":"opaque","v":[1,2]}])");
    // Text that is no JSON, a type that is no string and an unknown type are ignored: no relay, no
    // error and no close.
    a->send("not json");
    a->send(R"({"type":7})");
    a->send(R"({"type":"unknown"})");
    EXPECT_TRUE(b->quiet());
    // 50 ms is enough because the 300 ms spent watching the other client have already passed for
    // this one too.
    EXPECT_TRUE(a->quiet(50ms));

    // Leaving: the rest of the room hears "leave" and then "presence".
    b->send_close();
    auto leave = a->msg();
    EXPECT_EQ(leave.at("type").as_string(), "leave");
    EXPECT_EQ(leave.at("conn_id").as_string(), conn_b);
    EXPECT_EQ(a->msg().at("peers").as_array().size(), 1u);
}

TEST_F(CollabWs, FenceEditsMergeBroadcastAndWriteBack) {
    auto owner = new_user();
    auto editor = new_user();
    auto note = new_note(owner, fence(R"({"docId":"d1","nodes":[{"id":"a"}],"edges":[]})"));
    add_member(note, editor, "edit");
    auto a = join(note, owner);
    auto b = join(note, editor);
    a->msg();  // b's presence
    b->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d1","doc":{"docId":"d1","nodes":[{"id":"a"},{"id":"b"}],"edges":[]}}]})");
    std::int64_t rev = 0;
    // The sender gets the merged document as well, and in the same form as the others, since the
    // merge may differ from what it sent.
    for (auto* c : {a.get(), b.get()}) {
        auto m = c->msg();
        EXPECT_EQ(m.at("type").as_string(), "doc_ops");
        EXPECT_EQ(m.at("user_id").as_int64(), editor.id);
        const auto& op = m.at("ops").as_array().at(0).as_object();
        EXPECT_TRUE(op.at("auth").as_bool());
        EXPECT_FALSE(op.contains("sync"));
        EXPECT_EQ(op.at("key").as_string(), "d1");
        EXPECT_EQ(op.at("doc").at("nodes").as_array().size(), 2u);
        // The document carries its revision inside as _rv. A client that sends it back tells the
        // server which state its edit started from.
        EXPECT_EQ(op.at("doc").at("_rv"), op.at("rev"));
        rev = op.at("rev").as_int64();
    }
    // The write-back comes once the edits pause, with a version of the old text.
    auto updated = a->until("note_updated");
    // The source tells a write-back by the server from a client's own note_updated, which is
    // relayed with the source "client".
    EXPECT_EQ(updated.at("source").as_string(), "server");
    EXPECT_EQ(b->until("note_updated"), updated);
    auto content = note_content(note);
    EXPECT_NE(content.find(R"({"_rv":)"), std::string::npos);
    EXPECT_NE(content.find(R"("nodes":[{"id":"a"},{"id":"b"}])"), std::string::npos);
    // The block is replaced in place; the text before and after it must survive exactly.
    EXPECT_TRUE(content.starts_with("前言\n```flowchart\n"));
    EXPECT_TRUE(content.ends_with("\n```\n后记"));
    EXPECT_EQ(test_db().run(test_db().pool().fetch_one<std::int64_t>(
                  "SELECT COUNT(*) FROM note_versions WHERE note_id = ? AND reason = 'collab_edit'", note)),
              1);

    // Nothing to merge, or a base that is no revision: the sender gets the sync form alone.
    auto same = R"({"k":"fence_doc","key":"d1","doc":{"_rv":)" + std::to_string(rev) +
                R"(,"docId":"d1","nodes":[{"id":"a"},{"id":"b"}],"edges":[]}})";
    // The first operation repeats the current document at its current revision, the second has a
    // base of -1. Neither changes the room, and the sync form carries no seq because it is no
    // broadcast.
    for (std::string op : {same, std::string(R"({"k":"fence_doc","key":"0","base":-1,"doc":{"nodes":[],"edges":[]}})")}) {
        b->send(R"({"type":"doc_ops","ops":[)" + op + "]}");
        auto sync = b->msg();
        EXPECT_EQ(sync.at("conn_id").as_string(), "server");
        EXPECT_TRUE(sync.at("ops").at(0).at("sync").as_bool());
        EXPECT_FALSE(sync.contains("seq"));
    }
    // A key of 81 bytes is no fence operation: it is relayed.
    b->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":")" + std::string(81, 'k') + R"(","doc":{}}]})");
    // This is the next message the owner reads, so neither of the two sync replies went to it.
    EXPECT_EQ(a->msg().at("ops").at(0).at("key").as_string().size(), 81u);
    // Too many operations.
    std::string many = R"({"type":"doc_ops","ops":[)";
    for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"k":"x"})";
    // All 257 operations are refused together; none of them reaches the other peer, as the quiet
    // check further down confirms.
    b->send(many + "]}");
    auto dropped = b->msg();
    EXPECT_EQ(dropped.at("code").as_string(), "doc_dropped");
    EXPECT_EQ(dropped.at("reason").as_string(), "oversize");
    // A merged document too large for its block is never installed.
    std::string big(720'000, 'z');
    b->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d1","doc":{"big":")" + big + R"("}}]})");
    EXPECT_EQ(b->msg().at("reason").as_string(), "oversize");
    // After the error the sender also gets the room's current document, so it can return to the
    // state that the others have.
    EXPECT_TRUE(b->msg().at("ops").at(0).at("sync").as_bool());
    EXPECT_TRUE(a->quiet());

    // A state request brings the sync form of every open document.
    a->send(R"({"type":"state_req"})");
    auto sync = a->msg();
    EXPECT_EQ(sync.at("ops").at(0).at("key").as_string(), "d1");
    // The request is answered by the server from its own documents and still passed on to the
    // other peer.
    EXPECT_EQ(b->msg().at("type").as_string(), "state_req");
}

// Every frame of the protocol, whole: keys sorted, numbers as the peers sent
// them (a whole float keeps ".0"), optional members only when given.
TEST_F(CollabWs, EveryFrameHasItsExactText) {
    auto owner = new_user(std::string("主"));
    auto editor = new_user(std::string("编"));
    auto note = new_note(owner, fence(R"({"docId":"d1","nodes":[],"edges":[]})"));
    add_member(note, editor, "edit");
    auto a = open_note(note, owner);
    const auto conn_a = std::string(a->msg().at("conn_id").as_string());
    a->msg();  // presence
    auto b = open_note(note, editor);
    const auto conn_b = std::string(b->msg().at("conn_id").as_string());
    b->msg();
    a->msg();
    const auto from_a = R"("conn_id":")" + conn_a + R"(","name":"主",)";
    const auto uid_a = R"("user_id":)" + std::to_string(owner.id);
    const auto uid_b = R"("user_id":)" + std::to_string(editor.id);

    // Coordinates come out as floats, so 0 becomes 0.0, -2 becomes -2.0 and 1e-5 becomes 1e-05,
    // while off remains the integer 7. The members click and sel were not sent and so do not
    // appear.
    a->send(R"({"type":"cursor","x":0,"y":1e-5,"off":7,"wx":-2,"wy":3.5,"k":"键"})");
    EXPECT_EQ(b->raw(), R"({"conn_id":")" + conn_a + R"(","k":"键","name":"主","off":7,"seq":3,"type":"cursor",)" +
                            uid_a + R"(,"wx":-2.0,"wy":3.5,"x":0.0,"y":1e-05})");
    b->send(R"({"type":"state_req"})");
    // Still 3, the number the cursor took: a state request and its answer show the room's counter
    // without advancing it. The next note_updated gets 4 and the relayed operations 5.
    EXPECT_EQ(a->raw(), R"({"conn_id":")" + conn_b + R"(","seq":3,"type":"state_req"})");
    a->send(R"({"type":"state_res","to":")" + conn_b + R"(","doc":{"b":[1.5,"x"],"a":null},"saved_at":"s"})");
    EXPECT_EQ(b->raw(), R"({"conn_id":")" + conn_a + R"(","doc":{"a":null,"b":[1.5,"x"]},"name":"主","saved_at":"s","seq":3,"to":")" +
                            conn_b + R"(","type":"state_res",)" + uid_a + "}");
    a->send(R"({"type":"note_updated","rev":"r1"})");
    EXPECT_EQ(b->raw(), "{" + from_a + R"("rev":"r1","seq":4,"source":"client","type":"note_updated",)" + uid_a + "}");
    a->send(R"({"type":"doc_ops","ops":[{"v":[1,2],"k":"opaque"}]})");
    EXPECT_EQ(b->raw(), "{" + from_a + R"("ops":[{"k":"opaque","v":[1,2]}],"seq":5,"type":"doc_ops",)" + uid_a + "}");

    b->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d1","doc":{"docId":"d1","nodes":[{"id":"n"}],"edges":[]}}]})");
    auto merged = a->raw();
    // The server picks the revision, so it is read from the first frame and then required in every
    // later one, both inside the document and beside it.
    const auto rev = std::to_string(json::parse(merged).at("ops").at(0).at("rev").as_int64());
    // The closing brace is left off on purpose. The broadcast below adds just the brace, and the
    // sync reply adds the sync member before it.
    const auto op = R"({"auth":true,"doc":{"_rv":)" + rev +
                    R"(,"docId":"d1","edges":[],"nodes":[{"id":"n"}]},"k":"fence_doc","key":"d1","pid":"flowchart","rev":)" + rev;
    EXPECT_EQ(merged, R"({"conn_id":")" + conn_b + R"(","name":"编","ops":[)" + op + R"(}],"seq":6,"type":"doc_ops",)" +
                          uid_b + "}");
    EXPECT_EQ(b->raw(), merged);
    b->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d1","doc":{"_rv":)" + rev +
            R"(,"docId":"d1","nodes":[{"id":"n"}],"edges":[]}}]})");
    EXPECT_EQ(b->raw(), R"({"conn_id":"server","ops":[)" + op + R"(,"sync":true}],"type":"doc_ops"})");
    std::string many = R"({"type":"doc_ops","ops":[)";
    for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"k":"x"})";
    b->send(many + "]}");
    // The error repeats seq 6, the number of the merged edit. This holds only while the exchange
    // since that edit fits into the 500 ms before the write-back, which takes 7.
    EXPECT_EQ(b->raw(), R"({"code":"doc_dropped","reason":"oversize","seq":6,"type":"error"})");

    auto written = a->raw();
    const auto written_rev = std::string(json::parse(written).at("rev").as_string());
    // A write-back has no author, so conn_id, name and user_id are absent.
    EXPECT_EQ(written, R"({"rev":")" + written_rev + R"(","seq":7,"source":"server","type":"note_updated"})");
    EXPECT_EQ(b->raw(), written);

    b->send_close();
    EXPECT_EQ(a->raw(), R"({"conn_id":")" + conn_b + R"(","seq":8,"type":"leave"})");
    EXPECT_EQ(a->raw(), R"({"peers":[{"avatar":null,"name":"主","permission":"owner",)" + uid_a +
                            R"(}],"seq":9,"type":"presence"})");
}

TEST_F(CollabWs, SavesFromOutsideWinOverTheRoom) {
    auto owner = new_user();
    auto note = new_note(owner, fence(R"({"docId":"d","nodes":[{"id":"a"}],"edges":[]})"));
    auto a = join(note, owner);
    // A whole-note save with another block: the room takes it, clean.
    auto saved = fence(R"({"docId":"d","nodes":[{"id":"rest"}],"edges":[]})");
    // Leaves the room with an unsaved edit, so the save that follows competes with a write-back
    // that is still due.
    a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"a"},{"id":"ws"}],"edges":[]}}]})");
    a->msg();
    ASSERT_EQ(rest("PUT", "/api/notes/" + std::to_string(note), owner, json::serialize(json::object{{"content", saved}})).status,
              200);
    auto pushed = a->until("doc_ops");
    EXPECT_EQ(pushed.at("conn_id").as_string(), "server");
    EXPECT_EQ(pushed.at("name").as_string(), "服务端");
    EXPECT_EQ(json::serialize(pushed.at("ops").at(0).at("doc").at("nodes")), R"([{"id":"rest"}])");
    // Past the write-back delay; the save may have waited up to two seconds
    // for its stamp (the room's write-back can take the second before it).
    a->wait_alive(1200ms);
    // Equal to the saved text down to the byte. A write-back by the room would have added an _rv
    // to the block.
    EXPECT_EQ(note_content(note), saved);

    // A writer that never told the room: its block stays and the room follows it.
    auto outside = fence(R"({"docId":"d","nodes":[{"id":"out"}],"edges":[]})");
    // Plain SQL, so the room learns of it only when its own write-back next looks at the note.
    test_db().run(test_db().pool().execute("UPDATE notes SET content = ? WHERE id = ?", outside, note));
    a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"rest"},{"id":"late"}],"edges":[]}}]})");
    // The first doc_ops is the edit coming back merged; the second is the server replacing it with
    // the block found in the table.
    a->until("doc_ops");
    auto back = a->until("doc_ops");
    EXPECT_EQ(back.at("name").as_string(), "服务端");
    EXPECT_EQ(json::serialize(back.at("ops").at(0).at("doc").at("nodes")), R"([{"id":"out"}])");
    EXPECT_EQ(note_content(note), outside);

    // A deleted note: the write-back drops the room and writes nothing.
    a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"x"}],"edges":[]}}]})");
    a->msg();
    // Must happen within the write-back delay of the edit just sent, so that the write-back finds
    // the note already deleted.
    test_db().run(test_db().pool().execute("UPDATE notes SET deleted_at = NOW() WHERE id = ?", note));
    wait_for([&] { return services::note_doc_rooms(*env().state->collab_hub, NoteId{note}).empty(); });
    EXPECT_TRUE(services::note_doc_rooms(*env().state->collab_hub, NoteId{note}).empty());
    EXPECT_EQ(note_content(note), outside);
}

// A whole-note save that lands while the room's write-back waits for the note
// (its lock, then the second of the save's stamp) is what the note keeps: the
// write-back leaves it be, and the room hears of the save once.
TEST_F(CollabWs, AWriteBackThatWaitedLeavesALaterSaveBe) {
    auto owner = new_user();
    auto note = new_note(owner, fence(R"({"docId":"d","nodes":[{"id":"a"}],"edges":[]})"));
    auto a = join(note, owner);
    auto tx = test_db().run(test_db().pool().begin());
    // Holds the row lock from the test's side, so the room's write-back has to stop at its own
    // locking read.
    test_db().run(tx.execute("SELECT id FROM notes WHERE id = ? FOR UPDATE", note));
    a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"a"},{"id":"ws"}],"edges":[]}}]})");
    a->msg();
    // Waited for up to 30 s: the write-back comes after the room's persist delay, later on a busy machine.
    for (int i = 0; i < 300 && lock_waits() == 0; ++i) a->wait_alive(100ms);
    // Exactly one waiter, the room's write-back. Going on without it would test an ordinary save
    // and not the race.
    ASSERT_EQ(lock_waits(), 1);

    // The save, as the note routes make it: written, committed, then pushed.
    // Stamped a second ahead, so the write-back, once it has the lock, waits
    // past the push.
    auto saved = fence(R"({"docId":"d","nodes":[{"id":"saved"}],"edges":[]})");
    test_db().run(tx.execute("UPDATE notes SET content = ?, updated_at = NOW() + INTERVAL 1 SECOND WHERE id = ?",
                             saved, note));
    test_db().run(tx.commit());
    // Only after the commit, as the save must be in the table before the room is told of it.
    services::push_saved_note_to_rooms(*env().state->collab_hub, NoteId{note}, saved);
    auto pushed = a->until("doc_ops");
    EXPECT_EQ(pushed.at("name").as_string(), "服务端");
    EXPECT_EQ(json::serialize(pushed.at("ops").at(0).at("doc").at("nodes")), R"([{"id":"saved"}])");

    auto rooms = services::note_doc_rooms(*env().state->collab_hub, NoteId{note});
    ASSERT_EQ(rooms.size(), 1u);
    auto busy = [&] {
        // The flag belongs to the room and is guarded by the room's mutex, since the write-back
        // runs on the runtime and not on this thread.
        std::lock_guard lock(rooms[0]->mutex);
        return rooms[0]->busy;
    };
    for (int i = 0; i < 300 && busy(); ++i) a->wait_alive(100ms);
    EXPECT_FALSE(busy());
    // A second push of the same save would arrive here.
    EXPECT_TRUE(a->quiet());
    EXPECT_EQ(note_content(note), saved);
}

TEST_F(CollabWs, RestEditsOfADirtyRoom) {
    auto owner = new_user();
    auto note = new_note(owner, fence(R"({"docId":"d","nodes":[{"id":"a"}],"edges":[]})"));
    auto a = join(note, owner);
    auto n = std::to_string(note);
    // A canvas-fence edit merges into the live document and leaves the room clean.
    a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"a"},{"id":"ws"}],"edges":[]}}]})");
    a->msg();
    // The document is a string inside the JSON body, and it lacks the node "ws" that the room
    // already has. The merge keeps that node and appends "p", giving a, ws, p.
    json::object body{{"doc", R"({"docId":"d","nodes":[{"id":"a"},{"id":"p"}],"edges":[]})"}, {"doc_id", "d"}};
    auto r = rest("PATCH", "/api/notes/" + n + "/canvas-fence", owner, json::serialize(body));
    ASSERT_EQ(r.status, 200) << r.body;
    auto merged = a->until("doc_ops");
    EXPECT_EQ(json::serialize(merged.at("ops").at(0).at("doc").at("nodes")), R"([{"id":"a"},{"id":"ws"},{"id":"p"}])");
    // Past the 500 ms delay, so a write-back left over from the first edit would have run by now.
    // No pings are needed since the wait is below the idle limit.
    std::this_thread::sleep_for(1200ms);
    auto content = note_content(note);
    EXPECT_NE(content.find(R"([{"id":"a"},{"id":"ws"},{"id":"p"}])"), std::string::npos) << content;

    // Restoring a version replaces the room's document; the write-back does not undo it.
    auto old = fence(R"({"docId":"d","nodes":[{"id":"old"}],"edges":[]})");
    auto version = test_db().run(test_db().pool().execute(
                                     "INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) "
                                     "VALUES (?, ?, 't', ?, 'edit', NOW())",
                                     note, owner.id, old))
                       .last_insert_id;
    // Makes the room dirty again just before the restore, so that a write-back which ignored the
    // restore would put "late" into the note.
    a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"a"},{"id":"late"}],"edges":[]}}]})");
    a->until("doc_ops");
    auto restored = rest("POST", "/api/notes/" + n + "/versions/" + std::to_string(version) + "/restore", owner);
    ASSERT_EQ(restored.status, 200) << restored.body;
    auto pushed = a->until("doc_ops");
    EXPECT_EQ(json::serialize(pushed.at("ops").at(0).at("doc").at("nodes")), R"([{"id":"old"}])");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(note_content(note), old);
}

TEST_F(CollabWs, FailedWritesAreRetried) {
    auto owner = new_user();
    auto note = new_note(owner, fence(R"({"docId":"d","nodes":[],"edges":[]})"));
    auto a = join(note, owner);
    auto n = std::to_string(note);
    // Makes the database refuse updates of this one note while other notes stay writable. The note
    // id in the trigger's name keeps it apart from triggers of other runs.
    auto block = [&](bool on) {
        auto conn = test_db().run(test_db().pool().acquire());
        test_db().run(conn.execute_script(
            on ? "CREATE TRIGGER collab_block_" + n + " BEFORE UPDATE ON notes FOR EACH ROW BEGIN IF NEW.id = " + n +
                     " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'blocked'; END IF; END"
               : "DROP TRIGGER collab_block_" + n));
    };
    block(true);
    a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"x"}],"edges":[]}}]})");
    a->msg();
    std::this_thread::sleep_for(1s);  // the first write and a retry or two fail
    EXPECT_EQ(note_content(note), fence(R"({"docId":"d","nodes":[],"edges":[]})"));
    // Failed writes are not announced to the room.
    EXPECT_TRUE(a->quiet(50ms));
    block(false);
    // No new edit was sent, so this write can come only from a retry.
    EXPECT_EQ(a->until("note_updated").at("source").as_string(), "server");
    EXPECT_NE(note_content(note).find(R"("nodes":[{"id":"x"}])"), std::string::npos);
}

TEST_F(CollabWs, EditsInABurstAreWrittenOnce) {
    auto owner = new_user();
    auto note = new_note(owner, fence(R"({"docId":"d","nodes":[],"edges":[]})"));
    auto a = join(note, owner);
    // The edits go out over roughly 400 ms, less than the 500 ms delay counted from the first one,
    // so no write falls between them.
    for (int i = 0; i < 4; ++i) {
        a->send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"d","doc":{"docId":"d","nodes":[{"id":"n)" +
                std::to_string(i) + R"("}],"edges":[]}}]})");
        a->msg();
        std::this_thread::sleep_for(100ms);  // well within the write-back delay
    }
    a->until("note_updated");
    EXPECT_TRUE(a->quiet(1200ms));  // one write for the burst
    EXPECT_NE(note_content(note).find(R"({"id":"n3"})"), std::string::npos);
    // Each write-back stores a version of the old text, so the number of rows is the number of
    // writes.
    EXPECT_EQ(test_db().run(test_db().pool().fetch_one<std::int64_t>(
                  "SELECT COUNT(*) FROM note_versions WHERE note_id = ?", note)),
              1);
}

TEST_F(CollabWs, MembershipChangesReachOpenConnectionsAtOnce) {
    auto owner = new_user();
    auto editor = new_user();
    auto other = new_user();
    auto note = new_note(owner, "x");
    add_member(note, editor, "edit");
    add_member(note, other, "edit");
    auto a = join(note, owner);
    auto e = join(note, editor);
    auto o = join(note, other);
    // Two later joins for the owner and one for the editor; without these reads their old
    // presences would be mistaken for the one the PATCH causes.
    a->msg();
    a->msg();
    e->msg();
    auto base = "/api/notes/" + std::to_string(note) + "/collaborators/";
    ASSERT_EQ(rest("PATCH", base + std::to_string(editor.id), owner, R"({"permission":"view"})").status, 200);
    auto presence = a->until("presence");
    // Stays false if the editor is missing from the list, so the check covers both the presence of
    // the peer and its new permission.
    bool seen_view = false;
    for (const auto& p : presence.at("peers").as_array())
        if (p.at("user_id").as_int64() == editor.id) seen_view = p.at("permission").as_string() == "view";
    EXPECT_TRUE(seen_view);
    ASSERT_EQ(rest("DELETE", base + std::to_string(editor.id), owner).status, 200);
    // Removal through the route sends an error first and then closes. It has to be read before
    // closed(), which would skip it.
    auto err = e->until("error");
    EXPECT_EQ(json::serialize(err).find(R"("code":"forbidden")") != std::string::npos, true);
    EXPECT_EQ(err.at("message").as_string(), "你已不在该笔记的协作名单中");
    EXPECT_EQ(e->closed(), 4403);

    // The watch finds a removal made behind the routes' back, without an error message.
    test_db().run(test_db().pool().execute("DELETE FROM note_collaborators WHERE note_id = ? AND user_id = ?", note,
                                           other.id));
    // Found by the periodic check, whose period is 1000 ms here, well within the 30 s that
    // closed() waits.
    EXPECT_EQ(o->closed(), 4403);
    // Locking the note shuts collaborators out the same way.
    auto late = new_user();
    add_member(note, late, "edit");
    auto l = join(note, late);
    test_db().run(test_db().pool().execute("UPDATE notes SET is_locked = 1 WHERE id = ?", note));
    EXPECT_EQ(l->closed(), 4403);
}

TEST_F(CollabWs, SixteenPeersAtMost) {
    auto owner = new_user();
    auto note = new_note(owner, "x");
    std::vector<std::unique_ptr<Client>> peers;
    // All sixteen are the same user, so the limit counts connections and not people.
    for (int i = 0; i < 16; ++i) peers.push_back(join(note, owner));
    auto extra = open_note(note, owner);
    EXPECT_EQ(extra->closed(), 4429);
    // Each of the 16 saw every later join; an edit reaches the 15 others.
    peers[0]->send(R"({"type":"cursor","x":0.5,"y":0.5})");
    // The presences of the later joins are still queued ahead of the cursor, hence until() and not
    // msg().
    for (int i = 1; i < 16; ++i) EXPECT_EQ(peers[i]->until("cursor").at("x").as_double(), 0.5);
}

TEST_F(CollabWs, IdleAndSlowConnectionsAreEnded) {
    auto owner = new_user();
    auto note = new_note(owner, "x");
    auto idle = join(note, owner);
    auto active = join(note, owner);
    idle->msg();
    // The active one keeps talking; the idle one is cut after the idle limit.
    for (int i = 0; i < 16; ++i) {
        active->send(R"({"type":"ping"})");
        std::this_thread::sleep_for(250ms);
    }
    // 0 means the connection was cut without a close frame.
    EXPECT_EQ(idle->closed(), 0);
    EXPECT_EQ(active->until("leave").at("type").as_string(), "leave");

    // A reader that does not read: its queue overflows and it is closed with 1013.
    // Two talkers, each within its relay pace, with frames below the text limit.
    auto stalled_note = new_note(owner, "x");
    auto talker = join(stalled_note, owner);
    auto second = join(stalled_note, owner);
    talker->msg();
    auto url = "ws://127.0.0.1:" + std::to_string(env().port) + "/api/ws/notes/" + std::to_string(stalled_note) +
               "/collab?token=" + owner.token;
    // Connected without a Client, since that would start pump and read everything. Its raw handle
    // also has to be dropped by hand at the end.
    auto stalled = test_db().run(proxy::WsClient::connect(test_runtime(), url));  // never reads
    talker->msg();
    second->msg();
    std::string blob(600 * 1024, 'q');
    // Ends as soon as the room is down to the two talkers, at the latest after 60 rounds of at
    // least 400 ms. The server's own peer count is watched because the stalled client can't report
    // anything.
    for (int i = 0; i < 60 && services::room_peer_count(*env().state->collab_hub, services::note_room_key(NoteId{stalled_note})) > 2; ++i) {
        talker->send(R"({"type":"doc_ops","ops":[{"k":"blob","v":")" + blob + R"("}]})");
        second->send(R"({"type":"doc_ops","ops":[{"k":"blob","v":")" + blob + R"("}]})");
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(services::room_peer_count(*env().state->collab_hub, services::note_room_key(NoteId{stalled_note})), 2u);
    EXPECT_EQ(talker->until("leave").at("type").as_string(), "leave");
    stalled->drop();
}

TEST_F(CollabWs, OversizedMessagesCloseWith1009) {
    auto owner = new_user();
    auto note = new_note(owner, "x");
    auto a = join(note, owner);
    // One byte more than 4 MiB. The size alone decides: shorter text that is no JSON is merely
    // ignored.
    a->send(std::string(4 * 1024 * 1024 + 1, ' '));
    EXPECT_EQ(a->closed(), 1009);
}

TEST_F(CollabWs, RestoreClosesWith1013) {
    auto owner = new_user();
    auto note = new_note(owner, "x");
    auto marker = env().data_dir / "backups" / ".restore-in-progress";
    // The temporary stream is closed at the end of the statement, so the marker is on disk before
    // the wait begins.
    std::ofstream(marker) << "x";
    std::this_thread::sleep_for(600ms);  // the gate probes its markers twice a second
    auto a = open_note(note, owner);
    EXPECT_EQ(a->closed(), 1013);
    // Ordinary requests are turned away as well, with a status instead of a close code.
    EXPECT_EQ(rest("GET", "/api/collab/online", owner).status, 503);
    fs::remove(marker);
    // Lets the gate notice that the marker is gone. The application is shared by the whole binary,
    // and a test that ran next would otherwise be refused.
    std::this_thread::sleep_for(600ms);
}

}  // namespace
}  // namespace pagelark::test
