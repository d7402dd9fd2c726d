#include "services/sync/sync_pull.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/keyset.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "http/paged_answer.hpp"
#include "process.hpp"
#include "services/categories/categories.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/sync/sync_json.hpp"
#include "services/sync/sync_notes.hpp"

namespace pagelark::services::sync {
namespace {

struct SyncCategoryOut {
    std::string name;
    std::string color;
    std::optional<std::string> parent_name;
    bool is_pinned = false;
    std::optional<std::int32_t> sort_order;
    std::optional<std::string> icon;
    std::string kind;
    boost::json::value config;  // the stored object, else null
};
PAGELARK_RECORD(SyncCategoryOut, name, color, parent_name, is_pinned, sort_order, icon, kind, config)

std::vector<SyncCategoryOut> categories_out(const std::vector<CategoryRow>& rows) {
    std::unordered_map<std::int64_t, const std::string*> names;
    for (const auto& c : rows) names[c.id] = &c.name;
    std::vector<SyncCategoryOut> out;
    out.reserve(rows.size());
    for (const auto& c : rows) {
        std::optional<std::string> parent;
        if (c.parent_id)
            if (auto it = names.find(*c.parent_id); it != names.end()) parent = *it->second;
        out.push_back({c.name, c.color.value_or(std::string(kDefaultCategoryColor)), std::move(parent), c.is_pinned,
                       c.sort_order, c.icon, c.kind.empty() ? std::string("folder") : c.kind,
                       object_or_null(c.config)});
    }
    return out;
}

// A note's place in the pull's order.
struct PullPlace {
    std::int64_t id = 0;
    db::OptTime updated_at;
};
PAGELARK_RECORD(PullPlace, id, updated_at)

// A place with one of its note's links (none for a note without links).
struct PlaceLink {
    std::int64_t id = 0;
    db::OptTime updated_at;
    std::optional<std::int64_t> category_id;
    std::optional<std::string> name, color;
};
PAGELARK_RECORD(PlaceLink, id, updated_at, category_id, name, color)

// The conditions below name the notes `n`.
// The notes after `p` in the pull's order (a stamp of none comes first).
void add_after(const PullPlace& p, std::string& sql, db::Params& params) {
    if (!p.updated_at) {
        sql += " AND (n.updated_at IS NOT NULL OR n.id > ?)";
        params.emplace_back(p.id);
        return;
    }
    db::add_keyset_after(sql, params, "n.updated_at", "n.id", db::KeysetOrder::ascending, *p.updated_at, p.id);
}

// The notes up to `p`, itself included.
void add_up_to(const PullPlace& p, std::string& sql, db::Params& params) {
    if (!p.updated_at) {
        sql += " AND n.updated_at IS NULL AND n.id <= ?";
        params.emplace_back(p.id);
        return;
    }
    sql += " AND (n.updated_at IS NULL OR n.updated_at < ? OR (n.updated_at = ? AND n.id <= ?))";
    params.emplace_back(*p.updated_at);
    params.emplace_back(*p.updated_at);
    params.emplace_back(p.id);
}

bool before(const PullPlace& a, const PullPlace& b) {
    // A stamp of none comes first, as in the statements' ORDER BY.
    return std::tie(a.updated_at, a.id) < std::tie(b.updated_at, b.id);
}

bool before(const db::NoteRow& a, const db::NoteRow& b) {
    return std::tie(a.updated_at, a.id) < std::tie(b.updated_at, b.id);
}

// The live or the trashed notes in the pull's order, read a batch at a time
// after the last one read. Both are ranges of the (user, deleted_at,
// updated_at) index (its rows end with the id): the live ones are read in
// its order, the trashed ones sorted by the database each batch. Since a
// cursor they are the changed ones alone, read as places and then a page of
// notes at a time by primary key: first those pushed since the cursor with
// an edit older than it (`pushed`, whose places come before every stamp
// past the cursor), then the range of stamps past the cursor. A full pull
// reads the notes themselves in the index's order, a page's worth at a
// time, so that each row is read once.
struct PlaceStream {
    bool trashed = false;
    std::vector<PullPlace> places;  // since a cursor: read and not yet taken
    std::vector<db::NoteRow> rows;  // in a full pull: read and not yet taken
    std::size_t at = 0;
    bool last_batch = false;            // places or rows holds the last ones
    std::optional<PullPlace> after;     // the last place read of the index's range
    std::optional<PullPlace> end;       // where this pull stops in that range
    std::vector<PullPlace> pushed;      // since a cursor: in order, from pushed_at on not yet taken
    std::size_t pushed_at = 0;
    std::vector<std::int64_t> pushed_ids;  // of `pushed`, sorted
    const PullPlace* head() const { return at < places.size() ? &places[at] : nullptr; }
    const db::NoteRow* row_head() const { return at < rows.size() ? &rows[at] : nullptr; }
};

// The ids of the notes an answer has sent, 8 bytes each: a sorted run and
// a small set of the latest, merged into the run once it fills.
class SentIds {
public:
    bool contains(std::int64_t id) const {
        return latest_.contains(id) || std::binary_search(sorted_.begin(), sorted_.end(), id);
    }
    void add(std::int64_t id) {
        if (!latest_.insert(id).second) return;
        if (latest_.size() < kLatest) return;
        const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
        sorted_.insert(sorted_.end(), latest_.begin(), latest_.end());
        std::sort(sorted_.begin() + middle, sorted_.end());
        std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end());
        latest_.clear();
    }

private:
    static constexpr std::size_t kLatest = 4096;
    std::vector<std::int64_t> sorted_;
    std::unordered_set<std::int64_t> latest_;
};

// Reads the notes in order, so that no statement reads more than one page's
// texts (a size is known only by reading the text) and no connection is held
// while a page is sent.
class NotesPull final : public http::PagedAnswer {
public:
    NotesPull(std::shared_ptr<Process> state, CallerId caller, std::optional<WallTime> cursor, std::string head,
              std::string server_time)
        : http::PagedAnswer(state->runtime, caller, std::move(head)),
          state_(std::move(state)),
          caller_(caller),
          cursor_(cursor),
          server_time_(std::move(server_time)) {
        streams_[1].trashed = true;
    }

    // The first places or notes, read before the answer starts, so that a
    // failure there is still answered with its status.
    Task<void> start() {
        if (cursor_) co_await read_pushed();
        for (auto& s : streams_) {
            if (cursor_)
                co_await read(s);
            else
                co_await read_rows(s, page_notes_);
        }
    }

private:
    static void add_stream(const PlaceStream& s, std::string& sql) {
        sql += s.trashed ? " AND n.deleted_at IS NOT NULL" : " AND n.deleted_at IS NULL";
    }

    // The notes pushed since the cursor with an edit from before it, of
    // both streams, by one walk of the (user, pushed stamp) index in its
    // order, a batch of entries at a time: their places are anywhere in the
    // order of stamps, which that index cannot give, so they are sorted
    // here once rather than walked again for each batch. One pushed with a
    // stamp past the cursor is of the range of stamps instead.
    Task<void> read_pushed() {
        struct PushedEntry {
            std::int64_t id = 0;
            db::OptTime updated_at;
            db::OptTime sync_pushed_at;
            bool trashed = false;
        };
        std::vector<PushedEntry> seen;
        std::optional<PushedEntry> last;
        for (;;) {
            std::string sql =
                "SELECT n.id, n.updated_at, n.sync_pushed_at, n.deleted_at IS NOT NULL FROM notes n FORCE INDEX "
                "(idx_notes_user_sync_pushed) WHERE n.user_id = ? AND n.sync_pushed_at > ?";
            db::Params params;
            params.emplace_back(caller_);
            params.emplace_back(*cursor_);
            if (last)
                db::add_keyset_after(sql, params, "n.sync_pushed_at", "n.id", db::KeysetOrder::ascending,
                                     *last->sync_pushed_at, last->id);
            sql += " ORDER BY n.sync_pushed_at, n.id LIMIT ?";
            params.emplace_back(kPullKeyBatch);
            stop_if_gone();
            db::Pool db = pool();
            using Entry = std::tuple<std::int64_t, db::OptTime, db::OptTime, bool>;
            auto batch = co_await db.fetch_all<Entry>(sql, std::move(params));
            if (batch.empty()) break;
            const auto& [last_id, last_updated, last_pushed, last_trashed] = batch.back();
            last = PushedEntry{last_id, last_updated, last_pushed, last_trashed};
            for (auto& [id, updated_at, pushed_at, trashed] : batch)
                if (!updated_at || *updated_at <= *cursor_) seen.push_back({id, updated_at, pushed_at, trashed});
            if (static_cast<std::int64_t>(batch.size()) < kPullKeyBatch) break;
        }
        // A note pushed again while the walk ran may be met twice: its later
        // entry is the one it has now (one moved past the cursor meanwhile is
        // left out at its page, leave_out_moved_pushed).
        std::stable_sort(seen.begin(), seen.end(),
                         [](const PushedEntry& a, const PushedEntry& b) { return a.id < b.id; });
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (i + 1 == seen.size() || seen[i + 1].id != seen[i].id)
                streams_[seen[i].trashed ? 1 : 0].pushed.push_back({seen[i].id, seen[i].updated_at});
        for (auto& s : streams_) {
            std::sort(s.pushed.begin(), s.pushed.end(),
                      [](const PullPlace& a, const PullPlace& b) { return before(a, b); });
            s.pushed_ids.reserve(s.pushed.size());
            for (const auto& p : s.pushed) s.pushed_ids.push_back(p.id);
            std::sort(s.pushed_ids.begin(), s.pushed_ids.end());
        }
    }

    // The next batch of places since the cursor: of the pushed ones while
    // any is left, then of the range of stamps past the cursor.
    Task<void> read(PlaceStream& s) {
        if (s.pushed_at < s.pushed.size()) {
            co_await take_pushed(s);
            co_return;
        }
        // The batch's links come with its places, joined by the primary key
        // of the links (the category index would read all of a category's
        // links). The limit counts a note once per link, so the last note of
        // a full batch may miss some of its links: it is left to the next
        // batch.
        db::Pool db = pool();
        std::vector<PlaceLink> rows;
        bool full = false;
        for (std::int64_t limit = kPullKeyBatch;; limit *= 2) {
            std::string sql = "SELECT n.id, n.updated_at, nc.category_id, c.name, c.color FROM (";
            db::Params params;
            add_stamped(s, true, "n.updated_at, n.id", limit, sql, params);
            sql += ") n LEFT JOIN note_categories nc FORCE INDEX (PRIMARY) ON nc.note_id = n.id "
                   "LEFT JOIN categories c ON c.id = nc.category_id ORDER BY n.updated_at, n.id LIMIT ?";
            params.emplace_back(limit);
            rows = co_await db.fetch_all<PlaceLink>(sql, std::move(params));
            full = static_cast<std::int64_t>(rows.size()) == limit;
            if (!full) break;
            const std::int64_t cut = rows.back().id;
            while (!rows.empty() && rows.back().id == cut) rows.pop_back();
            // A note with more links than the batch holds rows: read again with room for them.
            if (!rows.empty()) break;
            stop_if_gone();
        }
        s.places.clear();
        s.at = 0;
        for (auto from = rows.begin(); from != rows.end();) {
            auto to = std::find_if(from, rows.end(), [&](const PlaceLink& r) { return r.id != from->id; });
            const PullPlace place{from->id, from->updated_at};
            s.after = place;
            // A pushed note that a save moved past the cursor since the
            // pushed ones were read is no place of this range: see
            // leave_out_moved_pushed.
            if (!std::binary_search(s.pushed_ids.begin(), s.pushed_ids.end(), place.id)) {
                s.places.push_back(place);
                add_links(from, to);
            }
            from = to;
        }
        s.last_batch = !full;
        if (rows.empty()) co_return;
        co_await read_end(s);
    }

    // The links of one note's rows of a batch, in the order of their categories' ids.
    void add_links(std::vector<PlaceLink>::iterator from, std::vector<PlaceLink>::iterator to) {
        std::sort(from, to, [](const PlaceLink& a, const PlaceLink& b) { return a.category_id < b.category_id; });
        links_.erase(from->id);  // of a place met again: its links as they are now
        for (auto it = from; it != to; ++it)
            if (it->name)
                links_[it->id].push_back({std::move(*it->name), it->color.value_or(std::string(kDefaultCategoryColor))});
    }

    // The next batch of the pushed places, with their links.
    Task<void> take_pushed(PlaceStream& s) {
        const std::size_t end = std::min(s.pushed.size(), s.pushed_at + static_cast<std::size_t>(kPullKeyBatch));
        s.places.assign(s.pushed.begin() + static_cast<std::ptrdiff_t>(s.pushed_at),
                        s.pushed.begin() + static_cast<std::ptrdiff_t>(end));
        s.pushed_at = end;
        s.at = 0;
        if (s.pushed_at == s.pushed.size()) {
            s.pushed.clear();
            s.pushed.shrink_to_fit();
        }
        std::vector<NoteId> ids;
        ids.reserve(s.places.size());
        for (const auto& p : s.places) ids.push_back(NoteId{p.id});
        stop_if_gone();
        co_await read_links(ids, links_);
    }

    // The links of `ids` into `into`, each note's in the order of their
    // categories' ids: one join from the links' primary key (from the
    // categories, the category index would read all of a category's links),
    // sorted here (an ORDER BY would cost the join a temporary table).
    Task<void> read_links(const std::vector<NoteId>& ids, NoteCategoryMap& into) {
        if (ids.empty()) co_return;
        using LinkRow = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>;
        db::Pool db = pool();
        auto rows = co_await db.fetch_all<LinkRow>(
            "SELECT nc.note_id, nc.category_id, c.name, c.color FROM note_categories nc FORCE INDEX (PRIMARY) "
            "STRAIGHT_JOIN categories c ON c.id = nc.category_id WHERE nc.note_id IN (" +
                db::placeholders(ids.size()) + ")",
            db::Params(ids.begin(), ids.end()));
        std::sort(rows.begin(), rows.end(), [](const LinkRow& a, const LinkRow& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
        });
        for (auto id : ids) into.erase(id.value);
        for (auto& [note, category, name, color] : rows)
            into[note].push_back({std::move(name), color.value_or(std::string(kDefaultCategoryColor))});
    }

    // The places of a stream whose stamps are past the cursor, in `order`,
    // at most `limit` of them: a range of the index that has the stamp
    // after the user.
    void add_stamped(const PlaceStream& s, bool bounded, std::string_view order, std::int64_t limit,
                     std::string& sql, db::Params& params) const {
        sql += "SELECT n.id, n.updated_at FROM notes n FORCE INDEX (idx_notes_user_live) WHERE n.user_id = ?";
        params.emplace_back(caller_);
        add_stream(s, sql);
        sql += " AND n.updated_at > ?";
        params.emplace_back(*cursor_);
        if (bounded && s.after) add_after(*s.after, sql, params);
        if (bounded && s.end) add_up_to(*s.end, sql, params);
        sql += " ORDER BY ";
        sql += order;
        sql += " LIMIT ?";
        params.emplace_back(limit);
    }

    // The next `want` notes of a full pull's stream, read in the index's
    // order, then their links by one join: a correlated read of the links
    // in the rows' statement would run once a row.
    Task<void> read_rows(PlaceStream& s, std::size_t want) {
        static const std::string head = "SELECT " + std::string(db::kNoteColumns) +
                                        " FROM notes n FORCE INDEX (idx_notes_user_live) WHERE n.user_id = ?";
        std::string sql = head;
        db::Params params;
        params.emplace_back(caller_);
        add_stream(s, sql);
        if (s.after) add_after(*s.after, sql, params);
        if (s.end) add_up_to(*s.end, sql, params);
        sql += " ORDER BY n.updated_at, n.id LIMIT ?";
        params.emplace_back(static_cast<std::int64_t>(want));
        stop_if_gone();
        db::Pool db = pool();
        s.rows = co_await db.fetch_all<db::NoteRow>(sql, std::move(params));
        s.at = 0;
        s.last_batch = s.rows.size() < want;
        if (s.rows.empty()) co_return;
        s.after = PullPlace{s.rows.back().id, s.rows.back().updated_at};
        std::vector<NoteId> ids;
        ids.reserve(s.rows.size());
        for (const auto& row : s.rows) ids.push_back(NoteId{row.id});
        stop_if_gone();
        co_await read_links(ids, row_links_);
        co_await read_end(s);
    }

    // Where a stream of more than one batch stops.
    Task<void> read_end(PlaceStream& s) {
        if (s.end || s.last_batch) co_return;
        // Notes of more than one batch end where the last of them stood now:
        // a note saved while the pull runs moves past that place and comes
        // with the next pull (its stamp is later than server_time), so a
        // note comes once in an answer. Only one that a push moves meanwhile
        // to a device's older time, still before that place (in its stream or
        // into or out of the trash), may come again, later and as it is now.
        static constexpr std::string_view kLastFirst = "n.updated_at DESC, n.id DESC";
        std::string end_sql = "SELECT n.id, n.updated_at FROM ";
        db::Params end_params;
        if (cursor_) {
            end_sql += '(';
            add_stamped(s, false, kLastFirst, 1, end_sql, end_params);
            end_sql += ") n";
        } else {
            end_sql += "notes n FORCE INDEX (idx_notes_user_live) WHERE n.user_id = ?";
            end_params.emplace_back(caller_);
            add_stream(s, end_sql);
        }
        end_sql += " ORDER BY ";
        end_sql += kLastFirst;
        end_sql += " LIMIT 1";
        stop_if_gone();
        db::Pool db = pool();
        s.end = co_await db.fetch_optional<PullPlace>(end_sql, std::move(end_params));
        if (!s.end) s.end = s.after;
    }

    // The next place of the two streams, or none at the end.
    Task<std::optional<PullPlace>> next_place() {
        // A batch may give no place (each was a pushed one already had): read on.
        for (auto& s : streams_)
            while (!s.head() && !s.last_batch) co_await read(s);
        PlaceStream* first = nullptr;
        for (auto& s : streams_)
            if (s.head() && (!first || before(*s.head(), *first->head()))) first = &s;
        if (!first) co_return std::nullopt;
        co_return first->places[first->at++];
    }

    // A page's notes with their links.
    struct NotesPage final : http::PagedAnswer::Page {
        PagedNotes notes;
        NoteCategoryMap links;
    };

    Task<std::unique_ptr<Page>> read() override {
        if (!cursor_) co_return co_await read_full_page();
        for (;;) {
            std::vector<NoteId> ids;
            while (ids.size() < page_notes_) {
                stop_if_gone();
                auto next = co_await next_place();
                if (!next) break;
                ids.push_back(NoteId{next->id});
            }
            if (ids.empty()) co_return nullptr;
            stop_if_gone();
            auto page = std::make_unique<NotesPage>();
            db::Pool db = pool();
            page->notes = co_await read_note_page(db, caller_, ids);
            leave_out_moved_pushed(page->notes);
            leave_out_sent(page->notes);
            stop_if_gone();
            co_await give_references(page->notes);
            for (auto id : ids)
                if (auto link = links_.extract(id.value)) page->links.insert(std::move(link));
            mark_sent(page->notes);
            // A page whose notes were all deleted meanwhile writes nothing: on to the next.
            if (page->notes.rows.empty()) continue;
            page_notes_ = http::next_page_rows(page->notes.rows.size(), page->notes.text_bytes, kPullPageBytes,
                                               kPullPageRows);
            co_return page;
        }
    }

    // A pushed note whose stamp a save moved past the cursor since the
    // pushed ones were read stands past this pull's end now, as any note
    // saved while it runs: it comes with the next pull, not here as well.
    void leave_out_moved_pushed(PagedNotes& notes) const {
        std::erase_if(notes.rows, [&](const db::NoteRow& row) {
            if (!row.updated_at || *row.updated_at <= *cursor_) return false;
            for (const auto& s : streams_)
                if (std::binary_search(s.pushed_ids.begin(), s.pushed_ids.end(), row.id)) {
                    notes.text_bytes -= note_text_bytes(row);
                    return true;
                }
            return false;
        });
    }

    // A note saved while the pull runs within the second of the pull's end,
    // or moved by a push to a time before it, stands again past the cursor:
    // it is sent once, as first read. Its later state is stamped (or marked
    // pushed) past the cursor answered, so the next pull brings it.
    void leave_out_sent(PagedNotes& notes) {
        std::unordered_set<std::int64_t> page;
        std::erase_if(notes.rows, [&](const db::NoteRow& row) {
            const bool earlier = sent_.contains(row.id);
            if (!earlier && page.insert(row.id).second) return false;
            notes.text_bytes -= note_text_bytes(row);
            // A copy in this page keeps its links; one sent before needs none.
            if (earlier) {
                row_links_.erase(row.id);
                links_.erase(row.id);
            }
            return true;
        });
    }
    void mark_sent(const PagedNotes& notes) {
        for (const auto& row : notes.rows) sent_.add(row.id);
    }

    // A page of a full pull: its notes taken in order from the two streams'
    // rows, each stream read again once it has none left, for no more than
    // the page still lacks (what is read beyond the page waits for the next).
    Task<std::unique_ptr<Page>> read_full_page() {
        for (;;) {
            auto page = std::make_unique<NotesPage>();
            auto& rows = page->notes.rows;
            rows.reserve(page_notes_);
            while (rows.size() < page_notes_) {
                stop_if_gone();
                for (auto& s : streams_)
                    if (!s.row_head() && !s.last_batch) co_await read_rows(s, page_notes_ - rows.size());
                PlaceStream* first = nullptr;
                for (auto& s : streams_)
                    if (s.row_head() && (!first || before(*s.row_head(), *first->row_head()))) first = &s;
                if (!first) break;
                rows.push_back(std::move(first->rows[first->at++]));
                page->notes.text_bytes += note_text_bytes(rows.back());
            }
            if (rows.empty()) co_return nullptr;
            leave_out_sent(page->notes);
            for (const auto& row : rows)
                if (auto link = row_links_.extract(row.id)) page->links.insert(std::move(link));
            stop_if_gone();
            co_await give_references(page->notes);
            mark_sent(page->notes);
            if (rows.empty()) continue;
            page_notes_ = http::next_page_rows(rows.size(), page->notes.text_bytes, kPullPageBytes, kPullPageRows);
            co_return page;
        }
    }

    void write(Page& page, std::string& out) override {
        static const std::vector<db::NoteCategoryRef> kNone;
        auto& [notes, links] = static_cast<NotesPage&>(page);
        out.reserve(out.size() + notes.text_bytes * 11 / 10 + 400 * notes.rows.size());
        // Each note's texts are let go once written: the page's rows and its
        // text are not held whole at once.
        for (auto& row : notes.rows) {
            if (written_++) out += ',';
            auto found = links.find(row.id);
            write_record<record_style::sorted>(
                sync_note_out(std::move(row), found == links.end() ? kNone : found->second), out);
        }
    }

    // A note without a reference (a row older than references for every
    // note) is given one before it is sent. One whose row another write holds
    // keeps none for now, and is left out: a note is never sent without its
    // reference, and the one it is given later marks it for the next pull.
    Task<void> give_references(PagedNotes& notes) {
        std::vector<NoteId> missing;
        for (const auto& row : notes.rows)
            if (!row.client_ref) missing.push_back(NoteId{row.id});
        if (missing.empty()) co_return;
        co_await give_client_refs(*state_, caller_, missing);
        using RefRow = std::tuple<std::int64_t, std::optional<std::string>>;
        db::Pool db = pool();
        auto given = co_await db.fetch_all<RefRow>(
            "SELECT id, client_ref FROM notes WHERE user_id = ? AND id IN (" + db::placeholders(missing.size()) + ")",
            caller_, db::Params(missing.begin(), missing.end()));
        std::unordered_map<std::int64_t, std::optional<std::string>> refs;
        for (auto& [id, ref] : given) refs.emplace(id, std::move(ref));
        for (auto& row : notes.rows)
            if (auto it = refs.find(row.id); !row.client_ref && it != refs.end()) row.client_ref = std::move(it->second);
        std::erase_if(notes.rows, [](const db::NoteRow& row) { return !row.client_ref; });
    }

    // The pool for this answer's statements: a wait for a connection ends
    // once the client has gone.
    db::Pool pool() const { return state_->pool.watching(&gone()); }
    void stop_if_gone() const {
        if (gone().is_set()) throw client_gone_error();
    }

    void tail(std::string& out) override {
        out += "],\"server_time\":";
        json::write_string(server_time_, out);
        out += '}';
    }

    const std::shared_ptr<Process> state_;  // held for as long as the answer is sent
    const CallerId caller_;
    const std::optional<WallTime> cursor_;
    const std::string server_time_;
    PlaceStream streams_[2];  // the live notes, the trashed ones
    NoteCategoryMap links_;   // since a cursor: of the places read and not yet in a page
    NoteCategoryMap row_links_;  // in a full pull: of the rows read and not yet in a page
    SentIds sent_;  // the notes of the pages so far
    std::size_t page_notes_ = http::kFirstPageRows;
    std::size_t written_ = 0;  // of write() alone
};

}  // namespace

Task<http::Response> pull_sync_changes(std::shared_ptr<Process> state, CallerId caller, const SyncPullIn& in,
                                       const Event* gone) {
    co_await ensure_note_client_refs(*state, caller, gone);
    std::optional<WallTime> cursor;
    if (in.since) cursor = parse_datetime_loose(*in.since);

    // The categories come with the database's time, which stamps the notes:
    // the cursor answered is read before the notes, one second early and
    // before every write of the user's notes still open, so that a change
    // committed while this pull runs, or later in this second, or by such a
    // write however late, comes with the next pull.
    static const std::string categories_sql = "SELECT NOW(6) AS db_now, " + std::string(kCategoryColumns) +
                                              " FROM (SELECT 1 AS one_row) o LEFT JOIN categories ON user_id = ?";
    db::Pool db = state->pool.watching(gone);
    auto rows = co_await db.fetch_all<db::Row>(categories_sql, caller);
    if (rows.empty()) throw std::runtime_error("the categories' read gave no row");
    std::string server_time =
        format_datetime(note_cursor_time(*state, caller, rows.front().get<WallTime>("db_now")));
    std::vector<CategoryRow> categories;
    categories.reserve(rows.size());
    for (auto& row : rows)
        if (row.get<std::optional<std::int64_t>>("id")) categories.push_back(CategoryRow::from_row(row));
    std::string head = "{\"categories\":";
    write_record<record_style::sorted>(categories_out(categories), head);
    head += ",\"notes\":[";
    auto body = std::make_shared<NotesPull>(std::move(state), caller, cursor, std::move(head), std::move(server_time));
    co_await body->start();
    co_return http::paged_json_answer(std::move(body));
}

}  // namespace pagelark::services::sync
