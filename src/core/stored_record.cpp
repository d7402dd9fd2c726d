/*
 * Parses stored JSON text, moves its members into typed fields and words the faults. The record
 * reader parses first, then picks a take overload by each field's type; a false return lists that
 * key as mistyped for said() to join.
 */
#include "core/stored_record.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace pagelark {

std::string StoredFaults::said() const {
    // Every member is then listed as missing too, so this one phrase stands for them all.
    if (no_object) return "no JSON object";
    std::string out;
    auto add = [&](std::string_view key, std::string_view what) {
        if (!out.empty()) out += ", ";
        out.append(key).append(what);
    };
    for (auto key : missing) add(key, " missing");
    for (auto key : mistyped) add(key, " of another type");
    return out;
}

namespace stored_detail {

bool take(const PyValue& v, bool& out) {
    if (const bool* b = v.if_bool()) {
        out = *b;
        return true;
    }
    return false;
}

bool take(const PyValue& v, std::string& out) {
    if (const std::string* s = v.if_str()) {
        out = *s;
        return true;
    }
    return false;
}

bool take(const PyValue& v, std::vector<std::string>& out) {
    const PyValue::Array* items = v.if_arr();
    // Tested before the clear, so a non-array leaves the list untouched; ["a", 1, "b"] gives "a"
    // and "b".
    if (!items) return false;
    out.clear();
    for (const auto& item : *items)
        if (const std::string* s = item.if_str()) out.push_back(*s);
    return true;
}

bool take(const PyValue& v, PyValue& out) {
    out = v;
    return true;
}

bool take(const PyValue& v, boost::json::value& out) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(py_json_text(v, PyJsonStyle::Compact), ec);
    // NaN and the infinities, which only the Python dialect writes.
    out = ec ? boost::json::value(nullptr) : std::move(parsed);
    // True even when the parse failed: the member becomes null and is not reported as mistyped.
    return true;
}

// The integral template narrows this result, refusing 300 for an 8-bit field.
bool take_integer(const PyValue& v, std::int64_t& out) {
    if (const std::int64_t* i = v.if_int()) {
        out = *i;
        return true;
    }
    return false;
}

}  // namespace stored_detail

PyValue parse_stored_text(const std::optional<std::string>& text) {
    if (!text) return PyValue();
    auto parsed = parse_py_json(*text);
    return parsed ? std::move(parsed.value) : PyValue();
}

}  // namespace pagelark
