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
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/json_string.hpp"
#include "core/py_fields.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/validation.hpp"
#include "http/body_source.hpp"
#include "services/attachments/note_attachments.hpp"
#include "services/uploads/image_store.hpp"
#include "services/uploads/media_store.hpp"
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

// The start body.
struct UploadInitIn : UploadFileFields {
    Int128 note_id = 0;
    // Only a body named JSON is read as JSON; another is a text (refused as
    // no object), or a fault when it is not UTF-8.
    static PyValue document(const PyBodyText& body);
    // Every member read; the issues in member order.
    static UploadInitIn read(PyFields& in);
};

// A chunk's place in its upload, from the path: digits with "_" between
// them, a fraction of zeros allowed; one past 64 bits is out of range.
struct ChunkIndex {
    std::int64_t value = 0;
};
inline constexpr PyRules kChunkIndexRules{.int_text = IntText::lax_grouped};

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
std::filesystem::path upload_sessions_root(const Process& state);
std::filesystem::path upload_session_dir(const std::filesystem::path& root, CallerId caller, std::string_view id);
// Blocking; none for a bad id or a meta.json that is not a plain, valid record.
std::optional<UploadSessionMeta> read_upload_session(const std::filesystem::path& root, CallerId caller,
                                                     std::string_view id);
// Blocking; the indexes of the chunk files present, ascending.
std::vector<std::int64_t> list_received_chunks(const std::filesystem::path& session_dir);
// Blocking; removes sessions whose folder is older than 72 hours.
void sweep_stale_upload_sessions(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// ---- the answers ----

// A count the session keeps in 128 bits, written as the integer it is.
struct BigCount {
    Int128 value = 0;
};
void write_json_text(const BigCount& count, JsonSink& out);

// An image already stored comes back at once (duplicate, no upload id).
struct UploadStarted {
    std::string upload_id;
    BigCount chunk_size, total_chunks;
    std::vector<std::int64_t> received;
    bool duplicate = false;
    std::optional<UploadedImageOut> image;
};
PAGELARK_RECORD(UploadStarted, upload_id, chunk_size, total_chunks, received, duplicate, image)

struct ChunkReceived {
    std::int64_t received = 0;
};
PAGELARK_RECORD(ChunkReceived, received)

struct UploadStatus {
    BigCount total_chunks, chunk_size;
    std::vector<std::int64_t> received;
};
PAGELARK_RECORD(UploadStatus, total_chunks, chunk_size, received)

struct UploadCancelled {
    std::string message = "已取消";
};
PAGELARK_RECORD(UploadCancelled, message)

// The stored file under its kind's name.
struct ImageStored {
    UploadedImageOut image;
};
PAGELARK_RECORD(ImageStored, image)

struct AudioStored {
    StoredMediaOut audio;
};
PAGELARK_RECORD(AudioStored, audio)

struct ModelStored {
    StoredMediaOut model;
};
PAGELARK_RECORD(ModelStored, model)

struct FileStored {
    NoteAttachmentOut file;
};
PAGELARK_RECORD(FileStored, file)

using UploadFinished = std::variant<ImageStored, AudioStored, ModelStored, FileStored>;

// The five routes' work. The start's rate limit is the router's: it is
// counted before the body is read.
Task<UploadStarted> start_upload_session(AppState& state, CallerId caller, UploadInitIn in);
// The chunk's bytes are read as they arrive.
Task<ChunkReceived> put_upload_chunk(Process& state, CallerId caller, std::string upload_id, ChunkIndex index,
                                     http::UploadBody chunk);
Task<UploadStatus> get_upload_status(Process& state, CallerId caller, std::string upload_id);
Task<UploadCancelled> delete_upload_session(Process& state, CallerId caller, std::string upload_id);
Task<UploadFinished> finish_chunked_upload(Process& state, CallerId caller, std::string upload_id);

}  // namespace pagelark::services
