// Writes of one note on the real server: they take their turns in the order
// they came, a write of many notes waits only for those ahead of it, and a
// write that would queue too long is refused instead of waiting for minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// One server on the test database, with the environment a case adds.
struct Server {
    explicit Server(const std::string& name, std::map<std::string, std::string> extra = {})
        : root(fs::temp_directory_path() / ("plk-" + name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(root);
        fs::create_directories(root / "data");
        auto env = server_env(root, test_db().url(), "k");
        for (auto& [k, v] : extra) env[k] = v;
        process.emplace(PAGELARK_SERVER_BINARY, root.string(), env);
        auto listening = process->wait_for_port(30s);
        if (listening) port = *listening;
    }
    ~Server() {
        process->signal(SIGTERM);
        process->wait(30s);
        process.reset();
        fs::remove_all(root);
    }
    fs::path root;
    std::optional<ServerProcess> process;
    std::uint16_t port = 0;
};

std::string auth_of(std::int64_t user) {
    return "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json";
}

// One request on a connection of its own, answered on its own thread.
struct Sent {
    int status = 0;  // 0: no answer in time
    std::string body;
    std::optional<std::string> retry_after;
    int arrival = -1;  // the order in which answers came
    Steady::duration took{};
};

class Unwaited {
public:
    explicit Unwaited(std::uint16_t port) : port_(port) {}
    ~Unwaited() { join(); }
    // Sends at once; the answer is read in the background.
    std::size_t send(std::string bytes, std::chrono::milliseconds timeout) {
        std::size_t index;
        {
            std::lock_guard lock(m_);
            index = sent_.size();
            sent_.emplace_back();
        }
        auto client = std::make_shared<RawClient>(port_);
        const auto at = Steady::now();
        client->send(bytes);
        threads_.emplace_back([this, client, index, at, timeout] {
            Sent out;
            try {
                auto res = client->read_response(false, timeout);
                out.status = res.status;
                out.body = res.body;
                if (auto ra = res.header("retry-after")) out.retry_after = std::string(*ra);
            } catch (const std::exception& e) {
                out.body = e.what();
            }
            out.took = Steady::now() - at;
            std::lock_guard lock(m_);
            out.arrival = arrivals_++;
            sent_[index] = std::move(out);
        });
        return index;
    }
    std::vector<Sent> join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::lock_guard lock(m_);
        return sent_;
    }

private:
    std::uint16_t port_;
    std::mutex m_;
    std::vector<Sent> sent_;
    int arrivals_ = 0;
    std::vector<std::thread> threads_;
};

std::string stored_content(std::int64_t note) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<std::optional<std::string>>("SELECT content FROM notes WHERE id = ?", note))
        .value_or("<null>");
}

// An editor that saves without waiting for answers: every save is
// acknowledged, the answers come in the order the saves were sent, and the
// note ends with the last one.
TEST(NoteWriteOrder, UnwaitedAutosavesEndWithTheLastAcknowledgedSave) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("autosave")});
    auto note = db.insert_note({.user_id = user, .title = "open", .content = std::string("start")});
    // Wide enough that no save is refused: each waits about a second per save ahead of it.
    Server server("note-autosave", {{"NOTE_WRITE_WAIT_SECS", "120"}});
    ASSERT_NE(server.port, 0) << server.process->err();
    const std::string path = "/api/notes/" + std::to_string(note);
    const std::string auth = auth_of(user);

    Unwaited editor(server.port);
    const auto until = Steady::now() + 8s;
    int n = 0;
    for (; Steady::now() < until; ++n) {
        editor.send(raw_request("PUT", path, auth, R"({"content":"v)" + std::to_string(n) + R"("})"), 150s);
        std::this_thread::sleep_for(300ms);
    }
    auto answers = editor.join();
    ASSERT_GE(n, 20);
    int refused = 0, out_of_order = 0;
    for (int i = 0; i < n; ++i) {
        const auto& a = answers[static_cast<std::size_t>(i)];
        if (a.status != 200 && ++refused <= 3) ADD_FAILURE() << "save v" << i << ": " << a.status << " " << a.body;
        if (a.status == 200 && json_member(a.body, "content") != "v" + std::to_string(i))
            ADD_FAILURE() << "the answer to v" << i << " carries " << json_member(a.body, "content");
        if (a.arrival != i && ++out_of_order <= 3)
            ADD_FAILURE() << "the answer to v" << i << " came as answer " << a.arrival;
    }
    EXPECT_EQ(refused, 0) << "of " << n;
    EXPECT_EQ(out_of_order, 0) << "answers out of send order, of " << n;
    EXPECT_EQ(stored_content(note), "v" + std::to_string(n - 1)) << "the last save sent, acknowledged";
}

// A write of many notes beside an open editor that saves one of them 0.3 s
// after each answer: it waits for that note's turn, not for a second in
// which it happens to lock first.
TEST(NoteWriteOrder, BatchPinBesideAnAutosavingNoteAnswersInTime) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("batchpin")});
    std::vector<std::int64_t> notes;
    for (int i = 0; i < 500; ++i)
        notes.push_back(db.insert_note({.user_id = user, .title = "n" + std::to_string(i)}));
    const std::int64_t open = notes[250];
    Server server("note-batch-pin");
    ASSERT_NE(server.port, 0) << server.process->err();
    const std::string auth = auth_of(user);

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::vector<std::string> faults;
    std::thread editor([&] {
        RawClient c(server.port);
        for (int k = 0; !stop; ++k) {
            c.send(raw_request("PUT", "/api/notes/" + std::to_string(open), auth,
                               R"({"content":"edit )" + std::to_string(k) + R"("})"));
            auto res = c.read_response(false, 60s);
            if (res.status != 200) {
                faults.push_back(std::to_string(res.status) + " " + res.body);
                return;
            }
            ++saves;
            std::this_thread::sleep_for(300ms);
        }
    });
    std::string ids = "[";
    for (std::size_t i = 0; i < notes.size(); ++i) ids += (i ? "," : "") + std::to_string(notes[i]);
    ids += "]";
    std::this_thread::sleep_for(1500ms);
    for (int round = 0; round < 2; ++round) {
        RawClient c(server.port);
        const auto at = Steady::now();
        c.send(raw_request("POST", "/api/notes/batch/pin", auth, ids));
        std::optional<RawResponse> res;
        try {
            res = c.read_response(false, 30s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "batch pin " << round << ": no answer within 30 s (" << e.what() << ")";
            break;
        }
        const double secs = std::chrono::duration<double>(Steady::now() - at).count();
        EXPECT_EQ(res->status, 200) << res->body.substr(0, 300);
        EXPECT_LT(secs, 3.0) << "batch pin " << round;
        std::this_thread::sleep_for(700ms);
    }
    stop = true;
    editor.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_GE(saves.load(), 3);
}

// Transactions the server holds open on the test database, and how many of
// them wait for a row lock: sampled while the writes run.
struct TransactionWatch {
    TransactionWatch() {
        thread = std::thread([this] {
            auto& db = test_db();
            while (!stop) {
                try {
                    auto [open, waiting] = db.run(db.pool().fetch_one<std::tuple<std::int64_t, std::int64_t>>(
                        "SELECT COUNT(*), CAST(COALESCE(SUM(t.trx_state = 'LOCK WAIT'), 0) AS SIGNED) FROM "
                        "information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
                        "ON p.ID = t.trx_mysql_thread_id WHERE p.DB = ?",
                        db.name()));
                    most_open = std::max<std::int64_t>(most_open, open);
                    most_waiting = std::max<std::int64_t>(most_waiting, waiting);
                    ++samples;
                } catch (const std::exception& e) {
                    std::lock_guard lock(m);
                    error = e.what();
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~TransactionWatch() { finish(); }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> most_open{0}, most_waiting{0};
    std::atomic<int> samples{0};
    std::mutex m;
    std::string error;
    std::thread thread;
};

// Two hundred writes of one note at once, of four kinds: waiting writes hold
// no transaction, those that run finish one at a time, and those that would
// wait past the bound are refused with a time to come back and a log line.
TEST(NoteWriteOrder, ConcurrentWritesOfOneNoteQueueOrAreRefused) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("herd")});
    auto note = db.insert_note({.user_id = user, .title = "busy", .content = std::string("start")});
    std::vector<std::int64_t> others;
    for (int i = 0; i < 200; ++i) others.push_back(db.insert_note({.user_id = user, .title = "o" + std::to_string(i)}));
    Server server("note-herd", {{"NOTE_WRITE_WAIT_SECS", "6"}});
    ASSERT_NE(server.port, 0) << server.process->err();
    const std::string auth = auth_of(user);
    const std::string path = "/api/notes/" + std::to_string(note);

    std::vector<std::string> requests;
    for (int i = 0; i < 200; ++i) {
        const std::string pair = "[" + std::to_string(note) + "," + std::to_string(others[i]) + "]";
        switch (i % 4) {
            case 0:
                requests.push_back(raw_request("PUT", path, auth, R"({"content":"c)" + std::to_string(i) + R"("})"));
                break;
            case 1:
                requests.push_back(raw_request("PUT", path + "/pin", auth));
                break;
            case 2:
                requests.push_back(raw_request("POST", "/api/notes/batch/move?category=moved", auth, pair));
                break;
            default:
                requests.push_back(raw_request("POST", "/api/notes/batch/pin", auth, pair));
                break;
        }
    }
    TransactionWatch watch;
    Unwaited herd(server.port);
    const auto at = Steady::now();
    for (auto& r : requests) herd.send(r, 120s);
    auto answers = herd.join();
    const double secs = std::chrono::duration<double>(Steady::now() - at).count();
    watch.finish();

    int ok = 0, refused = 0, other = 0;
    std::vector<std::pair<int, std::string>> saved;  // arrival, content of the saves answered 200
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& a = answers[i];
        if (a.status == 200) {
            ++ok;
            if (i % 4 == 0) {
                EXPECT_EQ(json_member(a.body, "content"), "c" + std::to_string(i));
                saved.emplace_back(a.arrival, json_member(a.body, "content"));
            }
        } else if (a.status == 503) {
            ++refused;
            EXPECT_TRUE(a.retry_after && !a.retry_after->empty() && *a.retry_after != "0")
                << "503 without a time to come back: " << a.body;
        } else if (++other <= 3) {
            ADD_FAILURE() << "request " << i << ": " << a.status << " " << a.body.substr(0, 200);
        }
    }
    EXPECT_EQ(other, 0);
    EXPECT_GT(ok, 0);
    EXPECT_GT(refused, 0) << "two hundred turns of about a second each cannot all fit in 6 s";
    // Nothing waits for minutes: what runs, runs within the bound.
    EXPECT_LT(secs, 30.0);
    EXPECT_GT(watch.samples.load(), 10) << watch.error;
    EXPECT_LE(watch.most_open.load(), 4) << "transactions open at once";
    EXPECT_LE(watch.most_waiting.load(), 1) << "transactions waiting for a row lock at once";
    // The note ends as the last save that was answered left it.
    if (!saved.empty()) {
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(stored_content(note), saved.back().second);
    }
    if (refused > 0) {
        const std::string line = "write of note " + std::to_string(note) + " refused (503)";
        EXPECT_NE(server.process->out().find(line), std::string::npos) << server.process->out().substr(0, 3000);
    }
    EXPECT_EQ(server.process->out().find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
