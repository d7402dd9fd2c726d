/*
 * Reads single notes and pages of notes, attaches their categories, and turns lists of category
 * names into link rows. Names given to set_note_categories become ids through
 * ensure_category_by_name, and link_notes_to_categories then compares those ids with the stored
 * links and writes only the difference. Pin flips and new notes run as bodies handed to
 * write_notes, and their results come back through variables those bodies capture by reference.
 * Overloads taking a Process work on its pool, while those taking an Executor work on whatever the
 * caller already holds.
 */
#include "services/notes/note_lookup.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/categories/category_palette.hpp"
#include "services/notes/note_access.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {

// The text is built on the first call and reused after that. With the owner in the condition,
// another user's note, a deleted one and an unknown id all look the same to the caller: no row.
const std::string& note_by_owner_sql() {
    static const std::string sql = "SELECT " + std::string(db::kNoteColumns) +
                                   " FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1";
    return sql;
}

// This has no owner condition, so whoever uses it must have settled access first, as read_note
// does with check_note_access.
const std::string& note_by_id_sql() {
    static const std::string sql =
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1";
    return sql;
}

// One statement per 500 note/category pairs: `head`, then `item` for each
// pair, joined by `join`.
Task<void> run_in_chunks(db::Executor& db, const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
                         std::string_view head, std::string_view item, std::string_view join) {
    // Each pair binds two parameters, so a statement carries at most 1000. For example, 1200 pairs
    // go out as 500, 500 and 200, and an empty list runs no statement.
    constexpr std::size_t kChunk = 500;
    for (std::size_t i = 0; i < pairs.size(); i += kChunk) {
        std::string sql(head);
        db::Params params;
        for (std::size_t k = i; k < std::min(pairs.size(), i + kChunk); ++k) {
            if (k > i) sql += join;
            sql += item;
            params.emplace_back(pairs[k].first);
            params.emplace_back(pairs[k].second);
        }
        co_await db.execute(sql, std::move(params));
    }
}

// Deletes links, each by its whole key through the primary key, so that only
// those rows are locked (the optimizer would take the category index, a
// range there). Those of one category go in one statement, or those of one
// note when they have fewer notes than categories: `category_id = ? AND
// note_id IN (...)` looks up the same keys as one `(note_id = ? AND
// category_id = ?)` term a link, and costs the database far less to plan.
Task<void> delete_links(db::Executor& db, const std::vector<std::pair<std::int64_t, std::int64_t>>& links) {
    constexpr std::size_t kChunk = 500;
    // Both groupings are filled because the cheaper one is known only when all links have been
    // counted.
    std::map<std::int64_t, std::vector<std::int64_t>> by_category, by_note;
    for (const auto& [note, category] : links) {
        by_category[category].push_back(note);
        by_note[note].push_back(category);
    }
    // The side with fewer keys gives fewer statements. If 3 notes each lose the same 2 categories,
    // there are 2 category keys against 3 note keys, so 2 statements of 3 notes run. If one note
    // loses 4 categories, it is 4 against 1, and a single statement by note does it.
    const bool per_category = by_category.size() <= by_note.size();
    const std::string head = std::string("DELETE note_categories FROM note_categories FORCE INDEX (PRIMARY) WHERE ") +
                             (per_category ? "category_id = ? AND note_id IN (" : "note_id = ? AND category_id IN (");
    for (const auto& [key, others] : per_category ? by_category : by_note) {
        for (std::size_t i = 0; i < others.size(); i += kChunk) {
            const std::size_t end = std::min(others.size(), i + kChunk);
            db::Params params;
            params.reserve(end - i + 1);
            // The key is bound first because its placeholder stands before the IN list; it is also
            // the extra 1 in the reserve above.
            params.emplace_back(key);
            for (std::size_t k = i; k < end; ++k) params.emplace_back(others[k]);
            // The placeholders are counted per chunk, since the last chunk of a key may be shorter
            // than the others.
            co_await db.execute(head + db::placeholders(end - i) + ")", std::move(params));
        }
    }
}

}  // namespace

Task<db::NoteRow> fetch_owned_note(Process& state, CallerId caller, NoteId note) {
    auto row = co_await state.pool.fetch_optional<db::NoteRow>(note_by_owner_sql(), note, caller);
    if (!row) throw not_found("笔记未找到");
    co_return std::move(*row);
}

Task<std::string> load_owned_note_title(Process& state, CallerId caller, NoteId note) {
    auto title = co_await state.pool.fetch_optional<std::string>(
        "SELECT title FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", note, caller);
    if (!title) throw not_found("笔记未找到");
    co_return std::move(*title);
}

Task<db::NoteRow> fetch_note_by_id(Process& state, NoteId note) {
    auto row = co_await state.pool.fetch_optional<db::NoteRow>(note_by_id_sql(), note);
    if (!row) throw not_found("笔记未找到");
    co_return std::move(*row);
}

Task<db::NoteRow> toggle_note_pin(Process& state, CallerId caller, NoteId note) {
    // Stays empty when the body finds no live note, which is how the refusal after write_notes
    // knows that nothing was flipped.
    std::optional<db::NoteRow> flipped;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        const db::NoteRow* row = notes.find(note);
        if (!row || row->deleted_at) co_return;
        // A NULL pin counts as not pinned, so the first flip pins the note. The old value comes
        // from the locked row, so two flips at once follow each other and do not both write the
        // same value.
        bool pinned = !row->is_pinned.value_or(false);
        co_await tx.execute("UPDATE notes SET is_pinned = ?, updated_at = NOW() WHERE id = ?", pinned, note);
        // Read inside the transaction, so the row carries the updated_at that this very update
        // wrote.
        flipped = co_await tx.fetch_optional<db::NoteRow>(note_by_owner_sql(), note, caller);
    };
    std::vector<NoteId> ids{note};
    co_await write_notes(state, caller, std::move(ids), body);
    if (!flipped) throw not_found("笔记未找到");
    co_return std::move(*flipped);
}

Task<db::NoteOut> read_note(Process& state, CallerId caller, NoteId note) {
    std::optional<db::NoteRow> row;
    try {
        row = co_await fetch_owned_note(state, caller, note);
    } catch (const AppError& e) {
        // Only NotFound leads on to the shared-note path; a failure of another kind must not pass
        // for a missing note. The fallback stands after the handler because co_await is not
        // allowed inside a catch block.
        if (e.kind() != ErrorKind::NotFound) throw;
    }
    if (!row) {
        // Must come before the read by id, which does not look at the owner. A refusal leaves here
        // as an exception, so the note is not read at all.
        co_await check_note_access(state, caller, note, "view");
        row = co_await fetch_note_by_id(state, note);
    }
    co_return co_await note_out_with_categories(state, *row);
}

Task<db::NoteOut> pin_note(Process& state, CallerId caller, NoteId note) {
    auto fresh = co_await toggle_note_pin(state, caller, note);
    co_return co_await note_out_with_categories(state, fresh);
}

Task<NoteCategoryLinks> fetch_note_category_rows(Process& state, const std::vector<NoteId>& note_ids) {
    co_return co_await fetch_note_category_rows(state.pool, note_ids);
}

Task<NoteCategoryLinks> fetch_note_category_rows(db::Executor& ex, const std::vector<NoteId>& note_ids) {
    NoteCategoryLinks out;
    // An IN list with nothing in it is not valid SQL, so no ids means an empty map and no query.
    if (note_ids.empty()) co_return out;
    // The inner join leaves out a link whose category row is gone, so each entry has a name. A
    // category without a colour gets the default one below.
    std::string sql =
        "SELECT nc.note_id, c.id AS category_id, c.name, c.color FROM note_categories nc JOIN categories c ON "
        "c.id = nc.category_id WHERE nc.note_id IN (";
    sql += db::placeholders(note_ids.size());
    sql += ")";
    db::Params params(note_ids.begin(), note_ids.end());
    using LinkRow = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>;
    auto rows = co_await ex.fetch_all<LinkRow>(sql, std::move(params));
    for (auto& [note_id, category_id, name, color] : rows)
        out[note_id].push_back({category_id, std::move(name), color.value_or(std::string(kDefaultCategoryColor))});
    co_return out;
}

Task<NoteCategoryMap> load_note_categories_map(Process& state, const std::vector<NoteId>& note_ids) {
    co_return co_await load_note_categories_map(state.pool, note_ids);
}

// Same links as fetch_note_category_rows, with the category ids dropped. Names and colours can be
// moved out because the link map is local and ends here.
Task<NoteCategoryMap> load_note_categories_map(db::Executor& ex, const std::vector<NoteId>& note_ids) {
    auto links = co_await fetch_note_category_rows(ex, note_ids);
    NoteCategoryMap out;
    for (auto& [note_id, list] : links) {
        auto& refs = out[note_id];
        for (auto& link : list) refs.push_back({std::move(link.name), std::move(link.color)});
    }
    co_return out;
}

Task<PagedNotes> read_note_page(db::Executor& db, CallerId caller, const std::vector<NoteId>& ids,
                              std::string_view also) {
    // By primary key alone: the optimizer need not weigh the user's indexes
    // for each page.
    std::string sql = "SELECT " + std::string(db::kNoteColumns) +
                      " FROM notes FORCE INDEX (PRIMARY) WHERE user_id = ? AND id IN (" + db::placeholders(ids.size()) +
                      ")";
    // Joined in as SQL text and given no parameters, so it must be a condition written in code,
    // without placeholders. When it is empty, deleted notes among the ids are returned too.
    if (!also.empty()) sql.append(" AND ").append(also);
    PagedNotes page;
    page.rows = co_await db.fetch_all<db::NoteRow>(sql, caller, db::Params(ids.begin(), ids.end()));
    std::unordered_map<std::int64_t, std::size_t> place;
    // Remembers where each id stood in the request; emplace keeps the first place of a repeated
    // id, so {7, 3, 7} gives 7 place 0 and 3 place 1.
    for (std::size_t i = 0; i < ids.size(); ++i) place.emplace(ids[i].value, i);
    // The query has no ORDER BY, so the requested order is restored here. With ids {9, 4, 6} and 4
    // gone, the rows end up as 9, 6. The lookup by at() finds every row, since the query returns
    // only ids from the list.
    std::sort(page.rows.begin(), page.rows.end(),
              [&](const db::NoteRow& a, const db::NoteRow& b) { return place.at(a.id) < place.at(b.id); });
    for (const auto& row : page.rows) page.text_bytes += note_text_bytes(row);
    co_return page;
}

// Counts bytes, not characters, and NULL columns as 0: a UTF-8 title of two Chinese characters
// with nothing else set counts 6.
std::size_t note_text_bytes(const db::NoteRow& row) {
    return row.title.size() + (row.content ? row.content->size() : 0) + (row.tags ? row.tags->size() : 0) +
           (row.properties ? row.properties->size() : 0);
}

// Names are compared exactly. Any name outside the four fixed ones gets a random colour, so
// repeated calls for it may differ; the colour that lasts is the one stored with the category row.
std::string category_color_for(std::string_view name) {
    if (name == "工作") return "#007AFF";
    if (name == "学习") return "#34C759";
    if (name == "生活") return "#FF9500";
    if (name == kDefaultCategory) return std::string(kDefaultCategoryColor);
    return random_category_color();
}

namespace {

// The owner's category of that name as (id, stored name), made when
// missing; none when it still cannot be found.
Task<std::optional<std::pair<std::int64_t, std::string>>> find_or_make_category(db::Executor& db, NotesOf owner,
                                                                                 std::string_view name) {
    using Found = std::tuple<std::int64_t, std::string>;
    // Looks before inserting, so a category that already exists costs one plain read and no write.
    auto row = co_await db.fetch_optional<Found>("SELECT id, name FROM categories WHERE user_id = ? AND name = ? LIMIT 1",
                                                 owner.user, name);
    if (!row) {
        co_await db.execute(
            "INSERT IGNORE INTO categories (user_id, name, color, is_pinned, kind, created_at) "
            "VALUES (?, ?, ?, 0, 'folder', NOW())",
            owner.user, name, category_color_for(name));
        // Read again, locking: a concurrent request may have made the row our
        // insert skipped, and a transaction's snapshot would not show it.
        row = co_await db.fetch_optional<Found>(
            "SELECT id, name FROM categories WHERE user_id = ? AND name = ? LIMIT 1 LOCK IN SHARE MODE", owner.user,
            name);
    }
    // INSERT IGNORE also turns some failures other than a duplicate into warnings, so the row can
    // still be missing here. Each caller picks its own error for that.
    if (!row) co_return std::nullopt;
    co_return std::pair{std::get<0>(*row), std::move(std::get<1>(*row))};
}

}  // namespace

Task<std::pair<std::int64_t, std::string>> ensure_category_named(db::Executor& db, NotesOf owner,
                                                                 std::string_view name) {
    auto found = co_await find_or_make_category(db, owner, name);
    if (!found) throw internal_error("分类创建失败");
    co_return std::move(*found);
}

// Same search as ensure_category_named, but a miss surfaces as a database error, and only the id
// is returned.
Task<std::int64_t> ensure_category_by_name(db::Executor& db, NotesOf owner, std::string_view name) {
    auto found = co_await find_or_make_category(db, owner, name);
    if (!found) throw db::DbError("no rows returned by a query that expected to return at least one row");
    co_return found->first;
}

// Works on the pool, outside any transaction the caller has open, so a category made here is not
// undone when that transaction rolls back.
Task<std::int64_t> ensure_category_by_name(Process& state, NotesOf owner, std::string_view name) {
    co_return co_await ensure_category_by_name(state.pool, owner, name);
}

// Compares the stored links with the wanted ones. If note 5 is linked to {1, 2} and {2, 3} is
// wanted, (5, 1) is deleted, (5, 3) is inserted and (5, 2) is left alone. An empty category list
// removes all links of the notes.
Task<void> link_notes_to_categories(db::Executor& db, const std::vector<NoteId>& note_ids,
                                    const std::vector<std::int64_t>& category_ids) {
    if (note_ids.empty()) co_return;
    using Link = std::pair<std::int64_t, std::int64_t>;
    // A plain read: the notes are locked, and their links change only under
    // those locks. A locking read (or a delete by note_id alone) would lock
    // the gaps to the neighbouring notes' links, where their writes insert:
    // two such writes each wait for the other's gap.
    db::Params params(note_ids.begin(), note_ids.end());
    auto rows = co_await db.fetch_all<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT note_id, category_id FROM note_categories WHERE note_id IN (" + db::placeholders(note_ids.size()) +
            ")",
        std::move(params));
    std::set<Link> have;
    for (const auto& [note, category] : rows) have.emplace(note, category);
    // A set, so two names that resolved to the same category make one link.
    const std::set<std::int64_t> wanted(category_ids.begin(), category_ids.end());
    std::vector<Link> drop, add;
    for (const auto& link : have)
        if (!wanted.contains(link.second)) drop.push_back(link);
    // Repeated note ids collapse here too, so no pair is added twice.
    const std::set<NoteId> notes(note_ids.begin(), note_ids.end());
    for (auto note : notes)
        for (auto category : wanted)
            if (!have.contains({note.value, category})) add.push_back({note.value, category});

    // When nothing changed, both lists are empty and neither call sends a statement, so saving the
    // same categories again locks no link.
    co_await delete_links(db, drop);
    co_await run_in_chunks(db, add, "INSERT IGNORE INTO note_categories (note_id, category_id) VALUES ", "(?, ?)",
                           ", ");
}

namespace {
// The trimmed, de-duplicated names, blank ones skipped.
std::vector<std::string_view> link_names(const std::vector<std::string>& names) {
    // The views point into the strings of `names`, which must outlive the result.
    std::vector<std::string_view> out;
    std::set<std::string_view> seen;
    for (const auto& raw : names) {
        std::string_view name = utf8::trim(raw);
        // Compares bytes and keeps the first occurrence: {" a ", "a", ""} gives just "a". Names
        // differing only in case both stay, and may still resolve to one category id later.
        if (name.empty() || !seen.insert(name).second) continue;
        out.push_back(name);
    }
    return out;
}
}  // namespace

Task<void> set_note_categories(db::Transaction& tx, const std::vector<std::string>& names, NotesOf owner, NoteId note) {
    std::vector<std::int64_t> category_ids;
    // All names are resolved before any link changes. Missing categories are made in the caller's
    // transaction, so they vanish with it if a later step fails.
    for (auto name : link_names(names)) category_ids.push_back(co_await ensure_category_by_name(tx, owner, name));
    const std::vector<NoteId> notes{note};
    co_await link_notes_to_categories(tx, notes, category_ids);
}

Task<NoteId> insert_linked_note(Process& state, NotesOf owner, const NoteInsert& note,
                                const std::vector<std::string>& names,
                                std::optional<std::chrono::steady_clock::time_point> until) {
    NoteId made{0};
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        made = co_await insert_note(state, tx, note);
        // Has to follow the insert, because the link rows need the new note's id.
        co_await set_note_categories(tx, names, owner, made);
    };
    // No ids are handed over for locking: the note does not exist until the body inserts it.
    co_await write_notes(state, owner, {}, write, until);
    co_return made;
}

db::NoteOut build_note_out(const db::NoteRow& row, const NoteCategoryMap& categories, bool is_public) {
    std::vector<db::NoteCategoryRef> refs;
    // The loaders leave notes without links out of the map, so a missing entry means an empty
    // list. The entry is copied, and one map can serve many rows.
    if (auto it = categories.find(row.id); it != categories.end()) refs = it->second;
    return db::note_out_from_row(row, std::move(refs), is_public, {});
}

// Reads the links through the pool, so it would miss what an open transaction has written. Code
// inside one loads the map on its transaction and calls build_note_out, as save_note_body does.
Task<db::NoteOut> note_out_with_categories(Process& state, const db::NoteRow& row) {
    const std::vector<NoteId> ids{NoteId{row.id}};
    auto categories = co_await load_note_categories_map(state, ids);
    co_return build_note_out(row, categories, false);
}

}  // namespace pagelark::services
