#include "routers/imports.hpp"

#include <filesystem>
#include <limits>

#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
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
            std::error_code ec;
            fs::remove(f, ec);
        }
    }
};

Task<Response> preview_import(AppState& s, Request& req, const AuthUser& auth) {
    Process& process = process_of(s);
    auto header = req.header("content-type");
    std::string value = header && utf8::is_visible_ascii(*header) ? std::string(*header) : std::string();
    auto ct = imp::split_content_type(value);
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
    SpoolFiles spool;
    http::RequestBody body(process.runtime, req);
    http::MultipartReader reader(body, *ct.boundary);
    std::optional<imp::PreviewUpload> upload;
    std::optional<std::string> source, root;
    bool too_large = false;
    for (;;) {
        const http::MultipartPart* head = co_await reader.next_part();
        if (!head) break;
        std::string name = head->name;
        std::optional<std::string> filename = head->filename;
        if (name != "file" && name != "source" && name != "root_category") continue;
        if (name == "file" && filename) {
            fs::path file = incoming / (services::random_hex(12) + ".part");
            spool.files.push_back(file);
            auto copy = co_await http::copy_part_to_file(process.runtime, reader, file, imp::kImportFileMaxBytes);
            if (copy.cut) too_large = true;
            upload = imp::PreviewUpload{file, copy.size, utf8::lossy(*filename), "auto", ""};
            continue;
        }
        std::string text;
        for (;;) {
            std::string_view piece = co_await reader.read_data();
            if (piece.empty()) break;
            if (text.size() + piece.size() > imp::kImportFileMaxBytes) too_large = true;
            else text.append(piece);
        }
        if (reader.error()) break;
        if (too_large) continue;
        if (name == "file")
            throw reject({body_field_issue_str("file", "is_instance_of", "Input should be an instance of UploadFile",
                                               PyValue(utf8::lossy(text)))});
        (name == "source" ? source : root) = utf8::lossy(text);
    }
    if (reader.error()) {
        if (reader.too_large()) throw bad_request("文件过大（上限 200MB）");
        throw bad_request("There was an error parsing the body");
    }
    co_await reader.drain();
    if (too_large || reader.too_large()) throw bad_request("文件过大（上限 200MB）");
    if (!upload) throw missing_file();
    if (source) upload->source = *source;
    if (root) upload->root_category = *root;
    co_return answer_py(co_await imp::parse_import_upload(s, auth.caller(), std::move(*upload), req.client_gone.get()));
}

template <class T>
T body_or_reject(std::variant<T, std::vector<Issue>> v) {
    if (auto* issues = std::get_if<std::vector<Issue>>(&v)) throw reject(std::move(*issues));
    return std::get<T>(std::move(v));
}

Task<Response> apply_import(AppState& s, Request& req, const AuthUser& auth) {
    auto in = body_or_reject(imp::validate_apply_body(read_object_body(req.headers, req.body)));
    auto outcome = co_await imp::apply_staged_import(s, std::nullopt, in.token, in.strategy, auth.caller(),
                                                   req.client_gone.get());
    co_return answer_py(outcome);
}

Task<Response> retry_import(AppState& s, Request& req, const AuthUser& auth) {
    auto in = body_or_reject(imp::validate_retry_body(read_object_body(req.headers, req.body)));
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const ImportBatchId batch_id{in.batch_id > kMax ? kMax : static_cast<std::int64_t>(in.batch_id)};
    std::optional<imp::ImportBatchRow> batch;
    {
        auto conn = co_await process_of(s).pool.acquire();
        batch = co_await imp::load_import_batch(conn, batch_id);
    }
    if (!batch || batch->user_id != auth.user.id) throw bad_request("导入批次不存在");
    if (batch->token.empty()) throw bad_request("该批次没有可用的重试凭据");
    auto outcome = co_await imp::apply_staged_import(s, batch_id, batch->token, batch->strategy, auth.caller(),
                                                   req.client_gone.get());
    co_return answer_py(outcome);
}

Task<Response> get_import_report(Process& s, Request& req, const AuthUser& auth) {
    auto id = body_or_reject(imp::parse_report_batch_id(req.param("batch_id").value_or("")));
    co_return answer_py(co_await imp::import_report(s, auth.caller(), ImportBatchId{id}));
}

}  // namespace

http::Router imports_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The form is read as it arrives and words its own refusal of a body that is too large.
    http::RouteOptions upload = http::RouteOptions::limit(kPreviewBodyLimit);
    upload.handler_sees_oversize = true;
    upload.stream_body = true;
    r.post("/api/import/preview", signed_in(state, preview_import), upload);
    r.post("/api/import/apply", signed_in(state, apply_import));
    r.post("/api/import/retry", signed_in(state, retry_import));
    r.get("/api/import/batches", signed_in(state, calls(imp::list_import_batches, user_id, answer_py)));
    r.get("/api/import/report/{batch_id}", signed_in(state, get_import_report));
    return r;
}

}  // namespace pagelark::routers
