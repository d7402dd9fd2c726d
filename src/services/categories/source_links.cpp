#include "services/categories/source_links.hpp"

#include "error.hpp"
#include "services/categories/collection_dispatch.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kNoAccess = "笔记不存在或无权访问";

}  // namespace

Task<std::string> apply_source_url(AppState& state, std::int64_t user_id, std::int64_t note_id) {
    if (note_id < 1) throw unprocessable("note_id 不能小于 1");
    auto found = co_await state.pool.fetch_optional<std::optional<std::string>>(
        "SELECT source_new_url FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", note_id,
        user_id);
    if (!found) throw not_found(kNoAccess);
    if (!*found || (*found)->empty()) throw not_found("没有可应用的新地址");
    co_await state.pool.execute(
        "UPDATE notes SET source_url = ?, source_new_url = NULL, source_status = '', source_checked_at = NULL, "
        "source_ok_at = NULL, updated_at = NOW() WHERE id = ? AND user_id = ?",
        **found, note_id, user_id);
    auto row = co_await fetch_collection_note(state, user_id, note_id);
    if (!row) throw not_found(kNoAccess);
    co_return co_await collection_note_json(state, *row);
}

}  // namespace pagelark::services
