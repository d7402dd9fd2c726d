#pragma once
// A user's own backup settings (the row of user_backups): the WebDAV target
// with its password sealed at rest, the schedule, the record of the runs,
// the settings and status views, and the readers of the area's JSON bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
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

struct WebdavTarget {
    std::string url;
    std::string username;
    std::string password;
    std::string remote_dir;
};
WebdavTarget webdav_target_from_config(const UserBackupConfig& row);

// PUT /api/user-backup/config: the saved settings' view. Throws the 422 of
// the body readers.
Task<UserBackupViewOut> save_user_backup_config(Process& state, CallerId caller, std::string_view body);

// ---- body readers (422 issues with keys ctx, input, loc, msg, type) ----

// The one limit an issue names ({"max_length": 255}, {"ge": 0}, ...).
struct IssueCtx {
    std::string key;
    PyValue value;
};
PyValue to_py(const IssueCtx& ctx);

// The input is what the caller sent.
struct UserBackupIssue {
    std::optional<IssueCtx> ctx;
    PyValue input;
    std::vector<PyValue> loc;
    std::string msg;
    std::string type;
};
PAGELARK_RECORD(UserBackupIssue, ctx, input, loc, msg, type)
PAGELARK_OMIT_EMPTY(UserBackupIssue, ctx)

class UserBackupIssues {
public:
    void add(std::string_view member, std::string_view type, std::string msg, PyValue input,
             std::optional<IssueCtx> ctx = std::nullopt);
    bool empty() const { return issues_.empty(); }
    // The ValidationDetail error of the collected issues.
    [[noreturn]] void raise() const;

private:
    std::vector<UserBackupIssue> issues_;
};

// The body as a JSON object, or the 422 "json_invalid" / "model_type".
PyValue read_user_backup_json_body(std::string_view body);
std::optional<std::string> user_backup_opt_str(UserBackupIssues& issues, const PyValue& body, std::string_view name,
                                               std::size_t max_chars);
std::string user_backup_req_str(UserBackupIssues& issues, const PyValue& body, std::string_view name,
                                std::size_t max_chars);
std::optional<bool> user_backup_opt_bool(UserBackupIssues& issues, const PyValue& body, std::string_view name);
std::optional<std::int64_t> user_backup_opt_int(UserBackupIssues& issues, const PyValue& body, std::string_view name,
                                                std::int64_t ge, std::int64_t le);
std::optional<bool> coerce_lax_bool(const PyValue& v);

}  // namespace pagelark::services::user_backup
