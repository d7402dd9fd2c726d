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
#include "core/task.hpp"
#include "core/validation.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/bookstore/search.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

// (title, url) pairs of an exploreUrl value ("||" and line breaks split).
std::vector<std::pair<std::string, std::string>> parse_explore_entries(const PyValue* explore_url);
// Python int() of a text: ASCII digits, single "_" between digits, 128 bits.
std::optional<Int128> parse_py_int_text(std::string_view text);
PyValue book_source_json(const BookSourceRow& row, bool include_explore);

Task<PyValue> list_book_sources(AppState& state, CallerId caller);
Task<PyValue> delete_all_book_sources(AppState& state, CallerId caller);
Task<PyValue> delete_book_source(AppState& state, CallerId caller, std::string_view id_text);
Task<PyValue> update_book_source(AppState& state, CallerId caller, std::string_view id_text,
                                 const http::Headers& headers, std::string_view body);
Task<PyValue> get_source_explore(AppState& state, CallerId caller, std::string_view id_text);

// Import of pasted text or a collection link.
struct SourceImportIn {
    std::optional<std::string> url;
    std::optional<std::string> raw;
};
SourceImportIn read_source_import_body(const http::Headers& headers, std::string_view body);
// The JSON objects of a text (whole text, or the first balanced span among
// the first 4,096 characters that parses).
std::vector<PyValue> find_source_objects(std::string_view text);
bool source_needs_js(const PyValue& source);
// The scan waits for its turn until `gone` (the client has left: nothing is
// imported) or the engine's wait passes (503).
Task<PyValue> import_book_sources(AppState& state, std::int64_t user_id, std::optional<std::string> url,
                                  std::optional<std::string> raw, const Event* gone);

// The same import as a background job; one running job per user.
Task<PyValue> start_import_job(AppState& state, std::int64_t user_id, SourceImportIn in);
PyValue get_import_job(AppState& state, CallerId caller, std::string_view job_id);

// Use records.
Task<void> record_source_success(AppState& state, std::int32_t source_id);
AppError source_error_to_app_error(const SourceFailure& failure);
// The end of one call of a source: a failure's class recorded on the row and
// the failure thrown as the answer's error, or the success recorded.
Task<void> record_source_outcome(AppState& state, const BookSourceRow& row, const SourceFailure* failure);

// Body readers of the reading routes (issues appended, none returned).
std::optional<std::string> read_required_text_field(const PyValue& obj, std::string_view name, std::size_t lo,
                                                    std::size_t hi, std::vector<Issue>& issues);
std::optional<Int128> read_id_field(const PyValue& obj, std::string_view name, std::vector<Issue>& issues);
// 404 "书源不存在" for an id outside 1..2^63-1 or not the user's.
Task<BookSourceRow> load_book_source(AppState& state, Int128 id, std::int64_t user_id);

// What a reading route calls: the body's "source_id" and `url_field` (1 to
// 2048 characters; 422 with their issues), the user's source and its
// profile. `url` is trimmed.
struct SourceCall {
    BookSourceRow row;
    std::shared_ptr<SourceProfile> profile;
    std::string url;
};
Task<SourceCall> open_source_call(AppState& state, std::int64_t user_id, const http::Headers& headers,
                                  std::string_view body, std::string_view url_field);

Task<PyValue> fetch_book_info(AppState& state, CallerId caller, const http::Headers& headers,
                              std::string_view body);

// The same search over up to 100 sources as an NDJSON stream.
Task<http::Response> search_books_stream(AppState& state, CallerId caller, const http::Headers& headers,
                                         std::string_view body);

Task<PyValue> search_books(AppState& state, CallerId caller, const http::Headers& headers, std::string_view body);

}  // namespace pagelark::services::bookstore
