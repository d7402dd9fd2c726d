/*
 * Replaces one fenced block in a note's content with the canvas text of a request. The body's
 * members are checked first, then the caller's edit right; a text that parses as a JSON object is
 * merged with the block's co-editing room when there is one. The result goes into the note through
 * write_notes, and only after that to the room and out as an event. The room's persist lock is
 * held from before the merge to the end, so that saves through one room take turns.
 */
#include "services/notes/canvas_fence_save.hpp"

#include <chrono>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/note_fences.hpp"
#include "services/notes/note_access.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_save.hpp"
#include "services/notes/note_settings.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

// The detail of a refusal the editor acts on by its code.
struct FenceRefusal {
    std::string code;
    std::optional<std::string> message;
};
PAGELARK_RECORD(FenceRefusal, code, message)
PAGELARK_OMIT_EMPTY(FenceRefusal, message)

// The room's document and revision, for the editor to rebase on.
struct FenceRebase {
    std::string code = "fence_rebase";
    bj::value doc;
    std::int64_t rev = 0;
};
PAGELARK_RECORD(FenceRebase, code, doc, rev)

AppError note_not_found_detail(std::string_view message) {
    return AppError(ErrorKind::NotFoundDetail, to_json(FenceRefusal{"note_not_found", std::string(message)}));
}

// The walk does not stop at the first match, so the last of repeated members wins. Null means
// absent; a member whose value is JSON null still gives a pointer.
const PyValue* member(const PyValue& obj, std::string_view key) {
    const PyValue* found = nullptr;
    for (const auto& [k, v] : obj.as_obj())
        if (k == key) found = &v;
    return found;
}

}  // namespace

CanvasFenceIn CanvasFenceIn::from_json(const PyValue& body) {
    if (!body.is_obj()) throw bad_request("请求体必须是对象");
    CanvasFenceIn in;
    const PyValue* doc_v = member(body, "doc");
    if (!doc_v || !doc_v->is_str()) throw unprocessable("缺少 doc 字符串");
    in.doc = doc_v->as_str();
    if (in.doc.empty()) throw unprocessable("doc 不能为空");
    // A doc_id or index of the wrong type counts as not sent, as does an index of -1.
    if (const PyValue* v = member(body, "doc_id"); v && v->is_str()) in.doc_id = v->as_str();
    if (const PyValue* v = member(body, "index"); v && v->is_int() && v->as_int() >= 0)
        in.index = static_cast<std::size_t>(v->as_int());
    if (const PyValue* v = member(body, "title"); v && v->is_str()) {
        // Characters are counted, not bytes: 200 Chinese characters pass though they take 600
        // bytes.
        if (v->as_str().empty() || utf8::char_count(v->as_str()) > 200)
            throw unprocessable("标题长度需在 1~200 字符之间");
        in.title = v->as_str();
    }
    const PyValue* base_v = member(body, "base");
    // "base": null sets has_base and leaves base_rev empty, which still takes the rebase path;
    // "base": 7 sets both.
    in.has_base = base_v != nullptr;
    if (base_v && base_v->is_int()) in.base_rev = base_v->as_int();
    return in;
}

Task<CanvasFenceSaved> save_canvas_fence(Process& state, CallerId caller, const db::UserRow& user, NoteId note,
                                         CanvasFenceIn in) {
    NoteAccess access;
    try {
        access = co_await check_note_access(state, caller, note, "edit");
    } catch (const AppError& e) {
        // Only the NotFound refusal is given a JSON detail with a code; a locked note's refusal
        // goes on unchanged.
        if (e.kind() == ErrorKind::NotFound) throw note_not_found_detail(e.text());
        throw;
    }
    const std::string editor = db::display_name(user.nickname, user.username);

    std::optional<bj::value> parsed;
    {
        boost::system::error_code ec;
        bj::value v = bj::parse(utf8::trim(in.doc), ec);
        // Text that is not a JSON object leaves parsed empty: no room is sought and the text is
        // stored as it came.
        if (!ec && v.is_object()) parsed = std::move(v);
    }
    std::shared_ptr<CollabRoom> room;
    if (parsed) {
        if (in.has_base) {
            room = co_await open_note_doc_room(*state.collab_hub, state.pool, note, in.doc_id, in.index);
        } else {
            std::optional<std::string_view> id_view;
            if (in.doc_id) id_view = *in.doc_id;
            room = lookup_collab_room(*state.collab_hub, note, id_view, in.index);
        }
    }
    // Declared out here so that the lease outlives the block below and covers the write and the
    // update of the room. Released earlier, it would let another save merge with a room that lacks
    // this result.
    SemaphoreLease persist_guard;
    std::optional<MergeOutcome> merged;
    std::string block = in.doc;
    if (room) {
        // Its holder waits for the note's turn as this save will: as long at most.
        const auto limit = std::chrono::seconds(state.config.notes->note_write_wait_secs);
        persist_guard = co_await room->persist_lock->acquire_for(state.runtime, limit);
        if (!persist_guard) throw service_unavailable("该笔记的写入正在排队，请稍后重试", 1);
        merged = in.has_base ? merge_rest_doc_into_room(*room, *parsed, in.base_rev)
                             : merge_into_room_doc(*room, *parsed);
        if (merged->status == MergeStatus::BaseMissing) {
            throw AppError(ErrorKind::ConflictDetail, to_json(FenceRebase{"fence_rebase", merged->doc, merged->rev}));
        }
        block = json::write_sorted(merged->doc);
    }

    // Filled inside the callback and read after write_notes returns, so they have to live outside
    // it.
    db::NoteRow stored;
    std::string new_content;
    std::optional<WallTime> updated_at;
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        const db::NoteRow* row = notes.find(note);
        // The note may have gone to the trash since the access check, so it is looked at again
        // here, among the locked notes.
        if (!row || row->deleted_at) throw note_not_found_detail("笔记未找到");
        // The has_value flag goes along with value_or(0), so that index 0 differs from no index.
        auto replaced = replace_fence_in_content(row->content.value_or(""), in.doc_id, in.index.has_value(),
                                                 in.index.value_or(0), block);
        if (auto* err = std::get_if<FenceReplaceError>(&replaced)) {
            if (err->kind == FenceReplaceError::Kind::NotFound)
                throw AppError(ErrorKind::NotFoundDetail, to_json(FenceRefusal{"fence_not_found", std::nullopt}));
            throw AppError(ErrorKind::PayloadTooLarge,
                           to_json(FenceRefusal{"fence_too_large",
                                                "围栏体超过上限 " + std::to_string(kFenceBodyMaxChars) + " 字符"}));
        }
        new_content = std::move(std::get<FenceReplacement>(replaced).content);
        check_ebook_content_edit(*row, new_content, nullptr);
        co_await save_note_version(state, tx, *row, in.title, new_content, access.is_owner ? "edit" : "collab_edit",
                                   false);
        if (in.title)
            co_await tx.execute("UPDATE notes SET title = ?, content = ?, updated_at = NOW() WHERE id = ?", *in.title,
                                new_content, note);
        else
            co_await tx.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?", new_content, note);
        // NOW() is set by the database, so the time is read back for the answer and the event.
        updated_at = co_await tx.fetch_one<std::optional<WallTime>>("SELECT updated_at FROM notes WHERE id = ? LIMIT 1",
                                                                    note);
        stored = *row;
    };
    std::vector<NoteId> ids{note};
    co_await write_notes(state, access.owner, std::move(ids), write);

    // A save that changes the title alone skips the count.
    if (new_content != stored.content.value_or(""))
        co_await update_note_word_count(state, new_content, access.owner, note);
    // Comes after the write, so that a result the note did not take is not handed to the room.
    if (room && merged)
        apply_server_doc_to_room(*state.collab_hub, *room, merged->doc, merged->rev,
                                 merged->status == MergeStatus::Changed, caller, editor);
    std::string rev_text = note_updated_rev(updated_at);
    broadcast_note_event(*state.collab_hub, note, note_updated_event(rev_text));

    CanvasFenceSaved answer;
    answer.id = note.value;
    answer.updated_at = std::move(rev_text);
    // A base sent with text that did not parse has no merge result, so doc and rev stay empty.
    if (in.has_base && merged) {
        answer.doc = merged->doc;
        answer.rev = merged->rev;
    }
    co_return answer;
}

}  // namespace pagelark::services
