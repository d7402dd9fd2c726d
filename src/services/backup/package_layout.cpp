/*
 * Turns note titles into member paths and the wall time into package names, and keeps the ordered
 * counts. A member path is built from the note id and the cleaned title, then made unique against
 * a set the caller carries from note to note. The count list is a flat vector searched from the
 * front, so order of insertion survives into the object made from it.
 */
#include "services/backup/package_layout.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace pagelark::services::backup {

namespace {

bool is_name_forbidden(char32_t cp) {
    switch (cp) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default: return cp < 0x20;
    }
}

std::string_view strip(std::string_view s) { return utf8::trim(s, true); }

}  // namespace

std::string note_title_to_file_name(std::string_view title) {
    std::string_view trimmed = strip(title);
    std::string replaced;
    replaced.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        char32_t cp = 0;
        std::size_t next = i + utf8::next_char(trimmed, i, cp);
        if (is_name_forbidden(cp))
            replaced += '_';
        else
            replaced.append(trimmed.substr(i, next - i));
        i = next;
    }
    // Trimmed again after the cut, since the 60th character may be a space inside the title; a
    // title of only blanks ends up empty and takes the fallback name.
    std::string_view cut = utf8::take_chars(strip(replaced), 60);
    std::string out(strip(cut));
    if (out.empty()) return "未命名笔记";
    return out;
}

bool is_user_backup_file_name(std::string_view name) {
    // 21 bytes of prefix, 15 of stamp and 4 of suffix make 40, so the fixed offsets below stay in
    // range.
    if (name.size() != kBackupFileNameLength) return false;
    if (!name.starts_with(kBackupFilePrefix) || !name.ends_with(kBackupFileSuffix)) return false;
    std::string_view stamp = name.substr(kBackupFilePrefix.size(), 15);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        char c = stamp[i];
        // Index 8 is the dash between the eight date digits and the six time digits.
        if (i == 8) {
            if (c != '-') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string backup_file_name(WallTime now) {
    return std::string(kBackupFilePrefix) + format_file_stamp(now) + std::string(kBackupFileSuffix);
}

std::string unique_note_member_path(std::string_view folder, NoteId note, std::string_view title,
                                    std::unordered_set<std::string>& taken) {
    std::string stem = std::to_string(note.value) + "-" + note_title_to_file_name(title);
    std::string base = std::string(folder) + "/";
    std::string path = base + stem + ".md";
    // With "notes/7-Plan.md" taken, the next try is "notes/7-Plan(2).md".
    for (int n = 2; taken.contains(path); ++n) path = base + stem + "(" + std::to_string(n) + ").md";
    taken.insert(path);
    return path;
}

void CountList::set(std::string_view key, std::int64_t value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = value;
            return;
        }
    }
    entries_.emplace_back(std::string(key), value);
}

// The pointer goes into the vector, so a later set or merge that appends may invalidate it.
const std::int64_t* CountList::find(std::string_view key) const {
    for (const auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

// A key present on both sides keeps the value it has here: {a:1} merged with {a:5, b:2} gives
// {a:1, b:2}.
void CountList::merge_missing(const CountList& other) {
    for (const auto& [k, v] : other.entries_)
        if (!find(k)) entries_.emplace_back(k, v);
}

PyValue to_py(const CountList& counts) {
    PyValue::Object members;
    members.reserve(counts.entries().size());
    for (const auto& [k, v] : counts.entries()) members.emplace_back(k, PyValue(v));
    return PyValue(std::move(members));
}

}  // namespace pagelark::services::backup
