/*
 * Converts pushed values, stored JSON text, times and optional texts into Boost.JSON values for
 * the sync services. to_json rebuilds a value recursively, while object_or_null goes through
 * parse_json_text and keeps only objects. The helpers ending in _or_null turn absent input into
 * JSON null, so callers need no check of their own.
 */
#include "services/sync/sync_json.hpp"

#include <boost/json.hpp>

#include <charconv>

namespace pagelark::services::sync {

boost::json::value to_json(const PyValue& value) {
    switch (value.kind()) {
        case PyValue::Kind::Null: return nullptr;
        case PyValue::Kind::Bool: return value.as_bool();
        case PyValue::Kind::Int: return value.as_int();
        case PyValue::Kind::Big: {
            // Beyond 64 bits a JSON reader keeps the number as a double.
            const std::string& digits = value.as_big();
            std::uint64_t u = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
            // The whole text must be consumed to count as an unsigned integer.
            // 18446744073709551615 still fits and stays exact; 18446744073709551616 is out of
            // range and becomes a double, as does a negative number, since the unsigned parse
            // takes no minus sign.
            if (ec == std::errc{} && end == digits.data() + digits.size()) return u;
            double d = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), d);
            return d;
        }
        case PyValue::Kind::Float: return value.as_float();
        case PyValue::Kind::Str: return boost::json::string(value.as_str());
        case PyValue::Kind::Arr: {
            boost::json::array out;
            out.reserve(value.as_arr().size());
            for (const auto& e : value.as_arr()) out.push_back(to_json(e));
            return out;
        }
        case PyValue::Kind::Obj: {
            boost::json::object out;
            // A plain insert would keep the first value of a repeated key instead of the last.
            for (const auto& [k, v] : value.as_obj()) out.insert_or_assign(k, to_json(v));
            return out;
        }
    }
    return nullptr;
}

std::optional<boost::json::value> parse_json_text(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec) return std::nullopt;
    return v;
}

boost::json::value object_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    auto v = parse_json_text(*text);
    // Valid JSON of another type, such as [1] or 5, gives null just as invalid text does.
    if (!v || !v->is_object()) return nullptr;
    return std::move(*v);
}

boost::json::value time_or_null(const std::optional<WallTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(format_datetime(*t));
}

boost::json::value text_or_null(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return boost::json::string(*s);
}

std::optional<WallTime> later_of(const std::optional<WallTime>& a, const std::optional<WallTime>& b) {
    // With one side absent the other is returned as it is; when both are equal, a is returned.
    if (!a) return b;
    if (!b) return a;
    return *a < *b ? b : a;
}

}  // namespace pagelark::services::sync
