/*
 * Hooks a ring buffer into an existing logger for as long as an object lives, so that a test can
 * read back what was logged.
 */
#pragma once
// Records the lines of one log target while alive, as "level|target|message"
// (no line end).
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace pagelark::test {

class LogCapture {
public:
    // Only the newest 64 lines are kept. The sink is appended, so the logger's other outputs go on
    // as before. spdlog does not lock this list, so no other thread should log to the target while
    // a capture starts or ends.
    explicit LogCapture(std::string_view target)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), logger_(log::get(target)) {
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%n|%v", spdlog::pattern_time_type::local, ""));
        logger_.sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::logger& logger_;
};

}  // namespace pagelark::test
