#include "http/paged_answer.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace pagelark::http {

Task<std::optional<std::string>> PagedAnswer::next() {
    if (done_) co_return std::nullopt;
    std::string out = std::move(pending_);
    pending_ = std::string();
    if (!co_await page(out)) {
        tail(out);
        done_ = true;
    }
    co_return out;
}

std::optional<std::string> PagedAnswer::held_by() const { return fmt::format("user {}", caller_.value); }

std::size_t next_page_rows(std::size_t rows, std::size_t bytes) {
    std::size_t n = std::clamp<std::size_t>(kPageBytes * rows / std::max<std::size_t>(bytes, 1), 1, kPageRows);
    return n < 16 ? std::bit_floor(n) : n / 16 * 16;
}

Response paged_json_answer(std::shared_ptr<PagedAnswer> body) {
    Response r;
    r.headers.set("content-type", "application/json");
    r.body = std::shared_ptr<BodyStream>(std::move(body));
    return r;
}

}  // namespace pagelark::http
