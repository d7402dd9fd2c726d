#include "services/imports/import_checks.hpp"

#include <cmath>
#include <limits>

#include "core/utf8.hpp"
#include "services/imports/import_text.hpp"

namespace pagelark::services::imports {

namespace {

constexpr std::string_view kIntParsing = "Input should be a valid integer, unable to parse string as an integer";

}  // namespace

std::variant<ImportApplyIn, std::vector<Issue>> validate_apply_body(const PyValue& body) {
    std::vector<Issue> issues;
    ImportApplyIn in;
    const PyValue* token = body.is_obj() ? body.find("token") : nullptr;
    if (!token) {
        issues.push_back(body_field_issue_str("token", "missing", "Field required", body));
    } else if (!token->is_str()) {
        issues.push_back(body_field_issue_str("token", "string_type", "Input should be a valid string", *token));
    } else if (utf8::char_count(token->as_str()) > 64) {
        issues.push_back(check_str_length({PyValue("body"), PyValue("token")}, token->as_str(), 0, 64));
    } else {
        in.token = token->as_str();
    }
    if (const PyValue* s = body.is_obj() ? body.find("strategy") : nullptr) {
        constexpr std::string_view kPattern = "^(skip|overwrite|copy)$";
        if (!s->is_str()) {
            issues.push_back(body_field_issue_str("strategy", "string_type", "Input should be a valid string", *s));
        } else if (s->as_str() != "skip" && s->as_str() != "overwrite" && s->as_str() != "copy") {
            Issue issue = body_field_issue("strategy", "string_pattern_mismatch",
                                           "String should match pattern '" + std::string(kPattern) + "'", *s);
            issue.ctx = PyValue::object().append("pattern", PyValue(kPattern));
            issues.push_back(std::move(issue));
        } else {
            in.strategy = s->as_str();
        }
    }
    if (!issues.empty()) return issues;
    return in;
}

std::variant<ImportRetryIn, std::vector<Issue>> validate_retry_body(const PyValue& body) {
    const PyValue* v = body.is_obj() ? body.find("batch_id") : nullptr;
    if (!v) return std::vector<Issue>{body_field_issue_str("batch_id", "missing", "Field required", body)};
    auto fail = [&](std::string_view kind, std::string_view msg) {
        return std::vector<Issue>{body_field_issue_str("batch_id", kind, msg, *v)};
    };
    Int128 n = 0;
    switch (v->kind()) {
        case PyValue::Kind::Bool: n = v->as_bool() ? 1 : 0; break;
        case PyValue::Kind::Int: n = v->as_int(); break;
        case PyValue::Kind::Big: {
            auto digits = std::string_view(v->as_big());
            bool neg = digits.starts_with("-");
            auto mag = parse_int_digits(neg ? digits.substr(1) : digits);
            n = mag ? (neg ? -*mag : *mag) : kInt128Max;
            if (neg && mag && *mag == kInt128Max) n = kInt128Min;
            break;
        }
        case PyValue::Kind::Float: {
            double f = v->as_float();
            if (!std::isfinite(f)) return fail("int_parsing", kIntParsing);
            if (f != std::trunc(f))
                return fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
            if (std::fabs(f) >= 9223372036854775808.0)
                return fail("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
            n = static_cast<std::int64_t>(f);
            break;
        }
        case PyValue::Kind::Str: {
            auto parsed = parse_int_text(v->as_str());
            if (!parsed) return fail("int_parsing", kIntParsing);
            n = *parsed;
            break;
        }
        default: return fail("int_type", "Input should be a valid integer");
    }
    if (n <= 0) {
        Issue issue = body_field_issue_str("batch_id", "greater_than", "Input should be greater than 0", *v);
        return std::vector<Issue>{set_issue_ctx(std::move(issue), "gt", 0)};
    }
    return ImportRetryIn{n};
}

std::variant<std::int64_t, std::vector<Issue>> parse_report_batch_id(std::string_view text) {
    auto v = parse_int_text(text);
    if (!v)
        return std::vector<Issue>{Issue{"int_parsing", {PyValue("path"), PyValue("batch_id")}, std::string(kIntParsing),
                                        PyValue(std::string(text)), std::nullopt}};
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (*v > kMax || *v < std::numeric_limits<std::int64_t>::min()) return kMax;
    return static_cast<std::int64_t>(*v);
}

ContentType split_content_type(std::string_view value) {
    ContentType out;
    auto semi = value.find(';');
    out.media_type = lower_unicode(utf8::trim(value.substr(0, semi)));
    if (semi == std::string_view::npos) return out;
    std::string_view rest = value.substr(semi + 1);
    for (;;) {
        auto cut = rest.find(';');
        auto piece = utf8::trim(rest.substr(0, cut));
        if (piece.starts_with("boundary=")) {
            auto b = piece.substr(9);
            while (!b.empty() && (b.front() == '"' || b.front() == '\'')) b.remove_prefix(1);
            while (!b.empty() && (b.back() == '"' || b.back() == '\'')) b.remove_suffix(1);
            out.boundary = std::string(b);
            break;
        }
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    return out;
}

}  // namespace pagelark::services::imports
