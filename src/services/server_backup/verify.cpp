/*
 * Checks backup packages against their recorded hashes and their own contents, and sums up the
 * results for one package or for a whole folder. The per-package check goes from cheap to costly:
 * file, whole-file hash, archive members, then in deep mode each indexed member. A file that
 * cannot be read or unpacked ends the check early, while other problems are collected. The folder
 * report runs that check on every listed package, adds the state of the restore chains, and
 * becomes a log file and a result code.
 */
#include "services/server_backup/verify.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <unordered_set>

#include "core/utf8.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/packages.hpp"

namespace pagelark::services::server_backup {

namespace {

const PyValue* first(const PyValue& obj, std::string_view key) { return obj.find(key); }

// Returns a copy, so the result does not depend on the package info it was taken from.
PyValue copy_or_null(const PyValue& obj, std::string_view key) {
    const PyValue* v = first(obj, key);
    return v ? *v : PyValue();
}

// Lets an index store a size as a number or as text. Missing values and other kinds give no
// number, which the caller counts as a mismatch.
std::optional<double> number_of(const PyValue* v) {
    if (!v) return std::nullopt;
    switch (v->kind()) {
        case PyValue::Kind::Bool: return v->as_bool() ? 1.0 : 0.0;
        case PyValue::Kind::Int: return static_cast<double>(v->as_int());
        case PyValue::Kind::Float: return v->as_float();
        case PyValue::Kind::Big:
        case PyValue::Kind::Str: {
            const std::string& t = v->is_big() ? v->as_big() : v->as_str();
            if (t.empty()) return std::nullopt;
            char* end = nullptr;
            errno = 0;
            double d = std::strtod(t.c_str(), &end);
            // The whole text must be consumed: "12" gives 12, while "12 KB" gives nothing.
            if (end != t.c_str() + t.size()) return std::nullopt;
            return d;
        }
        default: return std::nullopt;
    }
}

}  // namespace

// The result is ok exactly when no problem was recorded. Deep mode adds the comparison of each
// member with the package's index.
BackupVerifyResult verify_backup_package(const fs::path& package, bool deep, const std::vector<std::string>& databases,
                                         const std::vector<PyValue>& manifest) {
    BackupVerifyResult out;
    out.file = file_name_text(package);
    const PyValue info = read_backup_package_info(package, manifest);
    out.mode = copy_or_null(info, "mode");
    out.uploads_mode = copy_or_null(info, "uploads_mode");
    out.created_at = copy_or_null(info, "created_at");
    auto& problems = out.problems;
    auto& checked = out.checked;
    auto& sha_match = out.sha_match;

    // Moves the result out, so it may run only once, as the last act on each return path.
    auto build = [&] {
        out.ok = problems.empty();
        return std::move(out);
    };

    struct stat st {};
    // stat follows links, so a link to a package is accepted; a folder is reported as a missing
    // file.
    if (::stat(package.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        problems.push_back("文件不存在");
        return build();
    }
    if (::stat(package.c_str(), &st) != 0) {
        problems.push_back(std::string("读取失败: ") + std::strerror(errno));
        return build();
    }
    out.size_bytes = static_cast<std::int64_t>(st.st_size);
    auto digest = sha256_file_hex(package);
    if (!digest) {
        problems.push_back("读取失败: 无法读取文件");
        return build();
    }
    out.sha256 = *digest;
    // Without a recorded hash the comparison is skipped and not listed among the checks made. A
    // mismatch does not stop the run, so the archive is still examined for more detail.
    if (const PyValue* recorded = first(info, "sha256"); recorded && recorded->is_str()) {
        checked.push_back("SHA256");
        bool match = recorded->as_str() == *digest;
        sha_match = match;
        if (!match) problems.push_back("SHA256 与清单不符：文件被改动或存坏了");
    }

    auto opened = ZipArchive::open(package);
    auto* zip = std::get_if<ZipArchive>(&opened);
    if (!zip) {
        problems.push_back("zip 无法打开（已损坏）: File is not a zip file");
        return build();
    }
    // Deep mode hashes the indexed members during the member pass, so the
    // archive is read once.
    std::vector<std::pair<std::string, PyValue>> index;
    // Maps each indexed name to the length and hash found in the archive. An empty hash marks a
    // member not yet read.
    std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> digests;
    if (deep) {
        index = read_files_index(package);
        for (const auto& [name, entry] : index) digests.emplace(name, std::pair<std::uint64_t, std::string>{0, {}});
    }
    std::vector<std::string> names;
    std::int64_t counted = 0;
    // Every file member is read to its end even when nothing is hashed, because the read is what
    // brings damage to light. The first error ends the check.
    for (std::uint64_t i = 0, n = zip->size(); i < n; ++i) {
        auto name = zip->name(i);
        if (!name) {
            problems.push_back("zip 校验失败，损坏条目: Invalid argument");
            return build();
        }
        // Folder entries hold no data; they are neither counted nor recorded as present.
        if (is_folder_entry(*name)) continue;
        auto wanted = digests.find(*name);
        // If a name occurs twice in the archive, only its first member is hashed; the later one is
        // still read and counted.
        bool hash = wanted != digests.end() && wanted->second.second.empty();
        Sha256Stream sha;
        std::uint64_t length = 0;
        auto err = zip->read(i, [&](std::string_view chunk) {
            if (!hash) return;
            sha.update(chunk);
            length += chunk.size();
        });
        if (err) {
            problems.push_back("zip 校验失败，损坏条目: " + *err);
            return build();
        }
        // Even an empty member gets a hash text here, with length 0, so it no longer looks unread.
        if (hash) wanted->second = {length, sha.hex()};
        ++counted;
        names.push_back(std::move(*name));
    }
    out.members = counted;
    checked.push_back("CRC");

    // Only the first database's dump is required, so the order of the list matters. The other
    // names are not checked.
    if (!databases.empty()) {
        std::string wanted = databases.front() + ".sql";
        if (std::find(names.begin(), names.end(), wanted) == names.end())
            problems.push_back("缺 " + databases.front() + ".sql（不完整的数据包）");
    }

    // Outside deep mode the index serves only for the entry count.
    if (!deep) index = read_files_index(package);
    // Holds views into names, which must not change from here on.
    const std::unordered_set<std::string_view> present(names.begin(), names.end());
    out.index_entries = static_cast<std::int64_t>(index.size());
    if (deep && !index.empty()) {
        checked.push_back("逐条目 SHA256");
        std::int64_t mismatches = 0;
        for (const auto& [name, entry] : index) {
            // A missing member is reported by name, while differing ones are only counted and
            // reported as one total.
            if (!present.contains(name)) {
                problems.push_back("索引里的 " + name + " 不在包内");
                continue;
            }
            // The lookup cannot miss: digests was filled from this same index, and a name that is
            // present was hashed in the pass above.
            const auto& [length, digest] = digests.find(name)->second;
            auto expected = number_of(first(entry, "size"));
            if (!expected || *expected != static_cast<double>(length)) {
                ++mismatches;
                continue;
            }
            // An index entry without a hash text counts as a mismatch, not as unchecked. The
            // comparison is exact, including letter case.
            const PyValue* want = first(entry, "sha256");
            if (!want || !want->is_str() || want->as_str() != digest) ++mismatches;
        }
        if (mismatches > 0) problems.push_back(std::to_string(mismatches) + " 个条目内容与索引不符");
    }
    return build();
}

std::vector<std::string> backup_database_names(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find('?'));
    std::string name;
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) name = std::string(rest.substr(slash + 1));
    if (name.empty()) name = "ridizizo";
    // The main database must stay first, since the package check requires the dump of the first
    // name.
    return {name, "brindle"};
}

// ok speaks for this package alone. The chain summary covers the whole folder and is returned
// beside it without changing ok.
SingleVerify verify_single_backup(const fs::path& package, const fs::path& backups,
                                  const std::vector<std::string>& databases, bool deep) {
    auto manifest = read_backup_manifest(backups);
    SingleVerify out;
    out.backups.push_back(verify_backup_package(package, deep, databases, manifest));
    out.ok = out.backups.front().ok;
    out.chain = summarize_backup_chains(backups);
    return out;
}

// Sets passed itself, whatever the caller had in it. One failed package or a broken chain turns it
// false, but the remaining packages are still checked and listed.
std::string verify_report(const fs::path& backups, const std::vector<std::string>& databases, bool deep, bool& passed) {
    auto manifest = read_backup_manifest(backups);
    auto packages = list_backup_packages(backups);
    std::vector<std::string> lines;
    lines.push_back("[verify] 目录: " + utf8::lossy(backups.native()) + "（" +
                    (deep ? "逐条目比对" : "体积 + SHA256 + CRC") + "）");
    passed = true;
    for (const auto& p : packages) {
        BackupVerifyResult r = verify_backup_package(p, deep, databases, manifest);
        if (!r.ok) passed = false;
        std::string checks;
        for (const auto& item : r.checked) checks += (checks.empty() ? "" : "、") + item;
        if (checks.empty()) checks = "无清单可比（仅 CRC）";
        // A package whose size could not be read is shown with size 0.
        lines.push_back(std::string("  ") + (r.ok ? "✓" : "✗") + " " + r.file + "  " +
                        format_byte_size(static_cast<double>(r.size_bytes.value_or(0))) + "  " + checks);
        for (const auto& item : r.problems) lines.push_back("      - " + item);
    }
    if (packages.empty()) lines.push_back("[verify] 目录里没有数据包");
    const BackupChainSummary chains = summarize_backup_chains(backups);
    const std::int64_t total = chains.total;
    const std::int64_t restorable = chains.restorable;
    const bool chains_ok = chains.ok;
    if (!chains_ok) passed = false;
    // The mark also needs at least one package, whereas passed follows chains.ok alone.
    lines.push_back(std::string("  ") + (chains_ok && total > 0 ? "✓" : "✗") + " 恢复链：" + std::to_string(total) +
                    " 份数据包，" + std::to_string(restorable) + " 份可恢复");
    lines.push_back(std::string("[verify] ") + (passed ? "全部通过" : "存在问题"));
    std::string text;
    // Puts line breaks between the lines only, so the text does not end with one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        text += lines[i];
    }
    return text;
}

// The report is written whether or not the check passed, so the log also explains a failure. The
// result is 0 for a pass and 1 otherwise.
int verify_server_backups(const fs::path& backups, const std::vector<std::string>& databases, const fs::path& log_path,
                          bool deep) {
    bool passed = true;
    std::string text = verify_report(backups, databases, deep, passed);
    write_private_file(log_path, text);
    return passed ? 0 : 1;
}

}  // namespace pagelark::services::server_backup
