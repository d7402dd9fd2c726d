#pragma once
// Merges of the two user data documents that several offline devices edit:
// the word list ("vocab") and the calendar ("calendar"). Pure functions of
// the stored and the pushed document; shapes they do not know are skipped.
#include <string>

#include <boost/json/value.hpp>

namespace pagelark::services::sync {

inline constexpr std::size_t kMaxTombstones = 500;

// {"value":{"deleted":[...],"items":[...],"seq":n}}
boost::json::value merge_word_list_data(const boost::json::value& stored, const boost::json::value& pushed);
// {"deleted":[...],"events":[...],"v":2}
boost::json::value merge_calendar_events_data(const boost::json::value& stored, const boost::json::value& pushed);

// A calendar time as text that sorts in time order: trimmed; a date-time the
// loose reader accepts comes out as "%Y-%m-%dT%H:%M:%S" at +08:00; anything
// that is not a text gives "".
std::string normalize_event_time(const boost::json::value* value);

}  // namespace pagelark::services::sync
