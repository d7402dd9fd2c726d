#pragma once
// The request readers of the cloud version backups: the upload body with its
// per-entry issues, the snap_at forms, the list query and the path id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "db/row.hpp"
#include "extractors/json_body.hpp"
#include "http/headers.hpp"

namespace pagelark::services {

struct VersionBackupItem {
    std::string ref;  // trimmed
    std::string title;
    std::string content;
    db::DateTime snap_at;  // whole seconds, no zone
};

// The issue list of a refused value, or the value.
using SnapAtResult = std::variant<db::DateTime, Issue>;

// snap_at of entry `index`: a Unix time (seconds or milliseconds) as a
// number or numeric text, a date, or a date-time (offset checked, dropped).
SnapAtResult parse_snap_at(const PyValue& value, std::vector<PyValue> loc);

// Items in request order, or the refusal (a 422 list or BadRequest).
std::variant<std::vector<VersionBackupItem>, BodyError> parse_versions_backup_body(const http::Headers& headers,
                                                                                  std::string_view body);
// The "ref" of the list query, or its one issue.
std::variant<std::string, Issue> parse_backup_ref_query(std::string_view raw_query);

// The path segment read with the lax integer rules, or its one issue; a
// number outside 64 bits names no backup (nullopt).
std::variant<std::optional<VersionBackupId>, Issue> parse_backup_id_path(std::string_view segment);

}  // namespace pagelark::services
