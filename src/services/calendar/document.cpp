/*
 * Reads and writes the calendar document, one row per user. Both the plain and the locking read go
 * through read_calendar_document, which normalises, so callers can count on "deleted" and "events"
 * being arrays of objects. A change is made by locking, editing the returned value, trimming and
 * serialising it, and passing the text to save_calendar_document before the transaction ends. The
 * error helpers let a caller tell a lost race for the first row from other database errors.
 */
#include "services/calendar/document.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"

namespace pagelark::services::calendar {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::string_view kSelect = "SELECT data FROM user_data WHERE user_id = ? AND `key` = 'calendar' LIMIT 1";
constexpr std::string_view kSelectForUpdate =
    "SELECT data FROM user_data WHERE user_id = ? AND `key` = 'calendar' FOR UPDATE";

// The object members of `source[name]`, in order, with `stamp` normalised.
array copy_objects(const object& source, std::string_view name, std::string_view stamp) {
    // A missing or non-array member gives an empty array, and elements that are not objects are
    // dropped.
    array out;
    auto it = source.find(name);
    if (it == source.end() || !it->value().is_array()) return out;
    for (const auto& element : it->value().get_array()) {
        if (!element.is_object()) continue;
        object copy = element.get_object();
        if (auto s = copy.find(stamp); s != copy.end()) {
            const value& v = s->value();
            // Null and "" are left as they are. Any other value that is not text, such as the
            // number 17, becomes "" through normalize_calendar_stamp.
            bool blank = v.is_null() || (v.is_string() && v.get_string().empty());
            if (!blank) s->value() = boost::json::string(normalize_calendar_stamp(v));
        }
        out.push_back(std::move(copy));
    }
    return out;
}

// The element must be an object. A missing or non-text "at" gives an empty view, which sorts as
// the oldest. The view points into the tombstone and is valid only while that is unchanged.
std::string_view at_of(const value& tombstone) {
    const auto& o = tombstone.get_object();
    auto it = o.find("at");
    if (it == o.end() || !it->value().is_string()) return {};
    const auto& s = it->value().get_string();
    return {s.data(), s.size()};
}

}  // namespace

object normalize_calendar_document(const value& stored) {
    // Static, so that `source` has something to point at when the stored value is no object.
    static const object empty;
    const object* source = &empty;
    if (stored.is_object()) {
        source = &stored.get_object();
        auto inner = source->find("value");
        // A document wrapped as {"value": {...}} is unwrapped, one level only.
        if (inner != source->end() && inner->value().is_object()) source = &inner->value().get_object();
    }
    object doc;
    doc["deleted"] = copy_objects(*source, "deleted", "at");
    doc["events"] = copy_objects(*source, "events", "updatedAt");
    doc["v"] = 2;
    return doc;
}

std::string normalize_calendar_stamp(const value& stamp) {
    if (!stamp.is_string()) return {};
    const auto& s = stamp.get_string();
    std::string_view trimmed = utf8::trim(std::string_view(s.data(), s.size()));
    if (trimmed.empty()) return {};
    if (auto t = parse_datetime_loose(trimmed)) return format_datetime(*t);
    return std::string(trimmed);
}

void trim_calendar_tombstones(object& document) {
    auto it = document.find("deleted");
    if (it == document.end() || !it->value().is_array()) return;
    array& deleted = it->value().get_array();
    // Up to the limit the array keeps its order; only a longer one is sorted newest first and cut.
    if (deleted.size() <= kCalendarTombstoneLimit) return;
    std::vector<value> kept;
    kept.reserve(deleted.size());
    // at_of calls get_object, which throws on anything else, so other elements are left out before
    // the sort.
    for (auto& t : deleted)
        if (t.is_object()) kept.push_back(std::move(t));
    // Comparing text gives time order because normalised stamps have a fixed width:
    // "2024-05-02T08:00:00" is greater than "2024-05-01T23:00:00". Tombstones with equal stamps
    // keep their order.
    std::stable_sort(kept.begin(), kept.end(), [](const value& a, const value& b) { return at_of(a) > at_of(b); });
    if (kept.size() > kCalendarTombstoneLimit) kept.resize(kCalendarTombstoneLimit);
    array out;
    out.reserve(kept.size());
    for (auto& t : kept) out.push_back(std::move(t));
    deleted = std::move(out);
}

value read_calendar_document(const std::optional<std::string>& data) {
    if (data) {
        boost::system::error_code ec;
        boost::json::parse_options opts;
        // Boost.JSON stops at depth 32 by default; a more deeply nested document would then fail
        // to parse and read as an empty calendar.
        opts.max_depth = 1000;
        auto v = boost::json::parse(boost::json::string_view(data->data(), data->size()), ec, {}, opts);
        if (!ec) return normalize_calendar_document(v);
    }
    return normalize_calendar_document(object());
}

Task<value> load_calendar_document(db::Pool& pool, CallerId caller) {
    // The outer optional is empty when there is no row, the inner one when the column is NULL.
    // Both read as an empty calendar.
    auto data = co_await pool.fetch_optional<std::optional<std::string>>(kSelect, caller);
    co_return read_calendar_document(data ? *data : std::nullopt);
}

Task<LockedDocument> lock_calendar_document(db::Transaction& tx, CallerId caller) {
    auto data = co_await tx.fetch_optional<std::optional<std::string>>(kSelectForUpdate, caller);
    LockedDocument out;
    // True for a row whose data is NULL as well, so the save that follows updates it instead of
    // inserting a second one.
    out.row_exists = data.has_value();
    out.document = read_calendar_document(data ? *data : std::nullopt);
    co_return out;
}

Task<void> save_calendar_document(db::Transaction& tx, CallerId caller, const std::string& text, bool row_exists) {
    // `row_exists` should come from lock_calendar_document. If another writer has made the row
    // before this INSERT, the error goes to the caller, who can test it with
    // is_first_insert_conflict.
    if (row_exists) {
        co_await tx.execute(
            "UPDATE user_data SET data = ?, updated_at = NOW() WHERE user_id = ? AND `key` = 'calendar'", text, caller);
    } else {
        co_await tx.execute("INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (?, 'calendar', ?, NOW())",
                            caller, text);
    }
}

bool is_duplicate_key_error(const db::DbError& error) {
    if (error.code() == 0) return false;  // not from the server
    // The message text is searched only when the code is neither of these two.
    if (error.code() == 1062 || error.code() == 1586) return true;
    return std::string_view(error.what()).find("Duplicate entry") != std::string_view::npos;
}

bool is_first_insert_conflict(const db::DbError& error) { return is_duplicate_key_error(error) || error.code() == 1213; }

std::string calendar_now_text(const Clock& clock) { return format_datetime(to_cst(clock.now_utc())); }

std::string serialize_calendar_document(const value& document) { return json::write_sorted(document); }

}  // namespace pagelark::services::calendar
