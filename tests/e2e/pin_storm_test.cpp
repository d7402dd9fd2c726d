// Batch pins on the real server beside every other writer of the same notes,
// each request on a connection of its own and a co-editing socket open: each
// toggle a pin answers for is applied once, whatever else writes the note.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/http_client.hpp"
#include "support/imports_app.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/ws_peer.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::int64_t>;

std::string comma_list(const Ids& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out;
}
std::string ids_text(const Ids& ids) { return "[" + comma_list(ids) + "]"; }

struct Tally {
    std::mutex m;
    std::map<std::int64_t, int> toggles;  // note -> toggles answered for
    std::map<std::string, int> answers;
    std::vector<std::string> unexpected;
    void answered(const std::string& writer, const RawResponse& r, std::initializer_list<int> fine) {
        std::lock_guard lock(m);
        ++answers[writer + " " + std::to_string(r.status)];
        bool ok = r.status == 503 && r.header("retry-after");
        for (int s : fine) ok = ok || r.status == s;
        if (!ok && unexpected.size() < 20)
            unexpected.push_back(writer + " " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    }
};

const std::string kHeadings = "intro\n## A\na text\n## B\nb text\n## C\nc text\n";

// One user's notes N0-N7 and a note with headings, 13 writers at once as
// clients drive them, each request on a connection of its own: three batch
// pins of random subsets of N0-N5, two batch moves, content saves of N1-N3,
// two sync pushes of N4-N7, a merge of N1-N3 that archives them and its
// undo, a split of the headings note and its undo, an import that overwrites
// N1-N3 by title, a version restore of N1, and a co-editing socket on N0.
TEST(PinStormServer, EveryAnsweredToggleIsAppliedOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    const auto user = db.insert_user({.username = db.unique_name("pinstorm")});
    Ids n;
    for (int i = 0; i < 8; ++i)
        n.push_back(db.insert_note({.user_id = user, .title = "N" + std::to_string(i), .content = std::string("text")}));
    for (int i = 4; i < 8; ++i)
        db.run(db.pool().execute("UPDATE notes SET client_ref = ? WHERE id = ?", "storm-ref-" + std::to_string(i), n[i]));
    const auto headings = db.insert_note({.user_id = user, .title = "H", .content = kHeadings});
    db.run(db.pool().execute("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES "
                             "(?, ?, 'N1', 'old text', 'edit', NOW() - INTERVAL 1 HOUR)",
                             n[1], user));
    const auto version = db.run(db.pool().fetch_one<std::int64_t>("SELECT MAX(id) FROM note_versions WHERE note_id = ?", n[1]));
    TestServer server("pin-storm");
    ASSERT_TRUE(server.start());
    const std::string token = test_token("k", user);
    const std::string auth = "authorization: Bearer " + token + "\r\ncontent-type: application/json";
    auto call = [&](std::string_view method, const std::string& target, std::optional<std::string> body = std::nullopt,
                    std::string headers = {}) {
        try {
            RawClient c(server.port());
            c.send(raw_request(method, target, headers.empty() ? auth : headers, body));
            return c.read_response(false, 120s);
        } catch (const std::exception& e) {
            RawResponse r;
            r.body = e.what();
            return r;
        }
    };

    RawWsPeer room(server.port(), "/api/ws/notes/" + std::to_string(n[0]) + "/collab?token=" + token);

    Tally tally;
    // Bounded in time and in count: 15 s, at most 1,000 requests a writer.
    const auto until = std::chrono::steady_clock::now() + 15s;
    std::vector<std::thread> threads;
    auto writer = [&](std::function<void(int)> step) {
        threads.emplace_back([&until, step = std::move(step)] {
            for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) step(i);
        });
    };
    for (int w = 0; w < 3; ++w)
        writer([&, rng = std::mt19937(99 + w)](int) mutable {
            Ids subset;
            while (subset.empty())
                for (int i = 0; i < 6; ++i)
                    if (rng() % 2) subset.push_back(n[i]);
            auto r = call("POST", "/api/notes/batch/pin", ids_text(subset));
            tally.answered("pin", r, {200});
            if (r.status != 200) return;
            const auto answer = boost::json::parse(r.body);
            std::lock_guard lock(tally.m);
            for (const auto& item : answer.at("items").as_array()) ++tally.toggles[item.at("id").as_int64()];
        });
    for (int w = 0; w < 2; ++w)
        writer([&, w](int i) {
            tally.answered("move",
                           call("POST", "/api/notes/batch/move?category=storm" + std::to_string((i + w) % 3), ids_text(n)),
                           {200});
        });
    writer([&](int i) {
        tally.answered("save",
                       call("PUT", "/api/notes/" + std::to_string(n[1 + i % 3]),
                            R"({"content":"saved )" + std::to_string(i) + "\"}"),
                       {200});
    });
    for (int w = 0; w < 2; ++w)
        writer([&, w](int i) {
            std::string notes = "[";
            for (int k = 4; k < 8; ++k)
                notes += std::string(k > 4 ? "," : "") + R"({"ref":"storm-ref-)" + std::to_string(k) + R"(","title":"N)" +
                         std::to_string(k) + R"(","content":"pushed )" + std::to_string(w) + "-" + std::to_string(i) +
                         R"(","is_pinned":false})";
            tally.answered("push", call("POST", "/api/sync/push", R"({"notes":)" + notes + R"(],"categories":[]})"),
                           {200});
        });
    writer([&](int) {
        auto r = call("POST", "/api/notes/merge", R"({"note_ids":)" + ids_text({n[1], n[2], n[3]}) +
                                                      R"(,"archive_sources":true})");
        tally.answered("merge", r, {201, 200});
        if (r.status != 200 && r.status != 201) return;
        auto merged = boost::json::parse(r.body).at("note").at("id").as_int64();
        tally.answered("merge undo", call("POST", "/api/notes/merge/" + std::to_string(merged) + "/undo"), {200});
    });
    writer([&](int) {
        auto r = call("POST", "/api/notes/" + std::to_string(headings) + "/split", R"({"level": 2})");
        tally.answered("split", r, {200});
        if (r.status != 200) return;
        tally.answered("split undo", call("POST", "/api/notes/" + std::to_string(headings) + "/split/undo"), {200});
    });
    writer([&](int i) {
        std::vector<ZipFile> files;
        for (int k = 1; k <= 3; ++k)
            files.push_back({"n" + std::to_string(k) + ".md", "# N" + std::to_string(k) + "\nimported " + std::to_string(i)});
        constexpr std::string_view kBoundary = "----pinStormBoundary";
        auto preview = call("POST", "/api/import/preview",
                            multipart_body({{"file", make_zip(files), std::string("in.zip")}}, kBoundary),
                            "authorization: Bearer " + token + "\r\ncontent-type: multipart/form-data; boundary=" +
                                std::string(kBoundary));
        tally.answered("import preview", preview, {200});
        if (preview.status != 200) return;
        tally.answered("import",
                       call("POST", "/api/import/apply",
                            R"({"token":")" + json_member(preview.body, "token") + R"(","strategy":"overwrite"})"),
                       {200});
    });
    writer([&](int) {
        tally.answered("restore",
                       call("POST", "/api/notes/" + std::to_string(n[1]) + "/versions/" + std::to_string(version) +
                                        "/restore"),
                       {200});
    });
    for (auto& t : threads) t.join();

    // The end of the storm as a client that stops cuts it: the writes still
    // queued are left by their clients. Made certain here: a save of each
    // note waits for its row, which this test holds, and a pin of all six
    // queues behind those saves when its client goes. Its request arrived
    // whole, so it is applied though never answered: its toggle of each of
    // the six counts (the saves give their turns up well within its wait).
    const Ids six(n.begin(), n.begin() + 6);
    {
        auto holder = db.run(db.pool().acquire());
        db.run(holder.execute("START TRANSACTION"));
        db.run(holder.execute("SELECT id FROM notes WHERE id IN (" + comma_list(six) + ") FOR UPDATE"));
        std::vector<std::unique_ptr<RawClient>> heads;
        for (auto note : six) {
            heads.push_back(std::make_unique<RawClient>(server.port()));
            heads.back()->send(raw_request("PUT", "/api/notes/" + std::to_string(note), auth, R"({"content":"end"})"));
        }
        std::this_thread::sleep_for(500ms);
        {
            RawClient cut(server.port());
            cut.send(raw_request("POST", "/api/notes/batch/pin", auth, ids_text(six)));
            std::this_thread::sleep_for(500ms);
        }
        std::this_thread::sleep_for(300ms);
        db.run(holder.execute("ROLLBACK"));
        for (auto& head : heads) tally.answered("save", head->read_response(false, 60s), {200});
        std::lock_guard lock(tally.m);
        for (auto note : six) ++tally.toggles[note];
    }
    // Every write queued before it has run or ended once a move of the six
    // notes has had them all (it takes their turns in arrival order).
    for (int tries = 0; tries < 5; ++tries) {
        auto r = call("POST", "/api/notes/batch/move?category=settled", ids_text(six));
        if (r.status == 200 && boost::json::parse(r.body).at("updated").as_array().size() == six.size()) break;
    }
    room.send_close();

    std::string counts;
    for (const auto& [what, k] : tally.answers) counts += " [" + what + "] " + std::to_string(k);
    for (const auto& line : tally.unexpected) ADD_FAILURE() << line;
    EXPECT_GT(tally.answers["pin 200"], 2) << counts;
    auto flag = [&](std::int64_t note) {
        return db.run(db.pool().fetch_one<std::int64_t>("SELECT IFNULL(is_pinned, 0) FROM notes WHERE id = ?", note));
    };
    // A sync push writes the flag it carries (N4, N5): the flags checked are N0-N3's.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(flag(n[i]), tally.toggles[n[i]] % 2)
            << "N" << i << " after " << tally.toggles[n[i]] << " answered toggles;" << counts;
}

// A write whose client left while it waited for its note's turn: its
// request arrived whole, so it is applied, only its answer unread (a closed
// tab, an aborted fetch and a proxy that closes its upstream all look like
// this). A save takes the note's turn and waits for a row another
// connection holds; a batch pin and a save queue behind it and their
// clients go; once the row is let go, all three go through in turn.
TEST(PinStormServer, AWriteWhoseClientLeftWhileItWaitedIsApplied) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    const auto user = db.insert_user({.username = db.unique_name("pingone")});
    const auto note = db.insert_note({.user_id = user, .title = "queued", .content = std::string("start")});
    TestServer server("pin-gone");
    ASSERT_TRUE(server.start());
    const std::string auth = "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json";
    const std::string target = "/api/notes/" + std::to_string(note);

    auto holder = db.run(db.pool().acquire());
    db.run(holder.execute("START TRANSACTION"));
    db.run(holder.execute("SELECT id FROM notes WHERE id = " + std::to_string(note) + " FOR UPDATE"));
    RawClient first(server.port());
    first.send(raw_request("PUT", target, auth, R"({"content":"first"})"));
    std::this_thread::sleep_for(300ms);
    {
        RawClient pin(server.port()), save(server.port());
        pin.send(raw_request("POST", "/api/notes/batch/pin", auth, "[" + std::to_string(note) + "]"));
        save.send(raw_request("PUT", target, auth, R"({"content":"left"})"));
        std::this_thread::sleep_for(500ms);
    }  // both clients go while their writes wait behind the first
    std::this_thread::sleep_for(500ms);
    db.run(holder.execute("ROLLBACK"));
    auto answer = first.read_response(false, 60s);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto after = [&](const std::string& column) {
        return db.run(db.pool().fetch_one<std::optional<std::string>>(
                          "SELECT CAST(" + column + " AS CHAR) FROM notes WHERE id = ?", note))
            .value_or("<null>");
    };
    // The writes left by their clients run within a turn or two of the
    // first's (a second each).
    for (int i = 0; i < 100 && (after("content") != "left" || after("is_pinned") != "1"); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(after("content"), "left") << "a save whose client had gone was dropped";
    EXPECT_EQ(after("is_pinned"), "1") << "a pin whose client had gone was dropped";
}

}  // namespace
}  // namespace pagelark::test
