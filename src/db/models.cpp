/*
 * Turns decoded table rows into the records clients see, and those records into JSON. For a note,
 * note_out_from_row settles nulls, formats times, parses the properties text and moves the rest
 * across, after which NoteOut can be written in declared order, written with sorted keys, or built
 * as a sorted PyValue tree. The sorted writer and the tree must agree on key order at every level,
 * so both follow KeyOrder::sorted or record_style::sorted. The functions keep no state between
 * calls; a row passed as an rvalue is used up by the conversion.
 */
#include "db/models.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include <boost/mp11/algorithm.hpp>

#include "core/json_string.hpp"
#include "core/record.hpp"
#include "core/record_copy.hpp"
#include "core/record_writer.hpp"

namespace pagelark::db {
namespace {

// Recurses into children first, then orders this object's own keys by bytes, so "B" comes before
// "a". Arrays keep their element order; only what lies inside the elements is sorted.
void sort_members(PyValue& v) {
    if (auto* arr = v.if_arr()) {
        for (auto& e : *arr) sort_members(e);
    } else if (auto* obj = v.if_obj()) {
        for (auto& m : *obj) sort_members(m.second);
        // The sort must be stable, because the merge below relies on equal keys standing in input
        // order. {"b":1,"a":2,"b":3} becomes a:2, b:1, b:3, and the merge then overwrites 1 with
        // 3.
        std::stable_sort(obj->begin(), obj->end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // A key given twice keeps its last value, as a JSON object reader does.
        PyValue::Object unique;
        for (auto& m : *obj) {
            if (!unique.empty() && unique.back().first == m.first) unique.back().second = std::move(m.second);
            else unique.push_back(std::move(m));
        }
        *obj = std::move(unique);
    }
}

// Strict JSON only: NaN and the infinities are not JSON; integers beyond 64
// bits read as floats.
bool strict_json(PyValue& v) {
    if (auto* arr = v.if_arr()) {
        for (auto& e : *arr)
            if (!strict_json(e)) return false;
    } else if (auto* obj = v.if_obj()) {
        for (auto& m : *obj)
            if (!strict_json(m.second)) return false;
    } else if (const auto* f = v.if_float()) {
        // Parsing can yield a float that is no JSON number, so a tree holding NaN anywhere is
        // refused as a whole.
        return std::isfinite(*f);
    } else if (const auto* big = v.if_big()) {
        // Replaces the node in place, which is why the tree is taken by mutable reference. Digits
        // a double cannot hold are rounded: 18446744073709551617 becomes 18446744073709551616.
        v = PyValue(std::strtod(big->c_str(), nullptr));
    }
    return true;
}

// The value that record_style::sorted writes, as a tree to embed.
template <class T>
PyValue sorted_value(const T& v) {
    return to_py(v);
}
// Declared ahead so that the vector overload below finds it for its items. Argument-dependent
// lookup does not reach into an unnamed namespace, so without this line a list of records would
// take the general overload and lose the sorted order.
template <Record T>
PyValue sorted_value(const T& record);
template <class T>
PyValue sorted_value(const std::vector<T>& items) {
    return py_array_of(items, [](const T& item) { return sorted_value(item); });
}
template <Record T>
PyValue sorted_value(const T& record) {
    PyValue::Object members;
    members.reserve(field_count<T>());
    // The order is a list of field indexes known at run time, while a member's type must be known
    // at compile time; mp_with_index bridges the two for each index.
    for (std::size_t at : record_writer::field_order<KeyOrder::sorted, T>())
        boost::mp11::mp_with_index<field_count<T>()>(at, [&](auto i) {
            using D = boost::mp11::mp_at_c<RecordFields<T>, decltype(i)::value>;
            // Calls back into the overload set, so a nested record or a list of records is sorted
            // too: a category comes out as color, then name.
            members.emplace_back(std::string(member_key<T, D>()), sorted_value(record.*D::pointer));
        });
    return PyValue(std::move(members));
}
}  // namespace

std::optional<std::string> format_opt_datetime(const OptTime& v) {
    if (!v) return std::nullopt;
    return format_datetime(*v);
}

FeedbackListRow FeedbackListRow::from_row(const Row& r) {
    // Brace initialization follows the member order of FeedbackListRow, so a member moved there
    // must move here as well.
    return {decode_record<FeedbackRow>(r), r.get<std::optional<std::string>>("nickname"),
            r.get<std::optional<std::string>>("username"), r.get<std::int64_t>("like_count")};
}

// ---- UserOut ----

UserOut user_out_from_row(const UserRow& row, std::string_view admin_username) {
    UserOut out;
    // The quoted names are left out of the copy and set by hand below: UserRow has no is_admin,
    // and created_at changes from a time to text.
    copy_fields<"is_admin, created_at">(row, out);
    out.is_admin = row.username == admin_username;
    out.created_at = format_opt_datetime(row.created_at);
    return out;
}

void write_user_out(const UserOut& u, std::string& out) { write_record<record_style::py>(u, out); }

std::string user_out_json(const UserOut& u) {
    std::string out;
    write_user_out(u, out);
    return out;
}

// ---- NoteOut ----

std::optional<PyValue> parse_note_properties(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto parsed = parse_py_json(*text);
    // Text that parses but is no object, such as [1] or 5, counts as no properties.
    if (!parsed || !parsed.value.is_obj()) return std::nullopt;
    PyValue v = std::move(parsed.value);
    if (!strict_json(v)) return std::nullopt;
    // Written like any general JSON value: keys in ascending order.
    sort_members(v);
    return v;
}

NoteOut note_out_from_row(const NoteRow& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members) {
    // The copy is a temporary, so this call picks the rvalue overload rather than itself, and the
    // caller's row stays whole.
    return note_out_from_row(NoteRow(row), std::move(categories), is_public, std::move(collab_members));
}

NoteOut note_out_from_row(NoteRow&& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members) {
    NoteOut n;
    if (row.content) n.content = std::move(*row.content);
    // Only NULL gets the default name; a category stored as "" stays empty.
    n.category = row.category ? std::move(*row.category) : std::string("默认分类");
    if (row.tags) n.tags = std::move(*row.tags);
    n.is_pinned = row.is_pinned.value_or(false);
    n.created_at = format_opt_datetime(row.created_at);
    n.updated_at = format_opt_datetime(row.updated_at);
    n.categories = std::move(categories);
    n.is_public = is_public;
    n.deleted_at = format_opt_datetime(row.deleted_at);
    n.archived_at = format_opt_datetime(row.archived_at);
    n.properties = parse_note_properties(row.properties);
    n.source_checked_at = format_opt_datetime(row.source_checked_at);
    n.source_ok_at = format_opt_datetime(row.source_ok_at);
    // Left unset otherwise, so NULL and "" look the same to the client.
    if (row.collect_folder && !row.collect_folder->empty()) n.collect_folder = std::move(row.collect_folder);
    n.collab_members = std::move(collab_members);
    // The other members pass as they are.
    copy_fields<"content, category, tags, is_pinned, created_at, updated_at, categories, is_public, deleted_at, "
                "archived_at, properties, source_checked_at, source_ok_at, collect_folder, collab_members">(
        std::move(row), n);
    return n;
}

[[gnu::flatten]] void write_note_out(const NoteOut& n, std::string& out) {
    write_record<record_style::py>(n, out, n.content.size() + n.title.size() + 1024);
}

std::string note_out_json(const NoteOut& n) {
    std::string out;
    write_note_out(n, out);
    return out;
}

PyValue note_out_to_py_value(const NoteOut& n) { return sorted_value(n); }

// Flattened: the walk over the members then costs no more than a writer
// spelled out by hand (the note list writes one of these per note).
[[gnu::flatten]] void write_note_out_sorted(const NoteOut& n, JsonSink& out) {
    write_record<record_style::sorted>(n, out);
}

void write_note_out_sorted(const NoteOut& n, std::string& out) {
    // Room for the texts and the keys: the note is written without regrowing.
    StringJsonSink sink(out, n.content.size() + n.title.size() + 1024);
    // Passing the sink rather than the string selects the JsonSink overload, so both give the same
    // text.
    write_note_out_sorted(n, sink);
}

// ---- display_name ----

std::string display_name(const std::optional<std::string>& nickname,
                         const std::optional<std::string>& username) {
    if (nickname && !nickname->empty()) return *nickname;
    if (username && !username->empty()) {
        const auto& u = *username;
        bool phone = u.size() == 11 &&
                     std::all_of(u.begin(), u.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Keeps the first three and last four digits: 12345678901 is shown as 123****8901.
        if (phone) return u.substr(0, 3) + "****" + u.substr(7);
        return u;
    }
    return "用户";
}

}  // namespace pagelark::db
