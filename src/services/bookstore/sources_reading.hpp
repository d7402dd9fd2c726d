#pragma once
// Explore pages of a source and the cover image proxy.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/bookstore/search.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

struct BooksOut {
    std::vector<SearchBook> books;
};
PAGELARK_RECORD(BooksOut, books)
// `gone`: the request's client-gone event, on which the fetch and its waits end.
Task<BooksOut> explore_books(AppState& state, CallerId caller, const http::Headers& headers, std::string_view body,
                             const Event* gone);
// No sign-in; limited per client address.
Task<http::Response> proxy_book_image(AppState& state, const http::Request& req);

}  // namespace pagelark::services::bookstore
