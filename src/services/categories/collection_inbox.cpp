#include "services/categories/collection_inbox.hpp"

#include <tuple>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/batch/batch_apply.hpp"
#include "services/batch/batch_running.hpp"
#include "services/notes/note_lookup.hpp"

namespace pagelark::services {
namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxNameChars = 64;

void check_note_ids(const std::vector<std::int64_t>& ids) {
    if (ids.empty() || ids.size() > kCollectionIdCap) throw unprocessable("note_ids 需包含 1~200 个笔记 id");
}

bj::value opt_text(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

BatchUpdatedOut updated_answer(const std::vector<std::pair<std::int64_t, db::OptTime>>& rows) {
    BatchUpdatedOut out;
    out.updated.reserve(rows.size());
    for (const auto& [id, at] : rows) out.updated.push_back({id, db::format_opt_datetime(at)});
    return out;
}

// The batch in one write with its journal, as a running entry with one item
// per requested id, completed in that write (a note whose row is held
// elsewhere is tried again alone first).
Task<BatchUpdatedOut> collections_batch_update(Process& state, CallerId caller, std::string_view op_type,
                                               std::string summary, const std::vector<std::int64_t>& note_ids,
                                               const bj::object& payload, CollectionApply& apply) {
    auto ids = ids_from<NoteId>(note_ids);
    // Of a note listed twice only the later item is settled.
    auto run = SteppedBatch::begin_in_first_group(state, caller, op_type, summary, json::write_sorted(payload), ids,
                                                  true);
    co_await carry_out_batch(state, caller, run, apply, ids);
    co_return updated_answer(apply.stamps());
}

}  // namespace


Task<BatchUpdatedOut> collections_process(Process& state, CallerId caller, BatchProcessInput in) {
    check_note_ids(in.note_ids);
    if (in.category && utf8::char_count(*in.category) > kMaxNameChars)
        throw unprocessable("category 不能超过 64 字符");
    std::string summary = "整理 " + std::to_string(in.note_ids.size()) + " 篇（" +
                          (in.processed ? "标记已整理" : "退回收集箱");
    if (in.category && !in.category->empty()) summary += "，移动到「" + *in.category + "」";
    summary += "）";
    bj::object payload{{"category", opt_text(in.category)}, {"processed", in.processed}};
    std::optional<std::string> category = in.category;
    if (category && category->empty()) category.reset();
    CollectionApply apply(CollectionApply::Processed{in.processed, std::move(category)});
    co_return co_await collections_batch_update(state, caller, "process", std::move(summary), in.note_ids, payload,
                                                apply);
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
    CollectionApply apply(
        CollectionApply::ToFolder{folder.empty() ? std::nullopt : std::optional<std::string>(folder)});
    co_return co_await collections_batch_update(state, caller, "folder", std::move(summary), in.note_ids, payload,
                                                apply);
}

}  // namespace pagelark::services
