#pragma once
// A user's own backup settings (the row of user_backups): the WebDAV target
// with its password sealed at rest, the schedule, the record of the runs,
// the settings and status views, and what the area's JSON bodies share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/row.hpp"
#include "services/backup/package_upload.hpp"

namespace pagelark {
struct Process;
struct Config;
}  // namespace pagelark

namespace pagelark::services::user_backup {

inline constexpr std::string_view kDefaultWebdavDir = "Pagelark-Backup";
inline constexpr std::int64_t kDefaultScheduleHour = 3;
inline constexpr std::int64_t kDefaultKeepCount = 10;

// ---- the password at rest ----
// "plk1:" + Base64(nonce, ciphertext, tag) of AES-256-GCM with the user id as
// associated data, so a sealed value copied to another user does not open.
std::string seal_webdav_password(const Config& config, CallerId caller, std::string_view password);
// A value without the prefix is the password itself; one that does not open
// (another key, damaged text) reads as no password.
std::string open_webdav_password(const Config& config, CallerId caller, std::string_view stored);

struct UserBackupConfig {
    std::int64_t user_id = 0;
    std::string webdav_url;
    std::string webdav_username;
    std::string webdav_password;  // opened
    std::string webdav_dir;
    bool auto_enabled = false;
    std::optional<std::int64_t> schedule_hour;
    std::optional<std::int64_t> keep_count;
    bool include_assets = false;
    bool running = false;
    std::optional<db::DateTime> last_run_at;
    std::optional<db::DateTime> last_success_at;
    std::optional<std::string> last_status;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_size;
    std::optional<std::int64_t> last_note_count;
    std::optional<std::string> last_history;
    bool has_stored_password = false;  // the column is not empty (opened or not)

    // What a backup run takes of the row.
    backup::UserBackupConfig run_config() const;
};

Task<std::optional<UserBackupConfig>> load_user_backup_config(Process& state, CallerId caller);

// The run record of the row; the history and the last run's counts as the
// runs stored them.
struct UserBackupStatusOut {
    bool running = false;
    std::optional<std::string> last_run_at, last_success_at;
    bool last_ok = false;
    bool never_ran = false;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_size, last_note_count;
    PyValue last_counts;
    PyValue history;
};
PAGELARK_RECORD(UserBackupStatusOut, running, last_run_at, last_success_at, last_ok, never_ran, last_error, last_size,
                last_note_count, last_counts, history)

// The settings as shown: the password only as whether one is kept; status
// is null without a row.
struct UserBackupViewOut {
    std::string webdav_url;
    std::string webdav_username;
    std::string webdav_dir;
    bool auto_enabled = false;
    std::int64_t schedule_hour = 0;
    std::int64_t keep_count = 0;
    bool include_assets = false;
    bool has_password = false;
    bool configured = false;
    std::optional<UserBackupStatusOut> status;
};
PAGELARK_RECORD(UserBackupViewOut, webdav_url, webdav_username, webdav_dir, auto_enabled, schedule_hour, keep_count,
                include_assets, has_password, configured, status)

UserBackupStatusOut build_user_backup_status(const UserBackupConfig& row);
// The defaults when there is no row.
UserBackupViewOut build_user_backup_view(const std::optional<UserBackupConfig>& row);
// GET /api/user-backup/config and status: the caller's row as shown (a
// user without one has never run a backup).
Task<UserBackupViewOut> get_user_backup_view(Process& state, CallerId caller);
Task<UserBackupStatusOut> get_user_backup_status(Process& state, CallerId caller);

struct WebdavTarget {
    std::string url;
    std::string username;
    std::string password;
    std::string remote_dir;
};
WebdavTarget webdav_target_from_config(const UserBackupConfig& row);

// ---- the area's JSON bodies ----
// Read from the raw bytes (no Content-Type check) by read_user_backup_json_body,
// then member by member by the area's rules; every issue of one body is
// gathered, each written with its keys in ascending order.

// The body as a JSON object, or the 422 "json_invalid" / "model_type".
PyValue read_user_backup_json_body(std::string_view body);

struct UserBackupBody {
    static constexpr PyRules kRules{.int_text = IntText::plain_i64,
                                    .wide_ints = false,
                                    .float_limit = 9.2e18,
                                    .finite_number = false,
                                    .bound_shows_sent = false,
                                    .bool_text_trimmed = true,
                                    .bool_type = BoolType::never,
                                    .answer = IssueAnswer::sorted_list};
    static PyValue document(const PyBodyText& body) { return read_user_backup_json_body(body.bytes); }
};

// PUT /api/user-backup/config: the members given (each absent or null: left as it is).
struct UserBackupConfigIn : UserBackupBody {
    std::optional<std::string> webdav_url, webdav_username, webdav_password, webdav_dir;
    std::optional<bool> auto_enabled;
    std::optional<std::int64_t> schedule_hour, keep_count;
    std::optional<bool> include_assets;
    static UserBackupConfigIn read(PyFields& in);
};
Task<UserBackupViewOut> save_user_backup_config(Process& state, CallerId caller, UserBackupConfigIn in);

}  // namespace pagelark::services::user_backup
