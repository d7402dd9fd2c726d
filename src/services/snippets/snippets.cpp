/*
 * Lists, creates, edits, deletes and marks a user's snippets. Statements on the snippets table
 * carry the caller's id, so another user's snippet looks the same as a missing one. Edit, delete
 * and toggle first fetch the row, which raises NotFound, and then write. Create, edit and toggle
 * end with a fresh read, so the caller gets the times the database set. Create alone runs in a
 * transaction, because its count and its insert must hold together.
 */
#include "services/snippets/snippets.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kColumns =
    "SELECT id, user_id, title, content, language, tags, favorite, created_at, updated_at FROM snippets ";

// Trims before cutting, so outer spaces don't use up the limit: "  go  " becomes "go". An absent
// or blank value becomes null.
std::optional<std::string> cut_or_null(const std::optional<std::string>& v, std::size_t max_chars) {
    if (!v) return std::nullopt;
    std::string_view t = utf8::take_chars(utf8::trim(*v), max_chars);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

SnippetOut snippet_out(const SnippetRow& r) {
    // Filled by position, so this order must match the members of SnippetOut; the owner's id is
    // left out.
    return SnippetOut{r.id, r.title, r.content, r.language, r.tags, r.favorite != 0, r.created_at, r.updated_at};
}

Task<SnippetList> list_snippets(Process& state, CallerId caller, SnippetListQuery query) {
    std::string where = "WHERE user_id = ?";
    // Each clause below adds its placeholders and its values together, which keeps the two in
    // step.
    db::Params params{db::Param(caller)};
    if (!query.q.empty()) {
        // The user's "%" and "_" are escaped to match literally, and the outer "%" signs make it a
        // substring search.
        std::string pattern = "%" + db::escape_like_pattern(query.q) + "%";
        where += " AND (title LIKE ? ESCAPE '\\\\' OR content LIKE ? ESCAPE '\\\\' OR tags LIKE ? ESCAPE '\\\\')";
        // One copy for each of the three placeholders: title, content and tags.
        for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
    }
    if (!query.language.empty()) {
        where += " AND language = ?";
        params.emplace_back(query.language);
    }
    if (!query.tag.empty()) {
        where += " AND tags LIKE ? ESCAPE '\\\\'";
        // Also a substring match on the whole tags text: the tag "c" finds "css" too.
        params.emplace_back("%" + db::escape_like_pattern(query.tag) + "%");
    }
    if (query.favorite != 0) where += " AND favorite = 1";
    // Zero or a negative limit becomes 1, and 5000 becomes 1000.
    std::int64_t limit = std::clamp<std::int64_t>(query.limit, 1, 1000);

    // Uses the same conditions as the page but no limit, so the total may exceed the number of
    // items returned.
    auto total = co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM snippets " + where, params);
    // The id as last sort key gives rows with equal times a fixed order. The limit fills the last
    // placeholder, after the shared ones.
    auto rows = co_await state.pool.fetch_all<SnippetRow>(
        std::string(kColumns) + where + " ORDER BY favorite DESC, updated_at DESC, id DESC LIMIT ?", params, limit);
    SnippetList out{{}, total};
    out.items.reserve(rows.size());
    for (const auto& r : rows) out.items.push_back(snippet_out(r));
    co_return out;
}

Task<SnippetRow> fetch_snippet_row(db::Executor& db, CallerId caller, SnippetId snippet) {
    auto row = co_await db.fetch_optional<SnippetRow>(std::string(kColumns) + "WHERE id = ? AND user_id = ? LIMIT 1",
                                                      snippet, caller);
    if (!row) throw not_found("片段不存在");
    co_return std::move(*row);
}

Task<SnippetRow> create_snippet(Process& state, CallerId caller, SnippetCreate in) {
    // The user's row lock keeps concurrent creates within the cap.
    auto tx = co_await state.pool.begin();
    co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    auto count = co_await tx.fetch_one<std::int64_t>("SELECT COUNT(*) FROM snippets WHERE user_id = ?", caller);
    // At 999 the insert still goes ahead and makes 1000. This test precedes those of the body, so
    // a user at the cap gets the conflict even for a blank title.
    if (count >= kSnippetsPerUser) throw conflict("片段已达上限 " + std::to_string(kSnippetsPerUser) + " 条");
    std::string_view title = utf8::trim(in.title);
    if (title.empty()) throw unprocessable("片段标题不能为空");
    std::size_t content_chars = utf8::char_count(in.content);
    // The content is counted and stored untrimmed, since leading spaces can matter in code.
    if (content_chars < 1 || content_chars > 20000) throw unprocessable("片段内容长度需在 1~20000 字符之间");
    auto r = co_await tx.execute(
        "INSERT INTO snippets (user_id, title, content, language, tags, favorite, created_at, updated_at) VALUES (?, ?, "
        "?, ?, ?, 0, NOW(), NOW())",
        caller, std::string(utf8::take_chars(title, 120)), in.content, cut_or_null(in.language, 32),
        cut_or_null(in.tags, 200));
    co_await tx.commit();
    // Read through the pool, so it has to follow the commit for the new row to be visible.
    co_return co_await fetch_snippet_row(state.pool, caller, SnippetId{static_cast<std::int64_t>(r.last_insert_id)});
}

Task<SnippetRow> update_snippet(Process& state, CallerId caller, SnippetId path_snippet, SnippetUpdate in) {
    // Loads the stored row as the base: fields the body leaves out are written back with these
    // values.
    auto row = co_await fetch_snippet_row(state.pool, caller, path_snippet);
    if (in.title) {
        std::string_view t = utf8::take_chars(utf8::trim(*in.title), 120);
        // A title that is blank after trimming keeps the old one, as the column must not end up
        // empty.
        if (!t.empty()) row.title = std::string(t);
    }
    if (in.content) {
        if (utf8::char_count(*in.content) > 20000) throw bad_request("片段内容不能超过 20000 字符");
        row.content = std::move(*in.content);
    }
    // Unlike the title, a blank language or blank tags clear the stored value to null.
    if (in.language) row.language = cut_or_null(in.language, 32);
    if (in.tags) row.tags = cut_or_null(in.tags, 255);
    if (in.favorite) row.favorite = *in.favorite ? 1 : 0;
    co_await state.pool.execute(
        "UPDATE snippets SET title = ?, content = ?, language = ?, tags = ?, favorite = ?, updated_at = NOW() WHERE id = "
        "? AND user_id = ?",
        row.title, row.content, row.language, row.tags, row.favorite, path_snippet, caller);
    co_return co_await fetch_snippet_row(state.pool, caller, path_snippet);
}

Task<void> delete_snippet(Process& state, CallerId caller, SnippetId snippet) {
    // Fetched just for its NotFound, since the DELETE alone would pass silently over a missing
    // row.
    co_await fetch_snippet_row(state.pool, caller, snippet);
    co_await state.pool.execute("DELETE FROM snippets WHERE id = ? AND user_id = ?", snippet, caller);
}

Task<SnippetRow> toggle_snippet_favorite(Process& state, CallerId caller, SnippetId snippet) {
    auto row = co_await fetch_snippet_row(state.pool, caller, snippet);
    // A non-zero mark of whatever value goes to 0, and 0 goes to 1.
    std::int32_t mark = row.favorite == 0 ? 1 : 0;
    co_await state.pool.execute("UPDATE snippets SET favorite = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                mark, snippet, caller);
    co_return co_await fetch_snippet_row(state.pool, caller, snippet);
}

}  // namespace pagelark::services
