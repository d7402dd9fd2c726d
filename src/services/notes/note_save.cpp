#include "db/sql_text.hpp"
#include "services/notes/note_save.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_access.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"
#include "services/accounts/users.hpp"
#include "state.hpp"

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


Task<db::NoteOut> copy_demo_note(AppState& state, std::int64_t user_id, const db::NoteRow& demo, const NoteUpdateIn& in) {
    std::optional<std::string> properties = demo.properties;
    if (in.properties) properties = validate_note_properties(*in.properties);
    std::vector<std::string> names;
    if (auto list = category_list(in)) {
        names = *list;
    } else {
        std::vector<std::int64_t> ids{demo.id};
        auto map = co_await load_note_categories_map(state, ids);
        if (auto it = map.find(demo.id); it != map.end())
            for (auto& ref : it->second) names.push_back(ref.name);
        if (names.empty()) names.emplace_back(kDefaultCategory);
    }
    std::string category = names.empty() ? std::string(kDefaultCategory) : names.front();
    std::string content = in.content ? *in.content : demo.content.value_or("");
    // Named values: g++ 12 mishandles temporaries inside a co_await expression.
    std::string title = in.title ? *in.title : demo.title;
    std::string tags = in.tags ? *in.tags : demo.tags.value_or("");
    std::int32_t importance = std::clamp(in.importance.value_or(demo.importance), 0, 3);
    std::optional<std::string> icon = in.icon ? in.icon : demo.icon;
    db::Params params = db::detail::make_params(user_id, title, content, category, tags, importance, icon,
                                                properties, demo.id);
    auto r = co_await state.pool.execute(
        "INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, icon, properties, "
        "source_note_id, read_status, origin, process_status, source_status, is_locked, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, ?, '', '', '', '', 0, NOW(), NOW())",
        std::move(params));
    auto new_id = static_cast<std::int64_t>(r.last_insert_id);
    co_await set_note_categories(state, names, user_id, new_id);
    co_await update_note_word_count(state, content, user_id, new_id);
    auto row = co_await fetch_owned_note(state, user_id, new_id);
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

Task<db::NoteOut> save_note_body(AppState& state, db::NoteRow row, const NoteUpdateIn& in, std::int64_t owner_id,
                                 bool is_owner) {
    const PyValue* new_properties = is_owner && in.properties ? &*in.properties : nullptr;
    check_ebook_content_edit(row, in.content, new_properties);

    std::optional<WallTime> expected;
    if (in.expected_updated_at) {
        expected = parse_datetime_loose(*in.expected_updated_at);
        if (!expected) throw unprocessable("expected_updated_at 时间格式不合法");
        if (!row.updated_at || *row.updated_at != *expected)
            throw conflict("该笔记刚被其他协作者保存，请加载最新内容后再试");
    }

    co_await save_note_version(state, row, in.title, in.content, is_owner ? "edit" : "collab_edit", false);

    const std::string old_title = row.title;
    if (in.title) row.title = *in.title;
    if (in.content) row.content = *in.content;
    if (in.tags) row.tags = *in.tags;
    std::optional<std::vector<std::string>> names;
    if (is_owner) {
        if (in.is_pinned) row.is_pinned = *in.is_pinned;
        if (in.importance) row.importance = std::clamp(*in.importance, 0, 3);
        if (in.icon) row.icon = in.icon->empty() ? std::nullopt : in.icon;
        if (in.is_locked) row.is_locked = *in.is_locked;
        if (in.properties) row.properties = validate_note_properties(*in.properties);
        if (in.read_status && (*in.read_status == "" || *in.read_status == "done" || *in.read_status == "later"))
            row.read_status = *in.read_status;
        if (in.process_status &&
            (*in.process_status == "" || *in.process_status == "done" || *in.process_status == "dropped"))
            row.process_status = *in.process_status;
        if (in.archived) row.archived_at = *in.archived ? std::optional<WallTime>(now_cst(state.clock)) : std::nullopt;
        if (in.collect_folder) {
            auto folder = cut_chars(utf8::trim(*in.collect_folder), 64);
            row.collect_folder = folder.empty() ? std::nullopt : std::optional<std::string>(folder);
        }
        names = category_list(in);
        if (names) row.category = names->empty() ? std::string(kDefaultCategory) : names->front();
    }

    // The check above and this write are one step: the row is written only
    // while it still carries the updated_at the client saw, and the new
    // stamp always differs from it, so of two saves from one state one wins.
    std::string sql =
        "UPDATE notes SET title = ?, content = ?, category = ?, tags = ?, is_pinned = ?, importance = ?, icon = ?, "
        "is_locked = ?, properties = ?, read_status = ?, process_status = ?, archived_at = ?, collect_folder = ?, ";
    db::Params params = db::detail::make_params(row.title, row.content, row.category, row.tags, row.is_pinned,
                                                row.importance, row.icon, row.is_locked, row.properties,
                                                row.read_status, row.process_status, row.archived_at,
                                                row.collect_folder);
    if (expected) {
        sql += "updated_at = GREATEST(NOW(), ? + INTERVAL 1 SECOND) WHERE id = ? AND updated_at = ?";
        params.emplace_back(*expected);
        params.emplace_back(row.id);
        params.emplace_back(*expected);
    } else {
        sql += "updated_at = NOW() WHERE id = ?";
        params.emplace_back(row.id);
    }
    // The row and its category links are written together or not at all.
    {
        auto tx = co_await state.pool.begin();
        auto written = co_await tx.execute(sql, std::move(params));
        if (expected && written.rows_affected == 0) throw conflict("该笔记刚被其他协作者保存，请加载最新内容后再试");
        if (names) co_await set_note_categories(tx, *names, owner_id, row.id);
        co_await tx.commit();
    }

    if (!old_title.empty() && row.title != old_title) {
        std::vector<std::tuple<std::int64_t, std::optional<std::string>>> linking;
        try {
            linking = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::optional<std::string>>>(
                "SELECT id, content FROM notes WHERE user_id = ? AND deleted_at IS NULL AND content LIKE ? "
                "ESCAPE '\\\\' AND id != ?",
                owner_id, "%[[" + db::escape_like_pattern(old_title) + "%", row.id);
        } catch (const std::exception&) {
            linking.clear();
        }
        for (auto& [id, text] : linking) {
            std::string before = text.value_or("");
            std::string after = rewrite_wiki_links(before, old_title, row.title);
            if (after == before) continue;
            try {
                co_await state.pool.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?", after, id);
            } catch (const std::exception&) {
            }
        }
    }
    if (in.content) co_await update_note_word_count(state, *in.content, owner_id, row.id);

    auto saved = co_await fetch_note_by_id(state, row.id);
    push_saved_note_to_rooms(state.collab_hub, row.id, saved.content.value_or(""));
    boost::json::object event;
    event["rev"] = note_updated_rev(saved.updated_at);
    event["source"] = "server";
    event["type"] = "note_updated";
    broadcast_note_event(state.collab_hub, row.id, std::move(event));
    co_return co_await note_out_with_categories(state, saved);
}

Task<db::NoteOut> validate_note_edit(AppState& state, std::int64_t user_id, std::int64_t note_id, NoteUpdateIn in) {
    if (in.title && (in.title->empty() || chars(*in.title) > 200)) throw unprocessable("标题长度需在 1~200 字符之间");
    if (in.content && chars(*in.content) > 300000) throw unprocessable("正文超过 300000 字上限");
    if (in.tags && chars(*in.tags) > 255) throw unprocessable("tags 不能超过 255 字符");
    if (in.icon && chars(*in.icon) > 32) throw unprocessable("icon 不能超过 32 字符");
    check_category_names(in);

    if (auto demo_id = co_await demo_user_id(state); demo_id && *demo_id != user_id) {
        std::optional<db::NoteRow> demo;
        try {
            demo = co_await fetch_owned_note(state, *demo_id, note_id);
        } catch (const AppError&) {
            demo.reset();
        }
        if (demo) {
            static const std::string copy_sql =
                "SELECT " + std::string(db::kNoteColumns) +
                " FROM notes WHERE user_id = ? AND source_note_id = ? AND deleted_at IS NULL ORDER BY updated_at "
                "DESC LIMIT 1";
            auto copy = co_await state.pool.fetch_optional<db::NoteRow>(copy_sql, user_id, demo->id);
            if (copy) co_return co_await save_note_body(state, std::move(*copy), in, user_id, true);
            co_return co_await copy_demo_note(state, user_id, *demo, in);
        }
    }

    std::optional<db::NoteRow> own;
    try {
        own = co_await fetch_owned_note(state, user_id, note_id);
    } catch (const AppError& e) {
        if (e.kind() != ErrorKind::NotFound) throw;
    }
    if (own) co_return co_await save_note_body(state, std::move(*own), in, user_id, true);
    auto access = co_await check_note_access(state, user_id, note_id, "edit");
    auto row = co_await fetch_note_by_id(state, note_id);
    co_return co_await save_note_body(state, std::move(row), in, access.owner_id, false);
}

}  // namespace pagelark::services
