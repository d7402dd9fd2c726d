#include "services/notes/note_trash.hpp"

#include <algorithm>

#include "core/record_writer.hpp"
#include "db/keyset.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "http/paged_answer.hpp"
#include "process.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kNotInTrash = "回收站中未找到该笔记";


// Note ids and the numbers read back alike.
template <class Id>
db::Params id_params(const std::vector<Id>& ids) {
    db::Params out;
    out.reserve(ids.size());
    for (auto id : ids) out.emplace_back(id);
    return out;
}

}  // namespace

Task<void> move_note_to_trash(Process& state, CallerId caller, NoteId note) {
    auto r = co_await write_note(
        state, caller, note,
        "UPDATE notes SET deleted_at = NOW(), updated_at = NOW() WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
        db::detail::make_params(note, caller));
    if (r.rows_affected == 0) throw not_found("笔记未找到");
    forget_note_rooms(*state.collab_hub, note);
}

namespace {

// A trashed note's place in the list: newest deletion first, then the
// highest id.
struct TrashPlace {
    std::int64_t id = 0;
    db::OptTime deleted_at;  // set: the statement reads trashed notes only
};
PAGELARK_RECORD(TrashPlace, id, deleted_at)

// Reads the places a batch at a time after the last one read, and the notes
// a page at a time by primary key, so that no statement reads more than a
// page's texts. A note trashed while the list is sent lies before the first
// place (its deletion is newer) and is not in it; one restored meanwhile is
// left out.
class TrashList final : public http::PagedAnswer {
public:
    TrashList(std::shared_ptr<Process> state, CallerId caller)
        : http::PagedAnswer(state->runtime, caller, "["), state_(std::move(state)), caller_(caller) {}

    // The first places, read before the answer starts, so that a failure
    // there is still answered with its status.
    Task<void> start() { co_await read_places(); }

private:
    Task<void> read_places() {
        std::string sql = "SELECT id, deleted_at FROM notes WHERE user_id = ? AND deleted_at IS NOT NULL";
        db::Params params{db::Param(caller_)};
        if (after_)
            db::add_keyset_after(sql, params, "deleted_at", "id", db::KeysetOrder::descending, *after_->deleted_at,
                                 after_->id);
        sql += " ORDER BY deleted_at DESC, id DESC LIMIT ?";
        params.emplace_back(kTrashPlaceBatch);
        places_ = co_await state_->pool.fetch_all<TrashPlace>(sql, std::move(params));
        at_ = 0;
        last_batch_ = static_cast<std::int64_t>(places_.size()) < kTrashPlaceBatch;
        if (places_.empty()) co_return;
        after_ = places_.back();
        std::vector<NoteId> ids;
        ids.reserve(places_.size());
        for (const auto& p : places_) ids.push_back(NoteId{p.id});
        links_ = co_await load_note_categories_map(*state_, ids);
    }

    // A page's notes with their links.
    struct TrashPage final : http::PagedAnswer::Page {
        PagedNotes notes;
        NoteCategoryMap links;
    };

    Task<std::unique_ptr<Page>> read() override {
        for (;;) {
            if (at_ == places_.size() && !last_batch_) co_await read_places();
            if (at_ == places_.size()) co_return nullptr;
            std::vector<NoteId> ids;
            for (; at_ < places_.size() && ids.size() < page_rows_; ++at_) ids.push_back(NoteId{places_[at_].id});
            auto page = std::make_unique<TrashPage>();
            page->notes = co_await read_note_page(state_->pool, caller_, ids, "deleted_at IS NOT NULL");
            for (auto id : ids)
                if (auto link = links_.extract(id.value)) page->links.insert(std::move(link));
            // A page whose notes all left the trash meanwhile writes nothing: on to the next.
            if (page->notes.rows.empty()) continue;
            page_rows_ = http::next_page_rows(page->notes.rows.size(), page->notes.text_bytes);
            co_return page;
        }
    }

    void write(Page& page, std::string& out) override {
        auto& [notes, links] = static_cast<TrashPage&>(page);
        out.reserve(out.size() + notes.text_bytes * 11 / 10 + 512 * notes.rows.size());
        for (const auto& row : notes.rows) {
            if (written_++) out += ',';
            write_record<record_style::py>(build_note_out(row, links, false), out);
        }
    }

    void tail(std::string& out) override { out += ']'; }

    const std::shared_ptr<Process> state_;  // held for as long as the answer is sent
    const CallerId caller_;
    std::vector<TrashPlace> places_;  // the batch read; those before at_ are taken
    std::size_t at_ = 0;
    bool last_batch_ = false;
    std::optional<TrashPlace> after_;  // the last place read
    NoteCategoryMap links_;            // of the batch's notes not yet in a page
    std::size_t page_rows_ = http::kFirstPageRows;
    std::size_t written_ = 0;          // of write() alone
};

}  // namespace

Task<http::Response> list_trashed_notes(std::shared_ptr<Process> state, CallerId caller) {
    auto body = std::make_shared<TrashList>(std::move(state), caller);
    co_await body->start();
    co_return http::paged_json_answer(std::move(body));
}

Task<db::NoteOut> restore_note_from_trash(Process& state, CallerId caller, NoteId note) {
    auto r = co_await write_note(
        state, caller, note,
        "UPDATE notes SET deleted_at = NULL, updated_at = NOW() WHERE id = ? AND user_id = ? AND deleted_at IS NOT NULL",
        db::detail::make_params(note, caller));
    if (r.rows_affected == 0) throw not_found(kNotInTrash);
    auto row = co_await fetch_owned_note(state, caller, note);
    co_return co_await note_out_with_categories(state, row);
}

Task<void> purge_note_chunk(db::Executor& tx, const std::vector<NoteId>& note_ids) {
    const std::string in = "(" + db::placeholders(note_ids.size()) + ")";
    auto share_ids =
        co_await tx.fetch_all<std::int64_t>("SELECT id FROM note_shares WHERE note_id IN " + in, id_params(note_ids));
    if (!share_ids.empty()) {
        const std::string shares_in = "(" + db::placeholders(share_ids.size()) + ")";
        co_await tx.execute("DELETE FROM note_share_likes WHERE share_id IN " + shares_in, id_params(share_ids));
        co_await tx.execute("DELETE FROM note_shares WHERE id IN " + shares_in, id_params(share_ids));
    }
    co_await tx.execute("DELETE FROM flowchart_shares WHERE note_id IN " + in, id_params(note_ids));
    // A purged note cannot come back, so nothing else may keep pointing at it.
    co_await tx.execute("DELETE FROM note_versions WHERE note_id IN " + in, id_params(note_ids));
    // Each link by its key: a delete by note would lock the gap past the
    // notes' links, where other notes' links go in.
    co_await link_notes_to_categories(tx, note_ids, {});
    co_await tx.execute("DELETE FROM note_word_counts WHERE note_id IN " + in, id_params(note_ids));
    co_await tx.execute("DELETE FROM note_comments WHERE note_id IN " + in, id_params(note_ids));
    co_await tx.execute("DELETE FROM note_collaborators WHERE note_id IN " + in, id_params(note_ids));
}

Task<void> purge_note_rows(db::Executor& tx, const std::vector<NoteId>& note_ids) {
    // Bounded statements however large the trash is.
    constexpr std::size_t kChunk = 1000;
    for (std::size_t i = 0; i < note_ids.size(); i += kChunk) {
        std::vector<NoteId> chunk(note_ids.begin() + static_cast<std::ptrdiff_t>(i),
                                  note_ids.begin() + static_cast<std::ptrdiff_t>(std::min(note_ids.size(), i + kChunk)));
        co_await purge_note_chunk(tx, chunk);
    }
}

namespace {

bool in_trash(const db::NoteRow& row) { return row.deleted_at.has_value(); }

}  // namespace

Task<void> purge_note_from_trash(Process& state, CallerId caller, NoteId note) {
    std::vector<NoteId> ids{note};
    auto removed = co_await delete_notes(state, caller, std::move(ids), in_trash, purge_note_rows);
    if (removed.empty()) throw not_found(kNotInTrash);
    forget_note_rooms(*state.collab_hub, note);
}

Task<std::uint64_t> empty_user_trash(Process& state, CallerId caller) {
    // A plain read: each note is checked again as locked in its turn, so one
    // restored meanwhile stays.
    auto ids = ids_from<NoteId>(co_await state.pool.fetch_all<std::int64_t>(
        "SELECT id FROM notes WHERE user_id = ? AND deleted_at IS NOT NULL", caller));
    if (ids.empty()) co_return 0;
    auto removed = co_await delete_notes(state, caller, std::move(ids), in_trash, purge_note_rows);
    for (auto id : removed) forget_note_rooms(*state.collab_hub, id);
    co_return removed.size();
}

}  // namespace pagelark::services
