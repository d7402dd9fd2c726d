#include "services/categories/collection_inbox.hpp"

#include <tuple>

#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/batch/batch_apply.hpp"
#include "services/batch/batch_op_table.hpp"
#include "services/batch/batch_running.hpp"
#include "services/notes/note_lookup.hpp"

namespace pagelark::services {
namespace {

constexpr std::size_t kMaxNameChars = 64;

void check_note_ids(const std::vector<std::int64_t>& ids) {
    if (ids.empty() || ids.size() > kCollectionIdCap) throw unprocessable("note_ids 需包含 1~200 个笔记 id");
}

BatchUpdatedOut updated_answer(const std::vector<std::pair<std::int64_t, db::OptTime>>& rows) {
    BatchUpdatedOut out;
    out.updated.reserve(rows.size());
    for (const auto& [id, at] : rows) out.updated.push_back({id, db::format_opt_datetime(at)});
    return out;
}

// The batch in one write with its journal, as a running entry with one item
// per requested id, completed in that write (a note whose row is held
// elsewhere is tried again alone first).
template <BatchPayload P>
Task<BatchUpdatedOut> collections_batch_update(Process& state, CallerId caller, std::string summary,
                                               const P& payload, const std::vector<std::int64_t>& note_ids) {
    const auto ids = ids_from<NoteId>(note_ids);
    auto apply = make_apply(payload);
    // Of a note listed twice only the later item is settled.
    co_await run_batch(state, caller, std::move(summary), payload, *apply, ids,
                       BatchBegin::first_group_last_of_repeats);
    co_return updated_answer(apply->stamps());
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
    // Named, not a temporary: g++ 12 frees a temporary in a co_await's arguments twice.
    const ProcessPayload payload{.category = in.category, .processed = in.processed};
    co_return co_await collections_batch_update(state, caller, std::move(summary), payload, in.note_ids);
}

Task<BatchUpdatedOut> collections_folder(Process& state, CallerId caller, BatchFolderInput in) {
    check_note_ids(in.note_ids);
    if (utf8::char_count(in.folder) > kMaxNameChars) throw unprocessable("folder 不能超过 64 字符");
    std::string folder(utf8::trim(in.folder));
    std::string count = std::to_string(in.note_ids.size());
    std::string summary = folder.empty()
                              ? "归纳 " + count + " 篇到收藏箱文件夹（移出）"
                              : "归纳 " + count + " 篇到收藏箱文件夹「" + std::string(utf8::take_chars(folder, 30)) + "」";
    std::optional<std::string> to;
    if (!folder.empty()) to = folder;
    const FolderPayload payload{.folder = std::move(to)};
    co_return co_await collections_batch_update(state, caller, std::move(summary), payload, in.note_ids);
}

}  // namespace pagelark::services
