#include "services/imports/import_preview.hpp"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "error.hpp"
#include "services/accounts/crypto.hpp"
#include "services/imports/imports_state.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::imports {

namespace {

constexpr std::size_t kMaxDrafts = 3000;

struct PathHash {
    std::size_t operator()(const std::vector<std::string>& p) const noexcept {
        std::size_t h = p.size();
        for (const auto& s : p) h = h * 1'000'003u ^ std::hash<std::string>{}(s);
        return h;
    }
};

}  // namespace

std::filesystem::path import_incoming_dir(const std::filesystem::path& data_dir) {
    return data_dir / "imports" / "incoming";
}

Task<std::string> parse_import_upload(AppState& state, CallerId caller, PreviewUpload up, const Event* gone,
                                      ImportLimits limits) {
    if (up.size > kImportFileMaxBytes) throw bad_request("文件过大（上限 200MB）");
    if (up.size == 0) throw bad_request("文件内容为空");

    // Parsing takes the whole upload in memory: only a few at a time, and a
    // user's second upload waits for the first, so others keep a slot.
    auto& imports = *state.imports;
    auto slot = co_await imports.parses.acquire_for(state.runtime, caller.value, imports.turn_wait, 1, gone);
    if (!slot) refuse_wait(gone, "an import parse", kImportsBusy, kImportsRetrySeconds);

    struct Parsed {
        std::string kind;
        ImportParseResult result;
    };
    auto job = [file = up.file, name = up.filename, source = up.source, limits]() -> Parsed {
        auto read = read_whole_file(file);
        if (!read) throw std::runtime_error("cannot read the spooled upload");
        std::string data = std::move(*read);
        std::string kind = source;
        if (kind != "txt" && kind != "plp" && kind != "enex" && kind != "epub" && kind != "notion" &&
            kind != "markdown") {
            auto detected = detect_upload_kind(name, data, limits);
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
    if (!root.empty())
        for (auto& d : drafts) d.path.insert(d.path.begin(), root);
    if (drafts.size() > kMaxDrafts) {
        warnings.push_back("共 " + std::to_string(drafts.size()) + " 篇，超出单次导入上限 3000 篇，已只保留前 3000 篇");
        drafts.resize(kMaxDrafts);
    }
    if (drafts.empty()) throw bad_request("没有从文件里解析出可导入的笔记");

    auto titles = co_await state.pool.fetch_all<std::string>(
        "SELECT title FROM notes WHERE user_id = ? AND deleted_at IS NULL", caller.value);
    auto names = co_await state.pool.fetch_all<std::string>("SELECT name FROM categories WHERE user_id = ?", caller.value);
    std::unordered_set<std::string> seen(titles.begin(), titles.end());
    std::unordered_set<std::string> category_names(names.begin(), names.end());
    std::int64_t conflicts = 0, truncated = 0;
    for (auto& d : drafts) {
        d.conflict = !seen.insert(d.title).second;
        conflicts += *d.conflict ? 1 : 0;
        truncated += d.truncated ? 1 : 0;
    }
    std::vector<std::vector<std::string>> paths;
    std::unordered_map<std::vector<std::string>, std::int64_t, PathHash> per_path;
    for (const auto& d : drafts) {
        auto [it, fresh] = per_path.emplace(d.path, 0);
        if (fresh) paths.push_back(d.path);
        ++it->second;
    }
    std::string token = random_token_urlsafe();

    ImportValue::Array categories;
    for (const auto& p : paths) {
        bool exists = !p.empty() && !category_names.empty();
        ImportValue::Array path;
        for (const auto& s : p) {
            exists = exists && category_names.contains(s);
            path.emplace_back(s);
        }
        categories.push_back(make_py_object({{"path", ImportValue(std::move(path))}, {"notes", per_path[p]}, {"exists", exists}}));
    }
    ImportValue::Array notes;
    for (std::size_t i = 0; i < drafts.size() && i < 500; ++i) {
        const auto& d = drafts[i];
        ImportValue::Array path;
        for (const auto& s : d.path) path.emplace_back(s);
        notes.push_back(make_py_object({{"title", d.title},
                                        {"path", ImportValue(std::move(path))},
                                        {"tags", d.tags},
                                        {"chars", d.size},
                                        {"conflict", d.conflict.value_or(false)},
                                        {"truncated", d.truncated}}));
    }
    ImportValue::Array shown;
    for (std::size_t i = 0; i < warnings.size() && i < 20; ++i) shown.emplace_back(warnings[i]);
    ImportValue answer = make_py_object({
        {"token", token},
        {"source", parsed.kind},
        {"notes_total", static_cast<std::int64_t>(drafts.size())},
        {"conflict_total", conflicts},
        {"truncated_total", truncated},
        {"categories_total", static_cast<std::int64_t>(paths.size())},
        {"categories", ImportValue(std::move(categories))},
        {"notes", ImportValue(std::move(notes))},
        {"notes_list_truncated", drafts.size() > 500},
        {"warnings", ImportValue(std::move(shown))},
    });
    std::string text = py_json_text(answer, PyJsonStyle::Compact);

    double at = std::max(0.0, std::chrono::duration<double>(state.clock.now_utc().time_since_epoch()).count());
    auto stage = [data_dir = state.config.data_dir, token, kind = parsed.kind, root, name = up.filename,
                  drafts = std::move(drafts), at] {
        ImportValue::Array list;
        list.reserve(drafts.size());
        for (const auto& d : drafts) list.push_back(import_draft_to_value(d));
        ImportValue doc = make_py_object({{"token", token},
                                          {"source", kind},
                                          {"root", root},
                                          {"filename", std::string(first_chars(name, 255))},
                                          {"at", at},
                                          {"drafts", ImportValue(std::move(list))}});
        save_staged_import(data_dir, token, doc, at);
    };
    co_await state.runtime.blocking(std::move(stage));
    co_return text;
}

}  // namespace pagelark::services::imports
