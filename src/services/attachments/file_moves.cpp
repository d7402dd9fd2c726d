#include "services/attachments/file_moves.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace fs = std::filesystem;

UniqueFd::~UniqueFd() {
    if (fd >= 0) ::close(fd);
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code copy_into_new_file(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return last_error();
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return last_error();
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.fd < 0) return last_error();
    char buf[1 << 16];
    std::error_code failed;
    while (true) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = last_error();
            break;
        }
        for (ssize_t done = 0; done < n && !failed;) {
            ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) failed = last_error();
            else done += w;
        }
        if (failed) break;
    }
    if (!failed && ::fsync(out.fd) != 0) failed = last_error();
    if (failed) ::unlink(to.c_str());
    return failed;
}

}  // namespace

std::error_code move_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EXDEV && err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
    if (auto ec = copy_into_new_file(from, to)) return ec;
    if (::unlink(from.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

std::error_code remove_trash_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return last_error();
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool same_file_content(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    auto sa = fs::symlink_status(a, ec1), sb = fs::symlink_status(b, ec2);
    if (ec1 || ec2 || !fs::is_regular_file(sa) || !fs::is_regular_file(sb)) return false;
    auto za = fs::file_size(a, ec1), zb = fs::file_size(b, ec2);
    if (ec1 || ec2 || za != zb) return false;
    auto ha = file_sha256_hex(a), hb = file_sha256_hex(b);
    return ha && hb && *ha == *hb;
}

std::string uuid_suffix() {
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return to_hex(std::string_view(bytes).substr(0, 3));
}

}  // namespace pagelark::services
