/*
 * Turns the kernel's mount table into a list of drives and answers questions about paths, with a
 * time limit on those that lie on network mounts. mount_of matches a path to a mount by text
 * alone, and run_limited uses that match to choose between the calling thread and a detached one.
 * query_bool and space_of reach run_limited through limited_answer, which adds a slot for the
 * result. mu_ guards the sources and is released before a source is called; the pending set has
 * its own lock, because detached threads may outlive the Volumes object.
 */
#include "platform/volumes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <sstream>
#include <thread>

#include "core/file_read.hpp"

namespace pagelark::platform {
namespace fs = std::filesystem;

// Mount points with a query still running. Each query thread holds a shared_ptr to this, so it can
// remove its entry even after Volumes is destroyed.
struct Volumes::Pending {
    std::mutex mu;
    std::set<std::string> mounts;
};

namespace {

std::string unescape_octal(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte. "\040" gives 0*64 + 4*8 + 0
        // = 32, a space; a backslash without three such digits is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_network_type(std::string_view t) {
    return t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "smbfs" || t == "fuse.sshfs";
}

// A failed read looks like an empty file, which callers take as no mounts or as not removable.
std::string read_file(const fs::path& p) { return read_whole_file(p).value_or(""); }

// sdb1 -> sdb, nvme0n1p2 -> nvme0n1, mmcblk0p1 -> mmcblk0.
std::string whole_disk(std::string name) {
    auto digits_at_end = [](const std::string& s) {
        std::size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
        return i;
    };
    std::size_t cut = digits_at_end(name);
    if (cut < name.size() && cut > 0 && name[cut - 1] == 'p' && (name.starts_with("nvme") || name.starts_with("mmcblk"))) {
        return name.substr(0, cut - 1);
    }
    // Here the trailing digits belong to the disk itself: "nvme0n1" has 'n' before its last digit,
    // not 'p', and must stay whole.
    if (name.starts_with("nvme") || name.starts_with("mmcblk")) return name;
    return name.substr(0, cut);
}

bool under(const std::string& path, const std::string& mount) {
    if (mount == "/") return !path.empty() && path.front() == '/';
    // The character after the prefix must be a slash, or "/mnt/ab" would count as lying under
    // "/mnt/a".
    return path == mount || (path.starts_with(mount) && path.size() > mount.size() && path[mount.size()] == '/');
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        auto dash = std::find(w.begin(), w.end(), "-");
        // The number of optional fields before "-" varies, so the file system type and source are
        // found from the dash, not by a fixed index. Six words must come before it and two after
        // it.
        if (w.size() < 7 || dash == w.end() || dash - w.begin() < 6 || w.end() - dash < 3) continue;
        MountEntry m;
        unsigned major = 0, minor = 0;
        if (std::sscanf(w[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
        m.device = makedev(major, minor);
        m.mount_point = unescape_octal(w[4]);
        m.fs_type = *(dash + 1);
        m.source = unescape_octal(*(dash + 2));
        m.network = is_network_type(m.fs_type);
        out.push_back(std::move(m));
    }
    return out;
}

VolumeSources system_volume_sources() {
    VolumeSources s;
    s.mountinfo = [] { return read_file("/proc/self/mountinfo"); };
    s.space = [](const fs::path& p) -> std::optional<SpaceInfo> {
        struct statvfs st {};
        if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
        // The casts come before the multiplication so that it is done in 64 bits.
        return SpaceInfo{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                         static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
    };
    return s;
}

bool is_absolute_volume_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

Volumes::Volumes(VolumeSources sources, std::chrono::milliseconds network_limit)
    : sources_(std::move(sources)), limit_(network_limit), pending_(std::make_shared<Pending>()) {}

void Volumes::set_sources(VolumeSources sources) {
    std::lock_guard lock(mu_);
    sources_ = std::move(sources);
}

std::vector<MountEntry> Volumes::mounts() const {
    std::function<std::string()> read;
    {
        std::lock_guard lock(mu_);
        read = sources_.mountinfo;
    }
    return read ? parse_mountinfo(read()) : std::vector<MountEntry>{};
}

std::optional<MountEntry> Volumes::mount_of(const fs::path& path) const {
    // Resolves "." and ".." in the text only: "/mnt/nas/../x/" becomes "/mnt/x/", then "/mnt/x"
    // below. Symbolic links are not followed, since that would touch the disk.
    std::string p = path.lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::optional<MountEntry> best;
    // The last mount of the longest matching point is the one on top.
    for (auto& m : mounts()) {
        if (!under(p, m.mount_point)) continue;
        if (!best || m.mount_point.size() >= best->mount_point.size()) best = m;
    }
    return best;
}

bool Volumes::run_limited(const fs::path& path, std::function<void()> fn) {
    auto mount = mount_of(path);
    // Paths on local mounts, or on no known mount, run on the calling thread without a limit.
    if (!mount || !mount->network) {
        fn();
        return true;
    }
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(mu_);
        limit = limit_;
    }
    auto pending = pending_;
    {
        std::lock_guard lock(pending->mu);
        // The entry stays until fn returns, not until the caller gives up, so a hung mount ties up
        // one thread and further queries of it return false at once.
        if (!pending->mounts.insert(mount->mount_point).second) return false;
    }
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    // The thread owns all it uses, because the caller may have timed out and returned long before
    // fn ends.
    std::thread([pending, done, fn = std::move(fn), key = mount->mount_point] {
        fn();
        {
            // The entry goes before done is signalled, so a caller that got true can query the
            // same mount again at once without being refused.
            std::lock_guard lock(pending->mu);
            pending->mounts.erase(key);
        }
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mu);
    return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

namespace {

// The slot is shared, so a late fn writes to memory that still exists. It is read only after
// run_limited returns true, when fn has finished. An exception leaves it empty, the same answer as
// being late, and must be caught here because it would end the process if it left a detached
// thread.
template <class T>
std::optional<T> limited_answer(Volumes& v, const fs::path& path, std::function<T()> fn) {
    auto slot = std::make_shared<std::optional<T>>();
    auto job = [slot, fn = std::move(fn)] {
        try {
            *slot = fn();
        } catch (...) {
        }
    };
    if (!v.run_limited(path, std::move(job))) return std::nullopt;
    return *slot;
}

}  // namespace

std::optional<bool> Volumes::query_bool(const fs::path& path, std::function<bool()> fn) {
    return limited_answer<bool>(*this, path, std::move(fn));
}

std::optional<SpaceInfo> Volumes::space_of(const fs::path& path) {
    std::function<std::optional<SpaceInfo>(const fs::path&)> space;
    {
        std::lock_guard lock(mu_);
        space = sources_.space;
    }
    if (!space) return std::nullopt;
    // The outer optional is empty when the query was late, refused or threw; the inner one when
    // the source had no answer. Both become none.
    auto r = limited_answer<std::optional<SpaceInfo>>(*this, path, [space, path] { return space(path); });
    if (!r) return std::nullopt;
    return *r;
}

std::vector<DriveInfo> Volumes::list_drives() {
    VolumeSources src;
    {
        std::lock_guard lock(mu_);
        src = sources_;
    }
    // One mount per device, the shortest point; "/" always counts.
    std::map<std::uint64_t, MountEntry> by_device;
    for (auto& m : mounts()) {
        bool block = m.source.starts_with("/dev/");
        if (m.mount_point != "/" && !block && !m.network) continue;
        auto it = by_device.find(m.device);
        // On equal lengths the earlier mount stays. A device mounted at "/srv/data" and "/data" is
        // listed as "/data".
        if (it == by_device.end() || m.mount_point.size() < it->second.mount_point.size()) by_device[m.device] = m;
    }
    std::vector<MountEntry> chosen;
    for (auto& [dev, m] : by_device) chosen.push_back(m);
    std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.mount_point < b.mount_point; });

    // Label links point at the device node ("../../sdb1"): by its name.
    std::map<std::string, std::string> labels;
    std::error_code ec;
    // A missing label directory sets ec and skips the loop, so drives are then listed without
    // labels.
    for (fs::directory_iterator it(src.labels_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        auto target = fs::read_symlink(it->path(), link_ec);
        if (!link_ec) labels[target.filename().string()] = it->path().filename().string();
    }

    std::vector<DriveInfo> out;
    for (const auto& m : chosen) {
        // Network mounts are asked one after another, so each silent one can add the full limit to
        // this call.
        auto space = space_of(m.mount_point);
        if (!space || space->total_bytes == 0) continue;
        DriveInfo d;
        d.root = m.mount_point;
        if (m.source.starts_with("/dev/"))
            if (auto it = labels.find(fs::path(m.source).filename().string()); it != labels.end()) d.label = it->second;
        if (m.network) {
            d.type = "network";
        } else if (m.fs_type == "iso9660" || m.fs_type == "udf") {
            d.type = "cdrom";
        } else if (m.fs_type == "tmpfs" || m.fs_type == "ramfs") {
            d.type = "ram";
        } else {
            d.type = "fixed";
            if (m.source.starts_with("/dev/")) {
                // For "/dev/sdb1" this reads "sdb/removable" under the block directory, as the
                // flag belongs to the whole disk. If it can't be read, the drive stays "fixed".
                auto flag = read_file(src.sys_block_dir / whole_disk(fs::path(m.source).filename().string()) / "removable");
                if (!flag.empty() && flag[0] == '1') d.type = "removable";
            }
        }
        d.total_bytes = space->total_bytes;
        d.free_bytes = space->free_bytes;
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<std::uint64_t> Volumes::volume_key(const fs::path& path) {
    auto mount = mount_of(path);
    // Must come before the first stat, which could hang on a dead server.
    if (mount && mount->network) return std::nullopt;
    fs::path p = path;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_dev);
        // Climbs from "/data/new/file" to "/data/new" and then "/data" until a stat succeeds. The
        // root is its own parent and a bare relative name has none; both end the search.
        if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
        p = p.parent_path();
    }
}

}  // namespace pagelark::platform
