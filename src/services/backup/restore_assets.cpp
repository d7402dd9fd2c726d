#include "services/backup/restore_assets.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <system_error>

#include "core/utf8.hpp"
#include "error.hpp"
#include "services/backup/restore_reader.hpp"
#include "services/backup/restore_zip.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::backup {

namespace {

constexpr std::string_view kStagingFolder = ".restore-staging";
constexpr auto kStaleStaging = std::chrono::hours(24);

enum class Node { Missing, Directory, File, Link, Other };

Node node_at(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return Node::Missing;
    if (S_ISLNK(st.st_mode)) return Node::Link;
    if (S_ISDIR(st.st_mode)) return Node::Directory;
    if (S_ISREG(st.st_mode)) return Node::File;
    return Node::Other;
}

std::vector<std::string> split_parts(std::string_view rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = rel.find('/', start);
        parts.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

enum class Destination { Ok, Unsafe, Blocked };

// Whether <target>/<rel> can take a file without crossing a link: every
// existing level a real folder, the file itself absent or a regular file.
Destination check_destination(const fs::path& target, const std::vector<std::string>& parts) {
    fs::path p = target;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        p /= parts[i];
        Node n = node_at(p);
        if (n == Node::Missing) return Destination::Ok;
        if (n == Node::Link) return Destination::Unsafe;
        bool last = i + 1 == parts.size();
        if (last ? n != Node::File : n != Node::Directory) return Destination::Blocked;
    }
    return Destination::Ok;
}

std::string random_hex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(rd()) & 0xffu;
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void sweep_stale_staging(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        auto when = fs::last_write_time(it->path(), tec);
        if (!tec && now - when > kStaleStaging) fs::remove_all(it->path(), tec);
    }
}

[[noreturn]] void damaged(std::string_view what) { throw internal_error("备份包损坏：" + std::string(what)); }

}  // namespace

bool is_safe_asset_path(std::string_view rel) {
    if (!utf8::is_valid(rel) || utf8::char_count(rel) > kMaxAssetPathChars) return false;
    for (const auto& part : split_parts(rel)) {
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find('\\') != std::string::npos || part.find(':') != std::string::npos) return false;
    }
    return true;
}

StagedAssets::StagedAssets(StagedAssets&& o) noexcept
    : restored(o.restored), skipped(o.skipped), dir_(std::move(o.dir_)), target_(std::move(o.target_)),
      files_(std::move(o.files_)) {
    o.dir_.clear();
}

StagedAssets& StagedAssets::operator=(StagedAssets&& o) noexcept {
    if (this != &o) {
        StagedAssets old(std::move(*this));
        restored = o.restored;
        skipped = o.skipped;
        dir_ = std::move(o.dir_);
        target_ = std::move(o.target_);
        files_ = std::move(o.files_);
        o.dir_.clear();
    }
    return *this;
}

StagedAssets::~StagedAssets() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void StagedAssets::place() {
    for (const auto& [staged, rel] : files_) {
        auto parts = split_parts(rel);
        fs::path p = target_;
        std::error_code ec;
        fs::create_directories(target_, ec);
        if (ec) throw io_error_to_internal(ec);
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            p /= parts[i];
            Node n = node_at(p);
            if (n == Node::Missing) {
                if (!fs::create_directory(p, ec) && ec) throw io_error_to_internal(ec);
            } else if (n != Node::Directory) {
                throw io_error_to_internal("not a folder: " + p.string());
            }
        }
        p /= parts.back();
        if (node_at(p) == Node::Link || node_at(p) == Node::Directory)
            throw io_error_to_internal("cannot replace: " + p.string());
        fs::rename(staged, p, ec);
        if (ec) throw io_error_to_internal(ec);
    }
    files_.clear();
}

StagedAssets stage_backup_assets(const fs::path& upload_dir, std::int64_t user_id, std::string_view zip_bytes) {
    auto opened = PackageZip::open(zip_bytes);
    if (auto* err = std::get_if<std::string>(&opened)) damaged(*err);
    const PackageZip& zip = std::get<PackageZip>(opened);

    StagedAssets out;
    out.target_ = upload_dir / "users" / std::to_string(user_id);
    const fs::path root = upload_dir / kStagingFolder;

    std::uint64_t declared_total = 0;
    bool any = false;
    for (std::uint64_t i = 0; i < zip.size(); ++i) {
        auto name = zip.name(i);
        if (!name) damaged("unreadable entry name");
        if (!name->starts_with("assets/") || name->size() <= 7) continue;
        std::string rel = name->substr(7);
        if (!is_safe_asset_path(rel)) {
            ++out.skipped;
            continue;
        }
        auto parts = split_parts(rel);
        Destination d = check_destination(out.target_, parts);
        if (d == Destination::Unsafe) {
            ++out.skipped;
            continue;
        }
        if (d == Destination::Blocked) throw io_error_to_internal("destination cannot take a file: " + rel);
        declared_total += zip.declared_size(i);
        if (declared_total > kMaxUnpackedBytes) damaged(kRefuseUnpackedTooLarge);

        if (!any) {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) throw io_error_to_internal(ec);
            sweep_stale_staging(root);
            out.dir_ = root / (std::to_string(user_id) + "-" + random_hex(8));
            fs::create_directory(out.dir_, ec);
            if (ec) throw io_error_to_internal(ec);
            any = true;
        }
        fs::path staged = out.dir_ / std::to_string(i);
        std::ofstream file(staged, std::ios::binary | std::ios::trunc);
        if (!file) throw io_error_to_internal("cannot write " + staged.string());
        auto err = zip.stream(i, [&](std::string_view chunk) {
            file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        });
        if (err) {
            if (err->open_failed) damaged(err->text);
            damaged(utf8::lossy(*name) + " " + err->text);
        }
        file.close();
        if (!file) throw io_error_to_internal("cannot write " + staged.string());
        out.files_.emplace_back(std::move(staged), std::move(rel));
        ++out.restored;
    }
    return out;
}

}  // namespace pagelark::services::backup
