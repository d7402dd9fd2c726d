#include "db/note_write_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pagelark {
namespace {

TEST(NoteWriteCheck, FindsTheStatementsThatWriteNoteRows) {
    struct Case {
        const char* sql;
        bool writes;
    } cases[] = {
        {"UPDATE notes SET title = ? WHERE id = ?", true},
        {"update `notes` set title = ? where id = ?", true},
        {"  \n UPDATE LOW_PRIORITY notes SET content = ?", true},
        {"UPDATE plk_db_3.notes SET title = ?", true},
        {"UPDATE notes n JOIN note_categories nc ON nc.note_id = n.id SET n.category = ?", true},
        {"INSERT INTO notes (user_id, title) VALUES (?, ?)", true},
        {"INSERT IGNORE INTO notes (user_id) VALUES (?)", true},
        {"insert notes (user_id) values (?)", true},
        {"REPLACE INTO notes (id, user_id) VALUES (?, ?)", true},
        {"DELETE FROM notes WHERE id IN (?, ?)", true},
        {"DELETE n FROM notes n WHERE n.user_id = ?", true},
        {"/* a comment */ DELETE FROM notes", true},
        {"(UPDATE notes SET title = ?)", true},
        {"TRUNCATE TABLE notes", true},
        {"SET STATEMENT innodb_lock_wait_timeout = 0 FOR UPDATE notes SET client_ref = ? WHERE id = ?", true},
        {"SET STATEMENT max_statement_time = 1, innodb_lock_wait_timeout = 0 FOR DELETE FROM notes", true},
        // Other tables, and reads of notes inside other statements.
        {"SELECT id FROM notes WHERE id = ? FOR UPDATE", false},
        {"UPDATE note_versions SET content = ? WHERE note_id = ?", false},
        {"UPDATE notes_archive SET x = 1", false},
        {"INSERT INTO note_categories (note_id, category_id) SELECT id, ? FROM notes WHERE user_id = ?", false},
        {"INSERT INTO note_versions (note_id, title) VALUES (?, 'UPDATE notes SET')", false},
        {"DELETE FROM note_comments WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?)", false},
        {"UPDATE login_sessions SET activity_title = 'notes' WHERE id = ?", false},
        {"UPDATE categories c SET c.name = ? WHERE c.id IN (SELECT category FROM notes)", false},
        {"-- UPDATE notes SET x = 1\nSELECT 1", false},
        {"SET SESSION innodb_lock_wait_timeout = 3", false},
        {"SET STATEMENT innodb_lock_wait_timeout = 0 FOR SELECT id FROM notes FOR UPDATE", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(db::writes_note_rows(c.sql), c.writes) << c.sql;
}

}  // namespace
}  // namespace pagelark
