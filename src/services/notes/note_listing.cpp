/*
 * Turns list filters into one SQL statement, loads a page of notes with their categories and
 * collaborators, and returns it either as a value tree or as blocks of JSON text. Paging is by
 * cursor: the last row of a page is encoded into a token, and the next request resumes after it in
 * the fixed order of pinned, update time and id. The cursor's fields, the ORDER BY and the cursor
 * condition must therefore agree. A separate fingerprint summarises notes and categories in a
 * short string, so that a change can be noticed without loading the list.
 */
#include "services/notes/note_listing.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "http/response.hpp"
#include "http/text_blocks.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/users.hpp"
#include "services/categories/categories.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_tags.hpp"

namespace pagelark::services {
namespace {

// Just enough of a category to walk the tree; parent_id is empty for a top-level one.
struct CategoryTreeRow {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
};
PAGELARK_RECORD(CategoryTreeRow, id, name, parent_id)

// The requested name, then the names of every category below the one that
// carries it (the last such row read is the root).
std::vector<std::string> category_name_set(const std::vector<CategoryTreeRow>& rows, const std::string& name) {
    // The requested name is kept even if no category row carries it, so the list is never empty
    // and the IN clauses built from it stay valid.
    std::vector<std::string> names{name};
    std::optional<std::int64_t> root;
    // Holds pointers into rows, which must not change while the map is in use.
    std::unordered_map<std::int64_t, std::vector<const CategoryTreeRow*>> children;
    for (const auto& r : rows) {
        if (r.name == name) root = r.id;
        if (r.parent_id) children[*r.parent_id].push_back(&r);
    }
    if (!root) return names;
    // Marks what has been queued, so that a loop of parents in the data ends the walk instead of
    // repeating it forever.
    std::unordered_set<std::int64_t> visited{*root};
    std::vector<std::int64_t> queue{*root};
    // Goes by index because queue grows inside the loop, which would invalidate iterators. With
    // Work above Reports above Drafts, asking for Work gives all three names, level by level.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        auto it = children.find(queue[i]);
        if (it == children.end()) continue;
        for (const auto* c : it->second) {
            if (!visited.insert(c->id).second) continue;
            names.push_back(c->name);
            queue.push_back(c->id);
        }
    }
    return names;
}

// Every failure path gives an empty list, so a search still runs, only without aliases.
Task<std::vector<TagAlias>> load_tag_aliases(Process& state, CallerId caller) {
    try {
        auto doc = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", caller);
        // The outer optional is empty when the user has no settings row, the inner one when the
        // column is NULL.
        if (!doc || !*doc) co_return std::vector<TagAlias>{};
        auto parsed = parse_py_json(**doc);
        if (!parsed.ok()) co_return std::vector<TagAlias>{};
        const PyValue* arr = parsed.value.find("tag_aliases");
        if (!arr || !arr->is_arr()) co_return std::vector<TagAlias>{};
        co_return read_tag_alias_rows(*arr);
    } catch (const std::exception& e) {
        // A broken settings read only costs the aliases.
        log::get("pagelark_backend::routers::notes").warn("tag alias read failed: {}", e.what());
        co_return std::vector<TagAlias>{};
    }
}

struct CollabRow {
    std::int64_t note_id = 0;
    std::int64_t user_id = 0;
    std::string permission;
    std::optional<std::string> username;
    std::optional<std::string> nickname;
};
PAGELARK_RECORD(CollabRow, note_id, user_id, permission, username, nickname)

// Rust's Debug form of an optional text: None, or Some("...") with escapes.
void append_opt_text(std::string& out, const std::optional<std::string>& v) {
    // The bare word keeps a missing text apart from a stored "None", which is written as
    // Some("None").
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(\"";
    for (unsigned char c : *v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\")";
}

// Writes 3 as Some(3) and a missing number as None, so that missing and zero stay distinct.
template <class T>
void append_opt_int(std::string& out, const std::optional<T>& v) {
    if (v)
        out += fmt::format("Some({})", *v);
    else
        out += "None";
}

// A category as the fingerprint reads it: the row without its
// configuration, whose length stands for it.
struct FingerprintCategoryRow {
    CategoryRow category;
    std::int64_t config_len = 0;
    // Needs a query that selects the length under the alias config_len, as
    // notes_version_fingerprint does.
    static FingerprintCategoryRow from_row(const db::Row& r) {
        return {CategoryRow::from_row(r), r.get<std::int64_t>("config_len")};
    }
};

}  // namespace

// The token is JSON such as {"i":42,"p":1,"u":"..."} in base64url. Writing it by hand needs no
// escaping, since it holds only two integers and a formatted time. A missing pin counts as 0 and a
// missing time as empty text.
std::string encode_note_cursor(const db::NoteRow& row) {
    std::string json = fmt::format("{{\"i\":{},\"p\":{},\"u\":\"{}\"}}", row.id, row.is_pinned.value_or(false) ? 1 : 0,
                                   row.updated_at ? format_datetime(*row.updated_at) : std::string());
    return base64url_encode(json);
}

// Reverses encode_note_cursor and gives nothing for any malformed token; build_note_list_statement
// then lists from the top.
std::optional<NoteCursor> decode_note_cursor(std::string_view text) {
    // Outer white space and "=" padding are removed first, so a padded token reads like the
    // unpadded one.
    std::string_view t = utf8::trim(text);
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    auto bytes = base64url_decode(t);
    if (!bytes) return std::nullopt;
    auto parsed = parse_py_json(*bytes);
    if (!parsed.ok() || !parsed.value.is_obj()) return std::nullopt;
    const PyValue* p = parsed.value.find("p");
    const PyValue* u = parsed.value.find("u");
    const PyValue* i = parsed.value.find("i");
    if (!p || !p->is_int() || !u || !u->is_str() || !i || !i->is_int()) return std::nullopt;
    NoteCursor c;
    c.pinned = p->as_int() != 0;
    c.id = i->as_int();
    if (u->as_str().empty()) {
        // Empty text stands for a note without an update time and is read as the start of 1970.
        c.updated_at = make_wall_time(1970, 1, 1);
    } else {
        auto when = parse_datetime_loose(u->as_str());
        if (!when) return std::nullopt;
        c.updated_at = *when;
    }
    return c;
}

// The caller always comes first and the demonstration account, if there is another, second.
// load_note_page relies on these positions.
Task<std::vector<std::int64_t>> note_owner_ids(Process& state, CallerId caller) {
    std::vector<std::int64_t> owners{caller.value};
    auto demo = co_await demo_user_id(state);
    // When the caller is the demonstration account it is listed once, so its notes are not
    // selected twice.
    if (demo && *demo != caller.value) owners.push_back(*demo);
    co_return owners;
}

// The shared filters are gathered in f as text and parameters, each piece opening with " AND ", so
// they can follow any owner condition. Parameters must be bound in the order their question marks
// appear.
Task<NoteListStatement> build_note_list_statement(Process& state, CallerId caller, const NoteListQuery& in) {
    NoteListStatement st;
    st.owners = co_await note_owner_ids(state, caller);
    // The conditions after the owner's, the same for every owner.
    SqlBuilder f;
    if (!in.archived) f.push(" AND archived_at IS NULL");
    if (!in.include_unprocessed)
        f.push(" AND (origin = '' OR (process_status != '' AND process_status != 'dropped'))");
    if (in.origin && !in.origin->empty()) f.push(" AND origin = ?").bind(*in.origin);
    if (in.read_status && !in.read_status->empty()) f.push(" AND read_status = ?").bind(*in.read_status);
    // A value outside 1 to 3650 is ignored rather than clamped. With 7 the limit lies 168 hours
    // back from now, not at a midnight.
    if (in.days && *in.days >= 1 && *in.days <= 3650)
        f.push(" AND updated_at >= ?").bind(now_cst(state.clock) - std::chrono::hours(24) * *in.days);
    if (in.tags) {
        // Each tag adds its own AND, so a note must match all of them.
        for (const auto& tag : parse_tag_list(*in.tags)) {
            f.push(" AND ");
            push_tag_like_clause(f, tag);
        }
    }
    if (in.search && !utf8::trim(*in.search).empty()) {
        SearchTerms terms = parse_note_search(*in.search);
        std::vector<TagAlias> aliases;
        // The settings are read only when the search has tag terms, which saves a query for plain
        // text searches.
        if (terms.has_tag_terms()) aliases = co_await load_tag_aliases(state, caller);
        push_note_search_filters(f, terms, aliases);
    }
    if (in.category && !in.category->empty()) {
        f.push(" AND (");
        bool first = true;
        // The name is resolved in each owner's own tree, since the same name can have different
        // subfolders for different owners. The parts are joined by OR, each tied to its owner.
        for (auto owner : st.owners) {
            auto rows = co_await state.pool.fetch_all<CategoryTreeRow>(
                "SELECT id, name, parent_id FROM categories WHERE user_id = ?", owner);
            auto names = category_name_set(rows, *in.category);
            if (!first) f.push(" OR ");
            first = false;
            f.push("(user_id = ? AND (category IN (").push(db::placeholders(names.size()));
            f.push(") OR EXISTS (SELECT 1 FROM note_categories nc JOIN categories c ON c.id = nc.category_id "
                   "WHERE nc.note_id = notes.id AND c.user_id = ? AND c.name IN (");
            // The four brackets close the IN list, the EXISTS, the OR group and the owner's part.
            // The names appear twice in the text, once for the note's category column and once for
            // its linked categories, hence the two rounds of binding below.
            f.push(db::placeholders(names.size())).push("))))");
            f.bind(owner);
            for (const auto& n : names) f.bind(n);
            f.bind(owner);
            for (const auto& n : names) f.bind(n);
        }
        f.push(")");
    }
    std::optional<NoteCursor> cursor;
    if (in.cursor) cursor = decode_note_cursor(*in.cursor);
    if (cursor) {
        // Selects what follows the cursor in list order: a lower pin, or the same pin and an older
        // time, or both equal and a smaller id. After an unpinned row with time T and id 42, id 41
        // at T still qualifies while 43 does not. The id breaks ties, so notes updated at the same
        // moment are neither skipped nor repeated.
        f.push(" AND (is_pinned < ? OR (is_pinned = ? AND updated_at < ?) OR (is_pinned = ? AND updated_at = ? AND id < ?))");
        const auto& c = *cursor;
        f.bind(c.pinned).bind(c.pinned).bind(c.updated_at).bind(c.pinned).bind(c.updated_at).bind(c.id);
    }
    constexpr std::string_view order = " ORDER BY is_pinned DESC, updated_at DESC, id DESC";
    std::string limit;
    if (in.limit) {
        st.page_size = std::clamp<std::int64_t>(*in.limit, 1, 500);
        // One row more than the page is read, only to learn whether another page follows. A limit
        // of 0 becomes 1 and 9999 becomes 500.
        limit = fmt::format(" LIMIT {}", *st.page_size + 1);
    }

    // For live notes the list index holds each owner's notes in list order,
    // and the cursor test is a range on it that starts at the cursor. The
    // optimizer estimates that range as the owner's whole index and, left to
    // itself, scans from the top testing every entry before the cursor (50,000
    // entries for 21 rows at depth 50,000), or, over two owners, reads all
    // their notes and sorts them. So a page reads each owner's index from the
    // cursor on and merges the owners' first rows.
    SqlBuilder& q = st.query;
    const bool ordered_index = !in.archived;
    // Merging first rows makes sense only with a page size; an unlimited list takes the plain
    // statement below.
    if (ordered_index && st.owners.size() > 1 && st.page_size) {
        for (std::size_t i = 0; i < st.owners.size(); ++i) {
            q.push(i ? " UNION ALL (SELECT " : "(SELECT ").push(db::kNoteColumns);
            q.push(" FROM notes FORCE INDEX (idx_notes_user_list) WHERE deleted_at IS NULL AND user_id = ?");
            q.bind(st.owners[i]).push(f.sql);
            // Copied, not moved, because every owner's branch repeats the same filter text and
            // needs its own set of values after the owner's id.
            q.params.insert(q.params.end(), f.params.begin(), f.params.end());
            q.push(order).push(limit).push(")");
        }
        // Any row of the final page is also among the first rows of its owner, so the limited
        // branches lose nothing. Two owners with a limit of 21 give at most 42 rows, which are
        // sorted again and cut to 21.
        q.push(order).push(limit);
        co_return st;
    }
    q.push("SELECT ").push(db::kNoteColumns).push(" FROM notes");
    if (ordered_index && cursor && st.owners.size() == 1) q.push(" FORCE INDEX (idx_notes_user_list)");
    q.push(" WHERE deleted_at IS NULL AND user_id IN (").push(db::placeholders(st.owners.size())).push(")");
    for (auto id : st.owners) q.bind(id);
    q.push(f.sql);
    // This is the last use of f, so its values can be moved. They follow the owner ids, as in the
    // text.
    q.params.insert(q.params.end(), std::make_move_iterator(f.params.begin()), std::make_move_iterator(f.params.end()));
    q.push(order).push(limit);
    co_return st;
}

namespace {

// One answer's notes, built from the rows they were read into.
struct NotePage {
    std::vector<db::NoteOut> items;
    // Empty on the last page and whenever no limit was given.
    std::optional<std::string> next_cursor;
    bool paged = false;  // {"items","next_cursor"} rather than a bare array
};

// Runs the statement, then fetches categories and collaborators for the whole page in single
// queries instead of one per note.
Task<NotePage> load_note_page(Process& state, CallerId caller, const NoteListQuery& in) {
    NoteListStatement st = co_await build_note_list_statement(state, caller, in);
    auto rows = co_await state.pool.fetch_all<db::NoteRow>(st.query.sql, std::move(st.query.params));
    NotePage page;
    // A cursor alone also selects the paged form, even if it cannot be decoded.
    page.paged = in.limit || in.cursor;
    if (st.page_size && static_cast<std::int64_t>(rows.size()) > *st.page_size) {
        // Drops the extra row before the cursor is made: with a limit of 20 and 21 rows read, the
        // cursor names the 20th, so the 21st opens the next page.
        rows.resize(static_cast<std::size_t>(*st.page_size));
        page.next_cursor = encode_note_cursor(rows.back());
    }
    std::vector<NoteId> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(NoteId{r.id});

    NoteCategoryMap categories;
    std::unordered_map<std::int64_t, std::vector<db::CollabMemberOut>> members;
    // An empty page skips both lookups, as an IN list without values is not valid SQL.
    if (!ids.empty()) {
        categories = co_await load_note_categories_map(state, ids);
        db::Params params(ids.begin(), ids.end());
        auto collabs = co_await state.pool.fetch_all<CollabRow>(
            "SELECT nc.note_id, nc.user_id, nc.permission, u.username, u.nickname FROM note_collaborators nc JOIN "
            "users u ON u.id = nc.user_id WHERE nc.note_id IN (" +
                db::placeholders(ids.size()) + ") ORDER BY nc.id ASC",
            std::move(params));
        for (auto& c : collabs)
            members[c.note_id].push_back({c.user_id, db::display_name(c.nickname, c.username), std::move(c.permission)});
    }
    // A second owner can only be the demonstration account, so its id is taken from there without
    // asking again.
    std::optional<std::int64_t> demo = st.owners.size() > 1 ? std::optional(st.owners[1]) : std::nullopt;
    if (!demo) {
        // The demonstration account itself sees its notes as public too.
        auto d = co_await demo_user_id(state);
        if (d && *d == caller.value) demo = d;
    }
    page.items.reserve(rows.size());
    for (auto& row : rows) {
        // Worked out before the row is moved into its output below.
        bool is_public = demo && row.user_id == *demo;
        std::vector<db::NoteCategoryRef> refs;
        if (auto it = categories.find(row.id); it != categories.end()) refs = std::move(it->second);
        std::vector<db::CollabMemberOut> collab;
        if (auto it = members.find(row.id); it != members.end()) collab = std::move(it->second);
        // Bodies run to many kilobytes: move them along rather than copy.
        page.items.push_back(db::note_out_from_row(std::move(row), std::move(refs), is_public, std::move(collab)));
    }
    co_return page;
}

}  // namespace

// Gives the page as a value tree: a bare array, or an object with items and next_cursor when a
// limit or cursor was sent.
Task<PyValue> list_notes_query(Process& state, CallerId caller, const NoteListQuery& in) {
    NotePage page = co_await load_note_page(state, caller, in);
    PyValue items = PyValue::array();
    items.as_arr().reserve(page.items.size());
    for (const auto& out : page.items) items.push(db::note_out_to_py_value(out));
    if (!page.paged) co_return items;
    PyValue next_cursor = page.next_cursor ? PyValue(std::move(*page.next_cursor)) : PyValue();
    co_return PyValue::object().append("items", std::move(items)).append("next_cursor", std::move(next_cursor));
}

// Same content as list_notes_query, but written straight to text, without a value tree for the
// whole page in between.
Task<std::vector<http::TextBlock>> list_notes_blocks(Process& state, CallerId caller, const NoteListQuery& in) {
    NotePage page = co_await load_note_page(state, caller, in);
    http::JsonBlockWriter out;
    if (page.paged) out.literal("{\"items\":[");
    else out.literal("[");
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        if (i) out.literal(",");
        db::write_note_out_sorted(page.items[i], out);
        // The rows shrink as the text grows.
        page.items[i] = db::NoteOut{};
        out.settle();
    }
    out.literal("]");
    if (page.paged) {
        // The key is present on every paged answer, with null marking the end of the list.
        out.literal(",\"next_cursor\":");
        if (page.next_cursor) out.string(*page.next_cursor);
        else out.literal("null");
        out.literal("}");
    }
    co_return std::move(out).finish();
}


// The result joins the note count, the latest update time, the sum of the ids and a hash over the
// caller's categories. The note query has no trash or archive condition, so those notes count as
// well.
Task<NotesFingerprint> notes_version_fingerprint(Process& state, CallerId caller) {
    auto owners = co_await note_owner_ids(state, caller);
    db::Params params(owners.begin(), owners.end());
    // COALESCE turns the NULL sum of an empty set into 0, and the cast is there because SUM over
    // integers yields a decimal in MySQL. With no notes the time is missing and is written as "-".
    auto [count, latest, id_sum] = co_await state.pool.fetch_one<std::tuple<std::int64_t, db::OptTime, std::int64_t>>(
        "SELECT COUNT(id), MAX(updated_at), CAST(COALESCE(SUM(id), 0) AS SIGNED) FROM notes WHERE user_id IN (" +
            db::placeholders(owners.size()) + ")",
        std::move(params));
    // The fixed order matters: the hash depends on sequence, so the same rows must always arrive
    // the same way.
    auto cats = co_await state.pool.fetch_all<FingerprintCategoryRow>(
        fmt::format("SELECT {}, COALESCE(LENGTH(config), 0) AS config_len FROM categories WHERE user_id = ? "
                    "ORDER BY id ASC",
                    kCategoryColumnsButConfig),
        caller);

    // The smart pointer frees the digest context even if building a line throws.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    std::string line;
    for (const auto& [c, config_len] : cats) {
        // One buffer is reused for all rows. A row comes out like
        // 7|Work|None|Some("red")|false|Some(2)|None|None|None|canvas|120; and changing the field
        // order or a separator would change every fingerprint.
        line.clear();
        line += std::to_string(c.id);
        line += '|';
        line += c.name;
        line += '|';
        append_opt_int(line, c.parent_id);
        line += '|';
        append_opt_text(line, c.color);
        line += c.is_pinned ? "|true|" : "|false|";
        append_opt_int(line, c.sort_order);
        line += '|';
        append_opt_text(line, c.icon);
        line += '|';
        append_opt_text(line, c.cover_url);
        line += '|';
        append_opt_text(line, c.description);
        line += '|';
        line += c.kind;
        line += '|';
        line += std::to_string(config_len);
        line += ';';
        EVP_DigestUpdate(ctx.get(), line.data(), line.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    // Eight of the 20 SHA-1 bytes are kept, giving 16 hex digits; the hash only serves to notice
    // changes.
    for (unsigned i = 0; i < 8 && i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    // Notes 4, 5 and 9 give a string that starts with 3, has 18 as its id sum and ends in the
    // category hash.
    std::string version = fmt::format("{}:{}:{}:{}", count, latest ? format_datetime(*latest) : std::string("-"),
                                      id_sum, hex);
    co_return NotesFingerprint{std::move(version)};
}

}  // namespace pagelark::services
