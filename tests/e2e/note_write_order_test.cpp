// Writes of one note on the real server: they take their turns in the order
// they came, a write of many notes waits only for those ahead of it, and a
// write that would queue too long is refused instead of waiting for minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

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
    TestServer server("note-autosave");
    ASSERT_TRUE(server.start({.settings = {{"NOTE_WRITE_WAIT_SECS", "120"}}}));
    const std::string path = "/api/notes/" + std::to_string(note);
    const std::string auth = auth_of(user);

    Unwaited editor(server.port());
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
// which it happens to lock first. Bounded by the same batch alone, before
// the editor starts and after it stops.
TEST(NoteWriteOrder, BatchPinBesideAnAutosavingNoteAnswersInTime) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("batchpin")});
    std::vector<std::int64_t> notes;
    for (int i = 0; i < 500; ++i)
        notes.push_back(db.insert_note({.user_id = user, .title = "n" + std::to_string(i)}));
    const std::int64_t open = notes[250];
    TestServer server("note-batch-pin");
    ASSERT_TRUE(server.start());
    const std::string auth = auth_of(user);
    std::string ids = "[";
    for (std::size_t i = 0; i < notes.size(); ++i) ids += (i ? "," : "") + std::to_string(notes[i]);
    ids += "]";
    // How long one batch pin took, or nothing when it got no answer in time.
    auto batch_pin = [&](const std::string& what, std::chrono::milliseconds timeout) -> std::optional<Elapsed> {
        RawClient c(server.port());
        const auto at = Steady::now();
        c.send(raw_request("POST", "/api/notes/batch/pin", auth, ids));
        try {
            auto res = c.read_response(false, timeout);
            EXPECT_EQ(res.status, 200) << what << ": " << res.body.substr(0, 300);
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": no answer within " << timeout.count() << " ms (" << e.what() << ")";
            return std::nullopt;
        }
        return Steady::now() - at;
    };
    auto alone = batch_pin("batch pin alone", 60s);
    ASSERT_TRUE(alone);

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::vector<std::string> faults;
    std::thread editor([&] {
        RawClient c(server.port());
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
    std::this_thread::sleep_for(1500ms);
    // Long enough for any load; the bound below is what the case checks.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*alone) + 30s;
    std::vector<Elapsed> beside;
    for (int round = 0; round < 2; ++round) {
        auto took = batch_pin("batch pin " + std::to_string(round) + " beside the editor", timeout);
        if (!took) break;
        beside.push_back(*took);
        std::this_thread::sleep_for(700ms);
    }
    stop = true;
    editor.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_GE(saves.load(), 3);
    if (auto again = batch_pin("batch pin alone again", timeout)) alone = std::max(*alone, *again);
    // Beside the editor a batch waits at most for the one save ahead of it.
    for (std::size_t round = 0; round < beside.size(); ++round)
        EXPECT_TRUE(at_most_thrice_alone(beside[round], *alone)) << "batch pin " << round << " beside the editor";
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
    TestServer server("note-herd");
    ASSERT_TRUE(server.start({.settings = {{"NOTE_WRITE_WAIT_SECS", "6"}}}));
    const std::string auth = auth_of(user);

    // The herd's requests of four kinds; request i writes note `target(i)`
    // (and others[i] beside it in the batches).
    auto herd_of = [&](const std::function<std::int64_t(int)>& target) {
        std::vector<std::string> requests;
        for (int i = 0; i < 200; ++i) {
            const std::string one = std::to_string(target(i));
            const std::string at = "/api/notes/" + one;
            const std::string pair =
                target(i) == others[i] ? "[" + one + "]" : "[" + one + "," + std::to_string(others[i]) + "]";
            switch (i % 4) {
                case 0:
                    requests.push_back(raw_request("PUT", at, auth, R"({"content":"c)" + std::to_string(i) + R"("})"));
                    break;
                case 1:
                    requests.push_back(raw_request("PUT", at + "/pin", auth));
                    break;
                case 2:
                    requests.push_back(raw_request("POST", "/api/notes/batch/move?category=moved", auth, pair));
                    break;
                default:
                    requests.push_back(raw_request("POST", "/api/notes/batch/pin", auth, pair));
                    break;
            }
        }
        return requests;
    };
    // The same work alone: each request on a note of its own, one after
    // another on one connection, so that none waits for another.
    Elapsed alone{};
    {
        RawClient c(server.port());
        alone = time_of([&] {
            for (auto& r : herd_of([&](int i) { return others[static_cast<std::size_t>(i)]; })) {
                c.send(r);
                auto res = c.read_response(false, 60s);
                EXPECT_EQ(res.status, 200) << "alone: " << res.body.substr(0, 200);
            }
        });
    }
    const auto requests = herd_of([&](int) { return note; });
    TransactionWatch watch;
    Unwaited herd(server.port());
    const auto at = Steady::now();
    for (auto& r : requests) herd.send(r, 120s);
    auto answers = herd.join();
    const auto took = Steady::now() - at;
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
    // Nothing waits for minutes: what runs, runs within the 6 s bound and
    // the turn under way at its end (a second, or two on a busy machine).
    EXPECT_TRUE(at_most_alone_plus(took, alone + 6s + 2s, 2s)) << "the herd on one note";
    EXPECT_GT(watch.samples.load(), 10) << watch.error;
    EXPECT_LE(watch.most_open.load(), 4) << "transactions open at once";
    EXPECT_LE(watch.most_waiting.load(), 1) << "transactions waiting for a row lock at once";
    // The note ends as the last save that was answered left it.
    if (!saved.empty()) {
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(stored_content(note), saved.back().second);
    }
    if (refused > 0) {
        // A crowd of refusals is one line a minute for the note.
        const std::string line = "write of note " + std::to_string(note) + " refused (503)";
        const std::string out = server.process().out();
        const auto first = out.find(line);
        EXPECT_NE(first, std::string::npos) << out.substr(0, 3000);
        EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "refusals of one note logged more than once";
    }
    EXPECT_EQ(server.process().out().find("Bearer"), std::string::npos);
}


// Sleeps until `fraction` of a second past the next whole second, so that a
// case's steps fall into known parts of their seconds.
void sleep_into_next_second(double fraction) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto next = floor<seconds>(now) + seconds(1) + duration_cast<system_clock::duration>(
                                                              duration<double>(fraction));
    std::this_thread::sleep_until(next);
}

std::string one_value(const std::string& sql, std::int64_t id) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<std::optional<std::string>>(sql, id)).value_or("<null>");
}

// A save X1, a second save X2 that must wait for the next second, and a
// write of another kind sent while X2 waits: the third write queues behind
// X2 and must derive what it writes from the note as X2 left it, never from
// the state it could have read before its turn.
TEST(NoteWriteOrder, AWriteQueuedBehindASaveDerivesFromThatSave) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("behind")});
    TestServer server("note-behind");
    ASSERT_TRUE(server.start());
    const std::string auth = auth_of(user);

    struct Case {
        std::string name;
        std::string x1, x2;  // the bodies of the two saves
        std::function<std::string(std::int64_t note, std::int64_t other, std::int64_t version)> third;
        std::function<void(std::int64_t note, const std::string& answer)> check;
    };
    const std::vector<Case> cases = {
        {"batch replace", R"({"content":"alpha X1"})", R"({"content":"alpha X2"})",
         [](std::int64_t note, std::int64_t, std::int64_t) {
             return raw_request("POST", "/api/notes/batch/replace", "",
                                "{\"note_ids\":[" + std::to_string(note) +
                                    "],\"find\":\"alpha\",\"replace_with\":\"beta\"}");
         },
         [](std::int64_t note, const std::string&) { EXPECT_EQ(stored_content(note), "beta X2"); }},
        {"batch tag", R"({"tags":"x1"})", R"({"tags":"x2"})",
         [](std::int64_t note, std::int64_t, std::int64_t) {
             return raw_request("POST", "/api/notes/batch/tag", "",
                                "{\"note_ids\":[" + std::to_string(note) + "],\"add\":[\"t9\"]}");
         },
         [](std::int64_t note, const std::string&) {
             EXPECT_EQ(one_value("SELECT tags FROM notes WHERE id = ?", note), "x2,t9");
         }},
        {"version restore", R"({"content":"alpha X1"})", R"({"content":"alpha X2"})",
         [](std::int64_t note, std::int64_t, std::int64_t version) {
             return raw_request("POST",
                                "/api/notes/" + std::to_string(note) + "/versions/" + std::to_string(version) +
                                    "/restore",
                                "");
         },
         [](std::int64_t note, const std::string&) {
             EXPECT_EQ(stored_content(note), "old text");
             EXPECT_EQ(one_value("SELECT content FROM note_versions WHERE note_id = ? AND reason = 'restore' "
                                 "ORDER BY id DESC LIMIT 1",
                                 note),
                       "alpha X2")
                 << "the version kept before the restore";
         }},
        {"batch merge", R"({"content":"alpha X1"})", R"({"content":"alpha X2"})",
         [](std::int64_t note, std::int64_t other, std::int64_t) {
             return raw_request("POST", "/api/notes/batch/merge", "",
                                "[" + std::to_string(note) + "," + std::to_string(other) + "]");
         },
         [](std::int64_t, const std::string& answer) {
             boost::system::error_code ec;
             auto v = boost::json::parse(answer, ec);
             ASSERT_FALSE(ec) << answer;
             const auto* merged = v.as_object().if_contains("note");
             ASSERT_TRUE(merged && merged->is_object()) << answer;
             const std::string content(merged->as_object().at("content").as_string());
             EXPECT_NE(content.find("alpha X2"), std::string::npos) << content;
             EXPECT_EQ(content.find("alpha X1"), std::string::npos) << content;
         }},
        {"collection dispatch", R"({"title":"T1"})", R"({"title":"T2"})",
         [](std::int64_t note, std::int64_t, std::int64_t) {
             return raw_request("POST", "/api/collections/dispatch", "",
                                "{\"note_id\":" + std::to_string(note) + ",\"action\":\"task\"}");
         },
         [](std::int64_t note, const std::string&) {
             EXPECT_EQ(one_value("SELECT title FROM notes WHERE user_id = (SELECT user_id FROM notes WHERE id = ?) "
                                 "ORDER BY id DESC LIMIT 1",
                                 note),
                       "任务：T2");
         }},
        {"merge into a new note", R"({"content":"alpha X1"})", R"({"content":"alpha X2"})",
         [](std::int64_t note, std::int64_t other, std::int64_t) {
             return raw_request("POST", "/api/notes/merge", "",
                                "{\"note_ids\":[" + std::to_string(note) + "," + std::to_string(other) + "]}");
         },
         [](std::int64_t note, const std::string&) {
             auto merged = one_value("SELECT content FROM notes WHERE user_id = (SELECT user_id FROM notes WHERE id = "
                                     "?) ORDER BY id DESC LIMIT 1",
                                     note);
             EXPECT_NE(merged.find("alpha X2"), std::string::npos) << merged;
             EXPECT_EQ(merged.find("alpha X1"), std::string::npos) << merged;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto note = db.insert_note({.user_id = user, .title = "queued", .content = std::string("start"), .origin = "web"});
        auto other = db.insert_note({.user_id = user, .title = "other", .content = std::string("second note")});
        auto version = static_cast<std::int64_t>(
            db.run(db.pool().execute("INSERT INTO note_versions (note_id, user_id, title, content, reason, "
                                     "created_at) VALUES (?, ?, 'queued', 'old text', 'edit', NOW() - INTERVAL 1 DAY)",
                                     note, user))
                .last_insert_id);
        const std::string path = "/api/notes/" + std::to_string(note);
        auto with_auth = [&](std::string request) {
            // The case builds its request without the caller; it goes in after the request line.
            auto at = request.find("\r\n");
            return request.insert(at + 2, auth + "\r\n");
        };

        sleep_into_next_second(0.05);
        {
            RawClient c1(server.port());
            c1.send(raw_request("PUT", path, auth, c.x1));
            auto first = c1.read_response(false, 10s);
            ASSERT_EQ(first.status, 200) << first.body;
        }
        Unwaited queue(server.port());
        std::this_thread::sleep_for(200ms);
        auto x2 = queue.send(raw_request("PUT", path, auth, c.x2), 20s);
        std::this_thread::sleep_for(200ms);
        auto third = queue.send(with_auth(c.third(note, other, version)), 20s);
        auto answers = queue.join();
        ASSERT_EQ(answers[x2].status, 200) << answers[x2].body;
        ASSERT_EQ(answers[third].status / 100, 2) << answers[third].body;
        EXPECT_LT(answers[x2].arrival, answers[third].arrival) << "the third write queued behind X2";
        c.check(note, answers[third].body);
    }
}

// A write that meets a row another connection holds locked: its tries,
// each a lock wait, end together within NOTE_WRITE_WAIT_SECS (measured
// beside the same write alone) with the refusal of a queued write, instead
// of one lock wait time-out after another while it holds the note's turn.
// The lines of its tries count the notes it holds: a save holds its note;
// a push holds the stored note it took the turn of as it ran.
TEST(NoteWriteOrder, ALockedRowsTriesEndWithinTheWaitBound) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("locked")});
    TestServer server("note-locked");
    ASSERT_TRUE(server.start({.settings = {{"NOTE_WRITE_WAIT_SECS", "3"}}}));
    const auto uid = std::to_string(user);
    auto pushed_note = [&](const std::string& ref) {
        auto id = db.insert_note({.user_id = user, .title = "stored", .content = std::string("start")});
        db.run(db.pool().execute("UPDATE notes SET client_ref = ?, updated_at = '2024-05-01 10:00:00' WHERE id = ?",
                                 ref, id));
        return id;
    };
    auto category = [&](const std::string& name) {
        return static_cast<std::int64_t>(
            db.run(db.pool().execute("INSERT INTO categories (user_id, name, color) VALUES (?, ?, '#123456')", user,
                                     name))
                .last_insert_id);
    };
    struct Case {
        std::string name;
        std::function<std::int64_t(const std::string&)> note;     // a note of its own, by a tag
        std::function<std::string(std::int64_t, const std::string&)> request;
        std::function<std::string(std::int64_t, const std::string&)> held;  // the row the other connection holds
    } cases[] = {
        {"save of a note whose row is held",
         [&](const std::string&) { return db.insert_note({.user_id = user, .content = std::string("start")}); },
         [&](std::int64_t note, const std::string&) {
             return raw_request("PUT", "/api/notes/" + std::to_string(note), auth_of(user), R"({"content":"saved"})");
         },
         [&](std::int64_t note, const std::string&) { return "SELECT id FROM notes WHERE id = " + std::to_string(note); }},
        {"push whose category's row is held after it took its note's turn",
         [&](const std::string& tag) {
             category(tag);
             return pushed_note(tag);
         },
         [&](std::int64_t, const std::string& tag) {
             return raw_request("POST", "/api/sync/push", auth_of(user),
                                R"({"notes":[{"ref":")" + tag + R"(","title":"pushed","updated_at":"2025-01-01T10:00:00"}],)"
                                R"("categories":[{"name":")" + tag + R"(","sort_order":2}]})");
         },
         [&](std::int64_t, const std::string& tag) {
             return "SELECT id FROM categories WHERE user_id = " + uid + " AND name = '" + tag + "'";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto alone_tag = db.unique_name("alone");
        const auto alone_note = c.note(alone_tag);
        RawResponse first;
        const auto alone = time_of([&] {
            RawClient client(server.port());
            client.send(c.request(alone_note, alone_tag));
            first = client.read_response(false, 60s);
        });
        ASSERT_EQ(first.status, 200) << first.body;

        const auto tag = db.unique_name("held");
        const auto note = c.note(tag);
        auto holder = db.run(db.pool().acquire());
        db.run(holder.execute("START TRANSACTION"));
        db.run(holder.execute(c.held(note, tag) + " FOR UPDATE"));
        const auto lines_before = server.process().out().size();
        const auto sent = Steady::now();
        auto answer = std::async(std::launch::async, [&] {
            RawClient client(server.port());
            client.send(c.request(note, tag));
            return client.read_response(false, 90s);
        });
        // Let go in the end in any case, so that a write that waits on goes on.
        answer.wait_for(20s);
        db.run(holder.execute("ROLLBACK"));
        auto res = answer.get();
        const auto took = Steady::now() - sent;
        EXPECT_EQ(res.status, 503) << res.body;
        EXPECT_EQ(res.body, R"({"detail":"该笔记的写入正在排队，请稍后重试"})");
        EXPECT_TRUE(res.header("retry-after").has_value());
        EXPECT_TRUE(at_most_alone_plus(took, alone, 3s + 2s));
        const auto lines = server.process().out().substr(lines_before);
        EXPECT_NE(lines.find("write of 1 notes"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("write of 0 notes"), std::string::npos) << lines;

        RawClient again(server.port());
        again.send(c.request(note, tag));
        EXPECT_EQ(again.read_response(false, 60s).status, 200) << "once the row is free";
    }
}

// Two saves of a note whose row another connection holds, the second
// queued behind the first: its wait for its turn and its wait for the row
// share one bound, so it is refused when its own NOTE_WRITE_WAIT_SECS is up,
// as the first is, not a lock wait of a whole second later.
TEST(NoteWriteOrder, AQueuedWriteOfAHeldRowIsRefusedWithinItsOwnBound) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("queued-held")});
    TestServer server("note-queued-held");
    ASSERT_TRUE(server.start({.settings = {{"NOTE_WRITE_WAIT_SECS", "2"}}}));
    const auto note = db.insert_note({.user_id = user, .content = std::string("start")});
    const auto save = raw_request("PUT", "/api/notes/" + std::to_string(note), auth_of(user), R"({"content":"saved"})");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto holder = db.run(db.pool().acquire());
        db.run(holder.execute("START TRANSACTION"));
        db.run(holder.execute("SELECT id FROM notes WHERE id = ? FOR UPDATE", note));
        std::vector<Sent> answers;
        {
            Unwaited sent(server.port());
            sent.send(save, 60s);
            // The second comes once the first holds the note's turn.
            std::this_thread::sleep_for(100ms);
            sent.send(save, 60s);
            answers = sent.join();
        }
        db.run(holder.execute("ROLLBACK"));
        ASSERT_EQ(answers.size(), 2u);
        for (const auto& a : answers) {
            EXPECT_EQ(a.status, 503) << a.body;
            EXPECT_EQ(a.body, R"({"detail":"该笔记的写入正在排队，请稍后重试"})");
        }
        // The first waits its whole bound for the row; the second, from its
        // own start, no longer than that (a second of jitter: waiting out the
        // first's bound and then its own would take 2 s more).
        EXPECT_TRUE(at_least(answers[0].took, 2s)) << seconds_text(answers[0].took);
        EXPECT_TRUE(at_most_alone_plus(answers[1].took, answers[0].took, 1s)) << "the queued save";
    }
    RawClient again(server.port());
    again.send(save);
    EXPECT_EQ(again.read_response(false, 60s).status, 200) << "once the row is free";
}

// Another user's writes of a note they have no right to take no turn of it:
// the owner's saves, once a second, are never refused beside a crowd of
// them, and nothing of theirs is logged as a queued write of that note.
TEST(NoteWriteOrder, AnotherUsersWritesDoNotQueueOnANote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto owner = db.insert_user({.username = db.unique_name("owner")});
    auto intruder = db.insert_user({.username = db.unique_name("intruder")});
    auto note = db.insert_note({.user_id = owner, .title = "mine", .content = std::string("start")});
    auto trashed = db.insert_note(
        {.user_id = owner, .title = "binned", .content = std::string("x"), .deleted_at = "2024-05-01 10:00:00"});
    TestServer server("note-intruder");
    ASSERT_TRUE(server.start({.settings = {{"NOTE_WRITE_WAIT_SECS", "3"}}}));

    std::atomic<bool> stop{false};
    std::atomic<int> intruder_answers{0};
    std::vector<std::thread> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.emplace_back([&, i] {
            while (!stop) {
                try {
                    RawClient c(server.port());
                    c.send(i % 2 ? raw_request("DELETE", "/api/notes/" + std::to_string(note), auth_of(intruder))
                                 : raw_request("POST", "/api/notes/trash/restore/" + std::to_string(trashed),
                                               auth_of(intruder)));
                    c.read_response(false, 30s);
                    ++intruder_answers;
                } catch (const std::exception&) {
                }
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    int refused = 0;
    std::string faults;
    {
        RawClient c(server.port());
        for (int k = 0; k < 8; ++k) {
            c.send(raw_request("PUT", "/api/notes/" + std::to_string(note), auth_of(owner),
                               R"({"content":"save )" + std::to_string(k) + R"("})"));
            auto res = c.read_response(false, 30s);
            if (res.status == 503) ++refused;
            else if (res.status != 200) faults += std::to_string(res.status) + " " + res.body + "; ";
            std::this_thread::sleep_for(1s);
        }
    }
    stop = true;
    for (auto& t : crowd) t.join();
    EXPECT_GT(intruder_answers.load(), 40);
    EXPECT_EQ(refused, 0) << "the owner's saves refused beside another user's writes";
    EXPECT_TRUE(faults.empty()) << faults;
    EXPECT_EQ(stored_content(note), "save 7");
    EXPECT_EQ(one_value("SELECT IF(deleted_at IS NULL, 'live', 'trashed') FROM notes WHERE id = ?", trashed),
              "trashed");
    EXPECT_EQ(server.process().out().find("write of note " + std::to_string(note) + " refused"), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
