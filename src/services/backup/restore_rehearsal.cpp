/*
 * Streams a package's entries once to check them and hold the note texts and the first bytes of a
 * few drawn assets, then judges the rest from what was held. Named members such as the manifest,
 * data sections and e-books are read a second time, through a reader with its own byte budget.
 * Findings gather in one issue list, the report and a preview view, and each way out that yields a
 * report passes through one closure that sets verdict, summary and issues. The order matters:
 * samples are drawn before the pass, and a damaged entry ends the run before the manifest is
 * looked at. A separate function turns stored reports into list lines.
 */
#include "services/accounts/crypto.hpp"
#include "services/backup/restore_rehearsal.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/file_read.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/restore_zip.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::backup {

namespace {

// Limits the names and issues shown in the report. The summary of a corrupt package still gives
// the full number of failed entries.
constexpr std::size_t kListCap = 20;
constexpr std::size_t kIssueCap = 50;
constexpr std::size_t kSampleCount = 5;
// Enough for every signature sniff_image_type knows; the longest test, WEBP, needs 12 bytes.
constexpr std::size_t kAssetHead = 32;

constexpr std::string_view kSummaryOk = "备份完整可用：全部条目校验通过，抽查正文与附件均可打开";
constexpr std::string_view kSummaryWarn = "备份可读，但存在缺失或损坏项，恢复前请先看下面的清单";
constexpr std::string_view kSummaryNotZip = "压缩包损坏：不是有效的 zip 文件";
constexpr std::string_view kSummaryNotOurs = "这不是 Pagelark 的备份包（缺少合法 manifest）";
constexpr std::string_view kSummaryEmpty = "备份包里没有可恢复的笔记或分类";

// One generator per thread, seeded on first use in that thread, so runs on different threads share
// no state and need no lock.
std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

// Issues in the order they were found. At most 50 are held, so a package with thousands of faults
// can't grow the list, and the earliest are the ones that survive both limits.
class Issues {
public:
    void add(std::string text) {
        if (list_.size() < kIssueCap) list_.push_back(std::move(text));
    }
    // Cuts the list to 20 and moves it out, so it is meant for one call at the end of a run. With
    // 35 issues added, the report gets the first 20.
    std::vector<std::string> take() {
        if (list_.size() > kListCap) list_.resize(kListCap);
        return std::move(list_);
    }

private:
    std::vector<std::string> list_;
};

// Copies at most the first 20 items. The min keeps the end iterator inside a shorter list: 3 items
// give 3, 25 give 20.
std::vector<std::string> first_of(const std::vector<std::string>& list) {
    return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), kListCap))};
}

// Names of entries that failed a check: the report shows the first few and
// how many there were, so only those few are kept.
struct NameTally {
    std::vector<std::string> first;
    std::size_t count = 0;
    // The count goes up even when the name is dropped: 35 failures leave 20 names and a count of
    // 35.
    void add(std::string name) {
        if (first.size() < kListCap) first.push_back(std::move(name));
        ++count;
    }
    bool empty() const { return count == 0; }
};

// Reads of named members, sharing one budget of unpacked bytes.
class NamedReads {
public:
    explicit NamedReads(const PackageZip& zip) : zip_(zip) {}

    // False means the member is absent, too large, over the budget or failed while unpacking;
    // callers can't tell which. The sink may already have been given some chunks when a read
    // fails, so whatever it gathered counts only after true.
    bool stream(std::string_view name, const PackageZip::Sink& sink) {
        auto index = zip_.locate(name);
        if (!index) return false;
        std::uint64_t declared = zip_.declared_size(*index);
        // Both limits are tested on the declared size before anything is unpacked. The budget
        // spans all calls on this object, so a large e-book leaves less for the ones after it.
        if (declared > kMaxEntryBytes || used_ + declared > kMaxUnpackedBytes) return false;
        std::uint64_t got = 0;
        auto err = zip_.stream(*index, [&](std::string_view chunk) {
            got += chunk.size();
            sink(chunk);
        });
        // Bytes that really came out are charged, also when the read ended in an error.
        used_ += got;
        return !err;
    }
    std::optional<std::string> read(std::string_view name) {
        std::string out;
        if (!stream(name, [&](std::string_view chunk) { out.append(chunk); })) return std::nullopt;
        return out;
    }
    // Unreadable, not UTF-8 or not JSON give none.
    std::optional<PyValue> json(std::string_view name) {
        auto bytes = read(name);
        if (!bytes) return std::nullopt;
        return parse_package_value(*bytes);
    }

private:
    const PackageZip& zip_;
    std::uint64_t used_ = 0;
};

// Hashes the member chunk by chunk, so even a large e-book is never held in memory whole. None
// when the digest can't be set up or the member can't be read to its end.
std::optional<std::string> sha256_of_member(NamedReads& reads, std::string_view name) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    bool ok = reads.stream(name, [&](std::string_view chunk) { EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()); });
    if (!ok) return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Characters for a string, elements or members for an array or object, and 0 for anything else or
// a null pointer.
std::int64_t json_value_len(const PyValue* v) {
    if (!v) return 0;
    if (v->is_str()) return static_cast<std::int64_t>(utf8::char_count(v->as_str()));
    if (v->is_arr() || v->is_obj()) return static_cast<std::int64_t>(v->size());
    return 0;
}

bool is_number(const PyValue& v) { return v.is_int() || v.is_float() || v.is_big(); }

// Up to n distinct indices below `size`, uniformly, in the order drawn.
std::vector<std::size_t> draw(std::size_t size, std::size_t n, std::mt19937_64& rng) {
    std::vector<std::size_t> idx(size);
    for (std::size_t i = 0; i < size; ++i) idx[i] = i;
    n = std::min(n, size);
    for (std::size_t i = 0; i < n; ++i) {
        std::uniform_int_distribution<std::size_t> pick(i, size - 1);
        std::swap(idx[i], idx[pick(rng)]);
    }
    idx.resize(n);
    return idx;
}

}  // namespace

// Walks the parts between slashes. "notes/../x.md" fails at its second part, and "a//b" and "a/"
// fail because a part is empty. The length limit counts characters, not bytes, so a long name in a
// multi-byte script isn't refused early.
bool is_unsafe_member_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return true;
    if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) return true;
    if (utf8::char_count(name) > 260) return true;
    std::size_t start = 0;
    for (;;) {
        auto slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// Looks only at leading bytes, never at the file name's extension. Input shorter than a signature
// just doesn't match it, so an empty head gives none.
std::optional<std::string> sniff_image_type(std::string_view h) {
    auto starts = [&](std::string_view sig) { return h.size() >= sig.size() && h.substr(0, sig.size()) == sig; };
    if (starts("\xFF\xD8\xFF")) return "jpg";
    if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "png";
    if (starts("GIF87a") || starts("GIF89a")) return "gif";
    // RIFF is a container shared with other formats; the four bytes after it are a size, so the
    // form type at offset 8 decides.
    if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

// Each check becomes a member named by its key, in the order the sections were checked.
PyValue to_py(const RehearsalSectionChecks& checks) {
    PyValue::Object out;
    for (const auto& s : checks.items) out.emplace_back(s.key, pagelark::to_py(s));
    return PyValue(std::move(out));
}

PyValue to_py(const RehearsalCounts& counts) {
    PyValue::Object out;
    for (const auto& [k, v] : counts.items) out.emplace_back(k, PyValue(v));
    return PyValue(std::move(out));
}

PyValue rehearsal_report_value(const RehearsalReport& r) { return pagelark::to_py(r); }

std::variant<RehearsalOutcome, std::string> run_restore_rehearsal(std::string_view bytes, std::string_view filename,
                                                                  const Clock& clock, std::mt19937_64* rng) {
    if (bytes.size() > kMaxPackageBytes) return std::string(kRefuseTooLarge);
    if (auto refused = claimed_entry_count_refusal(bytes)) return std::move(*refused);
    std::mt19937_64& gen = rng ? *rng : thread_rng();

    RehearsalOutcome out;
    RehearsalReport& r = out.report;
    // Cut by characters, so a multi-byte character is never split.
    r.filename = std::string(utf8::take_chars(filename, 255));
    r.size = bytes.size();
    r.created_at = format_datetime(now_cst_secs(clock));
    Issues issues;
    // Fills the report through r, which refers into out, and then moves out away. Nothing may
    // touch out, r or the issues after this call, so every use is a return statement.
    auto finish = [&](std::string_view verdict, std::string_view summary) {
        r.verdict = std::string(verdict);
        r.summary = std::string(summary);
        r.issues = issues.take();
        return std::move(out);
    };

    auto opened = PackageZip::open(bytes);
    if (!std::holds_alternative<PackageZip>(opened)) return finish("corrupt", kSummaryNotZip);
    const PackageZip& zip = std::get<PackageZip>(opened);
    // The earlier refusal went by the count the package claims; this one goes by the entries the
    // reader really lists.
    if (auto refused = entry_count_refusal(zip.size())) return std::move(*refused);

    // Views of the reader's names, which live as long as it does.
    std::vector<std::string_view> names;
    for (std::uint64_t i = 0; i < zip.size(); ++i)
        if (auto n = zip.name_view(i)) names.push_back(*n);
    // Sorted for the binary search in listed. It also makes the draws depend on the names and the
    // generator alone, not on the order of entries in the zip. The three lists filled below
    // inherit this order.
    std::sort(names.begin(), names.end());
    std::vector<std::string_view> note_files;
    std::vector<std::string_view> asset_files;
    std::vector<std::string_view> ebook_files;
    for (const auto& n : names) {
        if (is_note_member_name(n)) note_files.push_back(n);
        if (is_asset_member_name(n)) asset_files.push_back(n);
        if (is_ebook_member_name(n)) ebook_files.push_back(n);
    }
    // The samples are drawn before the pass, so that it keeps the first
    // bytes of the drawn assets only.
    const std::vector<std::size_t> note_draw = draw(note_files.size(), kSampleCount, gen);
    const std::vector<std::size_t> asset_draw = draw(asset_files.size(), kSampleCount, gen);
    std::unordered_map<std::string_view, std::string> asset_heads;
    // The keys mark which assets the pass should keep bytes of. An asset the pass never reaches
    // keeps its empty head and later fails its sample.
    for (std::size_t i : asset_draw) asset_heads.emplace(asset_files[i], std::string());

    // Integrity pass.
    RehearsalZipCheck zc;
    NameTally bad;
    NameTally unsafe;
    std::unordered_map<std::string_view, std::string> note_bytes;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < zip.size(); ++i) {
        auto name = zip.name_view(i);
        if (!name) {
            // With no name to show, the entry's index stands in for it.
            bad.add("<entry " + std::to_string(i) + ">");
            continue;
        }
        // Folder entries are not unpacked or counted as extracted, though they are part of the
        // entry total, so extracted can be below entries in a sound package.
        if (is_directory_name(*name)) continue;
        std::uint64_t declared = zip.declared_size(i);
        // Skipped, not counted as damaged. If it is a note, no text is held for it, so it shows up
        // below as a note that failed to parse.
        if (declared > kMaxEntryBytes) {
            issues.add("条目过大已跳过：" + utf8::lossy(*name));
            continue;
        }
        total += declared;
        // The declared size is added before unpacking, so the pass stops before the entry that
        // would cross the limit. Notes behind that point have no held text and are reported as
        // failed.
        if (total > kMaxUnpackedBytes) {
            issues.add("包解压后总量超出安全上限，已中止解包");
            break;
        }
        const bool note = is_note_member_name(*name);
        const bool asset = is_asset_member_name(*name) && asset_heads.contains(*name);
        std::string held;
        // Every entry is streamed to its end even when nothing of it is kept, because a CRC can
        // only be checked once all bytes have passed. For a drawn asset, chunks of 20 and 20 bytes
        // give 20 and then 12, which makes 32.
        auto err = zip.stream(i, [&](std::string_view chunk) {
            if (note)
                held.append(chunk);
            else if (asset && held.size() < kAssetHead)
                held.append(chunk.substr(0, kAssetHead - held.size()));
        });
        if (err) {
            bad.add(err->open_failed ? "<entry " + std::to_string(i) + ">" : utf8::lossy(*name));
            continue;
        }
        // Tested after the read, so an entry that is both damaged and badly named counts as
        // damaged. A note with such a name is not held either, and so also ends up among the
        // failed notes.
        if (is_unsafe_member_name(*name)) {
            unsafe.add(utf8::lossy(*name));
            continue;
        }
        ++zc.extracted;
        if (note)
            note_bytes[*name] = std::move(held);
        else if (asset)
            asset_heads[*name] = std::move(held);
    }
    zc.ok = bad.empty();
    zc.entries = static_cast<std::int64_t>(zip.size());
    zc.bad_entries = bad.first;
    zc.unsafe_names = unsafe.first;
    r.checks.zip_crc = zc;
    // One damaged entry is enough to end the run. The report then carries only the zip check, and
    // no view is given.
    if (!bad.empty()) {
        for (const auto& b : bad.first) issues.add("条目 CRC 校验失败（损坏）：" + b);
        return finish("corrupt", "压缩包损坏：" + std::to_string(bad.count) + " 个条目校验失败，当前库未受任何影响");
    }

    NamedReads reads(zip);
    // Tells an absent member from an unreadable one: the first is passed over in silence, the
    // second is an issue.
    auto listed = [&](std::string_view n) { return std::binary_search(names.begin(), names.end(), n, std::less<>()); };

    PyValue manifest = PyValue::object();
    if (auto text = reads.read(kManifestMember)) {
        auto v = parse_package_value(*text);
        if (!v) issues.add("manifest.json 解析失败");
        // Anything but an object leaves the empty object in place, so the app test below refuses
        // it like a missing manifest.
        if (v && v->is_obj()) manifest = std::move(*v);
    }
    const PyValue* app = manifest.find("app");
    if (!app || !app->is_str() || app->as_str() != kManifestApp) return finish("invalid", kSummaryNotOurs);
    // This pointer and claimed_assets point into manifest, which must stay unchanged and not be
    // moved from until the last use of both.
    const PyValue* manifest_counts = manifest.find("counts");
    r.manifest_counts = manifest_counts ? *manifest_counts : PyValue();
    const PyValue* kind = manifest.find("kind");
    r.kind = kind ? *kind : PyValue("export");
    const PyValue* exported = manifest.find("exported_at");
    r.exported_at = exported ? *exported : PyValue();

    UserBackupPackage view;

    // Note files.
    RehearsalNotesCheck nc;
    nc.total = static_cast<std::int64_t>(note_files.size());
    // Maps a member name to its place in view.notes. An index stays right while the vector grows,
    // where a pointer could be left dangling.
    std::unordered_map<std::string_view, std::size_t> parsed_index;
    std::vector<std::string> failed;
    for (const auto& n : note_files) {
        std::optional<BackupNote> note;
        if (auto it = note_bytes.find(n); it != note_bytes.end() && utf8::is_valid(it->second))
            note = parse_note_markdown(it->second, n);
        if (note) {
            parsed_index[n] = view.notes.size();
            view.notes.push_back(std::move(*note));
        } else {
            failed.push_back(utf8::lossy(n));
        }
    }
    nc.parsed = static_cast<std::int64_t>(view.notes.size());
    nc.failed = first_of(failed);
    for (const auto& f : nc.failed) issues.add("笔记文件解析失败（恢复时会跳过）：" + f);
    // Frees the raw texts, which can be the largest thing held; from here on only the parsed notes
    // are used.
    note_bytes.clear();

    if (listed(kCategoriesMember)) {
        auto v = reads.json(kCategoriesMember);
        if (!v)
            issues.add("categories.json 解析失败");
        else if (!v->is_arr())
            issues.add("categories.json 不是数组");
        else
            view.categories = keep_named_objects(v->as_arr());
    }

    bool settings_ok = true;
    if (listed(kSettingsMember)) {
        auto v = reads.json(kSettingsMember);
        if (!v || !v->is_obj()) {
            settings_ok = false;
            issues.add("settings.json 解析失败（不是 JSON 对象）");
        }
    }

    std::vector<RehearsalSectionCheck> sections;
    // Only the record count is kept, not the records, so view.sections stays empty. A member that
    // is there but is no array gets an entry with ok false, which later leads to "warn".
    for (const auto& [key, member] : kRestoreSections) {
        if (!listed(member)) continue;
        auto v = reads.json(member);
        bool ok = v && v->is_arr();
        sections.push_back({std::string(key), std::string(member), ok, ok ? static_cast<std::int64_t>(v->size()) : 0});
        if (!ok) issues.add("数据资产文件损坏：" + std::string(member));
    }
    if (listed(kHabitsMember)) {
        auto v = reads.json(kHabitsMember);
        RehearsalSectionCheck c{"habits", std::string(kHabitsMember), v.has_value(), 0};
        if (v && v->is_obj()) {
            // Taken before the value is moved into the view on the next line.
            c.items = json_value_len(v->find("habits"));
            view.habits = std::move(*v);
        }
        sections.push_back(std::move(c));
    }
    if (listed(kHabitDaysMember)) {
        auto v = reads.json(kHabitDaysMember);
        bool ok = v && v->is_arr();
        sections.push_back({"habit_days", std::string(kHabitDaysMember), ok,
                            ok ? static_cast<std::int64_t>(v->size()) : 0});
        if (ok)
            for (auto& item : v->as_arr())
                if (item.is_obj()) view.habit_days.push_back(std::move(item));
    }
    std::vector<PyValue> plugin_records;
    if (listed(kPluginDataMember)) {
        // The item count covers only the records kept, that is, the objects in the array.
        auto v = reads.json(kPluginDataMember);
        bool ok = v && v->is_arr();
        if (ok)
            for (auto& item : v->as_arr())
                if (item.is_obj()) plugin_records.push_back(std::move(item));
        sections.push_back({"plugin_data", std::string(kPluginDataMember), ok,
                            static_cast<std::int64_t>(plugin_records.size())});
        if (!ok) issues.add("plugin_data.json 解析失败（插件数据不可恢复）");
    }

    RehearsalEbooksCheck ec;
    ec.total = static_cast<std::int64_t>(ebook_files.size());
    std::vector<std::string> bad_ebooks;
    for (const auto& n : ebook_files) {
        // Skips "ebooks/", which is 7 bytes; what stands before the dot is the digest the file
        // name claims.
        std::string_view rest = std::string_view(n).substr(7);
        std::string claimed(rest.substr(0, rest.find('.')));
        auto digest = sha256_of_member(reads, n);
        // A file that can't be read, or no longer fits the budget, is listed as bad just like one
        // whose digest differs.
        if (!digest || *digest != claimed) bad_ebooks.emplace_back(n);
    }
    ec.bad = first_of(bad_ebooks);
    for (const auto& b : ec.bad) issues.add("电子书校验和不符（恢复会拒绝整包）：" + b);

    CountList counts;
    std::int64_t live = 0, trashed = 0, collections = 0;
    for (const auto& n : view.notes) (n.trashed ? trashed : live) += 1;
    for (const auto& c : view.categories)
        if (const PyValue* k = c.find("kind"); k && k->is_str() && k->as_str() == "collection") ++collections;
    counts.set("notes", live);
    counts.set("trashed_notes", trashed);
    counts.set("categories", static_cast<std::int64_t>(view.categories.size()));
    counts.set("collections", collections);
    counts.set("assets", static_cast<std::int64_t>(asset_files.size()));
    counts.set("ebooks", static_cast<std::int64_t>(ebook_files.size()));
    for (const auto& s : sections) counts.set(s.key, s.items);
    for (const auto& rec : plugin_records) {
        const PyValue* stat = rec.find("stat");
        if (!stat || !stat->is_obj()) continue;
        const PyValue* key = rec.find("key");
        // Each numeric stat becomes a count named by the record's key and the stat's name. A
        // record without a key and with a stat "done" of 3 sets "None_done" to 3.
        const std::string prefix = key ? json_value_to_front_matter_text(*key) : std::string("None");
        for (const auto& [name, value] : stat->as_obj())
            if (is_number(value)) counts.set(prefix + "_" + name, json_value_as_i64_or(&value, 0));
    }

    std::vector<RehearsalDiffEntry> diff;
    bool mismatch = false;
    // Compares only the names the manifest claims; something found but not claimed is not listed.
    // A claim of 12 notes with 10 found gives "mismatch" and an issue, while a name that was never
    // counted stays "unknown" and doesn't affect the verdict.
    if (manifest_counts && manifest_counts->is_obj()) {
        for (const auto& [name, value] : manifest_counts->as_obj()) {
            std::int64_t claimed = 0;
            if (value.is_int())
                claimed = value.as_int();
            else if (value.is_bool())
                claimed = value.as_bool() ? 1 : 0;
            else
                continue;
            RehearsalDiffEntry d{name, value, std::nullopt, "unknown"};
            if (const std::int64_t* found = counts.find(name)) {
                d.actual = *found;
                d.status = *found == claimed ? "match" : "mismatch";
                if (*found != claimed) {
                    mismatch = true;
                    issues.add("manifest 清点不符：" + name + " 声称 " + std::to_string(claimed) + "，包内实际 " +
                               std::to_string(*found));
                }
            }
            diff.push_back(std::move(d));
        }
        r.manifest_diff = std::move(diff);
    } else {
        // An empty list says the comparison had nothing to compare; a run that ended earlier
        // leaves the field unset.
        r.manifest_diff.emplace();
    }

    const PyValue* claimed_assets = manifest_counts ? manifest_counts->find("assets") : nullptr;
    // Only a shortfall is named here: a claim of 30 with 28 files in the zip adds this issue, a
    // claim of 28 with 30 doesn't.
    if (json_value_as_i64_or(claimed_assets, 0) > static_cast<std::int64_t>(asset_files.size()))
        issues.add("附件缺失：manifest 声称 " + json_value_to_front_matter_text(*claimed_assets) + " 个，包内只有 " +
                   std::to_string(asset_files.size()) + " 个（恢复后这部分图片会是裂图）");

    bool sample_failed = false;
    for (std::size_t i : note_draw) {
        const std::string_view n = note_files[i];
        RehearsalNoteSample s{utf8::lossy(n), std::nullopt, 0, false, std::nullopt};
        // The note was parsed above, so the sample only looks up that result and reads nothing
        // again.
        if (auto it = parsed_index.find(n); it != parsed_index.end()) {
            const BackupNote& note = view.notes[it->second];
            s.title = note.title;
            s.chars = static_cast<std::int64_t>(utf8::char_count(note.content));
            s.ok = true;
        } else {
            s.error = "frontmatter 解析失败";
            issues.add("抽查正文打不开：" + s.file);
            sample_failed = true;
        }
        r.samples.notes.push_back(std::move(s));
    }
    for (std::size_t i : asset_draw) {
        const std::string_view n = asset_files[i];
        RehearsalAssetSample s{utf8::lossy(n), false, std::nullopt};
        if (auto it = asset_heads.find(n); it != asset_heads.end()) s.type = sniff_image_type(it->second);
        s.ok = s.type.has_value();
        if (!s.ok) {
            issues.add("抽查附件打不开（非有效图片）：" + s.file);
            sample_failed = true;
        }
        r.samples.assets.push_back(std::move(s));
    }

    r.checks.assets = RehearsalAssetsCheck{static_cast<std::int64_t>(asset_files.size())};
    r.checks.notes = std::move(nc);
    r.checks.ebooks = std::move(ec);
    // Worked out before the next line moves the sections away.
    const bool section_failed = std::any_of(sections.begin(), sections.end(), [](const auto& s) { return !s.ok; });
    r.checks.data_assets = RehearsalSectionChecks{std::move(sections)};
    r.checks.settings = RehearsalSettingsCheck{settings_ok};
    r.counts.items = counts.entries();

    // Copied, not moved, because claimed_assets still points into manifest and is read two lines
    // below.
    view.manifest = manifest;
    view.assets_in_zip = asset_files.size();
    view.assets_in_manifest = json_value_as_i64_or(claimed_assets, 0);
    // Must come before the view is moved into the outcome.
    const bool no_content = view.notes.empty() && view.categories.empty();
    out.view = std::move(view);

    // Comes before the test for an empty package, so one whose notes all failed to parse gives
    // "warn" with the list of failures, not "invalid".
    if (!failed.empty() || !bad_ebooks.empty() || !unsafe.empty() || mismatch || sample_failed || section_failed)
        return finish("warn", kSummaryWarn);
    if (no_content) return finish("invalid", kSummaryEmpty);
    return finish("ok", kSummaryOk);
}

// The iterator is the caller's and is moved on, so repeated calls walk the whole list and yield
// one summary each.
std::optional<RehearsalReportSummary> next_rehearsal_report_summary(
    std::vector<std::filesystem::path>::const_iterator& it, std::vector<std::filesystem::path>::const_iterator end) {
    for (; it != end;) {
        // Advances before reading, so a file that is passed over, or the one returned, isn't met
        // again on the next call.
        const std::filesystem::path path = *it++;
        auto text = read_whole_file(path);
        if (!text) continue;
        auto v = parse_package_value(*text);
        if (!v) continue;
        RehearsalReportSummary s;
        const PyValue* id = v->find("report_id");
        if (id && id->is_str()) {
            s.report_id = id->as_str();
        } else {
            std::string stem = path.stem().string();
            // Without a stored id the file name minus its extension serves as one; a stem that
            // isn't valid UTF-8 gives an empty id, since the id is written out as JSON text.
            s.report_id = utf8::is_valid(stem) ? stem : std::string();
        }
        // Copies the stored value whatever its type, so an odd or older report still gets its line
        // in the list.
        auto copy = [&](std::string_view key) -> std::optional<PyValue> {
            const PyValue* m = v->find(key);
            if (!m) return std::nullopt;
            return *m;
        };
        s.created_at = copy("created_at");
        s.filename = copy("filename");
        s.size = copy("size");
        s.verdict = copy("verdict");
        s.summary = copy("summary");
        return s;
    }
    return std::nullopt;
}

}  // namespace pagelark::services::backup
