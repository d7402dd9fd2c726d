/*
 * Turns the documents in the backups folder and a set of environment settings into an alert, a
 * full console report and a short summary for users. For the console, the state and manifest are
 * read first, then packages found on disk are merged in and sorted newest first. Chain, offsite,
 * external-drive and coverage facts follow, and the alert is worked out from them before they are
 * moved into the result. The user summary reads the same state file by a narrower path, with its
 * own stricter checks and no alert. The coverage report is kept between console calls in
 * app.server_backup, next to the job registry.
 */
#include "services/server_backup/status_report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/db_settings.hpp"
#include "path_settings.hpp"
#include "platform/volumes.hpp"
#include "services/server_backup/backup_files.hpp"
#include "services/server_backup/coverage.hpp"
#include "services/server_backup/coverage_cache.hpp"
#include "services/server_backup/job_registry.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/server_backup_state.hpp"
#include "state.hpp"

namespace pagelark::services::server_backup {

namespace {

// Lives as long as the process, so member() can hand out a reference to it when a key is absent.
const PyValue kNull;

// The result points into v or at kNull, so v must outlive it; do not pass a temporary. Since a
// missing key gives a null value and not a failure, lookups can be nested, as with "webdav" and
// then "at".
const PyValue& member(const PyValue& v, std::string_view key) {
    const PyValue* m = v.find(key);
    return m ? *m : kNull;
}

// Gives nullptr both for a missing key and for a value that is not text, so callers treat the two
// alike. The pointer is good only while v is unchanged.
const std::string* str_member(const PyValue& v, std::string_view key) {
    const PyValue* m = v.find(key);
    return m ? m->if_str() : nullptr;
}

// Casting a double outside the 64-bit range is undefined in C++, so NaN and the extremes are
// settled before the cast. In range it drops the fraction: 2.9 gives 2 and -2.9 gives -2.
std::int64_t saturate(double x) {
    if (std::isnan(x)) return 0;
    // The bound is 2^63, one above the largest int64. That largest value has no exact double and
    // would round up to 2^63, hence the test is >= and not >.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // Overflow needs both operands to have the same sign, so the sign of b alone tells which end
    // to clamp to.
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Trims the ends only: "/a/b/" becomes "a/b", and a text of nothing but slashes becomes empty.
std::string strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// stat follows links and fails on one whose target is gone; lstat then still finds the link
// itself. A marker that is a dangling link therefore counts as present.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}

// Accepts any truthy "uploaded" value, not just a boolean true. A missing or non-object "webdav"
// record means not uploaded.
bool is_uploaded(const PyValue& entry) {
    const PyValue* w = entry.find("webdav");
    if (!w || !w->is_obj()) return false;
    const PyValue* u = w->find("uploaded");
    return u && py_value_truthy(*u);
}

// Two optional texts agree when both are the same text or both absent.
bool same_optional_text(const std::string* a, const std::string* b) {
    // One present and one absent text disagree. Past this line both pointers are set, so they can
    // be dereferenced.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace

// A missing number and a real 0 look the same to the caller, which suits the counters and sizes
// read here.
std::int64_t py_value_as_int(const PyValue& value) {
    auto n = py_value_as_number(value);
    return n ? saturate(*n) : 0;
}

// A repeated text is not listed again, but its level is still applied, so the same reason pushed
// later as "critical" can raise the alert.
void push_alert_reason(std::string_view text, std::string_view level, BackupAlert& alert) {
    if (std::find(alert.reasons.begin(), alert.reasons.end(), text) == alert.reasons.end())
        alert.reasons.emplace_back(text);
    // Any level other than "ok" and "warn" ranks as 2, the same as "critical". Pushing "warn" onto
    // a critical alert compares 1 with 2 and changes nothing.
    auto rank = [](std::string_view l) { return l == "ok" ? 0 : l == "warn" ? 1 : 2; };
    if (rank(level) > rank(alert.level)) alert.level = std::string(level);
}

// Each rule below adds its own reason independently, so the list follows the order of the rules
// while the level ends at the worst one pushed.
BackupAlert evaluate_backup_alert(const BackupAlertInputs& in) {
    BackupAlert alert;
    const PyValue& state = in.state;

    // A state without the counter gives 0 failures. With the default limit of 2, one failure stays
    // quiet and the second raises the alert.
    std::int64_t fails = py_value_as_int(member(state, "consecutive_failures"));
    std::int64_t limit = env_int_or("BACKUP_ALERT_FAILS", 2);
    if (fails >= limit) {
        const PyValue& err = member(state, "last_error");
        std::string cause = py_value_truthy(err) ? py_value_to_str(err) : "原因未知";
        push_alert_reason("备份连续失败 " + std::to_string(fails) + " 次：" + cause, "critical", alert);
    }

    const std::string* last_success = str_member(state, "last_success_at");
    if (last_success) {
        // The limit is 172800 seconds, or 48 hours, and the day count is truncated: an age of
        // 200000 seconds is 2.31 days and is shown as 2. If no age can be derived from the text,
        // this rule adds nothing.
        auto age = seconds_since_text(*last_success);
        if (age && *age > 172800.0)
            push_alert_reason("最近成功备份已是 " + std::to_string(static_cast<std::int64_t>(*age / 86400.0)) +
                                  " 天前，超出 RPO < 24 小时目标",
                              "critical", alert);
    } else {
        push_alert_reason("还没有任何成功备份——当前数据没有保护", "critical", alert);
    }

    // The message counts all orphans but names at most the first three, so five orphans show the
    // number 5 and three names.
    if (const auto& orphans = in.chain.orphans; !orphans.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < orphans.size() && i < 3; ++i) {
            if (i) joined += ", ";
            joined += orphans[i];
        }
        push_alert_reason(std::to_string(orphans.size()) + " 份数据包缺全量底座，无法恢复：" + joined, "critical",
                          alert);
    }

    // Stays silent until some backup has succeeded; before that, the critical reason for having no
    // backup at all is already in the list.
    if (in.offsite_configured && last_success && in.offsite_pending > 0)
        push_alert_reason("近 7 份备份中有 " + std::to_string(in.offsite_pending) + " 份未上传异地副本", "warn", alert);

    for (const auto& r : in.external_reasons) push_alert_reason(r, "warn", alert);

    // Severity is picked from the wording of the problem. Whoever changes this phrase where
    // coverage problems are written must change it here too, or those problems drop from critical
    // to warn.
    for (const auto& p : in.coverage.problems)
        push_alert_reason(p, p.find("不在任何一份备份里") != std::string::npos ? "critical" : "warn", alert);

    // The key "config" gets the label for the configuration snapshot; every other key gets the one
    // for the asset library.
    if (const auto* aux = member(state, "aux_errors").if_obj())
        for (const auto& [k, v] : *aux)
            push_alert_reason((k == "config" ? "配置快照" : "资产库") + std::string("同步出错：") + py_value_to_str(v),
                              "warn", alert);

    // An absent or empty drill record means no drill to judge. Anything else must be an object
    // whose status is exactly "pass"; a missing status counts as not passed.
    const PyValue& drill = member(state, "last_drill");
    if (py_value_truthy(drill)) {
        const std::string* status = str_member(drill, "status");
        if (!(drill.is_obj() && status && *status == "pass")) {
            const PyValue* at = drill.find("at");
            push_alert_reason("上次恢复演练未通过（" + (at ? py_value_to_str(*at) : std::string("None")) + "）", "warn",
                              alert);
        }
    }

    // Both markers can be present at once. The pending restart is tested first because by then the
    // data is already restored, so only one of the two messages appears.
    if (in.restore_pending_restart)
        push_alert_reason("数据已还原，后端尚在维护态——重启后端（start.bat）后恢复对外服务", "warn", alert);
    else if (in.restore_in_progress)
        push_alert_reason("数据还原进行中，业务请求暂时返回 503", "warn", alert);
    return alert;
}

// Works on copies of the stored targets, so the state passed in stays untouched while each target
// gets a live "online" flag.
ExternalBackupSummary summarize_external_backup(const PyValue& state, platform::Volumes* volumes) {
    // An absent record reads as an empty one: every member null.
    const PyValue& ext = member(state, "external");

    std::vector<PyValue> targets;
    if (const auto* t = member(ext, "targets").if_obj())
        for (const auto& [key, value] : *t) targets.push_back(value);
    bool online = false;
    for (auto& target : targets) {
        auto* obj = target.if_obj();
        // A target that is not an object stays in the list as it was stored, but cannot make the
        // drive count as online.
        if (!obj) continue;
        const std::string* path = str_member(target, "path");
        bool here = false;
        if (path && !path->empty()) {
            // A mounted path alone is not enough: the identity file must be there as a regular
            // file. The lambda below holds its own copy of this path, and a query without an
            // answer is taken as false.
            fs::path identity = fs::path(*path) / kDriveIdentityFile;
            here = volumes ? volumes->query_bool(*path, [identity] { return stat_is_regular(identity); }).value_or(false)
                           : stat_is_regular(identity);
        }
        // Overwrites any "online" value the record already carried, so an old flag is not shown as
        // the present one; appending instead would leave the key twice.
        if (PyValue* o = target.find("online"))
            *o = PyValue(here);
        else
            obj->emplace_back("online", PyValue(here));
        online = online || here;
    }

    const PyValue& last_sync_at = member(ext, "last_sync_at");
    bool synced_ever = py_value_truthy(last_sync_at);
    // Any one sign is enough: a directory setting, a recorded target or a past sync. Without one,
    // no external reasons are produced, so a server that does not use drives raises no warning.
    bool configured = !read_external_dirs_setting().empty() || !targets.empty() || synced_ever;
    // Synced means the file last copied to the drive is the last backup made. If neither name is
    // recorded they agree, but a sync time is still required.
    bool synced = synced_ever && same_optional_text(str_member(ext, "last_sync_backup"), str_member(state, "last_backup_file"));
    std::int64_t stale_days = env_int_or("BACKUP_USB_STALE_DAYS", 3);

    std::vector<std::string> reasons;
    if (configured) {
        if (synced_ever) {
            std::optional<double> age;
            if (const auto* s = last_sync_at.if_str()) age = seconds_since_text(*s);
            if (age) {
                // Staleness takes precedence over a pending sync, so only one of the two is
                // reported. With the default of 3 days the limit is 259200 seconds; a copy 4.5
                // days old is reported as 4 days.
                if (*age > static_cast<double>(stale_days) * 86400.0)
                    reasons.emplace_back("外接盘副本已 " + std::to_string(static_cast<std::int64_t>(*age / 86400.0)) +
                                         " 天没更新——把备份盘插上");
                else if (!synced)
                    reasons.emplace_back(online ? "备份盘在线，最新备份待同步" : "最新备份还没同步到外接盘——把备份盘插上");
            }
        } else {
            reasons.emplace_back("备份盘已初始化但还从未同步成功——把它插上");
        }
        // Added beside the age reason, not in place of it. The text is cut by characters and not
        // bytes, so a long message in Chinese is not split inside a character.
        const PyValue& err = member(ext, "last_error");
        if (py_value_truthy(err))
            reasons.emplace_back("上次同步出错：" + std::string(utf8::take_chars(py_value_to_str(err), 160)));
    }

    // The values are matched to the fields by position, so a change of field order in
    // ExternalBackupSummary must be repeated here.
    return {configured,
            online,
            std::move(targets),
            last_sync_at,
            member(ext, "last_sync_backup"),
            member(ext, "last_seen_at"),
            member(ext, "last_error"),
            synced,
            stale_days,
            env_string_or("BACKUP_USB_INCLUDE_ENV", "0") == "1",
            std::move(reasons)};
}

AdminBackupStatus build_admin_backup_status(AppState& app) {
    const fs::path b = backups_dir(app.config.paths->data_dir);
    PyValue state = read_json_file_or(b / kStateFile, PyValue::object());
    std::vector<PyValue> manifest = read_backup_manifest(b);
    // An empty report is shown as none.
    PyValue drill_report = read_json_file_or(b / "drill-report.json", PyValue());
    PyValue restore_report = read_json_file_or(b / "restore-report.json", PyValue());

    // Manifest entries come first; files on disk that no entry names are then described one by
    // one. A package thus appears even if the manifest was lost, and is not listed twice.
    std::vector<PyValue> packages = manifest;
    std::vector<std::string> listed;
    for (const auto& e : manifest)
        if (const std::string* f = str_member(e, "file")) listed.push_back(*f);
    for (const auto& path : list_backup_packages(b)) {
        std::string name = file_name_text(path);
        if (std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
        packages.push_back(read_backup_package_info(path, manifest));
    }
    auto created = [](const PyValue& v) -> std::string_view {
        const std::string* s = str_member(v, "created_at");
        return s ? std::string_view(*s) : std::string_view();
    };
    // Compares the times as text, newest first. Entries without created_at compare as empty and go
    // last, and equal times keep their earlier order. The pending count, the latest package and
    // the 60-item cut below all depend on this order.
    std::stable_sort(packages.begin(), packages.end(),
                     [&](const PyValue& x, const PyValue& y) { return created(x) > created(y); });

    BackupChainSummary chain = summarize_backup_chains(b);

    bool offsite_enabled = env_nonblank("WEBDAV_URL").has_value();
    std::int64_t pending = 0;
    // Looks at the newest 7 packages at most, the same number the alert message names. With
    // offsite storage off, pending stays 0.
    if (offsite_enabled)
        for (std::size_t i = 0; i < packages.size() && i < 7; ++i)
            if (!is_uploaded(packages[i])) ++pending;

    ExternalBackupSummary external = summarize_external_backup(state, app.volumes.get());

    BackupCoverageReport coverage;
    // A cached report is used as it is; only a miss builds one, which needs the merged package
    // list, and stores a copy for later calls.
    if (auto cached = app.server_backup->coverage.get()) {
        coverage = std::move(*cached);
    } else {
        coverage = build_backup_coverage_report(app, b, packages);
        app.server_backup->coverage.put(coverage);
    }

    bool in_progress = path_exists(b / kRestoreInProgress);
    bool pending_restart = path_exists(b / kRestorePendingRestart);

    // Must run before the moves into the result below, since the inputs hold references to chain,
    // coverage and the external reasons.
    BackupAlert alert = evaluate_backup_alert({state, chain, offsite_enabled, pending, external.reasons,
                                               coverage, in_progress, pending_restart});

    // Sums all packages, including those beyond the 60 shown. A package without size_bytes adds
    // nothing, and the sum clamps instead of wrapping.
    std::int64_t bytes = 0;
    for (const auto& p : packages)
        if (const PyValue* s = p.find("size_bytes")) bytes = saturating_add(bytes, py_value_as_int(*s));

    // Takes the upload time of the newest uploaded package, which need not be the most recent
    // upload. It stays null if none was uploaded.
    PyValue last_uploaded_at;
    for (const auto& p : packages)
        if (is_uploaded(p)) {
            last_uploaded_at = member(member(p, "webdav"), "at");
            break;
        }

    const PyValue& runs = member(state, "last_runs");
    // The state is copied, not moved, because runs and later members still read from it. With 75
    // packages the list holds 60 while the total count says 75. The scheduler counts as enabled
    // for any value but "0".
    AdminBackupStatus out{
        .generated_at = now_text_cst(),
        .running = read_backup_job_state(app.server_backup->jobs, b, app.config.db->database_url),
        .alert = std::move(alert),
        .state = state,
        .latest = packages.empty() ? PyValue() : packages.front(),
        .backups = {packages.begin(), packages.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(packages.size(), 60))},
        .totals = {static_cast<std::int64_t>(packages.size()), bytes, env_int_or("BACKUP_KEEP_DAILY", 30),
                   env_int_or("BACKUP_KEEP_WEEKLY", 12)},
        .offsite = {offsite_enabled, strip_slashes(env_string_or("WEBDAV_DIR", "pagelark-backup")), pending,
                    std::move(last_uploaded_at)},
        .external = std::move(external),
        .coverage = std::move(coverage),
        .chain = std::move(chain),
        .scheduler = {env_string_or("BACKUP_SCHEDULER_ENABLED", "1") != "0", env_int_or("BACKUP_HOUR", 3),
                      backup_scripts_available(app)},
        .maintenance = {in_progress, pending_restart},
        .last_drill = member(state, "last_drill"),
        .drill_report = py_value_truthy(drill_report) ? std::move(drill_report) : PyValue(),
        .restore_report = py_value_truthy(restore_report) ? std::move(restore_report) : PyValue(),
        .last_runs = py_value_truthy(runs) ? runs : PyValue::object(),
        .config = member(state, "config"),
        .assets = member(state, "assets"),
        .data_dir = utf8::lossy(app.config.paths->data_dir.native()),
        .backups_dir = utf8::lossy(b.native())};
    return out;
}

UserBackupSummary build_user_backup_summary(const fs::path& data_dir, const Clock& clock) {
    const fs::path b = backups_dir(data_dir);
    PyValue state = read_json_file_or(b / kStateFile, PyValue::object());

    bool offsite_enabled = env_nonblank("WEBDAV_URL").has_value();
    // Here a set but empty WEBDAV_DIR stays empty.
    std::string dir = "pagelark-backup";
    // Text that is not valid UTF-8 is ignored and the default name stays.
    if (const char* v = std::getenv("WEBDAV_DIR"); v && utf8::is_valid(v)) dir = v;
    dir = strip_slashes(dir);
    bool offsite_ok = false;
    if (offsite_enabled) {
        PyValue manifest = read_json_file_or(b / kManifestFile, PyValue());
        // Judges the manifest's first entry alone and wants a real boolean true, which is stricter
        // than is_uploaded(). A missing, empty or differently shaped manifest leaves the answer
        // false.
        if (const auto* a = manifest.if_arr(); a && !a->empty() && a->front().is_obj()) {
            const PyValue& w = member(a->front(), "webdav");
            const PyValue* up = w.is_obj() ? w.find("uploaded") : nullptr;
            offsite_ok = up && up->is_bool() && up->as_bool();
        }
    }

    const PyValue& drill = member(state, "last_drill");
    const PyValue* drill_at = drill.is_obj() ? drill.find("at") : nullptr;
    const PyValue* drill_status = drill.is_obj() ? drill.find("status") : nullptr;

    const PyValue& ext = member(state, "external");
    bool external_enabled = false;
    bool external_ok = false;
    const std::string* sync_at = nullptr;
    if (ext.is_obj()) {
        // Treats an empty text like a missing one. The pointer it returns refers into state, which
        // must stay unchanged until the answer is built.
        auto nonempty = [&](std::string_view k) {
            const std::string* s = str_member(ext, k);
            return s && !s->empty() ? s : nullptr;
        };
        const auto* targets = member(ext, "targets").if_obj();
        sync_at = nonempty("last_sync_at");
        // Enabled once a drive was seen, synced or recorded as a target. This relies on the state
        // alone and does not consult the directory setting the console also looks at.
        external_enabled = nonempty("last_seen_at") || sync_at || (targets && !targets->empty());
        external_ok = external_enabled && sync_at &&
                      same_optional_text(str_member(ext, "last_sync_backup"), str_member(state, "last_backup_file"));
    }

    const std::string* last_date = str_member(state, "last_success_date");
    // An exact text comparison, so the stored date must have the same format as today_cst_string()
    // gives.
    bool today = last_date && *last_date == today_cst_string(clock);

    const PyValue* last_success_at = state.find("last_success_at");
    // Filled by position in field order. external_ok implies that sync_at is set, so it is
    // dereferenced only when it is not null.
    UserBackupSummary answer{drill_at ? *drill_at : PyValue(),
                             drill_status ? *drill_status : PyValue(),
                             external_ok ? std::optional<std::string>(*sync_at) : std::nullopt,
                             external_enabled,
                             external_ok,
                             last_success_at ? *last_success_at : PyValue(),
                             offsite_enabled ? std::optional<std::string>(dir) : std::nullopt,
                             offsite_enabled,
                             offsite_ok,
                             today};
    return answer;
}

// The lambda refers to state instead of copying it, so the process object must outlive the awaited
// work.
Task<UserBackupSummary> user_backup_summary(Process& state) {
    auto work = [&state] { return build_user_backup_summary(state.config.paths->data_dir, state.clock); };
    co_return co_await state.runtime.blocking(work);
}

}  // namespace pagelark::services::server_backup
