#pragma once
// One note link locked by a transaction of the test's own, to show which
// locks a writer of note links takes: the writer stops at that link, and
// meanwhile another note's new link either goes in (the writer locks only
// the links it changes) or waits for a gap the writer locked past them.
//
//   // notes x, z, y made in that order: x and y the owner's, z another user's
//   auto around = link_around(owner, x, y, other);
//   HeldLink held(y, around.held_category);
//   held.expect_writer_locks_only_its_links([&] { ... a request that relinks x and y ... },
//                                           z, around.other_category, "the import");
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace pagelark::test {

// Links notes x and y of `owner` to a new category of that user, and makes a
// category of `other`, for a note of that user without links.
struct AroundLinks {
    std::int64_t held_category = 0;
    std::int64_t other_category = 0;
};
AroundLinks link_around(std::int64_t owner, std::int64_t x, std::int64_t y, std::int64_t other);

class HeldLink {
public:
    HeldLink(std::int64_t note, std::int64_t category);
    HeldLink(const HeldLink&) = delete;
    HeldLink& operator=(const HeldLink&) = delete;
    ~HeldLink();

    // Whether a statement on the links came to wait (for the held link) within `bound`.
    bool wait_for_writer(std::chrono::seconds bound);
    // Whether the link goes in within a second while the lock is held (it is
    // rolled back either way).
    bool link_goes_in(std::int64_t note, std::int64_t category);
    void release();

    // Runs `write` on a thread of its own and expects it to come to the held
    // link within 10 s, and meanwhile `note`'s new link to `category` to go
    // in; then releases the link and joins the thread. `writer` names it in
    // a failure.
    void expect_writer_locks_only_its_links(const std::function<void()>& write, std::int64_t note,
                                            std::int64_t category, std::string_view writer);

private:
    std::optional<db::Transaction> holder_;
};

}  // namespace pagelark::test
