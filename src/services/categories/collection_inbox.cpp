#include "services/categories/collection_inbox.hpp"

#include <map>
#include <tuple>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_running.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxBatchIds = 200;
constexpr std::size_t kMaxNameChars = 64;

// id, title, category, process_status, collect_folder
using CollectedNoteRow =
    std::tuple<std::int64_t, std::string, std::optional<std::string>, std::string, std::optional<std::string>>;

void check_note_ids(const std::vector<std::int64_t>& ids) {
    if (ids.empty() || ids.size() > kMaxBatchIds) throw unprocessable("note_ids 需包含 1~200 个笔记 id");
}

bj::value opt_text(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

BatchUpdatedOut updated_answer(const std::vector<std::tuple<std::int64_t, db::OptTime>>& rows) {
    BatchUpdatedOut out;
    out.updated.reserve(rows.size());
    for (const auto& [id, at] : rows) out.updated.push_back({id, db::format_opt_datetime(at)});
    return out;
}

// A batch item's former and new values, as the journal keeps them.
struct FolderValues {
    std::optional<std::string> collect_folder;
};
PAGELARK_RECORD(FolderValues, collect_folder)
struct StatusValues {
    std::string process_status;
};
PAGELARK_RECORD(StatusValues, process_status)
struct CategoryValues {
    std::vector<std::string> categories;
    std::optional<std::string> category;
    std::string process_status;
};
PAGELARK_RECORD(CategoryValues, categories, category, process_status)

template <class Values>
std::string journal_text(const Values& values) {
    return record_text<record_style::sorted>(values);
}

// The whole batch on one transaction; gives the changed note ids.
Task<std::vector<std::int64_t>> run_batch(db::Transaction& tx, CallerId caller, std::string_view op_type,
                                          std::string_view summary, const std::vector<std::int64_t>& note_ids,
                                          const bj::object& payload, bool collected_only) {
    auto run = co_await begin_running_batch(tx, caller, op_type, summary, json::write_sorted(payload),
                                          ids_from<NoteId>(note_ids));

    std::string sql =
        "SELECT id, title, category, process_status, collect_folder FROM notes WHERE user_id = ? AND deleted_at IS "
        "NULL AND id IN (" +
        db::placeholders(note_ids.size()) + ")";
    if (collected_only) sql += " AND origin != ''";
    // The write locked the notes before this transaction's first read, so a
    // plain read gives the values overwritten (a locking read by the user's
    // index would also lock the gaps where other users' notes go in).
    sql += " ORDER BY id";
    auto notes = co_await tx.fetch_all<CollectedNoteRow>(sql, caller, db::Params(note_ids.begin(), note_ids.end()));
    std::map<std::int64_t, const CollectedNoteRow*> by_id;
    for (const auto& n : notes) by_id[std::get<0>(n)] = &n;

    std::map<std::int64_t, bool> refused;
    for (auto id : note_ids) {
        if (by_id.contains(id) || refused[id]) continue;
        refused[id] = true;
        if (auto item = run.item_for(NoteId{id})) co_await settle_item_failed(tx, *item, kNoteUnavailable);
    }

    const bool folder_op = op_type == "folder";
    std::optional<std::pair<std::int64_t, std::string>> category;
    if (const auto* c = payload.if_contains("category"); c && c->is_string() && !c->get_string().empty() &&
                                                         !notes.empty())
        category = co_await ensure_collection_category(tx, caller, std::string_view(c->get_string()));
    std::map<std::int64_t, std::vector<std::string>> former;
    if (category) {
        std::vector<std::int64_t> ids;
        for (const auto& n : notes) ids.push_back(std::get<0>(n));
        using Link = std::tuple<std::int64_t, std::string>;
        auto links = co_await tx.fetch_all<Link>(
            "SELECT nc.note_id, c.name FROM note_categories nc JOIN categories c ON c.id = nc.category_id WHERE "
            "c.user_id = ? AND nc.note_id IN (" +
                db::placeholders(ids.size()) + ") ORDER BY nc.category_id",
            caller, db::Params(ids.begin(), ids.end()));
        for (auto& [note_id, name] : links) former[note_id].push_back(std::move(name));
    }
    const auto* processed = payload.if_contains("processed");
    std::string new_status = processed && processed->is_bool() && processed->get_bool() ? "done" : "";
    std::optional<std::string> new_folder;
    if (const auto* f = payload.if_contains("folder"); f && f->is_string()) new_folder = std::string(f->get_string());

    if (category) {
        // Each link that goes or comes by its key.
        std::vector<NoteId> moved;
        for (const auto& n : notes)
            if (run.item_for(NoteId{std::get<0>(n)})) moved.push_back(NoteId{std::get<0>(n)});
        const std::vector<std::int64_t> target{category->first};
        co_await link_notes_to_categories(tx, moved, target);
    }

    std::vector<std::int64_t> changed;
    for (const auto& [id, title, old_category, old_status, old_folder] : notes) {
        auto item = run.item_for(NoteId{id});
        if (!item) continue;
        std::string old_values, new_values;
        if (folder_op) {
            co_await tx.execute("UPDATE notes SET collect_folder = ?, updated_at = NOW() WHERE id = ?", new_folder, id);
            old_values = journal_text(
                FolderValues{old_folder && !old_folder->empty() ? old_folder : std::optional<std::string>()});
            new_values = journal_text(FolderValues{new_folder});
        } else if (!category) {
            co_await tx.execute("UPDATE notes SET process_status = ?, updated_at = NOW() WHERE id = ?", new_status,
                                id);
            old_values = journal_text(StatusValues{old_status});
            new_values = journal_text(StatusValues{new_status});
        } else {
            co_await tx.execute(
                "UPDATE notes SET process_status = ?, category = ?, updated_at = NOW() WHERE id = ?", new_status,
                category->second, id);
            old_values = journal_text(CategoryValues{former[id], old_category, old_status});
            new_values = journal_text(CategoryValues{{category->second}, category->second, new_status});
        }
        co_await settle_item_success(tx, *item, title, old_values, new_values);
        changed.push_back(id);
    }
    co_await finish_running_batch(tx, run.id);
    co_return changed;
}

Task<BatchUpdatedOut> collections_batch_update(Process& state, CallerId caller, std::string_view op_type,
                                           std::string summary, const std::vector<std::int64_t>& note_ids,
                                           bj::object payload, bool collected_only) {
    // The stamps answered are the ones this batch wrote, read before commit.
    using Stamp = std::tuple<std::int64_t, db::OptTime>;
    std::vector<Stamp> rows;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        rows.clear();
        auto changed = co_await run_batch(tx, caller, op_type, summary, note_ids, payload, collected_only);
        if (changed.empty()) co_return;
        rows = co_await tx.fetch_all<Stamp>(
            "SELECT id, updated_at FROM notes WHERE user_id = ? AND id IN (" + db::placeholders(changed.size()) +
                ") ORDER BY id",
            caller, db::Params(changed.begin(), changed.end()));
    };
    co_await write_notes(state, caller, ids_from<NoteId>(note_ids), body);
    co_return updated_answer(rows);
}

}  // namespace

Task<std::optional<std::pair<std::int64_t, std::string>>> find_category_by_name(db::Executor& tx,
                                                                                CallerId caller,
                                                                                std::string_view name) {
    using Found = std::tuple<std::int64_t, std::string>;
    auto row = co_await tx.fetch_optional<Found>("SELECT id, name FROM categories WHERE user_id = ? AND name = ? LIMIT 1",
                                                 caller, name);
    if (!row) co_return std::nullopt;
    co_return std::pair{std::get<0>(*row), std::move(std::get<1>(*row))};
}

Task<std::pair<std::int64_t, std::string>> ensure_collection_category(db::Executor& tx, CallerId caller,
                                                                      std::string_view name) {
    if (auto found = co_await find_category_by_name(tx, caller, name)) co_return std::move(*found);
    co_await tx.execute(
        "INSERT IGNORE INTO categories (user_id, name, color, is_pinned, kind, created_at) VALUES (?, ?, ?, 0, "
        "'folder', NOW())",
        caller, name, category_color_for(name));
    // A locking read: a row made meanwhile by another transaction, which our
    // insert skipped, is not in this transaction's snapshot.
    using Found = std::tuple<std::int64_t, std::string>;
    auto row = co_await tx.fetch_optional<Found>(
        "SELECT id, name FROM categories WHERE user_id = ? AND name = ? LIMIT 1 LOCK IN SHARE MODE", caller, name);
    if (!row) throw internal_error("分类创建失败");
    co_return std::pair{std::get<0>(*row), std::move(std::get<1>(*row))};
}

Task<BatchUpdatedOut> collections_process(Process& state, CallerId caller, BatchProcessInput in) {
    check_note_ids(in.note_ids);
    if (in.category && utf8::char_count(*in.category) > kMaxNameChars)
        throw unprocessable("category 不能超过 64 字符");
    std::string summary = "整理 " + std::to_string(in.note_ids.size()) + " 篇（" +
                          (in.processed ? "标记已整理" : "退回收集箱");
    if (in.category && !in.category->empty()) summary += "，移动到「" + *in.category + "」";
    summary += "）";
    bj::object payload{{"category", opt_text(in.category)}, {"processed", in.processed}};
    co_return co_await collections_batch_update(state, caller, "process", std::move(summary), in.note_ids,
                                                std::move(payload), false);
}

Task<BatchUpdatedOut> collections_folder(Process& state, CallerId caller, BatchFolderInput in) {
    check_note_ids(in.note_ids);
    if (utf8::char_count(in.folder) > kMaxNameChars) throw unprocessable("folder 不能超过 64 字符");
    std::string folder(utf8::trim(in.folder));
    std::string count = std::to_string(in.note_ids.size());
    std::string summary = folder.empty()
                              ? "归纳 " + count + " 篇到收藏箱文件夹（移出）"
                              : "归纳 " + count + " 篇到收藏箱文件夹「" + std::string(utf8::take_chars(folder, 30)) + "」";
    bj::object payload{{"folder", folder.empty() ? bj::value(nullptr) : bj::value(folder)}};
    co_return co_await collections_batch_update(state, caller, "folder", std::move(summary), in.note_ids,
                                                std::move(payload), true);
}

}  // namespace pagelark::services
