/*
 * Takes an uploaded file from disk to a preview the user can confirm. After the size checks and a
 * wait for a parse slot, reading and parsing run as a blocking job, away from the coroutine. The
 * drafts are then placed under the chosen root, capped, and compared with the user's notes and
 * categories. The answer is filled from them before they are moved into a second blocking job that
 * stores them under a fresh token.
 */
#include "services/imports/import_preview.hpp"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/record_writer.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/imports/imports_state.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::imports {

namespace {

// The warning text names 3000 literally and must change along with this value.
constexpr std::size_t kMaxDrafts = 3000;

struct PathHash {
    std::size_t operator()(const std::vector<std::string>& p) const noexcept {
        std::size_t h = p.size();
        // Mixes the hash so far before each segment is added, so the order of folders counts: a/b
        // and b/a are different paths.
        for (const auto& s : p) h = h * 1'000'003u ^ std::hash<std::string>{}(s);
        return h;
    }
};

}  // namespace

std::filesystem::path import_incoming_dir(const std::filesystem::path& data_dir) {
    return data_dir / "imports" / "incoming";
}

namespace {

// The staged document: the drafts in their stored form.
struct StagedImportDoc {
    // The stage job fills this struct by position, so the order of the fields matters there.
    std::string token;
    std::string source;
    std::string root;
    std::string filename;
    double at = 0;
    std::vector<ImportValue> drafts;
};
PAGELARK_RECORD(StagedImportDoc, token, source, root, filename, at, drafts)

}  // namespace

Task<ImportPreview> parse_import_upload(AppState& state, CallerId caller, PreviewUpload up, const Event* gone,
                                        ImportLimits limits) {
    // The size is known from spooling, so bad uploads are refused before they take a slot.
    if (up.size > kImportFileMaxBytes) throw bad_request("文件过大（上限 200MB）");
    if (up.size == 0) throw bad_request("文件内容为空");

    // Parsing takes the whole upload in memory: only a few at a time, and a
    // user's second upload waits for the first, so others keep a slot.
    auto& imports = *state.imports;
    // Held in a local until the coroutine ends, so the slot covers the database queries and the
    // staging as well as the parse.
    auto slot = co_await imports.parses.acquire_for(state.runtime, caller.value, imports.turn_wait, 1, gone);
    if (!slot) refuse_wait(gone, "an import parse", kImportsBusy, kImportsRetrySeconds);

    struct Parsed {
        std::string kind;
        ImportParseResult result;
    };
    // Captures by value, so the job does not depend on locals of the coroutine.
    auto job = [file = up.file, name = up.filename, source = up.source, limits]() -> Parsed {
        auto read = read_whole_file(file);
        if (!read) throw std::runtime_error("cannot read the spooled upload");
        std::string data = std::move(*read);
        std::string kind = source;
        // An unlisted source, "auto" among them, is replaced by what detection finds; a listed one
        // is taken as given.
        if (kind != "txt" && kind != "plp" && kind != "enex" && kind != "epub" && kind != "notion" &&
            kind != "markdown") {
            auto detected = detect_upload_kind(name, data, limits);
            // The second alternative is a message for the user. It travels in the result and
            // becomes a bad request after the job, while an unreadable spool file throws.
            if (detected.index() == 1) return Parsed{"", std::get<1>(detected)};
            kind = std::get<0>(detected);
        }
        auto result = parse_import_source(kind, data, name, limits);
        return Parsed{kind, std::move(result)};
    };
    Parsed parsed = co_await state.runtime.blocking(std::move(job));
    if (auto* message = std::get_if<std::string>(&parsed.result)) throw bad_request(*message);
    auto outcome = std::get<ImportParseOutcome>(std::move(parsed.result));
    auto& drafts = outcome.drafts;
    auto& warnings = outcome.warnings;
    if (parsed.kind == "plp")
        warnings.emplace_back(
            "检测到 Pagelark 全量导出包：此处按笔记导入；完整恢复（含设置与回收站）请到「备份」页使用恢复通道");
    std::string root(first_chars(trim_import(up.root_category), 64));
    // The root becomes the outermost folder of each draft, so it must be added before the paths
    // are counted.
    if (!root.empty())
        for (auto& d : drafts) d.path.insert(d.path.begin(), root);
    if (drafts.size() > kMaxDrafts) {
        warnings.push_back("共 " + std::to_string(drafts.size()) + " 篇，超出单次导入上限 3000 篇，已只保留前 3000 篇");
        drafts.resize(kMaxDrafts);
    }
    // Tested after parsing, as a readable file may still hold no notes.
    if (drafts.empty()) throw bad_request("没有从文件里解析出可导入的笔记");

    // Notes in the trash are left out and cause no conflict.
    auto titles = co_await state.pool.fetch_all<std::string>(
        "SELECT title FROM notes WHERE user_id = ? AND deleted_at IS NULL", caller);
    auto names = co_await state.pool.fetch_all<std::string>("SELECT name FROM categories WHERE user_id = ?", caller);
    std::unordered_set<std::string> seen(titles.begin(), titles.end());
    std::unordered_set<std::string> category_names(names.begin(), names.end());
    std::int64_t conflicts = 0, truncated = 0;
    for (auto& d : drafts) {
        // The set starts with the user's titles and grows with the drafts, so a repeat within the
        // upload also conflicts: with two drafts "A" and no such note, the first is free and the
        // second is marked.
        d.conflict = !seen.insert(d.title).second;
        conflicts += *d.conflict ? 1 : 0;
        truncated += d.truncated ? 1 : 0;
    }
    // Keeps the paths in order of first appearance, which the unordered map beside it would lose.
    std::vector<std::vector<std::string>> paths;
    std::unordered_map<std::vector<std::string>, std::int64_t, PathHash> per_path;
    for (const auto& d : drafts) {
        auto [it, fresh] = per_path.emplace(d.path, 0);
        if (fresh) paths.push_back(d.path);
        ++it->second;
    }
    std::string token = random_token_urlsafe();

    ImportPreview answer;
    answer.token = token;
    answer.source = parsed.kind;
    answer.notes_total = static_cast<std::int64_t>(drafts.size());
    answer.conflict_total = conflicts;
    answer.truncated_total = truncated;
    answer.categories_total = static_cast<std::int64_t>(paths.size());
    for (const auto& p : paths) {
        // True when every segment is the name of some category of the user; nesting is not
        // compared. The empty path never counts as existing.
        bool exists = !p.empty() && !category_names.empty();
        for (const auto& s : p) exists = exists && category_names.contains(s);
        answer.categories.push_back({p, per_path[p], exists});
    }
    for (std::size_t i = 0; i < drafts.size() && i < 500; ++i) {
        const auto& d = drafts[i];
        answer.notes.push_back({d.title, d.path, d.tags, d.size, d.conflict.value_or(false), d.truncated});
    }
    answer.notes_list_truncated = drafts.size() > 500;
    for (std::size_t i = 0; i < warnings.size() && i < 20; ++i) answer.warnings.push_back(warnings[i]);

    // Seconds since the epoch, not below zero; the same value goes into the document and to the
    // save call.
    double at = std::max(0.0, std::chrono::duration<double>(state.clock.now_utc().time_since_epoch()).count());
    // Moves the drafts away, so everything the answer needs from them must be read before this
    // point.
    auto stage = [data_dir = state.config.paths->data_dir, token, kind = parsed.kind, root, name = up.filename,
                  drafts = std::move(drafts), at] {
        StagedImportDoc doc{token, kind, root, std::string(first_chars(name, 255)), at, {}};
        doc.drafts.reserve(drafts.size());
        for (const auto& d : drafts) doc.drafts.push_back(import_draft_to_value(d));
        save_staged_import_text(data_dir, token, record_text<record_style::py_spaced>(doc), at);
    };
    // Awaited before the answer returns, so the client gets the token only once the staging job
    // has finished.
    co_await state.runtime.blocking(std::move(stage));
    co_return answer;
}

}  // namespace pagelark::services::imports
