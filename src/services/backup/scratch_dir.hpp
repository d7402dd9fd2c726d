#pragma once
// A folder of our own that goes, with whatever is in it, when its owner
// does. Moving hands it on and leaves the source without one.
#include <filesystem>
#include <system_error>
#include <utility>

namespace pagelark::services::backup {

class ScratchDir {
public:
    ScratchDir() = default;
    explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
    ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ScratchDir& operator=(ScratchDir&& o) noexcept {
        if (this != &o) {
            ScratchDir old(std::move(*this));
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }

private:
    std::filesystem::path path_;
};

}  // namespace pagelark::services::backup
