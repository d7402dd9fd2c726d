// A device that synced before, beside the writers that keep a stamp from
// elsewhere, a category renamed or removed, a server clock ahead of the
// database's, a note row held by another connection, and creates of one
// reference at once: it ends with every note as a full pull gives it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "routers/categories.hpp"
#include "routers/imports.hpp"
#include "routers/notes.hpp"
#include "routers/sync.hpp"
#include "routers/user_backup.hpp"
#include "secret_settings.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/categories/categories_state.hpp"
#include "services/notes/note_settings.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/imports_app.hpp"
#include "support/restore_fixtures.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A pool of the size the server's would be in a small deployment.
constexpr unsigned kPoolConnections = 10;

db::Pool open_pool(unsigned connections) {
    db::PoolOptions po;
    po.lazy = true;
    po.max_connections = connections;
    return open_test_pool(po);
}

// The "id" member of an answer.
std::string id_of(const std::string& body) {
    auto at = body.find("\"id\":");
    if (at == std::string::npos) return {};
    at += 5;
    return body.substr(at, body.find_first_of(",}", at) - at);
}

// What a device holds: each note as the last pull gave it, by reference.
struct Device {
    std::map<std::string, bj::value> notes;
    std::string cursor;
};

class SyncDevices : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        std::string tmpl = (fs::temp_directory_path() / "pagelark-sync-devices-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "sync-devices-test";
        config.paths->data_dir = root_ / "data";
        config.paths->upload_dir = root_ / "uploads";
        fs::create_directories(config.paths->data_dir);
        fs::create_directories(config.paths->upload_dir);
        app_ = build_test_app(std::move(config),
                              {routers::sync_router, routers::notes_router, routers::imports_router,
                               routers::user_backup_router, routers::categories_router},
                              open_pool(kPoolConnections));
    }
    void TearDown() override {
        if (app_.state) app_.process().clock.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    TestResponse send(std::string method, std::string target, const TestUser& as,
                      std::optional<std::string> json = std::nullopt) {
        return app_.send(std::move(method), std::move(target), as, std::move(json));
    }

    void pull(Device& d, const TestUser& as) {
        auto res = send("POST", "/api/sync/pull", as, d.cursor.empty() ? "{}" : R"({"since":")" + d.cursor + "\"}");
        ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
        auto doc = bj::parse(res.body);
        for (const auto& n : doc.at("notes").as_array()) {
            ASSERT_TRUE(n.at("ref").is_string()) << bj::serialize(n).substr(0, 200);
            d.notes[std::string(n.at("ref").as_string())] = n;
        }
        d.cursor = std::string(doc.at("server_time").as_string());
    }

    // The device holds every note as a full pull gives it now (and may hold
    // notes removed since: a pull has no record of a removed row).
    void expect_every_note(const Device& d, const TestUser& as, std::size_t notes) {
        Device fresh;
        pull(fresh, as);
        EXPECT_EQ(fresh.notes.size(), notes);
        std::size_t missing = 0, stale = 0;
        for (const auto& [ref, note] : fresh.notes) {
            auto it = d.notes.find(ref);
            if (it == d.notes.end())
                ++missing;
            else if (it->second != note)
                ++stale;
        }
        EXPECT_EQ(missing, 0u) << "of " << fresh.notes.size() << " notes, never pulled";
        EXPECT_EQ(stale, 0u) << "of " << fresh.notes.size() << " notes, pulled as they were before";
    }

    std::string text(const std::string& sql) {
        return test_db().run(test_db().pool().fetch_one<std::optional<std::string>>(sql)).value_or("<null>");
    }
    void exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

    TestResponse upload_form(const TestUser& as, std::string target, const std::vector<ImportsApp::FormPart>& parts) {
        constexpr std::string_view kBoundary = "----plkSyncDevices";
        TestRequest req("POST", std::move(target));
        req.body(multipart_body(parts, kBoundary), "multipart/form-data; boundary=" + std::string(kBoundary));
        return app_.send(std::move(req), as);
    }
    TestResponse import_file(const TestUser& as, std::string filename, std::string data) {
        auto preview = upload_form(as, "/api/import/preview", {{"file", std::move(data), std::move(filename)}});
        EXPECT_EQ(preview.status, 200) << preview.body;
        return send("POST", "/api/import/apply", as,
                    R"({"token":")" + json_string_member(preview.body, "token") + R"(","strategy":"skip"})");
    }

    fs::path root_;
    TestApp app_;
};

constexpr int kWritten = 20;

// Notes whose stamps come from a file or a package lie before the cursor of a
// device that synced before: each writer marks them for sync, and keeps the
// stamp callers see.
TEST_F(SyncDevices, ImportedAndRestoredNotesReachADeviceThatSyncedBefore) {
    std::string enex = "<en-export>";
    for (int i = 0; i < kWritten; ++i)
        enex += "<note><title>e" + std::to_string(i) +
                "</title><content><![CDATA[<en-note>x</en-note>]]></content><updated>20240103T040506Z</updated></note>";
    enex += "</en-export>";
    std::vector<ZipFile> markdown;
    for (int i = 0; i < kWritten; ++i)
        markdown.push_back({"m" + std::to_string(i) + ".md", "---\nupdated: 2024-01-03 04:05:06\n---\nbody"});
    std::vector<ZipEntry> package{{"manifest.json", manifest_json()}};
    for (int i = 0; i < kWritten; ++i)
        package.push_back({"notes/" + std::to_string(900100 + i) + "-p.md",
                           note_file(900100 + i, "p" + std::to_string(i), "updated: 2024-01-03\n")});
    const std::string zipped = zip_bytes(package);

    struct Case {
        std::string writer;
        std::function<TestResponse(const TestUser&)> write;
        std::string stamp;     // what callers see of each note written
        std::size_t notes;     // the user's notes after it
    } cases[] = {
        {"ENEX import", [&](const TestUser& u) { return import_file(u, "export.enex", enex); }, "2024-01-03 04:05:06",
         kWritten + 2},
        {"Markdown zip import", [&](const TestUser& u) { return import_file(u, "notes.zip", make_zip(markdown)); },
         "2024-01-03 04:05:06", kWritten + 2},
        {"restore, merge",
         [&](const TestUser& u) {
             return upload_form(u, "/api/user-backup/restore/apply-upload",
                                {{"file", zipped, "b.zip"}, {"mode", "merge", std::nullopt}});
         },
         "2024-01-03 00:00:00", kWritten + 2},
        {"restore, replace",
         [&](const TestUser& u) {
             return upload_form(u, "/api/user-backup/restore/apply-upload",
                                {{"file", zipped, "b.zip"},
                                 {"mode", "replace", std::nullopt},
                                 {"confirm", "REPLACE", std::nullopt}});
         },
         "2024-01-03 00:00:00", kWritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        auto u = app_.user("dev");
        // Two notes the device has had for a while.
        for (const char* title : {"kept-a", "kept-b"}) {
            auto made = send("POST", "/api/notes", u, R"({"title":")" + std::string(title) + "\"}");
            ASSERT_EQ(made.status, 201) << made.body;
        }
        exec("UPDATE notes SET updated_at = '2024-06-01 00:00:00' WHERE user_id = " + std::to_string(u.id));
        Device device;
        pull(device, u);
        ASSERT_EQ(device.notes.size(), 2u);

        auto res = c.write(u);
        ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
        EXPECT_EQ(text("SELECT CONCAT(COUNT(*), ' at ', MIN(CAST(updated_at AS CHAR))) FROM notes WHERE user_id = " +
                       std::to_string(u.id) + " AND updated_at < '2024-06-01'"),
                  std::to_string(kWritten) + " at " + c.stamp);
        pull(device, u);
        expect_every_note(device, u, c.notes);
    }
}

// A category renamed, then removed, changes no note row: the notes it names
// reach the device with the new name, then without it, their stamps as they
// were.
TEST_F(SyncDevices, CategoryRenamedAndRemovedReachesADeviceThatSyncedBefore) {
    auto u = app_.user("cat");
    auto made = send("POST", "/api/categories", u, R"({"name":"Old"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string category = id_of(made.body);
    for (int i = 0; i < 10; ++i) {
        auto note = send("POST", "/api/notes", u, R"({"title":"c)" + std::to_string(i) + R"(","categories":["Old"]})");
        ASSERT_EQ(note.status, 201) << note.body;
    }
    ASSERT_EQ(send("POST", "/api/notes", u, R"({"title":"elsewhere"})").status, 201);
    exec("UPDATE notes SET updated_at = '2024-06-01 00:00:00' WHERE user_id = " + std::to_string(u.id));
    Device device;
    pull(device, u);
    ASSERT_EQ(device.notes.size(), 11u);

    auto renamed = send("PUT", "/api/categories/" + category, u, R"({"name":"New"})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    pull(device, u);
    expect_every_note(device, u, 11);
    std::size_t named = 0;
    for (const auto& [ref, note] : device.notes)
        for (const auto& c : note.at("categories").as_array()) named += c.at("name").as_string() == "New";
    EXPECT_EQ(named, 10u);

    auto removed = send("DELETE", "/api/categories/" + category, u);
    ASSERT_EQ(removed.status, 200) << removed.body;
    pull(device, u);
    expect_every_note(device, u, 11);
    EXPECT_EQ(text("SELECT CAST(COUNT(*) AS CHAR) FROM notes WHERE updated_at = '2024-06-01 00:00:00' AND user_id = " +
                   std::to_string(u.id)),
              "11");
}

// A rename, a recolour and a removal of a category of many notes mark its
// notes for sync in groups, each group's turns taken in a write of its own:
// a save of a linked note beside them answers at its time alone, and a
// device that synced before gets every note as it is now.
TEST_F(SyncDevices, CategoryChangeOfManyNotesLetsALinkedSaveThroughAndReachesEveryNote) {
    constexpr int kLinked = 20000;
    auto u = app_.user("bigcat");
    const std::string uid = std::to_string(u.id);
    auto made = send("POST", "/api/categories", u, R"({"name":"Big"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string category = id_of(made.body);
    exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at) SELECT " + uid +
         ", CONCAT('b', seq), 'x', CONCAT('big', seq), '2024-01-01 00:00:00', '2024-06-01 00:00:00' FROM seq_1_to_" +
         std::to_string(kLinked));
    exec("INSERT INTO note_categories (note_id, category_id) SELECT id, " + category + " FROM notes WHERE user_id = " +
         uid);
    // Spread over the notes, in no order.
    const auto ids = test_db().run(test_db().pool().fetch_all<std::int64_t>(
        "SELECT id FROM notes WHERE user_id = ? AND id % 10 = 0 ORDER BY RAND()", u.id));
    std::size_t next = 0;
    // A save of a linked note not saved before, so that none waits for a new second.
    auto save = [&] {
        ASSERT_LT(next, ids.size());
        auto res = send("PUT", "/api/notes/" + std::to_string(ids[next++]), u, R"({"content":"saved beside"})");
        EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
    };
    Device device;
    pull(device, u);
    ASSERT_EQ(device.notes.size(), static_cast<std::size_t>(kLinked));

    struct Change {
        const char* what;
        std::string method, body;
    } changes[] = {
        {"a rename", "PUT", R"({"name":"Bigger"})"},
        {"a recolour", "PUT", R"({"color":"#00ff00"})"},
        {"a removal", "DELETE", ""},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        Elapsed alone{};
        for (int i = 0; i < 3; ++i) alone = std::max(alone, time_of(save));
        std::atomic<bool> done{false};
        Elapsed change_took{};
        std::thread change([&] {
            change_took = time_of([&] {
                auto res = c.method == "PUT" ? send("PUT", "/api/categories/" + category, u, c.body)
                                             : send("DELETE", "/api/categories/" + category, u);
                EXPECT_EQ(res.status, 200) << res.body;
            });
            done = true;
        });
        Elapsed beside{};
        int saves = 0;
        while (!done && next < ids.size()) {
            beside = std::max(beside, time_of(save));
            ++saves;
        }
        change.join();
        EXPECT_GT(saves, 0);
        // A save that waits for the change's one write waits most of the
        // change; one that waits for a group, a small share of it. Both grow
        // alike on a busy machine, so the bound is a share of the change.
        EXPECT_TRUE(at_most_alone_plus(beside, 3 * alone, std::max<Elapsed>(500ms, change_took / 2)))
            << "the longest of " << saves << " saves beside a change of " << seconds_text(change_took);
        pull(device, u);
        expect_every_note(device, u, kLinked);
    }
}

// A category change whose later group cannot be had (a note's row held by
// another connection past the write wait, or a database error in that
// group's write) answers 200 once it has committed; the notes left owe their
// marks in a journal entry nobody is shown, and reach a device that synced
// before once the row is free (or the error gone), the entry then removed.
TEST_F(SyncDevices, CategoryChangeWithALaterGroupNotHadReachesEveryNoteOnceItIsFree) {
    constexpr int kLinked = 1200;
    app_.process().config.notes->note_write_wait_secs = 1;
    exec("CREATE TABLE IF NOT EXISTS category_mark_fault (note_id BIGINT NOT NULL)");
    exec("DROP TRIGGER IF EXISTS category_mark_boom");
    exec("CREATE TRIGGER category_mark_boom BEFORE UPDATE ON notes FOR EACH ROW BEGIN IF EXISTS (SELECT 1 FROM "
         "category_mark_fault WHERE note_id = NEW.id) THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'mark refused'; "
         "END IF; END");
    struct Case {
        const char* what;
        // Makes one note of the third group not had; gives what frees it.
        std::function<std::function<void()>(std::int64_t note)> block;
    } cases[] = {
        {"a row held",
         [](std::int64_t note) -> std::function<void()> {
             auto raw = std::make_shared<db::Pool>(open_pool(1));
             auto holder = std::make_shared<db::Transaction>(sync_wait(raw->begin()));
             sync_wait(holder->fetch_all<std::int64_t>("SELECT id FROM notes WHERE id = ? FOR UPDATE", note));
             return [raw, holder] { sync_wait(holder->rollback()); };
         }},
        {"a database error",
         [this](std::int64_t note) -> std::function<void()> {
             exec("INSERT INTO category_mark_fault (note_id) VALUES (" + std::to_string(note) + ")");
             return [this] { exec("DELETE FROM category_mark_fault"); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto u = app_.user("owed");
        const std::string uid = std::to_string(u.id);
        auto made = send("POST", "/api/categories", u, R"({"name":"Old"})");
        ASSERT_EQ(made.status, 201) << made.body;
        const std::string category = id_of(made.body);
        exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at) SELECT " + uid +
             ", CONCAT('o', seq), 'x', CONCAT('owed', " + uid + ", '-', seq), '2024-01-01 00:00:00', "
             "'2024-06-01 00:00:00' FROM seq_1_to_" + std::to_string(kLinked));
        exec("INSERT INTO note_categories (note_id, category_id) SELECT id, " + category +
             " FROM notes WHERE user_id = " + uid);
        Device device;
        pull(device, u);
        ASSERT_EQ(device.notes.size(), static_cast<std::size_t>(kLinked));
        // Of the third group of 500, by id.
        const auto note = test_db().run(test_db().pool().fetch_one<std::int64_t>(
            "SELECT id FROM notes WHERE user_id = ? ORDER BY id LIMIT 1 OFFSET 1100", u.id));
        auto unblock = c.block(note);

        auto renamed = send("PUT", "/api/categories/" + category, u, R"({"name":"New"})");
        EXPECT_EQ(renamed.status, 200) << renamed.body;
        pull(device, u);
        auto owed = [&] {
            return test_db().run(test_db().pool().fetch_one<std::int64_t>(
                "SELECT COUNT(*) FROM batch_operation_items i JOIN batch_operations o ON o.id = i.batch_id WHERE "
                "o.user_id = ? AND o.op_type = 'category_sync'",
                u.id));
        };
        EXPECT_GT(owed(), 0) << "the notes not had are owed their marks";
        const auto listed = sync_wait(services::list_batch_operations(app_.process(), CallerId{u.id}, 100));
        EXPECT_TRUE(listed.items.empty()) << "the entry is no action of the user's";

        unblock();
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while ((owed() > 0 || !app_.state->categories->owed_sync_marks.settled()) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(owed(), 0);
        EXPECT_EQ(text("SELECT CAST(COUNT(*) AS CHAR) FROM batch_operations WHERE user_id = " + uid), "0");
        pull(device, u);
        expect_every_note(device, u, kLinked);
        EXPECT_EQ(text("SELECT CAST(COUNT(*) AS CHAR) FROM notes WHERE updated_at = '2024-06-01 00:00:00' AND "
                       "user_id = " + uid),
                  std::to_string(kLinked));
    }
    exec("DROP TRIGGER category_mark_boom");
    exec("DROP TABLE category_mark_fault");
}

// The cursor is the database's clock, which stamps the notes: a server whose
// own clock runs ahead of it hands out no cursor past a note saved next.
TEST_F(SyncDevices, ServerClockAheadOfTheDatabaseLosesNoNote) {
    auto u = app_.user("clock");
    app_.process().clock.advance(30s);
    Device device;
    pull(device, u);
    auto made = send("POST", "/api/notes", u, R"({"title":"saved after the pull"})");
    ASSERT_EQ(made.status, 201) << made.body;
    pull(device, u);
    expect_every_note(device, u, 1);
}

// One note row held by another connection: a pull of its user answers at
// its time alone, as does another user's note list beside many such pulls,
// and the server's pool is not drained. A note of an older row without a
// reference is left out while its row is held, and comes with a later pull.
TEST_F(SyncDevices, PullsBesideAHeldNoteRowAnswerAtTheirTime) {
    auto u = app_.user("held");
    auto other = app_.user("lister");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(send("POST", "/api/notes", other, R"({"title":"o)" + std::to_string(i) + "\"}").status, 201);
    auto made = send("POST", "/api/notes", u, R"({"title":"made on the web"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const auto web_note = id_of(made.body);
    made = send("POST", "/api/notes", u, R"({"title":"older row"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const auto old_note = id_of(made.body);
    exec("UPDATE notes SET client_ref = NULL WHERE id = " + old_note);

    auto pull_once = [&] {
        auto res = send("POST", "/api/sync/pull", u, "{}");
        EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
    };
    auto list_once = [&] {
        auto res = send("GET", "/api/notes?limit=5", other);
        EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
    };
    // Alone; the old row is given its reference here, and loses it again.
    const auto pull_alone = time_of(pull_once);
    const auto list_alone = time_of(list_once);
    exec("UPDATE notes SET client_ref = NULL WHERE id = " + old_note);

    auto raw = open_pool(1);
    auto holder = sync_wait(raw.begin());
    sync_wait(holder.fetch_all<std::int64_t>("SELECT id FROM notes WHERE id IN (" + web_note + ", " + old_note +
                                             ") FOR UPDATE"));

    Device device;
    const auto one = time_of([&] { pull(device, u); });
    EXPECT_TRUE(at_most_alone_plus(one, pull_alone, 2s)) << "a pull beside the held rows";
    EXPECT_EQ(device.notes.size(), 1u) << "the older row has no reference yet";

    // More pulls at once than the pool has connections, and a list beside them.
    std::vector<std::thread> pulls;
    std::vector<Elapsed> took(2 * kPoolConnections);
    for (std::size_t i = 0; i < took.size(); ++i)
        pulls.emplace_back([&, i] { took[i] = time_of(pull_once); });
    std::this_thread::sleep_for(50ms);
    const auto list = time_of(list_once);
    for (auto& t : pulls) t.join();
    EXPECT_TRUE(at_most_alone_plus(list, list_alone, 2s)) << "another user's list beside the pulls";
    for (const auto& t : took) EXPECT_TRUE(at_most_alone_plus(t, pull_alone, 2s)) << "one of the pulls at once";

    sync_wait(holder.rollback());
    pull(device, u);
    expect_every_note(device, u, 2);
}

// Creates of one reference at once, through the note API and a sync push:
// one note, and every create's answer names it.
TEST_F(SyncDevices, CreatesOfOneReferenceAtOnceMakeOneNote) {
    auto u = app_.user("oneref");
    for (int round = 0; round < 3; ++round) {
        const std::string ref = "same-" + std::to_string(round);
        std::vector<TestResponse> posts(4), pushes(4);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < posts.size(); ++i) {
            threads.emplace_back([&, i] {
                posts[i] = send("POST", "/api/notes", u, R"({"title":"t","client_ref":")" + ref + "\"}");
            });
            threads.emplace_back([&, i] {
                pushes[i] = send("POST", "/api/sync/push", u,
                                 R"({"notes":[{"ref":")" + ref +
                                     R"(","title":"t","updated_at":"2024-01-01T00:00:00"}],"categories":[]})");
            });
        }
        for (auto& t : threads) t.join();
        const auto id = text("SELECT GROUP_CONCAT(id) FROM notes WHERE client_ref = '" + ref +
                             "' AND user_id = " + std::to_string(u.id));
        EXPECT_EQ(id.find(','), std::string::npos) << "notes of " << ref << ": " << id;
        for (const auto& p : posts) {
            EXPECT_EQ(p.status, 201) << p.body;
            EXPECT_EQ(id_of(p.body), id) << p.body.substr(0, 100);
        }
        for (const auto& p : pushes) EXPECT_EQ(p.status, 200) << p.body;
    }
}

}  // namespace
}  // namespace pagelark::test
