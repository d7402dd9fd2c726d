#include "http/paged_answer.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/ahead.hpp"

namespace pagelark::http {

namespace {

struct ReadPage {
    std::string text;
    bool more = false;  // false: the pages ended, `text` is empty
};

}  // namespace

struct PagedAnswer::Ahead {
    pagelark::Ahead<ReadPage> read;
};

PagedAnswer::PagedAnswer(Runtime& rt, CallerId caller, std::string head)
    : rt_(rt), caller_(caller), pending_(std::move(head)) {}

PagedAnswer::~PagedAnswer() = default;

Task<std::optional<std::string>> PagedAnswer::next() {
    if (done_) co_return std::nullopt;
    std::string out = std::move(pending_);
    pending_ = std::string();
    bool more = false;
    if (ahead_) {
        auto page_read = co_await ahead_->read;
        ahead_.reset();
        if (out.empty())
            out = std::move(page_read.text);
        else
            out += page_read.text;
        more = page_read.more;
    } else {
        more = co_await page(out);
    }
    if (!more) {
        tail(out);
        done_ = true;
        co_return out;
    }
    // The next page is read while this one is sent. The read holds the
    // answer: a connection that drops it meanwhile leaves it to end there.
    auto read = [](std::shared_ptr<PagedAnswer> self) -> Task<ReadPage> {
        ReadPage r;
        r.more = co_await self->page(r.text);
        co_return r;
    };
    ahead_ = std::make_unique<Ahead>(Ahead{pagelark::Ahead<ReadPage>(rt_, read(shared_from_this()))});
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
