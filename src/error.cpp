/*
 * Builds AppError values and turns them into HTTP responses. The kind given at construction
 * settles how the text is read: ready JSON for the kinds is_json_kind accepts, plain text for the
 * rest. The same kind later picks the status, the body and the extra headers. An internal error
 * may hold a second text, its cause, which goes to the log while the client gets kInternalMessage.
 * A new kind needs its place in kind_name and status, and in the predicates and the response
 * switch where it carries JSON or a wait.
 */
#include "error.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "http/response.hpp"

namespace pagelark {
namespace {

constexpr std::string_view kTarget = "pagelark_backend::error";

// Kinds whose text_ is already JSON. The response switch names the same kinds to append that text
// unquoted, so the two lists must stay alike: a kind missing there would have its JSON sent as a
// quoted string.
bool is_json_kind(ErrorKind k) noexcept {
    return k == ErrorKind::NotFoundDetail || k == ErrorKind::ConflictDetail || k == ErrorKind::PayloadTooLarge ||
           k == ErrorKind::ValidationDetail || k == ErrorKind::ValidationIssues;
}

bool is_record_kind(ErrorKind k) noexcept {
    return k == ErrorKind::TooManyRequests || k == ErrorKind::ServiceUnavailable;
}

std::string_view kind_name(ErrorKind k) noexcept {
    switch (k) {
        case ErrorKind::BadRequest: return "BadRequest";
        case ErrorKind::Unauthorized: return "Unauthorized";
        case ErrorKind::Forbidden: return "Forbidden";
        case ErrorKind::AdminLocked: return "AdminLocked";
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::NotFoundDetail: return "NotFoundDetail";
        case ErrorKind::Conflict: return "Conflict";
        case ErrorKind::ConflictDetail: return "ConflictDetail";
        case ErrorKind::PayloadTooLarge: return "PayloadTooLarge";
        case ErrorKind::Locked: return "Locked";
        case ErrorKind::UnprocessableEntity: return "UnprocessableEntity";
        case ErrorKind::ValidationDetail: return "ValidationDetail";
        case ErrorKind::ValidationIssues: return "ValidationIssues";
        case ErrorKind::TooManyRequests: return "TooManyRequests";
        case ErrorKind::ServiceUnavailable: return "ServiceUnavailable";
        case ErrorKind::BadGateway: return "BadGateway";
        case ErrorKind::Internal: return "Internal";
    }
    return "Internal";
}

}  // namespace

// The public text is fixed to kInternalMessage, so what() and text() do not show the cause; it
// goes to cause_ alone, which this friend may write. Prefix "io error: " with cause "disk full" is
// logged as "io error: disk full".
AppError internal_with_cause(std::string_view prefix, std::string_view cause) {
    AppError e(ErrorKind::Internal, std::string(kInternalMessage));
    e.cause_.reserve(prefix.size() + cause.size());
    e.cause_.append(prefix).append(cause);
    return e;
}

// The body works on text_, as message has been moved from by then. ConflictDetail with the message
// taken ends up holding "taken" with its quotes; Conflict holds it bare.
AppError::AppError(ErrorKind kind, std::string message) : kind_(kind), text_(std::move(message)) {
    // A JSON-value kind given a plain message carries it as a JSON string.
    if (is_json_kind(kind_)) text_ = json::quote(text_);
}

// The kind is not checked: give one that is_json_kind accepts, or the response writes this JSON
// text as a string.
AppError::AppError(ErrorKind kind, const boost::json::value& detail) : kind_(kind), text_(json::write_sorted(detail)) {}

AppError::AppError(ErrorKind kind, std::string detail, std::uint64_t retry_after)
    : kind_(kind), text_(std::move(detail)), retry_after_(retry_after) {}

// The error starts empty and gets its text afterwards, because the message constructor would quote
// the JSON a second time. The text is taken as it is, with no parse to check it.
AppError AppError::from_json_text(ErrorKind kind, std::string json_text) {
    AppError e(kind, std::string());
    e.text_ = std::move(json_text);
    return e;
}

bool AppError::carries_json() const noexcept { return is_json_kind(kind_); }

// Kinds may share a status, so the number alone does not tell Forbidden from AdminLocked, or
// Conflict from ConflictDetail.
int AppError::status() const noexcept {
    switch (kind_) {
        case ErrorKind::BadRequest: return 400;
        case ErrorKind::Unauthorized: return 401;
        case ErrorKind::Forbidden:
        case ErrorKind::AdminLocked: return 403;
        case ErrorKind::NotFound:
        case ErrorKind::NotFoundDetail: return 404;
        case ErrorKind::Conflict:
        case ErrorKind::ConflictDetail: return 409;
        case ErrorKind::PayloadTooLarge: return 413;
        case ErrorKind::Locked: return 423;
        case ErrorKind::UnprocessableEntity:
        case ErrorKind::ValidationDetail:
        case ErrorKind::ValidationIssues: return 422;
        case ErrorKind::TooManyRequests: return 429;
        case ErrorKind::ServiceUnavailable: return 503;
        case ErrorKind::BadGateway: return 502;
        case ErrorKind::Internal: return 500;
    }
    return 500;
}

AppError bad_request(std::string_view m) { return AppError(ErrorKind::BadRequest, std::string(m)); }
AppError unauthorized(std::string_view m) { return AppError(ErrorKind::Unauthorized, std::string(m)); }
AppError forbidden(std::string_view m) { return AppError(ErrorKind::Forbidden, std::string(m)); }
AppError not_found(std::string_view m) { return AppError(ErrorKind::NotFound, std::string(m)); }
AppError conflict(std::string_view m) { return AppError(ErrorKind::Conflict, std::string(m)); }
AppError internal_error(std::string_view m) { return AppError(ErrorKind::Internal, std::string(m)); }
AppError unprocessable(std::string_view m) { return AppError(ErrorKind::UnprocessableEntity, std::string(m)); }
AppError bad_gateway(std::string_view m) { return AppError(ErrorKind::BadGateway, std::string(m)); }
AppError locked(std::string_view m) { return AppError(ErrorKind::Locked, std::string(m)); }
AppError admin_locked(std::string_view m) { return AppError(ErrorKind::AdminLocked, std::string(m)); }
AppError too_many_requests(std::string_view d, std::uint64_t r) {
    return AppError(ErrorKind::TooManyRequests, std::string(d), r);
}
AppError service_unavailable(std::string_view d, std::uint64_t r) {
    return AppError(ErrorKind::ServiceUnavailable, std::string(d), r);
}

AppError client_gone_error() { return service_unavailable("客户端已断开", 0); }

// The pointer form of dynamic_cast gives null for other exceptions, which then take the 500 path.
// A DatabaseFailure whose unavailable_for() is 5 becomes a 503 with retry_after 5; one with 0
// becomes an internal error with what() in its cause.
AppError db_error_to_internal(const std::exception& cause) {
    // A database that refused connections all through the wait for one ran
    // nothing: the caller may come back, as from a pool full for load.
    if (const auto* db = dynamic_cast<const DatabaseFailure*>(&cause); db && db->unavailable_for() > 0)
        return service_unavailable("服务器繁忙，请稍后重试", db->unavailable_for());
    return internal_with_cause("database error: ", cause.what());
}
AppError io_error_to_internal(std::string_view cause) { return internal_with_cause("io error: ", cause); }
AppError io_error_to_internal(const std::error_code& cause) { return internal_with_cause("io error: ", cause.message()); }
AppError io_error_to_internal(const std::exception& cause) { return internal_with_cause("io error: ", cause.what()); }

// The body is one object with a detail member: NotFound with the text gone gives
// {"detail":"gone"}, Locked gives {"detail":{"code":"note_locked","message":"gone"}}. An Internal
// error is logged here, so converting the same one twice logs it twice.
http::Response app_error_into_response(const AppError& error, std::string_view request) {
    std::string body = "{\"detail\":";
    switch (error.kind()) {
        case ErrorKind::NotFoundDetail:
        case ErrorKind::ConflictDetail:
        case ErrorKind::PayloadTooLarge:
        case ErrorKind::ValidationDetail:
        case ErrorKind::ValidationIssues:
            body += error.text();
            break;
        case ErrorKind::Locked:
            body += "{\"code\":\"note_locked\",\"message\":";
            json::write_string(error.text(), body);
            body += '}';
            break;
        case ErrorKind::Internal: {
            const std::string of = request.empty() ? std::string() : fmt::format(" ({})", request);
            // An error from internal_error() has no cause, so its own message is logged instead;
            // the body below takes the generic text and would otherwise lose it.
            if (error.cause().empty())
                log::get(kTarget).error("internal error response: {}{}", error.text(), of);
            else
                log::get(kTarget).error("{}{}", error.cause(), of);
            json::write_string(kInternalMessage, body);
            break;
        }
        default:
            json::write_string(error.text(), body);
            break;
    }
    body += '}';
    auto response = http::Response::json(std::move(body), error.status());
    // The header lets a client tell this 403 from a plain Forbidden.
    if (error.kind() == ErrorKind::AdminLocked) response.headers.set("x-admin-locked", "1");
    // Set even when the wait is 0, as for client_gone_error().
    if (is_record_kind(error.kind())) response.headers.set("retry-after", std::to_string(error.retry_after()));
    return response;
}

http::Response logged_internal_response() {
    std::string body = "{\"detail\":";
    json::write_string(kInternalMessage, body);
    body += '}';
    return http::Response::json(std::move(body), 500);
}

std::string app_error_to_string(const AppError& error) { return error.text(); }

// Gives TooManyRequests { detail: "slow", retry_after: 30 }, ConflictDetail({"id":7}) or
// Forbidden("no"), by kind. The cause of an internal error is left out, so log cause() as well
// where it matters.
std::string app_error_debug(const AppError& error) {
    std::string out(kind_name(error.kind()));
    if (is_record_kind(error.kind())) {
        out += " { detail: ";
        json::write_string(error.text(), out);
        out += ", retry_after: ";
        out += std::to_string(error.retry_after());
        out += " }";
    } else if (error.carries_json()) {
        out += '(';
        out += error.text();
        out += ')';
    } else {
        out += '(';
        json::write_string(error.text(), out);
        out += ')';
    }
    return out;
}

}  // namespace pagelark
