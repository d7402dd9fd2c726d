#pragma once
// Note Markdown files of the backup package and the full export: a block of
// "key: value" front matter between two "---" lines, a blank line, then the
// content. Written and read by fixed rules (not YAML).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "db/models.hpp"

namespace pagelark::services::backup {

inline constexpr std::string_view kUntitledNote = "未命名笔记";

struct BackupNote {
    std::string path;
    std::string title;    // at most 200 characters, never empty
    std::string content;
    std::string tags;     // joined with single spaces, at most 255 characters
    std::vector<std::string> categories;  // at most 10, trimmed, none blank
    std::optional<std::string> icon;      // at most 32 characters
    std::optional<PyValue> properties;    // an object, members in ascending key order
    std::int64_t id = 0;
    std::int64_t importance = 0;          // 0..3
    std::optional<WallTime> created;
    std::optional<WallTime> updated;
    bool trashed = false;
    bool pinned = false;
};

// The whole file of one note. Line feeds inside the title, the icon, a
// category name or a property would open a front-matter line of their own,
// so they are written as blanks. Never fails.
std::string render_note_markdown(const db::NoteRow& note, const std::vector<std::string>& category_names,
                                 bool trashed);

// None when the text is not a note file (no "---" block, no integer id).
std::optional<BackupNote> parse_note_markdown(std::string_view text, std::string_view path);

// One trimmed front-matter value: "" / ["a", "b"] / "quoted" / true /
// false / plain digits fitting 64 bits / anything else as text.
PyValue parse_front_matter_value(std::string_view text);

std::string quote_front_matter_text(std::string_view text);
std::string unquote_front_matter_text(std::string_view text);

}  // namespace pagelark::services::backup
