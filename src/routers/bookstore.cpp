#include "routers/bookstore.hpp"

#include "extractors/auth.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/bookstore/sources.hpp"
#include "services/bookstore/sources_chapter.hpp"
#include "services/bookstore/sources_health.hpp"
#include "services/bookstore/sources_reading.hpp"
#include "services/bookstore/sources_toc.hpp"

namespace pagelark::routers {
namespace {

namespace bs = services::bookstore;

Task<Response> import_sources(AppState& s, Request& req, const AuthUser& user) {
    services::check_rate_limit(*process_of(s).rate_limiter, "bookstore_import:u:" + std::to_string(user.user.id), 30, 3600);
    auto in = bs::read_source_import_body(req.headers, req.body);
    co_return answer_py(co_await bs::import_book_sources(s, user.caller(), std::move(in.url), std::move(in.raw),
                                                             req.client_gone.get()));
}

Task<Response> start_import_job(AppState& s, Request& req, const AuthUser& user) {
    services::check_rate_limit(*process_of(s).rate_limiter, "bookstore_import:u:" + std::to_string(user.user.id), 30, 3600);
    auto in = bs::read_source_import_body(req.headers, req.body);
    co_return answer_py(co_await bs::start_import_job(s, user.caller(), std::move(in)));
}

Task<Response> image(AppState& s, Request& req) { co_return co_await bs::proxy_book_image(s, req); }

// The source a path names, read by the bookstore's own rules.
BookSourceId source_in_path(const Request& req) { return bs::read_book_source_path(path_text(req, "source_id")); }

// Most engine calls take the caller, the request's headers and body and its
// client-gone event, and answer in the engine's own member order.
constexpr auto with_headers_and_body = [](auto fn) {
    return calls(fn, user_id, request_headers, request_body, client_gone, answer_py);
};

}  // namespace

http::Router bookstore_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/bookstore/sources", signed_in(state, calls(bs::list_book_sources, user_id, answer_py)));
    r.del("/api/bookstore/sources", signed_in(state, calls(bs::delete_all_book_sources, user_id, answer_py)));
    // A whole collection of sources in one text.
    r.post("/api/bookstore/sources/import", signed_in(state, import_sources), http::RouteOptions::large_json());
    r.post("/api/bookstore/sources/import-jobs", signed_in(state, start_import_job));
    r.get("/api/bookstore/sources/import-jobs/{job_id}",
          signed_in(state, calls(bs::get_import_job, user_id, path_str("job_id"), answer_py)));
    r.put("/api/bookstore/sources/{source_id}",
          signed_in(state, calls(bs::update_book_source, user_id, source_in_path, request_headers, request_body,
                                 answer_py)));
    r.del("/api/bookstore/sources/{source_id}",
          signed_in(state, calls(bs::delete_book_source, user_id, source_in_path, answer_py)));
    r.get("/api/bookstore/sources/{source_id}/explore",
          signed_in(state, calls(bs::get_source_explore, user_id, source_in_path, answer_py)));
    r.post("/api/bookstore/sources/health-check", signed_in(state, with_headers_and_body(bs::check_book_sources)));
    r.post("/api/bookstore/search", signed_in(state, with_headers_and_body(bs::search_books)));
    r.post("/api/bookstore/search/stream",
           signed_in(state, calls(bs::search_books_stream, user_id, request_headers, request_body, answer_given)));
    r.post("/api/bookstore/book-info", signed_in(state, with_headers_and_body(bs::fetch_book_info)));
    r.post("/api/bookstore/toc", signed_in(state, with_headers_and_body(bs::fetch_book_toc)));
    r.post("/api/bookstore/content", signed_in(state, with_headers_and_body(bs::fetch_chapter)));
    r.post("/api/bookstore/contents", signed_in(state, with_headers_and_body(bs::fetch_chapters)));
    r.post("/api/bookstore/explore", signed_in(state, with_headers_and_body(bs::explore_books)));
    r.get("/api/bookstore/image", open(state, image));
    return r;
}

}  // namespace pagelark::routers
