#pragma once
// Records that list their fields once (core/record_fields.hpp). The one list
// serves a row, read by column name (db::FromRow in db/row.hpp), a request
// body or query (core/typed_body.hpp, core/query.hpp), and an answer, written
// straight from the record in declared or sorted key order
// (core/record_writer.hpp; answer_py and answer_json in the route kit):
//
//   struct WordOut {
//       std::int64_t id = 0;
//       std::string word;
//       std::optional<std::string> note;
//   };
//   PAGELARK_RECORD(WordOut, id, word, note)
//
//   auto rows = co_await state.db.fetch_all<WordOut>("SELECT id, word, note FROM ...");
//   co_return answer_py(rows);  // [{"id":1,"word":"a","note":null},...]
//
// A member's key is its name; one trailing '_' is dropped so that a C++
// keyword can be a key (`default_` is "default"). A member may be any type
// the writer takes: integers, bool, double, text, wall times, dates, PyValue,
// std::optional (null when empty), std::vector, and records. Own types add a
// `write_json_text` or `to_py` overload in their namespace.
//
// `to_py` here builds the record as a PyValue tree in declared order, for
// code that adds to the value before it is written or stored.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/time.hpp"

namespace pagelark {

// ---- answers in declared order ----

inline PyValue to_py(const PyValue& v) { return v; }
inline PyValue to_py(PyValue&& v) { return std::move(v); }
inline PyValue to_py(bool b) { return PyValue(b); }
inline PyValue to_py(double d) { return PyValue(d); }
inline PyValue to_py(std::string_view s) { return PyValue(s); }
inline PyValue to_py(const std::string& s) { return PyValue(s); }
inline PyValue to_py(const char* s) { return PyValue(s); }
// Wall times as the answers write them (format_datetime: no fraction).
inline PyValue to_py(WallTime t) { return PyValue(format_datetime(t)); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
PyValue to_py(T i) {
    return PyValue(i);
}
template <class T>
PyValue to_py(const std::optional<T>& v);
template <class T>
PyValue to_py(const std::vector<T>& items);
template <Record T>
PyValue to_py(const T& record);

template <class T>
PyValue to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : PyValue();
}

// The items as an array, each one's value given by `each`.
template <class T, class Each>
PyValue py_array_of(const std::vector<T>& items, Each each) {
    PyValue::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(each(item));
    return PyValue(std::move(out));
}

template <class T>
PyValue to_py(const std::vector<T>& items) {
    return py_array_of(items, [](const T& item) { return to_py(item); });
}

template <Record T>
PyValue to_py(const T& record) {
    PyValue::Object members;
    members.reserve(field_count<T>());
    for_each_written_field(record, [&](std::string_view key, const auto& value) {
        members.emplace_back(std::string(key), to_py(value));
    });
    return PyValue(std::move(members));
}

}  // namespace pagelark
