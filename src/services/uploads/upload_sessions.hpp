#pragma once
// Chunked, resumable uploads: a session is a scratch folder
// <data dir>/.upload_sessions/{uid}/{upload id}/ with meta.json and the
// chunk files in parts/; the completion joins them and stores the file by
// the rules of its kind. Refusals are thrown: AppError, or RejectResponse
// with a 422 issue list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "core/validation.hpp"
#include "http/body_source.hpp"
#include "http/headers.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

enum class UploadKind { Image, Audio, Model, File };
std::optional<UploadKind> parse_upload_kind(std::string_view kind) noexcept;

inline constexpr std::int64_t kMinChunkSize = 65'536;
inline constexpr std::int64_t kMaxChunkSize = 8'388'608;
inline constexpr std::int64_t kChunkSlack = 65'536;
// The largest chunk body a PUT may carry.
inline constexpr std::uint64_t kChunkBodyLimit = kMaxChunkSize + kChunkSlack;
// Open sessions one user may keep at once.
inline constexpr std::size_t kMaxOpenSessions = 20;

Int128 effective_chunk_size(Int128 requested) noexcept;

// What the start body says of the file; the session keeps the same record.
struct UploadFileFields {
    std::string kind;
    std::string filename;
    std::string mime;
    Int128 size = 0;
    Int128 chunk_size = 0;
    Int128 total_chunks = 0;
    std::string sha256;
    Int128 width = 0;
    Int128 height = 0;
    std::string purpose = "note";
};

struct UploadInitIn : UploadFileFields {
    Int128 note_id = 0;
};

// The start body as an object, or throws (422 issues, 400, Internal).
PyValue parse_upload_meta_body(const http::Headers& headers, std::string_view body);
// Every member read; the issues in member order.
UploadInitIn read_upload_init_in(const PyValue& object, std::vector<Issue>& issues);

// chunk_size is the effective one; filename is never empty once read back.
struct UploadSessionMeta : UploadFileFields {
    std::optional<std::int64_t> note_id;
    std::int64_t created_at = 0;
};
PyValue upload_meta_to_py(const UploadSessionMeta& meta);
std::optional<UploadSessionMeta> upload_meta_from_py(const PyValue& value);

// 32 lowercase hex digits.
bool is_valid_upload_id(std::string_view id) noexcept;
// <data dir>/.upload_sessions; a session's chunks are in <root>/<user>/<id>/parts,
// each written as "<n>.<random>.tmp" and renamed to "<n>.part" when whole.
std::filesystem::path upload_sessions_root(const std::filesystem::path& data_dir);
std::filesystem::path upload_sessions_root(const AppState& state);
std::filesystem::path upload_session_dir(const std::filesystem::path& root, CallerId caller, std::string_view id);
// Blocking; none for a bad id or a meta.json that is not a plain, valid record.
std::optional<UploadSessionMeta> read_upload_session(const std::filesystem::path& root, CallerId caller,
                                                     std::string_view id);
// Blocking; the indexes of the chunk files present, ascending.
std::vector<std::int64_t> list_received_chunks(const std::filesystem::path& session_dir);
// Blocking; removes sessions whose folder is older than 72 hours.
void sweep_stale_upload_sessions(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// The five routes' work; each gives its JSON answer.
Task<std::string> start_upload_session(AppState& state, CallerId caller, const http::Headers& headers,
                                       std::string_view body);
// The chunk's bytes are read as they arrive; the index is the path's text.
Task<std::string> put_upload_chunk(AppState& state, CallerId caller, std::string upload_id, std::string index_text,
                                   http::UploadBody chunk);
Task<std::string> get_upload_status(AppState& state, CallerId caller, std::string upload_id);
Task<std::string> delete_upload_session(AppState& state, CallerId caller, std::string upload_id);
Task<std::string> finish_chunked_upload(AppState& state, CallerId caller, std::string upload_id);

}  // namespace pagelark::services
