#pragma once
// Reads an uploaded or downloaded user backup package (layout in
// package_layout.hpp) into memory, or refuses it with one message. Asset
// bytes are only counted here; the restore opens the zip again for them.
// What the read holds besides the notes and data it returns does not grow
// with the member count, apart from the zip reader's own directory.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/package_note.hpp"

namespace pagelark {
class Runtime;
}

namespace pagelark::services::backup {

struct BackupEbookFile {
    std::string file_name;  // "<64 hex>.<format>"
    std::string bytes;
};

// Values are generic JSON values: object members in ascending key order.
struct UserBackupPackage {
    PyValue manifest = PyValue::object();
    std::vector<BackupNote> notes;  // ascending member name: notes/ before trash/
    std::vector<PyValue> categories;
    std::optional<std::string> settings_json;
    PyValue habits = PyValue::object();
    std::vector<PyValue> habit_days;
    // Section key ("vocab", "study_logs", ...) to its records; a key only
    // when its member is in the zip.
    std::map<std::string, std::vector<PyValue>, std::less<>> sections;
    std::vector<PyValue> plugin_data;
    std::vector<BackupEbookFile> ebooks;
    std::uint64_t assets_in_zip = 0;
    std::int64_t assets_in_manifest = 0;
};

// Section keys with their members, in the order they are read.
inline constexpr std::pair<std::string_view, std::string_view> kRestoreSections[] = {
    {"vocab", kVocabMember},     {"study_logs", kStudyMember},   {"reading_status", kReadingMember},
    {"words", kWordsMember},     {"review_logs", kReviewLogsMember}, {"comments", kCommentsMember},
};

inline constexpr std::string_view kRefuseTooLarge = "备份包过大";
inline constexpr std::string_view kRefuseNotZip = "不是有效的 zip 备份包";
inline constexpr std::string_view kRefuseUnpackedTooLarge = "备份包解压后总量超出安全上限";
inline constexpr std::string_view kRefuseNoManifest = "备份包缺少 manifest.json，不是 Pagelark 备份包";
inline constexpr std::string_view kRefuseManifestJson = "manifest.json 解析失败";
inline constexpr std::string_view kRefuseNotOurs = "这不是 Pagelark 的备份包";
inline constexpr std::string_view kRefuseNothingToImport = "备份包里没有可导入的笔记";

// A package holds one member per note (live or trashed), per uploaded file
// and per e-book file, and 14 of its own. The largest libraries we plan for
// hold 100,000 notes and as many uploads; a package of more members than
// this is no library's, and a zip reader's directory grows with every one.
inline constexpr std::uint64_t kMaxPackageEntries = 250'000;
inline constexpr std::string_view kRefuseTooManyEntries = "备份包条目过多（上限 250000 个）";

// The refusal of a package of `entries` members when they are more than
// kMaxPackageEntries, logged with the count; none otherwise.
std::optional<std::string> entry_count_refusal(std::uint64_t entries);
// The same for the count the package's end records claim, before any zip
// reader is opened on it.
std::optional<std::string> claimed_entry_count_refusal(std::string_view bytes);

// Blocking. The package, or the refusal message. The bytes are only read.
std::variant<UserBackupPackage, std::string> read_user_backup_package(std::string_view bytes);
// The same, the members checked and the notes read in parts on rt's
// blocking pool (call it from that pool).
std::variant<UserBackupPackage, std::string> read_user_backup_package(std::string_view bytes, Runtime& rt);

// "notes/<file>.md" or "trash/<file>.md": a file part of at least 4 bytes, no further "/".
bool is_note_member_name(std::string_view name);
// "ebooks/<64 lowercase hex>.<one of the e-book formats>".
bool is_ebook_member_name(std::string_view name);
// "assets/<something>" that is not a folder entry.
bool is_asset_member_name(std::string_view name);
// The objects with a truthy "name", in order.
std::vector<PyValue> keep_named_objects(const PyValue::Array& items);

}  // namespace pagelark::services::backup
