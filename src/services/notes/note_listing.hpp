#pragma once
// The note list of GET /api/notes (filters, search, keyset paging), its
// cursor, and the version fingerprint clients use to keep cached lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "http/text_blocks.hpp"
#include "services/notes/note_search.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct NoteListQuery {
    std::optional<std::string> category;
    std::optional<std::string> search;
    std::optional<std::int64_t> limit;
    std::optional<std::string> cursor;
    std::optional<std::string> tags;
    std::optional<std::int64_t> days;
    bool archived = false;
    std::optional<std::string> origin;
    std::optional<std::string> read_status;
    bool include_unprocessed = false;
};
// Read by read_query (core/query.hpp): unknown keys are ignored.
PAGELARK_RECORD(NoteListQuery, category, search, limit, cursor, tags, days, archived, origin, read_status,
                include_unprocessed)
PAGELARK_DEFAULTED(NoteListQuery, archived, include_unprocessed)

struct NoteCursor {
    std::int64_t id = 0;
    bool pinned = false;
    WallTime updated_at{};
};

std::string encode_note_cursor(const db::NoteRow& row);
std::optional<NoteCursor> decode_note_cursor(std::string_view text);

// The caller, then the demonstration account when it exists and differs.
Task<std::vector<std::int64_t>> note_owner_ids(Process& state, CallerId caller);

// The listing statement as it is run (exposed for the benchmark and plan
// checks); page_size is set when the query pages with a limit.
struct NoteListStatement {
    SqlBuilder query;
    std::optional<std::int64_t> page_size;
    std::vector<std::int64_t> owners;
};
Task<NoteListStatement> build_note_list_statement(Process& state, CallerId caller, const NoteListQuery& q);

// The answer of GET /api/notes: an array, or {"items","next_cursor"} when paging.
Task<PyValue> list_notes_query(Process& state, CallerId caller, const NoteListQuery& q);
// The same answer as its compact JSON text, written straight from the notes
// into blocks of bounded size (http/text_blocks.hpp).
Task<std::vector<http::TextBlock>> list_notes_blocks(Process& state, CallerId caller, const NoteListQuery& q);

struct NotesFingerprint {
    std::string version;  // "count:latest:idsum:categoryhash"
};
PAGELARK_RECORD(NotesFingerprint, version)
Task<NotesFingerprint> notes_version_fingerprint(Process& state, CallerId caller);

}  // namespace pagelark::services
