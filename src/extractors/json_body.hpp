#pragma once
// Request bodies as the handlers read them: the Python back end's validating
// readers (422 lists) and the typed records with the HTTP framework's
// plain-text refusals (415, 400, 413, 422).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/typed_body.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace pagelark {

// Thrown where a handler refuses with a finished response (422 lists, the
// framework's plain-text body refusals); the router sends it as it is.
using RejectResponse = http::RejectResponse;

// ---- the validating readers ----------------------------------------------------

// The "content-type" test of the body readers: absent (or not visible
// ASCII) counts as JSON when absent_is_json is set.
bool is_json_content_type(const http::Headers& headers, bool absent_is_json = true);
// The same test of a Content-Type value (none: absent).
bool is_json_content_type(std::optional<std::string_view> content_type, bool absent_is_json = true);
// The media type of a Content-Type value: the text before ";", trimmed and
// lower-cased; none when absent or not visible ASCII.
std::optional<std::string> media_type_of(std::optional<std::string_view> content_type);

std::variant<PyValue, BodyError> parse_object_body(const http::Headers& headers, std::string_view body);
// The same, given the first "content-type" value (a record's own document reader).
std::variant<PyValue, BodyError> parse_object_body(std::optional<std::string_view> content_type, std::string_view body);
std::variant<OptionalBody, BodyError> parse_optional_body(const http::Headers& headers, std::string_view body);
// The same, throwing RejectResponse (422) or AppError instead.
PyValue read_object_body(const http::Headers& headers, std::string_view body);
PyValue read_object_body(std::optional<std::string_view> content_type, std::string_view body);
OptionalBody read_optional_body(const http::Headers& headers, std::string_view body);

http::Response validation_error_response(std::vector<Issue> issues);
// A 422 list, or the AppError's own answer.
http::Response body_error_response(const BodyError& error);

// ---- typed records -----------------------------------------------------------

http::Response unsupported_json_content_type();                      // 415
http::Response body_buffer_error(bool too_large, std::string_view cause);  // 413 / 400
http::Response json_syntax_error(std::string_view description);      // 400
http::Response json_data_error(std::string_view description);        // 422
http::Response decode_fault_response(const DecodeFault& fault);      // 400 / 422

// Decodes `body` into T, or gives the refusal (415/400/422).
template <BodyRecord T>
std::variant<T, http::Response> decode_json_body(const http::Headers& headers, std::string_view body) {
    if (!is_json_content_type(headers, false)) return unsupported_json_content_type();
    T out{};
    auto fault = decode_json_text(body, [&](typed_body::Context& ctx, typed_body::Node root) {
        typed_body::decode(ctx, root, out);
    });
    if (fault) return decode_fault_response(*fault);
    return out;
}

template <BodyRecord T>
T read_json_body(const http::Request& req) {
    auto r = decode_json_body<T>(req.headers, req.body);
    if (auto* resp = std::get_if<http::Response>(&r)) throw RejectResponse(std::move(*resp));
    return std::move(std::get<T>(r));
}

// The JSON body handed to `fill(Context&, Node)`, with the same refusals.
template <class F>
void read_json_with(const http::Request& req, F&& fill) {
    if (!is_json_content_type(req.headers, false)) throw RejectResponse(unsupported_json_content_type());
    auto fault = decode_json_text(req.body, std::forward<F>(fill));
    if (fault) throw RejectResponse(decode_fault_response(*fault));
}

// The body as any type the typed reader decodes (a record, a list of them, a
// JSON value of any shape: PyValue, boost::json::value), with the same refusals.
template <class T>
T read_json_as(const http::Request& req) {
    T out{};
    read_json_with(req, [&](typed_body::Context& ctx, typed_body::Node root) { typed_body::decode(ctx, root, out); });
    return out;
}

// The body as a generic JSON value, with the same refusals.
PyValue read_json_value(const http::Request& req);

}  // namespace pagelark
