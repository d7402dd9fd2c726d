#include "routers/bookstore.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/bookstore/sources.hpp"
#include "services/bookstore/sources_chapter.hpp"
#include "services/bookstore/sources_health.hpp"
#include "services/bookstore/sources_reading.hpp"
#include "services/bookstore/sources_toc.hpp"

namespace pagelark::routers {
namespace {

namespace bs = services::bookstore;

// The cover proxy relays an image for anyone; its client address is counted
// before the query is read.
Task<Response> image(AppState& s, Request& req) {
    std::string ip = extractors::client_ip_text(process_of(s), req);
    bs::count_image_fetch(process_of(s), ip);
    auto q = read_py(py_query<bs::ImageQuery>, req);
    co_return co_await bs::proxy_book_image(s, std::move(ip), std::move(q), req.client_gone.get());
}

// The source a path names: its issue, or the 404 of an id no source can
// have, is answered alone, before the body is read.
BookSourceId source_in_path(const Request& req) { return bs::read_book_source_path(path_text(req, "source_id")); }

}  // namespace

http::Router bookstore_router(std::shared_ptr<AppState> state) {
    // caller_first counts a call against the caller's limit before its body
    // is read, so an exhausted limit is the answer whatever the body.
    http::Router r;
    r.get("/api/bookstore/sources", signed_in(state, calls(bs::list_book_sources, user_id, answer_py)));
    r.del("/api/bookstore/sources", signed_in(state, calls(bs::delete_all_book_sources, user_id, answer_py)));
    // A whole collection of sources in one text.
    r.post("/api/bookstore/sources/import",
           signed_in(state, caller_first(bs::count_source_import,
                                          calls(bs::import_book_sources, user_id, py_body<bs::SourceImportIn>,
                                                runs_to_its_end, answer_py))),
           http::RouteOptions::large_json());
    r.post("/api/bookstore/sources/import-jobs",
           signed_in(state, caller_first(bs::count_source_import, calls(bs::start_import_job, user_id,
                                                                         py_body<bs::SourceImportIn>, answer_py))));
    r.get("/api/bookstore/sources/import-jobs/{job_id}",
          signed_in(state, calls(bs::get_import_job, user_id, path_str("job_id"), answer_py)));
    r.put("/api/bookstore/sources/{source_id}",
          signed_in(state, calls(bs::update_book_source, user_id, source_in_path, py_body<bs::SourceUpdateIn>,
                                 answer_py)));
    r.del("/api/bookstore/sources/{source_id}",
          signed_in(state, calls(bs::delete_book_source, user_id, source_in_path, answer_py)));
    r.get("/api/bookstore/sources/{source_id}/explore",
          signed_in(state, calls(bs::get_source_explore, user_id, source_in_path, answer_py)));
    r.post("/api/bookstore/sources/health-check",
           signed_in(state, caller_first(bs::count_health_check, calls(bs::check_book_sources, user_id,
                                                                        py_body<bs::HealthCheckIn>, client_gone,
                                                                        answer_py))));
    r.post("/api/bookstore/search",
           signed_in(state, caller_first(bs::count_search, calls(bs::search_books, user_id, py_body<bs::SearchIn>,
                                                                  client_gone, answer_py))));
    r.post("/api/bookstore/search/stream",
           signed_in(state, caller_first(bs::count_search_stream,
                                          calls(bs::search_books_stream, user_id,
                                                py_body<bs::SearchIn>, answer_given))));
    r.post("/api/bookstore/book-info",
           signed_in(state, calls(bs::fetch_book_info, user_id, py_body<bs::BookInfoIn>, client_gone, answer_py)));
    r.post("/api/bookstore/toc",
           signed_in(state, calls(bs::fetch_book_toc, user_id, py_body<bs::TocIn>, client_gone, answer_py)));
    r.post("/api/bookstore/content",
           signed_in(state, caller_first(bs::count_chapter_read, calls(bs::fetch_chapter, user_id,
                                                                        py_body<bs::ChapterIn>, client_gone,
                                                                        answer_py))));
    r.post("/api/bookstore/contents",
           signed_in(state, caller_first(bs::count_chapters_read, calls(bs::fetch_chapters, user_id,
                                                                         py_body<bs::ChaptersIn>, client_gone,
                                                                         answer_py))));
    r.post("/api/bookstore/explore",
           signed_in(state, calls(bs::explore_books, user_id, py_body<bs::ExploreIn>, client_gone, answer_py)));
    r.get("/api/bookstore/image", open(state, image));
    return r;
}

}  // namespace pagelark::routers
