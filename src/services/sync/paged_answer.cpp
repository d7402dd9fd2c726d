/*
 * Turns a subclass's pages into the chunks of a body stream: the head goes out with the first
 * page, then one page per call, then the tail, after which next gives none.
 */
#include "services/sync/paged_answer.hpp"

#include <fmt/format.h>

namespace pagelark::services::sync {

Task<std::optional<std::string>> PagedAnswer::next() {
    if (done_) co_return std::nullopt;
    std::string out = std::move(pending_);
    // A moved-from string has unspecified content, so it is emptied for the next call.
    pending_ = std::string();
    if (!co_await page(out)) {
        tail(out);
        done_ = true;
    }
    co_return out;
}

std::optional<std::string> PagedAnswer::held_by() const { return fmt::format("user {}", owner_.value); }

http::Response paged_json_answer(std::shared_ptr<PagedAnswer> body) {
    http::Response r;
    r.headers.set("content-type", "application/json");
    r.body = std::shared_ptr<http::BodyStream>(std::move(body));
    return r;
}

}  // namespace pagelark::services::sync
