/*
 * Turns request bodies into JSON values, or into the refusal to send back. The parse_ functions
 * return a variant of value or BodyError, and the read_ functions call them and throw that error
 * instead. A BodyError holds either a list of issues, answered with 422, or an AppError that makes
 * its own answer. The plain-text refusals near the end serve the typed readers, which report
 * faults as a DecodeFault and throw a finished response.
 */
#include "extractors/json_body.hpp"

#include "core/utf8.hpp"

namespace pagelark {
namespace {

// Shared by the empty body and the literal `null`, so a client sees the same entry for both.
Issue missing_body_issue() { return Issue{"missing", {PyValue("body")}, "Field required", PyValue(), {}}; }

}  // namespace

// ---- content type --------------------------------------------------------------

bool is_json_content_type(const http::Headers& headers, bool absent_is_json) {
    return is_json_content_type(headers.get("content-type"), absent_is_json);
}

bool is_json_content_type(std::optional<std::string_view> value, bool absent_is_json) {
    // An empty value is treated as an absent one, so the caller's flag decides.
    if (!value || value->empty()) return absent_is_json;
    if (!utf8::is_visible_ascii(*value)) return absent_is_json;
    // Without a ";", find gives npos and substr keeps the whole value. "Application/JSON;
    // charset=utf-8" leaves "Application/JSON", which passes because both halves are compared
    // without regard to case.
    auto essence = utf8::trim_ascii(value->substr(0, value->find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    if (!utf8::iequals_ascii(essence.substr(0, slash), "application")) return false;
    auto sub = utf8::to_lower_ascii(essence.substr(slash + 1));
    // Suffixed types count too: "application/vnd.api+json" is JSON, "application/jsonp" is not.
    return sub == "json" || (sub.size() > 4 && sub.ends_with("+json"));
}

std::optional<std::string> media_type_of(std::optional<std::string_view> value) {
    if (!value || !utf8::is_visible_ascii(*value)) return std::nullopt;
    // An empty value gives an empty string here, not none.
    return utf8::to_lower_ascii(utf8::trim(value->substr(0, value->find(';'))));
}

// ---- readers -----------------------------------------------------------------

http::Response body_error_response(const BodyError& error) {
    // app() is dereferenced untested, which relies on an error without issues carrying an
    // AppError.
    if (auto* list = error.issues()) return validation_error_response(*list);
    return app_error_into_response(*error.app());
}

namespace {

std::variant<PyValue, BodyError> parse_json_text(std::string_view body) {
    auto parsed = parse_py_json(body);
    if (!parsed) {
        auto pos = std::min(parsed.error->pos, body.size());
        // The parser's position counts bytes, the reported one characters: in `{"é": x}` the x is
        // at byte 7 but character 6, since é takes two bytes. Both callers have checked the UTF-8
        // before this count.
        auto chars = static_cast<std::int64_t>(utf8::char_count(body.substr(0, pos)));
        Issue issue{"json_invalid",
                    {PyValue("body"), PyValue(chars)},
                    "JSON decode error",
                    PyValue::object(),
                    PyValue::object().append("error", PyValue(parsed.error->message()))};
        return BodyError(std::vector<Issue>{std::move(issue)});
    }
    return std::move(parsed.value);
}

}  // namespace

std::variant<PyValue, BodyError> parse_object_body(const http::Headers& headers, std::string_view body) {
    return parse_object_body(headers.get("content-type"), body);
}

// The order of the tests decides which refusal wins: an empty body is "missing" whatever its
// content type, and bad UTF-8 is refused before the text is echoed in an issue or parsed.
std::variant<PyValue, BodyError> parse_object_body(std::optional<std::string_view> content_type, std::string_view body) {
    if (body.empty()) return BodyError(std::vector<Issue>{missing_body_issue()});
    if (!utf8::is_valid(body)) return BodyError(bad_request("There was an error parsing the body"));
    if (!is_json_content_type(content_type)) return BodyError(model_attributes_type_error(PyValue(body)));
    auto parsed = parse_json_text(body);
    if (auto* err = std::get_if<BodyError>(&parsed)) return std::move(*err);
    auto& value = std::get<PyValue>(parsed);
    if (value.is_null()) return BodyError(std::vector<Issue>{missing_body_issue()});
    if (!value.is_obj()) return BodyError(model_attributes_type_error(std::move(value)));
    // `value` is a reference into `parsed`, so without the move the whole tree would be copied.
    return std::move(value);
}

// Unlike parse_object_body, this accepts an empty body, text of another media type, and JSON of
// any shape: `null` comes back as kind Json holding null, not as a missing body.
std::variant<OptionalBody, BodyError> parse_optional_body(const http::Headers& headers, std::string_view body) {
    OptionalBody out;
    if (body.empty()) return out;
    if (!utf8::is_valid(body)) return BodyError(bad_request("There was an error parsing the body"));
    if (!is_json_content_type(headers)) {
        out.kind = OptionalBody::Kind::Text;
        out.text = std::string(body);
        return out;
    }
    auto parsed = parse_json_text(body);
    if (auto* err = std::get_if<BodyError>(&parsed)) return std::move(*err);
    out.kind = OptionalBody::Kind::Json;
    out.json = std::move(std::get<PyValue>(parsed));
    return out;
}

namespace {
// Never returns, so the callers may take the value alternative straight after the call.
[[noreturn]] void throw_body_error(const BodyError& e) {
    if (auto* app = e.app()) throw *app;
    throw body_refusal(e);
}
}  // namespace

PyValue read_object_body(const http::Headers& headers, std::string_view body) {
    return read_object_body(headers.get("content-type"), body);
}

PyValue read_object_body(std::optional<std::string_view> content_type, std::string_view body) {
    auto r = parse_object_body(content_type, body);
    if (auto* e = std::get_if<BodyError>(&r)) throw_body_error(*e);
    return std::move(std::get<PyValue>(r));
}

OptionalBody read_optional_body(const http::Headers& headers, std::string_view body) {
    auto r = parse_optional_body(headers, body);
    if (auto* e = std::get_if<BodyError>(&r)) throw_body_error(*e);
    return std::move(std::get<OptionalBody>(r));
}

http::Response validation_error_response(std::vector<Issue> issues) {
    return http::Response::json(validation_error_text(issues), 422);
}

// ---- the framework's refusals ----------------------------------------------------

namespace {
http::Response plain(int status, std::string text) { return http::Response::text(std::move(text), status); }
}  // namespace

// Also the answer when the header is absent, because the typed readers pass absent_is_json as
// false.
http::Response unsupported_json_content_type() {
    return plain(415, "Expected request with `Content-Type: application/json`");
}

http::Response body_buffer_error(bool too_large, std::string_view cause) {
    return plain(too_large ? 413 : 400, "Failed to buffer the request body: " + std::string(cause));
}

http::Response json_syntax_error(std::string_view description) {
    return plain(400, "Failed to parse the request body as JSON: " + std::string(description));
}

http::Response json_data_error(std::string_view description) {
    return plain(422, "Failed to deserialize the JSON body into the target type: " + std::string(description));
}

http::Response decode_fault_response(const DecodeFault& fault) {
    // Text that is not JSON gives 400; JSON that does not fit the target type gives 422.
    return fault.syntax ? json_syntax_error(fault.description) : json_data_error(fault.description);
}

PyValue read_json_value(const http::Request& req) {
    PyValue value;
    // The lambda fills `value` by reference during this call; a refusal throws, so the return is
    // reached only after a decode without fault.
    read_json_with(req, [&](typed_body::Context& ctx, typed_body::Node root) { typed_body::decode(ctx, root, value); });
    return value;
}

}  // namespace pagelark
