/*
 * Sends batch requests for notes (delete, archive, pin, move, tag, replace, merge) and checks
 * three results against each other: the JSON answer, the columns of the notes, and the journal
 * kept in batch_operations and batch_operation_items. The tests make users of their own, so the
 * newest operation and the journal count of a user speak only of batches that test has sent. Order
 * matters within a test, since later counts include the batches sent before them. Many cases list
 * an id twice or name a missing note, because the journal counts requested ids while the answer
 * counts distinct notes. Failures inside the database are provoked with short-lived triggers, and
 * the hub's broadcasts are caught through a hook.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "routers/notes_batch.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_merge.hpp"
#include "services/batch/batch_running.hpp"
#include "services/collab/collab_hub.hpp"
#include "support/log_capture.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

using Ids = std::vector<std::int64_t>;

// The default text is relied on elsewhere: the cap test searches for it in its replace case, and
// the empty-request test checks that it is still there. Changing it here means changing it there.
std::int64_t note_of(std::int64_t owner, std::string title = "n", std::optional<std::string> content = "正文") {
    return test_db().insert_note({.user_id = owner, .title = std::move(title), .content = std::move(content)});
}

// Repeats the whole string, not a byte, so a multibyte character counted n times gives n
// characters. The tests of cuts at 200 characters need this, as their texts are mostly Chinese.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Gives 0 for a user without operations. It is the newest operation only until the next batch of
// that user, so a test reads it right after the request it wants to check.
std::int64_t last_op_id(std::int64_t user) {
    return sql_int("SELECT COALESCE(MAX(id), 0) FROM batch_operations WHERE user_id = " + id_text(user));
}

boost::json::value parsed(const TestResponse& r) { return boost::json::parse(r.body); }

// The column text is pasted into the SELECT, so callers also pass expressions such as COALESCE or
// CAST. A NULL comes back as the text "<null>", and a bare datetime comes back with a T between
// date and time.
std::string col(std::int64_t note, const std::string& column) {
    return sql_text("SELECT " + column + " FROM notes WHERE id = " + id_text(note));
}

// Formats the time with a space, the form the journal's values use. Reading the same column
// through col would give a T there, and the comparison with a journal item would fail.
std::string stamp_of(std::int64_t note) {
    return sql_text("SELECT DATE_FORMAT(deleted_at, '%Y-%m-%d %H:%i:%s') FROM notes WHERE id = " + id_text(note));
}

// Collects the hub's broadcasts as "key message" lines while it lives. The hook belongs to the
// shared app's hub, so only one of these can listen at a time: a second would replace the first,
// and its end would leave none.
struct HubEvents {
    std::mutex m;
    std::vector<std::string> keys;
    HubEvents() {
        notes_app().process().collab_hub->set_broadcast_hook([this](std::string_view key, boost::json::object msg) {
            // The mutex guards keys between the hook and the test that reads it, so tests take the
            // same lock before they clear or inspect the list.
            std::lock_guard lock(m);
            keys.push_back(std::string(key) + " " + json::write_sorted(msg));
        });
    }
    // The hook holds a pointer to this object, so it has to be taken off before the members go; a
    // later broadcast would otherwise write into a dead vector.
    ~HubEvents() { notes_app().process().collab_hub->set_broadcast_hook({}); }
};

// Runs the statements around `body` and drops the trigger whatever happens.
void with_trigger(const std::string& name, const std::string& definition, const std::function<void()>& body) {
    // Created before the try block: if the creation itself fails there is nothing to drop, and its
    // own error reaches the test instead of one from DROP TRIGGER. The trigger acts on the whole
    // table, so definitions carry a condition that only the test's own rows meet.
    sql_exec("CREATE TRIGGER " + name + " " + definition);
    try {
        body();
    } catch (...) {
        sql_exec("DROP TRIGGER " + name);
        throw;
    }
    sql_exec("DROP TRIGGER " + name);
}

// The entry of a batch's one write, as its run writes it: texts cut, the
// values' keys sorted, and no entry when every note was ignored.
TEST(BatchJournal, CutsSortsAndSkipsIgnoredOnly) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("journal");
    // Plays one batch of a single group by hand: begin, open the group, settle the outcomes,
    // finish on the transaction, commit, then report the commit and ask for the id. The returned
    // optional is empty when no entry was kept.
    auto write = [&](const std::string& summary, const std::vector<services::BatchItemResult>& outcomes) {
        std::vector<NoteId> ids;
        for (const auto& o : outcomes) ids.push_back(NoteId{o.note_id});
        auto run = services::SteppedBatch::begin_in_first_group(
            app.process(), CallerId{u.id}, services::batch_entry(summary, services::TagPayload{{"b", "a"}, {}}),
            ids);
        // The coroutine captures by reference, and its closure is a temporary of this statement.
        // That works because run drives the task to its end before the statement is over; storing
        // the task and running it later would leave it with a dead closure.
        test_db().run([&]() -> Task<void> {
            auto tx = co_await test_db().pool().begin();
            co_await run.open_group(tx, ids, true, true);
            co_await run.settle(tx, outcomes);
            co_await run.finish_on(tx);
            co_await tx.commit();
        }());
        // Comes after the commit, since the run is told here that its group is in the database.
        // finish then yields the operation id from outside the transaction.
        run.group_committed();
        return test_db().run(run.finish(app.process()));
    };
    services::BatchItemResult ignored;
    ignored.note_id = 1;
    ignored.title = "t";
    ignored.status = "ignored";
    ignored.error = "无匹配";
    // An ignored outcome alone leaves no trace: no id is returned and the user's journal stays
    // empty. The same item is stored below, where it stands beside a success and a failure.
    EXPECT_FALSE(write("s", {ignored}).has_value());
    EXPECT_EQ(journal_count(u.id), 0);

    services::BatchItemResult long_item{
        .note_id = 7,
        .title = repeat("题", 250),
        .status = "success",
        .error = std::nullopt,
        .old_values = make_py_object({{"b", 1}, {"a", make_py_object({{"d", 1}, {"c", "中"}})}}),
        .new_values = PyValue::object()};
    services::BatchItemResult refused;
    refused.note_id = 8;
    refused.status = "failed";
    refused.error = repeat("错", 250);
    auto id = write(repeat("要", 250), {long_item, refused, ignored});
    ASSERT_TRUE(id.has_value());
    // The fields are kind, summary, payload, total, successes, failures and status. Three outcomes
    // went in, but the total is 2, one success and one failure, because the ignored one is not
    // counted although it has an item row. The payload keeps the tags in the order given, "b"
    // before "a": keys are sorted, arrays are not.
    EXPECT_EQ(last_journal(u.id), "tag|" + repeat("要", 200) + R"(|{"add":["b","a"],"remove":[]}|2|1|1|completed)");
    auto items = journal_items(*id);
    ASSERT_EQ(items.size(), 3u);
    // Sorting reaches nested objects: {"b":1,"a":{"d":1,"c":"中"}} is stored as
    // {"a":{"c":"中","d":1},"b":1}. An empty object stays {} and is distinct from the <null> of
    // values that were never set, as in the next item.
    EXPECT_EQ(items[0], "7|" + repeat("题", 200) + R"(|success|<null>|{"a":{"c":"中","d":1},"b":1}|{})");
    EXPECT_EQ(items[1], "8||failed|" + repeat("错", 200) + "|<null>|<null>");
    EXPECT_EQ(items[2], "1|t|ignored|无匹配|<null>|<null>");
    EXPECT_EQ(sql_text("SELECT CONCAT(undo_status, '|', COALESCE(undone_at, 'none')) FROM batch_operation_items "
                       "WHERE batch_id = " + id_text(*id) + " LIMIT 1"),
              "|none");
}

TEST(NoteBatch, BodyRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("refuse");
    // Bad syntax and a wrong shape are told apart: "[1," is not JSON and gives 400, while valid
    // JSON of the wrong type gives 422. An explicit null for an optional member such as archived
    // or add is refused too, though leaving the member out is allowed. A missing or doubled query
    // field gives 400.
    struct Case {
        std::string path;
        std::optional<std::string> body;  // none: sent without a JSON content type
        int status;
        std::string prefix;
    } cases[] = {
        {"/api/notes/batch/delete", R"({"ids":[1]})", 422, "Failed to deserialize the JSON body into the target type"},
        {"/api/notes/batch/pin", R"([1,"2"])", 422, "Failed to deserialize the JSON body into the target type"},
        {"/api/notes/batch/merge", "[1.5]", 422, "Failed to deserialize the JSON body into the target type"},
        {"/api/notes/batch/delete", "[1,", 400, "Failed to parse the request body as JSON"},
        {"/api/notes/batch/delete", std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
        {"/api/notes/batch/archive", R"({"note_ids":[1],"archived":null})", 422, "Failed to deserialize"},
        {"/api/notes/batch/archive", R"({"archived":true})", 422, "Failed to deserialize"},
        {"/api/notes/batch/tag", R"({"note_ids":[1],"add":null})", 422, "Failed to deserialize"},
        {"/api/notes/batch/replace", R"({"note_ids":[1]})", 422, "Failed to deserialize"},
        {"/api/notes/batch/replace", R"([[1]])", 422, "Failed to deserialize"},
        {"/api/notes/batch/move", "[1]", 400, "Failed to deserialize query string: missing field `category`"},
        {"/api/notes/batch/move?category=a&category=b", "[1]", 400,
         "Failed to deserialize query string: duplicate field `category`"},
    };
    for (const auto& c : cases) {
        TestRequest req("POST", c.path);
        req.header("authorization", "Bearer " + u.token);
        // The fallback sends a body that would be valid JSON under a text/plain type, so the 415
        // can come only from the content type.
        if (c.body) req.json(*c.body);
        else req.body("[1]", "text/plain");
        auto res = call(notes_batch_router(), req.build());
        EXPECT_EQ(res.status, c.status) << c.path << " " << res.body;
        // rfind with position 0 can match only at the start, so this checks a prefix and leaves
        // the details after it free.
        EXPECT_EQ(res.body.rfind(c.prefix, 0), 0u) << c.path << " " << res.body;
    }
    // The body is one the route would accept, so the 401 comes from the missing authorization
    // header and not from the body.
    TestRequest anon("POST", "/api/notes/batch/delete");
    anon.json("[1]");
    EXPECT_EQ(call(notes_batch_router(), anon.build()).status, 401);
    EXPECT_EQ(journal_count(u.id), 0);
}

TEST(NoteBatch, EmptyRequestsWriteNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("empty_batch");
    auto n = note_of(u.id);
    auto n_text = id_text(n);
    // Some cases name a real note but leave nothing to do after cleaning. The category "+%20+"
    // decodes to three spaces and is blank once trimmed; the tags "#" and ", ，" hold no name; a
    // tag of 51 characters is over the limit of 50 and is dropped; an empty search text matches
    // nothing.
    struct Case {
        std::string path, body, answer;
    } cases[] = {
        {"/api/notes/batch/delete", "[]", R"({"message":"已删除 0 条笔记","operation_id":null})"},
        {"/api/notes/batch/archive", R"({"note_ids":[]})", R"({"items":[],"operation_id":null})"},
        {"/api/notes/batch/pin", "[]", R"({"items":[],"operation_id":null})"},
        {"/api/notes/batch/move?category=x", "[]", R"({"operation_id":null,"updated":[]})"},
        {"/api/notes/batch/move?category=+%20+", "[" + n_text + "]", R"({"operation_id":null,"updated":[]})"},
        {"/api/notes/batch/tag", R"({"note_ids":[]})", R"({"items":[],"operation_id":null})"},
        {"/api/notes/batch/tag", R"({"note_ids":[)" + n_text + R"(],"add":["#",", ，"],"remove":[")" +
                                     repeat("x", 51) + "\"]}",
         R"({"items":[],"operation_id":null})"},
        {"/api/notes/batch/replace", R"({"note_ids":[)" + n_text + R"(],"find":""})",
         R"({"operation_id":null,"replaced":0,"updated":[]})"},
        {"/api/notes/batch/replace", R"({"note_ids":[],"find":"a"})", R"({"operation_id":null,"replaced":0,"updated":[]})"},
    };
    for (const auto& c : cases) {
        auto res = batch_send("POST", c.path, u, c.body);
        EXPECT_EQ(res.status, 200) << c.path;
        EXPECT_EQ(res.body, c.answer) << c.path;
    }
    EXPECT_EQ(journal_count(u.id), 0);
    // A blank target must not become a category, although a move normally creates a target that
    // does not exist yet.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM categories WHERE user_id = " + id_text(u.id)), 0);
    EXPECT_EQ(col(n, "content"), "正文");
}

TEST(NoteBatch, FiveHundredIdCap) {
    PAGELARK_REQUIRE_TEST_DB();
    struct Case {
        // body wraps the id list in the shape its endpoint takes, a bare array or an object.
        // column is an SQL expression and untouched its text before the batch, so one loop can
        // check six different effects.
        std::string name, path;
        std::function<std::string(const std::string& ids)> body;
        std::string column, untouched;
    } cases[] = {
        {"delete", "/api/notes/batch/delete", [](auto& ids) { return ids; }, "COALESCE(deleted_at, 'live')", "live"},
        {"archive", "/api/notes/batch/archive", [](auto& ids) { return R"({"note_ids":)" + ids + "}"; },
         "COALESCE(archived_at, 'no')", "no"},
        {"pin", "/api/notes/batch/pin", [](auto& ids) { return ids; }, "CAST(is_pinned AS CHAR)", "0"},
        {"move", "/api/notes/batch/move?category=cap", [](auto& ids) { return ids; }, "category", "默认分类"},
        {"tag", "/api/notes/batch/tag", [](auto& ids) { return R"({"note_ids":)" + ids + R"(,"add":["cap"]})"; },
         "tags", ""},
        {"replace", "/api/notes/batch/replace",
         [](auto& ids) { return R"({"note_ids":)" + ids + R"(,"find":"正文","replace_with":"x"})"; }, "content", "正文"},
    };
    for (const auto& c : cases) {
        // A user for each case keeps last_op_id and the later counts on that case's own operation.
        auto u = notes_app().user("cap_" + c.name);
        auto first = note_of(u.id), beyond = note_of(u.id);
        Ids ids{first};
        // The list is one real note, 499 times a missing id, then a second real note: 501 ids.
        // With the first 500 taken, the last one falls outside, so it must stay as it was while
        // the first must change.
        ids.insert(ids.end(), 499, 999'999'999);
        ids.push_back(beyond);
        auto res = batch_send("POST", c.path, u, c.body(ids_json(ids)));
        ASSERT_EQ(res.status, 200) << c.name << " " << res.body;
        EXPECT_EQ(col(beyond, c.column), c.untouched) << c.name;
        EXPECT_NE(col(first, c.column), c.untouched) << c.name;
        auto op = last_op_id(u.id);
        EXPECT_EQ(sql_int("SELECT total FROM batch_operations WHERE id = " + id_text(op)), 500) << c.name;
        // The missing id is a single number repeated, and each repetition counts as a failure of
        // its own: 500 requested ids, 1 success, 499 failures, 500 item rows. Duplicates therefore
        // use up the cap.
        EXPECT_EQ(sql_int("SELECT failed_count FROM batch_operations WHERE id = " + id_text(op)), 499) << c.name;
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM batch_operation_items WHERE batch_id = " + id_text(op)), 500) << c.name;
        // The summary of a replace names the texts and not the number of notes, so it has no " 500
        // " to look for. The others must show the number after the cap, not the 501 sent.
        if (c.name != "replace") {
            EXPECT_NE(sql_text("SELECT summary FROM batch_operations WHERE id = " + id_text(op)).find(" 500 "),
                      std::string::npos)
                << c.name;
        }
    }
}

TEST(NoteBatch, DeleteJournalsEveryRequestedId) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("bdel");
    auto other = app.user("bdel_other");
    auto a = note_of(u.id, repeat("题", 250));
    auto foreign = note_of(other.id);
    auto trashed = test_db().insert_note({.user_id = u.id, .deleted_at = "2024-01-01 00:00:00"});
    HubEvents events;
    // One live note listed twice, a note of another user, a note already in the trash and an id of
    // 0. The last three fail alike, with the same message, so an answer does not tell whose note
    // an id is.
    auto res = batch_send("POST", "/api/notes/batch/delete", u, ids_json({a, a, foreign, trashed, 0}));
    ASSERT_EQ(res.status, 200);
    auto op = last_op_id(u.id);
    // The message counts notes moved to the trash, here 1, while the journal line below counts
    // requested ids: 5 in total, 2 successes for the doubled note and 3 failures.
    EXPECT_EQ(res.body, R"({"message":"已删除 1 条笔记","operation_id":)" + id_text(op) + "}");
    EXPECT_EQ(last_journal(u.id), "delete|删除 5 篇笔记（进回收站）|{}|5|2|3|completed");
    // The old deleted_at is an empty string and not null, and the new one is the very stamp on the
    // row. The title is cut to 200 characters in the item only.
    const std::string ok = id_text(a) + "|" + repeat("题", 200) + R"(|success|<null>|{"deleted":false,"deleted_at":""}|)" +
                           R"({"deleted":true,"deleted_at":")" + stamp_of(a) + "\"}";
    const std::string failed_tail = "||failed|笔记不存在或不可操作|<null>|<null>";
    EXPECT_EQ(journal_items(op), (std::vector<std::string>{ok, ok, id_text(foreign) + failed_tail,
                                                           id_text(trashed) + failed_tail, "0" + failed_tail}));
    EXPECT_EQ(col(foreign, "COALESCE(deleted_at, 'live')"), "live");
    // A second delete must not move the date of a note that already lies in the trash.
    EXPECT_EQ(col(trashed, "deleted_at"), "2024-01-01T00:00:00");

    // Only missing notes: nothing changes, yet the failures are journalled and answered.
    res = batch_send("POST", "/api/notes/batch/delete", u, ids_json({foreign}));
    EXPECT_EQ(res.body, R"({"message":"已删除 0 条笔记","operation_id":)" + id_text(last_op_id(u.id)) + "}");
    // The batch that found nothing has an entry too, the second of this user.
    EXPECT_EQ(journal_count(u.id), 2);
}

TEST(NoteBatch, ArchiveAndUnarchive) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("barch");
    auto plain = note_of(u.id, "plain");
    auto archived = note_of(u.id, "archived");
    sql_exec("UPDATE notes SET archived_at = '2024-01-01 00:00:00' WHERE id = " + id_text(archived));
    // insert puts the opening of the object in front of the id array, and the closing brace is
    // added after it. The member archived is left out, which means true.
    auto res = batch_send("POST", "/api/notes/batch/archive", u, ids_json({plain, archived, 999'999'999}).insert(0, R"({"note_ids":)") + "}");
    ASSERT_EQ(res.status, 200) << res.body;
    auto answer = parsed(res).as_object();
    ASSERT_EQ(answer.at("items").as_array().size(), 2u);
    EXPECT_EQ(res.body.rfind(R"({"items":[{"archived_at":")", 0), 0u) << res.body;
    auto op = last_op_id(u.id);
    EXPECT_EQ(answer.at("operation_id").as_int64(), op);
    EXPECT_EQ(last_journal(u.id), R"(archive|归档 3 篇笔记|{"archived":true}|3|2|1|completed)");
    auto items = journal_items(op);
    EXPECT_EQ(items[0], id_text(plain) + R"(|plain|success|<null>|{"archived":false}|{"archived":true})");
    EXPECT_EQ(items[1], id_text(archived) + R"(|archived|success|<null>|{"archived":true}|{"archived":true})");
    // Archiving a note that is already archived counts as a success and renews its date, although
    // the journal shows true before and after.
    EXPECT_NE(col(archived, "archived_at"), "2024-01-01T00:00:00");

    res = batch_send("POST", "/api/notes/batch/archive", u, R"({"note_ids":[)" + id_text(plain) + R"(],"archived":false})");
    EXPECT_EQ(col(plain, "archived_at"), "<null>");
    EXPECT_EQ(last_journal(u.id), R"(archive|取消归档 1 篇笔记|{"archived":false}|1|1|0|completed)");

    res = batch_send("POST", "/api/notes/batch/archive", u, R"({"note_ids":[999999999]})");
    // With only missing notes the answer carries no operation id, yet the count below is 3: the
    // two earlier batches and this one. A delete in the same position does answer with its id.
    EXPECT_EQ(res.body, R"({"items":[],"operation_id":null})");
    EXPECT_EQ(journal_count(u.id), 3);
}

TEST(NoteBatch, PinFlipsEachNote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("bpin");
    auto pinned = note_of(u.id, "p"), plain = note_of(u.id, "q"), null_flag = note_of(u.id, "r");
    sql_exec("UPDATE notes SET is_pinned = 1 WHERE id = " + id_text(pinned));
    // A NULL flag reads as not pinned, so flipping it gives 1 and the journal records false as its
    // old value.
    sql_exec("UPDATE notes SET is_pinned = NULL WHERE id = " + id_text(null_flag));
    auto res = batch_send("POST", "/api/notes/batch/pin", u, ids_json({pinned, plain, null_flag, null_flag}));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(parsed(res).as_object().at("items").as_array().size(), 3u);
    auto flag = [](std::int64_t n) { return col(n, "CAST(is_pinned AS CHAR)"); };
    // The pinned note goes to 0, the plain one to 1 and the NULL one to 1. The last was listed
    // twice and still ends at 1, so a doubled id flips its note once; a second flip would have
    // brought it back to 0.
    EXPECT_EQ(flag(pinned) + flag(plain) + flag(null_flag), "011");
    auto op = last_op_id(u.id);
    EXPECT_EQ(last_journal(u.id), "pin|切换 4 篇笔记置顶状态|{}|4|4|0|completed");
    auto items = journal_items(op);
    EXPECT_EQ(items[0], id_text(pinned) + R"(|p|success|<null>|{"is_pinned":true}|{"is_pinned":false})");
    // Item 3 is the second listing of the same note. It repeats the values of the one flip and
    // does not show a flip back.
    EXPECT_EQ(items[3], id_text(null_flag) + R"(|r|success|<null>|{"is_pinned":false}|{"is_pinned":true})");
}

// A write locks the notes it writes and no others: a lock held on another
// note (of another owner, say) never holds it up.
TEST(NoteBatch, AWriteWaitsForNoOtherNotesLock) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("bown"), other = notes_app().user("bother");
    auto p = note_of(u.id, "p"), q = note_of(u.id, "q");
    auto held = note_of(other.id, "held");
    // This transaction stays open across the request and keeps an exclusive lock on a row the pin
    // has no business with.
    auto tx = test_db().run(test_db().pool().begin());
    test_db().run(tx.execute("SELECT id FROM notes WHERE id = ? FOR UPDATE", held));
    // The request blocks its thread until it is answered, so it runs on another one while this
    // thread watches the clock and keeps the lock.
    auto pin = std::async(std::launch::async,
                          [&] { return batch_send("POST", "/api/notes/batch/pin", u, ids_json({p, q})); });
    const bool done = pin.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The lock is released before anything is checked. If the write was waiting for it, it can now
    // end, and get does not hang; done already holds the verdict.
    test_db().run(tx.rollback());
    EXPECT_TRUE(done) << "the write waited for the lock on another note";
    auto res = pin.get();
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(col(p, "CAST(is_pinned AS CHAR)") + col(q, "CAST(is_pinned AS CHAR)"), "11");
}

// A batch write within the second of a stamp a client holds must still fail
// that client's checked save: the batch moves the stamp like any save.
TEST(NoteBatch, WriteWithinTheHeldStampsSecondFailsTheCheck) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("bstamp");
    struct Case {
        const char* name;
        std::string path;
        std::function<std::string(std::int64_t)> body;
    } cases[] = {
        {"pin", "/api/notes/batch/pin", [](std::int64_t id) { return ids_json({id}); }},
        {"archive", "/api/notes/batch/archive",
         [](std::int64_t id) { return R"({"note_ids":[)" + id_text(id) + "]}"; }},
        {"tag", "/api/notes/batch/tag",
         [](std::int64_t id) { return R"({"note_ids":[)" + id_text(id) + R"(],"add":["x"],"remove":[]})"; }},
        {"replace", "/api/notes/batch/replace",
         [](std::int64_t id) { return R"({"note_ids":[)" + id_text(id) + R"(],"find":"a","replace_with":"b"})"; }},
        {"move", "/api/notes/batch/move?category=stampcat", [](std::int64_t id) { return ids_json({id}); }},
    };
    for (const auto& c : cases) {
        auto id = note_of(u.id, "t", "aaa");
        auto path = "/api/notes/" + id_text(id);
        // Waits until 20 ms after the next second begins, so that the save and the batch have
        // nearly a whole second to share. At 300 ms into a second, for example, the sleep is 700 +
        // 20 = 720 ms.
        auto into = std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1);
        std::this_thread::sleep_for(std::chrono::seconds(1) - into + std::chrono::milliseconds(20));
        // Saves the text the note already has, which yields a stamp as a client would hold it
        // without changing what the batch will find.
        auto saved = notes_app().send("PUT", path, u, R"({"content":"aaa"})");
        ASSERT_EQ(saved.status, 200) << saved.body;
        const std::string held(parsed(saved).as_object().at("updated_at").as_string());
        auto res = batch_send("POST", c.path, u, c.body(id));
        ASSERT_EQ(res.status, 200) << c.name << " " << res.body;
        auto checked =
            notes_app().send("PUT", path, u, R"({"content":"mine","expected_updated_at":")" + held + "\"}");
        // The batch ran after the stamp was handed out, so a save that still expects that stamp
        // must meet 409. Were the batch to write the same second again, the two stamps would be
        // equal and the save would overwrite its work.
        EXPECT_EQ(checked.status, 409) << c.name << " held " << held << " now " << col(id, "updated_at");
    }
}

TEST(NoteBatch, MoveReplacesLinksInOneStep) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("bmove");
    auto uid = id_text(u.id);
    for (const char* name : {"a", "b", "c"})
        sql_exec("INSERT INTO categories (user_id, name, kind, created_at) VALUES (" + uid + ", '" + name + "', 'folder', NOW())");
    auto linked = note_of(u.id, "linked");
    auto bare = note_of(u.id, "bare");
    sql_exec("UPDATE notes SET category = '旧' WHERE id = " + id_text(linked));
    sql_exec("UPDATE notes SET category = NULL WHERE id = " + id_text(bare));
    // The SELECT matches all three categories, so one statement gives the note three links. The
    // other note has none, and its category column is NULL.
    sql_exec("INSERT INTO note_categories (note_id, category_id) SELECT " + id_text(linked) +
             ", id FROM categories WHERE user_id = " + uid);

    // The query decodes to the name with a space on each side; the category is made, stored and
    // journalled without them.
    auto res = batch_send("POST", "/api/notes/batch/move?category=%20%E5%B7%A5%E4%BD%9C+", u,
                          ids_json({linked, bare, bare, 999'999'999}));
    ASSERT_EQ(res.status, 200) << res.body;
    auto op = last_op_id(u.id);
    auto answer = parsed(res).as_object();
    EXPECT_EQ(answer.at("operation_id").as_int64(), op);
    EXPECT_EQ(answer.at("updated").as_array().size(), 2u);
    // Both searches must land on the same position, which shows that the list's first row begins
    // with its id.
    EXPECT_EQ(res.body.find(R"("updated":[{"id":)"), res.body.find("\"updated\""));
    EXPECT_EQ(sql_text("SELECT color FROM categories WHERE user_id = " + uid + " AND name = '工作'"), "#007AFF");
    auto target = sql_int("SELECT id FROM categories WHERE user_id = " + uid + " AND name = '工作'");
    for (auto n : {linked, bare}) {
        // The concatenated list equals a single id, so the three old links are gone and the new
        // one is there once, also for the note that was listed twice.
        EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(category_id) FROM note_categories WHERE note_id = " + id_text(n)),
                  id_text(target));
        EXPECT_EQ(col(n, "category"), "工作");
    }
    // Four ids were sent: the linked note, the bare one twice and a missing one. That makes 3
    // successes and 1 failure, while the answer lists 2 updated notes.
    EXPECT_EQ(last_journal(u.id), R"(move|移动 4 篇笔记到「工作」|{"category":"工作"}|4|3|1|completed)");
    auto items = journal_items(op);
    EXPECT_EQ(items[0], id_text(linked) +
                            R"(|linked|success|<null>|{"categories":["a","b","c"],"category":"旧"}|{"categories":["工作"],"category":"工作"})");
    EXPECT_EQ(items[1], id_text(bare) +
                            R"(|bare|success|<null>|{"categories":[],"category":null}|{"categories":["工作"],"category":"工作"})");

    // Nothing found: the category is made, nothing is journalled.
    res = batch_send("POST", "/api/notes/batch/move?category=newcat", u, "[999999999]");
    EXPECT_EQ(res.body, R"({"operation_id":null,"updated":[]})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM categories WHERE user_id = " + uid + " AND name = 'newcat'"), 1);
    EXPECT_EQ(journal_count(u.id), 1);

    // A name longer than a category can hold is refused before anything is made.
    res = batch_send("POST", "/api/notes/batch/move?category=" + repeat("x", 65), u, ids_json({linked}));
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"detail":"分类名称不能超过 64 个字符"})");

    // A failing last statement leaves the old links in place.
    with_trigger("move_boom",
                 "BEFORE UPDATE ON notes FOR EACH ROW BEGIN IF NEW.category = 'move-boom' THEN SIGNAL SQLSTATE '45000' "
                 "SET MESSAGE_TEXT = 'boom'; END IF; END",
                 [&] {
                     // The trigger fires on the write of the note's category, after the links have
                     // been replaced. The old link can be there afterwards only if both changes
                     // were in one transaction that was rolled back.
                     res = batch_send("POST", "/api/notes/batch/move?category=move-boom", u, ids_json({linked}));
                 });
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(category_id) FROM note_categories WHERE note_id = " + id_text(linked)),
              id_text(target));
    EXPECT_EQ(col(linked, "category"), "工作");
    EXPECT_EQ(journal_count(u.id), 1);
}

// Moves of different notes into one category none of them has made yet:
// each may create it, none may be refused for the others' locks. On a pool
// of the server's size, so that all of them meet in the database at once.
TEST(NoteBatch, ConcurrentMovesIntoOneNewCategoryAllSucceed) {
    PAGELARK_REQUIRE_TEST_DB();
    auto app = server_pool_app();
    // This app is built apart from the shared one, so the batch routes have to be added to its
    // router before the first request.
    routers::add_notes_batch_routes(app.router, app.state);
    auto u = app.user("bmoverace");
    auto uid = id_text(u.id);
    // Most notes have no links yet, a few one to drop: their rows in the link
    // table border each other.
    sql_exec("INSERT INTO categories (user_id, name, kind, created_at) VALUES (" + uid + ", 'old', 'folder', NOW())");
    constexpr int kMoves = 50;
    Ids ids;
    for (int i = 0; i < kMoves; ++i) {
        ids.push_back(note_of(u.id, "r" + std::to_string(i)));
        // Notes 0, 10, 20, 30 and 40 start with a link, so five of the fifty moves delete a row
        // while the others only insert.
        if (i % 10 == 0)
            sql_exec("INSERT INTO note_categories (note_id, category_id) SELECT " + id_text(ids.back()) +
                     ", id FROM categories WHERE user_id = " + uid + " AND name = 'old'");
    }
    LogCapture log("pagelark_backend::services::notes");
    // Sized before the threads start, so each thread writes its own element and the vector never
    // grows under them. No lock is needed, and the answers are read after the joins.
    std::vector<TestResponse> answers(kMoves);
    std::vector<std::thread> threads;
    for (int i = 0; i < kMoves; ++i)
        threads.emplace_back([&, i] {
            answers[i] = app.send("POST", "/api/notes/batch/move?category=racecat", u, ids_json({ids[i]}));
        });
    for (auto& t : threads) t.join();
    int refused = 0;
    for (int i = 0; i < kMoves; ++i)
        if (answers[i].status != 200) {
            ++refused;
            ADD_FAILURE() << "note " << ids[i] << ": " << answers[i].status << " " << answers[i].body;
        }
    EXPECT_EQ(refused, 0) << "of " << kMoves;
    // Nor started over: the writes of different notes do not meet.
    for (const auto& line : log.lines()) ADD_FAILURE() << line;
    // However many moves tried to create the category, one row must remain, and the links of all
    // fifty notes must point to it.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM categories WHERE user_id = " + uid + " AND name = 'racecat'"), 1);
    auto target = id_text(sql_int("SELECT id FROM categories WHERE user_id = " + uid + " AND name = 'racecat'"));
    for (auto n : ids) {
        EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(category_id) FROM note_categories WHERE note_id = " + id_text(n)),
                  target)
            << n;
        EXPECT_EQ(col(n, "category"), "racecat") << n;
    }
    EXPECT_EQ(journal_count(u.id), kMoves);
}

TEST(NoteBatch, TagRules) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("btag");
    // Three of these joined by commas take 302 characters, more than the column's text may be. The
    // case that uses them expects the first two, 201 characters: the list is shortened by whole
    // tags, and the short new tag does not take the place of the one that was dropped.
    const std::string t100 = repeat("t", 100), u100 = repeat("u", 100), v100 = repeat("v", 100);
    // Stored text is split at spaces and at both kinds of comma. Removal comes before addition, so
    // adding B and removing b from A,B,C gives A,C,B. Names match without regard to case, also
    // beyond ASCII. Leading # signs are stripped from the request but not from stored tags, so a
    // stored #AI is not removed by "#AI" and can stand beside AI. Rewriting "x, y" as "x,y" counts
    // as a change.
    struct Case {
        std::optional<std::string> stored;
        std::string add, remove;  // JSON arrays
        std::optional<std::string> written;  // none: ignored, nothing written
    } cases[] = {
        {"Go,Java", R"(["java"])", "[]", std::nullopt},
        {"A B，C", R"(["D"])", "[]", "A,B,C,D"},
        {"A,B,C", R"(["B"])", R"(["b"])", "A,C,B"},
        {"x, y", "[]", R"(["z"])", "x,y"},
        {std::nullopt, "[]", R"(["a"])", std::nullopt},
        {"", R"(["##AI","ai 读书"])", "[]", "AI,读书"},
        {"#AI", R"(["AI"])", "[]", "#AI,AI"},
        {"#AI", "[]", R"(["#AI"])", std::nullopt},
        {"", "[\"" + repeat("五", 50) + "\",\"" + repeat("六", 51) + "\"]", "[]", repeat("五", 50)},
        {t100 + "," + u100 + "," + v100, R"(["w"])", "[]", t100 + "," + u100},
        {"ÄB", R"(["äb","Straße"])", R"(["STRASSE"])", "ÄB,Straße"},
    };
    for (const auto& c : cases) {
        auto id = test_db().insert_note({.user_id = u.id, .tags = c.stored});
        auto journals = journal_count(u.id);
        // The id is sent twice on purpose: the answer must list the note once, the journal twice.
        auto res = batch_send("POST", "/api/notes/batch/tag", u,
                              R"({"note_ids":[)" + id_text(id) + "," + id_text(id) + R"(],"add":)" + c.add +
                                  R"(,"remove":)" + c.remove + "}");
        ASSERT_EQ(res.status, 200) << res.body;
        const std::string label = c.stored.value_or("NULL") + " + " + c.add + " - " + c.remove;
        // Ignored cases must leave the stored text exactly as it was, which COALESCE makes visible
        // for NULL, and must not add to the number of journals counted before the request.
        if (!c.written) {
            EXPECT_EQ(res.body, R"({"items":[],"operation_id":null})") << label;
            EXPECT_EQ(col(id, "COALESCE(tags, 'NULL')"), c.stored.value_or("NULL")) << label;
            EXPECT_EQ(journal_count(u.id), journals) << label;
            continue;
        }
        EXPECT_EQ(col(id, "tags"), *c.written) << label;
        auto answer = parsed(res).as_object();
        EXPECT_EQ(answer.at("items").as_array().size(), 1u) << label;
        auto op = last_op_id(u.id);
        EXPECT_EQ(answer.at("operation_id").as_int64(), op);
        auto items = journal_items(op);
        ASSERT_EQ(items.size(), 2u);
        // The old value is the stored text as it stood, separators included, and the new value is
        // the rewritten list. The second item is equal to it, so the doubled id was not applied
        // again to the changed tags.
        EXPECT_EQ(items[0], id_text(id) + "|测试笔记|success|<null>|" + json::write_sorted(boost::json::object{{"tags", c.stored.value_or("")}}) +
                                "|" + json::write_sorted(boost::json::object{{"tags", *c.written}}))
            << label;
        EXPECT_EQ(items[1], items[0]);
        EXPECT_EQ(sql_text("SELECT summary FROM batch_operations WHERE id = " + id_text(op)), "批量编辑 2 篇笔记标签");
    }
    // The payload holds the tags after cleaning: "##AI" and "ai 读书" became AI and 读书, the second
    // "ai" being a repeat of the first.
    EXPECT_EQ(sql_text("SELECT payload FROM batch_operations WHERE user_id = " + id_text(u.id) +
                       " AND payload LIKE '%AI%' LIMIT 1"),
              R"({"add":["AI","读书"],"remove":[]})");
}

TEST(NoteBatch, ReplaceCases) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("brepl");
    // The search text is literal: "." matches only dots, and "$1" is inserted as it stands. Counts
    // add title and content, so "note" in the title and three times in the text gives 4. Replacing
    // a text with itself still counts as a success. 150,000 letters tripled would be 450,000, over
    // the limit of 300,000, so that note fails whole with 0 replaced.
    struct Case {
        std::string title, content, request;  // request: members after note_ids
        std::string new_title, new_content;
        std::int64_t replaced;
        std::string item_status;
    } cases[] = {
        {"t", "a.b.c", R"("find":".","replace_with":"x")", "t", "axbxc", 2, "success"},
        {"t", "cat", R"("find":"a","replace_with":"$1")", "t", "c$1t", 1, "success"},
        {"note", "Note note NOTE", R"("find":"note","replace_with":"X")", "X", "X X X", 4, "success"},
        {"t", "Äpfel", R"("find":"ä","replace_with":"x")", "t", "xpfel", 1, "success"},
        {"Note", "Note", R"("find":"note","replace_with":"x","case_sensitive":true)", "Note", "Note", 0, "ignored"},
        {"only title", "body", R"("find":"title","replace_with":"T","in_title":false)", "only title", "body", 0, "ignored"},
        {"only title", "body", R"("find":"title","replace_with":"T")", "only T", "body", 1, "success"},
        {"ab", "zz", R"("find":"b","replace_with":")" + repeat("c", 250) + "\"", "a" + repeat("c", 199), "zz", 1,
         "success"},
        {"same", "same", R"("find":"same","replace_with":"same","case_sensitive":true)", "same", "same", 2, "success"},
        {"big", repeat("a", 150'000), R"("find":"a","replace_with":"aaa")", "big", repeat("a", 150'000), 0, "failed"},
    };
    HubEvents events;
    for (const auto& c : cases) {
        auto id = note_of(u.id, c.title, c.content);
        auto res = batch_send("POST", "/api/notes/batch/replace", u, R"({"note_ids":[)" + id_text(id) + "]," + c.request + "}");
        ASSERT_EQ(res.status, 200) << c.request << " " << res.body.substr(0, 200);
        auto answer = parsed(res).as_object();
        EXPECT_EQ(answer.at("replaced").as_int64(), c.replaced) << c.request;
        EXPECT_EQ(col(id, "title"), c.new_title) << c.request;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both texts, which are
        // 150,000 characters long in one case.
        EXPECT_TRUE(col(id, "content") == c.new_content) << c.request;
        auto status = sql_text("SELECT status FROM batch_operation_items WHERE note_id = " + id_text(id) +
                               " ORDER BY id DESC LIMIT 1");
        // A request whose only item is ignored writes no journal at all.
        EXPECT_EQ(status, c.item_status == "ignored" ? "<none>" : c.item_status) << c.request;
        if (c.item_status == "success") {
            EXPECT_EQ(answer.at("updated").as_array().size(), 1u);
            // The journal keeps the titles, old and new, even when only the content changed. The
            // content itself does not appear in these values.
            EXPECT_EQ(sql_text("SELECT CONCAT(old_values, new_values) FROM batch_operation_items WHERE note_id = " +
                               id_text(id)),
                      json::write_sorted(boost::json::object{{"title", c.title}}) +
                          json::write_sorted(boost::json::object{{"title", c.new_title}}));
        }
        if (c.item_status == "failed") {
            EXPECT_EQ(sql_text("SELECT error FROM batch_operation_items WHERE note_id = " + id_text(id)),
                      "替换后正文超过 300000 字上限，未修改");
        }
    }

    // Versions, word counts and the co-editing room follow the new text.
    auto note = note_of(u.id, "w", "one two");
    // Gives the note a stored count of 2 words, so that the 4 found later shows an update of an
    // existing row.
    sql_exec("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (" + id_text(note) + ", " + id_text(u.id) + ", 2)");
    {
        // The cases above may have sent events of their own; they are dropped here so that the
        // single event expected below belongs to the next request.
        std::lock_guard lock(events.m);
        events.keys.clear();
    }
    // The body is an array instead of an object: its members are taken by position, here the ids,
    // the search text and the replacement. The members left out take their defaults, as the
    // journal's payload shows: case ignored, titles included.
    auto res = batch_send("POST", "/api/notes/batch/replace", u, "[[" + id_text(note) + R"(,)" + id_text(note) +
                                                                   R"(],"two","two three four"])");
    ASSERT_EQ(res.status, 200) << res.body;
    auto answer = parsed(res).as_object();
    // The note is listed twice and has one match, so 2 are reported, but the text is changed once.
    // A second pass over the new text would have given "one two three four three four".
    EXPECT_EQ(answer.at("replaced").as_int64(), 2);
    EXPECT_EQ(answer.at("updated").as_array().size(), 1u);
    EXPECT_EQ(col(note, "content"), "one two three four");
    EXPECT_EQ(sql_int("SELECT words FROM note_word_counts WHERE note_id = " + id_text(note)), 4);
    // The version holds the title and content from before the replacement, so the earlier text can
    // still be read there.
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', content, '|', reason) FROM note_versions WHERE note_id = " + id_text(note)),
              "w|one two|edit");
    EXPECT_EQ(last_journal(u.id),
              R"(replace|查找替换「two」→「two three four」|{"case_sensitive":false,"find":"two","in_title":true,"replace_with":"two three four"}|2|2|0|completed)");
    {
        std::lock_guard lock(events.m);
        ASSERT_EQ(events.keys.size(), 1u);
        EXPECT_EQ(events.keys[0].rfind("note:" + id_text(note) + " {\"rev\":\"", 0), 0u);
    }

    // An e-book's text is skipped; the journal keeps only 200 characters of a long summary.
    auto book = test_db().insert_note(
        {.user_id = u.id, .title = "book", .content = "abc", .properties = R"({"ebook":{"format":"epub"}})"});
    auto other = note_of(u.id, "o", "abc");
    // The second note is needed for the first to show up: an ignored item is journalled only in a
    // batch that has some other outcome.
    res = batch_send("POST", "/api/notes/batch/replace", u,
                     R"({"note_ids":[)" + id_text(book) + "," + id_text(other) + R"(],"find":"b","replace_with":")" +
                         repeat("长", 300) + "\"}");
    EXPECT_EQ(col(book, "content"), "abc");
    auto op = last_op_id(u.id);
    EXPECT_EQ(journal_items(op)[0], id_text(book) + "|book|ignored|电子书正文跳过|<null>|<null>");
    EXPECT_EQ(sql_int("SELECT CHAR_LENGTH(summary) FROM batch_operations WHERE id = " + id_text(op)), 200);
    // Two ids were sent, but the skipped book is not counted, so the total is 1.
    EXPECT_EQ(sql_int("SELECT total FROM batch_operations WHERE id = " + id_text(op)), 1);
}

TEST(NoteBatch, MergeJoinsSourcesIntoANewNote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("bmerge");
    auto uid = id_text(u.id);
    for (const char* name : {"m1", "m2"})
        sql_exec("INSERT INTO categories (user_id, name, kind, created_at) VALUES (" + uid + ", '" + name + "', 'folder', NOW())");
    auto c1 = sql_int("SELECT id FROM categories WHERE user_id = " + uid + " AND name = 'm1'");
    auto c2 = sql_int("SELECT id FROM categories WHERE user_id = " + uid + " AND name = 'm2'");
    auto a = test_db().insert_note({.user_id = u.id, .title = "A", .content = "a", .importance = 1});
    auto b = test_db().insert_note({.user_id = u.id, .title = "B", .content = std::nullopt, .importance = 5});
    const std::string c_title = repeat("C", 60);
    // The sources differ on purpose: the text runs A, B, C, the journal lists C, B, A, and the
    // request has yet another order. The dates set below rise from a to c.
    auto c = test_db().insert_note({.user_id = u.id, .title = c_title, .content = "c", .category = std::nullopt,
                                    .tags = "t", .is_pinned = true, .importance = 2, .icon = "i"});
    sql_exec("UPDATE notes SET updated_at = '2024-01-01 00:00:00' WHERE id = " + id_text(a));
    sql_exec("UPDATE notes SET updated_at = '2024-02-01 00:00:00' WHERE id = " + id_text(b));
    sql_exec("UPDATE notes SET updated_at = '2024-03-01 00:00:00' WHERE id = " + id_text(c));
    sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + id_text(a) + ", " + id_text(c1) + "), (" +
             id_text(b) + ", " + id_text(c1) + "), (" + id_text(b) + ", " + id_text(c2) + ")");

    // Of six ids, the repeated c, the -1 and the 0 drop out and three sources remain, so the
    // journal says 3 of 3. A merge does not count a doubled id twice, unlike the other batches.
    auto res = batch_send("POST", "/api/notes/batch/merge", u, ids_json({c, a, b, c, -1, 0}));
    ASSERT_EQ(res.status, 201) << res.body;
    auto answer = parsed(res).as_object();
    auto op = last_op_id(u.id);
    EXPECT_EQ(answer.at("operation_id").as_int64(), op);
    EXPECT_EQ(res.body.rfind(R"({"note":{"archived_at":null,"categories":[{"color":)", 0), 0u) << res.body;
    auto fresh = answer.at("note").as_object().at("id").as_int64();
    // The importance is the highest of 1, 5 and 2. The note without content keeps its heading over
    // an empty part. Title, tags and icon are those of c, whose missing category becomes the
    // default one.
    EXPECT_EQ(col(fresh, "CONCAT_WS('|', title, content, category, tags, is_pinned, importance, icon)"),
              c_title + "|## A\na\n\n---\n\n## B\n\n\n---\n\n## " + c_title + "\nc|默认分类|t|1|5|i");
    // The new note gets the categories of all sources together. Both a and b are in the first one,
    // and it is linked once.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(category_id ORDER BY category_id) FROM note_categories WHERE note_id = " +
                       id_text(fresh)),
              id_text(c1) + "," + id_text(c2));
    // The 60-character title is kept whole on the new note and cut to 50 in the summary.
    EXPECT_EQ(last_journal(u.id), "merge|合并 3 篇笔记为「" + repeat("C", 50) + "」|{}|3|3|0|completed");
    EXPECT_EQ(sql_int("SELECT result_note_id FROM batch_operations WHERE id = " + id_text(op)), fresh);
    auto stamp = stamp_of(a);
    // The sources go to the trash with one common stamp, which the journal's new values repeat.
    EXPECT_EQ(stamp_of(b), stamp);
    EXPECT_EQ(stamp_of(c), stamp);
    const std::string values = R"(|success|<null>|{"deleted":false}|{"deleted":true,"deleted_at":")" + stamp + "\"}";
    EXPECT_EQ(journal_items(op), (std::vector<std::string>{id_text(c) + "|" + c_title + values, id_text(b) + "|B" + values,
                                                           id_text(a) + "|A" + values}));
    // The words are A, a, B, the long C title and c; the heading signs and the rules between parts
    // are not counted.
    EXPECT_EQ(sql_int("SELECT words FROM note_word_counts WHERE note_id = " + id_text(fresh)), 5);

    const std::string nothing = R"({"detail":"没有找到要合并的笔记"})";
    auto other = notes_app().user("bmerge_other");
    // No positive id, no id at all, a source that is in the trash since the first merge, and a
    // note of another user: the four get the same 404 and the same text.
    for (const auto& body : {std::string("[0,-3]"), std::string("[]"), ids_json({a}), ids_json({note_of(other.id)})}) {
        auto r = batch_send("POST", "/api/notes/batch/merge", u, body);
        EXPECT_EQ(r.status, 404) << body;
        EXPECT_EQ(r.body, nothing);
    }
    // Two hundred ids are taken, duplicates and missing ones included.
    EXPECT_EQ(services::merge_kept_ids({3, 1, 3, -2, 0}), (Ids{1, 3}));
    auto late = note_of(u.id, "late");
    Ids ids(200, 999'999'999);
    ids.push_back(late);
    EXPECT_EQ(batch_send("POST", "/api/notes/batch/merge", u, ids_json(ids)).status, 404);
    // Before this the real note is number 201 and is cut off, so nothing is found. With one
    // missing id less it is number 200 and is taken, which also shows that a single source is
    // enough for a merge.
    ids.erase(ids.begin());
    EXPECT_EQ(batch_send("POST", "/api/notes/batch/merge", u, ids_json(ids)).status, 201);
}

TEST(NoteBatch, MergeFailuresAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("bmerge_fail");
    auto uid = id_text(u.id);
    sql_exec("INSERT INTO categories (user_id, name, kind, created_at) VALUES (" + uid + ", 'boom', 'folder', NOW())");
    auto boom = sql_int("SELECT id FROM categories WHERE user_id = " + uid + " AND name = 'boom'");
    auto a = note_of(u.id, "a", "a"), b = note_of(u.id, "merge-stuck-sentinel", "b");
    // This link is what the merge will copy to its new note, and so where the first trigger can
    // stop it. It is made before the trigger exists, which also lets a's own row pass by its
    // condition.
    sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + id_text(a) + ", " + id_text(boom) + ")");
    auto notes_before = sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + uid);

    // A failure inside the transaction leaves nothing behind.
    TestResponse res;
    // The failure comes when the new note is linked, so the new note has been inserted by then.
    // The unchanged number of notes afterwards shows that this insert was undone as well.
    with_trigger("merge_boom",
                 "BEFORE INSERT ON note_categories FOR EACH ROW BEGIN IF NEW.category_id = " + id_text(boom) +
                     " AND NEW.note_id <> " + id_text(a) +
                     " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'; END IF; END",
                 [&] { res = batch_send("POST", "/api/notes/batch/merge", u, ids_json({a, b})); });
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    EXPECT_EQ(journal_count(u.id), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + uid), notes_before);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + uid + " AND deleted_at IS NOT NULL"), 0);

    // A source that cannot go to the trash is journalled as failed and stays live.
    with_trigger("merge_stuck",
                 "BEFORE UPDATE ON notes FOR EACH ROW BEGIN IF OLD.title = 'merge-stuck-sentinel' AND NEW.deleted_at IS "
                 "NOT NULL THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'stuck'; END IF; END",
                 [&] { res = batch_send("POST", "/api/notes/batch/merge", u, ids_json({a, b})); });
    // Unlike the failure above, one source refused by the trash does not undo the merge: the new
    // note is made and the answer is 201. The trigger matches one title and only a set deleted_at,
    // so the other source goes through.
    ASSERT_EQ(res.status, 201) << res.body;
    auto op = last_op_id(u.id);
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', total, success_count, failed_count) FROM batch_operations WHERE id = " +
                       id_text(op)),
              "2|1|1");
    EXPECT_EQ(col(b, "COALESCE(deleted_at, 'live')"), "live");
    EXPECT_NE(col(a, "COALESCE(deleted_at, 'live')"), "live");
    // The failed source has an error and no old values, as nothing about it changed.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', status, error, COALESCE(old_values, 'none')) FROM batch_operation_items "
                       "WHERE batch_id = " + id_text(op) + " AND note_id = " + id_text(b)),
              "failed|移入回收站失败|none");

    // Content a note cannot hold is refused before anything is written.
    auto big1 = note_of(u.id, "big1", repeat("x", 160'000)), big2 = note_of(u.id, "big2", repeat("y", 160'000));
    auto journals = journal_count(u.id);
    res = batch_send("POST", "/api/notes/batch/merge", u, ids_json({big1, big2}));
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"detail":"合并后的正文超过 300000 字上限，请减少要合并的笔记"})");
    EXPECT_EQ(journal_count(u.id), journals);
    EXPECT_EQ(col(big1, "COALESCE(deleted_at, 'live')"), "live");
}

}  // namespace
}  // namespace pagelark::test
