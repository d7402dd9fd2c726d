#pragma once
// The calendar document: one JSON object per user, stored in user_data under
// the key "calendar" as {"deleted":[...],"events":[...],"v":2}. Read
// leniently (anything unreadable is an empty calendar), written whole under
// the row lock. Members the server does not know stay as they are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/task.hpp"

namespace pagelark::db {
class Pool;
class Transaction;
class DbError;
}  // namespace pagelark::db

namespace pagelark::services::calendar {

inline constexpr std::size_t kCalendarTombstoneLimit = 500;
inline constexpr std::size_t kCalendarDocumentMaxBytes = 2'097'152;

// The normalised document: exactly "deleted", "events" and "v" (2).
boost::json::object normalize_calendar_document(const boost::json::value& stored);
// A stamp as text: non-text is "", trimmed, a loose date-time becomes
// "%Y-%m-%dT%H:%M:%S" at +08:00, anything else stays trimmed.
std::string normalize_calendar_stamp(const boost::json::value& stamp);
// Keeps the 500 newest tombstones (by "at", stable) once there are more.
void trim_calendar_tombstones(boost::json::object& document);

// The stored text read as a document (no row, NULL or not JSON: empty).
boost::json::value read_calendar_document(const std::optional<std::string>& data);

Task<boost::json::value> load_calendar_document(db::Pool& pool, CallerId caller);

struct LockedDocument {
    boost::json::value document;  // an object
    bool row_exists = false;
};
Task<LockedDocument> lock_calendar_document(db::Transaction& tx, CallerId caller);

// UPDATE when the row exists, else INSERT; database errors propagate as they are.
Task<void> save_calendar_document(db::Transaction& tx, CallerId caller, const std::string& text, bool row_exists);

bool is_duplicate_key_error(const db::DbError& error);
// A deadlock reported on the first INSERT: two first writers each held a gap
// lock from their FOR UPDATE; one of them made the row.
bool is_first_insert_conflict(const db::DbError& error);

// The current time at +08:00, "%Y-%m-%dT%H:%M:%S".
std::string calendar_now_text(const Clock& clock);

// Compact text, members sorted by name.
std::string serialize_calendar_document(const boost::json::value& document);

}  // namespace pagelark::services::calendar
