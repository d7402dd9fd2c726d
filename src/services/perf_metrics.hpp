#pragma once
// The bounded buffer of request samples.
#include <cstddef>

namespace pagelark::services {

class PerfSampleBuffer {
public:
    explicit PerfSampleBuffer(std::size_t max_samples) : max_(max_samples < 100 ? 100 : max_samples) {}
    std::size_t max_samples() const noexcept { return max_; }

private:
    std::size_t max_;
};

}  // namespace pagelark::services
