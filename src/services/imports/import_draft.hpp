#pragma once
// The import value operations, the draft record with its staged JSON form,
// and the staging store of previews.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "services/imports/import_text.hpp"

namespace pagelark::services::imports {

// Front matter, properties, staged documents, checks and summaries.
using ImportValue = PyValue;

bool import_value_present(const ImportValue* v) noexcept;
std::int64_t import_value_as_i64(const ImportValue* v) noexcept;
// Spaced JSON text (", " and ": "), non-ASCII as is.
std::string import_value_to_json_text(const ImportValue& v);
std::string import_value_to_py_str(const ImportValue& v);
std::string import_value_to_py_repr(const ImportValue& v);
// Non-finite floats become null (answers written by a standard JSON writer).
ImportValue finite_only(ImportValue v);

inline constexpr std::size_t kDraftTitleChars = 200;
inline constexpr std::size_t kDraftContentChars = 300'000;

struct ImportDraft {
    std::string title, content, tags;
    std::vector<std::string> path;
    std::optional<ImportValue> props;
    std::optional<std::string> created, updated;
    std::uint64_t size = 0;
    bool truncated = false;
    std::string src;
    std::optional<bool> conflict;
    std::optional<std::string> status, action, final_title, error;
    std::optional<std::int64_t> note_id, time_preserved;
};

std::vector<std::string> normalize_folder_path(const std::vector<std::string>& folders);
ImportDraft new_import_draft(std::string_view title, std::string_view content, std::string_view tags,
                             const std::vector<std::string>& folders, std::optional<ImportValue> props,
                             const std::optional<ImportTime>& created, const std::optional<ImportTime>& updated,
                             std::string_view source);

ImportValue import_draft_to_value(const ImportDraft& d);
ImportDraft import_draft_from_value(const ImportValue& v);

// ---- staging store: <data_dir>/imports/<token>.json ----

inline constexpr double kStagedLifetimeSecs = 86'400;
inline constexpr std::size_t kStagedKeep = 50;

std::optional<std::filesystem::path> staged_import_path(const std::filesystem::path& data_dir,
                                                        std::string_view token);
// None for every failure: bad token, no file, unreadable, not JSON, expired.
std::optional<ImportValue> load_staged_import(const std::filesystem::path& data_dir, std::string_view token,
                                              double now_secs);
// Throws AppError (internal) on failure; written under a temporary name
// and renamed, then the directory is cleaned up.
void save_staged_import(const std::filesystem::path& data_dir, std::string_view token, const ImportValue& doc,
                        double now_secs);
// The same for a document already written as text (the spaced form).
void save_staged_import_text(const std::filesystem::path& data_dir, std::string_view token, std::string_view text,
                             double now_secs);
void delete_staged_import(const std::filesystem::path& data_dir, std::string_view token) noexcept;

}  // namespace pagelark::services::imports
