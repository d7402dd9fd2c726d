/*
 * Takes an import in two stages: a preview that receives the uploaded file, then an apply or retry
 * sent as JSON, with routes to list the batches and report on one. The preview reads its multipart
 * form as it arrives, spools the file part to disk and passes its path to parse_import_upload. The
 * spooled file lasts for that one request. The other routes are plain service calls for the
 * signed-in user.
 */
#include "routers/imports.hpp"

#include <filesystem>

#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "http/body_source.hpp"
#include "http/multipart.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/crypto.hpp"
#include "services/imports/import_apply.hpp"
#include "services/imports/import_checks.hpp"
#include "services/imports/import_preview.hpp"

namespace pagelark::routers {
namespace {

namespace fs = std::filesystem;
namespace imp = services::imports;

// The streamed body stops here: the largest file plus room for the other fields.
constexpr std::uint64_t kPreviewBodyLimit = imp::kImportFileMaxBytes + (1u << 20);

AppError reject(std::vector<Issue> issues) { return validation_issues(std::move(issues)); }

// Spooled uploads go when the request is done, whatever its outcome.
struct SpoolFiles {
    std::vector<fs::path> files;
    ~SpoolFiles() {
        for (const auto& f : files) {
            // The error_code overload keeps a failed removal from throwing out of the destructor;
            // a file that was not created is no error either.
            std::error_code ec;
            fs::remove(f, ec);
        }
    }
};

// Hand-written: the form is read as it arrives, the file part to disk.
Task<Response> preview_import(AppState& s, Request& req, const AuthUser& auth) {
    Process& process = process_of(s);
    auto header = req.header("content-type");
    // A header with other than visible ASCII characters is treated as absent, so it ends in the
    // missing-file answer below.
    std::string value = header && utf8::is_visible_ascii(*header) ? std::string(*header) : std::string();
    auto ct = imp::split_content_type(value);
    // Used twice: for a body that is no multipart form at all, and for a form that was read to its
    // end without a file.
    auto missing_file = [] {
        return reject({Issue{"missing", {PyValue("body"), PyValue("file")}, "Field required", PyValue(), std::nullopt}});
    };
    if (ct.media_type != "multipart/form-data") throw missing_file();
    if (!ct.boundary || ct.boundary->empty()) throw bad_request("There was an error parsing the body");

    fs::path incoming = imp::import_incoming_dir(process.config.paths->data_dir);
    {
        std::error_code ec;
        fs::create_directories(incoming, ec);
        if (ec) throw io_error_to_internal(ec);
    }
    // Declared outside the loop so the files last until parse_import_upload has been awaited, and
    // are removed on each throw below as well.
    SpoolFiles spool;
    http::RequestBody body(process.runtime, req);
    http::MultipartReader reader(body, *ct.boundary);
    std::optional<imp::PreviewUpload> upload;
    std::optional<std::string> source, root;
    bool too_large = false;
    for (;;) {
        const http::MultipartPart* head = co_await reader.next_part();
        if (!head) break;
        // The name and file name are copied out before the part's data is read, so nothing below
        // needs head once the reader has moved on.
        std::string name = head->name;
        std::optional<std::string> filename = head->filename;
        if (name != "file" && name != "source" && name != "root_category") continue;
        // A "file" part without a file name is not an upload: it falls through to the text branch
        // and is refused there.
        if (name == "file" && filename) {
            // The random name keeps simultaneous uploads apart and keeps the client's file name
            // out of the path.
            fs::path file = incoming / (services::random_hex(12) + ".part");
            // Listed before the copy starts, so a half-written file is removed too if the copy
            // throws.
            spool.files.push_back(file);
            auto copy = co_await http::copy_part_to_file(process.runtime, *process.disk_floor, reader, file,
                                                         imp::kImportFileMaxBytes);
            if (copy.cut) too_large = true;
            // A second file part replaces the first, whose spooled file still goes with the rest.
            // "auto" and the empty root stand unless the form names others.
            upload = imp::PreviewUpload{file, copy.size, utf8::lossy(*filename), "auto", ""};
            continue;
        }
        std::string text;
        for (;;) {
            std::string_view piece = co_await reader.read_data();
            if (piece.empty()) break;
            // Tested before appending, so the text held in memory stays within the limit; the
            // remaining pieces are still read, to reach the next part.
            if (text.size() + piece.size() > imp::kImportFileMaxBytes) too_large = true;
            else text.append(piece);
        }
        // An empty piece ends the inner loop both at the end of the part and on a failure, so the
        // two are told apart here.
        if (reader.error()) break;
        if (too_large) continue;
        if (name == "file")
            throw reject({body_field_issue_str("file", "is_instance_of", "Input should be an instance of UploadFile",
                                               PyValue(utf8::lossy(text)))});
        (name == "source" ? source : root) = utf8::lossy(text);
    }
    // A body cut off at its limit can also show up as a reading error, so the size is asked about
    // first and gets its own message.
    if (reader.error()) {
        if (reader.too_large()) throw bad_request("文件过大（上限 200MB）");
        throw bad_request("There was an error parsing the body");
    }
    // Reads what follows the last part, so the size test below covers the whole body and not just
    // the parts.
    co_await reader.drain();
    if (too_large || reader.too_large()) throw bad_request("文件过大（上限 200MB）");
    if (!upload) throw missing_file();
    // Applied after the loop because the fields may come in either order: a "source" sent ahead of
    // the file has no upload to go into yet.
    if (source) upload->source = *source;
    if (root) upload->root_category = *root;
    co_return answer_py(co_await imp::parse_import_upload(s, auth.caller(), std::move(*upload), req.client_gone.get()));
}

}  // namespace

http::Router imports_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The form is read as it arrives and words its own refusal of a body
    // that is too large (400 "文件过大（上限 200MB）", once the parts are
    // read): so the handler sees an oversize body itself, which is not the
    // refusal of py_json_first_options().
    http::RouteOptions upload = http::RouteOptions::limit(kPreviewBodyLimit);
    upload.handler_sees_oversize = true;
    // Needed for preview_import, which pulls the body through RequestBody while it is still
    // arriving.
    upload.stream_body = true;
    r.post("/api/import/preview", signed_in(state, preview_import), upload);
    // Apply and retry use runs_to_its_end, so a client that leaves does not interrupt them, while
    // the preview is given the client_gone event.
    r.post("/api/import/apply",
           signed_in(state, calls(imp::apply_import, user_id, py_body<imp::ImportApplyIn>, runs_to_its_end, answer_py)));
    r.post("/api/import/retry",
           signed_in(state, calls(imp::retry_import, user_id, py_body<imp::ImportRetryIn>, runs_to_its_end, answer_py)));
    r.get("/api/import/batches", signed_in(state, calls(imp::list_import_batches, user_id, answer_py)));
    const auto batch = py_path_id<ImportBatchId>("batch_id", imp::kBatchPathRules);
    r.get("/api/import/report/{batch_id}", signed_in(state, calls(imp::import_report, user_id, batch, answer_py)));
    return r;
}

}  // namespace pagelark::routers
