/*
 * Gives the backup code its settings, times, size texts and access to the JSON files in the
 * backups folder. Reads are forgiving: whatever cannot be used yields the caller's default. JSON
 * writes go to a temporary file that is synced and then renamed over the target, so a reader finds
 * either the old text or the new one. A change to the state or the manifest reads the whole file,
 * edits it in memory and writes it back through that path.
 */
#include "services/server_backup/backup_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>

#include "config.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::server_backup {

namespace {

spdlog::logger& logger() { return log::get("pagelark_backend::services::server_backup"); }

WallTime now_wall() { return to_cst(std::chrono::system_clock::now()); }

// "%Y-%m-%dT%H:%M:%S" exactly, digits only where digits belong.
std::optional<WallTime> parse_wall19(std::string_view text) {
    // Cuts off what follows the seconds, so "T08:00:00.123" is read up to "T08:00:00" and an
    // offset in the text is ignored, not applied. A shorter text goes to the exact parser as it
    // is.
    if (text.size() > 19) text = text.substr(0, 19);
    return parse_datetime_exact(text);
}

// The caller gives the open flags because a folder is opened differently from a file. O_CLOEXEC
// keeps the descriptor out of programs the process starts.
bool fsync_path(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool stat_is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool stat_is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path backups_dir(const fs::path& data_dir) { return data_dir / "backups"; }

std::int64_t env_int_or(std::string_view name, std::int64_t def) { return env_i64(name, def); }

std::string env_string_or(std::string_view name, std::string_view def) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    // Unset, empty and invalid UTF-8 give the default. A value of blanks only counts as set here,
    // unlike in env_nonblank.
    if (!v || !*v || !utf8::is_valid(v)) return std::string(def);
    return v;
}

std::optional<std::string> env_nonblank(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !utf8::is_valid(v) || utf8::trim(v).empty()) return std::nullopt;
    return std::string(v);
}

std::string now_text_cst() { return format_datetime(now_wall()); }
std::string now_file_stamp() { return format_file_stamp(now_wall()); }

std::optional<double> seconds_since_text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto t = parse_wall19(*text);
    if (!t) return std::nullopt;
    // The cast drops the fraction toward zero, and a time in the future gives a negative number.
    auto diff = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - cst_to_utc(*t));
    return static_cast<double>(diff.count());
}

std::optional<double> text_to_epoch_secs(std::string_view text) {
    auto t = parse_wall19(text);
    if (!t) return std::nullopt;
    // The text is a +08:00 wall time, so 8 * 3600 = 28800 seconds come off: 08:00:00 on the first
    // day of the Unix epoch gives 0.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() - 28800;
    return static_cast<double>(secs);
}

// Whole bytes below 1024, else one decimal in the largest fitting unit. For 5242880 the first
// division gives 5120, the loop runs once, and the text is "5.0 MB"; 500.9 gives "500 B".
std::string format_byte_size(std::optional<double> size) {
    if (!size || *size == 0.0) return "0 B";
    double v = *size;
    // NaN fails every comparison, so without this line it would pass the byte case and be printed
    // as a number of KB.
    if (std::isnan(v)) return "0 B";
    if (v < 1024) return std::to_string(static_cast<std::int64_t>(std::trunc(v))) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    v /= 1024;
    std::size_t unit = 0;
    // Stops at TB, the last unit, so larger sizes just show a larger number, such as "2048.0 TB".
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
    return buf;
}

PyValue read_json_file_or(const fs::path& path, PyValue def) {
    std::error_code ec;
    // The size is asked for before reading, so a file over the limit is refused without being
    // loaded.
    auto size = fs::file_size(path, ec);
    if (ec || size > kMaxJsonFileBytes) return def;
    std::ifstream in(path, std::ios::binary);
    if (!in) return def;
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was taken; only the bytes really read are parsed.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (!utf8::is_valid(text)) return def;
    auto parsed = parse_py_json(text);
    if (!parsed) return def;
    return std::move(parsed.value);
}

bool write_json_atomic(const fs::path& path, const PyValue& value) {
    // Shared by all calls in the process, while the process id keeps other processes apart. With
    // id 812, the third call in the process writes backup-state.json through
    // "backup-state.812-2.json.tmp". The temporary file lies in the target's folder because rename
    // cannot cross file systems.
    static std::atomic<std::uint64_t> counter{0};
    const fs::path dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty()) create_private_dirs(dir);
    std::string text;
    write_py_json(value, text, PyJsonStyle::Spaced);
    // A name of its own per writer, so two writers never share one temporary file.
    fs::path tmp = dir / (path.stem().string() + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1)) + ".json.tmp");
    // Failed steps end here: the error is logged, the temporary file is removed and the target
    // stays as it was. The error number is passed in because close() may overwrite errno first.
    auto fail = [&](const char* step, int err) {
        logger().warn("backup state file {} not written ({}: {})", path.string(), step, std::strerror(err));
        ::unlink(tmp.c_str());
        return false;
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open", errno);
    std::size_t done = 0;
    // One write may take only part of the text, so the loop goes on from `done`. An interrupted
    // call is repeated, and a write of zero bytes, which sets no errno, is reported as EIO.
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int err = w < 0 ? errno : EIO;
            ::close(fd);
            return fail("write", err);
        }
        done += static_cast<std::size_t>(w);
    }
    // The content must reach the disk before the rename. Otherwise a crash could leave the
    // target's name on an incomplete file.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return fail("fsync", err);
    }
    // close() can report a late write error, so the rename waits for it too. The descriptor is not
    // closed a second time on failure.
    if (::close(fd) != 0) return fail("close", errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
    // The new name is an entry of the folder, so the folder is synced as well. The result is not
    // checked, since the new file is already in place.
    fsync_path(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
    return true;
}

PyValue read_backup_state(const fs::path& backups) {
    return read_json_file_or(backups / kStateFile, PyValue::object());
}

void update_backup_state(const fs::path& backups, std::vector<std::pair<std::string, PyValue>> members) {
    PyValue state = read_backup_state(backups);
    // Valid JSON that is not an object, such as a list, is replaced by a fresh object.
    if (!state.is_obj()) state = PyValue::object();
    for (auto& [k, v] : members) state.set(k, std::move(v));
    // Set after the members, so an "updated_at" among them does not win over the time of this
    // write.
    state.set("updated_at", now_text_cst());
    write_json_atomic(backups / kStateFile, state);
}

std::vector<PyValue> read_backup_manifest(const fs::path& backups) {
    PyValue v = read_json_file_or(backups / kManifestFile, PyValue::array());
    if (auto* a = v.if_arr()) return std::move(*a);
    return {};
}

std::string manifest_entry_name(const PyValue& entry) {
    const PyValue* f = entry.find("file");
    if (f && f->is_str()) return f->as_str();
    return {};
}

void remove_backup_manifest_entry(const fs::path& backups, const std::vector<std::string>& names) {
    // The default is null, not an empty list, so a missing or unreadable manifest returns below
    // and is not overwritten.
    PyValue v = read_json_file_or(backups / kManifestFile, PyValue::null());
    auto* entries = v.if_arr();
    if (!entries) return;
    auto before = entries->size();
    std::erase_if(*entries, [&](const PyValue& e) {
        // An entry without a name text yields an empty name and stays unless `names` holds an
        // empty one.
        auto name = manifest_entry_name(e);
        for (const auto& n : names)
            if (n == name) return true;
        return false;
    });
    // `entries` points into `v`, so the erasure has already changed what is written. The file is
    // left untouched when no entry matched.
    if (entries->size() != before) write_json_atomic(backups / kManifestFile, v);
}

// Makes the missing parents first, from the top down. The recursion ends at an existing folder, at
// an empty path, or at a root that is its own parent. Existing folders keep their mode, and a
// failed mkdir shows only when the caller then uses the folder.
void create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::exists(dir, ec)) return;
    if (dir.parent_path() != dir) create_private_dirs(dir.parent_path());
    ::mkdir(dir.c_str(), 0700);
}

// Writes in place: the old content is gone as soon as the file is opened, and false can mean that
// a part was written. The 0600 mode applies only when the file is created here.
bool write_private_file(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // close() stands first so that it runs after a failed write too; the other order would leak
    // the descriptor.
    return ::close(fd) == 0 && ok;
}

bool restore_in_progress_file_exists(const fs::path& backups) {
    struct stat st {};
    // lstat finds the marker even when it is a link whose target is gone.
    return ::lstat((backups / kRestoreInProgress).c_str(), &st) == 0 ||
           ::stat((backups / kRestoreInProgress).c_str(), &st) == 0;
}

std::string file_name_text(const fs::path& path) { return utf8::lossy(path.filename().native()); }

// Splits at ";" and derives a key from the label, or from the path's last component when there is
// none. With bare paths allowed, "Photos=/srv/p; /data/My Docs" gives the keys "photos" and
// "my-docs". Empty pieces are skipped. Two folders may end up with the same key, and both stay in
// the list.
std::vector<LabelledDir> parse_labelled_dirs(std::string_view text, bool allow_bare) {
    std::vector<LabelledDir> out;
    auto trim = [](std::string_view s) { return utf8::trim(s); };
    for (std::string_view part : utf8::split(text, ';')) {
        std::string_view piece = trim(part);
        if (!piece.empty()) {
            bool drive = piece.size() >= 3 && piece[1] == ':' && (piece[2] == '\\' || piece[2] == '/');
            bool labelled = !drive && piece.find('=') != std::string_view::npos;
            std::string label;
            std::string path;
            bool keep = true;
            if (labelled) {
                // Only the first "=" separates, so the path itself may contain more of them.
                auto eq = piece.find('=');
                label = std::string(trim(piece.substr(0, eq)));
                path = std::string(trim(piece.substr(eq + 1)));
                if (path.empty()) keep = false;
            } else if (allow_bare) {
                path = std::string(piece);
            } else {
                keep = false;
            }
            if (keep && label.empty()) {
                // Windows and POSIX separators both end a component.
                auto cut = path.find_last_of("\\/");
                std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
                if (last.size() == 2 && last[1] == ':') last.clear();
                label = last.empty() ? path : utf8::lossy(last);
            }
            if (keep) {
                // Works by character, not by byte: ASCII letters and digits are kept in lower
                // case, "-" and "_" stay, and any other character becomes one "-".
                std::string key;
                for (std::size_t i = 0; i < label.size();) {
                    char32_t cp;
                    std::size_t n = utf8::next_char(label, i, cp);
                    if (cp < 0x80 && std::isalnum(static_cast<unsigned char>(cp)))
                        key.push_back(static_cast<char>(std::tolower(static_cast<int>(cp))));
                    else if (cp == '-' || cp == '_')
                        key.push_back(static_cast<char>(cp));
                    else
                        key.push_back('-');
                    i += n;
                }
                auto b = key.find_first_not_of('-');
                // Trims dashes at both ends: in "-ab-" the first other character is at 1 and the
                // last at 2, so 2 - 1 + 1 = 2 characters are kept. A key of dashes only becomes
                // empty and then "dir".
                key = b == std::string::npos ? std::string() : key.substr(b, key.find_last_not_of('-') - b + 1);
                if (key.empty()) key = "dir";
                out.push_back({std::move(key), std::move(path)});
            }
        }
    }
    return out;
}

std::string read_external_dirs_setting() {
    const char* v = std::getenv("BACKUP_EXTERNAL_DIRS");
    if (!v || !utf8::is_valid(v)) return {};
    return std::string(utf8::trim(v));
}

}  // namespace pagelark::services::server_backup
