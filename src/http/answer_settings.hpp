#pragma once
// The large-answer settings (whole note lists).
#include <cstdint>

namespace pagelark {

struct AnswerSettings {
    // The MiB of answers written and not yet sent, and the answers written at
    // once, in all and per user; how long a list waits for room before it is
    // refused (503); and the rate (bytes a second over windows of that many
    // seconds) at which a client must take such an answer before its
    // connection is cut.
    std::uint64_t large_answer_memory_mb = 96;
    std::uint64_t large_answer_user_memory_mb = 24;
    std::uint64_t large_answer_builders = 8;
    std::uint64_t large_answer_user_builders = 2;
    std::uint64_t large_answer_wait_secs = 30;
    std::uint64_t large_answer_min_rate = 16 * 1024;
    std::uint64_t large_answer_rate_window_secs = 10;
};

}  // namespace pagelark
