#include "services/backup/restore_reader.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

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

bool has_name(const std::vector<std::string>& sorted, std::string_view name) {
    return std::binary_search(sorted.begin(), sorted.end(), name, std::less<>());
}

// Parts of the package read at once on the blocking pool; each part has a
// zip reader of its own, since one reader serves one thread.
constexpr unsigned kReadParts = 8;
// Fewer members than this a part are not worth a reader of their own.
constexpr std::size_t kMembersPerPart = 64;

// fn(zip, part, first, last) over [0, count) in consecutive parts: one part
// on `zip` without a runtime, else up to kReadParts, each on its own reader.
template <class F>
void in_parts(Runtime* rt, std::string_view bytes, const PackageZip& zip, std::size_t count, F&& fn) {
    const std::size_t parts =
        rt ? std::clamp<std::size_t>(count / kMembersPerPart, 1, kReadParts) : std::size_t{1};
    if (parts == 1) {
        fn(zip, std::size_t{0}, std::size_t{0}, count);
        return;
    }
    parallel_for(*rt, parts, static_cast<unsigned>(parts - 1), [&](std::size_t part) {
        auto opened = PackageZip::open(bytes);
        auto* own = std::get_if<PackageZip>(&opened);
        if (!own) throw std::runtime_error("package reader: " + std::get<std::string>(opened));
        fn(*own, part, count * part / parts, count * (part + 1) / parts);
    });
}

std::variant<UserBackupPackage, std::string> read_package(std::string_view bytes, Runtime* rt) {
    if (bytes.size() > kMaxPackageBytes) return std::string(kRefuseTooLarge);
    auto opened = PackageZip::open(bytes);
    if (!std::holds_alternative<PackageZip>(opened)) return std::string(kRefuseNotZip);
    const PackageZip& zip = std::get<PackageZip>(opened);

    // Names and declared sizes first: a bomb is refused before anything is inflated.
    std::vector<std::string> names;
    names.reserve(zip.size());
    std::uint64_t declared_total = 0;
    for (std::uint64_t i = 0; i < zip.size(); ++i) {
        auto name = zip.name(i);
        if (!name) return std::string(kRefuseNotZip);
        if (!is_directory_name(*name)) {
            std::uint64_t size = zip.declared_size(i);
            declared_total += size;
            if (size > kMaxEntryBytes || declared_total > kMaxUnpackedBytes)
                return std::string(kRefuseUnpackedTooLarge);
        }
        names.push_back(std::move(*name));
    }

    // A name read by name means its first entry.
    std::unordered_map<std::string_view, std::size_t> first_index;
    for (std::size_t i = 0; i < names.size(); ++i) first_index.emplace(names[i], i);

    // Integrity pass: every entry's CRC, in chunks; the first failing entry
    // decides the message. Notes are parsed as they pass (each entry is
    // inflated once), and only kept when the whole package passes.
    struct Failure {
        std::uint64_t index = 0;
        bool open_failed = false;
    };
    std::vector<std::optional<Failure>> failures(kReadParts);
    std::vector<std::optional<BackupNote>> parsed(names.size());
    in_parts(rt, bytes, zip, names.size(), [&](const PackageZip& z, std::size_t part, std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            if (is_directory_name(names[i])) continue;
            const bool note = is_note_member_name(names[i]) && first_index.at(names[i]) == i;
            std::optional<EntryReadError> err;
            if (note) {
                auto got = z.read(i);
                if (auto* text = std::get_if<std::string>(&got)) {
                    if (utf8::is_valid(*text)) parsed[i] = parse_note_markdown(*text, names[i]);
                } else {
                    err = std::get<EntryReadError>(std::move(got));
                }
            } else {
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
        return "压缩包损坏：条目 " + utf8::lossy(names[failed->index]) + " 数据校验失败";
    }

    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());

    UserBackupPackage pkg;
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

    if (has_name(sorted, kCategoriesMember)) {
        auto cats = read_json_member(zip, kCategoriesMember);
        if (cats && cats->is_arr()) pkg.categories = keep_named_objects(cats->as_arr());
    }

    // In name order; a name twice in the zip gives its first entry twice.
    std::vector<std::size_t> note_order;
    std::unordered_map<std::size_t, std::size_t> uses;
    for (const auto& name : sorted) {
        if (!is_note_member_name(name)) continue;
        note_order.push_back(first_index.at(name));
        ++uses[note_order.back()];
    }
    for (std::size_t i : note_order) {
        if (!parsed[i]) continue;
        if (--uses[i] == 0)
            pkg.notes.push_back(std::move(*parsed[i]));
        else
            pkg.notes.push_back(*parsed[i]);
    }
    std::vector<std::optional<BackupNote>>().swap(parsed);
    if (pkg.notes.empty() && pkg.categories.empty()) return std::string(kRefuseNothingToImport);

    for (const auto& name : names)
        if (is_asset_member_name(name)) ++pkg.assets_in_zip;
    if (const PyValue* counts = pkg.manifest.find("counts"); json_value_truthy(counts))
        pkg.assets_in_manifest = json_value_as_i64_or(counts->find("assets"), 0);

    if (auto habits = read_json_member(zip, kHabitsMember); habits && habits->is_obj()) pkg.habits = std::move(*habits);
    pkg.habit_days = json_list(read_json_member(zip, kHabitDaysMember));

    if (Member settings = read_member(zip, kSettingsMember);
        settings.state == MemberState::Ok && utf8::is_valid(settings.bytes))
        pkg.settings_json = std::move(settings.bytes);

    for (const auto& [key, member] : kRestoreSections)
        if (has_name(sorted, member)) pkg.sections.emplace(std::string(key), json_list(read_json_member(zip, member)));

    pkg.plugin_data = json_list(read_json_member(zip, kPluginDataMember));

    for (std::uint64_t i = 0; i < zip.size(); ++i) {
        const std::string& name = names[i];
        if (!is_ebook_member_name(name)) continue;
        if (zip.declared_size(i) > kMaxEbookBytes) continue;
        Member m = read_member(zip, name);
        if (m.state != MemberState::Ok) return std::string(kRefuseNotZip);
        pkg.ebooks.push_back({name.substr(name.find('/') + 1), std::move(m.bytes)});
    }
    return pkg;
}

}  // namespace

std::variant<UserBackupPackage, std::string> read_user_backup_package(std::string_view bytes) {
    return read_package(bytes, nullptr);
}

std::variant<UserBackupPackage, std::string> read_user_backup_package(std::string_view bytes, Runtime& rt) {
    return read_package(bytes, &rt);
}

}  // namespace pagelark::services::backup
