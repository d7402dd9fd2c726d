#pragma once
// A user's private code snippets: list with filters, create, edit, delete
// and the favourite mark.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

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
};
PAGELARK_RECORD(SnippetRow, id, user_id, title, content, language, tags, favorite, created_at, updated_at)

// A snippet as answered: the row without its owner, the mark as a boolean.
struct SnippetOut {
    std::int64_t id = 0;
    std::string title;
    std::string content;
    std::optional<std::string> language;
    std::optional<std::string> tags;
    bool favorite = false;
    db::OptTime created_at;
    db::OptTime updated_at;
};
PAGELARK_RECORD(SnippetOut, id, title, content, language, tags, favorite, created_at, updated_at)
SnippetOut snippet_out(const SnippetRow& row);

struct SnippetList {
    std::vector<SnippetOut> items;
    std::int64_t total = 0;
};
PAGELARK_RECORD(SnippetList, items, total)

struct SnippetListQuery {
    std::string q, language, tag;  // trimmed; empty: no filter
    std::int32_t favorite = 0;
    std::int64_t limit = 1000;
};
// Written with sorted keys (to_json).
Task<SnippetList> list_snippets(Process& state, CallerId caller, SnippetListQuery query);

// NotFound "片段不存在" unless the snippet is the caller's.
Task<SnippetRow> fetch_snippet_row(db::Executor& db, CallerId caller, SnippetId snippet);

// The bodies of the create and edit routes, which name them so in refusals.
struct SnippetCreate {
    static constexpr std::string_view kTypeName = "SnippetCreateIn";
    std::string title, content;
    std::optional<std::string> language, tags;
};
PAGELARK_RECORD(SnippetCreate, title, content, language, tags)
Task<SnippetRow> create_snippet(Process& state, CallerId caller, SnippetCreate in);

struct SnippetUpdate {
    static constexpr std::string_view kTypeName = "SnippetUpdateIn";
    std::optional<std::string> title, content, language, tags;
    std::optional<bool> favorite;
};
PAGELARK_RECORD(SnippetUpdate, title, content, language, tags, favorite)
Task<SnippetRow> update_snippet(Process& state, CallerId caller, SnippetId path_snippet, SnippetUpdate in);
Task<void> delete_snippet(Process& state, CallerId caller, SnippetId snippet);
Task<SnippetRow> toggle_snippet_favorite(Process& state, CallerId caller, SnippetId snippet);

}  // namespace pagelark::services
