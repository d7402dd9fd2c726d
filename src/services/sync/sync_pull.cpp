#include "services/sync/sync_pull.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "process.hpp"
#include "services/categories/categories.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/sync/paged_answer.hpp"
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

// A note's place and the bytes of its stored texts.
struct PullKey {
    std::int64_t id = 0;
    db::OptTime updated_at;
    std::int64_t bytes = 0;
};
PAGELARK_RECORD(PullKey, id, updated_at, bytes)

void add_since(const std::optional<WallTime>& cursor, std::string& sql, db::Params& params) {
    if (!cursor) return;
    sql += " AND (updated_at > ? OR sync_pushed_at > ?)";
    params.emplace_back(*cursor);
    params.emplace_back(*cursor);
}

// The notes after `p` in the pull's order (a stamp of none comes first).
void add_after(const PullPlace& p, std::string& sql, db::Params& params) {
    if (!p.updated_at) {
        sql += " AND (updated_at IS NOT NULL OR id > ?)";
        params.emplace_back(p.id);
        return;
    }
    sql += " AND (updated_at > ? OR (updated_at = ? AND id > ?))";
    params.emplace_back(*p.updated_at);
    params.emplace_back(*p.updated_at);
    params.emplace_back(p.id);
}

// The notes up to `p`, itself included.
void add_up_to(const PullPlace& p, std::string& sql, db::Params& params) {
    if (!p.updated_at) {
        sql += " AND updated_at IS NULL AND id <= ?";
        params.emplace_back(p.id);
        return;
    }
    sql += " AND (updated_at IS NULL OR updated_at < ? OR (updated_at = ? AND id <= ?))";
    params.emplace_back(*p.updated_at);
    params.emplace_back(*p.updated_at);
    params.emplace_back(p.id);
}

// Reads the notes a page at a time, each page by primary key, so that no
// statement reads more than one page's texts and no connection is held
// while a page is sent.
class NotesPull final : public PagedAnswer {
public:
    NotesPull(Process& state, CallerId caller, std::optional<WallTime> cursor, std::string head,
              std::string server_time)
        : PagedAnswer(caller, std::move(head)),
          state_(state),
          user_id_(caller.value),
          cursor_(cursor),
          server_time_(std::move(server_time)) {}

    // The first places, read before the answer starts, so that a failure
    // there is still answered with its status.
    Task<void> start() { co_await read_keys(); }

private:
    Task<void> read_keys() {
        std::string sql =
            "SELECT k.id, k.updated_at, CAST(LENGTH(n.title) + COALESCE(LENGTH(n.content), 0) + "
            "COALESCE(LENGTH(n.tags), 0) + COALESCE(LENGTH(n.properties), 0) AS SIGNED) AS bytes "
            "FROM (SELECT id, updated_at FROM notes WHERE user_id = ?";
        db::Params params{db::Param(user_id_)};
        add_since(cursor_, sql, params);
        if (after_) add_after(*after_, sql, params);
        if (last_) add_up_to(*last_, sql, params);
        sql += " ORDER BY updated_at, id LIMIT ?) AS k JOIN notes AS n ON n.id = k.id ORDER BY k.updated_at, k.id";
        params.emplace_back(kPullKeyBatch);
        keys_ = co_await state_.pool.fetch_all<PullKey>(sql, std::move(params));
        at_ = 0;
        keys_done_ = static_cast<std::int64_t>(keys_.size()) < kPullKeyBatch;
        if (keys_.empty()) co_return;
        after_ = PullPlace{keys_.back().id, keys_.back().updated_at};
        if (last_ || keys_done_) co_return;
        // A library of more than one batch ends where its last note stood
        // now: a note saved while the pull runs moves past that place and
        // comes with the next pull (its stamp is later than server_time),
        // so no note is sent twice in one answer.
        std::string last_sql = "SELECT id, updated_at FROM notes WHERE user_id = ?";
        db::Params last_params{db::Param(user_id_)};
        add_since(cursor_, last_sql, last_params);
        last_sql += " ORDER BY updated_at DESC, id DESC LIMIT 1";
        last_ = co_await state_.pool.fetch_optional<PullPlace>(last_sql, std::move(last_params));
        if (!last_) last_ = after_;
    }

    Task<bool> page(std::string& out) override {
        static const std::vector<db::NoteCategoryRef> kNone;
        for (;;) {
            if (at_ == keys_.size()) {
                if (keys_done_) co_return false;
                co_await read_keys();
                if (keys_.empty()) co_return false;
            }
            std::vector<std::int64_t> ids;
            std::unordered_map<std::int64_t, std::size_t> place;
            std::int64_t bytes = 0;
            for (; at_ < keys_.size() && (ids.empty() || bytes + keys_[at_].bytes <= kPullPageBytes); ++at_) {
                place.emplace(keys_[at_].id, ids.size());
                ids.push_back(keys_[at_].id);
                bytes += keys_[at_].bytes;
            }
            std::string sql = "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ? AND id IN (" +
                              db::placeholders(ids.size()) + ")";
            auto rows = co_await state_.pool.fetch_all<db::NoteRow>(sql, user_id_, db::Params(ids.begin(), ids.end()));
            auto categories = co_await load_note_categories_map(state_.pool, ids);
            std::sort(rows.begin(), rows.end(),
                      [&](const db::NoteRow& a, const db::NoteRow& b) { return place.at(a.id) < place.at(b.id); });
            out.reserve(out.size() + static_cast<std::size_t>(bytes) * 11 / 10 + 400 * rows.size());
            for (const auto& row : rows) {
                if (written_++) out += ',';
                auto found = categories.find(row.id);
                write_record<record_style::sorted>(sync_note_out(row, found == categories.end() ? kNone : found->second),
                                                   out);
            }
            // A page whose notes were all deleted meanwhile writes nothing: on to the next.
            if (!rows.empty()) co_return true;
        }
    }

    void tail(std::string& out) override {
        out += "],\"server_time\":";
        json::write_string(server_time_, out);
        out += '}';
    }

    Process& state_;
    const std::int64_t user_id_;
    const std::optional<WallTime> cursor_;
    const std::string server_time_;
    std::optional<PullPlace> last_;   // where the pull ends
    std::optional<PullPlace> after_;  // the last place read
    std::vector<PullKey> keys_;       // read and not yet all written
    std::size_t at_ = 0;
    bool keys_done_ = false;  // keys_ holds the last places
    std::size_t written_ = 0;
};

}  // namespace

Task<http::Response> pull_sync_changes(Process& state, CallerId caller, const std::optional<std::string>& since) {
    co_await ensure_note_client_refs(state.pool, caller);
    // Read before the notes and one second early: a change committed while
    // this pull runs, or later in this second, comes with the next pull.
    std::string server_time = format_datetime(now_cst_secs(state.clock) - std::chrono::seconds(1));
    std::optional<WallTime> cursor;
    if (since) cursor = parse_datetime_loose(*since);

    auto categories = co_await state.pool.fetch_all<CategoryRow>(
        "SELECT " + std::string(kCategoryColumns) + " FROM categories WHERE user_id = ?", caller.value);
    std::string head = "{\"categories\":";
    write_record<record_style::sorted>(categories_out(categories), head);
    head += ",\"notes\":[";
    auto body = std::make_shared<NotesPull>(state, caller, cursor, std::move(head), std::move(server_time));
    co_await body->start();
    co_return paged_json_answer(std::move(body));
}

}  // namespace pagelark::services::sync
