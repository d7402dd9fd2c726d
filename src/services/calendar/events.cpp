/*
 * Lists, creates, changes and deletes events inside one user's calendar document. Each change
 * locks the row, edits the document in memory and writes it back whole before the commit, so
 * writers of the same existing row take turns instead of overwriting each other. Validation
 * failures and missing events are thrown before anything is committed. Creating an event in a
 * calendar without a row takes a longer path with a single retry. Deleting checks the write rate
 * itself, while for creating and patching check_calendar_write_rate is a separate call.
 */
#include "core/record_json.hpp"
#include "services/calendar/events.hpp"

#include <boost/json.hpp>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/calendar/calendar_state.hpp"
#include "services/calendar/document.hpp"
#include "services/calendar/event_checks.hpp"
#include "services/reading/ebook_store.hpp"
#include "state.hpp"

namespace pagelark::services::calendar {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::uint64_t kEventsLimit = 120;
constexpr std::uint64_t kEventsWindow = 600;

// One key for all kinds of write, so deletes and the calls counted by check_calendar_write_rate
// draw on the same allowance. Reads have their own key.
std::string write_key(CallerId caller) { return "calendar_events_write:u:" + std::to_string(caller.value); }

// Needs a normalised document: get_array throws if "events" is not an array.
array& events_of(value& document) { return document.get_object()["events"].get_array(); }

// Stored events may lack an id or hold one that is not text. Those match nothing, so a delete
// leaves them in place.
bool has_id(const value& event, std::string_view id) {
    if (!event.is_object()) return false;
    auto it = event.get_object().find("id");
    return it != event.get_object().end() && it->value().is_string() &&
           std::string_view(it->value().get_string().data(), it->value().get_string().size()) == id;
}

// Serialised, within the size cap when `capped`.
std::string document_text(const value& document, bool capped) {
    std::string text = serialize_calendar_document(document);
    // The size is that of the whole serialised document in bytes, and it is checked before the
    // text is sent to the database.
    if (capped && text.size() > kCalendarDocumentMaxBytes) throw unprocessable("日程数量过多，请清理旧日程");
    return text;
}

// The new event appended to a document, tombstones capped, serialised.
std::string with_new_event(value& document, const object& event) {
    // The event is copied, because store_new_event may have to add it to a second document.
    events_of(document).push_back(event);
    trim_calendar_tombstones(document.get_object());
    return document_text(document, true);
}

// What the document keeps of a deleted event, for the other devices.
struct Tombstone {
    std::string at, id;
};
PAGELARK_RECORD(Tombstone, at, id)

Task<void> run_hook(AppState& state, CallerId caller, FirstWriteStep step) {
    if (state.calendar->first_write_hook) co_await state.calendar->first_write_hook(caller, step);
}

// Stores the event of a create. A first write inserts the row after the
// gap lock of its FOR UPDATE is gone: two first writers that both held
// that lock would deadlock on their INSERTs.
Task<void> store_new_event(AppState& state, CallerId caller, const object& event) {
    {
        auto tx = co_await state.pool.begin();
        auto locked = co_await lock_calendar_document(tx, caller);
        // Without a row the document is an empty calendar, so this text holds just the new event
        // and can serve the INSERT below.
        std::string text = with_new_event(locked.document, event);
        if (locked.row_exists) {
            co_await save_calendar_document(tx, caller, text, true);
            co_await tx.commit();
            co_return;
        }
        co_await tx.rollback();
        co_await run_hook(state, caller, FirstWriteStep::BeforeInsert);
        // The retry is only flagged in the handler and done after it, because C++ does not allow
        // co_await inside a catch block.
        bool lost_race = false;
        try {
            auto insert = co_await state.pool.begin();
            co_await save_calendar_document(insert, caller, text, false);
            co_await insert.commit();
        } catch (const db::DbError& e) {
            // Any other database error reaches the caller unchanged.
            if (!is_first_insert_conflict(e)) throw;
            lost_race = true;
        }
        if (!lost_race) co_return;
    }
    // Another writer made the row meanwhile: add the event to its document.
    co_await run_hook(state, caller, FirstWriteStep::BeforeRetryLock);
    auto tx = co_await state.pool.begin();
    // The document is read again under the lock. Reusing the first `text` would wipe out the
    // events the other writer has just stored.
    auto locked = co_await lock_calendar_document(tx, caller);
    // The conflict can also be a deadlock, so a row is not certain even now. The caller is asked
    // to try again instead of looping here.
    if (!locked.row_exists) throw service_unavailable("日历写入冲突，请重试", 1);
    std::string text = with_new_event(locked.document, event);
    co_await save_calendar_document(tx, caller, text, true);
    co_await tx.commit();
}

}  // namespace

Task<value> list_calendar_events(Process& state, CallerId caller) {
    check_rate_limit(*state.rate_limiter, "calendar_events_get:u:" + std::to_string(caller.value), kEventsLimit,
                     kEventsWindow);
    co_return co_await load_calendar_document(state.pool, caller);
}

CalendarEventIn CalendarEventIn::from_body(std::string_view body) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = 256;
    auto v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec, {}, opts);
    // Nesting beyond the depth limit is a parse error as well and gets this same refusal.
    if (ec) throw unprocessable("请求体必须是合法 JSON");
    if (!v.is_object()) throw unprocessable("请求体必须是对象");
    return CalendarEventIn{std::move(v.get_object())};
}

void check_calendar_write_rate(Process& state, CallerId caller) {
    check_rate_limit(*state.rate_limiter, write_key(caller), kEventsLimit, kEventsWindow);
}

Task<value> create_calendar_event(AppState& state, CallerId caller, CalendarEventIn in) {
    object clean = validate_calendar_event(in.members, EventMode::Create);
    check_calendar_event_dates(clean);
    std::string now = calendar_now_text(state.clock);

    object event;
    event["id"] = reading::uuid4_hex();
    // Defaults go in first and the body's values are laid over them, so a stored event has each of
    // these members. A null in the body replaces a default too: "exdates": null is stored as null,
    // not as an empty array.
    for (const char* name : {"endDate", "rrule", "color", "location", "note", "startTime", "endTime", "remind", "until",
                             "count"}) {
        event[name] = nullptr;
    }
    event["exdates"] = array();
    event["overrides"] = object();
    event["kind"] = "custom";
    event["v"] = 2;
    // Validation lets no id, createdAt or updatedAt through, so the body cannot replace the
    // server's values.
    for (const auto& kv : clean) event[kv.key()] = kv.value();
    event["createdAt"] = now;
    event["updatedAt"] = now;

    co_await store_new_event(state, caller, event);
    co_return value(std::move(event));
}

Task<value> patch_calendar_event(Process& state, CallerId caller, std::string event_id, CalendarEventIn in) {
    // Done before the transaction begins, so a malformed body never takes the row lock.
    object clean = validate_calendar_event(in.members, EventMode::Update);

    auto tx = co_await state.pool.begin();
    auto locked = co_await lock_calendar_document(tx, caller);
    array& events = events_of(locked.document);
    auto it = std::find_if(events.begin(), events.end(), [&](const value& e) { return has_id(e, event_id); });
    // A user without a row has an empty document and also ends here, which is why the save below
    // can pass true for `row_exists`.
    if (it == events.end()) throw not_found("日程不存在");
    object merged = it->get_object();
    for (const auto& kv : clean) merged[kv.key()] = kv.value();
    // Checked after the merge, since a patch on its own may lack the date that its other fields
    // are compared with.
    check_calendar_event_dates(merged);
    merged["updatedAt"] = calendar_now_text(state.clock);
    *it = merged;
    std::string text = document_text(locked.document, true);
    co_await save_calendar_document(tx, caller, text, true);
    co_await tx.commit();
    co_return value(std::move(merged));
}

Task<void> delete_calendar_event(Process& state, CallerId caller, std::string event_id) {
    check_rate_limit(*state.rate_limiter, write_key(caller), kEventsLimit, kEventsWindow);
    auto tx = co_await state.pool.begin();
    auto locked = co_await lock_calendar_document(tx, caller);
    array& events = events_of(locked.document);
    array kept;
    for (auto& e : events)
        if (!has_id(e, event_id)) kept.push_back(std::move(e));
    // Moving elements out does not shrink `events`, so equal sizes mean that nothing matched. This
    // also covers a user without a row, and no tombstone is left for an unknown id.
    if (kept.size() == events.size()) throw not_found("日程不存在");
    events = std::move(kept);
    // The tombstone goes into the same save as the removal, so other devices cannot read one
    // without the other.
    locked.document.get_object()["deleted"].get_array().push_back(
        pagelark::to_json(Tombstone{calendar_now_text(state.clock), event_id}));
    trim_calendar_tombstones(locked.document.get_object());
    // Without the size cap, so that a calendar already over it can still be made smaller by
    // deleting.
    std::string text = document_text(locked.document, false);
    co_await save_calendar_document(tx, caller, text, true);
    co_await tx.commit();
}

}  // namespace pagelark::services::calendar
