#pragma once
// The user's book sources: their JSON form, explore entries, import,
// editing, the use records of a source and the search over many sources.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/task.hpp"
#include "core/validation.hpp"
#include "http/response.hpp"
#include "services/bookstore/source_bodies.hpp"
#include "services/bookstore/search.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

// (title, url) pairs of an exploreUrl value ("||" and line breaks split).
std::vector<std::pair<std::string, std::string>> parse_explore_entries(const PyValue* explore_url);
// Python int() of a text: ASCII digits, single "_" between digits, 128 bits.
std::optional<Int128> parse_py_int_text(std::string_view text);

struct ExploreEntryOut {
    std::string title, url;
};
PAGELARK_RECORD(ExploreEntryOut, title, url)

// A source as the client sees it. last_update and last_ok_at are
// milliseconds or null as the stored values allow.
struct BookSourceOut {
    std::int32_t id = 0;
    std::string name, url, group, type;
    bool enabled = false, supported = false;
    std::optional<std::string> unsupported_reason;
    std::int32_t sort = 0;
    std::vector<ExploreEntryOut> explore;
    std::int64_t explore_count = 0;
    PyValue last_update;
    std::int32_t fail_streak = 0;
    std::optional<std::string> health, last_error;
    PyValue last_ok_at;
    bool auto_disabled = false;
};
PAGELARK_RECORD(BookSourceOut, id, name, url, group, type, enabled, supported, unsupported_reason, sort, explore,
                explore_count, last_update, fail_streak, health, last_error, last_ok_at, auto_disabled)
BookSourceOut book_source_json(const BookSourceRow& row, bool include_explore);

struct BookSourcesOut {
    std::vector<BookSourceOut> sources;
};
PAGELARK_RECORD(BookSourcesOut, sources)
struct DeletedCountOut {
    std::int64_t deleted = 0;
};
PAGELARK_RECORD(DeletedCountOut, deleted)
struct DeletedOut {
    bool deleted = true;
};
PAGELARK_RECORD(DeletedOut, deleted)
struct ExploreOut {
    std::vector<ExploreEntryOut> explore;
};
PAGELARK_RECORD(ExploreOut, explore)

Task<BookSourcesOut> list_book_sources(Process& state, CallerId caller);
Task<DeletedCountOut> delete_all_book_sources(Process& state, CallerId caller);
Task<DeletedOut> delete_book_source(Process& state, CallerId caller, BookSourceId source);
Task<BookSourceOut> update_book_source(Process& state, CallerId caller, BookSourceId source, SourceUpdateIn in);
Task<ExploreOut> get_source_explore(Process& state, CallerId caller, BookSourceId source);

// The JSON objects of a text (whole text, or the first balanced span among
// the first 4,096 characters that parses).
std::vector<PyValue> find_source_objects(std::string_view text);
bool source_needs_js(const PyValue& source);
struct ImportOut {
    std::int64_t added = 0, updated = 0, skipped = 0, total = 0, js_sources = 0;
};
PAGELARK_RECORD(ImportOut, added, updated, skipped, total, js_sources)
// The scan waits for its turn until `gone` (the client has left: nothing is
// imported) or the engine's wait passes (503).
Task<ImportOut> import_book_sources(AppState& state, CallerId caller, SourceImportIn in, const Event* gone);

// The same import as a background job; one running job per user.
struct ImportJobStartOut {
    std::string job_id;
};
PAGELARK_RECORD(ImportJobStartOut, job_id)
struct ImportJobOut {
    std::string job_id, status;
    std::int64_t elapsed_ms = 0;
    std::optional<JsonFragment> result;  // the import's answer, as the job kept it
    std::optional<std::string> error;
};
PAGELARK_RECORD(ImportJobOut, job_id, status, elapsed_ms, result, error)
// The job runs detached, holding the state.
Task<ImportJobStartOut> start_import_job(std::shared_ptr<AppState> state, CallerId caller, SourceImportIn in);
ImportJobOut get_import_job(AppState& state, CallerId caller, std::string_view job_id);

// Use records.
Task<void> record_source_success(Process& state, BookSourceId source);
AppError source_error_to_app_error(const SourceFailure& failure);
// The end of one call of a source: a failure's class recorded on the row and
// the failure thrown as the answer's error, or the success recorded.
Task<void> record_source_outcome(Process& state, const BookSourceRow& row, const SourceFailure* failure);

// 404 "书源不存在" for an id below 1 or not the user's. Its wait for a
// database connection ends once `gone` is set.
Task<BookSourceRow> load_book_source(Process& state, BookSourceId id, CallerId caller, const Event* gone);

// What a reading route calls: the body's source and link, the user's source
// and its profile, which stops on `gone` (the request's client-gone event).
// `url` is trimmed.
struct SourceCall {
    BookSourceRow row;
    std::shared_ptr<SourceProfile> profile;
    std::string url;
};
Task<SourceCall> open_source_call(Process& state, CallerId caller, const SourceLinkIn& in, const Event* gone);

struct BookInfoOut {
    std::int32_t source_id = 0;
    std::string name, author, kind, intro, cover, latest_chapter, book_url, toc_url;
};
PAGELARK_RECORD(BookInfoOut, source_id, name, author, kind, intro, cover, latest_chapter, book_url, toc_url)
// `gone` (here and below): the request's client-gone event, on which the
// call's waits and fetches end.
Task<BookInfoOut> fetch_book_info(AppState& state, CallerId caller, BookInfoIn in, const Event* gone);

// One source's part of a search: its books, or the error that ended it.
struct SearchResultOut {
    std::int32_t source_id = 0;
    std::string source_name;
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::vector<SearchBook>> books;
};
PAGELARK_RECORD(SearchResultOut, source_id, source_name, ok, error, books)
PAGELARK_OMIT_EMPTY(SearchResultOut, error, books)
struct SearchOut {
    std::vector<SearchResultOut> results;
    std::int64_t elapsed_ms = 0;
};
PAGELARK_RECORD(SearchOut, results, elapsed_ms)

// The same search over up to 100 sources as an NDJSON stream; a client that
// leaves ends it and its searches. The stream's body holds the state.
Task<http::Response> search_books_stream(std::shared_ptr<AppState> state, CallerId caller, SearchIn in);

// Its searches of the sources run detached and hold the state.
Task<SearchOut> search_books(std::shared_ptr<AppState> state, CallerId caller, SearchIn in, const Event* gone);

// The per-user limits of the routes that count a call before they read its
// body (429 past them).
void count_source_import(Process& state, CallerId caller);
void count_health_check(Process& state, CallerId caller);
void count_search(Process& state, CallerId caller);
void count_search_stream(Process& state, CallerId caller);
void count_chapter_read(Process& state, CallerId caller);
void count_chapters_read(Process& state, CallerId caller);

}  // namespace pagelark::services::bookstore
