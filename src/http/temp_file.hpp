#pragma once
// A uniquely named file that is removed when the owner goes away; request
// bodies taken as files live in one.
#include <filesystem>
#include <string>

namespace pagelark::http {

class TempFile {
public:
    // Creates an empty file "pagelark-body-<random>.tmp" in `dir` (exclusive
    // create, mode 0600), and `dir` when it is missing. Throws
    // std::system_error on failure.
    static TempFile create(const std::filesystem::path& dir);

    TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    const std::string& path() const noexcept { return path_; }

private:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace pagelark::http
