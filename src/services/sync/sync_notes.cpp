#include "services/sync/sync_notes.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/record_copy.hpp"
#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "db/update_sets.hpp"
#include "process.hpp"
#include "services/categories/categories.hpp"
#include "services/notes/note_by_ref.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_versions.hpp"
#include "services/sync/sync_json.hpp"

namespace pagelark::services::sync {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

struct PushApplied {
    std::string ref;
    std::string status;  // "applied"
};
PAGELARK_RECORD(PushApplied, ref, status)

struct PushConflict {
    SyncNoteOut note;
    std::string ref;
    std::string status;  // "conflict"
};
PAGELARK_RECORD(PushConflict, note, ref, status)

Task<std::vector<CategoryRow>> read_categories(db::Executor& ex, CallerId caller) {
    co_return co_await ex.fetch_all<CategoryRow>(
        "SELECT " + std::string(kCategoryColumns) + " FROM categories WHERE user_id = ?", caller);
}

// The categories of many notes, a bounded number of ids per statement.
Task<NoteCategoryMap> categories_of(db::Executor& ex, const std::vector<NoteId>& ids) {
    NoteCategoryMap out;
    for (std::size_t i = 0; i < ids.size(); i += kInListChunk) {
        std::vector<NoteId> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kInListChunk)));
        auto part = co_await load_note_categories_map(ex, chunk);
        for (auto& [id, refs] : part) out[id] = std::move(refs);
    }
    co_return out;
}

const std::vector<db::NoteCategoryRef>& categories_for(const NoteCategoryMap& map, NoteId note) {
    static const std::vector<db::NoteCategoryRef> none;
    auto it = map.find(note.value);
    return it == map.end() ? none : it->second;
}

std::string compact(const value& v) { return json::write_sorted(v); }

// ---- push ---------------------------------------------------------------------

struct PushState {
    CallerId caller;
    WallTime clock;
    std::unordered_map<std::string, std::int64_t> category_ids;     // name -> id
    std::unordered_map<std::string, std::int64_t> link_categories;  // name -> id, locked for links
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> parents;  // id -> parent id
    std::unordered_map<std::int64_t, std::optional<std::string>> colors;   // id -> colour as stored
    std::vector<std::int64_t> recoloured;  // categories whose colour this push changed
    std::unordered_map<std::string, db::NoteRow> notes;            // ref -> row
    NoteCategoryMap note_categories;
    std::unordered_set<std::int64_t> rewritten;  // notes whose links this push replaced
    std::vector<NoteId> applied;
};

// Whether `parent` is `category` itself or lies below it.
bool would_cycle(const PushState& ps, std::int64_t category, std::int64_t parent) {
    std::optional<std::int64_t> p = parent;
    for (std::size_t steps = 0; p && steps <= ps.parents.size(); ++steps) {
        if (*p == category) return true;
        auto it = ps.parents.find(*p);
        if (it == ps.parents.end()) return false;
        p = it->second;
    }
    return p.has_value();  // a loop already stored: do not add to it
}

Task<void> apply_category(db::Transaction& tx, PushState& ps, const SyncCategoryIn& c) {
    std::optional<std::int64_t> parent;
    if (c.parent_name)
        if (auto it = ps.category_ids.find(*c.parent_name); it != ps.category_ids.end()) parent = it->second;
    std::optional<std::string> config_text;
    if (c.config && c.config->is_obj()) config_text = compact(to_json(*c.config));

    if (auto found = ps.category_ids.find(c.name); found != ps.category_ids.end()) {
        std::int64_t id = found->second;
        if (parent && would_cycle(ps, id, *parent)) parent.reset();
        db::UpdateSets sets;
        sets.add("is_pinned", c.is_pinned);
        if (!c.color.empty()) {
            sets.add("color", c.color);
            if (auto& stored = ps.colors[id]; stored != c.color) {
                stored = c.color;
                ps.recoloured.push_back(id);
            }
        }
        if (c.sort_order) sets.add("sort_order", *c.sort_order);
        if (c.icon) sets.add("icon", *c.icon);
        if (c.kind && !c.kind->empty()) sets.add("kind", *c.kind);
        if (config_text) sets.add("config", *config_text);
        if (parent) {
            sets.add("parent_id", *parent);
            ps.parents[id] = parent;
        }
        sets.params.emplace_back(id);
        co_await tx.execute("UPDATE categories SET " + sets.sql + " WHERE id = ?", std::move(sets.params));
        co_return;
    }

    std::string color = c.color.empty() ? std::string(kDefaultCategoryColor) : c.color;
    std::string kind = c.kind && !c.kind->empty() ? *c.kind : std::string("folder");
    auto r = co_await tx.execute(
        "INSERT IGNORE INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon, kind, config, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
        ps.caller, c.name, color, parent, c.is_pinned, c.sort_order.value_or(0), c.icon, kind, config_text);
    if (r.rows_affected > 0 && r.last_insert_id > 0) {
        auto id = static_cast<std::int64_t>(r.last_insert_id);
        ps.category_ids[c.name] = id;
        ps.parents[id] = parent;
        co_return;
    }
    auto id = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM categories WHERE user_id = ? AND name = ? LIMIT 1 FOR UPDATE", ps.caller, c.name);
    if (id && *id > 0) ps.category_ids[c.name] = *id;
}

// The colours as stored now of the user's categories that the push recolours
// (a plain read's may be older), their rows locked by id, as the push's
// updates lock them anyway.
Task<void> lock_pushed_colors(db::Transaction& tx, PushState& ps, const std::vector<SyncCategoryIn>& pushed) {
    std::vector<std::int64_t> ids;
    for (const auto& c : pushed)
        if (auto it = ps.category_ids.find(c.name); it != ps.category_ids.end() && !c.color.empty())
            ids.push_back(it->second);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::size_t i = 0; i < ids.size(); i += kInListChunk) {
        const std::size_t end = std::min(ids.size(), i + kInListChunk);
        db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(end));
        for (auto& [id, color] : co_await tx.fetch_all<std::tuple<std::int64_t, std::optional<std::string>>>(
                 "SELECT id, color FROM categories WHERE id IN (" + db::placeholders(end - i) + ") FOR UPDATE",
                 std::move(params)))
            ps.colors[id] = std::move(color);
    }
}

// A colour a push changed shows in what a pull carries of each note linked
// to that category, whose stamp does not move: those notes are marked for
// sync in the push's write, the ones it does not hold yet taken in first.
Task<void> mark_recoloured_notes(Process& state, db::Transaction& tx, const PushState& ps,
                                 const LockedNotes& locked) {
    if (ps.recoloured.empty()) co_return;
    std::vector<NoteId> held, more;
    for (std::size_t i = 0; i < ps.recoloured.size(); i += kInListChunk) {
        const std::size_t end = std::min(ps.recoloured.size(), i + kInListChunk);
        db::Params params(ps.recoloured.begin() + static_cast<std::ptrdiff_t>(i),
                          ps.recoloured.begin() + static_cast<std::ptrdiff_t>(end));
        auto ids = co_await tx.fetch_all<std::int64_t>(
            "SELECT DISTINCT note_id FROM note_categories WHERE category_id IN (" + db::placeholders(end - i) + ")",
            std::move(params));
        for (auto id : ids) (locked.find(NoteId{id}) ? held : more).push_back(NoteId{id});
    }
    if (!more.empty())
        for (auto id : (co_await lock_notes_for_write(state, tx, std::move(more))).ids()) held.push_back(id);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    co_await mark_notes_for_sync(tx, held);
}

// The id of the user's category of that name, for a link. The row is locked
// by its key (a locking read that found nothing would lock the gap where
// other users' categories go in): one the push knows is read, a new one is
// made first.
Task<std::int64_t> link_category_id(db::Transaction& tx, PushState& ps, const std::string& name) {
    if (auto it = ps.link_categories.find(name); it != ps.link_categories.end()) co_return it->second;
    static constexpr std::string_view select =
        "SELECT id FROM categories WHERE user_id = ? AND name = ? LIMIT 1 LOCK IN SHARE MODE";
    std::optional<std::int64_t> id;
    if (ps.category_ids.contains(name)) id = co_await tx.fetch_optional<std::int64_t>(select, ps.caller, name);
    if (!id) {
        auto r = co_await tx.execute(
            "INSERT IGNORE INTO categories (user_id, name, color, is_pinned, kind, created_at) "
            "VALUES (?, ?, '#6c757d', 0, 'folder', NOW())",
            ps.caller, name);
        if (r.rows_affected > 0 && r.last_insert_id > 0) {
            id = static_cast<std::int64_t>(r.last_insert_id);
            ps.category_ids[name] = *id;
            ps.parents[*id] = std::nullopt;
        } else {
            id = co_await tx.fetch_one<std::int64_t>(select, ps.caller, name);
        }
    }
    ps.link_categories.emplace(name, *id);
    co_return *id;
}

// No catch: after a failed statement (a deadlock rolls the whole transaction
// back) nothing of the push may be committed.
Task<void> replace_synced_note_categories(db::Transaction& tx, PushState& ps, const std::vector<std::string>& categories,
                                          const std::string& note_category, NoteId note) {
    std::vector<std::string> names = categories;
    if (names.empty() && !note_category.empty()) names.push_back(note_category);
    std::unordered_set<std::string> seen;
    std::vector<std::int64_t> category_ids;
    for (const auto& raw : names) {
        std::string name(utf8::trim(raw));
        if (name.empty() || !seen.insert(name).second) continue;
        category_ids.push_back(co_await link_category_id(tx, ps, name));
    }
    const std::vector<NoteId> one{note};
    co_await link_notes_to_categories(tx, one, category_ids);
}

std::optional<WallTime> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_datetime_loose(*text);
}

Task<void> apply_note(Process& state, db::Transaction& tx, PushState& ps, const SyncNoteIn& n, array& results) {
    auto updated = parsed(n.updated_at);
    // A device clock running ahead must not win every later comparison.
    if (updated && *updated > ps.clock) updated = ps.clock;
    auto created = parsed(n.created_at);
    auto deleted = parsed(n.deleted_at);
    std::string category = n.category.empty() ? std::string(kDefaultCategory) : n.category;
    std::optional<std::string> properties_text;
    if (n.properties && n.properties->is_obj() && !n.properties->as_obj().empty())
        properties_text = compact(to_json(*n.properties));
    std::int32_t importance = std::clamp(n.importance, 0, 3);
    std::optional<std::string> icon;
    if (n.icon && !n.icon->empty()) icon = *n.icon;

    auto found = ps.notes.find(n.ref);
    const bool stored = found != ps.notes.end();
    if (stored) {
        const db::NoteRow& row = found->second;
        if (updated && row.updated_at && *updated <= *row.updated_at) {
            if (ps.rewritten.contains(row.id)) {
                const std::vector<NoteId> one{NoteId{row.id}};
                auto fresh = co_await load_note_categories_map(tx, one);
                ps.note_categories[row.id] = std::move(fresh[row.id]);
                ps.rewritten.erase(row.id);
            }
            results.push_back(pagelark::to_json(
                PushConflict{sync_note_out(row, categories_for(ps.note_categories, NoteId{row.id})), n.ref, "conflict"}));
            co_return;
        }
        const PyValue* new_properties = n.properties ? &*n.properties : nullptr;
        check_ebook_content_edit(row, std::optional<std::string>(n.content), new_properties);
        co_await save_note_version(state, tx, row, n.title, n.content, "sync", false);
    }

    // The row as this push leaves it; it answers a later occurrence of the ref.
    db::NoteRow next = stored ? std::move(found->second) : db::NoteRow{};
    if (!stored || n.properties) next.properties = properties_text;
    if (created || !next.created_at) next.created_at = created.value_or(ps.clock);
    // Without a usable time the edit takes the push's clock, so peers whose
    // cursor passed the stored time still receive it. The column keeps whole
    // seconds: an edit within the stored stamp's second takes the second
    // after it, so that the stamp moves and a save checked against the old
    // one fails. That second is not ahead of the clock: the stored stamp
    // lies before the current second (lock_notes_for_write).
    WallTime stamp = std::chrono::floor<std::chrono::seconds>(updated.value_or(ps.clock));
    if (stored && next.updated_at && stamp <= *next.updated_at) stamp = *next.updated_at + std::chrono::seconds(1);
    next.updated_at = stamp;
    next.deleted_at = deleted;
    next.title = n.title;
    next.content = n.content;
    next.category = category;
    next.tags = n.tags;
    next.is_pinned = n.is_pinned;
    next.importance = importance;
    next.icon = icon;
    if (stored) {
        co_await tx.execute(
            "UPDATE notes SET title = ?, content = ?, category = ?, tags = ?, is_pinned = ?, importance = ?, icon = ?, "
            "properties = ?, created_at = ?, updated_at = ?, deleted_at = ? WHERE id = ?",
            n.title, n.content, category, n.tags, n.is_pinned, importance, icon, next.properties, next.created_at,
            next.updated_at, deleted, next.id);
    } else {
        // The pushed columns as the row above has them; the others take
        // their defaults.
        NoteInsert made;
        copy_fields<"is_locked, source_url, read_status, origin, process_status, source_status, source_note_id, "
                    "client_ref, created_at, updated_at, deleted_at">(next, made);
        made.client_ref = n.ref;
        made.created_at = db::DateTime::from_local(*next.created_at);
        made.updated_at = db::DateTime::from_local(*next.updated_at);
        if (deleted) made.deleted_at = db::DateTime::from_local(*deleted);
        next.id = (co_await insert_note(state, tx, made)).value;
        next.user_id = ps.caller.value;
        next.client_ref = n.ref;
    }
    co_await replace_synced_note_categories(tx, ps, n.categories, category, NoteId{next.id});
    ps.rewritten.insert(next.id);
    ps.applied.push_back(NoteId{next.id});
    ps.notes.insert_or_assign(n.ref, std::move(next));
    results.push_back(pagelark::to_json(PushApplied{n.ref, "applied"}));
}

}  // namespace

Task<void> give_client_refs(Process& state, CallerId caller, std::vector<NoteId> notes) {
    if (notes.empty()) co_return;
    // The reference changes what a pull carries of the note: it is marked
    // for sync, so that a pull that passed it over sends it once it has one.
    // The rows are locked before, skipping those another write holds. By the
    // primary key: a scan of another index would meet the held row.
    WholeNotesBody body = [caller](db::Transaction& tx, const std::vector<NoteId>& free) -> Task<void> {
        co_await mark_notes_for_sync_giving_refs(tx, caller, free);
    };
    try {
        co_await write_free_notes(state, caller, std::move(notes), body);
    } catch (const std::exception&) {
        // Those notes keep no reference until the next call.
    }
}

Task<void> ensure_note_client_refs(Process& state, CallerId caller, const Event* gone) {
    db::Pool pool = state.pool.watching(gone);
    for (std::int64_t after = 0;;) {
        auto ids = co_await pool.fetch_all<std::int64_t>(
            "SELECT id FROM notes WHERE user_id = ? AND client_ref IS NULL AND id > ? ORDER BY id LIMIT ?", caller,
            after, static_cast<std::int64_t>(kClientRefChunk));
        if (ids.empty()) break;
        std::vector<NoteId> notes;
        notes.reserve(ids.size());
        for (auto id : ids) notes.push_back(NoteId{id});
        co_await give_client_refs(state, caller, std::move(notes));
        if (ids.size() < kClientRefChunk) break;
        after = ids.back();
    }
}

SyncNoteOut sync_note_out(db::NoteRow row, const std::vector<db::NoteCategoryRef>& categories) {
    SyncNoteOut out{std::move(row.client_ref),
                    std::move(row.title),
                    std::move(row.content).value_or(""),
                    std::move(row.category).value_or(std::string(kDefaultCategory)),
                    {},
                    std::move(row.tags).value_or(""),
                    row.is_pinned.value_or(false),
                    row.importance,
                    std::move(row.icon),
                    object_or_null(row.properties),
                    row.created_at,
                    row.updated_at,
                    row.deleted_at};
    out.categories.reserve(categories.size());
    for (const auto& c : categories) out.categories.push_back({c.color, c.name});
    return out;
}

Task<SyncPushOut> apply_sync_push(Process& state, CallerId caller, const SyncPushIn& in) {
    co_await ensure_note_client_refs(state, caller);

    std::vector<std::string> refs;
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& n : in.notes)
            if (seen.insert(n.ref).second) refs.push_back(n.ref);
    }
    std::string server_time;
    array results;
    // A new reference is made in its turn, which every create keyed by a
    // reference takes (a note created by the API with it meanwhile is found).
    const std::function<Task<void>()> in_turns = [&]() -> Task<void> {
        // The stored notes of the references are found by a plain read before
        // the write, which locks them by their ids before anything else: a
        // locking read by reference would lock the gaps of the user's index
        // where other users' new notes go in, and two such pushes would each wait
        // for the other's gap.
        for (bool found_late = true; found_late;) {
            found_late = false;
            std::vector<NoteId> stored;
            for (std::size_t i = 0; i < refs.size(); i += kInListChunk) {
                const std::size_t end = std::min(refs.size(), i + kInListChunk);
                db::Params params{db::Param(caller)};
                for (std::size_t k = i; k < end; ++k) params.emplace_back(refs[k]);
                auto ids = co_await state.pool.fetch_all<std::int64_t>(
                    "SELECT id FROM notes WHERE user_id = ? AND client_ref IN (" + db::placeholders(end - i) + ")",
                    std::move(params));
                for (auto id : ids) stored.push_back(NoteId{id});
            }
            NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& locked) -> Task<void> {
                found_late = false;
                PushState ps;
                ps.caller = caller;
                // One push of a user at a time: an older edit could win over one
                // committed meanwhile. The database's time of it gives the cursor
                // answered, as a pull's: before every write of the user's notes
                // still open, this one included.
                auto db_now = co_await tx.fetch_optional<WallTime>("SELECT NOW(6) FROM users WHERE id = ? FOR UPDATE",
                                                                   caller);
                if (!db_now) db_now = co_await tx.fetch_one<WallTime>("SELECT NOW(6)");
                server_time = format_datetime(note_cursor_time(state, caller, *db_now));

                // The pushed notes are locked, so a save from elsewhere either
                // landed before they were read or waits for the commit.
                const std::unordered_set<std::string_view> pushed(refs.begin(), refs.end());
                for (const auto& row : locked.rows())
                    if (row.client_ref && pushed.contains(*row.client_ref)) ps.notes.emplace(*row.client_ref, row);
                // A push of this user that committed after the look-up may have
                // made some of the others: then the look-up runs again, so that
                // those notes, too, are locked before this transaction's first read.
                std::vector<std::string_view> missing;
                for (const auto& ref : refs)
                    if (!ps.notes.contains(ref)) missing.push_back(ref);
                for (std::size_t i = 0; i < missing.size() && !found_late; i += kInListChunk) {
                    const std::size_t end = std::min(missing.size(), i + kInListChunk);
                    db::Params params{db::Param(caller)};
                    for (std::size_t k = i; k < end; ++k) params.emplace_back(missing[k]);
                    found_late = co_await tx.fetch_optional<std::int64_t>(
                                     "SELECT id FROM notes WHERE user_id = ? AND client_ref IN (" +
                                         db::placeholders(end - i) + ") LIMIT 1",
                                     std::move(params)) != std::nullopt;
                }
                if (found_late) co_return;

                auto categories = co_await read_categories(tx, caller);
                for (const auto& c : categories) {
                    ps.category_ids[c.name] = c.id;
                    ps.parents[c.id] = c.parent_id;
                }
                // The note's stamps lie before this second (the write saw to it), so
                // an edit without a time of its own still moves the stamp.
                ps.clock = now_cst(state.clock);
                std::vector<NoteId> ids;
                ids.reserve(ps.notes.size());
                for (const auto& [ref, row] : ps.notes) ids.push_back(NoteId{row.id});
                ps.note_categories = co_await categories_of(tx, ids);

                co_await lock_pushed_colors(tx, ps, in.categories);
                for (const auto& c : in.categories) co_await apply_category(tx, ps, c);
                co_await mark_recoloured_notes(state, tx, ps, locked);
                results = array();
                results.reserve(in.notes.size());
                for (const auto& n : in.notes) co_await apply_note(state, tx, ps, n, results);
                // The applied notes are marked for sync, so that a pull whose
                // cursor already passed their own time still sends them. The mark
                // is the time of a statement of this write, so that a pull
                // meanwhile holds its cursor before it until the push commits
                // (note_cursor_time).
                std::sort(ps.applied.begin(), ps.applied.end());
                ps.applied.erase(std::unique(ps.applied.begin(), ps.applied.end()), ps.applied.end());
                co_await mark_notes_for_sync(tx, ps.applied);
            };
            co_await write_notes(state, caller, std::move(stored), write);
        }
    };
    co_await create_notes_by_refs(state, caller, refs, in_turns);

    co_return SyncPushOut{std::move(results), std::move(server_time)};
}

}  // namespace pagelark::services::sync
