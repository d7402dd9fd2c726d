#pragma once
// An answer that holds a whole library, written page by page as its rows are
// read: each page goes to the connection before the next is read, so the
// answer holds one page (and no database connection between pages) however
// large the library is. It is taken at the pace of held answers
// (LARGE_ANSWER_MIN_RATE over LARGE_ANSWER_RATE_WINDOW_SECS): a client that
// takes it slower is cut, rather than keeping its stream for minutes.
// Light header: no Asio.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/response.hpp"

namespace pagelark::http {

class PagedAnswer : public BodyStream {
public:
    // `caller`: whose answer it is; `head`: the text before the first page.
    PagedAnswer(CallerId caller, std::string head) : caller_(caller), pending_(std::move(head)) {}

    Task<std::optional<std::string>> next() final;
    std::optional<std::string> held_by() const final;

protected:
    // Appends the next page to `out`; false at the end, with nothing appended.
    virtual Task<bool> page(std::string& out) = 0;
    // Appends the text after the last page.
    virtual void tail(std::string& out) = 0;

private:
    CallerId caller_;
    std::string pending_;
    bool done_ = false;
};

// A page of notes holds about kPageBytes of stored text: as many notes as
// came to that in the page before (`rows` notes of `bytes`), at least one and
// at most kPageRows, a multiple of 16 or a power of two below that, so that
// the pages' statements repeat and each is prepared once per connection. The
// first page holds kFirstPageRows.
inline constexpr std::size_t kPageBytes = 1 << 20;
inline constexpr std::size_t kPageRows = 256;
inline constexpr std::size_t kFirstPageRows = 32;
std::size_t next_page_rows(std::size_t rows, std::size_t bytes);

// The JSON answer of `body`, sent chunked as its pages come.
Response paged_json_answer(std::shared_ptr<PagedAnswer> body);

}  // namespace pagelark::http
