/*
 * Changes the type of one collection field across the stored notes, through a preview that only
 * reads and an apply that writes. Both start in find_migration_fields, which gives the checked new
 * configuration and the field's old and new definitions; Fields::needed then decides whether notes
 * are looked at. The notes come from load_migration_notes, and each value's fate from
 * convert_field_value, so both sort an unchanged note alike. The apply does its note work in a
 * body handed to write_notes, so that property updates, journal items and the category's new
 * configuration go through one transaction.
 */
#include "services/categories/field_migrate.hpp"

#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_running.hpp"
#include "services/categories/categories.hpp"
#include "services/categories/collection_schema.hpp"
#include "services/categories/field_convert.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

// Caps the items a bucket lists, not its count: 120 manual notes give a count of 120 and 50 items.
constexpr std::size_t kSampleCap = 50;
// Cut applied to the journal's summary and to the note titles stored with its items.
constexpr std::size_t kJournalChars = 200;
constexpr std::string_view kUnreadable = "属性数据异常，无法解析";

// The members carry the names of the selected columns. The properties are raw JSON text; a missing
// and an empty text both mean that the note has none.
struct MigrationNoteRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> category;
    std::string origin;
    std::optional<std::string> properties;
};
PAGELARK_RECORD(MigrationNoteRow, id, title, category, origin, properties)

struct Fields {
    bj::value config;  // the new configuration, validated
    CategoryRow category;
    std::string old_type, new_type;
    bj::value old_field, new_field;
    // A rollup on either side leaves the stored values alone, as does an unchanged type: text to
    // rollup is false, text to number is true. The apply still stores the configuration when this
    // is false.
    bool needed() const { return old_type != new_type && old_type != "rollup" && new_type != "rollup"; }
};

std::string_view sv(const bj::string& s) { return {s.data(), s.size()}; }

// Entries that are not objects, or whose key is not a string, simply don't match, so an odd entry
// in a stored list is passed over instead of throwing.
bool key_is(const bj::value& f, std::string_view key) {
    if (!f.is_object()) return false;
    const bj::value* k = f.get_object().if_contains("key");
    return k && k->is_string() && sv(k->get_string()) == key;
}

// A missing, non-string or empty type counts as "text", so giving an untyped field the type "text"
// needs no migration. The value must be an object; the callers pass entries that key_is has
// matched, which are.
std::string field_type(const bj::value& f) {
    const bj::value* t = f.get_object().if_contains("type");
    return t && t->is_string() && !t->get_string().empty() ? std::string(sv(t->get_string())) : "text";
}

std::string field_display_name(const bj::value& f, std::string_view key) {
    const bj::value* n = f.get_object().if_contains("name");
    return n && n->is_string() && !n->get_string().empty() ? std::string(sv(n->get_string())) : std::string(key);
}

// Once this returns, "fields" is known to be an array, which is why find_migration_fields can
// reach it with at() and get_array() without testing again.
bj::value validate_migration_config(const bj::value& config) {
    bj::value out = validate_collection_schema(config);
    const bj::value* fields = out.is_object() ? out.get_object().if_contains("fields") : nullptr;
    if (!fields || !fields->is_array()) throw unprocessable("config 必须带 fields 数组");
    return out;
}

// The new configuration is checked before the category is read.
Task<Fields> find_migration_fields(Process& state, CallerId caller, CategoryId category,
                                   const std::string& key, const bj::value& new_config) {
    Fields f;
    f.config = validate_migration_config(new_config);
    const bj::value& config = f.config;
    f.category = co_await fetch_category(state, caller, category);
    if (f.category.kind != "collection") throw conflict("该分类不是集合");
    std::optional<bj::value> old_field;
    if (f.category.config && !f.category.config->empty()) {
        // With the error code, an unreadable stored configuration doesn't throw; it leaves no
        // field list and ends in the same "not found" as an unknown key.
        bj::error_code ec;
        bj::value stored = bj::parse(*f.category.config, ec);
        const bj::value* list = !ec && stored.is_object() ? stored.get_object().if_contains("fields") : nullptr;
        // The search runs to the end, so of several stored entries with this key the last is kept;
        // in the new configuration the first one is taken.
        if (list && list->is_array())
            for (const auto& field : list->get_array())
                if (key_is(field, key)) old_field = field;
    }
    if (!old_field) throw not_found("字段不存在");
    for (const auto& field : config.get_object().at("fields").get_array())
        if (key_is(field, key)) {
            f.new_field = field;
            break;
        }
    // A matched entry is an object, so null can only mean that the loop found nothing.
    if (f.new_field.is_null()) throw not_found("新配置中找不到该字段");
    f.old_field = std::move(*old_field);
    f.old_type = field_type(f.old_field);
    f.new_type = field_type(f.new_field);
    co_return f;
}

// The collection's notes: by main category name or a link to a category of
// that name; shared and plain notes only, no templates, no e-books.
Task<std::vector<MigrationNoteRow>> load_migration_notes(db::Executor& ex, CallerId caller,
                                                         const CategoryRow& category, bool lock) {
    // EXISTS rather than a join on the links keeps a note with several matching links to one row.
    // The id order makes the preview's capped samples the notes with the lowest ids.
    std::string sql =
        "SELECT id, title, category, origin, properties FROM notes n WHERE n.user_id = ? AND n.deleted_at IS NULL "
        "AND (n.category = ? OR EXISTS (SELECT 1 FROM note_categories nc JOIN categories c ON c.id = "
        "nc.category_id WHERE nc.note_id = n.id AND c.user_id = ? AND c.name = ?)) ORDER BY n.id";
    if (lock) sql += " FOR UPDATE";
    auto rows = co_await ex.fetch_all<MigrationNoteRow>(sql, caller, category.name, caller, category.name);
    std::vector<NoteId> ids;
    for (const auto& r : rows) ids.push_back(NoteId{r.id});
    // Links are fetched for all the rows in one call, since the template test below needs the
    // names of every linked category.
    auto links = co_await load_note_categories_map(ex, ids);
    std::vector<MigrationNoteRow> out;
    for (auto& r : rows) {
        if (!r.origin.empty() && r.origin != "share") continue;
        bool is_template = r.category && *r.category == "模板";
        if (auto it = links.find(r.id); it != links.end())
            for (const auto& link : it->second) is_template = is_template || link.name == "模板";
        if (is_template) continue;
        // Only a truthy "ebook" drops the note; {"ebook": false} stays. Notes with unreadable
        // properties stay too, so that they are later counted as manual rather than vanish from
        // the totals.
        if (r.properties && !r.properties->empty()) {
            bj::error_code ec;
            bj::value p = bj::parse(*r.properties, ec);
            if (!ec && p.is_object())
                if (const bj::value* ebook = p.get_object().if_contains("ebook"); ebook && field_value_truthy(*ebook))
                    continue;
        }
        out.push_back(std::move(r));
    }
    co_return out;
}

// The note's properties object (none when unreadable) and its value for the key.
struct NoteValue {
    bool readable = true;
    bj::object properties;
    // Tells an absent key from a stored null, which both leave the value null.
    bool has = false;
    bj::value value;
};

// Missing or empty properties are readable and give an empty object, so conversion sees a null
// value. Text that fails to parse, or parses to a list or number, is unreadable.
NoteValue note_value(const MigrationNoteRow& row, std::string_view key) {
    NoteValue v;
    if (!row.properties || row.properties->empty()) return v;
    bj::error_code ec;
    bj::value p = bj::parse(*row.properties, ec);
    if (ec || !p.is_object()) {
        v.readable = false;
        return v;
    }
    v.properties = std::move(p.get_object());
    if (const bj::value* found = v.properties.if_contains(key)) {
        v.has = true;
        // Copied, not moved: the apply writes the whole properties object back.
        v.value = *found;
    }
    return v;
}

void add_to(FieldMigrateBucket& bucket, FieldMigrateItem item) {
    if (bucket.items.size() < kSampleCap) bucket.items.push_back(std::move(item));
    ++bucket.count;
}

}  // namespace

// Runs on the pool and writes nothing. The key and body are taken by value, so they live in this
// coroutine's frame while find_migration_fields holds references to them.
Task<FieldMigratePreview> preview_field_migrate(Process& state, CallerId caller, CategoryId path_category,
                                                std::string field_key, FieldMigrateIn in) {
    Fields f = co_await find_migration_fields(state, caller, path_category, field_key, in.config);
    FieldMigratePreview out;
    if (f.needed()) {
        auto notes = co_await load_migration_notes(state.pool, caller, f.category, false);
        for (const auto& n : notes) {
            // Each note lands in exactly one bucket, so the total equals the sum of the three
            // counts, even when the item lists are capped.
            ++out.total;
            NoteValue v = note_value(n, field_key);
            FieldMigrateItem item;
            item.note_id = n.id;
            item.title = n.title;
            if (!v.readable) {
                item.old = "";
                item.reason = std::string(kUnreadable);
                add_to(out.manual, std::move(item));
                continue;
            }
            auto o = convert_field_value(f.old_type, f.new_type, v.value, f.new_field);
            using K = ConversionOutcome::Kind;
            if (o.kind == K::Converted) {
                item.old = value_display_text(v.value);
                item.new_ = value_display_text(o.value);
                item.note = std::move(o.note);
                add_to(out.convertible, std::move(item));
            } else if (o.kind == K::Manual) {
                item.old = value_display_text(v.value);
                item.reason = std::move(o.reason);
                add_to(out.manual, std::move(item));
            } else {
                add_to(out.empty, std::move(item));
            }
        }
    }
    out.field_key = field_key;
    out.field_name = field_display_name(f.old_field, field_key);
    out.new_type = f.new_type;
    out.old_type = f.old_type;
    co_return out;
}

// Converts what can be converted and leaves manual and empty notes untouched, reporting how many
// there were of each.
Task<FieldMigrateApplied> apply_field_migrate(Process& state, CallerId caller, CategoryId path_category,
                                              std::string field_key, FieldMigrateIn in) {
    Fields f = co_await find_migration_fields(state, caller, path_category, field_key, in.config);
    std::string config_text = json::write_sorted(f.config);
    if (!f.needed()) {
        // Other settings of the configuration may differ even if the type does not, so it is
        // stored here too, with no journal entry, zero counts and no operation id.
        co_await state.pool.execute("UPDATE categories SET config = ? WHERE id = ?", config_text, f.category.id);
        co_return FieldMigrateApplied{};
    }
    std::string summary = "字段迁移：" + field_display_name(f.old_field, field_key) + "（" + f.old_type + "→" +
                          f.new_type + "），集合 " + f.category.name;
    summary = std::string(utf8::take_chars(summary, kJournalChars));
    auto entry = batch_entry(summary, FieldMigratePayload{.category_id = f.category.id,
                                                          .field_key = field_key,
                                                          .new_field = f.new_field,
                                                          .old_field = f.old_field});

    // These live outside the body because it captures them by reference and the answer is built
    // from them after write_notes returns.
    std::int64_t converted = 0, manual = 0, empty = 0;
    std::optional<std::int64_t> answered_id;
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        // The collection's notes are found, then their turns taken: what is
        // converted is their properties as locked, so an edit of them queued
        // ahead is not overwritten.
        auto notes = co_await load_migration_notes(tx, caller, f.category, false);
        std::vector<NoteId> note_ids;
        for (const auto& n : notes) note_ids.push_back(NoteId{n.id});
        auto locked = co_await lock_notes_for_write(state, tx, std::move(note_ids));
        // Notes not among the locked rows, or deleted by then, are dropped. The rest take title
        // and properties from the locked row, replacing what the earlier query read.
        std::erase_if(notes, [&](MigrationNoteRow& n) {
            const db::NoteRow* row = locked.find(NoteId{n.id});
            if (!row || row->deleted_at) return true;
            n.title = row->title;
            n.properties = row->properties;
            return false;
        });
        // The header goes in first, with zero counts and as "running", because each item row needs
        // its id.
        auto operation_id = (co_await insert_batch_header(tx, caller, entry, 0, 0, 0, "running")).value;
        // Reset inside the body, so that running it again would count from zero instead of adding
        // to an earlier run.
        converted = manual = empty = 0;
        for (const auto& n : notes) {
            NoteValue v = note_value(n, field_key);
            if (!v.readable) {
                ++manual;
                continue;
            }
            auto o = convert_field_value(f.old_type, f.new_type, v.value, f.new_field);
            if (o.kind == ConversionOutcome::Kind::Manual) {
                ++manual;
                continue;
            }
            if (o.kind == ConversionOutcome::Kind::Empty) {
                ++empty;
                continue;
            }
            // An absent key is journalled as has false with a null value, a stored null as has
            // true with a null value.
            std::string old_values = json::write_sorted(bj::object{{"has", v.has}, {"value", v.value}});
            std::string new_values = json::write_sorted(bj::object{{"value", o.value}});
            co_await tx.execute(
                "INSERT INTO batch_operation_items (batch_id, note_id, title, status, error, old_values, new_values, "
                "undo_status) VALUES (?, ?, ?, 'success', NULL, ?, ?, '')",
                operation_id, n.id, std::string(utf8::take_chars(n.title, kJournalChars)), old_values, new_values);
            // Only this key is replaced or added; the other properties go back with the values
            // read from the locked row.
            v.properties[field_key] = o.value;
            co_await tx.execute("UPDATE notes SET properties = ?, updated_at = NOW() WHERE id = ?",
                                json::write_sorted(bj::value(std::move(v.properties))), n.id);
            ++converted;
        }
        co_await tx.execute("UPDATE categories SET config = ? WHERE id = ?", config_text, f.category.id);
        answered_id.reset();
        // The operation id is answered only when finishing the batch reports it as kept; otherwise
        // the counts come back without one.
        if ((co_await finish_running_batch(tx, BatchOperationId{operation_id})).kept) answered_id = operation_id;
    };
    // Handed over empty, because the body itself finds and locks the notes.
    std::vector<NoteId> found_inside;
    co_await write_notes(state, caller, std::move(found_inside), write);
    co_return FieldMigrateApplied{converted, empty, manual, answered_id};
}

}  // namespace pagelark::services
