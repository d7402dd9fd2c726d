// The note-write check's reading of statements: the verb first, reads let
// through, writes of notes by the ids they bind, the forms it cannot read
// refused, other tables' writes that read notes in a subquery let through and
// those that name them beside their own tables refused; and the
// pass that the hold and the exemption take, out of every other source's
// reach.
#include "db/note_write_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "services/notes/note_stamp.hpp"
#include "support/source_scan.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using Kind = db::NoteWriteJudgement::Kind;

// Gives the kinds as words, so that a failed comparison prints "other" and "by_ids" rather than
// numbers. The switch has no default, which lets a compiler warn when a kind is added without a
// name here. The last return covers a value outside the enum.
const char* kind_name(Kind k) {
    switch (k) {
    case Kind::none: return "none";
    case Kind::insert: return "insert";
    case Kind::by_ids: return "by_ids";
    case Kind::other: return "other";
    case Kind::joined: return "joined";
    case Kind::unjudged: return "unjudged";
    }
    return "?";
}

// The verb is looked for behind white space, ordinary comments, an opening parenthesis, a WITH
// list and a SET STATEMENT ... FOR prefix, since a write can follow them. Table names count as
// whole names, with or without backquotes, in either case and after a schema name: `Notes` and
// plk_db_3.notes are notes, notes_archive is not. Words inside string literals are not read as
// SQL, so a text holding 'UPDATE notes SET' makes no write.
TEST(NoteWriteCheck, ReadsAStatementsVerbFirstAndWhatItWritesOfNotes) {
    struct Case {
        const char* sql;
        // A statement is by_ids when it writes notes alone and its WHERE requires an id through
        // conditions joined by AND. An OR, a NOT, arithmetic after the placeholder or a subquery
        // makes it other, because rows beyond the bound ids could then be written. In "id = ? AND
        // @end OR 1" the OR reaches every note. A reader that took @end for the END of a CASE
        // could lose its nesting level and miss that OR.
        Kind kind;
        // Placeholders are counted from zero through the whole statement, not just its WHERE.
        // Those in a CASE of the SET part count too: four there put the two ids of the IN list at
        // 4 and 5. A question mark inside a string literal is not one, so 'a ? b' shifts nothing.
        std::vector<std::size_t> params = {};  // by_ids: the placeholders that bind the ids
        // Ids written as numbers in the statement, which no placeholder leads to. One list can
        // fill both fields: IN (?, ?, 12) gives placeholders 0 and 1 and the number 12.
        std::vector<std::int64_t> numbers = {};
    } cases[] = {
        // Reads, and statements that name notes without writing them.
        {"SELECT id FROM notes WHERE id = ? FOR UPDATE", Kind::none},
        {"  (SELECT 1) UNION (SELECT id FROM notes)", Kind::none},
        {"SHOW CREATE TABLE notes", Kind::none},
        {"EXPLAIN UPDATE notes SET title = ''", Kind::none},
        {"WITH x AS (SELECT id FROM notes) SELECT * FROM x", Kind::none},
        {"-- UPDATE notes SET x = 1\nSELECT 1", Kind::none},
        {"START TRANSACTION", Kind::none},
        {"SET SESSION innodb_lock_wait_timeout = 3", Kind::none},
        {"SET STATEMENT innodb_lock_wait_timeout = 0 FOR SELECT id FROM notes FOR UPDATE", Kind::none},
        {"", Kind::none},
        {" \n ", Kind::none},
        {"UPDATE note_versions SET content = ? WHERE note_id = ?", Kind::none},
        {"UPDATE notes_archive SET x = 1", Kind::none},
        {"UPDATE users SET notes_count = 1 WHERE id = ?", Kind::none},
        {"UPDATE login_sessions SET activity_title = 'notes' WHERE id = ?", Kind::none},
        {"INSERT INTO note_categories (note_id, category_id) SELECT id, ? FROM notes WHERE user_id = ?", Kind::none},
        {"INSERT INTO note_versions (note_id, title) VALUES (?, 'UPDATE notes SET')", Kind::none},
        {"DELETE FROM note_comments WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?)", Kind::none},
        {"UPDATE categories c SET c.name = ? WHERE c.id IN (SELECT category FROM notes)", Kind::none},
        {"DELETE FROM note_categories WHERE note_id IN (SELECT n.id FROM notes n JOIN categories c ON c.id = n.category)",
         Kind::none},
        {"DELETE FROM nc WHERE x = 1", Kind::none},
        {"UPDATE feedbacks s JOIN feedbacks t ON t.id = s.merged_into_id SET s.merged_into_id = NULL", Kind::none},

        // Updates and deletes of notes alone, by the ids they bind.
        {"UPDATE notes SET title = ? WHERE id = ?", Kind::by_ids, {1}},
        {"update `notes` set title = ? where `id` = ?", Kind::by_ids, {1}},
        {"UPDATE `Notes` SET title = ? WHERE `ID` = ?", Kind::by_ids, {1}},
        {"UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", Kind::by_ids, {1}},
        {"UPDATE notes SET title = 'a ? b' WHERE user_id = ? AND id = ?", Kind::by_ids, {1}},
        {"UPDATE notes SET sync_pushed_at = NOW() WHERE (updated_at IS NULL OR updated_at < NOW()) AND id IN (?, ?)",
         Kind::by_ids,
         {0, 1}},
        {"UPDATE notes SET x = ? WHERE updated_at BETWEEN ? AND ? AND id = ?", Kind::by_ids, {3}},
        {"SET STATEMENT innodb_lock_wait_timeout = 0 FOR UPDATE notes FORCE INDEX (PRIMARY) SET client_ref = CASE id "
         "WHEN ? THEN ? WHEN ? THEN ? END WHERE id IN (?, ?)",
         Kind::by_ids,
         {4, 5}},
        {"UPDATE LOW_PRIORITY plk_db_3.notes SET title = ? WHERE id = 7", Kind::by_ids, {}, {7}},
        {"UPDATE notes n SET n.title = ? WHERE n.id = ? LIMIT 1", Kind::by_ids, {1}},
        {"DELETE FROM notes WHERE id IN (?, ?, 12)", Kind::by_ids, {0, 1}, {12}},
        {"/* a comment */ DELETE FROM notes WHERE id = ?", Kind::by_ids, {0}},
        {"DELETE FROM notes n WHERE n.id = ? && n.user_id = ?", Kind::by_ids, {0}},
        {"WITH x AS (SELECT 1) UPDATE notes SET title = ? WHERE id = ?", Kind::by_ids, {1}},
        // Variables and names spelled like CASE's words open and close nothing.
        {"UPDATE notes SET title = @end WHERE id = ?", Kind::by_ids, {0}},
        {"UPDATE notes SET title = @case, pinned = @@autocommit WHERE id = ? AND @end = 1", Kind::by_ids, {0}},
        {"UPDATE notes SET title = CASE WHEN @x THEN 'end' ELSE `case` END WHERE id = ?", Kind::by_ids, {0}},

        // Notes written otherwise: by another column, beside other tables,
        // their ids moved or their WHERE not binding them.
        {"UPDATE notes SET title = ?", Kind::other},
        {"UPDATE notes SET title = ? WHERE user_id = ?", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? OR user_id = ?", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? || user_id = ?", Kind::other},
        {"UPDATE notes SET title = ? WHERE NOT id = ?", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? + 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id IN (SELECT note_id FROM note_tags)", Kind::other},
        {"UPDATE notes SET title = ? WHERE CASE WHEN a AND id = ? AND b THEN 1 ELSE 1 END", Kind::other},
        {"UPDATE notes SET title = ? WHERE x.id = ?", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND @end OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND @case OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND @`end` OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND @'end' OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND `end` OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND title = 'end' OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND n.end OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND end OR 1", Kind::other},
        {"UPDATE notes SET title = ? WHERE id = ? AND x) OR (1", Kind::other},
        {"UPDATE notes SET id = ? WHERE id = ?", Kind::other},
        {"(UPDATE notes SET title = ? WHERE id = ?)", Kind::other},
        {"DELETE FROM notes WHERE user_id = ?", Kind::other},
        {"DELETE FROM notes", Kind::other},
        {"REPLACE INTO notes (id, user_id) VALUES (?, ?)", Kind::other},
        {"TRUNCATE TABLE notes", Kind::other},
        {"SET STATEMENT max_statement_time = 1, innodb_lock_wait_timeout = 0 FOR DELETE FROM notes", Kind::other},

        // New notes.
        {"INSERT INTO notes (user_id, title) VALUES (?, ?)", Kind::insert},
        {"INSERT IGNORE INTO notes (user_id) VALUES (?)", Kind::insert},
        {"insert notes (user_id) values (?)", Kind::insert},
        {"INSERT INTO notes (user_id, title) SELECT id, username FROM users", Kind::insert},

        // What it cannot read.
        {"/*!50000 UPDATE notes SET title = '' */", Kind::unjudged},
        {"/*M!100000 DELETE FROM notes */", Kind::unjudged},
        {"  /*!50000 SELECT 1 */", Kind::unjudged},
        {"UPDATE note_tags /*!, notes */ SET x = 1", Kind::unjudged},
        {"SET STATEMENT max_statement_time = 1 FOR /*!UPDATE notes SET title = 1*/", Kind::unjudged},
        {"LOAD DATA INFILE '/tmp/x' INTO TABLE notes", Kind::unjudged},
        {"LOAD XML LOCAL INFILE '/tmp/x' INTO TABLE notes", Kind::unjudged},
        {"CALL touch_everything(?)", Kind::unjudged},
        {"PREPARE s FROM 'UPDATE notes SET title = 1'", Kind::unjudged},
        {"EXECUTE IMMEDIATE 'DELETE FROM notes'", Kind::unjudged},
        {"BEGIN NOT ATOMIC UPDATE notes SET title = ''; END", Kind::unjudged},
        {"CREATE VIEW live_notes AS SELECT * FROM notes", Kind::unjudged},
        {"CREATE TRIGGER t AFTER INSERT ON note_tags FOR EACH ROW UPDATE notes SET title = ''", Kind::unjudged},
        {"ALTER TABLE notes ADD COLUMN x INT", Kind::unjudged},
        {"RENAME TABLE notes TO old_notes", Kind::unjudged},
        {"HANDLER notes OPEN", Kind::unjudged},
        {"EXPLAIN ANALYZE DELETE FROM notes", Kind::unjudged},

        // Notes named beside other tables, written or only read: no write of
        // the code has that form, so none passes.
        {"UPDATE notes n JOIN note_categories nc ON nc.note_id = n.id SET n.category = ? WHERE n.id = ?", Kind::joined},
        {"UPDATE note_categories nc JOIN notes n ON n.id = nc.note_id SET nc.category_id = ? WHERE n.user_id = ?",
         Kind::joined},
        {"UPDATE note_categories nc JOIN notes n ON n.id = nc.note_id SET category_id = ?", Kind::joined},
        {"UPDATE x JOIN (SELECT id, title FROM notes) d ON d.id = x.note_id SET x.title = d.title", Kind::joined},
        {"UPDATE feedbacks f LEFT OUTER JOIN notes n USING (id) SET f.note_title = n.title", Kind::joined},
        {"UPDATE (notes n JOIN note_tags t ON t.note_id = n.id) SET t.x = 1", Kind::joined},
        {"UPDATE note_tags, notes SET note_tags.x = 1 WHERE notes.id = ?", Kind::joined},
        {"UPDATE notes PARTITION (p0) SET title = ? WHERE id = ?", Kind::joined},
        {"DELETE n FROM notes n WHERE n.id = ?", Kind::joined},
        {"DELETE n, nc FROM notes n JOIN note_categories nc ON nc.note_id = n.id WHERE n.id = ?", Kind::joined},
        {"DELETE nc FROM note_categories nc JOIN notes n ON n.id = nc.note_id WHERE n.user_id = ?", Kind::joined},
        {"DELETE nc.* FROM note_categories AS nc INNER JOIN notes AS n ON n.id = nc.note_id", Kind::joined},
        {"DELETE FROM nc USING note_categories nc JOIN notes n ON n.id = nc.note_id WHERE n.user_id = ?",
         Kind::joined},
        {"DELETE FROM notes USING notes WHERE notes.id = ?", Kind::joined},
        {"DELETE note_tags FROM note_tags, `notes` WHERE notes.id = note_tags.note_id", Kind::joined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // The judge gets the text alone, without the bound values. It can therefore say which
        // placeholders hold ids, but not which notes they are.
        const auto j = db::judge_note_write(c.sql);
        EXPECT_STREQ(kind_name(j.kind), kind_name(c.kind));
        // For other kinds the cases leave both lists empty, and what the judge puts in them is not
        // compared.
        if (c.kind != Kind::by_ids) continue;
        EXPECT_EQ(j.id_params, c.params);
        EXPECT_EQ(j.id_numbers, c.numbers);
    }
}

// The insert of a note takes a record, never a statement of its own.
template <class Owner, class... A>
concept InsertsWith = requires(Process& s, Owner owner, A... a) { services::insert_note(s, owner, a...); };
// This assertion gives the refusals below their meaning. If insert_note were renamed or took other
// arguments, the concept would be false for every type and they would all hold without testing
// anything.
static_assert(InsertsWith<CallerId, services::NoteInsert>);
// The refused forms are SQL text with parameters, text alone, a string literal's type and a
// transaction in the owner's place. An overload added for one of them stops the build here.
static_assert(!InsertsWith<CallerId, std::string, db::Params>);
static_assert(!InsertsWith<CallerId, std::string>);
static_assert(!InsertsWith<UserId, const char*, db::Params>);
static_assert(!InsertsWith<db::Transaction&, std::string, db::Params>);

// The hold and the exemption take the pass, which nothing makes but its
// friends: a router or a service that tries does not compile.
template <class Tx>
concept HoldsUnpassed = requires(Tx& tx, const db::NoteWriteHold& hold) { tx.hold_note_writes(hold); } ||
                        requires(Tx& tx, const db::NoteWriteHold& hold) { tx.hold_note_writes({}, hold); } ||
                        requires(Tx& tx) { tx.hold_note_writes(); };
// Tries the call without an argument, with empty braces and with a plain bool. Empty braces would
// build a pass on the spot if its default constructor could be reached from here. The forms are
// joined by "or", so a single one that compiles makes the concept true and fails the assertion
// below.
template <class P>
concept ExemptsUnpassed = requires(const P& pool) { pool.exempt_from_note_turns(); } ||
                          requires(const P& pool) { pool.exempt_from_note_turns({}); } ||
                          requires(const P& pool) { pool.exempt_from_note_turns(true); };
// The type has to come in as a template parameter. An invalid call on a dependent type makes the
// concept false, while the same call written outside a template would be a compile error.
static_assert(!HoldsUnpassed<db::Transaction>);
static_assert(!ExemptsUnpassed<db::Pool>);
// With a pass from a friend (the fixtures') both compile.
template <class Tx>
concept HoldsPassed = requires(Tx& tx, const db::NoteWriteHold& hold) {
    // The pass comes first, where the unpassed forms try empty braces. That this compiles shows
    // that those fail for want of a pass and not because of a wrong name or order of arguments.
    tx.hold_note_writes(test::NoteWriteFixtures::pass(), hold);
};
static_assert(HoldsPassed<db::Transaction>);
// Written without a template, so if this call stops being valid the compiler reports the call
// itself.
static_assert(requires(const db::Pool& pool) { pool.exempt_from_note_turns(test::NoteWriteFixtures::pass()); });
// The trait asks from a context that is no friend, so a private constructor counts as none. With
// copies and moves ruled out as well, code that is lent a pass cannot store a second one for later
// use.
static_assert(!std::is_default_constructible_v<db::NoteWritePass>);
static_assert(!std::is_copy_constructible_v<db::NoteWritePass>);
static_assert(!std::is_move_constructible_v<db::NoteWritePass>);
// Asking whether a pool is checked needs no pass and works on a const pool.
static_assert(requires(const db::Pool& pool) { pool.checked_for_note_writes(); });

// A friend of the pass is a name: a server source that defines one could
// make passes anywhere, and compiles, so this reads the sources for them.
TEST(NoteWriteCheck, OnlyTheWritePathAndTheAccountDeletionReachThePass) {
    // Pairs each name with the files that may hold it; the name anywhere else in the scanned
    // sources is reported. The hold and the exemption have separate places: note_stamp.cpp may
    // name the first, account_deletion.cpp the second, and neither may name the other's. Moving
    // such code to another file means changing its entry here.
    const auto scan = test::names_out_of_place({
        {"NoteWritePass", {"db/pool.hpp", "services/notes/note_stamp.cpp", "services/accounts/account_deletion.cpp"}},
        {"NoteWritePath", {"db/pool.hpp", "services/notes/note_stamp.cpp"}},
        {"AccountRowsPass", {"db/pool.hpp", "services/accounts/account_deletion.cpp"}},
        {"NoteWriteFixtures", {"db/pool.hpp"}},
        {"hold_note_writes", {"db/pool.hpp", "services/notes/note_stamp.cpp"}},
        {"exempt_from_note_turns", {"db/pool.hpp", "services/accounts/account_deletion.cpp"}},
    });
    // A scan of a wrong or empty directory would find no misplaced name and pass. The count of
    // files shows that sources were really read.
    EXPECT_GT(scan.files, 100u);
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

// Every pool a test opens of its own goes through open_test_pool, so that
// the note-write refusals it meets are read when its test ends.
TEST(TestPools, EveryPoolATestOpensIsOneOfOpenTestPool) {
    // The name is searched for with its opening parenthesis, so a mention without one is not
    // reported. The last argument turns the scan to the tests.
    const auto scan = test::names_out_of_place({{"open_mysql_pool(", {"support/test_db.cpp"}}},
                                               [](const std::string& file, const std::string&) {
                                                   // This file holds the searched text in the string
                                                   // above and would report itself. The line is not
                                                   // looked at, so the whole file is excused.
                                                   return file == "unit/note_write_check_test.cpp";
                                               },
                                               "tests");
    EXPECT_GT(scan.files, 100u);
    // On failure the places found are printed, which leads straight to the pool to move over to
    // open_test_pool.
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

}  // namespace
}  // namespace pagelark
