/*
 * Looks up members, compares values and builds objects, keeping members in a plain vector so that
 * order and duplicate keys survive.
 */
#include "core/export_value.hpp"

namespace pagelark {

const ExportValue* ExportValue::find(std::string_view key) const noexcept {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : std::get<Object>(v_)) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Kinds must match, so integer 1 differs from float 1.0, and objects with the same members in
// another order are unequal.
bool operator==(const ExportValue& a, const ExportValue& b) noexcept {
    return a.v_ == b.v_;
}

ExportValue make_ordered_object(std::vector<std::pair<std::string, ExportValue>> pairs) {
    return ExportValue(std::move(pairs));
}

ExportValue make_ordered_object(
    std::initializer_list<std::pair<std::string_view, ExportValue>> pairs) {
    ExportValue::Object members;
    members.reserve(pairs.size());
    for (const auto& [k, v] : pairs) members.emplace_back(std::string(k), v);
    return ExportValue(std::move(members));
}

}  // namespace pagelark
