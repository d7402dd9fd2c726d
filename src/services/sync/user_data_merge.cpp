/*
 * Merges a stored and a pushed copy of the word list or the calendar into one new document. Both
 * merges follow one path: unwrap the two bodies, gather entries by identity with the stored copy
 * first, gather tombstones keeping the latest time for each key, then drop the entries that a
 * tombstone outdates. Times are compared as plain text, so a missing time reads as "" and sorts
 * before every other. Calendar times are normalized before they are compared, while word times are
 * taken as written. The tombstone list is written last, because cutting it down may reorder the
 * map that the lookups use.
 */
#include "services/sync/user_data_merge.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::sync {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// A static object, so that body_of can return a reference even for a document that is no object.
const object& empty_object() {
    static const object empty;
    return empty;
}

// The document's `value` when that is an object, else the document itself.
const object& body_of(const value& doc) {
    // {"value":{"items":[]}} gives the inner object; {"items":[]} or {"value":null} gives the
    // document itself. The result points into `doc`, which must outlive it.
    if (const auto* o = doc.if_object()) {
        if (auto it = o->find("value"); it != o->end() && it->value().is_object()) return it->value().get_object();
        return *o;
    }
    return empty_object();
}

const array* array_member(const object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : it->value().if_array();
}

const value* member(const object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

// The view points into the value. Anything but a text reads as "", the same as an empty text.
std::string_view text_of(const value* v) {
    if (!v || !v->is_string()) return {};
    return std::string_view(v->get_string());
}

bool is_nonempty_text(const value* v) { return v && v->is_string() && !v->get_string().empty(); }

// Entries kept in first-insertion order, looked up by key.
template <class T>
class OrderedMap {
public:
    // The pointer goes into the entry vector, so a later put of a new key may invalidate it.
    T* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    // A known key gets its new value in its old place, so replacing never changes the order.
    void put(std::string key, T v) {
        if (T* slot = find(key)) {
            *slot = std::move(v);
            return;
        }
        // The index is written first because entries_.size() is then still the position the new
        // entry will take; the key is copied here and moved on the next line.
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(v));
    }
    // Sorting or shrinking this vector leaves index_ pointing at old positions, so find must not
    // be used afterwards.
    std::vector<std::pair<std::string, T>>& entries() { return entries_; }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, T>> entries_;
};

// Tombstones: key -> greatest time.
void add_tombstone(OrderedMap<std::string>& tombs, std::string key, std::string at) {
    if (std::string* t = tombs.find(key)) {
        if (at > *t) *t = std::move(at);
        return;
    }
    tombs.put(std::move(key), std::move(at));
}

// Up to kMaxTombstones entries keep their insertion order. Above that the newest survive, newest
// first, with ties in insertion order: of 600, the 100 oldest go. Call it only after the last
// lookup in `tombs`.
array tombstone_list(OrderedMap<std::string>& tombs, std::string_view key_name) {
    auto& entries = tombs.entries();
    if (entries.size() > kMaxTombstones) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        entries.resize(kMaxTombstones);
    }
    array out;
    out.reserve(entries.size());
    for (auto& [key, at] : entries) {
        object t;
        t["at"] = at;
        t[key_name] = key;
        out.push_back(std::move(t));
    }
    return out;
}

// A missing, negative-free or fitting integer is not required of the input: whatever does not fit
// a signed 64-bit integer, such as a text or a fraction, counts as 0.
std::int64_t seq_of(const object& body) {
    const value* v = member(body, "seq");
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get_uint64());
    return 0;
}

// ---- word list -------------------------------------------------------------

std::optional<std::string> word_identity(const value& element) {
    // " cat " and "cat" are one word; "Cat" is another, as case is kept. A returned identity also
    // proves that the element is an object, which lets the callers use get_object() unchecked.
    const auto* o = element.if_object();
    if (!o) return std::nullopt;
    const value* w = member(*o, "word");
    if (!w || !w->is_string()) return std::nullopt;
    auto trimmed = utf8::trim(std::string_view(w->get_string()));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The item already collected wins, and the pushed one only fills its gaps. For these three texts
// an empty or non-text value counts as a gap.
void fill_item(object& item, const object& pushed) {
    for (std::string_view key : {"context", "translation", "note_title"}) {
        if (is_nonempty_text(member(item, key))) continue;
        if (const value* p = member(pushed, key); p && !p->is_null()) item[key] = *p;
    }
    // Here only a missing or null member is a gap, so a page of 0 stays.
    for (std::string_view key : {"note_id", "page"}) {
        if (const value* mine = member(item, key); mine && !mine->is_null()) continue;
        if (const value* p = member(pushed, key); p && !p->is_null()) item[key] = *p;
    }
    // The earlier creation time wins: "2024-05-01" replaces "2024-05-03".
    const value* pc = member(pushed, "created_at");
    if (is_nonempty_text(pc)) {
        const value* mc = member(item, "created_at");
        if (!is_nonempty_text(mc) || text_of(mc) > text_of(pc)) item["created_at"] = *pc;
    }
}

void collect_word_items(OrderedMap<object>& items, const object& body, bool pushed) {
    const array* list = array_member(body, "items");
    if (!list) return;
    for (const auto& element : *list) {
        auto id = word_identity(element);
        if (!id) continue;
        object* existing = items.find(*id);
        // Among stored duplicates the last one replaces the others; a pushed duplicate fills the
        // entry that is already there.
        if (!pushed || !existing)
            items.put(*id, element.get_object());
        else
            fill_item(*existing, element.get_object());
    }
}

void collect_word_tombstones(OrderedMap<std::string>& tombs, const object& body) {
    const array* list = array_member(body, "deleted");
    if (!list) return;
    for (const auto& element : *list) {
        auto id = word_identity(element);
        if (!id) continue;
        // A tombstone without a text time is kept with "", which can never be later than a word's
        // creation time and so removes nothing.
        add_tombstone(tombs, std::move(*id), std::string(text_of(member(element.get_object(), "at"))));
    }
}

// ---- calendar --------------------------------------------------------------

std::vector<object> collect_calendar_events(const object& body) {
    std::vector<object> out;
    const array* list = array_member(body, "events");
    if (!list) return out;
    for (const auto& element : *list) {
        const auto* o = element.if_object();
        if (!o || !is_nonempty_text(member(*o, "id"))) continue;
        object copy = *o;
        // Only an existing member is rewritten; an event without updatedAt does not gain one.
        if (auto it = copy.find("updatedAt"); it != copy.end()) it->value() = normalize_event_time(&it->value());
        out.push_back(std::move(copy));
    }
    return out;
}

// The event with the later updatedAt wins as a whole, and on a tie the pushed one does. Fields
// found only in the loser are lost, except for overrides and exdates, which are united.
object merge_event(const object& stored, const object& pushed) {
    std::string_view t_stored = text_of(member(stored, "updatedAt"));
    std::string_view t_pushed = text_of(member(pushed, "updatedAt"));
    bool pushed_wins = t_pushed >= t_stored;
    const object& winner = pushed_wins ? pushed : stored;
    const object& loser = pushed_wins ? stored : pushed;
    object merged = winner;

    object overrides;
    for (const object* src : {&winner, &loser}) {
        const value* v = member(*src, "overrides");
        if (!v || !v->is_object()) continue;
        // The winner is visited first, so its entry holds: {"a":1} over {"a":2,"b":3} gives
        // {"a":1,"b":3}.
        for (const auto& kv : v->get_object())
            if (!overrides.contains(kv.key())) overrides[kv.key()] = kv.value();
    }
    if (!overrides.empty()) merged["overrides"] = std::move(overrides);

    array exdates;
    for (const object* src : {&winner, &loser}) {
        const value* v = member(*src, "exdates");
        if (!v || !v->is_array()) continue;
        for (const auto& e : v->get_array()) {
            if (!e.is_string()) continue;
            if (std::find(exdates.begin(), exdates.end(), e) == exdates.end()) exdates.push_back(e);
        }
    }
    // An empty union leaves the member as the winner had it.
    if (!exdates.empty()) merged["exdates"] = std::move(exdates);
    return merged;
}

}  // namespace

std::string normalize_event_time(const value* v) {
    if (!v || !v->is_string()) return {};
    std::string_view trimmed = utf8::trim(std::string_view(v->get_string()));
    if (trimmed.empty()) return {};
    if (auto t = parse_datetime_loose(trimmed)) return format_datetime(*t);
    // A text the reader refuses still takes part in comparisons, in its trimmed form.
    return std::string(trimmed);
}

value merge_word_list_data(const value& stored_doc, const value& pushed_doc) {
    const object& stored = body_of(stored_doc);
    const object& pushed = body_of(pushed_doc);

    OrderedMap<object> items;
    // The stored list must go first: the pushed pass fills gaps in what it finds.
    collect_word_items(items, stored, false);
    collect_word_items(items, pushed, true);

    OrderedMap<std::string> tombs;
    collect_word_tombstones(tombs, stored);
    collect_word_tombstones(tombs, pushed);

    array kept;
    for (auto& [word, item] : items.entries()) {
        std::string_view created = text_of(member(item, "created_at"));
        const std::string* deleted_at = tombs.find(word);
        // Strictly later, so a word created at the very time of its deletion stays. A word without
        // created_at falls to any tombstone that has a time.
        if (deleted_at && *deleted_at > created) continue;
        kept.push_back(std::move(item));
    }
    // The number never falls below either side's or the count of kept words: 7 and 9 with 12 words
    // give 12.
    std::int64_t seq = std::max({seq_of(stored), seq_of(pushed), static_cast<std::int64_t>(kept.size())});

    object body;
    body["deleted"] = tombstone_list(tombs, "word");
    body["items"] = std::move(kept);
    body["seq"] = seq;
    object out;
    out["value"] = std::move(body);
    return out;
}

value merge_calendar_events_data(const value& stored_doc, const value& pushed_doc) {
    const object& stored = body_of(stored_doc);
    const object& pushed = body_of(pushed_doc);

    OrderedMap<object> events;
    for (auto& e : collect_calendar_events(stored)) {
        std::string id(e.at("id").get_string());
        events.put(std::move(id), std::move(e));
    }
    for (auto& e : collect_calendar_events(pushed)) {
        std::string id(e.at("id").get_string());
        // Two pushed events with one id are merged with each other as well.
        if (object* existing = events.find(id))
            *existing = merge_event(*existing, e);
        else
            events.put(std::move(id), std::move(e));
    }

    OrderedMap<std::string> tombs;
    for (const object* body : {&stored, &pushed}) {
        const array* list = array_member(*body, "deleted");
        if (!list) continue;
        for (const auto& element : *list) {
            const auto* o = element.if_object();
            if (!o || !is_nonempty_text(member(*o, "id"))) continue;
            add_tombstone(tombs, std::string(o->at("id").get_string()), normalize_event_time(member(*o, "at")));
        }
    }

    array kept;
    for (auto& [id, event] : events.entries()) {
        std::string_view updated = text_of(member(event, "updatedAt"));
        const std::string* deleted_at = tombs.find(id);
        // Unlike for words, a tie deletes. An event without updatedAt is dropped by any tombstone
        // for its id, even one without a time.
        if (deleted_at && *deleted_at >= updated) continue;
        kept.push_back(std::move(event));
    }

    // The result is the bare body, even when an input came wrapped in "value".
    object out;
    out["deleted"] = tombstone_list(tombs, "id");
    out["events"] = std::move(kept);
    out["v"] = 2;
    return out;
}

}  // namespace pagelark::services::sync
