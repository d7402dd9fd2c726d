/*
 * Runs trial restores of backup packages and keeps the resulting reports as JSON files, one folder
 * per user. A rehearsal takes a shared job slot, does the heavy work on the blocking pool,
 * compares a readable package with the user's data, then saves the report and returns its id.
 * Listing and loading read the same folder. Report names begin with a fixed-width time stamp, and
 * both the pruning and the newest-first list rely on name order being time order.
 */
#include "services/user_backup/user_backup_rehearsal.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/file_read.hpp"
#include "core/time.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/package_jobs.hpp"
#include "services/backup/package_json.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::user_backup {

namespace {

// Sorts keys by their bytes at every depth. Arrays keep their order and only their items are
// sorted inside.
void sort_members(PyValue& v) {
    if (auto* obj = v.if_obj()) {
        std::stable_sort(obj->begin(), obj->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [k, m] : *obj) sort_members(m);
    } else if (auto* arr = v.if_arr()) {
        for (auto& item : *arr) sort_members(item);
    }
}

// The report files of a folder in ascending name order; empty when unreadable.
std::vector<fs::path> report_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    // Stepping with an error code keeps a folder that fails midway from throwing; the files found
    // so far are still returned.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() == ".json" && p.stem() != "") out.push_back(p);
    }
    // Directory order is unspecified, so the sort is what puts the oldest first. Reports from the
    // same second are ordered by their random suffix.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

fs::path rehearsal_reports_dir(const fs::path& data_dir, CallerId caller) {
    return data_dir / "backups" / "rehearsal-reports" / ("user-" + std::to_string(caller.value));
}

// Checks shape only: dashes at positions 8 and 15, digits before position 15, lowercase hex after
// it. A month of 99 would pass. Slashes and dots cannot, so an accepted id names a file directly
// in the user's folder.
bool is_report_id(std::string_view id) {
    if (id.size() != 22 || id[8] != '-' || id[15] != '-') return false;
    for (std::size_t i = 0; i < 22; ++i) {
        if (i == 8 || i == 15) continue;
        char c = id[i];
        bool digit = c >= '0' && c <= '9';
        if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string save_rehearsal_report(Process& state, CallerId caller, const backup::RehearsalReport& report) {
    const fs::path dir = rehearsal_reports_dir(state.config.paths->data_dir, caller);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw io_error_to_internal(ec);
    // Three random bytes give the six hex digits is_report_id expects, and keep two reports of the
    // same second apart.
    const std::string id = format_file_stamp(now_cst_secs(state.clock)) + "-" + random_hex(3);
    PyValue doc = backup::rehearsal_report_value(report);
    // Added before the sort, so the id takes its place among the other keys.
    doc.append("report_id", id);
    sort_members(doc);
    std::string text;
    backup::IndentedJson(text).value(doc);
    {
        std::ofstream out(dir / (id + ".json"), std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so the check after it also catches a write that fails only
        // at that point, such as on a full disk.
        out.close();
        if (!out) throw io_error_to_internal("cannot write the rehearsal report " + id);
    }
    auto files = report_files(dir);
    // Runs after the write, so the new report counts towards the limit. With 12 files, indexes 0
    // and 1 are removed; with 10 or fewer, none. A failed removal is ignored, and the file is a
    // candidate again at the next save.
    for (std::size_t i = 0; i + kKeptReports < files.size(); ++i) fs::remove(files[i], ec);
    return id;
}

std::optional<PyValue> load_rehearsal_report(const fs::path& data_dir, CallerId caller, std::string_view id) {
    // The id becomes part of a path below, so its shape is checked before any file is touched.
    if (!is_report_id(id)) return std::nullopt;
    auto text = read_whole_file(rehearsal_reports_dir(data_dir, caller) / (std::string(id) + ".json"));
    if (!text) return std::nullopt;
    return backup::parse_package_value(*text);
}

RehearsalReportList list_rehearsal_reports(const fs::path& data_dir, CallerId caller) {
    auto files = report_files(rehearsal_reports_dir(data_dir, caller));
    std::reverse(files.begin(), files.end());
    RehearsalReportList out;
    auto it = std::as_const(files).begin();
    while (auto s = backup::next_rehearsal_report_summary(it, files.cend())) out.reports.push_back(std::move(*s));
    return out;
}

Task<RehearsalReportList> get_rehearsal_reports(Process& state, CallerId caller) {
    // The folder path and caller are copied into the job, so the pool thread does not depend on
    // the caller's state.
    auto list = [dir = state.config.paths->data_dir, caller] { return list_rehearsal_reports(dir, caller); };
    std::optional<std::string> failure;
    RehearsalReportList reports;
    try {
        reports = co_await state.runtime.blocking(std::move(list));
    } catch (const std::exception& e) {
        failure = std::string("rehearsal thread: ") + e.what();
    }
    if (failure) throw internal_error(*failure);
    co_return reports;
}

Task<PyValue> get_rehearsal_report(Process& state, CallerId caller, std::string report_id) {
    auto load = [dir = state.config.paths->data_dir, caller, id = std::move(report_id)] {
        return load_rehearsal_report(dir, caller, id);
    };
    auto doc = co_await state.runtime.blocking(std::move(load));
    // A malformed id, a missing file and text that does not parse all end in this same 404.
    if (!doc) throw not_found("报告不存在或已过期");
    co_return std::move(*doc);
}

// The bytes are a view that the pool thread reads, so the caller must keep the buffer alive until
// the task has finished.
Task<RehearsalAnswer> rehearse_backup_bytes(AppState& state, CallerId caller, std::string_view bytes,
                                        std::string file_name, const Event* gone) {
    // Owned by the coroutine, so once entered the slot covers the preview and the save as well as
    // the rehearsal.
    backup::PackageJobSlot slot(state.backup->package_jobs);
    if (!co_await slot.enter(state.runtime, state.backup->package_job_wait, gone))
        refuse_wait(gone, "a backup rehearsal", backup::kPackageJobsBusy, backup::kPackageJobsRetrySeconds);
    // A text result is a problem with the package and becomes a bad request, while an exception
    // from the job becomes an internal error.
    std::variant<backup::RehearsalOutcome, std::string> ran = std::string();
    std::optional<std::string> failure;
    try {
        const Clock& clock = state.clock;
        auto job = [bytes, file_name, &clock] { return backup::run_restore_rehearsal(bytes, file_name, clock); };
        ran = co_await state.runtime.blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = std::string("rehearsal thread: ") + e.what();
    }
    if (failure) throw internal_error(*failure);
    if (auto* err = std::get_if<std::string>(&ran)) throw bad_request(*err);
    auto& outcome = std::get<backup::RehearsalOutcome>(ran);

    std::optional<backup::RestorePreview> diff;
    if (outcome.view) diff = co_await backup::preview_backup_restore(state.pool, *outcome.view, caller);
    // Borrows the outcome, so the save must be awaited before the report is moved out below. The
    // stored file holds the report alone; the diff is only in the answer.
    auto save = [&state, caller, &outcome] { return save_rehearsal_report(state, caller, outcome.report); };
    const std::string id = co_await state.runtime.blocking(save);

    RehearsalAnswer out{RehearsedReport{std::move(outcome.report), std::move(diff)}, id};
    co_return out;
}

}  // namespace pagelark::services::user_backup
