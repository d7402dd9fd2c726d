/*
 * Converts writing-dictionary data between request bodies, stored rows and answers. The body
 * readers report trouble by adding an issue to the PyFields they are given and still return a
 * struct, so its values count only when no issue was added. Stored lists are read leniently:
 * unusable text gives an empty list and unfit elements are dropped. An empty list is written back
 * as null, so the two mean the same once decoded.
 */
#include "services/writing_dict/term_record.hpp"

#include <algorithm>

#include "core/lenient.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services::writing_dict {

namespace {

// None for null, empty, invalid UTF-8, unparsable or non-array text; both decoders answer with an
// empty list in each of these cases.
std::optional<PyValue> parse_stored(const std::optional<std::string>& stored) {
    if (!stored || stored->empty() || !utf8::is_valid(*stored)) return std::nullopt;
    auto parsed = parse_py_json(*stored);
    if (!parsed || !parsed.value.is_arr()) return std::nullopt;
    return std::move(parsed.value);
}

// The area's refusal, one message: the first one found is the answer
// (IssueAnswer::first_msg), so a reader stops at its own.
void refuse(PyFields& in, std::string_view name, std::string message) {
    in.add(Issue{"value_error", in.loc(name), std::move(message), PyValue(), std::nullopt});
}

// An array of texts, each trimmed and dropped when empty; more than 20
// elements (dropped ones count) is refused after the element checks.
std::vector<std::string> read_string_list_field(PyFields& in, const PyValue& value) {
    std::vector<std::string> out;
    const auto* arr = value.if_arr();
    if (!arr) {
        refuse(in, "alternatives", "alternatives 必须是字符串数组");
        return out;
    }
    for (const auto& item : *arr) {
        const auto* s = item.if_str();
        if (!s) {
            refuse(in, "alternatives", "alternatives 的每一项必须是字符串");
            // Leaving here also skips the size test: 25 elements with a number among them get the
            // element message.
            return out;
        }
        // The length of a single alternative is not tested here; normalize_alternatives drops
        // those over 100 characters.
        auto t = py_strip(*s);
        if (!t.empty()) out.emplace_back(t);
    }
    if (arr->size() > 20) refuse(in, "alternatives", "alternatives 不能超过 20 项");
    return out;
}

// An absent member gives the fallback without a refusal; an unreadable value gives the fallback
// along with one, so the returned bool alone does not tell the two apart.
bool lax_bool_or(PyFields& in, const PyValue* v, bool fallback, std::string_view name) {
    if (!v) return fallback;
    auto b = parse_lax_bool(*v);
    if (!b) refuse(in, name, std::string(name) + " 必须是布尔值");
    return b.value_or(fallback);
}

// Not a text or longer than `limit`: refused (none).
std::optional<std::string> checked_text(PyFields& in, const PyValue& v, std::string_view name, std::size_t limit) {
    const auto* s = v.if_str();
    if (!s) {
        refuse(in, name, std::string(name) + " 必须是字符串");
        return std::nullopt;
    }
    // Counts characters, not bytes, in the text as sent: a term of 100 letters plus a trailing
    // space counts 101 and is refused, though trimming would bring it to 100.
    if (utf8::char_count(*s) > limit) {
        refuse(in, name, std::string(name) + " 不能超过 " + std::to_string(limit) + " 字符");
        return std::nullopt;
    }
    return *s;
}

// A member that is present but null counts as found; the check that follows decides about it, as
// checked_text does by refusing anything that is not a string.
const PyValue* required_member(PyFields& in, std::string_view name) {
    const PyValue* v = in.member(name);
    if (!v) refuse(in, name, "缺少必填字段：" + std::string(name));
    return v;
}

// A term as stored: checked, not empty, trimmed.
std::string term_text(PyFields& in, const PyValue& v) {
    auto t = checked_text(in, v, "term", 100);
    if (!t) return {};
    if (t->empty()) {
        refuse(in, "term", "term 不能为空");
        return {};
    }
    // A term of blanks passes the empty test above and becomes empty text here;
    // create_writing_term and update_writing_term then turn it down with a conflict.
    return std::string(py_strip(*t));
}

// Absent or null: none; else as checked_text.
std::optional<std::string> read_optional_text_field(PyFields& in, std::string_view name, std::size_t limit) {
    const PyValue* v = in.member(name);
    if (!v || v->is_null()) return std::nullopt;
    return checked_text(in, *v, name, limit);
}

// A lax integer member of at least 1; `label` names it in the refusals.
std::optional<std::int64_t> positive_id(PyFields& in, const PyValue& v, std::string_view name,
                                        const std::string& label) {
    auto id = parse_lax_i64(v);
    if (!id) {
        refuse(in, name, label + " 必须是整数");
        return std::nullopt;
    }
    if (*id < 1) {
        refuse(in, name, label + " 需不小于 1");
        return std::nullopt;
    }
    return id;
}

}  // namespace

// Filled by position, so the values must keep the member order of WritingTermOut. A null note is
// shown as empty text.
WritingTermOut writing_term_out(const WritingTermRow& row) {
    return {row.id,
            row.term,
            decode_alternatives(row.alternatives),
            row.note.value_or(""),
            row.enabled,
            decode_ignored_notes(row.ignored_notes),
            row.created_at,
            row.updated_at};
}

// Keeps first-seen order and drops blanks, repeats and texts over 100 characters. The cap of 20
// counts kept entries, so dropped ones take no place. For example " a ", "a", "", "b" gives "a",
// "b"; the comparison is exact, so "A" would stay beside "a".
std::vector<std::string> normalize_alternatives(const std::vector<std::string>& items) {
    std::vector<std::string> kept;
    for (const auto& item : items) {
        if (kept.size() >= 20) break;
        auto t = py_strip(item);
        if (t.empty() || utf8::char_count(t) > 100) continue;
        if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.emplace_back(t);
    }
    return kept;
}

// None stores null in the column, which decode_alternatives reads back as an empty list.
std::optional<std::string> alternatives_to_json_text(const std::vector<std::string>& items) {
    if (items.empty()) return std::nullopt;
    return record_text<record_style::sorted>(items);
}

std::optional<std::string> ignored_notes_to_json_text(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::nullopt;
    return record_text<record_style::sorted>(ids);
}

// Keeps the stored order. Nothing is trimmed or deduplicated here, because normalize_alternatives
// does that before a sent list is stored.
std::vector<std::string> decode_alternatives(const std::optional<std::string>& stored) {
    std::vector<std::string> out;
    auto arr = parse_stored(stored);
    if (!arr) return out;
    for (const auto& item : arr->as_arr())
        if (const auto* s = item.if_str(); s && !s->empty()) out.push_back(*s);
    return out;
}

// The result is ascending and free of repeats, which ignore_writing_term_for_note needs for its
// binary search: stored [7, 3, 7] gives 3, 7.
std::vector<std::int64_t> decode_ignored_notes(const std::optional<std::string>& stored) {
    std::vector<std::int64_t> out;
    auto arr = parse_stored(stored);
    if (!arr) return out;
    for (const auto& item : arr->as_arr())
        if (auto id = parse_lax_i64(item)) out.push_back(*id);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

PyValue WritingDictBody::document(const PyBodyText& body) { return parse_json_object_body(body.bytes); }

// The order of the reads decides which refusal is answered when several members are wrong, since
// the first message wins.
WritingTermCreateIn WritingTermCreateIn::read(PyFields& obj) {
    WritingTermCreateIn in;
    if (const PyValue* term = required_member(obj, "term")) in.term = term_text(obj, *term);
    if (const PyValue* alts = obj.member("alternatives")) in.alternatives = read_string_list_field(obj, *alts);
    // A null note is refused here; the update takes it as "not given".
    if (const PyValue* note = obj.member("note")) in.note = checked_text(obj, *note, "note", 500).value_or("");
    in.enabled = lax_bool_or(obj, obj.member("enabled"), true, "enabled");
    return in;
}

// Absent and null both leave a member unset, which keeps the stored value. An empty list or empty
// note is set, and so clears the stored one.
WritingTermUpdateIn WritingTermUpdateIn::read(PyFields& obj) {
    WritingTermUpdateIn in;
    if (const PyValue* term = obj.member("term"); term && !term->is_null()) in.term = term_text(obj, *term);
    if (const PyValue* alts = obj.member("alternatives"); alts && !alts->is_null())
        in.alternatives = read_string_list_field(obj, *alts);
    in.note = read_optional_text_field(obj, "note", 500);
    if (const PyValue* e = obj.member("enabled"); e && !e->is_null()) in.enabled = lax_bool_or(obj, e, true, "enabled");
    return in;
}

WritingTermIgnoreIn WritingTermIgnoreIn::read(PyFields& obj) {
    WritingTermIgnoreIn in;
    const PyValue* note = required_member(obj, "note_id");
    const auto id = note ? parse_lax_i64(*note) : std::nullopt;
    if (note && !id) refuse(obj, "note_id", "note_id 必须是整数");
    in.ignored = lax_bool_or(obj, obj.member("ignored"), true, "ignored");
    // Tested after `ignored` is read, so a body with note_id 0 and an unreadable `ignored` is
    // answered with the message about `ignored`.
    if (id && *id < 1) refuse(obj, "note_id", "note_id 需不小于 1");
    // The fallback 0 goes only with a refusal already added above.
    in.note_id = id.value_or(0);
    return in;
}

// A null scope or term_ids is refused as the wrong type, while a null note_id counts as absent.
WritingCheckIn WritingCheckIn::read(PyFields& obj) {
    WritingCheckIn in;
    if (const PyValue* scope = obj.member("scope")) {
        if (!scope->is_str())
            refuse(obj, "scope", "scope 必须是字符串");
        else if (scope->as_str() != "note" && scope->as_str() != "all")
            refuse(obj, "scope", "scope 必须是 note/all");
        else
            in.scope = scope->as_str();
    }
    if (const PyValue* note = obj.member("note_id"); note && !note->is_null())
        in.note_id = positive_id(obj, *note, "note_id", "note_id");
    if (const PyValue* ids = obj.member("term_ids")) {
        if (const auto* arr = ids->if_arr()) {
            for (const auto& item : *arr) {
                // Ids are kept as sent, with no range test and no removal of repeats. The first
                // unreadable one ends the loop, with the earlier ones already in the list.
                auto id = parse_lax_i64(item);
                if (!id) {
                    refuse(obj, "term_ids", "term_ids 的每一项必须是整数");
                    break;
                }
                in.term_ids.push_back(*id);
            }
        } else {
            refuse(obj, "term_ids", "term_ids 必须是整数数组");
        }
    }
    in.include_ignored = lax_bool_or(obj, obj.member("include_ignored"), false, "include_ignored");
    return in;
}

// Each refusal returns at once, so a refused body may still carry the items read before the wrong
// one.
WritingApplyIn WritingApplyIn::read(PyFields& obj) {
    WritingApplyIn out;
    const PyValue* items = obj.member("items");
    if (!items || !items->is_arr()) {
        refuse(obj, "items", "items 必须是数组");
        return out;
    }
    const auto& arr = items->as_arr();
    if (arr.empty() || arr.size() > 200) {
        refuse(obj, "items", "items 需在 1~200 项之间");
        return out;
    }
    out.items.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
        if (!arr[i].is_obj()) {
            refuse(obj, "items", "items 的每一项必须是对象");
            return out;
        }
        // Both ids are looked up in the element but refused under `items`, with the zero-based
        // position in the message: a second element without term_id is reported as items[1].
        auto read_id = [&](std::string_view name) -> std::optional<std::int64_t> {
            std::string label = "items[" + std::to_string(i) + "]";
            const PyValue* v = arr[i].find(name);
            if (!v) {
                refuse(obj, "items", label + " 缺少必填字段：" + std::string(name));
                return std::nullopt;
            }
            return positive_id(obj, *v, "items", label + " 的 " + std::string(name));
        };
        const auto note_id = read_id("note_id");
        if (!note_id) return out;
        const auto term_id = read_id("term_id");
        if (!term_id) return out;
        out.items.push_back({*note_id, *term_id});
    }
    return out;
}

// Throws instead of adding an issue, as there is no PyFields for a path. The range of the id is
// not tested here.
std::int64_t read_path_id(std::string_view text, std::string_view name) {
    auto id = parse_i64_text(text);
    if (!id) throw unprocessable(std::string(name) + " 必须是整数");
    return *id;
}

}  // namespace pagelark::services::writing_dict
