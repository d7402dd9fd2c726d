/*
 * Feeds backup packages to the preview, restore and rehearsal services from two sources: a
 * multipart upload, or a file downloaded from the user's WebDAV server. Either way the bytes land
 * in a temporary file under the data directory, which is then mapped read-only. Previews and
 * restores parse the mapping into a package under a job slot, while rehearsals hand the raw bytes
 * on. In each coroutine the temporary file, the mapping and the package are declared in that
 * order, so they are destroyed in reverse and nothing loses the storage it was built from.
 */
#include "services/user_backup/user_backup_restore.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "core/disk_floor.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/body_source.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/temp_file.hpp"
#include "path_settings.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/package_jobs.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/restore_apply.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/fetch/guard.hpp"
#include "services/request_waits.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_rehearsal.hpp"
#include "services/user_backup/user_backup_remote.hpp"
#include "services/user_backup/user_backup_settings.hpp"
#include "services/user_backup/webdav_client.hpp"
#include "state.hpp"

namespace fs = std::filesystem;

namespace pagelark::services::user_backup {

namespace {

constexpr std::string_view kTooLarge = "备份包过大（上限 300MB）";
constexpr std::string_view kParseError = "Error parsing `multipart/form-data` request";

// A read-only mapping of an uploaded package: the package services read it
// in place, no heap copy.
class MappedFile {
public:
    // The size comes from the caller, who must pass the byte count really written to the file. If
    // the constructor throws, the destructor does not run, and no mapping is left behind because
    // data_ is set last.
    explicit MappedFile(const std::string& path, std::uint64_t size) : size_(size) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw io_error_to_internal(std::error_code(errno, std::generic_category()));
        // The mapping stays valid after the descriptor is closed. mmap fails for a length of zero,
        // so callers have to rule out empty files first.
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) throw io_error_to_internal(std::error_code(errno, std::generic_category()));
        data_ = p;
    }
    // A copy would unmap the same range a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    // The view is valid only as long as this object, so the object must outlive all readers of the
    // bytes.
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// Owns the temporary file; `size` is the count of bytes received, which the mapping later relies
// on.
struct UploadedFile {
    std::unique_ptr<http::TempFile> file;
    std::uint64_t size = 0;
    std::string name;
};

// The optional members keep "not sent" apart from "sent empty". `issues` gathers field errors so
// that one answer can report them together.
struct UploadForm {
    std::optional<UploadedFile> file;
    std::optional<std::string> mode;
    std::optional<std::string> confirm;
    bool quarantine = false;
    std::vector<Issue> issues;
};

// Throws on every call, and callers depend on it: they use the checked value right after without
// another test.
void refuse(const std::vector<Issue>& issues) { throw py_refusal(issues, UserBackupBody::kRules); }

// Answers in plain text through RejectResponse, unlike the other form errors, which go through
// bad_request.
[[noreturn]] void reject_boundary() {
    throw http::RejectResponse(http::Response::text("Invalid `boundary` for `multipart/form-data` request", 400));
}

// A new temporary package file in the restore folder (made on the blocking
// pool); a folder or file that cannot be made is the generic 500.
Task<std::unique_ptr<http::TempFile>> create_restore_temp_file(Process& state) {
    const fs::path dir = restore_uploads_dir(state.config.paths->data_dir);
    // Captures `dir` by reference, which holds because this coroutine's frame waits for the
    // blocking job to end.
    auto make = [&dir] {
        std::error_code ec;
        // The error code is not looked at here: if the folder is missing, creating the file in it
        // fails and reports the problem.
        fs::create_directories(dir, ec);
        return std::make_unique<http::TempFile>(http::TempFile::create(dir));
    };
    try {
        co_return co_await state.runtime.blocking(make);
    } catch (const std::system_error& e) {
        throw io_error_to_internal(e);
    }
}

// Streams one file part to disk. The temporary file belongs to `out`, so a throw on the way drops
// it together with the partial data.
Task<UploadedFile> read_file_part(Process& state, http::MultipartReader& reader, const http::MultipartPart& head) {
    UploadedFile out;
    // The client's file name may not be valid UTF-8, hence the lossy conversion; a part without a
    // name becomes "backup.zip".
    out.name = head.filename ? utf8::lossy(*head.filename) : std::string("backup.zip");
    out.file = co_await create_restore_temp_file(state);
    http::PartCopy copy;
    try {
        copy = co_await http::copy_part_to_file(state.runtime, *state.disk_floor, reader, out.file->path(),
                                                kMaxUploadBytes);
    } catch (const std::system_error& e) {
        throw io_error_to_internal(e);
    }
    // The size limit is tested before the reader's error, so a part that was cut off is reported
    // as too large and not as a malformed form.
    if (copy.cut) throw bad_request(kTooLarge);
    if (reader.error()) throw bad_request(kParseError);
    out.size = copy.size;
    co_return out;
}

// Collects one text part in memory, which is why it has a much smaller limit than the file part.
Task<std::string> read_text_part(http::MultipartReader& reader) {
    std::string bytes;
    for (;;) {
        std::string_view piece = co_await reader.read_data();
        if (piece.empty()) break;
        // Tested before appending, so the buffer never grows past the limit: 65,536 bytes pass,
        // one more is refused.
        if (bytes.size() + piece.size() > kMaxUploadTextBytes) throw bad_request(kTooLarge);
        bytes.append(piece);
    }
    // An empty piece ends the loop both at the end of the part and on a broken body; only the
    // reader's error tells them apart.
    if (reader.error()) throw bad_request(kParseError);
    co_return utf8::lossy(bytes);
}

// The whole form (apply) or only its first "file" part (preview).
Task<UploadForm> read_upload_form(Process& state, http::UploadBody upload, bool first_file_only) {
    auto ct = upload.content_type();
    std::optional<std::string> boundary;
    if (ct) boundary = http::multipart_boundary(*ct);
    // A missing content type and one without a usable boundary end in the same refusal.
    if (!boundary) reject_boundary();
    UploadForm form;
    http::RequestBody body(state.runtime, upload);
    http::MultipartReader reader(body, *boundary);
    for (;;) {
        const http::MultipartPart* head = co_await reader.next_part();
        if (!head) break;
        // Copied because `head` points to the reader's data, and the reader moves on while the
        // part is read.
        const std::string name = head->name;
        if (name == "file") {
            // If the form repeats "file", the last one wins and the earlier temporary file is
            // released.
            form.file = co_await read_file_part(state, reader, *head);
            // A preview stops here: parts after the file are neither read nor checked.
            if (first_file_only) co_return form;
            continue;
        }
        if (first_file_only) continue;
        // Parts with unknown names are read too, and so fall under the same text limit, before
        // their content is dropped.
        std::string text = co_await read_text_part(reader);
        if (name == "mode") {
            form.mode = std::move(text);
        } else if (name == "confirm") {
            form.confirm = std::move(text);
        } else if (name == "quarantine") {
            // A value that is no boolean is noted and reading goes on, so a missing file can
            // appear in the same answer.
            if (auto b = read_lax_bool(PyValue(text), UserBackupBody::kRules))
                form.quarantine = *b;
            else
                form.issues.push_back(
                    lax_bool_issue({PyValue("body"), PyValue("quarantine")}, PyValue(text), UserBackupBody::kRules));
        }
    }
    // next_part also returns null when the body is malformed, so the end of the loop alone does
    // not prove a complete form.
    if (reader.error()) throw bad_request(kParseError);
    co_return form;
}

// A row whose URL is blank after trimming counts as not configured, the same as no row.
UserBackupConfig require_webdav_configured(const std::optional<UserBackupConfig>& row) {
    if (!row || utf8::trim(row->webdav_url, true).empty()) throw bad_request("请先配置并保存 WebDAV 服务器");
    return *row;
}

// The named package of the user's folder, streamed to a temporary file; past
// the package limit "备份包过大".
Task<UploadedFile> download_user_backup_file(Process& state, const UserBackupConfig& row, const std::string& name,
                                             const Event* gone) {
    const std::string prefix = "下载备份包失败：";
    // Checked before the name is joined to the remote folder, as it comes from the request body.
    if (!backup::is_user_backup_file_name(name)) throw bad_request(prefix + "非法的备份文件名");
    WebdavTarget target = webdav_target_from_config(row);
    const std::string path = target.remote_dir + "/" + name;
    UploadedFile out;
    out.name = name;
    out.file = co_await create_restore_temp_file(state);
    auto file = std::make_shared<std::ofstream>(out.file->path(), std::ios::binary | std::ios::trunc);
    bool too_large = false;
    bool at_floor = false;
    // The references captured here stay valid because the request is awaited in this same frame.
    // Returning a string reports a failure; nullopt asks for the next chunk.
    WebdavClient::Sink sink = [&state, file, &out, &too_large,
                               &at_floor](std::string_view chunk) -> Task<std::optional<std::string>> {
        // Counts before writing: with 314,572,000 bytes stored, a chunk of 800 just reaches the
        // limit and passes, while 801 is refused.
        if (out.size + chunk.size() > kMaxUploadBytes) {
            too_large = true;
            co_return std::string("too large");
        }
        out.size += chunk.size();
        // The write runs on another thread, so it gets its own copy of the chunk instead of a view
        // into the client's buffer.
        std::string copy(chunk);
        auto write = [file, copy = std::move(copy), &floor = *state.disk_floor, &path = out.file->path(), &at_floor] {
            // Room is requested from the disk floor for each chunk, since the download's full size
            // is not known in advance. `room` stays in scope until the write is done.
            const auto room = floor.take(path, copy.size());
            if (!room) {
                at_floor = true;
                return false;
            }
            file->write(copy.data(), static_cast<std::streamsize>(copy.size()));
            return file->good();
        };
        // Awaiting each write keeps the chunks in order and makes `at_floor` readable here without
        // a lock.
        const bool ok = co_await state.runtime.blocking(std::move(write));
        if (!ok) co_return std::string(at_floor ? "the free space kept on the data directory" : "cannot store the download");
        co_return std::nullopt;
    };
    WebdavClient client(*state.fetch_guard, fetch::FetchCaller::user(CallerId{row.user_id}).watching(gone),
                        {target.url, target.username, target.password, kWebdavTransferTimeout},
                        fetch::InternalAllowance::parse(state.config.user_backup->webdav_allowed_hosts));
    auto got = co_await client.request("GET", path, std::nullopt, std::nullopt, std::nullopt, sink);
    // Flushes what the stream still buffers; the mapping opens the file by path and would miss an
    // unwritten tail.
    file->close();
    // The order matters: a departed client, the disk floor and the size limit each have their own
    // answer, and would otherwise be hidden behind the general download error.
    if (client_has_gone(gone)) throw client_gone_error();
    if (at_floor) throw disk_floor_refusal();
    if (too_large) throw bad_request(backup::kRefuseTooLarge);
    if (auto* err = std::get_if<std::string>(&got)) throw bad_request(prefix + *err);
    // Nothing but 200 is accepted, so a 206 with partial content is refused as well.
    if (int status = std::get<WebdavAnswer>(got).status; status != 200)
        throw bad_request(prefix + "下载 " + path + " 失败（HTTP " + std::to_string(status) + "）");
    co_return out;
}

// The package's name: required, null read as none given.
std::string backup_file_name(PyFields& in) {
    // A missing member is recorded as an issue, while an explicit null becomes an empty string and
    // goes on to the file name check of the download.
    if (in.is_object() && !in.member("file")) in.add(in.missing("file"));
    return in.opt_text("file", {0, 255}).value_or("");
}

}  // namespace

WebdavRestoreIn WebdavRestoreIn::read(PyFields& in) {
    // Static, so the pattern is built once, on the first call.
    static const PyPattern kMode("^(merge|copy|replace)$");
    WebdavRestoreIn out;
    out.file = backup_file_name(in);
    out.quarantine = in.opt_bool("quarantine").value_or(false);
    out.mode = in.opt_matching("mode", kMode);
    out.confirm = in.opt_text("confirm", {0, 32});
    return out;
}

// The empty braces initialize the UserBackupBody base; the name goes to `file`.
WebdavRehearsalIn WebdavRehearsalIn::read(PyFields& in) { return {{}, backup_file_name(in)}; }

Task<backup::RestorePreview> preview_webdav_restore(AppState& state, CallerId caller, WebdavRestoreIn in,
                                                    const Event* gone) {
    UserBackupConfig row = require_webdav_configured(co_await load_user_backup_config(state, caller));
    UploadedFile got = co_await download_user_backup_file(state, row, in.file, gone);
    // The download already enforces the upper limit, so what this adds is the lower one, which
    // also keeps an empty file away from the mapping.
    check_backup_upload_size(got.size);
    MappedFile mapped(got.file->path(), got.size);
    auto package = co_await load_user_backup_package(state, mapped.bytes(), gone);
    co_return co_await backup::preview_backup_restore(state.pool, package, caller);
}

Task<backup::RestoreResult> apply_webdav_restore(AppState& state, CallerId caller, WebdavRestoreIn in, const Event* gone) {
    // Mode and confirmation are settled first, so a replace without its confirmation is refused
    // before anything is downloaded.
    const std::string mode = effective_restore_mode(in.mode, in.quarantine);
    check_replace_confirmation(mode, in.confirm);
    UserBackupConfig row = require_webdav_configured(co_await load_user_backup_config(state, caller));
    UploadedFile got = co_await download_user_backup_file(state, row, in.file, gone);
    check_backup_upload_size(got.size);
    MappedFile mapped(got.file->path(), got.size);
    auto package = co_await load_user_backup_package(state, mapped.bytes(), gone);
    // Takes the raw bytes beside the parsed package, so the mapping has to stay alive until the
    // restore has finished.
    co_return co_await backup::apply_backup_restore(state, package, mapped.bytes(), mode, caller, gone);
}

// Leaves out the size check that preview and apply make, so a 10-byte file reaches the rehearsal
// instead of being refused here.
Task<RehearsalAnswer> rehearse_webdav_backup(AppState& state, CallerId caller, WebdavRehearsalIn in, const Event* gone) {
    UserBackupConfig row = require_webdav_configured(co_await load_user_backup_config(state, caller));
    UploadedFile got = co_await download_user_backup_file(state, row, in.file, gone);
    // An empty file cannot be mapped, so the rehearsal receives an empty view in its place.
    if (got.size == 0) co_return co_await rehearse_backup_bytes(state, caller, std::string_view(), in.file, gone);
    MappedFile mapped(got.file->path(), got.size);
    co_return co_await rehearse_backup_bytes(state, caller, mapped.bytes(), in.file, gone);
}

fs::path restore_uploads_dir(const fs::path& data_dir) { return data_dir / "backups" / "restore-uploads"; }

// Both bounds are inclusive: 22 and 314,572,800 bytes pass, 21 and 314,572,801 do not.
void check_backup_upload_size(std::uint64_t size) {
    if (size > kMaxUploadBytes) throw bad_request(kTooLarge);
    if (size < 22) throw bad_request("备份包内容为空或损坏");
}

void check_replace_confirmation(std::string_view mode, const std::optional<std::string>& confirm) {
    if (mode != "replace") return;
    // Blanks around the word are ignored but case counts: " REPLACE " passes, "replace" does not.
    if (utf8::trim(confirm.value_or(""), true) != "REPLACE") throw bad_request("替换当前库需要显式确认（confirm=REPLACE）");
}

// An explicit mode wins over the flag: "merge" with quarantine stays "merge", and no mode with
// quarantine gives "copy".
std::string effective_restore_mode(const std::optional<std::string>& mode, bool quarantine) {
    if (mode && !mode->empty()) return *mode;
    return quarantine ? "copy" : "merge";
}

Task<backup::UserBackupPackage> load_user_backup_package(AppState& state, std::string_view bytes,
                                                         const Event* gone) {
    // The slot is local to this function, so it covers reading the package but not the preview or
    // restore that follows.
    backup::PackageJobSlot slot(state.backup->package_jobs);
    if (!co_await slot.enter(state.runtime, state.backup->package_job_wait, gone))
        refuse_wait(gone, "a backup package read", backup::kPackageJobsBusy, backup::kPackageJobsRetrySeconds);
    // Starts as an empty refusal only because the variant needs a value before the job assigns the
    // real one.
    std::variant<backup::UserBackupPackage, std::string> read = std::string();
    std::optional<std::string> failure;
    try {
        // Captures a view, not a copy, so the caller's mapping must stay in place until the
        // awaited job returns.
        auto job = [bytes, rt = &state.runtime] { return backup::read_user_backup_package(bytes, *rt); };
        read = co_await state.runtime.blocking(std::move(job));
    } catch (const std::exception& e) {
        failure = std::string("packet thread: ") + e.what();
    }
    // An exception from the reader is an internal error, while a refusal it returns as text is the
    // user's 400.
    if (failure) throw internal_error(*failure);
    if (auto* refusal = std::get_if<std::string>(&read)) throw bad_request(*refusal);
    co_return std::move(std::get<backup::UserBackupPackage>(read));
}

namespace {

// What the apply form gave, echoed in its 422.
struct ApplyFormInput {
    std::optional<std::string> confirm, mode;
    bool quarantine = false;
};
PAGELARK_RECORD(ApplyFormInput, confirm, mode, quarantine)

// The form of a preview or a rehearsal: only the file, which is required.
Task<UploadForm> read_backup_file_form(Process& state, http::UploadBody upload) {
    UploadForm form = co_await read_upload_form(state, upload, true);
    if (!form.file) refuse({{"missing", {PyValue("body"), PyValue("file")}, "Field required", PyValue::object(), {}}});
    // Guarantees at least 22 bytes, so the callers can map the file without testing for an empty
    // one.
    check_backup_upload_size(form.file->size);
    co_return form;
}

}  // namespace

Task<backup::RestorePreview> preview_uploaded_restore(AppState& state, CallerId caller, http::UploadBody upload,
                                           const Event* gone) {
    UploadForm form = co_await read_backup_file_form(state, upload);
    MappedFile mapped(form.file->file->path(), form.file->size);
    auto package = co_await load_user_backup_package(state, mapped.bytes(), gone);
    co_return co_await backup::preview_backup_restore(state.pool, package, caller);
}

Task<backup::RestoreResult> apply_uploaded_restore(AppState& state, CallerId caller, http::UploadBody upload,
                                         const Event* gone) {
    // Reads the form to its end, because mode, confirm and quarantine may come after the file.
    UploadForm form = co_await read_upload_form(state, upload, false);
    if (!form.file)
        form.issues.push_back({"missing", {PyValue("body"), PyValue("file")}, "Field required",
                               pagelark::to_py(ApplyFormInput{form.confirm, form.mode, form.quarantine}), {}});
    // Field errors are answered together, before the rules on mode, confirmation and size are
    // applied one at a time.
    if (!form.issues.empty()) refuse(form.issues);
    if (form.mode && *form.mode != "merge" && *form.mode != "copy" && *form.mode != "replace")
        throw bad_request(backup::kUnknownRestoreMode);
    const std::string mode = effective_restore_mode(form.mode, form.quarantine);
    check_replace_confirmation(mode, form.confirm);
    check_backup_upload_size(form.file->size);
    MappedFile mapped(form.file->file->path(), form.file->size);
    auto package = co_await load_user_backup_package(state, mapped.bytes(), gone);
    co_return co_await backup::apply_backup_restore(state, package, mapped.bytes(), mode, caller, gone);
}

Task<RehearsalAnswer> rehearse_uploaded_backup(AppState& state, CallerId caller, http::UploadBody upload,
                                           const Event* gone) {
    UploadForm form = co_await read_backup_file_form(state, upload);
    MappedFile mapped(form.file->file->path(), form.file->size);
    // Passes the name given by the upload, not the path of the temporary file.
    co_return co_await rehearse_backup_bytes(state, caller, mapped.bytes(), form.file->name, gone);
}

}  // namespace pagelark::services::user_backup
