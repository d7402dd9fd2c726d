/*
 * Reads the bodies of the apply and retry requests and splits a Content-Type value into its media
 * type and boundary. Both read functions put what they refuse into the PyFields as an issue and
 * return a record all the same, with the refused field at its default. The record is therefore
 * meaningful only together with the issues collected in that PyFields.
 */
#include "services/imports/import_checks.hpp"

#include <cmath>
#include <limits>

#include "core/utf8.hpp"
#include "services/imports/import_text.hpp"

namespace pagelark::services::imports {

namespace {

constexpr std::string_view kIntParsing = "Input should be a valid integer, unable to parse string as an integer";

}  // namespace

ImportApplyIn ImportApplyIn::read(PyFields& in) {
    ImportApplyIn out;
    out.token = in.text("token", {0, 64}).value_or("");
    // Null is no strategy given: it is refused as a text.
    std::string strategy = in.text_or("strategy", "skip");
    // Static, so the pattern is built once and shared by later calls. On a mismatch out.strategy
    // keeps "skip", and only the added issue tells the refusal from a real "skip".
    static const PyPattern kStrategy("^(skip|overwrite|copy)$");
    if (kStrategy.matches(strategy))
        out.strategy = std::move(strategy);
    else
        in.add(pattern_issue(in.loc("strategy"), PyValue(strategy), kStrategy));
    return out;
}

ImportRetryIn ImportRetryIn::read(PyFields& in) {
    ImportRetryIn out;
    if (!in.is_object()) return out;
    const PyValue* v = in.member("batch_id");
    if (!v) {
        in.add(in.missing("batch_id"));
        return out;
    }
    auto fail = [&](std::string_view kind, std::string_view msg) {
        in.add(body_field_issue_str("batch_id", kind, msg, *v));
        return out;
    };
    // Wider than 64 bits so that an oversized number keeps its sign up to the check against 0.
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
            // Tested first because infinity equals its own trunc and NaN differs from it, so the
            // next checks would give them other messages.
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
    // Booleans arrive here as numbers: true is batch 1, false is 0 and refused.
    if (n <= 0) {
        Issue issue = body_field_issue_str("batch_id", "greater_than", "Input should be greater than 0", *v);
        in.add(set_issue_ctx(std::move(issue), "gt", 0));
        return out;
    }
    // Clamped instead of cut, as the low 64 bits of 2^64 + 5 would name batch 5.
    out.batch = ImportBatchId{clamp_i64(n)};
    return out;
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
        // Has to come before the next line: npos + 1 wraps to 0, which would read the same last
        // piece for ever.
        if (cut == std::string_view::npos) break;
        rest = rest.substr(cut + 1);
    }
    return out;
}

}  // namespace pagelark::services::imports
