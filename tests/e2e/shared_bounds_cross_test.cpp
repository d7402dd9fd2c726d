// Every shared resource against every kind of crowd, on the real binary: a
// signed-in user (V) lists and saves notes, and makes the calls of the
// resource's own kind, about as soon as alone while the crowd fills what it
// may of it; and what V is owed (a comment's notification, a session's
// touch) is written beside it. Each cell starts its own server, so ctest
// runs each in a process of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "services/accounts/crypto.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/tables_held.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "cross-pw";

std::int64_t count(const std::string& sql) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<std::int64_t>(sql));
}

// What a cell's crowd holds while it lasts; it lets go when it goes.
class Crowd {
public:
    virtual ~Crowd() = default;
    // How much of it was seen doing its work, for the failure message.
    virtual std::string said() const { return {}; }
    // Whether it came to hold what it was meant to by now.
    virtual bool filled() const { return true; }
};

// Keep-alive clients sending request(t, i) until stopped (or `each` each).
class Flood : public Crowd {
public:
    Flood(std::uint16_t port, int threads, std::function<std::string(int, int)> request, bool tables_held,
          int each = 1'000'000)
        : request_(std::move(request)) {
        if (tables_held) held_.emplace(kUnawaitedTables);
        for (int t = 0; t < threads; ++t)
            senders_.emplace_back([this, port, t, each] {
                std::unique_ptr<RawClient> c;
                for (int i = 0; i < each && !stop_; ++i) {
                    try {
                        if (!c) c = std::make_unique<RawClient>(port);
                        c->send(request_(t, i));
                        const int status = c->read_response(false, 60s).status;
                        if (status >= 200 && status < 300) ++ok_;
                        else if (status == 429) ++refused_;
                    } catch (const std::exception&) {
                        c.reset();
                    }
                }
            });
    }
    ~Flood() override {
        stop_ = true;
        senders_.clear();
        held_.reset();
    }
    void join() { senders_.clear(); }
    std::string said() const override {
        return std::to_string(ok_) + " of the crowd's calls 2xx, " + std::to_string(refused_) + " 429";
    }
    bool filled() const override { return refusing ? refused_ > 0 : ok_ + refused_ > 10; }
    // Whether the crowd is to have been refused by now (a window it filled).
    bool refusing = false;

private:
    std::function<std::string(int, int)> request_;
    std::optional<TablesHeld> held_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> ok_{0}, refused_{0};
    std::vector<std::jthread> senders_;
};

// The saves of `accounts` accounts, `per_account` each, every one waiting on
// its note's row, which a transaction of the test's own holds by primary key.
class HeldSaves : public Crowd {
public:
    HeldSaves(std::uint16_t port, int accounts, int per_account) {
        auto& db = test_db();
        holder_.emplace(db.run(db.pool().begin()));
        for (int a = 0; a < accounts; ++a) {
            const auto user = db.insert_user({.username = db.unique_name("crowd")});
            db.run(db.pool().execute("INSERT INTO notes (user_id, title, content, created_at, updated_at) "
                                     "SELECT ?, CONCAT('n', seq), 'text', NOW(), NOW() FROM seq_1_to_" +
                                         std::to_string(per_account),
                                     user));
            const auto notes = db.run(db.pool().fetch_all<std::int64_t>("SELECT id FROM notes WHERE user_id = ?", user));
            db.run(holder_->fetch_all<std::int64_t>("SELECT id FROM notes FORCE INDEX (PRIMARY) WHERE id IN (" +
                                                        db::placeholders(notes.size()) + ") FOR UPDATE",
                                                    db::Params(notes.begin(), notes.end())));
            for (auto id : notes)
                saves_.emplace_back([this, port, id, user] {
                    int status = 0;
                    try {
                        RawClient c(port);
                        c.send(raw_request("PUT", "/api/notes/" + std::to_string(id),
                                           "authorization: Bearer " + test_token("k", user) +
                                               "\r\ncontent-type: application/json",
                                           R"({"content":"held"})"));
                        status = c.read_response(false, 90s).status;
                    } catch (const std::exception&) {
                    }
                    std::lock_guard lock(m_);
                    ++statuses_[status];
                });
        }
        for (int i = 0; i < 200 && waits() < 3; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(500ms);
    }
    ~HeldSaves() override {
        test_db().run(holder_->rollback());
        holder_.reset();
        saves_.clear();
    }
    std::string said() const override {
        std::string out = std::to_string(waits()) + " saves waiting on their rows";
        std::lock_guard lock(m_);
        for (const auto& [status, n] : statuses_) out += ", " + std::to_string(n) + " answered " + std::to_string(status);
        return out;
    }
    bool filled() const override { return waits() >= 3; }
    static std::int64_t waits() {
        return count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                     "CONNECTION_ID() AND INFO LIKE '%FOR UPDATE%'");
    }

private:
    std::optional<db::Transaction> holder_;
    mutable std::mutex m_;
    std::map<int, int> statuses_;
    std::vector<std::jthread> saves_;
};

// Public reads of a share from `addresses` client addresses of their own
// (127.1.x.y), each waiting on the share's row, which the test holds.
class HeldPublicReads : public Crowd {
public:
    HeldPublicReads(std::uint16_t port, int addresses) {
        auto& db = test_db();
        const auto sharer = db.insert_user({.username = db.unique_name("sharer")});
        const auto note = db.insert_note({.user_id = sharer, .title = "shared", .content = "read by many"});
        RawClient c(port);
        c.send(raw_request("POST", "/api/notes/" + std::to_string(note) + "/share",
                           "authorization: Bearer " + test_token("k", sharer) + "\r\ncontent-type: application/json",
                           ""));
        const auto made = c.read_response(false, 30s);
        if (made.status != 201) throw std::runtime_error("no share: " + made.body);
        const auto token = json_member(made.body, "token");
        const auto id = db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM note_shares WHERE token = ?", token));
        holder_.emplace(db.run(db.pool().begin()));
        db.run(holder_->fetch_all<std::int64_t>("SELECT id FROM note_shares WHERE id = ? FOR UPDATE", id));
        const auto request = raw_request("GET", "/api/shares/" + token, "connection: close");
        for (int i = 0; i < addresses; ++i) {
            const int fd = connect_from("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), port, 5s);
            if (fd < 0) continue;
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        for (int i = 0; i < 200 && held() < 2; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(500ms);
    }
    ~HeldPublicReads() override {
        test_db().run(holder_->rollback());
        for (int fd : fds_) ::close(fd);
    }
    std::string said() const override {
        return std::to_string(fds_.size()) + " reads sent, " + std::to_string(held()) + " waiting on the row";
    }
    bool filled() const override { return held() >= 2; }
    static std::int64_t held() {
        return count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                     "CONNECTION_ID() AND INFO LIKE 'UPDATE note_shares SET view_count%'");
    }

private:
    std::optional<db::Transaction> holder_;
    std::vector<int> fds_;
};

// Bodies that announce `length` bytes, send `sent` of them and then nothing
// more, each on a connection of its own; their answers are not read.
class HeldBodies : public Crowd {
public:
    // With `spool`, the crowd is to have spool files there.
    HeldBodies(std::uint16_t port, int n, const std::function<std::string(int)>& head, std::size_t sent,
               std::filesystem::path spool = {})
        : spool_(std::move(spool)) {
        const std::string part(sent, ' ');
        for (int i = 0; i < n; ++i) {
            try {
                auto c = std::make_unique<RawClient>(port);
                c->send(head(i));
                c->send(part);
                clients_.push_back(std::move(c));
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(700ms);
    }
    std::string said() const override { return std::to_string(clients_.size()) + " bodies held"; }
    bool filled() const override {
        if (clients_.empty()) return false;
        if (spool_.empty()) return true;
        std::error_code ec;
        return std::filesystem::directory_iterator(spool_, ec) != std::filesystem::directory_iterator();
    }

private:
    std::filesystem::path spool_;
    std::vector<std::unique_ptr<RawClient>> clients_;
};

// Connections from `addresses` client addresses of their own (127.2.x.y),
// `each` from each, that send half a request head and nothing more.
class HeldHeads : public Crowd {
public:
    HeldHeads(std::uint16_t port, int addresses, int each) {
        const std::string half = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < addresses * each; ++i) {
            const int a = i % addresses;
            const int fd = connect_from("127.2." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1), port, 2s);
            if (fd < 0) continue;
            ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        std::this_thread::sleep_for(500ms);
    }
    ~HeldHeads() override {
        for (int fd : fds_) ::close(fd);
    }
    std::string said() const override { return std::to_string(fds_.size()) + " connections held"; }
    bool filled() const override { return !fds_.empty(); }

private:
    std::vector<int> fds_;
};

// Several crowds at once.
class Crowds : public Crowd {
public:
    explicit Crowds(std::vector<std::unique_ptr<Crowd>> all) : all_(std::move(all)) {}
    ~Crowds() override {
        while (!all_.empty()) all_.pop_back();
    }
    std::string said() const override {
        std::string out;
        for (const auto& c : all_) out += (out.empty() ? "" : "; ") + c->said();
        return out;
    }
    bool filled() const override {
        return std::all_of(all_.begin(), all_.end(), [](const auto& c) { return c->filled(); });
    }

private:
    std::vector<std::unique_ptr<Crowd>> all_;
};

std::string page_from(const std::string& address) {
    return raw_request("GET", "/home/", "x-forwarded-for: " + address + "\r\nuser-agent: flood");
}

std::string report_from(int n) {
    static const std::string report = R"({"kind":"error","message":")" + std::string(400, 'm') + R"(","stack":")" +
                                      std::string(6000, 's') + R"(","page":"/p"})";
    return raw_request("POST", "/api/client-errors",
                       "x-forwarded-for: 2001:db8:" + std::to_string(n / 10000) + ":" + std::to_string(n % 10000) +
                           "::1\r\ncontent-type: application/json",
                       report);
}

// A user's own call of a windowed route (30 in 10 minutes).
std::string usage_of(std::int64_t user) {
    return raw_request("GET", "/api/attachments/usage", "authorization: Bearer " + test_token("k", user));
}

std::string failed_sign_in_from(const std::string& address) {
    return raw_request("POST", "/api/auth/login", "content-type: application/json\r\nx-forwarded-for: " + address,
                       R"({"username":"nobody-here","password":"wrong"})");
}

// A save's head announcing `length` bytes.
std::string save_head(std::int64_t user, std::int64_t note, std::size_t length) {
    return raw_request("PUT", "/api/notes/" + std::to_string(note),
                       "authorization: Bearer " + test_token("k", user) +
                           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(length));
}

struct CrossContext {
    std::uint16_t port = 0;
    std::filesystem::path spool;  // the server's spool files
};

struct Cell {
    const char* name;  // resource, then crowd
    std::map<std::string, std::string> settings;
    std::function<std::unique_ptr<Crowd>(const CrossContext&)> crowd;
    // V's calls of the resource's own kind, beside the list and the save.
    bool windowed_calls = false;
    // The size of V's save's body (0: a small one).
    std::size_t save_bytes = 0;
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

std::int64_t crowd_user_with_note(std::int64_t* note) {
    auto& db = test_db();
    const auto user = db.insert_user({.username = db.unique_name("crowd")});
    *note = db.insert_note({.user_id = user, .title = "crowd's"});
    return user;
}

const std::map<std::string, std::string> kPool = {{"DB_MAX_CONNECTIONS", "10"}, {"NOTE_WRITE_WAIT_SECS", "8"}};

// Bodies past a user's 1 MiB of memory go to spool files: 3 MiB of them a
// user, 8 MiB in all.
const std::map<std::string, std::string> kSpool = {{"HTTP_BODY_MEMORY_MB", "4"},
                                                   {"HTTP_BODY_USER_MEMORY_MB", "1"},
                                                   {"HTTP_BODY_SPOOL_MB", "8"},
                                                   {"HTTP_BODY_USER_SPOOL_MB", "3"},
                                                   {"HTTP_BODY_SPOOL_FREE_MB", "0"}};

const Cell kCells[] = {
    // The pool: statements that hold their connections for seconds.
    {"PoolOneUsersCalls", kPool, [](const CrossContext& c) { return std::make_unique<HeldSaves>(c.port, 1, 40); }},
    {"PoolManyAccounts", kPool, [](const CrossContext& c) { return std::make_unique<HeldSaves>(c.port, 3, 20); }},
    {"PoolManyAddresses", kPool,
     [](const CrossContext& c) { return std::make_unique<HeldPublicReads>(c.port, 200); }},
    {"PoolAnonymousFlood", kPool,
     [](const CrossContext& c) {
         return std::make_unique<Flood>(c.port, 32, [](int t, int) { return page_from("203.0.113." + std::to_string(t + 1)); },
                                        true);
     }},
    {"PoolManyAddressesThousand", kPool,
     [](const CrossContext& c) { return std::make_unique<HeldPublicReads>(c.port, 1000); }},
    // Each kind of statement that waits on what the test holds, at once:
    // public reads on a share's row, saves on their notes' rows, visits on
    // their table (the last to come, as the first two wait to be seen).
    {"PoolRowsHeld", {{"DB_MAX_CONNECTIONS", "10"}, {"NOTE_WRITE_WAIT_SECS", "20"}},
     [](const CrossContext& c) {
         std::vector<std::unique_ptr<Crowd>> all;
         all.push_back(std::make_unique<HeldPublicReads>(c.port, 300));
         all.push_back(std::make_unique<HeldSaves>(c.port, 2, 20));
         all.push_back(std::make_unique<Flood>(
             c.port, 16, [](int t, int) { return page_from("203.0.113." + std::to_string(t + 1)); }, true));
         return std::make_unique<Crowds>(std::move(all));
     }},

    // Work nobody awaits: visits and client reports, their tables free or held.
    {"DetachedOneUsersCalls", kPool,
     [](const CrossContext& c) {
         std::int64_t note = 0;
         const auto user = crowd_user_with_note(&note);
         const auto auth = "authorization: Bearer " + test_token("k", user) + "\r\nx-forwarded-for: 198.51.100.9";
         return std::make_unique<Flood>(c.port, 16,
                                        [auth](int, int) { return raw_request("GET", "/home/", auth); }, true);
     }},
    {"DetachedManyAddresses", kPool,
     [](const CrossContext& c) {
         auto seq = std::make_shared<std::atomic<int>>(0);
         return std::make_unique<Flood>(c.port, 16, [seq](int, int) { return report_from((*seq)++ / 50); }, false);
     }},
    {"DetachedAnonymousFlood", kPool,
     [](const CrossContext& c) {
         return std::make_unique<Flood>(c.port, 16, [](int, int) { return page_from("203.0.113.1"); }, false);
     }},
    {"DetachedRowsHeld", kPool,
     [](const CrossContext& c) {
         auto seq = std::make_shared<std::atomic<int>>(0);
         return std::make_unique<Flood>(
             c.port, 16, [seq](int t, int) { return t % 2 ? report_from((*seq)++ / 50) : page_from("203.0.113.2"); },
             true);
     }},

    // The rate-limit room: windowed routes and sign-ins filled by others.
    {"RateLimitOneUsersCalls", {},
     [](const CrossContext& c) {
         std::int64_t note = 0;
         const auto user = crowd_user_with_note(&note);
         auto f = std::make_unique<Flood>(c.port, 4, [user](int, int) { return usage_of(user); }, false, 20);
         f->refusing = true;
         return f;
     },
     true},
    {"RateLimitManyAccounts", {},
     [](const CrossContext& c) {
         std::vector<std::int64_t> users;
         for (int i = 0; i < 40; ++i) {
             std::int64_t note = 0;
             users.push_back(crowd_user_with_note(&note));
         }
         auto f = std::make_unique<Flood>(
             c.port, 40, [users](int t, int) { return usage_of(users[static_cast<std::size_t>(t)]); }, false, 35);
         f->refusing = true;
         return f;
     },
     true},
    {"RateLimitManyAddresses", {},
     [](const CrossContext& c) {
         auto f = std::make_unique<Flood>(c.port, 16, [](int t, int) {
             return failed_sign_in_from("10.9." + std::to_string(t) + ".1");
         }, false, 60);
         f->refusing = true;
         return f;
     },
     true},
    {"RateLimitAnonymousFlood", {},
     [](const CrossContext& c) {
         auto f = std::make_unique<Flood>(c.port, 16, [](int, int) { return failed_sign_in_from("10.9.200.1"); },
                                          false, 60);
         f->refusing = true;
         return f;
     },
     true},

    // The body memory and the spool: bodies that come partly and then stall.
    {"BodyMemoryOneUsersCalls", {{"HTTP_BODY_MEMORY_MB", "1"}},
     [](const CrossContext& c) {
         std::int64_t note = 0;
         const auto user = crowd_user_with_note(&note);
         return std::make_unique<HeldBodies>(c.port, 7, [=](int) { return save_head(user, note, 2000000); }, 500000);
     },
     false, 200000},
    {"BodyMemoryManyAccounts", {{"HTTP_BODY_MEMORY_MB", "1"}},
     [](const CrossContext& c) {
         std::vector<std::pair<std::int64_t, std::int64_t>> users;
         for (int i = 0; i < 8; ++i) {
             std::int64_t note = 0;
             const auto user = crowd_user_with_note(&note);
             users.emplace_back(user, note);
         }
         return std::make_unique<HeldBodies>(c.port, 16, [=](int i) {
             const auto& [user, note] = users[static_cast<std::size_t>(i % 8)];
             return save_head(user, note, 300000);
         }, 200000);
     },
     false, 200000},
    {"BodyMemoryManyAddresses", {{"HTTP_BODY_MEMORY_MB", "1"}},
     [](const CrossContext& c) {
         return std::make_unique<HeldBodies>(c.port, 96, [](int i) {
             return raw_request("POST", "/api/auth/login",
                                "content-type: application/json\r\ncontent-length: 65536\r\nx-forwarded-for: 10.0.0." +
                                    std::to_string(1 + i % 12));
         }, 40 * 1024);
     },
     false, 200000},
    {"BodyMemoryAnonymousFlood", {{"HTTP_BODY_MEMORY_MB", "1"}},
     [](const CrossContext& c) {
         return std::make_unique<HeldBodies>(c.port, 64, [](int) {
             return raw_request("POST", "/api/auth/login",
                                "content-type: application/json\r\ncontent-length: 65536\r\nx-forwarded-for: 10.0.1.1");
         }, 40 * 1024);
     },
     false, 200000},
    {"SpoolOneUsersCalls", kSpool,
     [](const CrossContext& c) {
         std::int64_t note = 0;
         const auto user = crowd_user_with_note(&note);
         return std::make_unique<HeldBodies>(c.port, 8, [=](int) { return save_head(user, note, 1500000); }, 1200000,
                                             c.spool);
     },
     false, 1500000},
    {"SpoolManyAccounts", kSpool,
     [](const CrossContext& c) {
         std::vector<std::pair<std::int64_t, std::int64_t>> users;
         for (int i = 0; i < 6; ++i) {
             std::int64_t note = 0;
             const auto user = crowd_user_with_note(&note);
             users.emplace_back(user, note);
         }
         return std::make_unique<HeldBodies>(c.port, 12, [=](int i) {
             const auto& [user, note] = users[static_cast<std::size_t>(i % 6)];
             return save_head(user, note, 1500000);
         }, 1200000, c.spool);
     },
     false, 1500000},

    // The request handling: calls that keep the server busy.
    {"RequestHandlingOneUsersCalls", {},
     [](const CrossContext& c) {
         std::int64_t note = 0;
         const auto user = crowd_user_with_note(&note);
         const auto list = raw_request("GET", "/api/notes?limit=5", "authorization: Bearer " + test_token("k", user));
         return std::make_unique<Flood>(c.port, 32, [list](int, int) { return list; }, false);
     }},
    {"RequestHandlingManyAccounts", {},
     [](const CrossContext& c) {
         std::vector<std::string> lists;
         for (int i = 0; i < 32; ++i) {
             std::int64_t note = 0;
             const auto user = crowd_user_with_note(&note);
             lists.push_back(raw_request("GET", "/api/notes?limit=5", "authorization: Bearer " + test_token("k", user)));
         }
         return std::make_unique<Flood>(c.port, 32, [lists](int t, int) { return lists[static_cast<std::size_t>(t)]; },
                                        false);
     }},
    // Connections that send half a head and stall, from many addresses or one.
    {"RequestHandlingManyAddresses", {{"HTTP_MAX_CONNECTIONS", "300"}},
     [](const CrossContext& c) { return std::make_unique<HeldHeads>(c.port, 300, 1); }},
    {"RequestHandlingOneAddressConnections", {{"HTTP_MAX_CONNECTIONS", "300"}},
     [](const CrossContext& c) { return std::make_unique<HeldHeads>(c.port, 1, 300); }},
    {"RequestHandlingAnonymousFlood", {},
     [](const CrossContext& c) {
         return std::make_unique<Flood>(
             c.port, 64, [](int t, int) { return page_from("203.0.113." + std::to_string(t % 200 + 1)); }, false);
     }},
};

class SharedBoundsCross : public ::testing::TestWithParam<Cell> {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        static const std::string hash = services::hash_password_blocking(kPassword);
        v_name_ = db.unique_name("v");
        v_ = db.insert_user({.username = v_name_, .password_hash = hash});
        for (int i = 0; i < 5; ++i) v_notes_.push_back(db.insert_note({.user_id = v_, .title = "n" + std::to_string(i)}));
        v_note_ = v_notes_.back();
        commenter_ = db.insert_user({.username = db.unique_name("commenter")});
        db.run(db.pool().execute("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (?, "
                                 "?, 'comment', NOW())",
                                 v_note_, commenter_));
        std::filesystem::create_directories(server_.root() / "website");
        std::ofstream(server_.root() / "website" / "index.html") << "<!doctype html><title>site</title>";
        auto settings = GetParam().settings;
#if defined(__SANITIZE_ADDRESS__)
        settings["ASAN_OPTIONS"] = "quarantine_size_mb=4";
#endif
        ASSERT_TRUE(server_.start({.settings = settings}));
    }

    RawResponse send(std::int64_t user, const std::string& method, const std::string& path, const std::string& body = {},
                     const std::string& from = "198.51.100.20", std::optional<std::string> sid = std::nullopt) {
        RawClient c(server_.port());
        c.send(raw_request(method, path,
                           "x-forwarded-for: " + from + "\r\nauthorization: Bearer " +
                               test_token("k", user, {.session_id = sid}) + "\r\ncontent-type: application/json",
                           body.empty() && method == "GET" ? std::nullopt : std::optional<std::string>(body)));
        return c.read_response(false, 90s);
    }

    struct Probe {
        std::string what;
        std::function<int()> call;  // the answer's status
        int expected = 200;
    };
    std::vector<Probe> probes() {
        std::vector<Probe> out{
            {"V's list", [this] { return send(v_, "GET", "/api/notes?limit=5").status; }},
            {"V's save",
             [this] {
                 // Each save a note of its own: a note saved a moment ago may wait its turn.
                 const auto note = v_notes_[static_cast<std::size_t>(saves_++) % v_notes_.size()];
                 std::string body = R"({"content":"saved )" + std::to_string(saves_) + R"(")";
                 if (const auto size = GetParam().save_bytes; size > body.size() + 12)
                     body += R"(,"pad":")" + std::string(size - body.size() - 10, 'n') + R"(")";
                 return send(v_, "PUT", "/api/notes/" + std::to_string(note), body + "}").status;
             }},
        };
        if (GetParam().windowed_calls) {
            out.push_back({"V's windowed route", [this] {
                               RawClient c(server_.port());
                               c.send(usage_of(v_));
                               return c.read_response(false, 90s).status;
                           }});
            out.push_back({"V's sign-in from an address of its own", [this] {
                               RawClient c(server_.port());
                               c.send(raw_request("POST", "/api/auth/login",
                                                  "content-type: application/json\r\nx-forwarded-for: 192.0.2." +
                                                      std::to_string(++sign_ins_),
                                                  R"({"username":")" + v_name_ + R"(","password":")" + kPassword +
                                                      R"("})"));
                               return c.read_response(false, 90s).status;
                           }});
        }
        return out;
    }

    std::int64_t v_ = 0, v_note_ = 0, commenter_ = 0;
    std::vector<std::int64_t> v_notes_;
    std::string v_name_;
    int saves_ = 0, sign_ins_ = 0;
    TestServer server_{"shared-bounds-cross"};
};

// Each probe alone, right before its crowd and right after it, and beside
// it; bounded by the larger of the two alone, so that the machine's load
// moving between one moment and the next does not count as the crowd's.
struct AloneAround {
    std::vector<Elapsed> before, beside, after;
    void check(const std::vector<std::string>& what, const std::string& said) const {
        for (std::size_t i = 0; i < beside.size(); ++i) {
            const auto alone = std::max(before[i], i < after.size() ? after[i] : Elapsed{});
            EXPECT_TRUE(at_most_thrice_alone(beside[i], alone))
                << what[i] << ": alone " << seconds_text(before[i]) << " before and "
                << (i < after.size() ? seconds_text(after[i]) : std::string("none")) << " after; " << said;
        }
    }
};

TEST_P(SharedBoundsCross, ASignedInUsersAnswersKeepTheirTimeAndWhatItIsOwedIsWritten) {
    auto& db = test_db();
    auto ps = probes();
    AloneAround times;
    std::vector<std::string> what;
    for (auto& p : ps) {
        p.call();  // warm
        int status = 0;
        times.before.push_back(time_of([&] { status = p.call(); }));
        what.push_back(p.what);
        ASSERT_EQ(status, p.expected) << p.what << " alone\n" << server_.process().out();
    }
    // A session idle an hour, read once so that its row is known.
    const std::string sid = db.unique_name("sid");
    const auto session = db.insert_session({.user_id = v_, .sid_hash = services::sha256_hex(sid)});
    db.run(db.pool().execute("UPDATE login_sessions SET last_active_at = NOW() - INTERVAL 1 HOUR WHERE id = ?", session));
    const std::int64_t notes_before = count("SELECT COUNT(*) FROM notifications WHERE user_id = " + std::to_string(v_));

    std::unique_ptr<Crowd> crowd = GetParam().crowd(CrossContext{server_.port(), server_.root() / "data" / ".spool"});
    std::this_thread::sleep_for(1s);  // the crowd fills what it may
    // On a busy machine it may take longer to get there.
    for (int i = 0; i < 300 && !crowd->filled(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(crowd->filled()) << crowd->said();

    for (std::size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(ps[i].what);
        int status = 0;
        times.beside.push_back(time_of([&] { status = ps[i].call(); }));
        EXPECT_EQ(status, ps[i].expected) << crowd->said();
    }
    const std::string said = crowd->said();

    // Owed: a comment on V's note notifies V; V's session is touched.
    const auto commented = send(commenter_, "POST", "/api/notes/" + std::to_string(v_note_) + "/comments",
                                R"({"body":"beside the crowd"})");
    EXPECT_EQ(commented.status, 201) << commented.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE user_id = " + std::to_string(v_)) - notes_before, 1)
        << "the notification is written by the answer";
    EXPECT_EQ(send(v_, "GET", "/api/auth/me", {}, "198.51.100.20", sid).status, 200);
    const std::string fresh_sql = "SELECT COUNT(*) FROM login_sessions WHERE id = " + std::to_string(session) +
                                  " AND last_active_at > NOW() - INTERVAL 10 MINUTE";
    std::int64_t fresh = 0;
    for (int i = 0; i < 100 && (fresh = count(fresh_sql)) == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fresh, 1) << "the touch is written while the crowd goes on; " << crowd->said();
    crowd.reset();

    for (auto& p : ps) {
        int status = 0;
        times.after.push_back(time_of([&] { status = p.call(); }));
        EXPECT_EQ(status, p.expected) << p.what << " after the crowd";
    }
    times.check(what, said);
}

INSTANTIATE_TEST_SUITE_P(Cells, SharedBoundsCross, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pagelark::test
