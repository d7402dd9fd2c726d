#include "core/partial_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pagelark::partial_files {
namespace fs = std::filesystem;

namespace {

int lock(int fd, int op) {
    int r;
    do r = ::flock(fd, op);
    while (r != 0 && errno == EINTR);
    return r;
}

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

bool is_real_dir(const fs::directory_entry& e) {
    std::error_code ec;
    return fs::is_directory(e.symlink_status(ec)) && !ec;
}

// The regular files below `entry` (itself included), without following links.
Removed measure(const fs::directory_entry& entry) {
    Removed out;
    std::error_code ec;
    auto st = entry.symlink_status(ec);
    if (ec) return out;
    if (fs::is_regular_file(st)) {
        auto size = entry.file_size(ec);
        out.files = 1;
        out.bytes = ec ? 0 : size;
        return out;
    }
    if (!fs::is_directory(st)) return out;
    for (fs::recursive_directory_iterator it(entry.path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!fs::is_regular_file(it->symlink_status(fec)) || fec) continue;
        auto size = it->file_size(fec);
        out.files += 1;
        out.bytes += fec ? 0 : size;
    }
    return out;
}

void sweep_folder(const fs::path& dir, const Place& place, std::size_t level, Removed& total) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    if (level < place.below.size()) {
        const std::string& name = place.below[level];
        if (name != "*") {
            fs::directory_entry next(dir / name, ec);
            if (!ec && is_real_dir(next)) sweep_folder(next.path(), place, level + 1, total);
            return;
        }
        for (const auto& e : entries)
            if (is_real_dir(e)) sweep_folder(e.path(), place, level + 1, total);
        return;
    }
    for (const auto& e : entries) {
        if (!place.suffix.empty()) {
            std::error_code sec;
            if (!e.path().filename().string().ends_with(place.suffix) || !fs::is_regular_file(e.symlink_status(sec)))
                continue;
        }
        Removed found = measure(e);
        std::error_code rec;
        fs::remove_all(e.path(), rec);
        if (rec) continue;
        total.files += found.files;
        total.bytes += found.bytes;
    }
}

}  // namespace

FolderClaim::FolderClaim(const fs::path& folder) : folder_(folder) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) throw std::system_error(ec, "create of the partial files' folder");
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) fail(errno, "open of the partial files' folder");
    if (lock(fd_, LOCK_EX | LOCK_NB) == 0) {
        exclusive_ = true;
        return;
    }
    int err = errno;
    if (err == EWOULDBLOCK && lock(fd_, LOCK_SH) == 0) return;
    if (err == EWOULDBLOCK) err = errno;
    ::close(fd_);
    fail(err, "lock of the partial files' folder");
}

FolderClaim::FolderClaim(FolderClaim&& o) noexcept
    : folder_(std::move(o.folder_)), fd_(o.fd_), exclusive_(o.exclusive_) {
    o.fd_ = -1;
    o.exclusive_ = false;
}

FolderClaim::~FolderClaim() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderClaim::share() noexcept {
    if (!exclusive_) return true;
    exclusive_ = false;
    // Not atomic: another start-up may take the lock exclusively in between,
    // which is harmless while this process has written nothing yet.
    if (lock(fd_, LOCK_SH) == 0) return true;
    // Never keep others out for good.
    ::close(fd_);
    fd_ = -1;
    return false;
}

Removed sweep(const std::vector<Place>& places) {
    Removed total;
    for (const auto& place : places) sweep_folder(place.root, place, 0, total);
    return total;
}

}  // namespace pagelark::partial_files
