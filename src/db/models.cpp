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

namespace pagelark::db {
namespace {

void sort_members(PyValue& v) {
    if (auto* arr = v.if_arr()) {
        for (auto& e : *arr) sort_members(e);
    } else if (auto* obj = v.if_obj()) {
        for (auto& m : *obj) sort_members(m.second);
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
        return std::isfinite(*f);
    } else if (const auto* big = v.if_big()) {
        v = PyValue(std::strtod(big->c_str(), nullptr));
    }
    return true;
}

// ---- one walk over a record's fields for the direct writers ----

enum class KeyOrder { declared, sorted };

template <class T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;

// The record's field positions in the order they are written.
template <KeyOrder Order, class T>
constexpr std::array<std::size_t, field_count<T>()> field_order() {
    std::array<std::string_view, field_count<T>()> keys{};
    std::size_t n = 0;
    boost::mp11::mp_for_each<Fields<T>>([&](auto d) { keys[n++] = field_key(d.name); });
    std::array<std::size_t, field_count<T>()> at{};
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
    if (Order == KeyOrder::sorted)
        std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return at;
}

// `{"key":` before the first member, `,"key":` before the others, made once
// so that a member's key costs one copy.
template <class D, bool First>
struct KeyText {
    static constexpr std::string_view key = field_key(D::name);
    static constexpr std::array<char, key.size() + 4> text = [] {
        std::array<char, key.size() + 4> a{};
        a[0] = First ? '{' : ',';
        a[1] = '"';
        for (std::size_t i = 0; i < key.size(); ++i) a[2 + i] = key[i];
        a[key.size() + 2] = '"';
        a[key.size() + 3] = ':';
        return a;
    }();
};

template <KeyOrder Order, Record T>
void write_fields(const T& record, JsonSink& out);

template <KeyOrder>
void put(const std::string& s, JsonSink& out) {
    out.string(s);
}
template <KeyOrder>
void put(bool b, JsonSink& out) {
    if (b) out.literal("true");
    else out.literal("false");
}
template <KeyOrder, class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void put(I i, JsonSink& out) {
    out.integer(i);
}
template <KeyOrder>
void put(const PyValue& v, JsonSink& out) {
    write_py_json(v, out, PyJsonStyle::Compact);
}
template <KeyOrder Order, Record T>
void put(const T& record, JsonSink& out) {
    write_fields<Order>(record, out);
}
template <KeyOrder Order, class T>
void put(const std::optional<T>& v, JsonSink& out) {
    if (v) put<Order>(*v, out);
    else out.literal("null");
}
template <KeyOrder Order, class T>
void put(const std::vector<T>& items, JsonSink& out) {
    out.literal("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.literal(",");
        put<Order>(items[i], out);
    }
    out.literal("]");
}

template <KeyOrder Order, class T, std::size_t... I>
void write_members(const T& record, JsonSink& out, std::index_sequence<I...>) {
    constexpr auto order = field_order<Order, T>();
    const auto member = [&]<std::size_t At, bool First>() {
        using D = boost::mp11::mp_at_c<Fields<T>, At>;
        constexpr auto& text = KeyText<D, First>::text;
        out.raw(std::string_view(text.data(), text.size()));
        put<Order>(record.*D::pointer, out);
    };
    (member.template operator()<order[I], I == 0>(), ...);
}

// Compact JSON of the record, its records nested in the same key order.
template <KeyOrder Order, Record T>
void write_fields(const T& record, JsonSink& out) {
    write_members<Order>(record, out, std::make_index_sequence<field_count<T>()>{});
    out.literal("}");
}

// The value that write_fields<KeyOrder::sorted> writes.
template <class T>
PyValue sorted_value(const T& v) {
    return to_py(v);
}
template <Record T>
PyValue sorted_value(const T& record);
template <class T>
PyValue sorted_value(const std::vector<T>& items) {
    PyValue::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(sorted_value(item));
    return PyValue(std::move(out));
}
template <Record T>
PyValue sorted_value(const T& record) {
    PyValue::Object members;
    members.reserve(field_count<T>());
    for (std::size_t at : field_order<KeyOrder::sorted, T>())
        boost::mp11::mp_with_index<field_count<T>()>(at, [&](auto i) {
            using D = boost::mp11::mp_at_c<Fields<T>, decltype(i)::value>;
            members.emplace_back(std::string(field_key(D::name)), sorted_value(record.*D::pointer));
        });
    return PyValue(std::move(members));
}
}  // namespace

std::optional<std::string> format_opt_datetime(const OptTime& v) {
    if (!v) return std::nullopt;
    return format_datetime(*v);
}

FeedbackListRow FeedbackListRow::from_row(const Row& r) {
    return {decode_record<FeedbackRow>(r), r.get<std::optional<std::string>>("nickname"),
            r.get<std::optional<std::string>>("username"), r.get<std::int64_t>("like_count")};
}

// ---- UserOut ----

UserOut user_out_from_row(const UserRow& row, std::string_view admin_username) {
    return UserOut{row.id,         row.username,       row.nickname,
                   row.avatar_url, row.email,          row.email_verified,
                   row.username == admin_username,     row.points,
                   row.bio,        row.totp_enabled,   format_opt_datetime(row.created_at)};
}

void write_user_out(const UserOut& u, std::string& out) {
    StringJsonSink sink(out);
    write_fields<KeyOrder::declared>(u, sink);
}

std::string user_out_json(const UserOut& u) {
    std::string out;
    write_user_out(u, out);
    return out;
}

// ---- NoteOut ----

std::optional<PyValue> parse_note_properties(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto parsed = parse_py_json(*text);
    if (!parsed || !parsed.value.is_obj()) return std::nullopt;
    PyValue v = std::move(parsed.value);
    if (!strict_json(v)) return std::nullopt;
    // Written like any general JSON value: keys in ascending order.
    sort_members(v);
    return v;
}

namespace {

// format_opt_datetime's text without the formatting library: a page of
// notes formats dozens of these.
std::optional<std::string> note_time(const OptTime& t) {
    if (!t) return std::nullopt;
    const auto day = std::chrono::floor<std::chrono::days>(*t);
    const std::chrono::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return format_opt_datetime(t);
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(*t - day)};
    std::string out = "0000-00-00T00:00:00";
    const auto put = [&out](std::size_t at, unsigned v, std::size_t width) {
        for (std::size_t i = width; i-- > 0; v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<unsigned>(year), 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    put(11, static_cast<unsigned>(hms.hours().count()), 2);
    put(14, static_cast<unsigned>(hms.minutes().count()), 2);
    put(17, static_cast<unsigned>(hms.seconds().count()), 2);
    return out;
}

}  // namespace

NoteOut note_out_from_row(const NoteRow& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members) {
    return note_out_from_row(NoteRow(row), std::move(categories), is_public, std::move(collab_members));
}

NoteOut note_out_from_row(NoteRow&& row, std::vector<NoteCategoryRef> categories,
                          bool is_public, std::vector<CollabMemberOut> collab_members) {
    NoteOut n;
    n.id = row.id;
    n.title = std::move(row.title);
    if (row.content) n.content = std::move(*row.content);
    n.category = row.category ? std::move(*row.category) : std::string("默认分类");
    if (row.tags) n.tags = std::move(*row.tags);
    n.is_pinned = row.is_pinned.value_or(false);
    n.importance = row.importance;
    n.icon = std::move(row.icon);
    n.created_at = note_time(row.created_at);
    n.updated_at = note_time(row.updated_at);
    n.categories = std::move(categories);
    n.is_public = is_public;
    n.is_locked = row.is_locked;
    n.deleted_at = note_time(row.deleted_at);
    n.archived_at = note_time(row.archived_at);
    n.properties = parse_note_properties(row.properties);
    n.source_url = std::move(row.source_url);
    n.cover_url = std::move(row.cover_url);
    n.read_status = std::move(row.read_status);
    n.origin = std::move(row.origin);
    n.process_status = std::move(row.process_status);
    n.source_status = std::move(row.source_status);
    n.source_checked_at = note_time(row.source_checked_at);
    n.source_ok_at = note_time(row.source_ok_at);
    n.source_new_url = std::move(row.source_new_url);
    if (row.collect_folder && !row.collect_folder->empty()) n.collect_folder = std::move(row.collect_folder);
    n.collab_members = std::move(collab_members);
    return n;
}

[[gnu::flatten]] void write_note_out(const NoteOut& n, std::string& out) {
    StringJsonSink sink(out, n.content.size() + n.title.size() + 1024);
    write_fields<KeyOrder::declared>(n, sink);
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
    write_fields<KeyOrder::sorted>(n, out);
}

void write_note_out_sorted(const NoteOut& n, std::string& out) {
    // Room for the texts and the keys: the note is written without regrowing.
    StringJsonSink sink(out, n.content.size() + n.title.size() + 1024);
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
        if (phone) return u.substr(0, 3) + "****" + u.substr(7);
        return u;
    }
    return "用户";
}

}  // namespace pagelark::db
