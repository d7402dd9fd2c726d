#pragma once
// AppError: the one refusal type of the server. Handlers throw it; the HTTP
// layer turns it into a response in one place (app_error_into_response).
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <system_error>

namespace boost::json {
class value;
}

namespace pagelark {

namespace http {
struct Response;
}

enum class ErrorKind : std::uint8_t {
    BadRequest,
    Unauthorized,
    Forbidden,
    AdminLocked,
    NotFound,
    NotFoundDetail,
    Conflict,
    ConflictDetail,
    PayloadTooLarge,
    Locked,
    UnprocessableEntity,
    ValidationDetail,
    ValidationIssues,  // a 422 list of validation entries (core/validation.hpp)
    TooManyRequests,
    ServiceUnavailable,
    BadGateway,
    Internal,
};

inline constexpr std::string_view kInternalMessage = "服务器内部错误，请稍后重试";

class AppError : public std::exception {
public:
    // Message variants (every kind except the four JSON-value kinds).
    AppError(ErrorKind kind, std::string message);
    // JSON-value variants: NotFoundDetail, ConflictDetail, PayloadTooLarge,
    // ValidationDetail (ValidationIssues comes from validation_issues()). The value is kept as compact JSON text with object
    // keys in ascending byte order.
    AppError(ErrorKind kind, const boost::json::value& detail);
    // TooManyRequests and ServiceUnavailable.
    AppError(ErrorKind kind, std::string detail, std::uint64_t retry_after);
    // A JSON-value variant from text that already is compact JSON with
    // sorted keys (as json::write_sorted gives).
    static AppError from_json_text(ErrorKind kind, std::string json_text);

    ErrorKind kind() const noexcept { return kind_; }
    // Message, record detail, or compact JSON text of the carried value.
    const std::string& text() const noexcept { return text_; }
    bool carries_json() const noexcept;
    std::uint64_t retry_after() const noexcept { return retry_after_; }
    // Internal errors made from a cause: the line logged for them.
    const std::string& cause() const noexcept { return cause_; }
    int status() const noexcept;

    const char* what() const noexcept override { return text_.c_str(); }

private:
    friend AppError internal_with_cause(std::string_view prefix, std::string_view cause);
    ErrorKind kind_;
    std::string text_;
    std::uint64_t retry_after_ = 0;
    std::string cause_;  // Internal only: the log line in place of text_
};

AppError bad_request(std::string_view message);
AppError unauthorized(std::string_view message);
AppError forbidden(std::string_view message);
AppError not_found(std::string_view message);
AppError conflict(std::string_view message);
AppError internal_error(std::string_view message);
AppError unprocessable(std::string_view message);
AppError bad_gateway(std::string_view message);
AppError locked(std::string_view message);
AppError admin_locked(std::string_view message);
AppError too_many_requests(std::string_view detail, std::uint64_t retry_after);
AppError service_unavailable(std::string_view detail, std::uint64_t retry_after);
// The refusal of a request whose client left while it waited: nobody reads
// it, so a 503 rather than a 500 (the server did nothing wrong).
AppError client_gone_error();

// Internal errors with their cause. The cause is logged once, at error level
// (target pagelark_backend::error), when the error becomes the response; the
// client sees only the generic message. A database that was unavailable
// all through the wait for a connection is a 503 with Retry-After instead.
AppError db_error_to_internal(const std::exception& cause);
AppError io_error_to_internal(std::string_view cause);
AppError io_error_to_internal(const std::error_code& cause);
AppError io_error_to_internal(const std::exception& cause);

// `request` names the request answered ("GET /api/notes/{note_id}, user 7")
// in the line an internal error logs.
http::Response app_error_into_response(const AppError& error, std::string_view request = {});
// The generic 500 for a failure whose cause the caller has already logged.
http::Response logged_internal_response();
std::string app_error_to_string(const AppError& error);
// Diagnostic text for log lines: variant name and payload.
std::string app_error_debug(const AppError& error);

}  // namespace pagelark
