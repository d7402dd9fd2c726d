/*
 * Registers the snapshot routes of a note: read, save, list versions and compare. Each hands the
 * caller's id and the note id to the service before any query or body value, and answers with
 * answer_json.
 */
#include "routers/snapshots.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/snapshots/snapshots.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// The version asked for, if any.
std::optional<std::int64_t> snapshot_version(const Request& req) { return QueryReader(req.query).i64("version"); }

}  // namespace

http::Router snapshots_router(std::shared_ptr<AppState> state) {
    const auto note = path_id<NoteId>("note_id");
    http::Router r;
    // snapshot_version yields an empty optional when the query has no version, so the service sees
    // "none asked for" as distinct from any number.
    r.get("/api/notes/{note_id}/snapshot",
          signed_in(state, calls(svc::get_snapshot, user_id, note, snapshot_version, answer_json)));
    r.put("/api/notes/{note_id}/snapshot",
          signed_in(state, calls(svc::save_checked_snapshot, user_id, note, body<svc::SnapshotSaveIn>, answer_json)));
    r.get("/api/notes/{note_id}/snapshot/versions",
          signed_in(state, calls(svc::list_snapshot_versions, user_id, note, answer_json)));
    r.post("/api/notes/{note_id}/snapshot/compare",
           signed_in(state, calls(svc::compare_snapshot, user_id, note, body<svc::SnapshotCompareIn>, answer_json)));
    return r;
}

}  // namespace pagelark::routers
