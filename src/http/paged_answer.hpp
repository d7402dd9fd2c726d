#pragma once
// An answer that holds a whole library, written page by page as its rows are
// read: the next page is read while the last one is written and sent, so
// the answer holds two pages at most (the one on its way to the client and
// the one being read) and no database connection between pages, however
// large the library is, and a pull is not a chain of reads each waiting for
// the send before it. It is taken at the pace of held answers
// (LARGE_ANSWER_MIN_RATE over LARGE_ANSWER_RATE_WINDOW_SECS): a client that
// takes it slower is cut, rather than keeping its stream for minutes.
// Light header: no Asio.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "http/response.hpp"

namespace pagelark::http {

// Made with std::make_shared: the page read ahead holds the answer until it
// ends, should the connection drop the answer meanwhile.
class PagedAnswer : public BodyStream, public std::enable_shared_from_this<PagedAnswer> {
public:
    // `caller`: whose answer it is; `head`: the text before the first page;
    // `rt`: where the next page is read while the last is written and sent.
    PagedAnswer(Runtime& rt, CallerId caller, std::string head);
    ~PagedAnswer() override;

    Task<std::optional<std::string>> next() final;
    // The page's text once sent: the next page is written into its room.
    void give_back(std::string sent) noexcept final;
    std::optional<std::string> held_by() const final;
    // The client has gone: the answer given by paged_json_answer calls it
    // once its connection drops it. (Not cancellable by the connection
    // itself: a drain lets a pull end whole rather than cut it.)
    void cancel() noexcept final;

protected:
    // Set once the client has gone: a read under way (the page read ahead)
    // should fail at its next step instead of reading on for no one (never
    // end as if the answer were whole), and its waits for a database
    // connection end (Pool::watching).
    const Event& gone() const noexcept { return gone_; }

    // A page as read, before it is written: all that write() needs of it.
    struct Page {
        virtual ~Page() = default;
    };
    // The next page, none at the end; a page holds at least one row. Reads
    // follow each other and may run on any I/O thread, beside the write()
    // of the page before: what they share with write() is in the page.
    virtual Task<std::unique_ptr<Page>> read() = 0;
    // Appends the page's text to `out`.
    virtual void write(Page& page, std::string& out) = 0;
    // Appends the text after the last page.
    virtual void tail(std::string& out) = 0;

private:
    struct Ahead;
    Runtime& rt_;
    CallerId caller_;
    std::string pending_;
    // The text of the page sent last, kept for the next one: a page's text
    // is over a megabyte, which the allocator hands back to the system when
    // it is freed, so a new one each page would be fresh pages, faulted in
    // and zeroed, every time.
    std::string spare_;
    std::unique_ptr<Ahead> ahead_;  // the page being read while the last is sent
    bool done_ = false;
    Event gone_;
};

// A page of notes holds about `page_bytes` (kPageBytes) of stored text: as
// many notes as came to that in the page before (`rows` notes of `bytes`), at
// least one and at most `page_rows` (kPageRows), a multiple of 16 or a power
// of two below that, so that the pages' statements repeat and each is
// prepared once per connection. The first page holds kFirstPageRows.
inline constexpr std::size_t kPageBytes = 1 << 20;
inline constexpr std::size_t kPageRows = 256;
inline constexpr std::size_t kFirstPageRows = 32;
std::size_t next_page_rows(std::size_t rows, std::size_t bytes, std::size_t page_bytes = kPageBytes,
                           std::size_t page_rows = kPageRows);

// The JSON answer of `body`, sent chunked as its pages come. Dropped by its
// connection (the client gone, a failed write), it cancels `body`, so that
// the page read ahead, which holds `body` until it ends, stops.
Response paged_json_answer(std::shared_ptr<PagedAnswer> body);

}  // namespace pagelark::http
