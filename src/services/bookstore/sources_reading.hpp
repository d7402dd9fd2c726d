#pragma once
// Explore pages of a source and the cover image proxy.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "http/response.hpp"
#include "services/bookstore/search.hpp"
#include "services/bookstore/source_bodies.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

struct BooksOut {
    std::vector<SearchBook> books;
};
PAGELARK_RECORD(BooksOut, books)
// `gone`: the request's client-gone event, on which the fetch and its waits end.
Task<BooksOut> explore_books(AppState& state, CallerId caller, ExploreIn in, const Event* gone);
// The cover proxy: no sign-in; counted per client address (429) before its
// query is read, and then relayed for that address, ending once `gone` is set.
void count_image_fetch(Process& state, std::string_view client_ip);
Task<http::Response> proxy_book_image(AppState& state, std::string client_ip, ImageQuery q, const Event* gone);

}  // namespace pagelark::services::bookstore
