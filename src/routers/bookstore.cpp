#include "routers/bookstore.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/bookstore/sources.hpp"
#include "services/bookstore/sources_chapter.hpp"
#include "services/bookstore/sources_health.hpp"
#include "services/bookstore/sources_reading.hpp"
#include "services/bookstore/sources_toc.hpp"
#include "services/web_capture/capture.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace bs = services::bookstore;
using services::web_capture::respond_json;

std::string_view source_id(const Request& req) { return req.param("source_id").value_or(""); }

Task<Response> list_sources(AppState& s, Request&, const AuthUser& user) {
    co_return respond_json(co_await bs::list_book_sources(s, user.user.id));
}

Task<Response> delete_all_sources(AppState& s, Request&, const AuthUser& user) {
    co_return respond_json(co_await bs::delete_all_book_sources(s, user.user.id));
}

Task<Response> import_sources(AppState& s, Request& req, const AuthUser& user) {
    services::check_rate_limit(s.rate_limiter, "bookstore_import:u:" + std::to_string(user.user.id), 30, 3600);
    auto in = bs::read_source_import_body(req.headers, req.body);
    co_return respond_json(co_await bs::import_book_sources(s, user.user.id, std::move(in.url), std::move(in.raw)));
}

Task<Response> start_import_job(AppState& s, Request& req, const AuthUser& user) {
    services::check_rate_limit(s.rate_limiter, "bookstore_import:u:" + std::to_string(user.user.id), 30, 3600);
    auto in = bs::read_source_import_body(req.headers, req.body);
    co_return respond_json(co_await bs::start_import_job(s, user.user.id, std::move(in)));
}

Task<Response> get_import_job(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(bs::get_import_job(s, user.user.id, req.param("job_id").value_or("")));
}

Task<Response> update_source(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::update_book_source(s, user.user.id, source_id(req), req.headers, req.body));
}

Task<Response> delete_source(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::delete_book_source(s, user.user.id, source_id(req)));
}

Task<Response> source_explore(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::get_source_explore(s, user.user.id, source_id(req)));
}

Task<Response> search(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::search_books(s, user.user.id, req.headers, req.body));
}

Task<Response> search_stream(AppState& s, Request& req, const AuthUser& user) {
    co_return co_await bs::search_books_stream(s, user.user.id, req.headers, req.body);
}

Task<Response> book_info(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::fetch_book_info(s, user.user.id, req.headers, req.body));
}

Task<Response> toc(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::fetch_book_toc(s, user.user.id, req.headers, req.body));
}

Task<Response> explore(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::explore_books(s, user.user.id, req.headers, req.body));
}

Task<Response> image(AppState& s, Request& req) { co_return co_await bs::proxy_book_image(s, req); }

Task<Response> health_check(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::check_book_sources(s, user.user.id, req.headers, req.body));
}

Task<Response> chapter(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::fetch_chapter(s, user.user.id, req.headers, req.body));
}

Task<Response> chapters(AppState& s, Request& req, const AuthUser& user) {
    co_return respond_json(co_await bs::fetch_chapters(s, user.user.id, req.headers, req.body));
}

}  // namespace

http::Router bookstore_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/bookstore/sources", signed_in(state, list_sources));
    r.del("/api/bookstore/sources", signed_in(state, delete_all_sources));
    // A whole collection of sources in one text.
    r.post("/api/bookstore/sources/import", signed_in(state, import_sources), http::RouteOptions::large_json());
    r.post("/api/bookstore/sources/import-jobs", signed_in(state, start_import_job));
    r.get("/api/bookstore/sources/import-jobs/{job_id}", signed_in(state, get_import_job));
    r.put("/api/bookstore/sources/{source_id}", signed_in(state, update_source));
    r.del("/api/bookstore/sources/{source_id}", signed_in(state, delete_source));
    r.get("/api/bookstore/sources/{source_id}/explore", signed_in(state, source_explore));
    r.post("/api/bookstore/sources/health-check", signed_in(state, health_check));
    r.post("/api/bookstore/search", signed_in(state, search));
    r.post("/api/bookstore/search/stream", signed_in(state, search_stream));
    r.post("/api/bookstore/book-info", signed_in(state, book_info));
    r.post("/api/bookstore/toc", signed_in(state, toc));
    r.post("/api/bookstore/content", signed_in(state, chapter));
    r.post("/api/bookstore/contents", signed_in(state, chapters));
    r.post("/api/bookstore/explore", signed_in(state, explore));
    r.get("/api/bookstore/image", open(state, image));
    return r;
}

}  // namespace pagelark::routers
