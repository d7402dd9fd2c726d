#include "services/notes/note_save.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/users.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_access.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/text_patterns.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace {

std::size_t chars(std::string_view s) { return utf8::char_count(s); }


void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
}

// The names a save links, when it changes the links at all.
std::optional<std::vector<std::string>> category_list(const NoteUpdateIn& in) {
    if (in.categories) return *in.categories;
    if (in.category) return std::vector<std::string>{*in.category};
    return std::nullopt;
}

// Refused before anything is written: a longer name cannot be stored.
void check_category_names(const NoteUpdateIn& in) {
    auto names = category_list(in);
    if (!names) return;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const auto& raw = (*names)[i];
        bool too_long = chars(utf8::trim(raw)) > kCategoryNameMaxChars || (i == 0 && chars(raw) > 255);
        if (too_long) throw unprocessable("分类名称不能超过 64 字符");
    }
}


// The rename's reads: the owner's note ids a page of index entries at a
// time, then their texts a chunk at a time, so that none holds its
// connection longer than a save would.
constexpr std::size_t kRenameKeys = 5000;
constexpr std::size_t kRenameChunk = 500;
// More pages than any library has.
constexpr std::size_t kRenameMaxPages = 2000;

// The ids of the owner's live notes, from the owner's index alone: no other
// user's rows and no texts are read.
Task<std::vector<std::int64_t>> live_note_ids(Process& state, NotesOf owner) {
    static const std::string head =
        "SELECT id, updated_at FROM notes FORCE INDEX (idx_notes_user_live) WHERE user_id = ? AND deleted_at IS NULL";
    static const std::string tail = " ORDER BY updated_at, id LIMIT " + std::to_string(kRenameKeys);
    using Key = std::tuple<std::int64_t, db::OptTime>;
    std::vector<std::int64_t> ids;
    std::optional<Key> last;
    for (std::size_t pages = 0; pages < kRenameMaxPages; ++pages) {
        std::vector<Key> got;
        if (!last)
            got = co_await state.pool.fetch_all<Key>(head + tail, owner.user);
        else if (const auto& [id, at] = *last; at)
            got = co_await state.pool.fetch_all<Key>(
                head + " AND (updated_at > ? OR (updated_at = ? AND id > ?))" + tail, owner.user, *at, *at, id);
        else
            got = co_await state.pool.fetch_all<Key>(
                head + " AND ((updated_at IS NULL AND id > ?) OR updated_at IS NOT NULL)" + tail, owner.user, id);
        for (const auto& key : got) ids.push_back(std::get<0>(key));
        if (got.size() < kRenameKeys) break;
        last = got.back();
    }
    // By key, so that the texts are read in the table's order. A note saved
    // during the walk keeps its id, so it is met whatever its new stamp.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    co_return ids;
}

// Rewrites the links to a renamed note in the owner's other notes: their ids
// from the owner's index, then their texts by key, a chunk at a time. Only
// texts that hold the link's bytes come back: the rewrite replaces exact
// text, so a match by the column's case-blind collation (several times
// slower) would find no more to write. Each note is read again under its
// lock, so a save of it in between is not undone.
Task<void> rewrite_links_to_title(Process& state, NotesOf owner, NoteId renamed, const std::string& old_title,
                                  const std::string& new_title) {
    std::vector<std::int64_t> ids;
    try {
        ids = co_await live_note_ids(state, owner);
    } catch (const std::exception&) {
        co_return;
    }
    const std::string pattern = wiki_link_like_pattern(old_title);
    using Linking = std::tuple<std::int64_t, std::optional<std::string>>;
    for (std::size_t i = 0; i < ids.size(); i += kRenameChunk) {
        const std::size_t end = std::min(ids.size(), i + kRenameChunk);
        db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(end));
        params.emplace_back(owner.user);
        params.emplace_back(pattern);
        std::vector<Linking> linking;
        try {
            linking = co_await state.pool.fetch_all<Linking>(
                "SELECT id, content FROM notes FORCE INDEX (PRIMARY) WHERE id IN (" + db::placeholders(end - i) +
                    ") AND user_id = ? AND deleted_at IS NULL AND content LIKE BINARY ? ESCAPE '\\\\' ORDER BY id",
                std::move(params));
        } catch (const std::exception&) {
            break;
        }
        for (const auto& [linked_id, seen] : linking) {
            const std::int64_t id = linked_id;
            if (id == renamed.value || !seen) continue;
            if (rewrite_wiki_links(*seen, old_title, new_title) == *seen) continue;
            NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
                const db::NoteRow* note = notes.find(NoteId{id});
                if (!note || note->deleted_at) co_return;
                std::string before = note->content.value_or("");
                std::string after = rewrite_wiki_links(before, old_title, new_title);
                if (after == before) co_return;
                co_await tx.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?", after, id);
            };
            std::vector<NoteId> one{NoteId{id}};
            try {
                co_await write_notes(state, owner, std::move(one), body);
            } catch (const std::exception&) {
            }
        }
    }
}

Task<db::NoteOut> copy_demo_note(Process& state, CallerId caller, const db::NoteRow& demo, const NoteUpdateIn& in) {
    std::optional<std::string> properties = demo.properties;
    if (in.properties) properties = validate_note_properties(*in.properties);
    std::vector<std::string> names;
    if (auto list = category_list(in)) {
        names = *list;
    } else {
        const std::vector<NoteId> ids{NoteId{demo.id}};
        auto map = co_await load_note_categories_map(state, ids);
        if (auto it = map.find(demo.id); it != map.end())
            for (auto& ref : it->second) names.push_back(ref.name);
        if (names.empty()) names.emplace_back(kDefaultCategory);
    }
    std::string category = names.empty() ? std::string(kDefaultCategory) : names.front();
    std::string content = in.content ? *in.content : demo.content.value_or("");
    NoteInsert note;
    note.title = in.title ? *in.title : demo.title;
    note.content = content;
    note.category = category;
    note.tags = in.tags ? *in.tags : demo.tags.value_or("");
    note.importance = std::clamp(in.importance.value_or(demo.importance), 0, 3);
    note.icon = in.icon ? in.icon : demo.icon;
    note.properties = properties;
    note.source_note_id = NoteId{demo.id};
    const NoteId made = co_await insert_linked_note(state, caller, note, names);
    const std::int64_t new_id = made.value;
    co_await update_note_word_count(state, content, caller, NoteId{new_id});
    auto row = co_await fetch_owned_note(state, caller, NoteId{new_id});
    co_return co_await note_out_with_categories(state, row);
}

}  // namespace

std::string rewrite_wiki_links(std::string_view content, std::string_view old_title, std::string_view new_title) {
    std::string out(content);
    replace_all(out, "[[" + std::string(old_title) + "|", "[[" + std::string(new_title) + "|");
    replace_all(out, "[[" + std::string(old_title) + "]]", "[[" + std::string(new_title) + "]]");
    return out;
}

std::string note_updated_rev(const std::optional<WallTime>& updated_at) {
    return updated_at ? format_datetime(*updated_at) : std::string();
}

boost::json::object note_updated_event(std::string rev) {
    return to_json(NoteUpdatedEvent{std::move(rev)}).as_object();
}

Task<db::NoteOut> save_note_body(Process& state, db::NoteRow row, const NoteUpdateIn& in, NotesOf owner, bool is_owner) {
    const PyValue* new_properties = is_owner && in.properties ? &*in.properties : nullptr;
    check_ebook_content_edit(row, in.content, new_properties);

    std::optional<WallTime> expected;
    if (in.expected_updated_at) {
        expected = parse_datetime_loose(*in.expected_updated_at);
        if (!expected) throw unprocessable("expected_updated_at 时间格式不合法");
        if (!row.updated_at || *row.updated_at != *expected)
            throw conflict("该笔记刚被其他协作者保存，请加载最新内容后再试");
    }

    // The members are worked out once, here (properties may refuse), and
    // applied to the row as it is when locked, so that a save without the
    // check keeps what another save wrote to the members this one leaves alone.
    std::optional<std::optional<std::string>> properties;
    if (is_owner && in.properties) properties = validate_note_properties(*in.properties);
    const std::optional<WallTime> archived_now = now_cst(state.clock);
    std::optional<std::vector<std::string>> names;
    if (is_owner) names = category_list(in);
    auto apply = [&](db::NoteRow& r) {
        if (in.title) r.title = *in.title;
        if (in.content) r.content = *in.content;
        if (in.tags) r.tags = *in.tags;
        if (!is_owner) return;
        if (in.is_pinned) r.is_pinned = *in.is_pinned;
        if (in.importance) r.importance = std::clamp(*in.importance, 0, 3);
        if (in.icon) r.icon = in.icon->empty() ? std::nullopt : in.icon;
        if (in.is_locked) r.is_locked = *in.is_locked;
        if (properties) r.properties = *properties;
        if (in.read_status && (*in.read_status == "" || *in.read_status == "done" || *in.read_status == "later"))
            r.read_status = *in.read_status;
        if (in.process_status &&
            (*in.process_status == "" || *in.process_status == "done" || *in.process_status == "dropped"))
            r.process_status = *in.process_status;
        if (in.archived) r.archived_at = *in.archived ? archived_now : std::nullopt;
        if (in.collect_folder) {
            auto folder = cut_chars(utf8::trim(*in.collect_folder), 64);
            r.collect_folder = folder.empty() ? std::nullopt : std::optional<std::string>(folder);
        }
        if (names) r.category = names->empty() ? std::string(kDefaultCategory) : names->front();
    };

    // The check, the write, the category links and the answer are one step
    // on the locked row: the answer is the note as this save left it, and
    // its stamp names that state alone.
    static const std::string saved_sql =
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id = ? AND deleted_at IS NULL";
    std::string old_title;
    db::NoteRow saved;
    NoteCategoryMap categories;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        const db::NoteRow* locked = notes.find(NoteId{row.id});
        if (!locked) throw not_found("笔记未找到");
        std::optional<db::NoteRow> current = *locked;
        if (expected && (!current->updated_at || *current->updated_at != *expected))
            throw conflict("该笔记刚被其他协作者保存，请加载最新内容后再试");
        // An e-book note read before the turn may have become one since.
        check_ebook_content_edit(*current, in.content, new_properties);
        // The state before this save, kept under the lock: a save beside it
        // finds this version and keeps none of its own within the interval.
        co_await save_note_version(state, tx, *current, in.title, in.content, is_owner ? "edit" : "collab_edit",
                                   false);
        old_title = current->title;
        db::NoteRow& r = *current;
        apply(r);
        db::Params params = db::detail::make_params(r.title, r.content, r.category, r.tags, r.is_pinned, r.importance,
                                                    r.icon, r.is_locked, r.properties, r.read_status,
                                                    r.process_status, r.archived_at, r.collect_folder, r.id);
        co_await tx.execute(
            "UPDATE notes SET title = ?, content = ?, category = ?, tags = ?, is_pinned = ?, importance = ?, "
            "icon = ?, is_locked = ?, properties = ?, read_status = ?, process_status = ?, archived_at = ?, "
            "collect_folder = ?, updated_at = NOW() WHERE id = ?",
            std::move(params));
        if (names) co_await set_note_categories(tx, *names, owner, NoteId{r.id});
        auto written = co_await tx.fetch_optional<db::NoteRow>(saved_sql, r.id);
        if (!written) throw not_found("笔记未找到");
        saved = std::move(*written);
        const std::vector<NoteId> one{NoteId{r.id}};
        categories = co_await load_note_categories_map(tx, one);
    };
    std::vector<NoteId> ids{NoteId{row.id}};
    co_await write_notes(state, owner, std::move(ids), body);

    if (!old_title.empty() && saved.title != old_title)
        co_await rewrite_links_to_title(state, owner, NoteId{saved.id}, old_title, saved.title);
    if (in.content) co_await update_note_word_count(state, *in.content, owner, NoteId{saved.id});

    push_saved_note_to_rooms(*state.collab_hub, NoteId{saved.id}, saved.content.value_or(""));
    broadcast_note_event(*state.collab_hub, NoteId{saved.id}, note_updated_event(note_updated_rev(saved.updated_at)));
    co_return build_note_out(saved, categories, false);
}

Task<db::NoteOut> save_note_edit(Process& state, CallerId caller, NoteId note, NoteUpdateIn in) {
    if (in.title && (in.title->empty() || chars(*in.title) > 200)) throw unprocessable("标题长度需在 1~200 字符之间");
    if (in.content && chars(*in.content) > 300000) throw unprocessable("正文超过 300000 字上限");
    if (in.tags && chars(*in.tags) > 255) throw unprocessable("tags 不能超过 255 字符");
    if (in.icon && chars(*in.icon) > 32) throw unprocessable("icon 不能超过 32 字符");
    check_category_names(in);

    if (auto demo_id = co_await demo_user_id(state); demo_id && *demo_id != caller.value) {
        std::optional<db::NoteRow> demo;
        try {
            demo = co_await fetch_owned_note(state, CallerId{*demo_id}, note);
        } catch (const AppError&) {
            demo.reset();
        }
        if (demo) {
            static const std::string copy_sql =
                "SELECT " + std::string(db::kNoteColumns) +
                " FROM notes WHERE user_id = ? AND source_note_id = ? AND deleted_at IS NULL ORDER BY updated_at "
                "DESC LIMIT 1";
            auto copy = co_await state.pool.fetch_optional<db::NoteRow>(copy_sql, caller, demo->id);
            if (copy) co_return co_await save_note_body(state, std::move(*copy), in, caller, true);
            co_return co_await copy_demo_note(state, caller, *demo, in);
        }
    }

    std::optional<db::NoteRow> own;
    try {
        own = co_await fetch_owned_note(state, caller, note);
    } catch (const AppError& e) {
        if (e.kind() != ErrorKind::NotFound) throw;
    }
    if (own) co_return co_await save_note_body(state, std::move(*own), in, caller, true);
    auto access = co_await check_note_access(state, caller, note, "edit");
    auto row = co_await fetch_note_by_id(state, note);
    co_return co_await save_note_body(state, std::move(row), in, access.owner, false);
}

}  // namespace pagelark::services
