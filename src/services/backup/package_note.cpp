/*
 * Converts a note to Markdown with a front-matter head, and reads such text back into a backup
 * note. Rendering writes one "key: value" line per field between two "---" lines, then the
 * content. Parsing splits the text into lines, gathers the head into one list of entries and the
 * indented properties block into another, and only then fills the note from them. Both directions
 * share the quoting rules and the ", " list separator, so a change to one side needs the matching
 * change on the other.
 */
#include "services/backup/package_note.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/utf8.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/yaml_value.hpp"

namespace pagelark::services::backup {

namespace {

using Entries = std::vector<std::pair<std::string, PyValue>>;

// A repeated key overwrites the earlier value but keeps the earlier position, so the last line of
// a head wins and keys stay unique.
void set_entry(Entries& list, std::string key, PyValue value) {
    for (auto& [k, v] : list) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    list.emplace_back(std::move(key), std::move(value));
}

const PyValue* find_entry(const Entries& list, std::string_view key) {
    for (const auto& [k, v] : list)
        if (k == key) return &v;
    return nullptr;
}

std::string_view strip(std::string_view s) { return utf8::trim(s, true); }

// A line feed would start a front-matter line of its own.
std::string one_line(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

std::vector<std::string> split_tags(std::string_view tags) {
    return utf8::split_where(
        tags, [](char32_t cp) { return cp == U',' || cp == U'\uFF0C' || utf8::is_white_space(cp, true); });
}

// The separator has to stay comma plus one space, because parse_front_matter_value splits lists on
// exactly that pair.
void append_quoted_list(const std::vector<std::string>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quote_front_matter_text(one_line(items[i]));
    }
    out += ']';
}

// The property line of one member, or nothing.
std::optional<std::string> property_line(const std::string& key, const PyValue& v) {
    // The two leading spaces are what marks the line as part of the properties block when it is
    // read back.
    std::string line = "  " + one_line(key) + ": ";
    switch (v.kind()) {
        case PyValue::Kind::Null: return std::nullopt;
        case PyValue::Kind::Bool: line += v.as_bool() ? "true" : "false"; break;
        case PyValue::Kind::Int:
        case PyValue::Kind::Big:
        case PyValue::Kind::Float: line += py_value_to_str(v); break;
        case PyValue::Kind::Arr: {
            std::vector<std::string> items;
            // Items that count as false are left out, and a list with nothing left gets no line at
            // all.
            for (const auto& item : v.as_arr())
                if (py_value_truthy(item)) items.push_back(py_value_to_str(item));
            if (items.empty()) return std::nullopt;
            append_quoted_list(items, line);
            break;
        }
        case PyValue::Kind::Obj:
            // Only this key keeps an object as JSON, which the parser recognises by its opening
            // brace. An object under another key falls through to the quoted text form and reads
            // back as a string.
            if (key == "ebook") {
                write_py_json(v, line, PyJsonStyle::Spaced);
                break;
            }
            [[fallthrough]];
        case PyValue::Kind::Str: line += quote_front_matter_text(one_line(py_value_to_str(v))); break;
    }
    return line;
}

// A missing key or a value that is not a list gives an empty result. Blank items are dropped,
// while the kept ones are not trimmed here.
std::vector<std::string> front_matter_text_list(const Entries& fm, std::string_view key) {
    std::vector<std::string> out;
    const PyValue* v = find_entry(fm, key);
    if (!v || !v->is_arr()) return out;
    for (const auto& item : v->as_arr()) {
        std::string text = py_value_to_str(item);
        if (!strip(text).empty()) out.push_back(std::move(text));
    }
    return out;
}

std::string cut(std::string_view s, std::size_t chars) { return std::string(utf8::take_chars(s, chars)); }

}  // namespace

// Escapes just the backslash and the double quote. Line feeds pass through unchanged, which is why
// the callers here run one_line first.
std::string quote_front_matter_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += '"';
    return out;
}

namespace {

// The text with each backslash before `c` dropped.
std::string drop_escapes(std::string_view text, char c) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == c) {
            out += c;
            // Steps over the escaped character so that it cannot begin another match: when
            // dropping backslash escapes, four backslashes become two.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string unquote_front_matter_text(std::string_view text) {
    // The first and last bytes are cut off without a look at them, so the caller checks for the
    // quotes beforehand.
    if (text.size() < 2) return {};
    // Two passes, quotes first, as packages have always been read.
    return drop_escapes(drop_escapes(text.substr(1, text.size() - 2), '"'), '\\');
}

// The forms are tried in a fixed order: list, quoted text, true or false, digits, and plain text
// for the rest. Quoting therefore keeps a title such as "true" or "12" a string.
PyValue parse_front_matter_value(std::string_view text) {
    if (text.empty()) return PyValue(std::string());
    if (text.front() == '[' && text.back() == ']' && text.size() >= 2) {
        std::string_view inner = strip(text.substr(1, text.size() - 2));
        PyValue::Array items;
        // Without this return, "[]" would yield a list holding one empty string.
        if (inner.empty()) return PyValue(std::move(items));
        std::size_t start = 0;
        while (true) {
            std::size_t at = inner.find(", ", start);
            std::string_view piece = inner.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
            // Items are never typed: [1, true] gives the strings "1" and "true".
            if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
                items.emplace_back(unquote_front_matter_text(piece));
            else
                items.emplace_back(std::string(piece));
            if (at == std::string_view::npos) break;
            start = at + 2;
        }
        return PyValue(std::move(items));
    }
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return PyValue(unquote_front_matter_text(text));
    if (text == "true") return PyValue(true);
    if (text == "false") return PyValue(false);
    // Digits only, so a sign or a decimal point leaves the value as text. "007" reads as 7, and a
    // number beyond the signed 64-bit range fails the conversion and stays text.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && p == text.data() + text.size()) return PyValue(n);
    }
    return PyValue(std::string(text));
}

// Fields without a value get no line, and the parser falls back to its defaults for them. The
// status comes from the `trashed` argument, not from the row.
std::string render_note_markdown(const db::NoteRow& note, const std::vector<std::string>& category_names,
                                 bool trashed) {
    std::string out = "---\nid: ";
    out += std::to_string(note.id);
    out += "\ntitle: ";
    out += quote_front_matter_text(one_line(note.title));
    out += "\nstatus: ";
    out += trashed ? "trashed" : "normal";
    out += '\n';
    if (note.is_pinned.value_or(false)) out += "pinned: true\n";
    if (note.importance > 0) out += "importance: " + std::to_string(note.importance) + "\n";
    if (note.icon && !note.icon->empty()) out += "icon: " + one_line(*note.icon) + "\n";
    auto tags = split_tags(note.tags.value_or(""));
    if (!tags.empty()) {
        out += "tags: ";
        append_quoted_list(tags, out);
        out += '\n';
    }
    if (!category_names.empty()) {
        out += "categories: ";
        append_quoted_list(category_names, out);
        out += '\n';
    }
    if (note.properties) {
        // Stored properties that do not parse, or are not an object, are left out without failing
        // the note.
        auto parsed = parse_py_json(*note.properties);
        if (parsed.ok() && parsed.value.is_obj()) {
            // Collected apart so that the "properties:" heading appears only when at least one
            // member produced a line.
            std::string block;
            for (const auto& [key, value] : parsed.value.as_obj()) {
                if (auto line = property_line(key, value)) {
                    block += *line;
                    block += '\n';
                }
            }
            if (!block.empty()) out += "properties:\n" + block;
        }
    }
    if (note.created_at) out += "created: " + format_date(*note.created_at) + "\n";
    if (note.updated_at) out += "updated: " + format_date(*note.updated_at) + "\n";
    // The blank line after the closing dashes is not content; the parser removes it together with
    // any other leading line feeds.
    out += "---\n\n";
    if (note.content) out += *note.content;
    return out;
}

std::optional<BackupNote> parse_note_markdown(std::string_view text, std::string_view path) {
    // The views point into `text`. A final line feed yields one more empty line, which lets the
    // content be joined again without losing it.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t at = text.find('\n', start);
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    if (lines.size() < 2 || strip(lines[0]) != "---") return std::nullopt;
    // The first later "---" line closes the head, so further ones in the body remain content. A
    // head that is never closed means no note.
    std::size_t close = 1;
    while (close < lines.size() && strip(lines[close]) != "---") ++close;
    if (close == lines.size()) return std::nullopt;

    Entries fm;
    Entries props;
    bool in_props = false;
    for (std::size_t i = 1; i < close; ++i) {
        std::string_view line = lines[i];
        // Inside the block, an indented line without a colon is skipped and the block stays open;
        // a line without the indent is handled below as a top-level one.
        if (in_props && line.size() >= 2 && line.starts_with("  ")) {
            std::string_view t = strip(line);
            // The first colon splits the line, so "time: 10:30" gives the key "time" and the value
            // "10:30".
            auto colon = t.find(':');
            if (colon == std::string_view::npos) continue;
            std::string key(strip(t.substr(0, colon)));
            std::string_view raw = strip(t.substr(colon + 1));
            std::string_view lead = utf8::trim(raw);
            if (lead.starts_with('{')) {
                // Text that opens with a brace but is not valid JSON goes on to be read as a plain
                // value.
                if (auto json = parse_package_json(raw)) {
                    set_entry(props, std::move(key), py_value_of(*json, MemberOrder::sorted));
                    continue;
                }
            }
            PyValue value = parse_front_matter_value(raw);
            // Unquoted text gets a second chance as a float, so 3.5 becomes a number while "3.5"
            // in quotes stays a string. Words for infinity or NaN remain text.
            if (value.is_str() && !raw.starts_with('"')) {
                if (auto d = parse_float_word(value.as_str()); d && std::isfinite(*d)) value = PyValue(*d);
            }
            set_entry(props, std::move(key), std::move(value));
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            in_props = false;
            continue;
        }
        std::string key(strip(line.substr(0, colon)));
        std::string_view raw = strip(line.substr(colon + 1));
        // Only a bare "properties:" opens the block. Any other top-level line ends it, and a
        // second bare heading discards the members gathered so far.
        bool opens_block = key == "properties" && raw.empty();
        set_entry(fm, key, parse_front_matter_value(raw));
        if (opens_block) props.clear();
        in_props = opens_block;
    }

    // The id is the one required field and must be an unquoted run of digits that fits 64 bits;
    // otherwise there is no note.
    const PyValue* id = find_entry(fm, "id");
    if (!id || !id->is_int()) return std::nullopt;

    BackupNote note;
    note.path = std::string(path);
    note.id = id->as_int();
    std::string title;
    if (const PyValue* t = find_entry(fm, "title")) title = json_value_to_front_matter_text(*t);
    if (title.empty()) title = std::string(kUntitledNote);
    note.title = cut(title, 200);

    std::string content;
    for (std::size_t i = close + 1; i < lines.size(); ++i) {
        // Line feeds go between lines, not after the last: the lines "", "Hi" join to "\nHi", and
        // the erase below leaves "Hi".
        if (i > close + 1) content += '\n';
        content.append(lines[i]);
    }
    content.erase(0, content.find_first_not_of('\n') == std::string::npos ? content.size()
                                                                           : content.find_first_not_of('\n'));
    note.content = std::move(content);

    const PyValue* status = find_entry(fm, "status");
    // A missing or different status counts as not trashed.
    note.trashed = status && status->is_str() && status->as_str() == "trashed";

    std::string tags;
    // Joined by single spaces, which split_tags takes as separators. The 255-character limit
    // applies to the joined text, so it can fall inside a tag.
    for (const auto& t : front_matter_text_list(fm, "tags")) {
        if (!tags.empty()) tags += ' ';
        tags += t;
    }
    note.tags = cut(tags, 255);

    auto cats = front_matter_text_list(fm, "categories");
    // Blank names were already dropped, so they do not use up any of the ten places.
    for (std::size_t i = 0; i < cats.size() && i < 10; ++i) note.categories.emplace_back(strip(cats[i]));

    note.pinned = json_value_truthy(find_entry(fm, "pinned"));
    // Out-of-range values are pulled to the nearest bound: 9 becomes 3.
    note.importance = std::clamp<std::int64_t>(json_value_as_i64_or(find_entry(fm, "importance"), 0), 0, 3);
    // The entry is dereferenced in the body, so this test has to come out false when there is no
    // icon.
    if (const PyValue* icon = find_entry(fm, "icon"); json_value_truthy(icon))
        note.icon = cut(json_value_to_front_matter_text(*icon), 32);
    note.created = json_value_as_datetime(find_entry(fm, "created"));
    note.updated = json_value_as_datetime(find_entry(fm, "updated"));
    if (!props.empty()) {
        // Keys are unique after set_entry, so the unstable sort still gives one fixed order, by
        // the bytes of the key. The list is moved from right after.
        std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        note.properties = PyValue(PyValue::Object(std::move(props)));
    }
    return note;
}

}  // namespace pagelark::services::backup
