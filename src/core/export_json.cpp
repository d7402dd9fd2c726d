/*
 * Turns an export value into indented JSON by recursion, appending to one string, and sorts file
 * paths by keys built from their components. Scalars are written in place, while lists and objects
 * share one block writer that calls back for each item. The sort builds its lower-cased and
 * as-written keys once per path, before any comparison.
 */
#include "core/export_json.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/json_string.hpp"
#include "core/py_format.hpp"
#include "core/utf8.hpp"

namespace pagelark {
namespace {

// A list or an object: empty as its two brackets, otherwise one item a line,
// indented two spaces more than the line it opens on.
template <class Items, class WriteItem>
void write_block(const Items& items, char open, char close, int indent, std::string& out, WriteItem write_item) {
    out += open;
    if (items.empty()) {
        out += close;
        return;
    }
    // At indent 2 the items stand at 4 spaces and the closing bracket at 2. The opening bracket
    // gets no indent, since it follows a key or the item's own indent.
    const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
    out += '\n';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",\n";
        out += inner;
        write_item(items[i]);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
    out += close;
}

void write_value(const ExportValue& v, int indent, std::string& out) {
    switch (v.kind()) {
        case ExportValue::Kind::Null: out += "null"; return;
        case ExportValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case ExportValue::Kind::Int: out += std::to_string(v.as_int()); return;
        case ExportValue::Kind::Float: append_float_py_repr(v.as_float(), out); return;
        case ExportValue::Kind::Str: write_json_string(v.as_str(), out); return;
        case ExportValue::Kind::List:
            write_block(v.as_list(), '[', ']', indent, out,
                        [&](const ExportValue& item) { write_value(item, indent + 2, out); });
            return;
        case ExportValue::Kind::Object:
            write_block(v.as_object(), '{', '}', indent, out, [&](const auto& member) {
                write_json_string(member.first, out);
                out += ": ";
                write_value(member.second, indent + 2, out);
            });
            return;
    }
}

std::string lower_full(const std::string& text) {
    // The root locale keeps the result independent of the machine's language settings. Full case
    // mapping can change the text's length.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string write_export_json(const ExportValue& value, int indent) {
    std::string out;
    // A negative indent would become a huge count once cast to an unsigned size, so it is raised
    // to 0.
    write_value(value, std::max(indent, 0), out);
    return out;
}

void write_indented_text(const ExportValue& value, int depth, JsonSink& out) {
    std::string text;
    // Depth 2 gives indent 4, so members stand at 6 spaces and the closing bracket at 4.
    write_value(value, depth * 2, text);
    out.raw(text);
}

std::vector<std::string> path_component_texts(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) out.push_back(utf8::lossy(part.native()));
    return out;
}

std::vector<std::string> lowercase_path_components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : path) {
        const std::string& name = part.native();
        // A trailing separator yields an empty component, which is dropped too: "/a/./b/" gives
        // "/", "a", "b". A leading "." stays, so "./a" gives ".", "a".
        const bool drop = name.empty() || (name == "." && !first);
        first = false;
        if (drop) continue;
        out.push_back(lower_full(utf8::lossy(name)));
    }
    return out;
}

void sort_export_paths(std::vector<std::filesystem::path>& paths) {
    struct Keyed {
        std::vector<std::string> lower;
        std::vector<std::string> texts;
        std::filesystem::path path;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(paths.size());
    // Braced initialisers are evaluated left to right, so both keys are read from the path before
    // it is moved away.
    for (auto& p : paths) keyed.push_back({lowercase_path_components(p), path_component_texts(p), std::move(p)});
    // std::string compares as unsigned bytes; vectors element by element, a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // "a/y" comes before "B/x" by the lower-cased keys; "A" and "a" tie there, and the texts
        // as written put "A" first.
        if (a.lower != b.lower) return a.lower < b.lower;
        return a.texts < b.texts;
    });
    paths.clear();
    for (auto& k : keyed) paths.push_back(std::move(k.path));
}

}  // namespace pagelark
