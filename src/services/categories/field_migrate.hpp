#pragma once
// Changing a collection field's type: a dry-run preview of what becomes of
// every stored value, and the apply that converts them, stores the new
// configuration and journals every changed note.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// One note of the preview: what its value becomes ("new", "note"), or why
// it needs a hand ("reason"); an empty value names the note alone.
struct FieldMigrateItem {
    std::int64_t note_id = 0;
    std::string title;
    std::optional<std::string> old;
    std::optional<std::string> new_;
    std::optional<std::string> note;
    std::optional<std::string> reason;
};
PAGELARK_RECORD(FieldMigrateItem, note_id, title, old, new_, note, reason)
PAGELARK_OMIT_EMPTY(FieldMigrateItem, old, new_, note, reason)

// How many notes fall in one outcome, and the first of them.
struct FieldMigrateBucket {
    std::int64_t count = 0;
    std::vector<FieldMigrateItem> items;
};
PAGELARK_RECORD(FieldMigrateBucket, count, items)

struct FieldMigratePreview {
    FieldMigrateBucket convertible;
    FieldMigrateBucket empty;
    std::string field_key;
    std::string field_name;
    FieldMigrateBucket manual;
    std::string new_type;
    std::string old_type;
    std::int64_t total = 0;
};
PAGELARK_RECORD(FieldMigratePreview, convertible, empty, field_key, field_name, manual, new_type, old_type, total)

struct FieldMigrateApplied {
    std::int64_t converted = 0;
    std::int64_t empty = 0;
    std::int64_t manual = 0;
    std::optional<std::int64_t> operation_id;
};
PAGELARK_RECORD(FieldMigrateApplied, converted, empty, manual, operation_id)

// The body: the field's new configuration, as sent.
struct FieldMigrateIn {
    static constexpr std::string_view kTypeName = "FieldMigrateIn";
    boost::json::value config;
};
PAGELARK_RECORD(FieldMigrateIn, config)

Task<FieldMigratePreview> preview_field_migrate(Process& state, CallerId caller, CategoryId category,
                                                std::string field_key, FieldMigrateIn in);
Task<FieldMigrateApplied> apply_field_migrate(Process& state, CallerId caller, CategoryId category,
                                              std::string field_key, FieldMigrateIn in);

}  // namespace pagelark::services
