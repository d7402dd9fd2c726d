#include "services/backup/restore_reader.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "core/log.hpp"
#include "core/parallel_for.hpp"
#include "core/utf8.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/restore_zip.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::backup {

bool is_note_member_name(std::string_view name) {
    std::string_view rest;
    if (name.starts_with("notes/"))
        rest = name.substr(6);
    else if (name.starts_with("trash/"))
        rest = name.substr(6);
    else
        return false;
    return rest.size() >= 4 && rest.ends_with(".md") && rest.find('/') == std::string_view::npos;
}

bool is_ebook_member_name(std::string_view name) {
    if (!name.starts_with("ebooks/")) return false;
    std::string_view rest = name.substr(7);
    if (rest.size() < 66 || rest[64] != '.') return false;
    for (std::size_t i = 0; i < 64; ++i) {
        char c = rest[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    std::string_view ext = rest.substr(65);
    return std::find(kEbookFormats.begin(), kEbookFormats.end(), ext) != kEbookFormats.end();
}

bool is_asset_member_name(std::string_view name) {
    return name.starts_with("assets/") && name.size() > 7 && !name.ends_with('/');
}

std::vector<PyValue> keep_named_objects(const PyValue::Array& items) {
    std::vector<PyValue> out;
    for (const auto& item : items)
        if (item.is_obj() && json_value_truthy(item.find("name"))) out.push_back(item);
    return out;
}

namespace {

enum class MemberState { Ok, Missing, Unreadable };

struct Member {
    MemberState state = MemberState::Missing;
    std::string bytes;
};

Member read_member(const PackageZip& zip, std::string_view name) {
    auto index = zip.locate(name);
    if (!index) return {};
    auto got = zip.read(*index);
    if (auto* bytes = std::get_if<std::string>(&got)) return {MemberState::Ok, std::move(*bytes)};
    return {MemberState::Unreadable, {}};
}

std::optional<PyValue> read_json_member(const PackageZip& zip, std::string_view name) {
    Member m = read_member(zip, name);
    if (m.state != MemberState::Ok) return std::nullopt;
    return parse_package_value(m.bytes);
}

// The list a member holds, or empty.
std::vector<PyValue> json_list(std::optional<PyValue> v) {
    if (!v || !v->is_arr()) return {};
    return std::move(v->as_arr());
}

// Parts of the package read at once on the blocking pool; each part has a
// zip reader of its own, since one reader serves one thread.
constexpr unsigned kReadParts = 8;
// Fewer notes than this a part are not worth a reader of their own.
constexpr std::size_t kNotesPerPart = 64;
// What a zip reader holds for each entry of the archive (its directory;
// about 310 bytes on libzip 1.7). A reader more is only opened while the
// extra readers hold no more than the packed notes they share out, which
// the package record then holds several times over as text.
constexpr std::uint64_t kReaderBytesPerEntry = 320;
// The work of an entry, besides its packed bytes, in bytes: opening it.
constexpr std::uint64_t kEntryWork = 512;

struct NoteEntry {
    std::uint64_t index = 0;
    std::string_view name;  // the main reader's
    std::size_t slot = 0;   // the parse of the first entry of this name
    bool first = false;
};

// Consecutive index ranges of [0, zip.size()), one per part, of about the
// same work: bounds[p] to bounds[p + 1].
std::vector<std::uint64_t> part_bounds(const PackageZip& zip, std::size_t parts) {
    std::vector<std::uint64_t> bounds{0};
    if (parts > 1) {
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < zip.size(); ++i) total += zip.packed_size(i) + kEntryWork;
        std::uint64_t done = 0;
        for (std::uint64_t i = 0; i < zip.size() && bounds.size() < parts; ++i) {
            done += zip.packed_size(i) + kEntryWork;
            if (done * parts >= total * bounds.size()) bounds.push_back(i + 1);
        }
    }
    bounds.push_back(zip.size());
    return bounds;
}

// fn(zip, part, first, last) over the parts' ranges: the first part on
// `zip`, every other one on a reader of its own.
template <class F>
void in_parts(Runtime* rt, std::string_view bytes, const PackageZip& zip, const std::vector<std::uint64_t>& bounds,
              F&& fn) {
    const std::size_t parts = bounds.size() - 1;
    if (parts == 1 || !rt) {
        for (std::size_t part = 0; part < parts; ++part) fn(zip, part, bounds[part], bounds[part + 1]);
        return;
    }
    parallel_for(*rt, parts, static_cast<unsigned>(parts - 1), [&](std::size_t part) {
        if (part == 0) {
            fn(zip, part, bounds[0], bounds[1]);
            return;
        }
        auto opened = PackageZip::open(bytes);
        auto* own = std::get_if<PackageZip>(&opened);
        if (!own) throw std::runtime_error("package reader: " + std::get<std::string>(opened));
        fn(*own, part, bounds[part], bounds[part + 1]);
    });
}

spdlog::logger& logger() { return log::get("pagelark_backend::services::backup_restore"); }

std::variant<UserBackupPackage, std::string> read_package(std::string_view bytes, Runtime* rt) {
    if (bytes.size() > kMaxPackageBytes) return std::string(kRefuseTooLarge);
    if (auto refused = claimed_entry_count_refusal(bytes)) return std::move(*refused);
    auto opened = PackageZip::open(bytes);
    if (!std::holds_alternative<PackageZip>(opened)) return std::string(kRefuseNotZip);
    const PackageZip& zip = std::get<PackageZip>(opened);
    if (auto refused = entry_count_refusal(zip.size())) return std::move(*refused);

    // Names and declared sizes first: a bomb is refused before anything is
    // inflated. Only the note members are listed; names stay the reader's.
    UserBackupPackage pkg;
    std::vector<NoteEntry> notes;
    std::unordered_map<std::string_view, std::size_t> slot_of;
    std::vector<std::uint64_t> ebooks;
    std::uint64_t declared_total = 0;
    std::uint64_t note_packed = 0;
    for (std::uint64_t i = 0; i < zip.size(); ++i) {
        auto name = zip.name_view(i);
        if (!name) return std::string(kRefuseNotZip);
        if (is_asset_member_name(*name)) ++pkg.assets_in_zip;
        if (is_directory_name(*name)) continue;
        std::uint64_t size = zip.declared_size(i);
        declared_total += size;
        if (size > kMaxEntryBytes || declared_total > kMaxUnpackedBytes) return std::string(kRefuseUnpackedTooLarge);
        if (is_note_member_name(*name)) {
            auto [at, fresh] = slot_of.emplace(*name, slot_of.size());
            notes.push_back({i, *name, at->second, fresh});
            if (fresh) note_packed += zip.packed_size(i);
        } else if (is_ebook_member_name(*name)) {
            ebooks.push_back(i);
        }
    }

    const std::size_t parts =
        rt ? std::clamp<std::uint64_t>(std::min<std::uint64_t>(slot_of.size() / kNotesPerPart,
                                                               1 + note_packed / (std::max<std::uint64_t>(zip.size(), 1) * kReaderBytesPerEntry)),
                                       1, kReadParts)
           : 1;
    const std::vector<std::uint64_t> bounds = part_bounds(zip, parts);

    // Integrity pass: every entry's CRC, in parts; the first failing entry
    // decides the message. Notes are parsed as they pass (each entry is
    // inflated once), and only kept when the whole package passes.
    struct Failure {
        std::uint64_t index = 0;
        bool open_failed = false;
    };
    std::vector<std::optional<Failure>> failures(bounds.size() - 1);
    std::vector<std::optional<BackupNote>> parsed(slot_of.size());
    in_parts(rt, bytes, zip, bounds, [&](const PackageZip& z, std::size_t part, std::uint64_t first, std::uint64_t last) {
        auto next = std::lower_bound(notes.begin(), notes.end(), first,
                                     [](const NoteEntry& n, std::uint64_t i) { return n.index < i; });
        for (std::uint64_t i = first; i < last; ++i) {
            const NoteEntry* note = next != notes.end() && next->index == i ? &*next++ : nullptr;
            std::optional<EntryReadError> err;
            if (note && note->first) {
                auto got = z.read(i);
                if (auto* text = std::get_if<std::string>(&got)) {
                    if (utf8::is_valid(*text)) parsed[note->slot] = parse_note_markdown(*text, note->name);
                } else {
                    err = std::get<EntryReadError>(std::move(got));
                }
            } else {
                if (!note) {
                    auto name = z.name_view(i);
                    if (name && is_directory_name(*name)) continue;
                }
                err = z.stream(i, [](std::string_view) {});
            }
            if (!err) continue;
            failures[part] = Failure{i, err->open_failed};
            return;
        }
    });
    for (const auto& failed : failures) {
        if (!failed) continue;
        if (failed->open_failed) return std::string(kRefuseNotZip);
        return "压缩包损坏：条目 " + utf8::lossy(*zip.name_view(failed->index)) + " 数据校验失败";
    }

    {
        Member manifest = read_member(zip, kManifestMember);
        if (manifest.state == MemberState::Missing) return std::string(kRefuseNoManifest);
        if (manifest.state == MemberState::Unreadable) return std::string(kRefuseManifestJson);
        auto value = parse_package_value(manifest.bytes);
        if (!value) return std::string(kRefuseManifestJson);
        const PyValue* app = value->find("app");
        if (!value->is_obj() || !app || !app->is_str() || app->as_str() != kManifestApp)
            return std::string(kRefuseNotOurs);
        pkg.manifest = std::move(*value);
    }

    if (zip.locate(kCategoriesMember)) {
        auto cats = read_json_member(zip, kCategoriesMember);
        if (cats && cats->is_arr()) pkg.categories = keep_named_objects(cats->as_arr());
    }

    // In name order; a name twice in the zip gives its first entry twice.
    std::sort(notes.begin(), notes.end(), [](const NoteEntry& a, const NoteEntry& b) { return a.name < b.name; });
    std::vector<std::size_t> uses(parsed.size());
    for (const auto& n : notes) ++uses[n.slot];
    for (const auto& n : notes) {
        auto& note = parsed[n.slot];
        if (!note) continue;
        if (--uses[n.slot] == 0)
            pkg.notes.push_back(std::move(*note));
        else
            pkg.notes.push_back(*note);
    }
    std::vector<std::optional<BackupNote>>().swap(parsed);
    std::vector<NoteEntry>().swap(notes);
    if (pkg.notes.empty() && pkg.categories.empty()) return std::string(kRefuseNothingToImport);

    if (const PyValue* counts = pkg.manifest.find("counts"); json_value_truthy(counts))
        pkg.assets_in_manifest = json_value_as_i64_or(counts->find("assets"), 0);

    if (auto habits = read_json_member(zip, kHabitsMember); habits && habits->is_obj()) pkg.habits = std::move(*habits);
    pkg.habit_days = json_list(read_json_member(zip, kHabitDaysMember));

    if (Member settings = read_member(zip, kSettingsMember);
        settings.state == MemberState::Ok && utf8::is_valid(settings.bytes))
        pkg.settings_json = std::move(settings.bytes);

    for (const auto& [key, member] : kRestoreSections)
        if (zip.locate(member)) pkg.sections.emplace(std::string(key), json_list(read_json_member(zip, member)));

    pkg.plugin_data = json_list(read_json_member(zip, kPluginDataMember));

    for (std::uint64_t i : ebooks) {
        if (zip.declared_size(i) > kMaxEbookBytes) continue;
        const std::string_view name = *zip.name_view(i);
        Member m = read_member(zip, name);
        if (m.state != MemberState::Ok) return std::string(kRefuseNotZip);
        pkg.ebooks.push_back({std::string(name.substr(name.find('/') + 1)), std::move(m.bytes)});
    }
    return pkg;
}

}  // namespace

std::optional<std::string> entry_count_refusal(std::uint64_t entries) {
    if (entries <= kMaxPackageEntries) return std::nullopt;
    logger().info("[user-backup] 备份包有 {} 个条目，超过上限 {}，已拒绝", entries, kMaxPackageEntries);
    return std::string(kRefuseTooManyEntries);
}

std::optional<std::string> claimed_entry_count_refusal(std::string_view bytes) {
    auto claimed = PackageZip::claimed_entries(bytes);
    if (!claimed) return std::nullopt;
    return entry_count_refusal(*claimed);
}

std::variant<UserBackupPackage, std::string> read_user_backup_package(std::string_view bytes) {
    return read_package(bytes, nullptr);
}

std::variant<UserBackupPackage, std::string> read_user_backup_package(std::string_view bytes, Runtime& rt) {
    return read_package(bytes, &rt);
}

}  // namespace pagelark::services::backup
