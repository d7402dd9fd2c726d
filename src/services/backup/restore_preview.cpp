/*
 * Works out, without writing, what restoring a backup package would add for a user. The package's
 * note ids are first matched against the library, by id and by the reference that restored notes
 * carry, and the resulting set splits the notes into new and present. Categories are compared by
 * name and habits by id in the same way. Totals and asset figures come from the package and its
 * manifest, so they can differ from the numbers to add.
 */
#include "services/backup/restore_preview.hpp"

#include <charconv>
#include <unordered_set>

#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::backup {

// parse_restore_note_ref is the inverse. References are stored in notes.client_ref, so with a
// changed prefix notes restored earlier would no longer be recognised.
std::string restore_note_ref(NoteId note) { return "bak:" + std::to_string(note.value); }

std::optional<std::int64_t> parse_restore_note_ref(std::string_view client_ref) {
    if (!client_ref.starts_with("bak:")) return std::nullopt;
    std::string_view t = utf8::trim(client_ref.substr(4), true);
    bool negative = false;
    // from_chars takes a minus but no plus, so the sign is removed here and only a minus is put
    // back. "bak:+7" gives 7 and "bak:-5" gives -5, while "bak:" and "bak:--5" give nullopt.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Read with the sign so that the lowest value fits.
    std::string digits = negative ? "-" + std::string(t) : std::string(t);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number beyond 64 bits ends here as out of range and gives nullopt.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

Task<std::unordered_set<std::int64_t>> load_existing_note_refs(db::Executor& ex, CallerId caller,
                                                               const std::vector<BackupNote>& notes) {
    std::unordered_set<std::int64_t> known;
    for (std::size_t start = 0; start < notes.size(); start += kRestoreChunk) {
        std::size_t n = std::min(kRestoreChunk, notes.size() - start);
        db::Params params;
        params.reserve(1 + 2 * n);
        params.emplace_back(caller);
        // Values must follow the order of the placeholders: the user, then n references, then n
        // ids. A full chunk of 500 notes therefore binds 1001 values.
        for (std::size_t i = 0; i < n; ++i) params.emplace_back(restore_note_ref(NoteId{notes[start + i].id}));
        for (std::size_t i = 0; i < n; ++i) params.emplace_back(notes[start + i].id);
        const std::string list = db::placeholders(n);
        auto rows = co_await ex.fetch_all<std::tuple<std::int64_t, std::optional<std::string>>>(
            "SELECT id, client_ref FROM notes WHERE user_id = ? AND (client_ref IN (" + list + ") OR id IN (" + list +
                "))",
            std::move(params));
        for (const auto& [id, ref] : rows) {
            // Both ids are kept, since a row may match either way. For package note 42, a library
            // row 900 with the reference "bak:42" adds 900 and 42, and the 42 is what marks the
            // package note as present.
            known.insert(id);
            if (ref)
                if (auto named = parse_restore_note_ref(*ref)) known.insert(*named);
        }
    }
    co_return known;
}

// The pool and package are held by reference across suspensions, so both must outlive the task.
Task<RestorePreview> preview_backup_restore(db::Pool& pool, const UserBackupPackage& package, CallerId caller) {
    auto conn = co_await pool.acquire();
    auto known = co_await load_existing_note_refs(conn, caller, package.notes);

    RestorePreview p;
    p.notes_total = static_cast<std::int64_t>(package.notes.size());
    for (const auto& note : package.notes) {
        if (known.contains(note.id)) continue;
        ++p.notes_to_add;
        if (note.trashed) ++p.trashed_to_add;
        if (p.sample_titles.size() < 6) p.sample_titles.push_back(note.title);
    }
    p.notes_skip = p.notes_total - p.notes_to_add;

    auto user_names = co_await conn.fetch_all<std::string>("SELECT name FROM categories WHERE user_id = ?", caller);
    std::unordered_set<std::string> have(user_names.begin(), user_names.end());
    // A set, so a name repeated in the package counts once. Names are compared exactly.
    std::unordered_set<std::string> package_names;
    for (const auto& c : package.categories)
        if (const PyValue* name = c.find("name"); name && name->is_str()) package_names.insert(name->as_str());
    for (const auto& name : package_names)
        if (!have.contains(name)) ++p.categories_to_add;

    std::vector<std::string> habit_ids;
    if (const PyValue* list = package.habits.find("habits"); list && list->is_arr())
        for (const auto& item : list->as_arr())
            if (const PyValue* id = item.find("habitId"); item.is_obj() && json_value_truthy(id))
                habit_ids.push_back(json_value_to_front_matter_text(*id));
    std::unordered_set<std::string> user_habits;
    for (std::size_t start = 0; start < habit_ids.size(); start += kRestoreChunk) {
        std::size_t n = std::min(kRestoreChunk, habit_ids.size() - start);
        db::Params params;
        params.emplace_back(caller);
        for (std::size_t i = 0; i < n; ++i) params.emplace_back(habit_ids[start + i]);
        // Limited to the caller's habits: an id held only by another account counts as one to add,
        // and restore_habits_section gives such a habit a derived id.
        auto rows = co_await conn.fetch_all<std::string>(
            "SELECT id FROM habits WHERE user_id = ? AND id IN (" + db::placeholders(n) + ")", std::move(params));
        user_habits.insert(rows.begin(), rows.end());
    }
    p.habits_total = static_cast<std::int64_t>(habit_ids.size());
    for (const auto& id : habit_ids)
        if (!user_habits.contains(id)) ++p.habits_to_add;
    p.habit_days_total = static_cast<std::int64_t>(package.habit_days.size());

    const PyValue* counts = nullptr;
    if (package.manifest.is_obj()) {
        if (const PyValue* c = package.manifest.find("counts"); json_value_truthy(c)) counts = c;
        const PyValue* kind = package.manifest.find("kind");
        p.kind = json_value_truthy(kind) ? *kind : PyValue("export");
        if (const PyValue* at = package.manifest.find("exported_at")) p.exported_at = *at;
    } else {
        p.kind = PyValue("export");
    }
    p.categories_total = static_cast<std::int64_t>(package.categories.size());
    // The manifest's count is used only when the package yielded no categories. With none read and
    // a count of 4, the total is 4 while categories_to_add stays 0.
    if (p.categories_total == 0 && counts) p.categories_total = json_value_as_i64_or(counts->find("categories"), 0);
    p.assets_in_zip = static_cast<std::int64_t>(package.assets_in_zip);
    p.assets_in_manifest = package.assets_in_manifest;
    // Clamped at zero for archives holding more assets than the manifest states: 10 stated and 8
    // found gives 2, 8 stated and 10 found gives 0.
    p.assets_missing = std::max<std::int64_t>(0, p.assets_in_manifest - p.assets_in_zip);
    co_return p;
}

}  // namespace pagelark::services::backup
