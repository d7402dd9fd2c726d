#include "http/paged_answer.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/ahead.hpp"

namespace pagelark::http {

struct PagedAnswer::Ahead {
    pagelark::Ahead<std::unique_ptr<Page>> page;
};

PagedAnswer::PagedAnswer(Runtime& rt, CallerId caller, std::string head)
    : rt_(rt), caller_(caller), pending_(std::move(head)) {}

PagedAnswer::~PagedAnswer() = default;

Task<std::optional<std::string>> PagedAnswer::next() {
    if (done_) co_return std::nullopt;
    std::string out = std::move(spare_);
    out.clear();
    out += pending_;
    pending_ = std::string();
    std::unique_ptr<Page> page;
    if (ahead_) {
        page = co_await ahead_->page;
        ahead_.reset();
    } else {
        page = co_await read();
    }
    if (!page) {
        tail(out);
        done_ = true;
        co_return out;
    }
    // The next page is read while this one is written and sent. The read
    // holds the answer: a connection that drops it meanwhile leaves it to
    // end there.
    auto read_next = [](std::shared_ptr<PagedAnswer> self) -> Task<std::unique_ptr<Page>> {
        co_return co_await self->read();
    };
    ahead_ = std::make_unique<Ahead>(Ahead{pagelark::Ahead<std::unique_ptr<Page>>(rt_, read_next(shared_from_this()), OwnerKey::of_user(caller_.value))});
    write(*page, out);
    co_return out;
}

void PagedAnswer::give_back(std::string sent) noexcept {
    if (sent.capacity() > spare_.capacity()) spare_ = std::move(sent);
}

std::optional<std::string> PagedAnswer::held_by() const { return fmt::format("user {}", caller_.value); }

void PagedAnswer::cancel() noexcept {
    try {
        gone_.set();
    } catch (...) {
        // Setting the event only wakes its waiters; nothing is left undone.
    }
}

namespace {

// What the connection holds of a paged answer.
class Front final : public BodyStream {
public:
    explicit Front(std::shared_ptr<PagedAnswer> body) : body_(std::move(body)) {}
    ~Front() override { body_->cancel(); }
    Task<std::optional<std::string>> next() override { return body_->next(); }
    std::optional<std::string> held_by() const override { return body_->held_by(); }

private:
    std::shared_ptr<PagedAnswer> body_;
};

}  // namespace

std::size_t next_page_rows(std::size_t rows, std::size_t bytes, std::size_t page_bytes, std::size_t page_rows) {
    std::size_t n = std::clamp<std::size_t>(page_bytes * rows / std::max<std::size_t>(bytes, 1), 1, page_rows);
    return n < 16 ? std::bit_floor(n) : n / 16 * 16;
}

Response paged_json_answer(std::shared_ptr<PagedAnswer> body) {
    Response r;
    r.headers.set("content-type", "application/json");
    r.body = std::make_shared<Front>(std::move(body));
    return r;
}

}  // namespace pagelark::http
