/*
 * Reads, creates, changes and deletes a user's note categories in the database and writes them as
 * JSON, either as one object or as the blocks of a list. A change first loads the row under its
 * owner, checks the input against it, and only then writes. When the name or colour changes, or
 * the category goes, the write runs through change_shown_category, which also marks the linked
 * notes for sync; other updates use a plain transaction. The list path reads result rows in place
 * and takes each large configuration's answer form from CategoryConfigForms, so that its text is
 * not checked again on every request.
 */
#include "services/categories/categories.hpp"

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "http/text_blocks.hpp"
#include "services/notes/note_settings.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/categories/categories_state.hpp"
#include "services/categories/category_palette.hpp"
#include "services/categories/category_sync_marks.hpp"
#include "services/categories/collection_schema.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

// Stands in for a null colour in answers only; the row itself keeps null. Both write_head and
// category_out use it.
constexpr std::string_view kDefaultColor = "#6c757d";
constexpr std::size_t kMaxNameChars = 50;
constexpr std::string_view kNameLengthMessage = "分类名称长度需在 1~50 字符之间";
constexpr std::string_view kKindMessage = "kind 只能是 folder / collection / canvas";
constexpr std::string_view kNotFound = "分类未找到";

using CategoryChange = std::function<Task<void>(db::Transaction&)>;

// The ids are returned in ascending order because change_shown_category passes them to
// set_difference, which needs both of its ranges sorted.
Task<std::vector<NoteId>> linked_notes(db::Executor& db, CategoryId category) {
    auto ids = co_await db.fetch_all<std::int64_t>("SELECT note_id FROM note_categories WHERE category_id = ?",
                                                   category);
    std::vector<NoteId> out;
    out.reserve(ids.size());
    for (auto id : ids) out.push_back(NoteId{id});
    std::sort(out.begin(), out.end());
    co_return out;
}

spdlog::logger& categories_log() { return log::get("pagelark_backend::services::categories"); }

// Both ends are clamped to the size, so a range past the end is shorter or empty: with five ids, 3
// to 6 gives the last two and 5 to 10 gives none. `from` must not exceed `to`.
std::vector<NoteId> ids_between(const std::vector<NoteId>& ids, std::size_t from, std::size_t to) {
    return {ids.begin() + static_cast<std::ptrdiff_t>(std::min(from, ids.size())),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(to, ids.size()))};
}

// Hands what a change still owes to the finisher unless the request marked
// it all, also when the request goes before its groups are through.
struct OwedMarksHandOver {
    AppState& state;
    bool owed = false;
    // Runs on each way out, including when the coroutine is destroyed while suspended. A
    // destructor must not let an exception out, hence the catch around the wake.
    ~OwedMarksHandOver() {
        if (!owed) return;
        try {
            state.categories->owed_sync_marks.wake();
        } catch (...) {
            // The entry stays; the next change or the next start finishes it.
        }
    }
};

// A change of a category that its notes show in a sync pull (its name, its
// colour, or the category gone) changes no note row, so no stamp moves: its
// linked notes are marked for sync. The change commits with the marks of a
// first group of them (and of the notes linked since the look-up) and an
// entry naming the rest; they are marked after it, a group a write, so that
// a pull that carries one of them carries it as changed. Once the change has
// committed nothing turns its answer into an error: a group not had (a row
// held, a turn not come, a database error) stays in the entry for the
// finisher.
Task<void> change_shown_category(AppState& state, CallerId caller, CategoryId category,
                                 const CategoryChange& change) {
    // Read outside the transaction, so links can still change before the first write. That body
    // looks again and compares with this list.
    const auto linked = co_await linked_notes(state.pool, category);
    // Filled inside the first write's body and read after it, so it has to outlive that body.
    std::optional<BatchOperationId> entry;
    WholeNotesBody first = [&](db::Transaction& tx, const std::vector<NoteId>& held) -> Task<void> {
        // A note linked since the look-up joins this write.
        auto now_linked = co_await linked_notes(tx, category);
        std::vector<NoteId> late;
        // Gives the ids in now_linked that linked lacks: with linked {1, 2, 5} and now_linked {1,
        // 2, 3, 5}, late is {3}. A note unlinked in the meantime causes no difference here and is
        // still marked if it is held.
        std::set_difference(now_linked.begin(), now_linked.end(), linked.begin(), linked.end(),
                            std::back_inserter(late));
        std::vector<NoteId> marked = held;
        if (!late.empty()) {
            // Late notes were not part of the group this write was started with, so they are
            // locked here before they are marked. The ids taken over are those the lock reports,
            // not the ones asked for.
            auto more = co_await lock_notes_for_write(state, tx, std::move(late));
            for (auto id : more.ids()) marked.push_back(id);
        }
        // The links are read before this call, so a change that deletes the category cannot affect
        // which notes are found. The change, the marks and the entry share one transaction.
        co_await change(tx);
        co_await mark_notes_for_sync(tx, marked);
        entry = co_await record_owed_sync_marks(tx, caller, category,
                                                ids_between(linked, kSyncMarkGroup, linked.size()));
    };
    co_await write_notes_unstamped(state, caller, ids_between(linked, 0, kSyncMarkGroup), first);
    // Without an entry nothing was recorded as owed, so there are no later groups to go through.
    if (!entry) co_return;

    // Set as owed from the start, so that an early end anywhere below still wakes the finisher.
    // Only a successful close of the entry takes it back.
    OwedMarksHandOver hand_over{state, true};
    std::size_t left = 0;
    std::string cause;
    // Starts at the second group, since the first was committed with the change. If a group were
    // 100 notes and 230 were linked, the turns would cover 100 to 199 and 200 to 229.
    for (std::size_t i = kSyncMarkGroup; i < linked.size(); i += kSyncMarkGroup) {
        const auto group = ids_between(linked, i, i + kSyncMarkGroup);
        // The body passes both the group that was asked for and the notes actually held, along
        // with the entry, so that the marks and the entry's bookkeeping belong to one transaction.
        WholeNotesBody mark = [&](db::Transaction& tx, const std::vector<NoteId>& held) -> Task<void> {
            co_await mark_owed_notes(tx, *entry, group, held);
        };
        try {
            co_await write_notes_unstamped(state, caller, group, mark);
        } catch (const std::exception& e) {
            // A failed group counts in full and the loop goes on, so one held row does not keep
            // the later groups from being marked.
            left += group.size();
            // Only the first failure's text is kept for the log line; later ones merely add to the
            // count.
            if (cause.empty()) cause = e.what();
        }
    }
    if (left == 0) {
        try {
            co_await close_owed_sync_marks(state.pool, *entry);
            // Reached only when the close did not throw. If it did, owed stays true and the
            // destructor wakes the finisher.
            hand_over.owed = false;
        } catch (const std::exception&) {
            // The finisher removes the entry.
        }
        co_return;
    }
    // Here at least one group failed and owed is still true, so the finisher is woken as the
    // function returns.
    categories_log().info("category {} of user {} changed; {} of its {} notes left to be marked for sync after it "
                          "({})",
                          category.value, user_number(caller), left, linked.size(), cause);
}

// The user_id condition makes another user's category look the same as one that does not exist.
// The text is built once, on first use.
const std::string& select_by_id_sql() {
    static const std::string sql =
        "SELECT " + std::string(kCategoryColumns) + " FROM categories WHERE id = ? AND user_id = ? LIMIT 1";
    return sql;
}

// Pinned rows come first. `sort_order IS NULL` is 0 for rows with a number and 1 for those
// without, so orders null, 2 and 0 come out as 0, 2, null; equal orders fall back to the name.
const std::string& list_sql() {
    static const std::string sql = "SELECT " + std::string(kCategoryColumns) +
                                   " FROM categories WHERE user_id = ? ORDER BY is_pinned DESC, sort_order IS NULL "
                                   "ASC, sort_order ASC, name ASC";
    return sql;
}

// `key` is appended as it is and so must bring its own comma, quotes and colon. An absent value
// becomes null, while an empty text stays an empty JSON string.
void put_text(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    out += key;
    if (v)
        json::write_string(*v, out);
    else
        out += "null";
}

void put_int(std::string& out, std::string_view key, const std::optional<std::int64_t>& v) {
    out += key;
    out += v ? std::to_string(*v) : std::string("null");
}

// The view borrows the JSON string's memory and is good only while that string lives unchanged.
std::string_view sv(const bj::string& s) { return {s.data(), s.size()}; }

bool is_kind(std::string_view k) { return k == "folder" || k == "collection" || k == "canvas"; }

// A name trimmed and checked for length.
std::string checked_name(std::string_view raw) {
    std::string_view name = utf8::trim(raw);
    // Counted after trimming and in characters, not bytes: 50 Chinese characters pass although
    // they take 150 bytes in UTF-8. A name of blanks alone counts 0 and is refused.
    std::size_t n = utf8::char_count(name);
    if (n < 1 || n > kMaxNameChars) throw unprocessable(kNameLengthMessage);
    return std::string(name);
}

std::string config_text(const bj::value& config) { return json::write_sorted(validate_collection_schema(config)); }

// The unique key on (user_id, name) refused the statement.
bool is_name_clash(const db::DbError& e) {
    // The key's name is looked for in the error text, so a duplicate on another key is not
    // reported as a name clash. Renaming the key in the schema would turn these refusals into
    // plain database errors.
    return e.is_duplicate_key() && std::string_view(e.what()).find("uk_categories_user_name") != std::string_view::npos;
}

}  // namespace

void CategoryConfigForms::write(std::int64_t id, std::string_view stored, std::string& out) {
    if (stored.size() < kKeptFrom) {
        if (!json::write_sorted_object_text(stored, out)) out += "null";
        return;
    }
    std::string unused;
    // The Form is a temporary that lives until the end of this statement, which keeps the entry
    // behind its text alive during the append. `unused` stays empty because texts of this size do
    // not use the scratch.
    out += answer(id, stored, unused).text;
}

// The returned text may lie in `scratch`, in `stored` or in a cache entry. The Form keeps only the
// entry alive, so the caller must leave both of its own strings unchanged until it has used the
// text.
CategoryConfigForms::Form CategoryConfigForms::answer(std::int64_t id, std::string_view stored,
                                                      std::string& scratch) {
    // Small texts cost less to check than to look up.
    if (stored.size() < kKeptFrom) {
        Form form;
        scratch.clear();
        form.text = json::write_sorted_object_text(stored, scratch) ? std::string_view(scratch) : "null";
        return form;
    }
    // A kept verdict serves only the text it was made from: comparing costs
    // far less than reading the text again.
    if (auto held = entries_.get(id); held && (*held)->stored == stored) return form_of(std::move(*held), stored);
    // The entry is completed before it is inserted and reaches readers as const afterwards, so
    // they need no lock on its contents.
    auto entry = std::make_shared<Entry>();
    entry->stored.assign(stored);
    if (json::is_sorted_object_text(stored)) {
        entry->kind = Kind::as_is;
    } else {
        // With an error code, a malformed text does not throw. Such a text, or one that is not an
        // object, leaves the kind as the entry began with.
        bj::error_code ec;
        const bj::value v = bj::parse(stored, ec);
        if (!ec && v.is_object()) {
            entry->kind = Kind::written;
            entry->written = json::write_sorted(v);
        }
    }
    const std::size_t size = entry->stored.size() + entry->written.size();
    // One text may take at most an eighth of the bound: with a bound of 80, a size of 10 is kept
    // and 11 is answered without being kept.
    if (size <= max_bytes_ / 8) {
        // Past the bound everything goes (a replaced entry still counts):
        // lists then fill it again with what they use.
        if (bytes_.fetch_add(size) + size > max_bytes_) {
            entries_.clear();
            // Counting restarts with the entry about to be inserted. With a bound of 80 and 76
            // counted, adding 10 gives 86, so all entries go and the count becomes 10.
            bytes_ = size;
        }
        entries_.insert(id, entry);
    }
    return form_of(std::move(entry), stored);
}

CategoryConfigForms::Form CategoryConfigForms::form_of(std::shared_ptr<const Entry> entry, std::string_view stored) {
    Form form;
    switch (entry->kind) {
        // Points at the caller's text, not at the entry's equal copy. list_categories_blocks
        // compares the data pointers to learn that it may send the row's own string.
        case Kind::as_is: form.text = stored; break;
        case Kind::written: form.text = entry->written; break;
        case Kind::none: form.text = "null"; break;
    }
    // Moved last, since the switch still reads the entry. Moving the shared pointer does not move
    // the strings it owns, so a view of `written` stays valid.
    form.keep_ = std::move(entry);
    return form;
}

namespace {

// An absent column ends in a DbError here instead of a read from a wrong position.
std::size_t column_at(const db::Row& r, std::string_view name) {
    const auto i = r.index_of(name);
    if (!i) throw db::DbError("missing column " + std::string(name));
    return *i;
}

// Where the columns of a category result are, found once per result.
struct CategoryColumnsAt {
    explicit CategoryColumnsAt(const db::Row& r)
        : id(column_at(r, "id")),
          user_id(column_at(r, "user_id")),
          name(column_at(r, "name")),
          color(column_at(r, "color")),
          parent_id(column_at(r, "parent_id")),
          is_pinned(column_at(r, "is_pinned")),
          sort_order(column_at(r, "sort_order")),
          icon(column_at(r, "icon")),
          cover_url(column_at(r, "cover_url")),
          description(column_at(r, "description")),
          kind(column_at(r, "kind")),
          config(r.index_of("config")),
          created_at(column_at(r, "created_at")) {}
    std::size_t id, user_id, name, color, parent_id, is_pinned, sort_order, icon, cover_url, description, kind;
    // Optional, unlike the others, so a result without the configuration can still be read;
    // from_row then leaves the field empty.
    std::optional<std::size_t> config;
    std::size_t created_at;
};

// Every column but the configuration, which callers read as they need it.
CategoryRow fields_of(const db::Row& r, const CategoryColumnsAt& at) {
    // The values are given by position and must follow the field order of CategoryRow. Neighbours
    // such as icon, cover_url and description share a type, so a swap would still compile.
    return CategoryRow{r.get<std::int64_t>(at.id),
                       r.get<std::optional<std::int64_t>>(at.user_id),
                       r.get<std::string>(at.name),
                       r.get<std::optional<std::string>>(at.color),
                       r.get<std::optional<std::int64_t>>(at.parent_id),
                       r.get<bool>(at.is_pinned),
                       r.get<std::optional<std::int32_t>>(at.sort_order),
                       r.get<std::optional<std::string>>(at.icon),
                       r.get<std::optional<std::string>>(at.cover_url),
                       r.get<std::optional<std::string>>(at.description),
                       r.get<std::string>(at.kind),
                       std::nullopt,
                       r.get<db::OptTime>(at.created_at)};
}

}  // namespace

CategoryRow CategoryRow::from_row(const db::Row& r) {
    const CategoryColumnsAt at(r);
    CategoryRow row = fields_of(r, at);
    // A null configuration and one that was not selected both end as an empty field, so the row
    // alone does not tell them apart.
    if (at.config) row.config = r.get<std::optional<std::string>>(*at.config);
    return row;
}

// Also serves as the ownership check for parents and targets: callers may drop the row and rely on
// the not-found error alone.
Task<CategoryRow> fetch_category(Process& state, CallerId caller, CategoryId category) {
    auto row = co_await state.pool.fetch_optional<CategoryRow>(select_by_id_sql(), category, caller);
    if (!row) throw not_found(kNotFound);
    co_return std::move(*row);
}

// The first character must be a to z, and the rest may add digits and hyphens: "book-open" passes,
// while "2x", "Book" and an empty name do not. Accepted names are pure ASCII, so 32 bytes are 32
// characters.
bool is_valid_icon_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

namespace {

// A category's object up to its configuration's value.
void write_head(const CategoryRow& row, std::string& out) {
    // Leaves the object open right after the config key. The caller must append exactly one JSON
    // value and then call write_tail, or the answer is not valid JSON.
    out += "{\"id\":";
    out += std::to_string(row.id);
    out += ",\"name\":";
    json::write_string(row.name, out);
    out += ",\"color\":";
    json::write_string(row.color ? std::string_view(*row.color) : kDefaultColor, out);
    put_int(out, ",\"parent_id\":", row.parent_id);
    out += row.is_pinned ? ",\"is_pinned\":true" : ",\"is_pinned\":false";
    put_int(out, ",\"sort_order\":",
            row.sort_order ? std::optional<std::int64_t>(*row.sort_order) : std::optional<std::int64_t>());
    put_text(out, ",\"icon\":", row.icon);
    put_text(out, ",\"cover_url\":", row.cover_url);
    put_text(out, ",\"description\":", row.description);
    out += ",\"kind\":";
    // An empty stored kind is answered as folder, as in category_out; the two must stay in step.
    json::write_string(row.kind.empty() ? std::string_view("folder") : std::string_view(row.kind), out);
    out += ",\"config\":";
}

// Fills from the right and pads with zeros: 7 at width 2 becomes 07. Digits beyond the width are
// dropped, so the value must fit.
void put_digits(char* at, unsigned value, int width) {
    for (int k = width - 1; k >= 0; --k, value /= 10) at[k] = static_cast<char>('0' + value % 10);
}

// The created time as format_datetime writes it, without a text of its own
// for each of the list's rows.
void put_created_at(std::string& out, const db::OptTime& t) {
    out += ",\"created_at\":";
    if (!t) {
        out += "null";
        return;
    }
    // Floor, not truncation, keeps times before 1970 right: one second before the epoch falls on
    // 1969-12-31 with 23:59:59 as the time of day, not on a negative time.
    const auto day = std::chrono::floor<std::chrono::days>(*t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(*t - day)};
    const int year = static_cast<int>(ymd.year());
    // The fixed layout has room for four year digits, so years outside 0 to 9999 take the general
    // formatter.
    if (year < 0 || year > 9999) {
        json::write_string(format_datetime(*t), out);
        return;
    }
    // Nineteen characters of date and time plus two quotes make 21. The zeros are places to fill,
    // and the offsets below match them: the year starts at 1, the month at 6, the hours at 12.
    char text[21] = {'"', 0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0, '"'};
    put_digits(text + 1, static_cast<unsigned>(year), 4);
    put_digits(text + 6, static_cast<unsigned>(ymd.month()), 2);
    put_digits(text + 9, static_cast<unsigned>(ymd.day()), 2);
    put_digits(text + 12, static_cast<unsigned>(hms.hours().count()), 2);
    put_digits(text + 15, static_cast<unsigned>(hms.minutes().count()), 2);
    put_digits(text + 18, static_cast<unsigned>(hms.seconds().count()), 2);
    // The array has no terminating zero, so its size gives the length.
    out.append(text, sizeof text);
}

void write_tail(const CategoryRow& row, std::string& out) {
    put_created_at(out, row.created_at);
    out += '}';
}

// Stored texts from this size on are sent as blocks of their own.
constexpr std::size_t kOwnBlockFrom = 16 * 1024;

// A canvas spread over whole blocks: no block grows past its size, so
// their buffers are reused from answer to answer.
void append_in_blocks(http::BlockWriter& w, std::string_view text) {
    constexpr std::size_t kBlock = http::BlockWriter::kBlockSize;
    while (!text.empty()) {
        // Asked for again on every turn, because settle runs in between and the block being
        // written may be another one.
        std::string& out = w.text();
        // Takes what still fits, or a whole block's worth if the current block is already full, so
        // n is never 0 and the loop ends. With blocks of 100 and 70 used, the first piece is 30
        // long.
        const std::size_t n = std::min(text.size(), out.size() < kBlock ? kBlock - out.size() : kBlock);
        out.append(text.substr(0, n));
        text.remove_prefix(n);
        w.settle();
    }
}

}  // namespace

CategoryOut category_out(const CategoryRow& row) {
    CategoryOut out;
    out.id = row.id;
    out.name = row.name;
    out.color = row.color ? *row.color : std::string(kDefaultColor);
    out.parent_id = row.parent_id;
    out.is_pinned = row.is_pinned;
    if (row.sort_order) out.sort_order = *row.sort_order;
    out.icon = row.icon;
    out.cover_url = row.cover_url;
    out.description = row.description;
    out.kind = row.kind.empty() ? std::string("folder") : row.kind;
    if (row.config) {
        std::string sorted;
        // A stored text that is not a JSON object leaves the configuration unset and does not fail
        // the answer.
        if (json::write_sorted_object_text(*row.config, sorted)) out.config = JsonFragment{std::move(sorted)};
    }
    out.created_at = row.created_at;
    return out;
}

Task<std::vector<std::string>> list_categories_blocks(AppState& state, CallerId caller) {
    db::Params params;
    params.emplace_back(caller);
    // The rows as the statement gave them, read in place; a configuration
    // stored in its answer form becomes a block of the answer as it is.
    db::QueryResult result = co_await state.pool.query(list_sql(), std::move(params));
    http::BlockWriter w;
    w.text() += '[';
    std::string scratch;
    // Stays empty when there are no rows; only the loop, which then does not run, reads it.
    std::optional<CategoryColumnsAt> at;
    if (!result.rows.empty()) at.emplace(result.rows.front());
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        db::Row& r = result.rows[i];
        const CategoryRow row = fields_of(r, *at);
        if (i) w.text() += ',';
        write_head(row, w.text());
        // The list needs the configuration column: value() throws if the statement did not select
        // it.
        const std::size_t config_at = at->config.value();
        if (r.is_null(config_at)) {
            w.text() += "null";
        } else {
            // The row is this function's own and is read no further.
            auto* text = std::get_if<std::string>(&const_cast<db::Value&>(r.value(config_at)));
            std::optional<std::string> decoded;
            // When the driver's value is not held as a string, a decoded copy is made. It lives
            // outside the branch because `stored`, and perhaps the form's text, point into it.
            if (!text) decoded = r.get<std::string>(config_at);
            const std::string& stored = text ? *text : *decoded;
            // One scratch serves all rows, so the form's text has to be written out before the
            // next turn overwrites it.
            const auto form = state.categories->configs.answer(row.id, stored, scratch);
            // The move is allowed only if the text is the row's own string, byte for byte the
            // answer, and large enough. A written or scratch form has another data pointer and is
            // copied. After the move the form's text must not be read.
            if (text && form.text.data() == stored.data() && stored.size() >= kOwnBlockFrom)
                w.add_block(std::move(*text));
            else
                append_in_blocks(w, form.text);
        }
        write_tail(row, w.text());
        w.settle();
    }
    w.text() += ']';
    co_return std::move(w).finish();
}

Task<CategoryRow> create_category(Process& state, CallerId caller, CategoryCreateIn in) {
    std::string name = checked_name(in.name);
    // Catches the common duplicate before anything else is checked. It holds no lock, so the
    // unique key still decides between simultaneous creates.
    if (co_await state.pool.fetch_optional<std::int64_t>(
            "SELECT id FROM categories WHERE user_id = ? AND name = ? LIMIT 1", caller, name))
        throw bad_request("分类已存在");
    // The row is not needed; the call is made for its error when the parent is missing or belongs
    // to someone else.
    if (in.parent_id) co_await fetch_category(state, caller, CategoryId{*in.parent_id});
    std::string kind = in.kind.value_or("folder");
    if (!is_kind(kind)) throw unprocessable(kKindMessage);
    std::optional<std::string> config;
    // A JSON null counts as no configuration and is stored as SQL null, not as the text "null".
    if (in.config && !in.config->is_null()) config = config_text(*in.config);
    std::string color = random_category_color();
    db::ExecResult done;
    try {
        done = co_await state.pool.execute(
            "INSERT INTO categories (user_id, name, color, parent_id, is_pinned, kind, config, created_at) "
            "VALUES (?, ?, ?, ?, 0, ?, ?, NOW())",
            caller, name, color, in.parent_id, kind, config);
    } catch (const db::DbError& e) {
        // A concurrent create of the same name passed the test above.
        if (!is_name_clash(e)) throw;
        throw bad_request("分类已存在");
    }
    // Read back because the creation time is set by the database and the columns not named in the
    // insert get their values there.
    co_return co_await fetch_category(state, caller, CategoryId{static_cast<std::int64_t>(done.last_insert_id)});
}

// Members left out of the body keep their stored values. The body is taken by value, so the
// references and pointers into it stay good across the suspensions.
Task<CategoryRow> update_category(AppState& state, CallerId caller, CategoryId path_category,
                                  bj::value body) {
    if (!body.is_object()) throw unprocessable("请求体必须是 JSON 对象");
    const bj::object& in = body.get_object();
    CategoryRow row = co_await fetch_category(state, caller, path_category);
    // A copy from before the edits, compared later to decide whether the linked notes must be
    // marked.
    const CategoryRow shown_before = row;
    auto member = [&](std::string_view key) -> const bj::value* {
        auto it = in.find(key);
        return it == in.end() ? nullptr : &it->value();
    };
    auto refuse_kind = [](std::string_view key, std::string_view what) {
        throw unprocessable(std::string(key) + " 必须是" + std::string(what));
    };
    // A member given a value: none when absent or null, else of `kind`.
    auto given = [&](std::string_view key, bj::kind kind, std::string_view what) -> const bj::value* {
        const bj::value* v = member(key);
        if (!v || v->is_null()) return nullptr;
        if (v->kind() != kind) refuse_kind(key, what);
        return v;
    };
    // A member that null clears `field` with; any other value is of `kind`
    // and left to the caller's checks.
    auto nullable = [&](std::string_view key, bj::kind kind, std::string_view what, auto& field) -> const bj::value* {
        const bj::value* v = member(key);
        if (!v) return nullptr;
        if (v->is_null()) {
            field.reset();
            return nullptr;
        }
        if (v->kind() != kind) refuse_kind(key, std::string(what) + "或 null");
        return v;
    };

    if (const bj::value* v = given("name", bj::kind::string, "字符串")) {
        std::string name = checked_name(sv(v->get_string()));
        // Its own id is left out, so sending the current name again is not a clash.
        if (co_await state.pool.fetch_optional<std::int64_t>(
                "SELECT id FROM categories WHERE user_id = ? AND name = ? AND id != ? LIMIT 1", caller, name,
                path_category))
            throw bad_request("分类名称已存在");
        row.name = std::move(name);
    }
    // Null is ignored here, as it is for name, is_pinned and kind, while the members read through
    // `nullable` are cleared by it.
    if (const bj::value* v = given("color", bj::kind::string, "字符串")) {
        if (utf8::char_count(sv(v->get_string())) > 7) throw unprocessable("color 长度不能超过 7 字符");
        row.color = std::string(sv(v->get_string()));
    }
    if (const bj::value* v = given("is_pinned", bj::kind::bool_, "布尔值")) row.is_pinned = v->get_bool();
    // The JSON kind is tested, not just the value: 5 is accepted, 5.0 is a double and refused.
    if (const bj::value* v = nullable("sort_order", bj::kind::int64, "整数", row.sort_order)) {
        std::int64_t n = v->get_int64();
        // Checked in 64 bits before the narrowing cast, so a huge number is refused and not
        // wrapped into the range.
        if (n < 0 || n > 9999) throw unprocessable("sort_order 需在 0~9999 之间");
        row.sort_order = static_cast<std::int32_t>(n);
    }
    if (const bj::value* v = nullable("icon", bj::kind::string, "字符串", row.icon)) {
        if (!is_valid_icon_name(sv(v->get_string()))) throw unprocessable("icon 必须符合 Font Awesome 图标名格式");
        row.icon = std::string(sv(v->get_string()));
    }
    if (const bj::value* v = nullable("cover_url", bj::kind::string, "字符串", row.cover_url)) {
        if (utf8::char_count(sv(v->get_string())) > 255) throw unprocessable("cover_url 不能超过 255 字符");
        // An empty address clears the field just as null does, so no empty text is stored.
        if (v->get_string().empty())
            row.cover_url.reset();
        else
            row.cover_url = std::string(sv(v->get_string()));
    }
    if (const bj::value* v = nullable("description", bj::kind::string, "字符串", row.description)) {
        if (utf8::char_count(sv(v->get_string())) > 200) throw unprocessable("description 不能超过 200 字符");
        row.description = std::string(sv(v->get_string()));
    }
    if (const bj::value* v = given("kind", bj::kind::string, "字符串")) {
        if (!is_kind(sv(v->get_string()))) throw unprocessable(kKindMessage);
        row.kind = std::string(sv(v->get_string()));
    }
    // Uses `member` directly because no kind is demanded here; every value but null goes to the
    // schema validation.
    if (const bj::value* v = member("config")) {
        if (v->is_null())
            row.config.reset();
        else
            row.config = config_text(*v);
    }
    // Compares stored values, not displayed ones: giving a row with a null colour the default
    // colour counts as a change, although answers look the same.
    const bool shown = row.name != shown_before.name || row.color != shown_before.color;
    // Set only for a move under another category. A null parent moves the category to the top,
    // which cannot close a cycle, so the test is skipped.
    std::optional<std::int64_t> move_to;
    if (const bj::value* v = nullable("parent_id", bj::kind::int64, "整数", row.parent_id)) {
        std::int64_t p = v->get_int64();
        if (p == path_category.value) throw bad_request("不能移动到自身");
        co_await fetch_category(state, caller, CategoryId{p});
        move_to = p;
        row.parent_id = p;
    }

    // The descendant test and the write share one transaction over the
    // user's locked rows, so two crossing moves cannot build a cycle.
    CategoryChange change = [&](db::Transaction& tx) -> Task<void> {
        if (move_to) {
            using Link = std::tuple<std::int64_t, std::optional<std::int64_t>>;
            auto links = co_await tx.fetch_all<Link>(
                "SELECT id, parent_id FROM categories WHERE user_id = ? FOR UPDATE", caller);
            std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
            // The parent was found earlier without a lock and may have been deleted since, so it
            // is looked for again among the locked rows.
            bool parent_exists = false;
            for (const auto& [id, parent] : links) {
                if (id == *move_to) parent_exists = true;
                if (parent) children[*parent].push_back(id);
            }
            if (!parent_exists) throw not_found(kNotFound);
            // Besides collecting descendants, it lets each id be pushed only once, so the walk
            // ends even if the stored links already contain a loop.
            std::unordered_set<std::int64_t> seen;
            std::vector<std::int64_t> stack{path_category.value};
            while (!stack.empty()) {
                std::int64_t id = stack.back();
                stack.pop_back();
                if (auto it = children.find(id); it != children.end())
                    for (std::int64_t child : it->second)
                        if (seen.insert(child).second) stack.push_back(child);
            }
            // With 1 above 2 above 3, moving 1 under 3 collects {2, 3} and is refused; moving 3
            // under 1 collects nothing and passes.
            if (seen.contains(*move_to)) throw bad_request("不能移动到自己的子文件夹下");
        }
        try {
            co_await tx.execute(
                "UPDATE categories SET name = ?, color = ?, parent_id = ?, is_pinned = ?, sort_order = ?, icon = ?, "
                "cover_url = ?, description = ?, kind = ?, config = ? WHERE id = ? AND user_id = ?",
                row.name, row.color, row.parent_id, row.is_pinned, row.sort_order, row.icon, row.cover_url,
                row.description, row.kind, row.config, path_category, caller);
        } catch (const db::DbError& e) {
            // A concurrent rename took the name after the test above.
            if (!is_name_clash(e)) throw;
            throw bad_request("分类名称已存在");
        }
    };
    if (shown) {
        co_await change_shown_category(state, caller, path_category, change);
    } else {
        // Name and colour are unchanged, so no note needs a mark. The commit is reached only if
        // the change did not throw.
        auto tx = co_await state.pool.begin();
        co_await change(tx);
        co_await tx.commit();
    }
    // The row as edited in memory, not read again; it holds the values the update wrote.
    co_return row;
}

Task<void> delete_category(AppState& state, CallerId caller, CategoryId category) {
    // Gives the not-found error for a foreign or missing category, and the parent that its
    // children will get.
    CategoryRow row = co_await fetch_category(state, caller, category);
    CategoryChange change = [&](db::Transaction& tx) -> Task<void> {
        // Children move up one level before the row goes: with 1 above 2 above 3, deleting 2 puts
        // 3 under 1. If the deleted category was at the top, its parent is null and the children
        // become top-level.
        co_await tx.execute("UPDATE categories SET parent_id = ? WHERE user_id = ? AND parent_id = ?", row.parent_id,
                            caller, category);
        co_await tx.execute("DELETE FROM categories WHERE id = ? AND user_id = ?", category, caller);
    };
    co_await change_shown_category(state, caller, category, change);
}

}  // namespace pagelark::services
