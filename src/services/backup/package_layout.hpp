#pragma once
// The user backup package: one zip holding a user's whole library. This
// header is the one place that names its members, their order and encoding,
// its limits, and the name under which a package is stored. The writer
// (package_writer) and the reader of the restore side both follow it.
//
// Members, in the order they are written:
//   notes/<stem>.md         one per live note (archived included), ascending id
//   trash/<stem>.md         one per trashed note (deleted_at set), ascending id
//   categories.json         array of category records, ascending id
//   settings.json           the stored settings text as is, or "{}"
//   vocab.json .. habits_days.json   the nine data sections, kDataSectionMembers order
//   ebooks/<sha256>.<fmt>   one per distinct e-book file, ascending name
//   assets/<relative path>  only with assets on; ascending path, "/" separated
//   manifest.json           always last
// <stem> is "<note id>-<note_title_to_file_name(title)>", with "(2)", "(3)" ...
// appended when the path is already taken.
//
// Zip encoding of every member: a file entry (no directory entries, no
// comment, no encryption), deflate at level 6, Unix mode 0100644 in the upper
// half of the external attributes, DOS time 0 and date 0x0021 (1980-01-01).
// JSON members are indented by two spaces, one element per line, ": " after
// keys, "[]"/"{}" for empty containers, LF breaks, no final line break.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/time.hpp"

namespace pagelark::services::backup {

inline constexpr std::string_view kNotesFolder = "notes";
inline constexpr std::string_view kTrashFolder = "trash";
inline constexpr std::string_view kEbooksFolder = "ebooks";
inline constexpr std::string_view kAssetsFolder = "assets";
inline constexpr std::string_view kCategoriesMember = "categories.json";
inline constexpr std::string_view kSettingsMember = "settings.json";
inline constexpr std::string_view kManifestMember = "manifest.json";

// The nine data sections, each named once for the writer and the reader.
inline constexpr std::string_view kVocabMember = "vocab.json";
inline constexpr std::string_view kStudyMember = "study.json";
inline constexpr std::string_view kReadingMember = "reading.json";
inline constexpr std::string_view kWordsMember = "words.json";
inline constexpr std::string_view kReviewLogsMember = "review_logs.json";
inline constexpr std::string_view kCommentsMember = "comments.json";
inline constexpr std::string_view kPluginDataMember = "plugin_data.json";
inline constexpr std::string_view kHabitsMember = "habits.json";
inline constexpr std::string_view kHabitDaysMember = "habits_days.json";
inline constexpr std::array<std::string_view, 9> kDataSectionMembers = {
    kVocabMember,    kStudyMember,      kReadingMember, kWordsMember,     kReviewLogsMember,
    kCommentsMember, kPluginDataMember, kHabitsMember,  kHabitDaysMember,
};

inline constexpr std::array<std::string_view, 9> kEbookFormats = {"txt",  "fb2",  "cbz",  "azw",    "prc",
                                                                   "epub", "mobi", "azw3", "plkbook"};

// Manifest constants.
inline constexpr std::string_view kManifestApp = "Pagelark";
inline constexpr std::string_view kManifestKind = "user-backup";
inline constexpr std::int64_t kManifestFormatVersion = 2;

// Zip member encoding.
inline constexpr int kDeflateLevel = 6;
inline constexpr std::uint16_t kDosDate = 0x0021;
inline constexpr std::uint16_t kDosTime = 0;
inline constexpr std::uint32_t kMemberUnixMode = 0100644;

// The largest package a restore accepts; the writer refuses to build a bigger one.
inline constexpr std::uint64_t kMaxPackageBytes = 314'572'800;
inline constexpr std::string_view kPackageTooLargeMessage =
    "备份包过大（上限 300MB），请关闭附件备份或清理附件后重试";
// The largest e-book member a restore takes.
inline constexpr std::uint64_t kMaxEbookBytes = 104'857'600;

// Stored package names: "pagelark-user-backup-YYYYMMDD-HHMMSS.zip".
inline constexpr std::string_view kBackupFilePrefix = "pagelark-user-backup-";
inline constexpr std::string_view kBackupFileSuffix = ".zip";
inline constexpr std::size_t kBackupFileNameLength = 40;

// The name part of a note member: trimmed, '"*/:<>?\|' and control
// characters as "_", at most 60 characters, "未命名笔记" when nothing is left.
std::string note_title_to_file_name(std::string_view title);
// Exactly the 40-byte form of backup_file_name (digits not checked as a date).
bool is_user_backup_file_name(std::string_view name);
// The stored name of a package finished at `now` (+08:00 wall time).
std::string backup_file_name(WallTime now);
// "notes/<stem>.md" or "trash/<stem>.md", unique against `taken` (which it extends).
std::string unique_note_member_path(std::string_view folder, NoteId note, std::string_view title,
                                    std::unordered_set<std::string>& taken);

// An ordered list of counts: setting a present key replaces its value in
// place, a new key is appended.
class CountList {
public:
    void set(std::string_view key, std::int64_t value);
    const std::int64_t* find(std::string_view key) const;
    // Appends the entries of `other` whose keys are missing here.
    void merge_missing(const CountList& other);
    const std::vector<std::pair<std::string, std::int64_t>>& entries() const { return entries_; }
    friend bool operator==(const CountList&, const CountList&) = default;

private:
    std::vector<std::pair<std::string, std::int64_t>> entries_;
};

// The counts as an object, in their order (how answers write them).
PyValue to_py(const CountList& counts);

inline void merge_missing_counts(CountList& into, const CountList& other) { into.merge_missing(other); }

}  // namespace pagelark::services::backup
