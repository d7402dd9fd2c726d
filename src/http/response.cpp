/*
 * Builds answers whose body is already whole in memory, moving the text in.
 */
#include "http/response.hpp"

namespace pagelark::http {

// `text` must already be serialized JSON: nothing here checks or escapes it.
Response Response::json(std::string text, int status) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(text);
    return r;
}

Response Response::text(std::string text, int status, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.set("content-type", std::move(content_type));
    r.body = std::move(text);
    return r;
}

// Sets no content-type; the body stays as default-constructed.
Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace pagelark::http
