#include "services/attachments/int_params.hpp"

#include <limits>

#include "core/py_fields.hpp"
#include "core/query.hpp"
#include "core/utf8.hpp"
#include "extractors/json_body.hpp"

namespace pagelark::services {
std::optional<Int128> text_to_int(std::string_view text) { return parse_lax_int(text); }

std::int64_t saturate_i64(Int128 v) noexcept {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

QueryList parse_query_list(std::optional<std::string_view> raw) {
    QueryList out;
    if (!raw) return out;
    std::string_view rest = *raw;
    while (true) {
        auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(decode_url_component(key), decode_url_component(value));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

std::variant<std::int64_t, std::string> query_int_or_default(const QueryList& pairs, std::string_view key,
                                                             std::int64_t def) {
    const std::string* last = nullptr;
    for (const auto& [k, v] : pairs)
        if (k == key) last = &v;
    if (!last) return def;
    if (auto v = text_to_int(*last)) return saturate_i64(*v);
    return *last;
}

Issue int_parsing_issue(std::vector<PyValue> loc, std::string_view input) {
    return Issue{"int_parsing", std::move(loc), "Input should be a valid integer, unable to parse string as an integer",
                 PyValue(input), {}};
}

std::int64_t require_query_int(const QueryList& pairs, std::string_view key, std::int64_t def) {
    auto r = query_int_or_default(pairs, key, def);
    if (auto* v = std::get_if<std::int64_t>(&r)) return *v;
    std::vector<Issue> issues;
    issues.push_back(int_parsing_issue({PyValue("query"), PyValue(key)}, std::get<std::string>(r)));
    throw validation_issues(std::move(issues));
}

}  // namespace pagelark::services
