/*
 * Checks the helpers that open and close a batch's journal entry, with no routes and no notes
 * behind the ids. A run takes place in one transaction: the entry is begun with an item for each
 * given id, a callback settles some items by plain SQL, and finishing counts the item rows to
 * complete the header or remove the entry. The tests then read the tables after the commit or
 * rollback.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/utf8.hpp"
#include "services/batch/batch_running.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using services::BatchCounts;
using services::RunningBatch;

using Header = std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>;
using Item = std::tuple<std::int64_t, std::string, std::string, std::optional<std::string>,
                        std::optional<std::string>, std::optional<std::string>>;

// For entries that were kept; removed ones are checked through count instead.
Header header(std::int64_t id) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<Header>(
        "SELECT op_type, summary, status, total, success_count, failed_count FROM batch_operations WHERE id = ?", id));
}

// The optional columns keep NULL apart from empty text, and ordering by id gives the items in the
// order their note ids were passed.
std::vector<Item> items(std::int64_t id) {
    auto& db = test_db();
    return db.run(db.pool().fetch_all<Item>(
        "SELECT note_id, title, status, error, old_values, new_values FROM batch_operation_items WHERE batch_id = ? "
        "ORDER BY id",
        id));
}

// `sql` needs exactly one placeholder, filled with `id`, and must return one number.
std::int64_t count(const std::string& sql, std::int64_t id) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<std::int64_t>(sql, id));
}

// An item settled as a run writes it: "success" with its title (cut) and
// the note's values, or "failed" with its reason (cut) and no title.
Task<void> settle_item_success(db::Executor& db, BatchItemId item, std::string_view title,
                               std::string_view old_values_json, std::string_view new_values_json) {
    // Leaves the error column alone, so it stays NULL as in the pending row.
    co_await db.execute(
        "UPDATE batch_operation_items SET title = ?, status = 'success', old_values = ?, new_values = ? WHERE id = ?",
        std::string(utf8::take_chars(title, services::kJournalTextChars)), old_values_json, new_values_json, item);
}
// Writes no old or new values, so a failed item shows nullopt for both.
Task<void> settle_item_failed(db::Executor& db, BatchItemId item, std::string_view error) {
    co_await db.execute("UPDATE batch_operation_items SET title = '', status = 'failed', error = ? WHERE id = ?",
                        std::string(utf8::take_chars(error, services::kJournalTextChars)), item);
}

// Starts a run with these note ids, lets `settle` work on the open
// transaction, finishes and commits.
template <class F>
std::pair<RunningBatch, BatchCounts> run_batch(const std::vector<std::int64_t>& note_ids, F settle) {
    auto& db = test_db();
    return db.run([&]() -> Task<std::pair<RunningBatch, BatchCounts>> {
        auto tx = co_await db.pool().begin();
        // The summary is 250 characters on purpose: the header must hold it cut to 200. The folder
        // payload is what makes the op_type "folder".
        const auto entry = services::batch_entry(std::string(250, 's'), services::FolderPayload{std::nullopt});
        auto run = co_await services::begin_running_batch(tx, CallerId{7}, entry,
                                                          ids_from<NoteId>(note_ids));
        co_await settle(tx, run);
        // Works on the same open transaction, so the settled items and the closed header become
        // visible together at the commit.
        auto counts = co_await services::finish_running_batch(tx, run.id);
        co_await tx.commit();
        co_return std::pair{run, counts};
    }());
}

TEST(RunningBatch, RepeatsStayPendingAndCountInTotal) {
    PAGELARK_REQUIRE_TEST_DB();
    // Four ids, one repeated, give four items but only three keys in the map; looking up 5 yields
    // the later of its two items.
    auto [run, counts] = run_batch({5, 3, 5, 9}, [](db::Executor& tx, const RunningBatch& r) -> Task<void> {
        co_await settle_item_success(tx, BatchItemId{r.items.at(5)}, std::string(210, 't'), R"({"a":1})",
                                               R"({"a":2})");
        co_await settle_item_failed(tx, BatchItemId{r.items.at(9)}, "笔记不存在或不可操作");
    });
    EXPECT_FALSE(run.items.contains(4));
    EXPECT_EQ(run.items.size(), 3u);
    EXPECT_TRUE(counts.kept);
    // Pending are note 3 and the first item of note 5. They stay in the total, so the header below
    // reads 4 although only two items were settled.
    EXPECT_EQ(std::tie(counts.success, counts.failed, counts.pending), std::make_tuple(1, 1, 2));
    EXPECT_EQ(header(run.id.value), Header("folder", std::string(200, 's'), "completed", 4, 1, 1));
    auto rows = items(run.id.value);
    ASSERT_EQ(rows.size(), 4u);
    // The later item of the repeated id is the one settled.
    EXPECT_EQ(rows[0], Item(5, "", "pending", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(rows[1], Item(3, "", "pending", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(rows[2], Item(5, std::string(200, 't'), "success", std::nullopt, R"({"a":1})", R"({"a":2})"));
    EXPECT_EQ(rows[3], Item(9, "", "failed", "笔记不存在或不可操作", std::nullopt, std::nullopt));
}

TEST(RunningBatch, FinishingKeepsFailuresAndDropsAnEntryThatSettledNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    // Every item fails, and the entry is still kept, because a failure counts as settled.
    auto [failed_run, failed] = run_batch({1, 2}, [](db::Executor& tx, const RunningBatch& r) -> Task<void> {
        for (auto [note, item] : r.items) co_await settle_item_failed(tx, BatchItemId{item}, "x");
    });
    EXPECT_TRUE(failed.kept);
    EXPECT_EQ(header(failed_run.id.value), Header("folder", std::string(200, 's'), "completed", 2, 0, 2));

    // Ignored items (a resume's "no change") enter neither the counts nor the total.
    auto [mixed_run, mixed] = run_batch({1, 2, 3}, [](db::Executor& tx, const RunningBatch& r) -> Task<void> {
        co_await tx.execute("UPDATE batch_operation_items SET status = 'ignored' WHERE id = ?", r.items.at(1));
        co_await settle_item_success(tx, BatchItemId{r.items.at(2)}, "t", "{}", "{}");
    });
    // Of three items one is ignored, one succeeded and one is still pending, so the total is 1 + 1
    // = 2.
    EXPECT_EQ(header(mixed_run.id.value), Header("folder", std::string(200, 's'), "completed", 2, 1, 0));

    // Covers both ways of settling nothing: items that all stay pending, and no items at all.
    for (auto ids : {std::vector<std::int64_t>{4, 5}, std::vector<std::int64_t>{}}) {
        auto [run, counts] = run_batch(ids, [](db::Executor&, const RunningBatch&) -> Task<void> { co_return; });
        EXPECT_FALSE(counts.kept);
        EXPECT_EQ(count("SELECT COUNT(*) FROM batch_operations WHERE id = ?", run.id.value), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM batch_operation_items WHERE batch_id = ?", run.id.value), 0);
    }
}

TEST(RunningBatch, RollbackLeavesNoEntry) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto id = db.run([&]() -> Task<std::int64_t> {
        std::vector<NoteId> ids{NoteId{1}};
        auto tx = co_await db.pool().begin();
        const auto entry = services::batch_entry("s", services::ProcessPayload{std::nullopt, false});
        auto run = co_await services::begin_running_batch(tx, CallerId{7}, entry, ids);
        co_await tx.rollback();
        // The id outlives the rollback as a plain number, so the lookup below can show that no
        // header was left under it.
        co_return run.id.value;
    }());
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_operations WHERE id = ?", id), 0);
}

}  // namespace
}  // namespace pagelark::test
