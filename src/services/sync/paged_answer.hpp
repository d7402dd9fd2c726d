#pragma once
// An answer that holds a whole library, written page by page as its rows are
// read: each page goes to the connection before the next is read, so the
// answer holds one page (and no database connection between pages) however
// large the library is. It is taken at the pace of held answers
// (LARGE_ANSWER_MIN_RATE over LARGE_ANSWER_RATE_WINDOW_SECS): a client that
// takes it slower is cut, rather than keeping its stream for minutes.
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/response.hpp"

namespace pagelark::services::sync {

class PagedAnswer : public http::BodyStream {
public:
    // `head`: the text before the first page.
    PagedAnswer(CallerId owner, std::string head) : owner_(owner), pending_(std::move(head)) {}

    Task<std::optional<std::string>> next() final;
    std::optional<std::string> held_by() const final;

protected:
    // Appends the next page to `out`; false at the end, with nothing appended.
    virtual Task<bool> page(std::string& out) = 0;
    // Appends the text after the last page.
    virtual void tail(std::string& out) = 0;

private:
    CallerId owner_;
    std::string pending_;
    bool done_ = false;
};

// The JSON answer of `body`, sent chunked as its pages come.
http::Response paged_json_answer(std::shared_ptr<PagedAnswer> body);

}  // namespace pagelark::services::sync
