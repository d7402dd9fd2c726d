// Co-editing on the real binary, with raw WebSocket peers that misbehave:
// sign-ins revoked under an open socket, floods, readers that stop reading,
// and frames above the protocol's limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "services/accounts/crypto.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"
#include "support/ws_peer.hpp"

namespace pagelark::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "collab-peers-secret";
constexpr const char* kPassword = "first-pass-1";

constexpr const char* kAdminName = "plk-peers-admin";

// The server the running test talks to.
TestServer* served = nullptr;

std::unique_ptr<TestServer> start_server(const std::string& tag, std::map<std::string, std::string> settings) {
    auto s = std::make_unique<TestServer>("collab-" + tag);
    if (auto started = s->start({.settings = std::move(settings), .secret_key = kSecret}); !started)
        ADD_FAILURE() << started.message();
    return s;
}

// A server that re-checks open sockets every second.
std::unique_ptr<TestServer> watched;

class CollabPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test_db_unavailable()) return;
        watched = start_server("peers", {{"COLLAB_WATCH_SECS", "1"}});
    }
    static void TearDownTestSuite() { watched.reset(); }
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        served = watched.get();
    }
};

// A server with the default 30 s re-check, so that only the revoking
// routes themselves can close a socket within the test's waits.
std::unique_ptr<TestServer> unwatched;

class CollabRevocation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test_db_unavailable()) return;
        unwatched = start_server("revocation", {{"ADMIN_USERNAME", kAdminName}});
    }
    static void TearDownTestSuite() { unwatched.reset(); }
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        served = unwatched.get();
    }
};

std::uint16_t port() { return served->port(); }

RawResponse call(const std::string& method, const std::string& target, const std::string& token,
                 std::optional<std::string> body = std::nullopt) {
    RawClient c(port());
    std::string headers = "authorization: Bearer " + token;
    if (body) headers += "\r\ncontent-type: application/json";
    c.send(raw_request(method, target, headers,
                       body ? std::optional<std::string_view>(*body) : std::optional<std::string_view>()));
    return c.read_response();
}

struct Member {
    std::int64_t id = 0;
    std::string username;
    std::string token;
};

// A user with a token of its own, without a login session.
Member new_member() {
    auto& db = test_db();
    Member m;
    m.username = db.unique_name("cp");
    m.id = db.insert_user({.username = m.username});
    m.token = test_token(kSecret, m.id);
    return m;
}

// A new login session of the user through the binary; gives its token.
std::string sign_in(const std::string& username) {
    RawClient c(port());
    std::string body = R"({"username":")" + username + R"(","password":")" + kPassword + R"("})";
    c.send(raw_request("POST", "/api/auth/login", "content-type: application/json", body));
    auto res = c.read_response();
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    return std::string(json::parse(res.body).at("token").as_string());
}

// A user signed in through the binary, so that the token carries a login session.
Member signed_in_member() {
    static const std::string hash = services::hash_password_blocking(kPassword);
    auto& db = test_db();
    Member m;
    m.username = db.unique_name("cs");
    m.id = db.insert_user({.username = m.username, .password_hash = hash});
    m.token = sign_in(m.username);
    return m;
}

std::int64_t new_note(const Member& owner, std::string content = "x") {
    return test_db().insert_note({.user_id = owner.id, .content = std::move(content)});
}

void add_member(std::int64_t note, const Member& m, std::string_view perm) {
    test_db().run(test_db().pool().execute(
        "INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, ?, ?, NOW())", note,
        m.id, perm));
}

std::string note_path(std::int64_t note, const Member& m) {
    return "/api/ws/notes/" + std::to_string(note) + "/collab?token=" + m.token;
}

json::object parse(const WsPeerFrame& f) { return json::parse(f.payload).as_object(); }
std::string type_of(const json::object& o) { return std::string(o.at("type").as_string()); }

// A peer whose frames a thread of its own reads, so the test can send and
// wait at the same time.
class Peer {
public:
    Peer(std::int64_t note, const Member& m, int receive_buffer = 0)
        : ws_(port(), note_path(note, m), receive_buffer) {}
    ~Peer() { stop_reading(); }

    RawWsPeer& ws() { return ws_; }
    void send(std::string_view text) { ws_.send_text(text); }

    // Reads the hello (and the presence after it) in this thread; gives the conn_id.
    std::string hello() {
        auto f = ws_.next(5s);
        EXPECT_TRUE(f && f->kind == WsPeerFrame::Text);
        if (!f || f->kind != WsPeerFrame::Text) return {};
        auto o = parse(*f);
        EXPECT_EQ(type_of(o), "hello");
        auto p = ws_.next(5s);
        EXPECT_TRUE(p && p->kind == WsPeerFrame::Text && type_of(parse(*p)) == "presence");
        return std::string(o.at("conn_id").as_string());
    }

    void start_reading() {
        reader_ = std::thread([this] {
            while (!stop_) {
                auto f = ws_.next(100ms);
                if (!f) continue;
                {
                    std::lock_guard lock(m_);
                    frames_.push_back(*f);
                }
                cv_.notify_all();
                if (f->kind != WsPeerFrame::Text && f->kind != WsPeerFrame::Binary) return;
            }
        });
    }
    void stop_reading() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    // The first text message (from the start) that satisfies pred.
    std::optional<json::object> wait_for(const std::function<bool(const json::object&)>& pred,
                                         std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m_);
        std::optional<json::object> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& f : frames_)
                if (f.kind == WsPeerFrame::Text)
                    if (auto o = parse(f); pred(o)) {
                        found = std::move(o);
                        return true;
                    }
            return false;
        });
        return found;
    }
    std::optional<json::object> wait_type(std::string_view type, std::chrono::milliseconds timeout = 10s) {
        return wait_for([&](const json::object& o) { return type_of(o) == type; }, timeout);
    }
    // The server's close code (0: ended without one); none while still open.
    std::optional<int> ended(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m_);
        std::optional<int> code;
        cv_.wait_for(lock, timeout, [&] {
            if (frames_.empty()) return false;
            const auto& f = frames_.back();
            if (f.kind == WsPeerFrame::Close) code = f.close_code;
            else if (f.kind == WsPeerFrame::Gone) code = 0;
            return code.has_value();
        });
        return code;
    }
    // Whether a message matching `then` follows one matching `first`.
    bool saw_in_order(const std::function<bool(const json::object&)>& first,
                      const std::function<bool(const json::object&)>& then, std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        do {
            bool seen_first = false;
            for (const auto& o : texts()) {
                if (seen_first && then(o)) return true;
                seen_first = seen_first || first(o);
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    std::vector<json::object> texts() {
        std::lock_guard lock(m_);
        std::vector<json::object> out;
        for (const auto& f : frames_)
            if (f.kind == WsPeerFrame::Text) out.push_back(parse(f));
        return out;
    }

private:
    RawWsPeer ws_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<WsPeerFrame> frames_;
};

auto leave_of(const std::string& conn_id) {
    return [conn_id](const json::object& o) {
        return type_of(o) == "leave" && o.at("conn_id").as_string() == conn_id;
    };
}

std::string relay_edit(int n) { return R"({"type":"doc_ops","ops":[{"k":"edit","n":)" + std::to_string(n) + "}]}"; }

// ---------------------------------------------------------------- sign-ins

TEST_F(CollabPeers, ARevokedSignInEndsItsSocketsWith4401) {
    struct Case {
        const char* name;
        std::function<void(const Member&)> revoke;
    } cases[] = {
        {"session revoked",
         [](const Member& m) {
             auto list = call("GET", "/api/auth/sessions", m.token);
             ASSERT_EQ(list.status, 200) << list.body;
             auto id = json::parse(list.body).at("items").as_array().at(0).at("id").as_int64();
             auto res = call("DELETE", "/api/auth/sessions/" + std::to_string(id), m.token);
             ASSERT_EQ(res.status, 200) << res.body;
         }},
        {"password changed",
         [](const Member& m) {
             auto res = call("POST", "/api/auth/change-password", m.token,
                             R"({"old_password":")" + std::string(kPassword) + R"(","new_password":"second-pass-2"})");
             ASSERT_EQ(res.status, 200) << res.body;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = new_member();
        auto editor = signed_in_member();
        auto note = new_note(owner);
        add_member(note, editor, "edit");
        Peer watcher(note, owner);
        watcher.hello();
        Peer writing(note, editor);
        auto writing_id = writing.hello();
        Peer quiet(note, editor);
        auto quiet_id = quiet.hello();
        writing.start_reading();
        quiet.start_reading();
        watcher.start_reading();
        writing.send(relay_edit(1));
        ASSERT_TRUE(watcher.wait_for([](const json::object& o) { return type_of(o) == "doc_ops"; }));

        c.revoke(editor);
        // A write after the revocation is refused at once; a socket that only
        // listens is ended by the periodic check.
        writing.send(relay_edit(2));
        EXPECT_EQ(writing.ended(5s), 4401);
        EXPECT_EQ(quiet.ended(5s), 4401);
        EXPECT_TRUE(watcher.wait_for(leave_of(writing_id), 5s));
        EXPECT_TRUE(watcher.wait_for(leave_of(quiet_id), 5s));
        for (const auto& o : watcher.texts())
            if (type_of(o) == "doc_ops") EXPECT_EQ(o.at("ops").at(0).at("n").as_int64(), 1) << "a revoked edit relayed";
        // The same token cannot join again.
        RawWsPeer again(port(), note_path(note, editor));
        EXPECT_EQ(again.closed(5s), 4401);
    }
}

// ---------------------------------------------------------------- revocations

bool is_edit(const json::object& o, std::int64_t n) {
    return type_of(o) == "doc_ops" && o.at("ops").at(0).as_object().contains("n") &&
           o.at("ops").at(0).at("n").as_int64() == n;
}

// The server's log lines that tell of closing one of the user's co-editing
// sockets for that reason.
std::size_t logged_cuts(std::int64_t user_id, std::string_view reason) {
    std::istringstream log(served->process().out() + served->process().err());
    std::string want_user = "of user " + std::to_string(user_id);
    std::string want_reason = ": " + std::string(reason);
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) {
        auto at = line.find(want_user);
        if (at == std::string::npos || line.find("closing co-editing socket") == std::string::npos) continue;
        char after = line[at + want_user.size()];
        n += (after == ' ' || after == ':') && line.ends_with(want_reason);
    }
    return n;
}

TEST_F(CollabRevocation, ARevokingRouteClosesTheSocketsItConcernsBeforeItAnswers) {
    auto& db = test_db();
    Member admin;
    auto known = db.run(db.pool().fetch_optional<std::int64_t>("SELECT id FROM users WHERE username = ?", kAdminName));
    admin.id = known ? *known : db.insert_user({.username = kAdminName});
    admin.token = test_token(kSecret, admin.id);

    // B listens on two login sessions in a note where A types, and on the
    // second session in another note of A's as well.
    struct Target {
        Member owner;
        Member first;   // B's first login session
        Member second;  // B's second, from which B revokes
        std::int64_t note = 0;
    };
    constexpr int kKept = 0;
    struct Case {
        const char* name;
        std::function<RawResponse(const Target&)> revoke;
        const char* logged;  // the reason logged for each socket closed
        int first, second, elsewhere;  // the close code of B's sockets; kKept: left open
    } cases[] = {
        {"one session revoked",
         [](const Target& t) {
             auto list = call("GET", "/api/auth/sessions", t.second.token);
             std::string id;
             auto listed = json::parse(list.body);
             for (const auto& item : listed.at("items").as_array())
                 if (!item.at("current").as_bool()) id = std::to_string(item.at("id").as_int64());
             return call("DELETE", "/api/auth/sessions/" + id, t.second.token);
         },
         "session revoked", 4401, kKept, kKept},
        {"the other sessions revoked",
         [](const Target& t) { return call("POST", "/api/auth/sessions/revoke-others", t.second.token); },
         "other sessions revoked", 4401, kKept, kKept},
        {"password changed",
         [](const Target& t) {
             return call("POST", "/api/auth/change-password", t.second.token,
                         R"({"old_password":")" + std::string(kPassword) + R"(","new_password":"second-pass-2"})");
         },
         "password changed", 4401, 4401, 4401},
        {"password reset by the administrator",
         [&admin](const Target& t) {
             return call("POST", "/api/admin/users/" + std::to_string(t.second.id) + "/reset-password", admin.token);
         },
         "password reset by the administrator", 4401, 4401, 4401},
        {"account deleted",
         [](const Target& t) {
             return call("POST", "/api/auth/delete-account", t.second.token,
                         R"({"password":")" + std::string(kPassword) + R"("})");
         },
         "account deleted", 4401, 4401, 4401},
        {"removed from the note",
         [](const Target& t) {
             return call("DELETE",
                         "/api/notes/" + std::to_string(t.note) + "/collaborators/" + std::to_string(t.first.id),
                         t.owner.token);
         },
         "access to the note lost", 4403, 4403, kKept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target t;
        t.owner = new_member();
        t.first = signed_in_member();
        t.second = t.first;
        t.second.token = sign_in(t.first.username);
        t.note = new_note(t.owner);
        auto other_note = new_note(t.owner);
        add_member(t.note, t.first, "edit");
        add_member(other_note, t.first, "view");

        Peer typist(t.note, t.owner);
        typist.hello();
        Peer watcher(t.note, t.owner);
        watcher.hello();
        Peer typist_elsewhere(other_note, t.owner);
        typist_elsewhere.hello();
        Peer first(t.note, t.first);
        first.hello();
        Peer second(t.note, t.second);
        second.hello();
        Peer elsewhere(other_note, t.second);
        elsewhere.hello();
        struct Socket {
            const char* name;
            Peer& peer;
            int expected;
        } sockets[] = {{"first session", first, c.first},
                       {"second session", second, c.second},
                       {"second session in another note", elsewhere, c.elsewhere}};
        for (auto* p : {&typist, &watcher, &typist_elsewhere, &first, &second, &elsewhere}) p->start_reading();

        // B hears A's edits before the revocation...
        typist.send(relay_edit(1));
        typist_elsewhere.send(relay_edit(1));
        for (auto& sock : sockets)
            ASSERT_TRUE(sock.peer.wait_for([](const json::object& o) { return is_edit(o, 1); })) << sock.name;

        RawResponse res;
        // The route's own time is the bound of the closes it makes (this
        // server looks again only every 30 s).
        const auto route = time_of([&] { res = c.revoke(t); });
        ASSERT_EQ(res.status, 200) << res.body;
        auto answered = std::chrono::steady_clock::now();
        // ...and none that A makes after the revoking route answered.
        typist.send(relay_edit(2));
        typist_elsewhere.send(relay_edit(2));
        ASSERT_TRUE(watcher.wait_for([](const json::object& o) { return is_edit(o, 2); }));
        std::size_t closed = 0;
        for (auto& sock : sockets) {
            SCOPED_TRACE(sock.name);
            if (sock.expected == kKept) {
                EXPECT_TRUE(sock.peer.wait_for([](const json::object& o) { return is_edit(o, 2); }, 5s));
                EXPECT_EQ(sock.peer.ended(0ms), std::nullopt);
                continue;
            }
            ++closed;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                answered + route + 2s - std::chrono::steady_clock::now());
            EXPECT_EQ(sock.peer.ended(std::max(left, 0ms)), sock.expected) << "not closed at once";
            for (const auto& o : sock.peer.texts()) EXPECT_FALSE(is_edit(o, 2)) << "an edit after the revocation";
        }
        EXPECT_EQ(logged_cuts(t.first.id, c.logged), closed);
        // The log names sessions by their row, never by a token.
        auto log = served->process().out() + served->process().err();
        for (const auto* token : {&t.first.token, &t.second.token})
            EXPECT_EQ(log.find(*token), std::string::npos) << "a token in the log";
    }
}

// ---------------------------------------------------------------- coalescing

// A flowchart document of about 200 KB whose node "a" carries the step.
std::string heavy_doc(int step) {
    static const std::string pad = [] {
        std::string p;
        for (int k = 0; k < 100; ++k)
            p += R"(,{"id":"p)" + std::to_string(k) + R"(","text":")" + std::string(2000, char('a' + k % 26)) + R"("})";
        return p;
    }();
    return R"({"docId":"heavy","edges":[],"nodes":[{"id":"a","label":"step )" + std::to_string(step) +
           R"(","x":)" + std::to_string(step) + "}" + pad + "]}";
}

json::value without_rv(json::value doc) {
    if (doc.is_object()) doc.as_object().erase("_rv");
    return doc;
}

// The step of a heavy document, -1 for anything else.
int step_of(const json::value& doc) {
    const auto* nodes = doc.is_object() ? doc.as_object().if_contains("nodes") : nullptr;
    if (!nodes || !nodes->is_array() || nodes->as_array().empty()) return -1;
    const auto* label = nodes->as_array().at(0).as_object().if_contains("label");
    if (!label || !label->is_string()) return -1;
    std::string text(label->as_string());
    return text.starts_with("step ") ? std::stoi(text.substr(5)) : -1;
}

// What one socket of the heavy test received. The reader only keeps the
// frames: parsing 200 KB documents as fast as they come made a loaded
// machine's reader fall behind, and the server rightly cut the sender.
class DocWatch {
public:
    struct Seen {
        std::string type;
        std::string conn_id;
        int step = -1;    // of a document form
        std::string rev;  // of a "note_updated"
    };
    // `receive_buffer`: the client's socket buffer in bytes (0: the system's).
    DocWatch(std::int64_t note, const Member& m, int receive_buffer = 0)
        : ws_(port(), note_path(note, m), receive_buffer) {}
    ~DocWatch() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    RawWsPeer& ws() { return ws_; }

    void start_reading() {
        reader_ = std::thread([this] {
            while (!stop_) {
                if (auto pause = pause_.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                auto f = ws_.next(100ms);
                if (!f) continue;
                std::lock_guard lock(m_);
                if (f->kind != WsPeerFrame::Text) {
                    code_ = f->kind == WsPeerFrame::Close ? f->close_code : 0;
                    return;
                }
                if (is_doc_form(f->payload)) {
                    last_doc_frame_ = frames_.size();
                    ++doc_frames_;
                }
                frames_.push_back(std::move(f->payload));
            }
        });
    }
    std::string hello() {
        auto f = ws_.next(5s);
        auto p = ws_.next(5s);
        EXPECT_TRUE(f && p && f->kind == WsPeerFrame::Text && p->kind == WsPeerFrame::Text);
        return f && f->kind == WsPeerFrame::Text ? std::string(parse(*f).at("conn_id").as_string()) : "";
    }
    // The reader stops reading for a while, as a client on a busy machine may.
    void pause_reading(std::chrono::milliseconds d) { pause_ = static_cast<int>(d.count()); }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_);
        std::vector<Seen> out;
        for (const auto& payload : frames_) {
            auto o = json::parse(payload).as_object();
            Seen s;
            s.type = type_of(o);
            if (o.contains("conn_id")) s.conn_id = std::string(o.at("conn_id").as_string());
            if (s.type == "doc_ops" && !o.contains("seq")) s.type = "sync";
            if (s.type == "doc_ops" && o.at("ops").at(0).as_object().contains("doc")) s.step = step_of(o.at("ops").at(0).at("doc"));
            if (s.type == "note_updated") s.rev = std::string(o.at("rev").as_string());
            out.push_back(std::move(s));
        }
        return out;
    }
    std::optional<json::value> last_doc() {
        std::lock_guard lock(m_);
        if (!last_doc_frame_) return std::nullopt;
        return json::parse(frames_[*last_doc_frame_]).at("ops").at(0).at("doc");
    }
    // How many document forms came so far.
    std::size_t doc_frames() {
        std::lock_guard lock(m_);
        return doc_frames_;
    }
    // The server's close code (0: ended without one); none while open.
    std::optional<int> ended() {
        std::lock_guard lock(m_);
        return code_;
    }

private:
    // A frame that carries a whole document, told without parsing it.
    static bool is_doc_form(const std::string& payload) {
        return payload.find(R"("type":"doc_ops")") != std::string::npos &&
               payload.find(R"("seq":)") != std::string::npos && payload.find(R"("doc":)") != std::string::npos;
    }

    RawWsPeer ws_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<int> pause_{0};
    std::mutex m_;
    std::vector<std::string> frames_;
    std::optional<std::size_t> last_doc_frame_;
    std::size_t doc_frames_ = 0;
    std::optional<int> code_;
};

// The first flowchart block of a note as stored.
std::optional<json::value> stored_block(std::int64_t note) {
    auto content = test_db().run(test_db().pool().fetch_one<std::string>("SELECT content FROM notes WHERE id = ?", note));
    auto start = content.find("```flowchart\n");
    auto end = start == std::string::npos ? start : content.find("\n```", start + 13);
    if (end == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto v = json::parse(content.substr(start + 13, end - start - 13), ec);
    if (ec) return std::nullopt;
    return v;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string log_lines_of(std::initializer_list<std::string_view> parts) {
    std::istringstream log(served->process().out() + served->process().err());
    std::string out;
    for (std::string line; std::getline(log, line);)
        if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != std::string::npos; }))
            out += line + "\n";
    return out;
}

std::size_t log_lines_with(std::initializer_list<std::string_view> parts) {
    std::istringstream log(served->process().out() + served->process().err());
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
        n += std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != std::string::npos; });
    return n;
}

// An editor dragging a node of a large flowchart sends its whole document
// and its cursor 30 times a second, three times the relay pace: the room
// gets the newest state as the pace allows and every cursor, nothing is
// lost, and the editor stays.
TEST_F(CollabPeers, AHeavyEditorIsCoalescedNotCutAndLosesNoEdit) {
    auto owner = new_member();
    auto editor = new_member();
    auto note = new_note(owner, "```flowchart\n" + heavy_doc(0) + "\n```\n");
    add_member(note, editor, "edit");
    DocWatch peer(note, owner);
    peer.hello();
    DocWatch sender(note, editor);
    auto sender_id = sender.hello();
    peer.start_reading();
    sender.start_reading();

    // 8 s at 30 a second, with a save notice after every 30th update: it
    // depends on the updates before it. A cursor only points: it need not
    // wait for them.
    constexpr int kSteps = 240;
    auto start = std::chrono::steady_clock::now();
    bool sent_all = true;
    try {
        for (int i = 1; i <= kSteps; ++i) {
            std::this_thread::sleep_until(start + i * 33ms);
            sender.ws().send_text(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"heavy","doc":)" + heavy_doc(i) + "}]}");
            sender.ws().send_text(R"({"type":"cursor","x":0.5,"y":0.5,"sel":["a"]})");
            if (i % 30 == 0) sender.ws().send_text(R"({"type":"note_updated","rev":"after )" + std::to_string(i) + R"("})");
        }
    } catch (const std::exception&) {
        sent_all = false;
    }
    EXPECT_TRUE(sent_all);
    auto want = without_rv(json::parse(heavy_doc(kSteps)));
    bool caught_up = eventually([&] { auto d = peer.last_doc(); return d && without_rv(*d) == want; }, 15s);
    EXPECT_TRUE(caught_up) << "the peer's last state is step " << (peer.last_doc() ? step_of(*peer.last_doc()) : -1);
    EXPECT_EQ(sender.ended(), std::nullopt) << "the editor was cut: " << log_lines_of({"1013"}) << [&] {
        std::map<std::string, int> kinds;
        for (const auto& s : sender.seen()) ++kinds[s.type + (s.step >= 0 ? " doc" : "")];
        std::string out;
        for (const auto& [k, n] : kinds) out += k + ": " + std::to_string(n) + "\n";
        return out;
    }();
    EXPECT_TRUE(eventually([&] { auto b = stored_block(note); return b && without_rv(*b) == want; }, 10s))
        << "the note does not hold the last update";

    // The peer saw the editor's states in order, never an older one after a
    // newer, and each save notice right behind the update it follows.
    int last_step = 0, states = 0, notices = 0, cursors = 0;
    for (const auto& s : peer.seen()) {
        if (s.type == "doc_ops" && s.step >= 0) {
            EXPECT_EQ(s.conn_id, sender_id);
            EXPECT_GT(s.step, last_step) << "an older state after a newer one";
            last_step = s.step;
            ++states;
        } else if (s.type == "note_updated" && s.rev.starts_with("after ")) {
            EXPECT_EQ(s.rev, "after " + std::to_string(last_step)) << "a save notice out of its place";
            ++notices;
        } else if (s.type == "cursor") {
            ++cursors;
        }
    }
    EXPECT_EQ(notices, kSteps / 30);
    EXPECT_EQ(cursors, kSteps);
    EXPECT_LT(states, kSteps) << "nothing was coalesced";
    // One episode of coalescing, logged once with who and where.
    EXPECT_EQ(log_lines_with({"coalescing", "in note:" + std::to_string(note) + " of user " + std::to_string(editor.id) + ":"}),
              1u);
}

// An editor whose client stops reading for a few seconds (a busy machine, a
// page at work) while it drags a large flowchart: the room's updates wait for
// room in its queue, the newest going out once it reads again, and it is not
// cut. Small socket buffers, so that what waits for it waits in the server.
TEST_F(CollabPeers, AHeavyEditorThatStopsReadingAWhileIsNotCut) {
    auto owner = new_member();
    auto editor = new_member();
    auto note = new_note(owner, "```flowchart\n" + heavy_doc(0) + "\n```\n");
    add_member(note, editor, "edit");
    DocWatch peer(note, owner, 64 * 1024);
    peer.hello();
    DocWatch sender(note, editor, 64 * 1024);
    sender.hello();
    peer.start_reading();
    sender.start_reading();
    // 6 s at 30 a second; both readers stop for 3 s a second in.
    constexpr int kSteps = 180;
    auto start = std::chrono::steady_clock::now();
    bool sent_all = true;
    try {
        for (int i = 1; i <= kSteps; ++i) {
            std::this_thread::sleep_until(start + i * 33ms);
            if (i == 30) {
                sender.pause_reading(6s);
                peer.pause_reading(6s);
            }
            sender.ws().send_text(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"heavy","doc":)" + heavy_doc(i) + "}]}");
        }
    } catch (const std::exception&) {
        sent_all = false;
    }
    EXPECT_TRUE(sent_all);
    auto want = without_rv(json::parse(heavy_doc(kSteps)));
    EXPECT_TRUE(eventually([&] { auto d = peer.last_doc(); return d && without_rv(*d) == want; }, 30s))
        << "the peer's last state is step " << (peer.last_doc() ? step_of(*peer.last_doc()) : -1);
    EXPECT_EQ(sender.ended(), std::nullopt) << "the editor was cut: " << log_lines_of({"1013"});
    EXPECT_EQ(peer.ended(), std::nullopt) << "the peer was cut: " << log_lines_of({"1013"});
    EXPECT_TRUE(eventually([&] { auto b = stored_block(note); return b && without_rv(*b) == want; }, 30s))
        << "the note does not hold the last update";
}

// Updates still waiting for the pace when their sender leaves are applied.
TEST_F(CollabPeers, AnEditorLeavingRightAfterABurstLosesNoEdit) {
    auto owner = new_member();
    auto editor = new_member();
    auto note = new_note(owner, "```flowchart\n" + heavy_doc(0) + "\n```\n");
    add_member(note, editor, "edit");
    DocWatch peer(note, owner);
    peer.hello();
    DocWatch sender(note, editor);
    sender.hello();
    peer.start_reading();
    sender.start_reading();
    // 6 MB at once, three times the pace's burst, then goodbye (and the end
    // of its stream, so that the server need not wait for it).
    std::string burst;
    for (int i = 1; i <= 30; ++i)
        burst += RawWsPeer::text_frame(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"heavy","doc":)" + heavy_doc(i) + "}]}");
    sender.ws().send_raw(burst);
    sender.ws().send_close();
    ::shutdown(sender.ws().fd(), SHUT_WR);
    EXPECT_TRUE(eventually([&] { return sender.ended().has_value(); }, 10s));
    auto want = without_rv(json::parse(heavy_doc(30)));
    EXPECT_TRUE(eventually([&] { auto d = peer.last_doc(); return d && without_rv(*d) == want; }, 10s))
        << "the peer's last state is step " << (peer.last_doc() ? step_of(*peer.last_doc()) : -1);
    EXPECT_TRUE(eventually([&] { auto b = stored_block(note); return b && without_rv(*b) == want; }, 10s));
}

// A flowchart document whose node "a" carries the step, padded with
// `pads` nodes of 1,000 bytes.
std::string padded_doc(const std::string& id, int step, int pads) {
    std::string doc = R"({"docId":")" + id + R"(","edges":[],"nodes":[{"id":"a","label":"step )" + std::to_string(step) + R"("})";
    for (int k = 0; k < pads; ++k)
        doc += R"(,{"id":"p)" + std::to_string(k) + R"(","text":")" + std::string(1000, char('a' + k % 26)) + R"("})";
    return doc + "]}";
}

std::string fence_update(const std::string& id, int step, int pads) {
    return R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":")" + id + R"(","doc":)" + padded_doc(id, step, pads) + "}]}";
}

// An editor dragging a node sends its 1 KB document 200 times a second, more
// than the room takes, and then pauses: the room and the note reach its last
// state without its next message. A second burst right before it leaves is
// stored to its last state as well.
TEST_F(CollabPeers, AnEditorsLastStateArrivesWhileItIsSilentAndOnceItLeaves) {
    auto owner = new_member();
    auto editor = new_member();
    auto note = new_note(owner, "```flowchart\n" + padded_doc("drag", 0, 1) + "\n```\n");
    add_member(note, editor, "edit");
    DocWatch peer(note, owner);
    peer.hello();
    DocWatch sender(note, editor);
    sender.hello();
    peer.start_reading();
    sender.start_reading();
    auto burst = [&](int from, int to) {
        auto start = std::chrono::steady_clock::now();
        for (int i = from; i <= to; ++i) {
            std::this_thread::sleep_until(start + (i - from) * 5ms);
            sender.ws().send_text(fence_update("drag", i, 1));
        }
    };
    auto is_step = [](std::optional<json::value> doc, int step) {
        return doc && without_rv(*doc) == without_rv(json::parse(padded_doc("drag", step, 1)));
    };

    burst(1, 500);
    EXPECT_TRUE(eventually([&] { return is_step(peer.last_doc(), 500); }, 10s))
        << "the peer's last state is step " << (peer.last_doc() ? step_of(*peer.last_doc()) : -1);
    EXPECT_TRUE(eventually([&] { return is_step(stored_block(note), 500); }, 10s))
        << "the note holds step " << (stored_block(note) ? step_of(*stored_block(note)) : -1);
    int last = 0;
    for (const auto& s : peer.seen())
        if (s.type == "doc_ops" && s.step >= 0) {
            EXPECT_GT(s.step, last) << "an older state after a newer one";
            last = s.step;
        }
    EXPECT_EQ(sender.ended(), std::nullopt) << "the editor was cut";

    burst(501, 1000);
    sender.ws().send_close();
    ::shutdown(sender.ws().fd(), SHUT_WR);
    EXPECT_TRUE(eventually([&] { return sender.ended().has_value(); }, 10s));
    EXPECT_TRUE(eventually([&] { return is_step(stored_block(note), 1000); }, 10s))
        << "the note holds step " << (stored_block(note) ? step_of(*stored_block(note)) : -1);
    EXPECT_TRUE(is_step(peer.last_doc(), 1000));
}

// ---------------------------------------------------------------- floods

// A small flowchart document whose node "a" carries the step.
std::string small_doc(int step) {
    return R"({"docId":"small","edges":[],"nodes":[{"id":"a","label":"step )" + std::to_string(step) + R"("}]})";
}

TEST_F(CollabPeers, AFlooderIsSlowedThenCutWhileTheWritersKeepEveryEdit) {
    const std::string blob(200 * 1024, 'b');
    struct Case {
        const char* name;
        std::string flooder_permission;
        std::string content;  // of the note
        std::function<std::string(int)> flood_message;  // the i-th of a batch
        int batch;
    } cases[] = {
        {"viewer asking for state", "view", "x", [](int) { return std::string(R"({"type":"state_req"})"); }, 4000},
        {"editor announcing saves", "edit", "x",
         [](int) { return std::string(R"({"type":"note_updated","rev":"r"})"); }, 4000},
        // As many bytes as a heavy editor's document updates, but every
        // operation matters: nothing to coalesce.
        {"editor relaying large operations", "edit", "x",
         [&blob](int) { return R"({"type":"doc_ops","ops":[{"k":"blob","v":")" + blob + R"("}]})"; }, 40},
        // Document updates among the flood do not shield it.
        {"editor mixing document updates into announced saves", "edit", "```flowchart\n" + small_doc(0) + "\n```\n",
         [](int i) {
             return i % 20 == 0 ? R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"small","doc":)" + small_doc(i) + "}]}"
                                : std::string(R"({"type":"note_updated","rev":"r"})");
         },
         4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = new_member();
        auto editor = new_member();
        auto flooder = new_member();
        auto note = new_note(owner, c.content);
        add_member(note, editor, "edit");
        add_member(note, flooder, c.flooder_permission);
        Peer a(note, owner);
        a.hello();
        Peer b(note, editor);
        b.hello();
        Peer f(note, flooder);
        auto flooder_id = f.hello();
        a.start_reading();
        b.start_reading();
        f.start_reading();

        std::string batch;
        for (int i = 0; i < c.batch; ++i) batch += RawWsPeer::text_frame(c.flood_message(i));
        std::atomic<bool> flooding{true};
        auto flood_start = std::chrono::steady_clock::now();
        std::thread flood([&] {
            try {
                while (flooding) f.ws().send_raw(batch);
            } catch (const std::exception&) {
                // The server has cut the flooder.
            }
        });
        // The writers edit at a human pace all through the flood.
        constexpr int kEdits = 60;
        bool writers_stayed = true;
        try {
            for (int i = 0; i < kEdits; ++i) {
                a.send(relay_edit(i));
                b.send(relay_edit(1000 + i));
                std::this_thread::sleep_for(50ms);
            }
        } catch (const std::exception&) {
            writers_stayed = false;
        }
        auto cut = f.ended(10s);
        auto flood_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
        flooding = false;
        ::shutdown(f.ws().fd(), SHUT_RDWR);
        flood.join();
        EXPECT_TRUE(writers_stayed);
        // What reached a writer came at the flooder's pace: a burst of 128, then
        // 100 a second (give or take the frame that takes the pace below zero).
        int flooded = 0;
        for (const auto& o : a.texts())
            flooded += type_of(o) != "leave" && o.contains("conn_id") && o.at("conn_id").as_string() == flooder_id;
        EXPECT_LE(flooded, 128 + 100 * flood_secs + 5);
        EXPECT_EQ(a.ended(0ms), std::nullopt);
        EXPECT_EQ(b.ended(0ms), std::nullopt);
        EXPECT_EQ(cut, std::optional<int>(1008)) << "the flooder is cut for flooding";
        EXPECT_TRUE(a.wait_for(leave_of(flooder_id)));
        EXPECT_TRUE(b.wait_for(leave_of(flooder_id)));

        // Both writers are still there and saw every edit of the other, in order.
        a.send(R"({"type":"ping"})");
        EXPECT_TRUE(a.wait_type("pong", 5s));
        auto edits_seen = [](Peer& p, std::int64_t from) {
            std::vector<std::int64_t> seen;
            for (const auto& o : p.texts())
                if (type_of(o) == "doc_ops" && o.at("ops").at(0).as_object().contains("n"))
                    seen.push_back(o.at("ops").at(0).at("n").as_int64());
            std::vector<std::int64_t> want;
            for (int i = 0; i < kEdits; ++i) want.push_back(from + i);
            return seen == want;
        };
        EXPECT_TRUE(edits_seen(a, 1000));
        EXPECT_TRUE(edits_seen(b, 0));
        // The cut is logged once, with who, where and how fast; no token.
        EXPECT_EQ(log_lines_with({"closing co-editing socket " + flooder_id + " in note:" + std::to_string(note) +
                                      " of user " + std::to_string(flooder.id) + ": flooding",
                                  "frames/s", "KiB/s"}),
                  1u);
        auto log = served->process().out() + served->process().err();
        for (const auto* m : {&owner, &editor, &flooder}) EXPECT_EQ(log.find(m->token), std::string::npos);
    }
}

// ---------------------------------------------------------------- slow readers

// The TCP state of the server's end of a client socket, as /proc/net/tcp
// shows it (1 while established); 0 once it is gone. A server that closes
// a client which does not read leaves ESTABLISHED at once, although its
// FIN waits behind the unread data.
int server_end_state(int client_fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len);
    char want_local[16], want_remote[16];
    std::snprintf(want_local, sizeof want_local, ":%04X", served->port());
    std::snprintf(want_remote, sizeof want_remote, ":%04X", ntohs(local.sin_port));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local_addr, remote_addr, state;
        row >> slot >> local_addr >> remote_addr >> state;
        if (local_addr.ends_with(want_local) && remote_addr.ends_with(want_remote)) return std::stoi(state, nullptr, 16);
    }
    return 0;
}

bool server_let_go(int client_fd, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (server_end_state(client_fd) != 1) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

TEST_F(CollabPeers, AReaderThatStopsReadingIsClosedAtOnceAndTheOthersAreTold) {
    auto owner = new_member();
    auto note = new_note(owner);
    Peer talker1(note, owner);
    talker1.hello();
    Peer talker2(note, owner);
    talker2.hello();
    Peer observer(note, owner);
    observer.hello();
    Peer stalled(note, owner, 4096);
    auto stalled_id = stalled.hello();  // and never reads again
    talker1.start_reading();
    talker2.start_reading();
    observer.start_reading();

    const std::string blob = R"({"type":"doc_ops","ops":[{"k":"blob","v":")" + std::string(600 * 1024, 'q') + R"("}]})";
    auto start = std::chrono::steady_clock::now();
    bool told = false;
    while (!told && std::chrono::steady_clock::now() - start < 20s) {
        talker1.send(blob);
        talker2.send(blob);
        told = observer.wait_for(leave_of(stalled_id), 500ms).has_value();
    }
    ASSERT_TRUE(told) << "the others were never told";
    // A presence follows the leave, and the stalled socket is closed without
    // it having read anything more.
    EXPECT_TRUE(observer.saw_in_order(leave_of(stalled_id), [](const json::object& o) { return type_of(o) == "presence"; }));
    EXPECT_TRUE(server_let_go(stalled.ws().fd(), 3s));
    // The close is logged once, with its cause.
    EXPECT_EQ(log_lines_with({"closing co-editing socket " + stalled_id + " in note:" + std::to_string(note) +
                                  " of user " + std::to_string(owner.id) +
                                  " with 1013: it does not take what the room sends"}),
              1u);
    EXPECT_FALSE(talker1.ended(0ms));
    EXPECT_FALSE(observer.ended(0ms));
}

// A peer on a slow link (64 KiB each half second) beside an observer,
// while an editor sends its 150 KB document ten times a second: the observer
// gets as many states as alone (measured right before and right after), and
// the slow peer fewer, the newest once it can take it, and is not cut.
TEST_F(CollabPeers, ASlowReaderGetsTheNewestStateWithoutPacingTheRoom) {
    constexpr int kPads = 150;
    auto owner = new_member();
    auto editor = new_member();
    auto note = new_note(owner, "```flowchart\n" + padded_doc("wide", 0, kPads) + "\n```\n");
    add_member(note, editor, "edit");
    DocWatch observer(note, owner);
    observer.hello();
    DocWatch sender(note, editor);
    sender.hello();
    observer.start_reading();
    sender.start_reading();

    std::atomic<bool> editing{true}, paused{false};
    std::atomic<int> step{0};
    std::thread edits([&] {
        auto next = std::chrono::steady_clock::now();
        try {
            while (editing) {
                next += 100ms;
                std::this_thread::sleep_until(next);
                if (!paused) sender.ws().send_text(fence_update("wide", ++step, kPads));
            }
        } catch (const std::exception&) {
        }
    });
    // States a second the observer gets over `d`.
    auto observed_rate = [&](std::chrono::milliseconds d) {
        auto before = observer.doc_frames();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(d);
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return static_cast<double>(observer.doc_frames() - before) / secs;
    };

    std::this_thread::sleep_for(1s);
    double alone_before = observed_rate(3s);

    RawWsPeer slow(port(), note_path(note, owner), 64 * 1024);
    int slow_states = 0, slow_last = -1;
    std::optional<int> slow_closed;
    auto take_frames = [&] {
        while (auto f = slow.next(0ms)) {
            if (f->kind != WsPeerFrame::Text) {
                slow_closed = f->kind == WsPeerFrame::Close ? f->close_code : 0;
                return;
            }
            if (f->payload.find(R"("seq":)") == std::string::npos || f->payload.find(R"("doc":)") == std::string::npos)
                continue;
            auto o = parse(*f);
            if (type_of(o) != "doc_ops") continue;
            ++slow_states;
            slow_last = step_of(o.at("ops").at(0).at("doc"));
        }
    };
    std::atomic<bool> slow_reading{true};
    std::thread slow_link([&] {
        while (slow_reading && !slow_closed) {
            slow.read_at_most(64 * 1024, 100ms);
            take_frames();
            std::this_thread::sleep_for(500ms);
        }
    });
    // Long enough for its socket's buffers and its queue to fill.
    std::this_thread::sleep_for(5s);
    double beside_slow = observed_rate(4s);
    slow_reading = false;
    slow_link.join();

    // The editor pauses: the slow peer, reading at full speed now, gets the
    // newest state.
    paused = true;
    std::this_thread::sleep_for(300ms);
    const int final_step = step.load();
    auto drain_end = std::chrono::steady_clock::now() + 10s;
    while (!slow_closed && slow_last != final_step && std::chrono::steady_clock::now() < drain_end) {
        slow.read_at_most(1 << 20, 100ms);
        take_frames();
    }
    EXPECT_EQ(slow_closed, std::nullopt) << "the slow peer was cut: " << log_lines_of({"1013"});
    EXPECT_EQ(slow_last, final_step) << "the slow peer's last state";
    ::shutdown(slow.fd(), SHUT_RDWR);
    paused = false;
    std::this_thread::sleep_for(1s);
    double alone_after = observed_rate(3s);
    editing = false;
    edits.join();

    double alone = std::min(alone_before, alone_after);
    EXPECT_GE(beside_slow, 0.7 * alone) << "states a second: alone " << alone_before << " before and " << alone_after
                                        << " after, beside the slow peer " << beside_slow << " (it got " << slow_states
                                        << ")";
    EXPECT_LT(slow_states, step.load()) << "the slow peer got every state";
    EXPECT_EQ(sender.ended(), std::nullopt);
    EXPECT_EQ(observer.ended(), std::nullopt);
}

// ---------------------------------------------------------------- sizes

TEST_F(CollabPeers, TextFramesAboveTheLimitAreIgnoredAndOversizedRelaysRefused) {
    auto owner = new_member();
    auto note = new_note(owner);
    Peer a(note, owner);
    a.hello();
    Peer b(note, owner);
    b.hello();
    b.start_reading();
    auto sized = [](std::size_t total, std::string_view tag) {
        std::string head = R"({"type":"doc_ops","ops":[{"k":")" + std::string(tag) + R"(","v":")";
        std::string tail = R"("}]})";
        return head + std::string(total - head.size() - tail.size(), 'p') + tail;
    };
    a.send(sized(786'433, "over"));
    a.send(sized(786'432, "at"));
    a.send(relay_edit(7));
    ASSERT_TRUE(b.wait_for([](const json::object& o) { return type_of(o) == "doc_ops" && o.at("ops").at(0).as_object().contains("n"); }));
    std::vector<std::string> kinds;
    for (const auto& o : b.texts())
        if (type_of(o) == "doc_ops") kinds.emplace_back(o.at("ops").at(0).at("k").as_string());
    EXPECT_EQ(kinds, (std::vector<std::string>{"at", "edit"}));

    // A document whose frame passes the 4 MiB queue budget is not queued even
    // for an empty queue: asking for it closes the asker with 1013.
    std::string big = R"({"docId":"big","nodes":[],"pad":")" + std::string(4 * 1024 * 1024 + 1000, 'd') + R"("})";
    auto big_note = new_note(owner, "```flowchart\n" + big + "\n```\n");
    Peer c(big_note, owner);
    c.hello();
    Peer d(big_note, owner);
    auto d_id = d.hello();
    c.start_reading();
    d.send(R"({"type":"doc_ops","ops":[{"k":"fence_doc","key":"big","doc":{},"base":-1}]})");
    EXPECT_EQ(d.ws().closed(10s), 1013);
    EXPECT_TRUE(c.wait_for(leave_of(d_id)));
}

}  // namespace
}  // namespace pagelark::test
