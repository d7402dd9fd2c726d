/*
 * Checks a note's properties before they are stored and keeps edits from altering notes that carry
 * an "ebook" member. Parsed objects may repeat a key, so the checks go through members_by_key,
 * which gives one value per key in sorted order. validate_note_properties turns a request value
 * into the text to store, and check_ebook_content_edit later parses that text and compares its
 * "ebook" member with the edit's through json_equal. Refusals are thrown, and nothing here touches
 * the database.
 */
#include "services/notes/note_properties.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services {
namespace {

// The members of an object by key, a repeated key keeping its last value.
std::map<std::string, const PyValue*, std::less<>> members_by_key(const PyValue::Object& obj) {
    // The values are pointers into `obj`, so the object must outlive the map. The transparent
    // comparison lets callers look up a string_view without building a string.
    std::map<std::string, const PyValue*, std::less<>> out;
    for (const auto& [k, v] : obj) out[k] = &v;
    return out;
}

bool valid_ebook(const PyValue& value) {
    const auto* obj = value.if_obj();
    if (!obj || obj->empty()) return false;
    static constexpr std::array<std::string_view, 9> kKeys = {"size",    "name",     "sha256",    "format",    "author",
                                                              "version", "chapters", "server_id", "server_ref"};
    static constexpr std::array<std::string_view, 9> kFormats = {"txt",  "fb2",  "cbz",  "azw",    "prc",
                                                                 "epub", "mobi", "azw3", "plkbook"};
    auto members = members_by_key(*obj);
    // One unknown key refuses the whole object. Members not checked further down, such as "name"
    // or "chapters", are optional and need only be a string or an integer.
    for (const auto& [k, v] : members) {
        if (std::find(kKeys.begin(), kKeys.end(), k) == kKeys.end()) return false;
        if (!v->is_str() && !v->is_int()) return false;
    }
    auto get = [&](std::string_view k) -> const PyValue* {
        auto it = members.find(k);
        return it == members.end() ? nullptr : it->second;
    };
    const PyValue* version = get("version");
    if (!version || !version->is_int() || version->as_int() != 1) return false;
    const PyValue* format = get("format");
    if (!format || !format->is_str() ||
        std::find(kFormats.begin(), kFormats.end(), format->as_str()) == kFormats.end())
        return false;
    const PyValue* sha = get("sha256");
    // Takes exactly 64 lower-case hex digits; the same digest in upper case is refused.
    if (!sha || !sha->is_str() || sha->as_str().size() != 64 ||
        !std::all_of(sha->as_str().begin(), sha->as_str().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    const PyValue* size = get("size");
    // The upper bound is 100 × 1024 × 1024 and both ends are allowed, so 0 and 104'857'601 fail.
    if (!size || !size->is_int() || size->as_int() < 1 || size->as_int() > 104'857'600) return false;
    return true;
}

// Missing text, text that does not parse, a non-object and a null "ebook" all count as no e-book,
// and the edit guard then lets the edit through.
std::optional<PyValue> stored_ebook(const std::optional<std::string>& properties) {
    if (!properties || properties->empty()) return std::nullopt;
    auto parsed = parse_py_json(*properties);
    if (!parsed || !parsed.value.is_obj()) return std::nullopt;
    auto members = members_by_key(parsed.value.as_obj());
    auto it = members.find("ebook");
    if (it == members.end() || it->second->is_null()) return std::nullopt;
    // Returns a copy, because the map points into the parsed value, which ends with this function.
    return *it->second;
}

}  // namespace

bool json_equal(const PyValue& a, const PyValue& b) {
    // Equal kinds are settled first, so 1 and 1.0 differ and the accessors used on `b` below match
    // its kind.
    if (a.kind() != b.kind()) return false;
    if (const auto* ao = a.if_obj()) {
        auto am = members_by_key(*ao);
        auto bm = members_by_key(b.as_obj());
        // With equal sizes, finding every key of one side in the other proves the key sets equal.
        // Member order does not matter, whereas array order does.
        if (am.size() != bm.size()) return false;
        for (const auto& [k, v] : am) {
            auto it = bm.find(k);
            if (it == bm.end() || !json_equal(*v, *it->second)) return false;
        }
        return true;
    }
    if (const auto* aa = a.if_arr()) {
        const auto& ba = b.as_arr();
        if (aa->size() != ba.size()) return false;
        for (std::size_t i = 0; i < aa->size(); ++i)
            if (!json_equal((*aa)[i], ba[i])) return false;
        return true;
    }
    if (const auto* af = a.if_float()) return *af == *b.if_float();
    return a == b;
}

std::optional<std::string> validate_note_properties(const PyValue& value) {
    const auto* obj = value.if_obj();
    if (!obj) throw unprocessable("properties 必须是对象");
    auto members = members_by_key(*obj);
    // Counted after repeated keys have merged but before nulls are dropped, so 41 distinct keys
    // are refused even if one is null.
    if (members.size() > 40) throw unprocessable("properties 键数超过上限 40");
    PyValue::Object kept;
    for (const auto& [key, v] : members) {
        auto chars = utf8::char_count(key);
        if (chars < 1 || chars > 64) throw unprocessable("properties 键必须为 1~64 字符的字符串");
        // A null value removes the member, though its key has already been checked. This comes
        // before the "ebook" test, so a null "ebook" is dropped and not refused.
        if (v->is_null()) continue;
        if (key == "ebook") {
            if (!valid_ebook(*v)) throw unprocessable("Invalid ebook metadata");
        } else if (v->is_str()) {
            if (utf8::char_count(v->as_str()) > 500) throw unprocessable("properties 字符串值长度不能超过 500");
        } else if (const auto* arr = v->if_arr()) {
            // The elements have no length limit of their own; only the limit on the whole text
            // bounds them. Numbers and booleans match no branch of this chain and are kept as they
            // are.
            for (const auto& e : *arr)
                if (!e.is_str()) throw unprocessable("properties 数组值只能包含字符串");
        } else if (v->is_obj()) {
            throw unprocessable("properties 值只能是 标量/字符串数组");
        }
        PyValue copy = *v;
        if (key == "ebook") {
            // Stored with its members in key order like every object we write.
            PyValue::Object sorted;
            for (const auto& [ek, ev] : members_by_key(copy.as_obj())) sorted.emplace_back(ek, *ev);
            copy = PyValue(std::move(sorted));
        }
        kept.emplace_back(key, std::move(copy));
    }
    // Both {} and {"a": null} end up here and are stored as NULL.
    if (kept.empty()) return std::nullopt;
    std::string text;
    write_py_json(PyValue(std::move(kept)), text, PyJsonStyle::Compact);
    // Measured on the serialized text, so quotes, key names and escapes count towards the limit.
    if (utf8::char_count(text) > 4000) throw unprocessable("properties 序列化后超过 4000 字符");
    return text;
}

void check_ebook_content_edit(const db::NoteRow& row, const std::optional<std::string>& new_content,
                              const PyValue* new_properties) {
    auto ebook = stored_ebook(row.properties);
    if (!ebook) return;
    // An empty new text does not count as an edit of the text.
    bool content_edit = new_content && !new_content->empty();
    auto refuse = [] { throw conflict("电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑"); };
    if (!new_properties) {
        if (content_edit) refuse();
        return;
    }
    const auto* obj = new_properties->if_obj();
    // refuse() always throws, so `obj` is not null past this line.
    if (!obj || content_edit) refuse();
    auto members = members_by_key(*obj);
    auto it = members.find("ebook");
    // The edit must repeat the "ebook" member unchanged: properties of {"rating": 5} alone are
    // refused, while the same with the stored "ebook" beside it pass.
    if (it == members.end() || !json_equal(*it->second, *ebook)) refuse();
}

}  // namespace pagelark::services
