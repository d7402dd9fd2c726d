#pragma once
// The request records of the cloud version backups: the upload body with
// its per-entry issues and the snap_at forms, and the list query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/validation.hpp"
#include "db/row.hpp"

namespace pagelark {
class PyFields;
class PyQuery;
}  // namespace pagelark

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

// The upload: its items in request order, each entry's issues in turn.
struct VersionBackupsIn {
    std::vector<VersionBackupItem> items;
    static VersionBackupsIn read(PyFields& in);
};

// The list query: the document's ref.
struct BackupRefQuery {
    std::string ref;
    static BackupRefQuery read(PyQuery& q);
};

}  // namespace pagelark::services
