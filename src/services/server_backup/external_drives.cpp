/*
 * Turns folders on external drives into backup targets and reports which drives and targets can
 * currently be reached. The write path settles on a folder, creates it with its `_trash` folder
 * and identity file, then measures free space. The scan collects targets from the settings, the
 * listed drives and the stored backup state, then matches them with the drive list. The two meet
 * in the identity file: what the first writes, the second looks for. Probes of target folders
 * mostly go through Volumes, whose empty answer is read as "not there".
 */
#include "services/server_backup/external_drives.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/record.hpp"
#include "core/utf8.hpp"
#include "db/db_settings.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "platform/volumes.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/request_bodies.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "services/server_backup/status_report.hpp"
#include "state.hpp"

namespace pagelark::services::server_backup {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return utf8::lossy(p.string()); }

// Keeps the last character, so "/" stays "/" while "/mnt/usb//" becomes "/mnt/usb".
std::string without_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// "/" or the mount point of a listed drive.
bool is_bare_root(const std::string& path, const std::vector<platform::DriveInfo>& drives) {
    std::string p = without_trailing_slashes(path);
    // Accepted even when the drive list has no entry for "/".
    if (p == "/") return true;
    return std::any_of(drives.begin(), drives.end(), [&](const auto& d) { return d.root == p; });
}

fs::path default_target(const std::string& root) { return fs::path(without_trailing_slashes(root)) / kDefaultTargetFolder; }

// No answer counts as no identity, so an unresponsive drive drops out of the scan instead of
// failing it.
bool identity_at(platform::Volumes& volumes, const fs::path& folder) {
    auto f = folder / kDriveIdentityFile;
    return volumes.query_bool(folder, [f] { return stat_is_regular(f); }).value_or(false);
}

DriveOut drive_out(const platform::DriveInfo& d) { return {d.root, d.label, d.type, d.total_bytes, d.free_bytes}; }

// The identity file a target carries; the scripts read it.
struct DriveIdentity {
    std::string app = "Pagelark";
    std::string purpose = "pagelark-backup-drive";
    int format = 2;
    std::string created_at;
    std::string note = "此目录由 Pagelark 备份体系管理；删除本文件 = 取消备份盘身份。";
};
PAGELARK_RECORD(DriveIdentity, app, purpose, format, created_at, note)

// The resolved location (links followed) when it answers in time, else the text.
fs::path location_of(platform::Volumes& volumes, const fs::path& p) {
    auto resolved = std::make_shared<fs::path>(p);
    volumes.run_limited(p, [resolved, p] {
        std::error_code ec;
        auto c = fs::canonical(p, ec);
        if (!ec) *resolved = c;
    });
    return *resolved;
}

// The drive with the longest root that contains the location, or null. The pointer refers into
// `drives`, which must outlive it.
const platform::DriveInfo* drive_of(const fs::path& location, const std::vector<platform::DriveInfo>& drives) {
    std::string p = location.lexically_normal().string();
    const platform::DriveInfo* best = nullptr;
    for (const auto& d : drives) {
        // The character after the root must be a slash: with root "/mnt/usb" the path
        // "/mnt/usb2/x" has '2' at index 8 and is not inside. Root "/" needs its own case, since
        // "/home" has no slash at index 1.
        bool inside = d.root == "/" ? p.starts_with("/")
                                    : p == d.root || (p.starts_with(d.root) && p.size() > d.root.size() && p[d.root.size()] == '/');
        if (inside && (!best || d.root.size() > best->root.size())) best = &d;
    }
    return best;
}

}  // namespace

// A bare root gets the default folder below it, so "/mnt/usb/" on a drive mounted at "/mnt/usb"
// yields "/mnt/usb/Pagelark-Backup". Any other path is itself the target and is created when
// missing. Repeating the call on an existing target keeps its identity file.
DriveInitOut write_backup_drive_identity(platform::Volumes& volumes, const std::string& path) {
    auto drives = volumes.list_drives();
    const bool bare = is_bare_root(path, drives);
    if (bare) {
        auto exists = volumes.query_bool(path, [p = fs::path(path)] {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0;
        });
        if (!exists.value_or(false)) throw bad_request("路径不存在: " + path + "（U 盘没插上？盘符写错了？）");
    }
    const fs::path target = bare ? default_target(path) : fs::path(path);

    // The folder work in one piece, so that a dead network mount holds it up
    // for the time limit only.
    struct Outcome {
        bool had_identity = false;
        std::string failure;
    };
    // Shared, and captured by value with the target, so the work never depends on this stack
    // frame.
    auto outcome = std::make_shared<Outcome>();
    bool in_time = volumes.run_limited(target, [outcome, target] {
        outcome->had_identity = stat_is_regular(target / kDriveIdentityFile);
        std::error_code ec;
        for (const auto& dir : {target, target / "_trash"}) {
            fs::create_directories(dir, ec);
            // An error is tolerated when the directory is there anyway.
            if (ec && !stat_is_dir(dir)) {
                outcome->failure = ec.message();
                return;
            }
            ec.clear();
        }
        // Comes after the folder loop, so a missing `_trash` is restored on an old target while
        // the identity keeps its first `created_at`.
        if (outcome->had_identity) return;
        DriveIdentity made;
        made.created_at = now_text_cst();
        PyValue identity = to_py(made);
        // Without the file the folder is no target: that is a failure too.
        if (!write_json_atomic(target / kDriveIdentityFile, identity)) outcome->failure = "identity file not written";
    });
    // Must precede any read of `outcome`, which is only complete once the work has finished in
    // time.
    if (!in_time) throw internal_error("初始化失败: the drive did not answer in time");
    if (!outcome->failure.empty()) throw internal_error("初始化失败: " + outcome->failure);

    fs::path probe = target;
    std::uint64_t free_bytes = 0;
    // Climbs to the nearest existing ancestor and stops where the parent is empty or the path
    // itself. Free space stays 0 when none is found or the volume gives no figure.
    for (;;) {
        std::error_code ec;
        if (fs::exists(probe, ec)) {
            if (auto space = volumes.space_of(probe)) free_bytes = space->free_bytes;
            break;
        }
        if (!probe.has_parent_path() || probe.parent_path() == probe) break;
        probe = probe.parent_path();
    }
    return {path_text(target), !outcome->had_identity, free_bytes, std::nullopt, std::nullopt};
}

bool is_same_volume(platform::Volumes& volumes, const fs::path& a, const fs::path& b) {
    auto ka = volumes.volume_key(a);
    auto kb = volumes.volume_key(b);
    // Both keys must be present: two unknown volumes would otherwise compare as equal.
    return ka && kb && *ka == *kb;
}

DriveScan scan_external_backup_drives(AppState& state) {
    auto& volumes = *state.volumes;
    const fs::path backups = backups_dir(state.config.paths->data_dir);
    auto drives = volumes.list_drives();

    struct Target {
        std::string path;
        std::string source;
    };
    std::vector<Target> targets;
    std::vector<std::string> keys;
    // The first source to add a path wins, so the order below ranks "config" over "marker" over
    // "seen".
    auto add = [&](std::string path, const char* source) {
        auto key = utf8::to_lower_ascii(path);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
        keys.push_back(std::move(key));
        targets.push_back({std::move(path), source});
    };

    for (const auto& dir : parse_labelled_dirs(read_external_dirs_setting(), true)) {
        fs::path folder = is_bare_root(dir.path, drives) ? default_target(dir.path) : fs::path(dir.path);
        // A configured folder needs only to exist; the other two sources also require the identity
        // file.
        if (volumes.query_bool(folder, [folder] { return stat_is_dir(folder); }).value_or(false)) {
            add(path_text(folder), "config");
        }
    }
    for (const auto& d : drives) {
        fs::path folder = default_target(d.root);
        if (identity_at(volumes, folder)) add(path_text(folder), "marker");
    }
    PyValue backup_state = read_backup_state(backups);
    // Points into `backup_state`, which has to stay alive until the record is copied into the
    // result.
    const PyValue* external = backup_state.find("external");
    if (external && external->is_obj()) {
        if (const PyValue* seen = external->find("targets"); seen && seen->is_obj()) {
            for (const auto& [key, value] : seen->as_obj()) {
                const PyValue* p = value.is_obj() ? value.find("path") : nullptr;
                // Malformed entries are skipped one by one, so a damaged record does not hide the
                // others.
                if (!p || !p->is_str() || p->as_str().empty()) continue;
                if (identity_at(volumes, fs::path(p->as_str()))) add(p->as_str(), "seen");
            }
        }
    }

    DriveScan out;
    for (const auto& t : targets) {
        // Matched by resolved location, so a target reached through a link is credited to the
        // drive it really lies on.
        const auto* drive = drive_of(location_of(volumes, t.path), drives);
        out.targets.push_back({t.path, t.source, drive ? std::optional<DriveOut>(drive_out(*drive)) : std::nullopt,
                               is_same_volume(volumes, t.path, backups)});
    }
    for (const auto& d : drives) {
        DriveListEntry entry;
        // Assigns just the DriveOut part of the entry; the members added by DriveListEntry are set
        // next.
        static_cast<DriveOut&>(entry) = drive_out(d);
        entry.target_path = path_text(default_target(d.root));
        entry.is_target = identity_at(volumes, entry.target_path);
        // Differs from `is_target`: a configured default folder without an identity file is online
        // but not a target.
        entry.online = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.path == entry.target_path; });
        out.drives.push_back(std::move(entry));
    }
    // Anything but an object becomes an empty one, so readers of the answer can rely on its type.
    out.external = external && external->is_obj() ? *external : PyValue::object();
    out.stale_days = env_int_or("BACKUP_USB_STALE_DAYS", 3);
    out.running = read_backup_job_state(state.server_backup->jobs, backups, state.config.db->database_url).active;
    return out;
}

}  // namespace pagelark::services::server_backup
