/*
 * Works out how much of the server's data the existing backups could bring back, and words it as
 * coverage items and problems. build_backup_coverage_report takes the latest package and its
 * restore chain, collects the file names held in that chain, and has them compared with the files
 * on disk, folder by folder. Asset files are compared with the records of the asset index instead.
 * Each item starts from a row of the fixed source table and has its measured fields added to it.
 * No result is kept between calls, so a report costs a full walk of the folders.
 */
#include "services/server_backup/coverage.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "config.hpp"
#include "core/py_format.hpp"
#include "core/utf8.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/packages.hpp"

namespace pagelark::services::server_backup {

namespace {

// The fixed texts of one source. `toggle` names the environment setting that switches the source;
// when it is null, the item has no such member.
struct SourceRow {
    const char* key;
    const char* label;
    const char* path;
    const char* category;
    const char* policy;
    const char* toggle;
    const char* note;
};

// Rows are found by `key`, so their order does not matter. The keys must match the ones used by
// the functions below, and "skip" must stay because unknown keys fall back to it.
constexpr SourceRow kSources[] = {
    {"db", "数据库", "MySQL：notebook 库 + brindle 库", "database", "required", nullptr,
     "每次备份整库逻辑导出（ridizizo.sql / brindle.sql）；brindle 失败不阻塞主备份"},
    {"mysql-data", "MySQL 物理数据目录", "容器挂载的宿主机目录", "skip", "skip", nullptr,
     "逻辑导出（ridizizo.sql）已能完整重建，不必拷数据文件；想做冷备份可在停容器时整目录拷贝"},
    {"repo", "代码仓库", "git 远端（本机 Gitea :3000）", "asset", "optional", nullptr,
     "与服务器同机，整机灾难时一起丢：定期 gitea dump 或推送到外部托管，也可把 Gitea 数据目录加进 "
     "BACKUP_ASSETS——不在本工具的自动范围内，要你自己动手"},
    {"attachment_trash", "附件可恢复区", "attachment_trash/", "user", "default", "BACKUP_INCLUDE_TRASH",
     "用户删除的附件 30 天内可还原；不备则整库回滚后「可恢复区」里的文件找不回来"},
    {"extra", "自定义目录", "BACKUP_EXTRA_DIRS", "user", "optional", nullptr,
     "同机 Brindle 的上传图片默认自动纳入（BACKUP_INCLUDE_BRINDLE=0 关闭）；BACKUP_EXTRA_DIRS "
     "可再追加别的目录（分号分隔），按同一套增量规则打包"},
    {"assets", "可再生资源", "backend/app/data/audio、frontend/plugin-dist", "asset", "default", nullptr,
     "离线发音包（11 个 .bin，不含按需生成的缓存目录）、插件构建产物：不在 git 里、重做代价高，进了去重资产库（变了才拷）"},
    {"skip", "临时与可再生状态", ".upload_sessions/ imports/ bookstore_jobs/ backups/ tts-cache/ 日志", "skip", "skip",
     nullptr, "分片上传、导入暂存、下载任务等运行时状态，丢了自动重建"},
    {"ebooks", "电子书", "ebooks/", "user", "required", nullptr, "用户上传的 EPUB / PDF 等书档，与图片同一套增量规则"},
    {"uploads", "图片与附件", "uploads/", "user", "required", nullptr,
     "笔记配图、头像、录音、3D 模型、笔记附件——每日只打包上次扫描后变更的文件，每周一全量"},
    {"config", "配置与密钥", ".env、backend/ssl/", "config", "local", nullptr,
     "单独存为配置快照（backups/config/），不进数据包、不出本机；外接盘副本需 BACKUP_USB_INCLUDE_ENV=1 才带"},
    {"release", "安装包与发版归档", "BuildExe/dist、BuildExe/archive", "asset", "optional", nullptr,
     "体积大且可由源码重新构建，默认不备；需要时用 BACKUP_ASSETS 追加"},
};

// Accepts a whole decimal float, or inf, infinity and nan in any letter case. It guards strtod,
// which would also take hexadecimal and leading blanks and would stop quietly at trailing text.
// ".5" and "5." pass; "0x10", "1.5abc", "1e" and "." do not.
bool is_decimal_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string rest = utf8::to_lower_ascii(s.substr(i));
    if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    std::size_t digits = 0;
    while (digit(i)) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == s.size();
}

// Text beyond the range of a double, such as "1e999", becomes infinity, not none.
std::optional<double> text_number(const std::string& s) {
    if (!is_decimal_float(s)) return std::nullopt;
    return std::strtod(s.c_str(), nullptr);
}

std::string base_name(std::string_view rel) {
    auto slash = rel.rfind('/');
    return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Device and inode together identify a folder, whatever path or link leads to it.
struct DirId {
    dev_t dev;
    ino_t ino;
};

// Appends the regular files below `dir` to `out`, in the order the system lists them. `inside`
// holds the folders from the root down to this one. A link back to one of them is not followed,
// which ends loops, while a folder reachable by two separate paths is listed under both. Folders
// and entries that cannot be read are left out without an error.
void walk(const fs::path& dir, const std::string& rel_prefix, std::vector<DirId>& inside, std::vector<SourceFile>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        fs::path p = dir / e->d_name;
        struct stat st {};
        // stat follows links, so a linked file or folder counts like a real one and a dead link is
        // skipped.
        if (::stat(p.c_str(), &st) != 0) continue;
        // `rel` has invalid bytes replaced, for comparison with names from packages; `p` keeps the
        // raw bytes so that the file can still be opened.
        std::string rel = rel_prefix + utf8::lossy(name);
        if (S_ISDIR(st.st_mode)) {
            bool loop = std::any_of(inside.begin(), inside.end(),
                                    [&](const DirId& a) { return a.dev == st.st_dev && a.ino == st.st_ino; });
            if (loop) continue;
            // The push and pop must enclose the recursive call exactly. An entry left behind would
            // make a later sibling link to that folder look like a loop.
            inside.push_back({st.st_dev, st.st_ino});
            walk(p, rel + "/", inside, out);
            inside.pop_back();
        } else if (S_ISREG(st.st_mode)) {
            out.push_back({std::move(p), std::move(rel)});
        }
    }
    ::closedir(d);
}

// Modification time as Unix seconds at 100 ns, or none before 1970.
std::optional<double> mtime_secs(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // The integer division drops what is below 100 ns: 123456789 ns count as 1234567 ticks.
    double ticks = static_cast<double>(st.st_mtim.tv_sec) * 1e7 + static_cast<double>(st.st_mtim.tv_nsec / 100);
    return ticks / 1e7;
}

// Only entries with a label are taken: "pics=/srv/p;/srv/q" gives the one entry "pics".
std::vector<std::pair<std::string, fs::path>> labelled_env_dirs(const char* name) {
    std::vector<std::pair<std::string, fs::path>> out;
    const char* v = std::getenv(name);
    if (!v || !utf8::is_valid(v)) return out;
    for (auto& d : parse_labelled_dirs(v, false)) out.emplace_back(d.key, fs::path(d.path));
    return out;
}

// Half-way cases (within one ulp of 1.0) go to the even neighbour.
double round_tenths_of_hours(double seconds) {
    // Works in tenths of an hour. 4500 s are 12.5 tenths, whose floor 12 is even, so the result is
    // 1.2, where std::round would give 1.3. 6300 s are 17.5 tenths, whose floor 17 is odd, so the
    // result is 1.8.
    double x = seconds / 3600.0 * 10.0;
    double fl = std::floor(x);
    double n;
    if (std::fabs(x - fl - 0.5) <= 2.220446049250313e-16)
        n = std::fmod(fl, 2.0) == 0.0 ? fl : fl + 1.0;
    else
        n = std::round(x);
    return n / 10.0;
}

}  // namespace

// Lets a stored number be compared whether it was written as a number, as text or as true/false.
// Kinds without a case here give none. A large integer may lose its last digits in the double.
std::optional<double> py_value_as_number(const PyValue& value) {
    switch (value.kind()) {
        case PyValue::Kind::Bool: return value.as_bool() ? 1.0 : 0.0;
        case PyValue::Kind::Int: return static_cast<double>(value.as_int());
        case PyValue::Kind::Float: return value.as_float();
        case PyValue::Kind::Big: return text_number(value.as_big());
        case PyValue::Kind::Str: return text_number(value.as_str());
        default: return std::nullopt;
    }
}

// Builds an item from the table row for `key`, with the members of `extra` laid over it. An extra
// with an existing name replaces that value in its place; a new one is appended in the order
// given.
PyValue describe_backup_source(std::string_view key, std::vector<std::pair<std::string, PyValue>> extra) {
    const SourceRow* row = nullptr;
    for (const auto& r : kSources)
        if (key == r.key) row = &r;
    // An unknown key uses the "skip" row, and the item then carries the key "skip" as well. This
    // keeps `row` from being null below.
    if (!row)
        for (const auto& r : kSources)
            if (std::string_view(r.key) == "skip") row = &r;
    PyValue::Object obj{{"key", row->key}, {"label", row->label}, {"path", row->path},
                        {"category", row->category}, {"policy", row->policy}};
    if (row->toggle) obj.emplace_back("toggle", row->toggle);
    obj.emplace_back("note", row->note);
    for (auto& [name, value] : extra) {
        auto it = std::find_if(obj.begin(), obj.end(), [&name = name](const auto& m) { return m.first == name; });
        if (it != obj.end())
            it->second = std::move(value);
        else
            obj.emplace_back(std::move(name), std::move(value));
    }
    return PyValue(std::move(obj));
}

// Gives an empty list when the folder is missing or is not a folder. Sorting by `rel` makes the
// result independent of the order in which the system lists the entries.
std::vector<SourceFile> list_backup_source_files(const fs::path& dir) {
    std::vector<SourceFile> out;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    // The walk starts with the root itself on the list, so a link back to the root is caught too.
    std::vector<DirId> inside{{st.st_dev, st.st_ino}};
    walk(dir, "", inside, out);
    std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
    // Names ending in .part or .tmp do not count as source files, so they are reported neither as
    // covered nor as missing.
    std::erase_if(out, [](const SourceFile& f) { return f.rel.ends_with(".part") || f.rel.ends_with(".tmp"); });
    return out;
}

// Groups the names of the whole chain by their top folder: "uploads/a/b.png" adds "a/b.png" under
// "uploads". The sets count a file once even when several packages hold it. Without a chain the
// map is empty, and no file counts as covered.
ChainFiles collect_chain_files(const std::optional<std::vector<fs::path>>& chain) {
    ChainFiles map;
    if (!chain) return map;
    for (const auto& package : *chain) {
        std::vector<std::string> names;
        for (auto& [name, value] : read_files_index(package)) names.push_back(std::move(name));
        // The archive's own listing is used only when the package's files index gives no names.
        if (names.empty()) names = list_zip_file_names(package);
        for (const auto& name : names) {
            auto slash = name.find('/');
            // Names at the top level of a package belong to no source folder.
            if (slash == std::string::npos) continue;
            std::string top = name.substr(0, slash);
            if (top.ends_with(".sql")) continue;
            map[top].insert(name.substr(slash + 1));
        }
    }
    return map;
}

// Puts each file on disk into the first class that fits: in the chain is covered, changed after
// `cutoff` is pending, absent from the latest package's list is pending and moved, and the rest is
// uncovered. The main folders get an item each, while the extra folders share one.
FolderCoverage measure_source_folders(const Config& config, const ChainFiles& chain_files, bool has_chain,
                                      const std::optional<fs::path>& latest, double cutoff) {
    // Counts bare file names over all top folders, so a file that went from one folder to another
    // can still be recognised by its name.
    std::map<std::string, std::int64_t> base_counts;
    for (const auto& [top, rests] : chain_files)
        for (const auto& r : rests) ++base_counts[base_name(r)];

    // Tells "no usable list" from "a list without this file". When it is false the moved test is
    // skipped, and an old file outside the chain is uncovered at once.
    bool snapshot_ok = false;
    std::map<std::string, std::set<std::string>> present;
    if (latest) {
        if (auto snap = read_zip_json_entry(*latest, "files-present.json"); snap && snap->is_obj()) {
            snapshot_ok = true;
            for (const auto& [k, v] : snap->as_obj()) {
                const auto* arr = v.if_arr();
                if (!arr) continue;
                std::set<std::string> s;
                for (const auto& e : *arr)
                    if (const auto* t = e.if_str()) s.insert(*t);
                present[k] = std::move(s);
            }
        }
    }

    // Each key must equal the top folder name used inside the packages, because the chain and the
    // list of present files are both looked up by it.
    std::vector<std::pair<std::string, fs::path>> sources{{"uploads", config.paths->data_dir / "uploads"},
                                                          {"ebooks", config.paths->data_dir / "ebooks"}};
    if (env_string_or("BACKUP_INCLUDE_TRASH", "1") != "0")
        sources.emplace_back("attachment_trash", config.paths->data_dir / "attachment_trash");
    // Marks the border between the main folders, added above, and the extra ones, added below. A
    // new main folder must be added before this line.
    std::size_t main_count = sources.size();
    for (auto& [k, p] : labelled_env_dirs("BACKUP_EXTRA_DIRS")) sources.emplace_back("extra-" + k, p);
    // A repository folder without a distinct parent has no sibling to look for.
    if (env_string_or("BACKUP_INCLUDE_BRINDLE", "1") != "0" && config.paths->repo_root.has_parent_path() &&
        config.paths->repo_root.parent_path() != config.paths->repo_root) {
        fs::path sibling = config.paths->repo_root.parent_path() / kSiblingToolDir / "backend" / "uploads";
        // The sibling is listed only when it exists. A folder from the setting stays in the list
        // even when missing, and then shows 0 files.
        if (stat_is_dir(sibling)) sources.emplace_back("extra-brindle-uploads", sibling);
    }

    FolderCoverage out;
    struct ExtraTally {
        std::string key;
        std::int64_t files, uncovered;
    };
    std::vector<ExtraTally> extras;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& [key, dir] = sources[i];
        bool is_main = i < main_count;
        auto cit = chain_files.find(key);
        const std::set<std::string>* chain_set = cit == chain_files.end() ? nullptr : &cit->second;
        auto pit = present.find(key);
        const std::set<std::string>* present_set = pit == present.end() ? nullptr : &pit->second;
        std::int64_t files = 0, uncovered = 0, pending = 0, moved = 0;
        PyValue::Array sample;
        for (const auto& f : list_backup_source_files(dir)) {
            ++files;
            if (chain_set && chain_set->contains(f.rel)) continue;
            struct stat st {};
            if (::stat(f.path.c_str(), &st) == 0) {
                auto m = mtime_secs(st);
                // Tested before the moved case, so a new file is plainly pending even though the
                // latest list lacks it. A file without a usable time goes on to the next tests.
                if (m && *m > cutoff) {
                    ++pending;
                    continue;
                }
            }
            // An old modification time on a file that the latest package did not see is typical of
            // a move or rename, which keeps the time.
            if (snapshot_ok && !(present_set && present_set->contains(f.rel))) {
                ++pending;
                ++moved;
                continue;
            }
            ++uncovered;
            if (is_main) {
                // Counted for the main folders only, as is `uncovered_total`, so that the report
                // can give one as a part of the other.
                auto bc = base_counts.find(base_name(f.rel));
                if (bc != base_counts.end() && bc->second >= 1) ++out.suspected_moves;
            }
            // The list is sorted, so these are the first five uncovered names in order.
            if (sample.size() < 5) sample.emplace_back(f.rel);
        }
        if (!is_main) {
            extras.push_back({key, files, uncovered});
            continue;
        }
        // Covered is what remains. Of 10 files with 6 in the chain, 2 recently changed, 1 moved
        // and 1 uncovered, `pending` is 3 and the result is 10 - 1 - 3 = 6.
        std::int64_t covered = files - uncovered - pending;
        std::string detail = "磁盘 " + std::to_string(files) + " 个文件，最新恢复链覆盖 " + std::to_string(covered) + " 个";
        if (pending > 0) detail += "，" + std::to_string(pending) + " 个待下次备份";
        if (moved > 0) detail += "（含疑似移动/改名 " + std::to_string(moved) + " 个）";
        if (uncovered > 0) detail += "，" + std::to_string(uncovered) + " 个不在任何一份备份里";
        // `ok` asks for a chain as well, because an empty folder has nothing uncovered even when
        // no restore is possible.
        out.main_items.push_back(describe_backup_source(
            key, {{"included", true},
                  {"ok", uncovered == 0 && has_chain},
                  {"files", files},
                  {"covered", covered},
                  {"uncovered", uncovered},
                  {"pending", pending},
                  {"moved", moved},
                  {"uncovered_sample", PyValue(std::move(sample))},
                  {"detail", detail}}));
        out.uncovered_total += uncovered;
    }

    std::string detail;
    bool ok = true;
    for (const auto& e : extras) {
        if (!detail.empty()) detail += "；";
        // Drops the 6 characters of "extra-", which the keys of the extra folders start with:
        // "extra-photos" is shown as "photos".
        detail += e.key.substr(6) + "：" + std::to_string(e.files) + " 个文件";
        if (e.uncovered > 0) {
            detail += "，" + std::to_string(e.uncovered) + " 个不在任何一份备份里";
            ok = false;
        }
    }
    // With no extra folder `ok` stays true, so leaving the setting empty does not look like a
    // failure.
    if (extras.empty()) detail = "未配置";
    out.extra_item = describe_backup_source("extra", {{"included", !extras.empty()}, {"ok", ok}, {"detail", detail}});
    return out;
}

// Counts the asset files whose content is not known to match the index. A missing or unreadable
// index makes every listed file pending.
AssetCheck check_asset_store(const Config& config, const fs::path& backups, const PyValue& state) {
    struct AssetSource {
        std::string name;
        fs::path dir;
    };
    std::vector<AssetSource> sources;
    if (env_string_or("BACKUP_DEFAULT_ASSETS", "1") != "0") {
        sources.push_back({"tts-packs", config.paths->repo_root / "backend" / "app" / "data" / "audio"});
        sources.push_back({"plugins", config.paths->repo_root / "frontend" / "plugin-dist"});
    }
    for (auto& [k, p] : labelled_env_dirs("BACKUP_ASSETS")) sources.push_back({k, p});

    PyValue index = read_json_file_or(backups / "assets-index.json", PyValue::object());
    std::int64_t pending = 0;
    for (const auto& src : sources) {
        const PyValue* records = nullptr;
        if (const PyValue* s = index.find(src.name); s && s->is_obj()) records = s->find("files");
        for (const auto& f : list_backup_source_files(src.dir)) {
            // These cache folders are left out for this one source only; in other sources the same
            // names count.
            if (src.name == "tts-packs" && (f.rel.starts_with("cache/") || f.rel.starts_with("tts-cache/"))) continue;
            const PyValue* rec = records ? records->find(f.rel) : nullptr;
            struct stat st {};
            // A file that went away or became unreadable since the listing counts as pending.
            if (::stat(f.path.c_str(), &st) != 0) {
                ++pending;
                continue;
            }
            double size = static_cast<double>(st.st_size);
            // Times before 1970 count as 0. Present-day nanosecond counts exceed the 53 bits of a
            // double, so the comparison below is only as fine as its rounding, 256 ns near 1.7e18.
            double ns = 0;
            if (st.st_mtim.tv_sec >= 0)
                ns = static_cast<double>(st.st_mtim.tv_sec) * 1e9 + static_cast<double>(st.st_mtim.tv_nsec);
            // Goes from cheap to costly: another size means changed, the same size and time mean
            // unchanged, and only the same size with another time has the file hashed. A file that
            // was merely touched thus costs a full read but is not reported.
            bool unchanged = false;
            if (rec && rec->is_obj()) {
                auto rs = py_value_as_number(rec->find("size") ? *rec->find("size") : PyValue());
                if (rs && *rs == size) {
                    auto rt = py_value_as_number(rec->find("mtime_ns") ? *rec->find("mtime_ns") : PyValue());
                    if (rt && *rt == ns) {
                        unchanged = true;
                    } else if (const PyValue* h = rec->find("sha256"); h && h->is_str()) {
                        auto hex = sha256_file_hex(f.path);
                        // A file that cannot be hashed gives no value and counts as changed.
                        unchanged = hex && *hex == h->as_str();
                    }
                }
            }
            if (!unchanged) ++pending;
        }
    }

    const PyValue* assets = state.find("assets");
    // Nothing pending is not enough for `ok`, since empty source folders would satisfy that too.
    // The state must also hold a non-empty record of the asset store.
    bool assets_present = assets && assets->is_obj() && !assets->as_obj().empty();
    std::optional<double> stored;
    if (assets_present)
        if (const PyValue* sb = assets->find("stored_bytes")) stored = py_value_as_number(*sb);
    std::string detail = sources.empty() ? std::string("未配置资产源")
                                         : std::to_string(sources.size()) + " 个源，已存 " + format_byte_size(stored);
    if (pending > 0) detail += "，" + std::to_string(pending) + " 个文件有变化待同步";
    AssetCheck out;
    out.pending = pending;
    out.item = describe_backup_source(
        "assets", {{"included", !sources.empty()}, {"ok", assets_present && pending == 0}, {"detail", detail}});
    return out;
}

BackupCoverageReport build_backup_coverage_report(Process& app, const fs::path& backups, const std::vector<PyValue>& packages) {
    const Config& config = app.config;
    auto listed = list_backup_packages(backups);
    std::optional<fs::path> latest;
    std::optional<std::vector<fs::path>> chain;
    if (!listed.empty()) {
        // Takes the first listed package as the latest, so the listing must begin with the newest
        // one.
        latest = listed.front();
        // The chain can stay empty although a package exists. The report then still names the
        // package, but no folder is `ok`.
        chain = resolve_backup_chain(backups, *latest);
    }
    ChainFiles chain_files = collect_chain_files(chain);

    const auto orphans = static_cast<std::int64_t>(summarize_backup_chains(backups).orphans.size());
    PyValue info = latest ? read_backup_package_info(*latest, packages) : PyValue();
    PyValue state = read_backup_state(backups);

    // Stays empty when the package has no creation time that can be read. The age is then left out
    // of the text, and the cutoff below changes its meaning.
    std::optional<double> t;
    const PyValue* created = info.find("created_at");
    if (created && created->is_str()) t = text_to_epoch_secs(created->as_str());

    std::vector<PyValue> items;
    std::vector<std::string> problems;
    std::string when = "—";
    // "—" stands for no package at all, "None" for a package without a creation time.
    if (latest) when = created ? py_value_to_str(*created) : std::string("None");
    std::string db_detail = "最近备份 " + when;
    if (t) {
        // The age comes from the application's clock, not from the system time directly. A package
        // made 5400 s ago is shown as 1.5 hours old.
        double now = std::chrono::duration<double>(app.clock.now_utc().time_since_epoch()).count();
        db_detail += "（" + format_float_py_repr(round_tenths_of_hours(now - *t)) + " 小时前）";
    }
    if (orphans > 0) db_detail += "；" + std::to_string(orphans) + " 份增量包缺全量底座";
    items.push_back(describe_backup_source(
        "db", {{"included", true}, {"ok", latest.has_value() && orphans == 0}, {"detail", db_detail}}));
    if (!latest) problems.emplace_back("还没有任何备份");
    if (orphans > 0) problems.emplace_back(std::to_string(orphans) + " 份数据包缺全量底座，无法恢复");

    // Files changed up to 120 s before the recorded time still count as pending: a package time of
    // 1000000 gives 999880. Without a time the cutoff is -120, so a file outside the chain with a
    // time from 1970 on is pending, not uncovered.
    double cutoff = (t ? *t : 0.0) - 120.0;
    FolderCoverage folders = measure_source_folders(config, chain_files, chain.has_value(), latest, cutoff);
    for (auto& item : folders.main_items) items.push_back(std::move(item));
    items.push_back(std::move(folders.extra_item));

    // The configuration snapshot: present and made from the current .env.
    fs::path env_file = config.paths->repo_root / ".env";
    fs::path snapshot = backups / "config" / ".env";
    std::optional<std::string> recorded;
    if (const PyValue* c = state.find("config"); c && c->is_obj())
        if (const PyValue* h = c->find("env_sha256"); h && h->is_str()) recorded = h->as_str();
    bool cfg_ok = false;
    std::string cfg_detail;
    if (!stat_is_regular(env_file)) {
        cfg_detail = "没有 .env";
    } else if (stat_is_regular(snapshot) && sha256_file_hex(env_file) == recorded) {
        cfg_ok = true;
        cfg_detail = ".env 已快照";
    } else {
        cfg_detail = "尚未快照（下次备份时生成，或点「立即备份」）";
    }
    items.push_back(describe_backup_source("config", {{"included", true}, {"ok", cfg_ok}, {"detail", cfg_detail}}));

    AssetCheck assets = check_asset_store(config, backups, state);
    items.push_back(std::move(assets.item));
    if (assets.pending > 0) problems.emplace_back("资产库有 " + std::to_string(assets.pending) + " 个文件待同步");

    // These sources are not measured. They are shown with `included` false and `ok` true, so they
    // inform without raising a warning.
    const std::pair<const char*, const char*> fixed[] = {
        {"release", "默认不备（可由源码重新构建）"},
        {"repo", "不在本工具范围：请自行 gitea dump 或推送到外部托管"},
        {"mysql-data", "无需备份：逻辑导出可完整重建"},
        {"skip", "运行时状态，无需备份"},
    };
    for (const auto& [key, detail] : fixed)
        items.push_back(describe_backup_source(key, {{"included", false}, {"ok", true}, {"detail", detail}}));

    // Speaks of the main folders only; uncovered files in extra folders show in the "extra" item
    // and add no problem here.
    if (folders.uncovered_total > 0) {
        std::string p = std::to_string(folders.uncovered_total) + " 个文件不在任何一份备份里";
        if (folders.suspected_moves > 0)
            p += "，其中 " + std::to_string(folders.suspected_moves) + " 个疑似移动/改名（旧路径仍在恢复链里，旧版增量没认出来）";
        p += "——点「全量备份」补上（新版增量也会自动补收移动/改名）";
        problems.emplace_back(std::move(p));
    }

    std::vector<std::string> chain_names;
    if (chain)
        for (const auto& p : *chain) chain_names.push_back(file_name_text(p));
    // The values are given by position, so their order must follow the declaration of the report
    // type.
    return {now_text_cst(),
            latest ? std::optional<std::string>(file_name_text(*latest)) : std::nullopt,
            std::move(chain_names),
            chain.has_value(),
            std::move(items),
            folders.uncovered_total,
            std::move(problems),
            true};
}

}  // namespace pagelark::services::server_backup
