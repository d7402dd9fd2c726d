/*
 * Makes one backup of a user's library and puts it on a WebDAV server, then deletes surplus older
 * ones. upload_user_backup looks up the user, waits for a package slot, reads the library in one
 * snapshot, writes the package on the blocking pool, and gives the slot back before it uploads.
 * Failures up to and including the upload come back as a text in place of the outcome. Once the
 * package is stored, trouble with the cleanup no longer changes the result.
 */
#include "services/backup/package_upload.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/package_jobs.hpp"
#include "services/backup/package_writer.hpp"
#include "services/notes/note_lookup.hpp"
#include "state.hpp"

namespace pagelark::services::backup {

namespace {

// A backup run's wait for a package slot: other runs and restores take a
// few minutes each.
constexpr auto kBackgroundSlotWait = std::chrono::minutes(30);

spdlog::logger& logger() { return log::get("pagelark_backend::services::user_backup"); }

bool stored(int status) { return status == 200 || status == 201 || status == 204; }
// A 404 counts as deleted, since the file is gone either way.
bool deleted(int status) { return status == 200 || status == 204 || status == 404; }

// Steps that read the library: every statement in one read-only snapshot,
// so comments and review logs never name rows the package lacks.
Task<BackupPacketInput> read_library(Process& state, CallerId caller) {
    BackupPacketInput input;
    auto tx = co_await state.pool.begin_read_snapshot();
    input.notes = co_await tx.fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? ORDER BY id", caller);
    input.categories = co_await tx.fetch_all<CategoryRow>(
        "SELECT " + std::string(kCategoryColumns) + " FROM categories WHERE user_id = ? ORDER BY id", caller);
    auto settings = co_await tx.fetch_optional<std::optional<std::string>>(
        "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", caller);
    // A row whose column is NULL gives "{}"; without a row the input keeps its initial settings.
    if (settings) input.settings = settings->value_or("{}");
    input.sections = co_await export_user_data_sections(tx, state.runtime, caller);
    // In chunks: a statement takes at most 65,535 placeholders, a library may hold more notes.
    constexpr std::size_t kChunk = 1000;
    // 2500 notes make three statements, for the notes 0 to 999, 1000 to 1999 and 2000 to 2499. All
    // run in the same transaction, so the links match the notes read above.
    for (std::size_t start = 0; start < input.notes.size(); start += kChunk) {
        std::vector<NoteId> ids;
        for (std::size_t i = start; i < std::min(input.notes.size(), start + kChunk); ++i)
            ids.push_back(NoteId{input.notes[i].id});
        auto links = co_await fetch_note_category_rows(tx, ids);
        for (auto& [note_id, list] : links) {
            auto& names = input.category_names[note_id];
            for (auto& link : list) names.push_back(std::move(link.name));
        }
    }
    co_await tx.commit();
    co_return input;
}

}  // namespace

std::string remote_backup_dir(std::string_view webdav_dir) {
    std::string_view dir = webdav_dir.empty() ? kDefaultRemoteDir : webdav_dir;
    // Until stable, so that a setting of only blanks and slashes ends empty.
    for (std::size_t before = dir.size() + 1; dir.size() != before;) {
        // Trimming can uncover slashes and removing slashes can uncover blanks: " / a/b / "
        // becomes " a/b " in the first round and "a/b" in the second, and the third changes
        // nothing. Slashes inside the path stay.
        before = dir.size();
        dir = utf8::trim(dir, true);
        while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
        while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    }
    return std::string(dir);
}

std::int64_t backup_keep_count(std::optional<std::int64_t> keep_count) {
    // Zero means the default, like a missing setting, while a negative number becomes 1. The
    // result is thus at least 1 if the default is, which the cast to an unsigned index in the
    // cleanup relies on.
    if (!keep_count || *keep_count == 0) return kDefaultKeepCount;
    return std::max<std::int64_t>(*keep_count, 1);
}

Task<std::variant<UserBackupOutcome, std::string>> upload_user_backup(AppState& state, const UserBackupConfig& config,
                                                                      const BackupRemoteFactory& connect) {
    const std::string base_url(utf8::trim(config.webdav_url, true));
    const std::string dir = remote_backup_dir(config.webdav_dir);
    const std::int64_t keep = backup_keep_count(config.keep_count);
    const CallerId caller = config.user;

    // Looked up before the slot is asked for, so an unknown user or a failed query does not wait
    // in the queue.
    std::optional<std::tuple<std::string, std::optional<std::string>>> user;
    std::optional<std::string> user_error;
    try {
        user = co_await state.pool.fetch_optional<std::tuple<std::string, std::optional<std::string>>>(
            "SELECT username, nickname FROM users WHERE id = ? LIMIT 1", caller);
    } catch (const std::exception& e) {
        user_error = e.what();
    }
    if (user_error) co_return *user_error;
    if (!user) co_return std::string("用户不存在");

    // The slot covers reading and writing; the upload holds none. A run goes
    // on after its request (or has none: the schedule), so no client's
    // leaving ends its wait, only a longer bound.
    auto slot = std::make_unique<PackageJobSlot>(state.backup->package_jobs);
    // False means that no slot came free within the wait; the run then ends before anything has
    // been read.
    if (!co_await slot->enter(state.runtime, kBackgroundSlotWait)) co_return std::string(kPackageJobsBusy);

    BackupPacketInput input;
    std::optional<std::string> read_error;
    try {
        input = co_await read_library(state, caller);
    } catch (const AppError& e) {
        read_error = app_error_to_string(e);
    } catch (const std::exception& e) {
        // Whatever is not an AppError is treated as a database error and worded the same way.
        read_error = app_error_to_string(db_error_to_internal(e));
    }
    if (read_error) co_return *read_error;
    input.user = {caller.value, std::get<0>(*user), std::get<1>(*user)};
    input.include_assets = config.include_assets;
    input.upload_root = state.config.paths->upload_dir;
    input.ebook_root = state.config.paths->data_dir / "ebooks";
    input.work_dir = state.config.paths->spool_dir;
    // Only a pointer is handed over, so state has to outlive the writing job; the co_await below
    // makes sure this function does not run ahead of it.
    input.clock = &state.clock;

    std::variant<BackupPacket, std::string> built = std::string();
    std::optional<std::string> thread_error;
    try {
        // The lambda owns the input and is mutable so that it can move it on; a const capture
        // would be copied, with all its notes. The input is empty for any code after this line.
        auto job = [input = std::move(input)]() mutable { return write_user_backup_packet(std::move(input)); };
        built = co_await state.runtime.blocking(std::move(job));
    } catch (const std::exception& e) {
        thread_error = std::string("backup thread: ") + e.what();
    }
    if (thread_error) co_return *thread_error;
    // The writer reports its own failures as a text, apart from the exceptions caught above.
    if (auto* err = std::get_if<std::string>(&built)) co_return *err;
    BackupPacket packet = std::move(std::get<BackupPacket>(built));
    // Held by pointer so that it can end here, before the slow network part. The early returns
    // above give the slot up when the pointer is destroyed.
    slot.reset();

    const std::string file_name = backup_file_name(now_cst(state.clock));
    auto remote = connect(WebdavClientSettings{base_url, config.webdav_username, config.webdav_password,
                                               kWebdavTimeout});
    if (auto err = co_await remote->ensure_webdav_dir(dir)) co_return *err;

    const std::string remote_path = dir + "/" + file_name;
    // Sends the local file by its path, so packet.file must stay alive until the request has
    // finished.
    auto put = co_await remote->send_webdav_request("PUT", remote_path, packet.file.path());
    if (auto* err = std::get_if<std::string>(&put)) co_return *err;
    if (int status = std::get<int>(put); !stored(status))
        co_return "上传 " + remote_path + " 失败（HTTP " + std::to_string(status) + "）";
    const std::uint64_t size = packet.size;
    packet.file = PackageFile();  // the local copy is no longer needed

    auto listing = co_await remote->list_webdav_dir(dir);
    // A failed listing skips the cleanup without a word; the backup is already stored, so the run
    // still succeeds.
    if (auto* entries = std::get_if<std::vector<WebdavEntry>>(&listing)) {
        std::vector<std::string> names;
        // Only files named like a user backup are candidates, so anything else in the folder is
        // left alone.
        for (const auto& e : *entries)
            if (!e.is_dir && is_user_backup_file_name(e.name)) names.push_back(e.name);
        std::sort(names.begin(), names.end(), std::greater<>());
        // The names are in descending order, so the first `keep` of them stay: with 9 names and
        // keep = 7, those at 7 and 8 are deleted.
        for (std::size_t i = static_cast<std::size_t>(keep); i < names.size(); ++i) {
            const std::string path = dir + "/" + names[i];
            auto del = co_await remote->send_webdav_request("DELETE", path, std::nullopt);
            std::string failure;
            if (auto* err = std::get_if<std::string>(&del))
                failure = *err;
            else if (!deleted(std::get<int>(del)))
                failure = "删除 " + path + " 失败（HTTP " + std::to_string(std::get<int>(del)) + "）";
            // Logged and passed over, so one file that cannot be deleted does not keep the others
            // from being tried.
            if (!failure.empty()) logger().info("[user-backup] user {} 轮转清理失败（忽略）: {}", caller.value, failure);
        }
    }

    co_return UserBackupOutcome{file_name, size, packet.notes + packet.trashed, std::move(packet.counts)};
}

}  // namespace pagelark::services::backup
