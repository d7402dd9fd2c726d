#pragma once
// A user's private code snippets: list with filters, create, edit, delete
// and the favourite mark.
#include <cstdint>
#include <optional>
#include <string>

#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

inline constexpr std::int64_t kSnippetsPerUser = 1000;

struct SnippetRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string title;
    std::string content;
    std::optional<std::string> language;
    std::optional<std::string> tags;
    std::int32_t favorite = 0;
    db::OptTime created_at;
    db::OptTime updated_at;
    static SnippetRow from_row(const db::Row& r);
};

// {"id","title","content","language","tags","favorite","created_at","updated_at"}
std::string snippet_out_json(const SnippetRow& row);

struct SnippetListQuery {
    std::string q, language, tag;  // trimmed; empty: no filter
    std::int32_t favorite = 0;
    std::int64_t limit = 1000;
};
// {"items":[...],"total":N}; items with their keys in ascending order.
Task<std::string> list_snippets_json(AppState& state, std::int64_t user_id, SnippetListQuery query);

// NotFound "片段不存在" unless the snippet is the user's.
Task<SnippetRow> fetch_snippet_row(db::Executor& db, std::int64_t user_id, std::int64_t snippet_id);

struct SnippetCreate {
    std::string title, content;
    std::optional<std::string> language, tags;
};
Task<SnippetRow> create_snippet(AppState& state, std::int64_t user_id, SnippetCreate in);

struct SnippetUpdate {
    std::optional<std::string> title, content, language, tags;
    std::optional<bool> favorite;
};
Task<SnippetRow> update_snippet(AppState& state, std::int64_t user_id, std::int64_t snippet_id, SnippetUpdate in);
Task<void> delete_snippet(AppState& state, std::int64_t user_id, std::int64_t snippet_id);
Task<SnippetRow> toggle_snippet_favorite(AppState& state, std::int64_t user_id, std::int64_t snippet_id);

}  // namespace pagelark::services
