/*
 * Unpacks a package's asset members into a staging folder of their own and later renames them into
 * the user's folder, with a way back. stage_backup_assets runs checked_asset_members over the
 * whole archive first, so a path clash throws before that folder exists, then writes each member
 * under its archive index. The returned StagedAssets owns the folder: place() records its steps in
 * placed_ and made_dirs_, and undo() walks both backwards. undo() depends on the staging folder
 * still being there, because the replaced files wait in it. Two sweeps clear folders that earlier
 * runs left behind, one by age and one by content.
 */
#include "services/accounts/crypto.hpp"
#include "services/backup/restore_assets.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <unordered_set>

#include "core/disk_floor.hpp"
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

// lstat describes a link itself and not what it points to, so a link to a folder comes back as
// Link and never as Directory.
Node node_at(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return Node::Missing;
    if (S_ISLNK(st.st_mode)) return Node::Link;
    if (S_ISDIR(st.st_mode)) return Node::Directory;
    if (S_ISREG(st.st_mode)) return Node::File;
    return Node::Other;
}

// Empty parts are kept: "a//b" gives "a", "", "b", and "/a" gives "", "a". is_safe_asset_path
// relies on this to refuse doubled, leading and trailing slashes.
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

// Unsafe only costs the one member, which is counted as skipped; Blocked ends the whole restore
// with a 409.
enum class Destination { Ok, Unsafe, Blocked };

// Whether <target>/<rel> can take a file without crossing a link: every
// existing level a real folder, the file itself absent or a regular file.
Destination check_destination(const fs::path& target, const std::vector<std::string>& parts) {
    fs::path p = target;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        p /= parts[i];
        Node n = node_at(p);
        // Nothing can exist below a missing level, so the remaining parts need no look.
        if (n == Node::Missing) return Destination::Ok;
        if (n == Node::Link) return Destination::Unsafe;
        bool last = i + 1 == parts.size();
        if (last ? n != Node::File : n != Node::Directory) return Destination::Blocked;
    }
    return Destination::Ok;
}


void sweep_stale_staging(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        // This is the folder's own time, which moves when entries are added, renamed or removed,
        // not when a file inside it grows. Kept files do not protect a folder here, unlike in
        // sweep_unpacked_restore_staging.
        auto when = fs::last_write_time(it->path(), tec);
        if (!tec && now - when > kStaleStaging) fs::remove_all(it->path(), tec);
    }
}

// Staged files are named by a bare number, so a "kept-" name shows that place() had begun to
// replace the user's files.
bool holds_replaced_files(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("kept-")) return true;
    return bool(ec);  // unread: kept
}

[[noreturn]] void damaged(std::string_view what) { throw internal_error("备份包损坏：" + std::string(what)); }

struct AssetMember {
    std::uint64_t index = 0;
    std::string rel;
};

// The asset members to restore, in archive order, after every path check;
// the unsafe ones (names, or destinations through a link) are counted.
std::vector<AssetMember> checked_asset_members(const PackageZip& zip, const fs::path& target, std::uint64_t& skipped) {
    std::vector<AssetMember> out;
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    for (std::uint64_t i = 0; i < zip.size(); ++i) {
        auto name = zip.name(i);
        if (!name) damaged("unreadable entry name");
        // "assets/" is 7 characters, so this passes over other members and the bare folder entry
        // without counting them. An entry such as "assets/a/" goes on, ends in an empty part and
        // is counted as skipped below.
        if (!name->starts_with("assets/") || name->size() <= 7) continue;
        std::string rel = name->substr(7);
        if (!is_safe_asset_path(rel)) {
            ++skipped;
            continue;
        }
        auto parts = split_parts(rel);
        Destination d = check_destination(target, parts);
        if (d == Destination::Unsafe) {
            ++skipped;
            continue;
        }
        // For "a/b/c.png" the loop records the folders "a" and "a/b". A clash is caught in either
        // archive order: here when the file "a" came earlier, and by the folders lookup after the
        // loop when the file "a" comes later. Skipped members enter neither set, so they cannot
        // cause a clash.
        std::string folder;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            folder += (k ? "/" : "") + parts[k];
            if (files.contains(folder))
                throw bad_request("备份包中的附件路径冲突：assets/" + folder + " 既是文件又是文件夹");
            folders.insert(folder);
        }
        if (folders.contains(rel)) throw bad_request("备份包中的附件路径冲突：assets/" + rel + " 既是文件又是文件夹");
        if (!files.insert(rel).second) throw bad_request("备份包中的附件重复：assets/" + rel);
        if (d == Destination::Blocked) throw conflict("附件与已有的文件或文件夹冲突：" + rel);
        out.push_back({i, std::move(rel)});
    }
    return out;
}

PackageZip open_package(std::string_view zip_bytes) {
    auto opened = PackageZip::open(zip_bytes);
    if (auto* err = std::get_if<std::string>(&opened)) damaged(*err);
    return std::move(std::get<PackageZip>(opened));
}

// Creates the missing levels of `dir`, noting each one made.
void make_dirs(const fs::path& dir, std::vector<fs::path>& made) {
    std::vector<fs::path> missing;
    // Climbs from `dir` to the nearest existing level, collecting the missing ones deepest first.
    // The root is its own parent, so the check inside the loop is what ends the climb there.
    for (fs::path p = dir; !p.empty() && node_at(p) == Node::Missing; p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // Parents are created before children, and `made` keeps that order so that undo() can remove
    // children first.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code ec;
        if (!fs::create_directory(*it, ec) && ec) throw io_error_to_internal(ec);
        made.push_back(*it);
    }
}

}  // namespace

bool is_safe_asset_path(std::string_view rel) {
    // Validity is tested before the characters are counted; the limit is in characters, so a path
    // of multi-byte characters may be longer than 260 bytes.
    if (!utf8::is_valid(rel) || utf8::char_count(rel) > kMaxAssetPathChars) return false;
    for (const auto& part : split_parts(rel)) {
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find('\\') != std::string::npos || part.find(':') != std::string::npos) return false;
    }
    return true;
}

StagedAssets::StagedAssets(StagedAssets&& o) noexcept
    : restored(o.restored), skipped(o.skipped), dir_(std::move(o.dir_)), target_(std::move(o.target_)),
      files_(std::move(o.files_)), placed_(std::move(o.placed_)), made_dirs_(std::move(o.made_dirs_)) {
    // With both lists empty, an undo() on the moved-from object changes nothing on disk; the right
    // to undo goes with the move.
    o.placed_.clear();
    o.made_dirs_.clear();
}

StagedAssets& StagedAssets::operator=(StagedAssets&& o) noexcept {
    if (this != &o) {
        // Takes over the present contents so that this object's former staging folder is released
        // when `old` goes out of scope, instead of being overwritten while still in use.
        StagedAssets old(std::move(*this));
        restored = o.restored;
        skipped = o.skipped;
        dir_ = std::move(o.dir_);
        target_ = std::move(o.target_);
        files_ = std::move(o.files_);
        placed_ = std::move(o.placed_);
        made_dirs_ = std::move(o.made_dirs_);
        o.placed_.clear();
        o.made_dirs_.clear();
    }
    return *this;
}

// The member index is unique within the archive, so members with the same file name in different
// folders cannot collide in the flat staging folder.
fs::path StagedAssets::staged_path(const Staged& f) const { return dir_.path() / std::to_string(f.member); }

fs::path StagedAssets::kept_path(std::size_t placed) const {
    return dir_.path() / ("kept-" + std::to_string(placed));
}

void StagedAssets::place() {
    try {
        // Starts after what is already placed, so calling place() again after a success moves
        // nothing.
        for (std::size_t index = placed_.size(); index < files_.size(); ++index) {
            const Staged& file = files_[index];
            auto parts = split_parts(file.rel);
            make_dirs(target_, made_dirs_);
            fs::path p = target_;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                p /= parts[i];
                // The levels are looked at again because the user's folder may have changed since
                // the paths were checked at staging time.
                Node n = node_at(p);
                if (n == Node::Missing) make_dirs(p, made_dirs_);
                else if (n != Node::Directory) throw io_error_to_internal("a restored asset's folder is not a folder");
            }
            p /= parts.back();
            Node n = node_at(p);
            if (n != Node::Missing && n != Node::File) throw io_error_to_internal("a restored asset's place holds what cannot be replaced");
            std::error_code ec;
            Placed placed{index, false, false};
            if (n == Node::File) {
                // placed_.size() is the position this entry gets in the push_back below, which is
                // the number undo() uses to find the kept file. Replacing the first file, for
                // example, moves the old one to "kept-0".
                fs::rename(p, kept_path(placed_.size()), ec);
                if (ec) throw io_error_to_internal(ec);
                placed.kept = true;
            }
            // Recorded before the second rename: if that one fails, undo() sees kept set and moved
            // unset, and only puts the old file back.
            placed_.push_back(placed);
            fs::rename(staged_path(file), p, ec);
            if (ec) throw io_error_to_internal(ec);
            placed_.back().moved = true;
        }
    } catch (const AppError&) {
        undo();
        throw;
    } catch (const std::exception& e) {
        undo();
        throw io_error_to_internal(e);
    }
}

// Errors on single steps are ignored so that the remaining files are still put back. The class has
// no destructor that calls this, so an owner giving up a placement must call it before dropping
// the object, or the kept files go with the staging folder. Both lists end empty, so a second call
// does nothing.
void StagedAssets::undo() noexcept {
    for (std::size_t i = placed_.size(); i-- > 0;) {
        const Placed& placed = placed_[i];
        std::error_code ec;
        const fs::path destination = target_ / files_[placed.file].rel;
        // The new file goes first, then the kept one is renamed back to the same path.
        if (placed.moved) fs::remove(destination, ec);
        if (placed.kept) fs::rename(kept_path(i), destination, ec);
    }
    placed_.clear();
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
        std::error_code ec;
        fs::remove(*it, ec);  // only while empty
    }
    made_dirs_.clear();
}

partial_files::Removed sweep_unpacked_restore_staging(const fs::path& upload_dir) {
    partial_files::Removed removed;
    const fs::path root = upload_dir / kStagingFolder;
    std::error_code ec;
    // Without a staging root the iterator sets `ec`, the loop is not entered and the result stays
    // zero.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (node_at(it->path()) != Node::Directory || holds_replaced_files(it->path())) continue;
        partial_files::Removed here;
        std::error_code fec;
        for (fs::directory_iterator f(it->path(), fec), fend; !fec && f != fend; f.increment(fec)) {
            if (node_at(f->path()) != Node::File) continue;
            ++here.files;
            std::error_code sec;
            here.bytes += fs::file_size(f->path(), sec);
        }
        std::error_code rec;
        fs::remove_all(it->path(), rec);
        // A folder that could not be removed completely adds nothing to the totals, even if some
        // of its files are gone.
        if (rec) continue;
        removed.files += here.files;
        removed.bytes += here.bytes;
    }
    return removed;
}

// Only the exceptions matter here; the skipped count is dropped. stage_backup_assets repeats the
// same check, since the user's folder can change in between.
void check_backup_asset_paths(const fs::path& upload_dir, CallerId caller, std::string_view zip_bytes) {
    PackageZip zip = open_package(zip_bytes);
    std::uint64_t skipped = 0;
    checked_asset_members(zip, upload_dir / "users" / std::to_string(caller.value), skipped);
}

StagedAssets stage_backup_assets(const fs::path& upload_dir, CallerId caller, std::string_view zip_bytes,
                                 DiskFloor* floor) {
    PackageZip zip = open_package(zip_bytes);
    StagedAssets out;
    out.target_ = upload_dir / "users" / std::to_string(caller.value);
    const fs::path root = upload_dir / kStagingFolder;
    auto members = checked_asset_members(zip, out.target_, out.skipped);

    // Summed over the accepted members only and compared after each addition, so an oversized
    // package is refused before anything is written.
    std::uint64_t declared_total = 0;
    for (const auto& m : members) {
        declared_total += zip.declared_size(m.index);
        if (declared_total > kMaxUnpackedBytes) damaged(kRefuseUnpackedTooLarge);
    }
    // The room is held while the members are written, each chunk counted
    // as written once it is: a look meanwhile sees the rest still taken.
    DiskFloor::Room room;
    if (floor) {
        room = floor->take(root, declared_total);
        if (!room) throw disk_floor_refusal();
    }
    for (auto& m : members) {
        // The folder is made for the first member only, so a package without usable assets leaves
        // `dir_` empty. The random suffix keeps two restores of the same user apart.
        if (out.dir_.empty()) {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) throw io_error_to_internal(ec);
            sweep_stale_staging(root);
            out.dir_ = ScratchDir(root / (std::to_string(caller.value) + "-" + random_hex(8)));
            fs::create_directory(out.dir_.path(), ec);
            if (ec) throw io_error_to_internal(ec);
        }
        StagedAssets::Staged entry{m.index, std::move(m.rel)};
        const fs::path staged = out.staged_path(entry);
        std::ofstream file;
        // Must come before open(): libstdc++ ignores a request for no buffer once the file is
        // open.
        file.rdbuf()->pubsetbuf(nullptr, 0);  // each chunk in the file when the room counts it written
        file.open(staged, std::ios::binary | std::ios::trunc);
        if (!file) throw io_error_to_internal("cannot write a staged asset");
        auto err = zip.stream(m.index, [&](std::string_view chunk) {
            file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            room.wrote(chunk.size());
        });
        if (err) {
            if (err->open_failed) damaged(err->text);
            damaged("assets/" + entry.rel + " " + err->text);
        }
        // A failed write leaves the stream in an error state and close() adds its own failure, so
        // the one test after it covers all chunks. The entry joins `files_` only then, so place()
        // never sees a file that was not fully written.
        file.close();
        if (!file) throw io_error_to_internal("cannot write a staged asset");
        out.files_.push_back(std::move(entry));
        ++out.restored;
    }
    return out;
}

}  // namespace pagelark::services::backup
