#pragma once
// Note source snapshots: the owner check, the current snapshot, the version
// chain (save, read, list) and the comparison with a fresh capture.
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/snapshots/snapshot_text.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

inline constexpr std::size_t kSnapshotContentMaxChars = 300000;

// NotFound "笔记不存在" unless the note is the user's live note.
Task<void> ensure_note_owned(db::Executor& db, CallerId caller, NoteId note);
// The row with is_current = 1 of the highest version, if any.
Task<std::optional<db::SourceSnapshotRow>> fetch_current_snapshot(db::Executor& db, NoteId note);

struct SnapshotSaveIn {
    static constexpr std::string_view kTypeName = "SnapshotSaveIn";
    std::string url;
    std::string content;
    std::optional<PyValue> meta;
};
PAGELARK_RECORD(SnapshotSaveIn, url, content, meta)
PAGELARK_DEFAULTED(SnapshotSaveIn, content)

struct SnapshotCompareIn {
    static constexpr std::string_view kTypeName = "SnapshotCompareIn";
    std::string content;
};
PAGELARK_RECORD(SnapshotCompareIn, content)
PAGELARK_DEFAULTED(SnapshotCompareIn, content)

// GET: the current snapshot or one version (NotFound "该笔记还没有来源快照").
Task<SnapshotOut> get_snapshot(Process& state, CallerId caller, NoteId path_note, std::optional<std::int64_t> version);
// PUT: the body's checks (422 with its message: the url's length and scheme,
// the content's length, meta an object), then save_snapshot.
Task<SnapshotOut> save_checked_snapshot(Process& state, CallerId caller, NoteId path_note, SnapshotSaveIn in);
// A new version, or the meta refreshed on the current one when the content
// hash is the same (a capture's text, which the body's checks do not bound).
Task<SnapshotOut> save_snapshot(Process& state, CallerId caller, NoteId path_note, std::string url,
                                std::string_view content, const PyValue* meta);
// Every version, newest first, without the texts.
Task<std::vector<SnapshotVersionOut>> list_snapshot_versions(Process& state, CallerId caller, NoteId note);
// The comparison of a text with the current snapshot; without one, nothing
// found and the figures zero.
struct SnapshotCompareOut {
    std::uint64_t added = 0;
    bool found = false;
    boost::json::value meta;  // as in SnapshotOut
    std::uint64_t removed = 0;
    bool same = false;
    db::OptTime saved_at;
    double similarity = 0.0;
    std::optional<std::int32_t> version;
};
PAGELARK_RECORD(SnapshotCompareOut, added, found, meta, removed, same, saved_at, similarity, version)
// 422 for a content longer than kSnapshotContentMaxChars.
Task<SnapshotCompareOut> compare_snapshot(Process& state, CallerId caller, NoteId path_note, SnapshotCompareIn in);

}  // namespace pagelark::services
