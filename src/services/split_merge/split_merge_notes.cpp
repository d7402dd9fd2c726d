#include "services/split_merge/split_merge_notes.hpp"

#include <tuple>

#include "core/time.hpp"
#include "db/update_sets.hpp"
#include "error.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/split_merge/split_json.hpp"
#include "state.hpp"

namespace pagelark::services::split_merge {
namespace {

const std::string& owned_note_sql() {
    static const std::string sql = "SELECT " + std::string(db::kNoteColumns) +
                                   " FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1";
    return sql;
}

PyValue opt_text(const std::optional<std::string>& s) { return s ? PyValue(*s) : PyValue(); }
PyValue opt_time(const db::OptTime& t) { return t ? PyValue(format_datetime(*t)) : PyValue(); }

}  // namespace

Task<std::optional<PyValue>> fetch_note_ref_owned(AppState& state, std::int64_t user_id, std::int64_t note_id) {
    auto row = co_await state.pool.fetch_optional<std::tuple<std::int64_t, std::string>>(
        "SELECT id, title FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", note_id, user_id);
    if (!row) co_return std::nullopt;
    co_return make_py_object({{"id", std::get<0>(*row)}, {"title", std::move(std::get<1>(*row))}});
}

Task<std::optional<db::NoteRow>> fetch_owned_note_row(db::Executor& ex, std::int64_t user_id, std::int64_t note_id) {
    co_return co_await ex.fetch_optional<db::NoteRow>(owned_note_sql(), note_id, user_id);
}

Task<db::NoteRow> load_owned_note_tx(db::Executor& ex, std::int64_t user_id, std::int64_t note_id) {
    auto row = co_await fetch_owned_note_row(ex, user_id, note_id);
    if (!row) throw not_found("笔记未找到");
    co_return std::move(*row);
}

Task<std::vector<db::NoteRow>> load_owned_notes(AppState& state, std::int64_t user_id,
                                                const std::vector<std::int64_t>& ids) {
    std::vector<db::NoteRow> out;
    out.reserve(ids.size());
    for (auto id : ids) out.push_back(co_await load_owned_note_tx(state.pool, user_id, id));
    co_return out;
}

PyValue split_merge_note_json(const db::NoteRow& row, const std::vector<db::NoteCategoryRef>& categories) {
    PyValue cats = PyValue::array();
    for (const auto& c : categories) cats.push(make_py_object({{"name", c.name}, {"color", c.color}}));
    PyValue props;
    if (row.properties && !row.properties->empty()) {
        auto parsed = parse_py_json(*row.properties);
        if (parsed && parsed.value.is_obj()) props = std::move(parsed.value);
    }
    return make_py_object({
        {"id", row.id},
        {"title", row.title},
        {"content", opt_text(row.content)},
        {"category", opt_text(row.category)},
        {"tags", opt_text(row.tags)},
        {"is_pinned", row.is_pinned.value_or(false)},
        {"importance", row.importance},
        {"icon", opt_text(row.icon)},
        {"created_at", opt_time(row.created_at)},
        {"updated_at", opt_time(row.updated_at)},
        {"categories", std::move(cats)},
        {"is_public", false},
        {"is_locked", row.is_locked},
        {"deleted_at", PyValue()},
        {"archived_at", opt_time(row.archived_at)},
        {"properties", std::move(props)},
        {"source_url", opt_text(row.source_url)},
        {"cover_url", opt_text(row.cover_url)},
        {"read_status", row.read_status},
        {"origin", row.origin},
        {"process_status", row.process_status},
        {"source_status", row.source_status},
        {"source_checked_at", opt_time(row.source_checked_at)},
        {"source_ok_at", opt_time(row.source_ok_at)},
        {"source_new_url", opt_text(row.source_new_url)},
        {"collect_folder", PyValue()},
        {"collab_members", PyValue::array()},
    });
}

Task<PyValue> notes_to_json(AppState& state, const std::vector<db::NoteRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    auto categories = co_await load_note_categories_map(state, ids);
    PyValue out = PyValue::array();
    static const std::vector<db::NoteCategoryRef> none;
    for (const auto& r : rows) {
        auto it = categories.find(r.id);
        out.push(split_merge_note_json(r, it == categories.end() ? none : it->second));
    }
    co_return out;
}

Task<std::int64_t> insert_derived_note(db::Executor& ex, std::int64_t user_id, std::string_view title,
                                       std::string_view content, std::string_view category, std::string_view tags,
                                       std::int32_t importance, std::string_view properties) {
    auto r = co_await ex.execute(
        "INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, is_locked, read_status, "
        "origin, process_status, source_status, properties, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 0, ?, 0, '', '', '', '', ?, NOW(), NOW())",
        user_id, title, content, category, tags, importance, properties);
    co_return static_cast<std::int64_t>(r.last_insert_id);
}

NoteFields note_fields_from_row(const db::NoteRow& row) {
    return {row.title, row.content.value_or(""), row.properties};
}

Task<void> update_note_fields(db::Executor& ex, const NoteFields& current, const NoteFields& wanted,
                              std::int64_t note_id) {
    db::UpdateSets sets;
    if (current.title != wanted.title) sets.add("title", wanted.title);
    if (current.content != wanted.content) sets.add("content", wanted.content);
    if (current.properties != wanted.properties) sets.add("properties", db::Param(wanted.properties));
    if (sets.empty()) co_return;
    sets.params.emplace_back(note_id);
    co_await ex.execute("UPDATE notes SET " + sets.sql + ", updated_at = NOW() WHERE id = ?", std::move(sets.params));
}

}  // namespace pagelark::services::split_merge
