/*
 * Checks and stores pages sent by the page saver, and gathers a user's reading statistics. A
 * request passes through SaverNoteIn::read, which collects refusals instead of stopping at the
 * first, and then save_from_saver, which inserts the note and, when a source address is known,
 * starts enrichment and stores a snapshot before reading the note back. The statistics come from
 * separate queries over notes not deleted, so a note saved between two of them may show in one
 * figure and not in another. Their time bounds are all derived from one clock reading.
 */
#include "services/web_capture/saver.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "services/fetch/url.hpp"
#include "services/notes/note_create.hpp"
#include "services/snapshots/snapshot_text.hpp"
#include "services/web_capture/capture.hpp"
#include "state.hpp"

namespace pagelark::services::web_capture {

namespace {

namespace ch = std::chrono;

// The stored snapshot meta of a saved page.
struct SaverMeta {
    std::string mode;
    std::string title;
};
PAGELARK_RECORD(SaverMeta, mode, title)

bool is_integer(const PyValue& v) { return v.is_int() || v.is_big() || v.is_bool(); }

// Expects an object, which check_properties tests before the call. Every member must first have a
// known key and a text or integer value. Then version, format, sha256 and size are required, each
// under its own rule; the other five keys are optional.
bool valid_ebook(const PyValue& book) {
    static constexpr std::string_view kKeys[] = {"size",    "name",     "sha256",    "format",    "author",
                                                 "version", "chapters", "server_id", "server_ref"};
    static constexpr std::string_view kFormats[] = {"txt", "fb2", "cbz", "azw", "prc", "epub", "mobi", "azw3", "plkbook"};
    const auto& members = book.as_obj();
    if (members.empty()) return false;
    for (const auto& [k, v] : members) {
        if (std::find(std::begin(kKeys), std::end(kKeys), k) == std::end(kKeys)) return false;
        // Booleans count as integers here, as they do in Python. Big integers pass this general
        // test, but not the narrower ones for version and size.
        if (!v.is_str() && !is_integer(v)) return false;
    }
    const PyValue* version = book.find("version");
    // Only the integer 1 passes, or true, which counts as 1; the text "1" does not.
    if (!version || !((version->is_int() && version->as_int() == 1) || (version->is_bool() && version->as_bool()))) {
        return false;
    }
    const PyValue* format = book.find("format");
    if (!format || !format->is_str() ||
        std::find(std::begin(kFormats), std::end(kFormats), format->as_str()) == std::end(kFormats)) {
        return false;
    }
    const PyValue* sha = book.find("sha256");
    // Exactly 64 hexadecimal digits in lower case; upper-case digits are refused.
    if (!sha || !sha->is_str() || sha->as_str().size() != 64 ||
        !std::all_of(sha->as_str().begin(), sha->as_str().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return false;
    }
    const PyValue* size = book.find("size");
    if (!size) return false;
    std::int64_t n = 0;
    // True counts as 1 and passes the range below, false as 0 and fails it.
    if (size->is_bool()) {
        n = size->as_bool() ? 1 : 0;
    } else if (size->is_int()) {
        n = size->as_int();
    } else {
        return false;
    }
    // From one byte to 100 MiB (100 × 1024 × 1024).
    return n >= 1 && n <= 104857600;
}

// The accepted entries as spaced JSON text (none when nothing is left), or
// the message of the first refusal.
std::variant<std::optional<std::string>, std::string> check_properties(const PyValue& props) {
    const auto& members = props.as_obj();
    // Counted over all members as sent, so those with a null value count too although they are
    // dropped later.
    if (members.size() > 40) return std::string("properties 键数超过上限 40");
    PyValue kept = PyValue::object();
    for (const auto& [key, value] : members) {
        auto n = utf8::char_count(key);
        // The key is checked before the null test, so a bad key is refused even when its value
        // would be dropped.
        if (n < 1 || n > 64) return std::string("properties 键必须为 1~64 字符的字符串");
        if (value.is_null()) continue;
        // An object is allowed under this one key only. An "ebook" member of another type falls
        // through to the general rules, so a short text is kept as an ordinary property.
        if (key == "ebook" && value.is_obj()) {
            if (!valid_ebook(value)) return std::string("Invalid ebook metadata");
        } else if (value.is_str()) {
            if (utf8::char_count(value.as_str()) > 500) return std::string("properties 字符串值长度不能超过 500");
        } else if (value.is_arr()) {
            // Items are tested for their type alone; their length is bounded by the total of 4000
            // below.
            for (const auto& item : value.as_arr())
                if (!item.is_str()) return std::string("properties 数组值只能包含字符串");
        } else if (value.is_obj()) {
            return std::string("properties 值只能是 标量/字符串数组");
        }
        // Numbers and booleans match none of the branches above and arrive here unchanged.
        kept.set(key, value);
    }
    // An empty object, or one with nothing but null values, is accepted and stored as no
    // properties at all.
    if (kept.size() == 0) return std::optional<std::string>();
    auto text = py_json_text(kept, PyJsonStyle::Spaced);
    // Measured on the serialised text, so quotes, keys and separators count towards the 4000.
    if (utf8::char_count(text) > 4000) return std::string("properties 序列化后超过 4000 字符");
    // The optional must be spelled out: a bare string would select the variant's other alternative
    // and be taken for a refusal message.
    return std::optional<std::string>(std::move(text));
}

std::string join_allowed(std::initializer_list<std::string_view> values) {
    std::string out;
    bool first = true;
    for (auto v : values) {
        // A flag is used rather than a test for empty output, because the first value may itself
        // be empty: "", "later" and "done" give "/later/done".
        if (!first) out += "/";
        out += v;
        first = false;
    }
    return out;
}

}  // namespace

SaverNoteIn SaverNoteIn::read(PyFields& in) {
    SaverNoteIn out;
    out.title = in.text("title", {1, 200}).value_or("");
    out.content = in.opt_text("content", {0, 300000});
    out.category = in.opt_text("category");
    if (const PyValue::Array* cats = in.opt_list("categories")) {
        auto names = in.text_items("categories", *cats);
        // Fewer names than items means that some were refused, and then no partial list is kept.
        if (names.size() == cats->size()) out.categories = std::move(names);
    }
    out.tags = in.opt_text("tags", {0, 500});
    out.is_pinned = in.opt_bool("is_pinned");
    out.importance = static_cast<std::int32_t>(in.integer_or("importance", 0, {0, 3}));
    out.icon = in.opt_text("icon", {0, 32});
    // A null member is treated like an absent one; any other value that is not an object is
    // refused.
    if (const PyValue* props = in.member("properties"); props && !props->is_null()) {
        if (!props->is_obj()) {
            in.add(Issue{"dict_type", in.loc("properties"), "Input should be a valid dictionary", *props, {}});
        } else {
            auto r = check_properties(*props);
            if (auto* message = std::get_if<std::string>(&r))
                in.add(in.value_error("properties", *message, *props));
            else
                out.properties = std::get<std::optional<std::string>>(std::move(r));
        }
    }
    out.source_url = in.opt_text("source_url", {0, 768});
    auto read_status = in.opt_text("read_status", {0, 16});
    // Empty text is an allowed value, as is leaving the member out. On a refusal the field stays
    // unset, and the member can be dereferenced because its text has just been read.
    if (read_status && *read_status != "" && *read_status != "later" && *read_status != "done")
        in.add(in.value_error("read_status", "read_status 只能是 " + join_allowed({"", "later", "done"}),
                              *in.member("read_status")));
    else
        out.read_status = std::move(read_status);
    auto origin = in.opt_text("origin", {0, 16});
    if (origin && *origin != "" && *origin != "clip" && *origin != "saver" && *origin != "share")
        in.add(in.value_error("origin", "origin 只能是 " + join_allowed({"", "clip", "saver", "share"}),
                              *in.member("origin")));
    else
        out.origin = std::move(origin);
    out.client_ref = in.opt_text("client_ref", {0, 36});
    return out;
}

std::optional<std::string> source_url_from_content(std::string_view content) {
    auto line = utf8::trim(content.substr(0, content.find('\n')), true);
    constexpr std::string_view kPrefix = "> 来源：";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    auto rest = utf8::trim(line.substr(kPrefix.size()), true);
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) return std::nullopt;
    return std::string(rest);
}

Task<db::NoteOut> save_from_saver(AppState& state, CallerId caller, SaverNoteIn in) {
    std::string content = in.content.value_or("");
    std::optional<std::string> source;
    // An address in the request wins; the quotation line in the content is only a fallback, and
    // may give none.
    if (in.source_url && !in.source_url->empty()) {
        source = in.source_url;
    } else {
        source = source_url_from_content(content);
    }
    CapturedNote note;
    note.caller = caller;
    note.title = in.title;
    note.content = content;
    // Both forms are handed on as sent; insert_captured_note prefers the list and supplies the
    // default.
    note.category = in.category;
    note.categories = in.categories;
    note.tags = in.tags.value_or("");
    note.is_pinned = in.is_pinned.value_or(false);
    note.importance = in.importance;
    if (in.icon && !in.icon->empty()) note.icon = in.icon;
    note.properties = in.properties;
    note.source_url = source;
    note.read_status = in.read_status.value_or("");
    // Set here whatever the request's origin says; get_saver_stats counts by this value.
    note.origin = "saver";
    // An empty reference is treated as absent, so that unrelated saves are not matched to each
    // other through it.
    if (in.client_ref && !in.client_ref->empty()) note.client_ref = in.client_ref;

    auto saved = co_await insert_captured_note(state, note);
    std::string title = in.title;
    if (saved.existed) {
        // On a repeat the stored note may have another title or source than this request, so both
        // are read back. Enrichment and the snapshot's meta then agree with the note that exists.
        auto row = co_await state.pool.fetch_optional<std::tuple<std::string, std::optional<std::string>>>(
            "SELECT title, source_url FROM notes WHERE id = ? LIMIT 1", saved.note_id);
        if (!row) throw internal_error(kInternalMessage);
        title = std::get<0>(*row);
        // This may be null, in which case enrichment and the snapshot are both skipped, even if
        // the request named an address.
        source = std::get<1>(*row);
    }
    if (source && !source->empty()) {
        co_await spawn_source_enrichment(state, NoteId{saved.note_id}, caller, *source);
        if (!content.empty()) {
            // The text comes from this request even when the note existed before. If nothing is
            // left after the strip, no snapshot is stored, although enrichment has already been
            // started.
            auto text = strip_leading_quote_block(content);
            if (!text.empty()) {
                // The meta must outlive the awaited call, which gets only a pointer to it.
                PyValue meta = to_py(SaverMeta{"saver", title});
                co_await store_source_snapshot(state, caller, NoteId{saved.note_id}, *source, text, &meta);
            }
        }
    }
    co_return co_await created_note(state, caller, NoteId{saved.note_id});
}

// ---- statistics ------------------------------------------------------------------

std::string format_micro_datetime(WallTime t) {
    auto s = format_datetime(t);
    // Index 10 is the T between date and time; the space gives the form that is bound in the
    // queries below.
    s[10] = ' ';
    auto micros = t.time_since_epoch() % ch::seconds(1);
    // For a time before the epoch the remainder is negative: a quarter second before it gives
    // -250000, and adding a second makes 750000, so the fraction printed is never negative. The
    // six digits rely on WallTime counting in microseconds.
    if (micros.count() < 0) micros += ch::seconds(1);
    return fmt::format("{}.{:06}", s, micros.count());
}

std::string url_host_key(std::string_view url) {
    auto host = fetch::url_hostname(url).value_or("");
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

ch::year_month_day same_day_last_year(ch::year_month_day day) {
    ch::year_month_day last{day.year() - ch::years(1), day.month(), day.day()};
    // Only 29 February can be missing a year earlier, so day 28 is the right stand-by: 2024-02-29
    // gives 2023-02-28.
    if (!last.ok()) last = ch::year_month_day{day.year() - ch::years(1), day.month(), ch::day(28)};
    return last;
}

namespace {


// Halves to even.
std::optional<std::int64_t> done_rate(std::int64_t later, std::int64_t done) {
    std::int64_t den = later + done;
    // With no notes in either state there is no rate, which is answered as null and not as 0.
    if (den == 0) return std::nullopt;
    std::int64_t num = done * 100;
    std::int64_t q = num / den, r = num % den;
    // The percentage is rounded in integers, and an exact half goes to the even neighbour. With 7
    // later and 1 done, 100 / 8 leaves q = 12 and r = 4, a half, and stays 12. With 5 later and 3
    // done, 300 / 8 leaves q = 37 and r = 4, and becomes 38.
    if (2 * r > den || (2 * r == den && q % 2 == 1)) ++q;
    return q;
}

// The conditions are fixed texts of this file; only the bound values vary.
Task<std::int64_t> count_live_notes_where(Process& state, CallerId caller, std::string_view condition,
                                          std::optional<std::string> first = std::nullopt,
                                          std::optional<std::string> second = std::nullopt) {
    std::string sql = "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND " + std::string(condition);
    // The caller is bound first, then the values in the order of the condition's question marks,
    // whose number must match. A second value requires a first, which is dereferenced without a
    // test.
    if (second) co_return co_await state.pool.fetch_one<std::int64_t>(sql, caller, *first, *second);
    if (first) co_return co_await state.pool.fetch_one<std::int64_t>(sql, caller, *first);
    co_return co_await state.pool.fetch_one<std::int64_t>(sql, caller);
}

std::vector<HostCount> top_hosts(const std::vector<std::string>& urls) {
    // The map keeps hosts in alphabetical order and the stable sort below preserves it among equal
    // counts. Counts of b 2, a 2 and c 3 therefore come out as c, a, b on every call.
    std::map<std::string, std::int64_t> counts;
    for (const auto& u : urls) {
        auto key = url_host_key(u);
        if (!key.empty()) ++counts[key];
    }
    std::vector<HostCount> hosts;
    for (auto& [host, count] : counts) hosts.push_back({host, count});
    std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    if (hosts.size() > 3) hosts.resize(3);
    return hosts;
}

}  // namespace

Task<SaverStats> get_saver_stats(Process& state, CallerId caller) {
    // Read once, so the seven-day window and the day a year ago are taken from the same moment.
    WallTime now = now_cst(state.clock);
    auto total = co_await count_live_notes_where(state, caller, "origin = 'saver'");
    // 604800 seconds are seven days, counted back from this moment and not from midnight.
    std::string week_ago = format_micro_datetime(now - ch::seconds(604800));
    auto last7 = co_await count_live_notes_where(state, caller, "origin = 'saver' AND created_at >= ?", week_ago);
    // This count and the next take in notes of any origin, unlike the two above.
    auto later = co_await count_live_notes_where(state, caller, "read_status = 'later'");
    auto done = co_await count_live_notes_where(state, caller, "read_status = 'done'");

    // Limited to the 200 newest notes with an address, whatever their origin, so the top hosts
    // reflect recent notes rather than the whole collection.
    auto urls = co_await state.pool.fetch_all<std::string>(
        "SELECT source_url FROM notes WHERE user_id = ? AND deleted_at IS NULL AND source_url IS NOT NULL "
        "ORDER BY created_at DESC LIMIT 200",
        caller);

    // Cutting the time down to its day makes the range below start at midnight.
    auto day = same_day_last_year(ch::year_month_day(ch::floor<ch::days>(now)));
    WallTime start = make_wall_time(static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                                    static_cast<unsigned>(day.day()));
    std::string start_text = format_micro_datetime(start);
    // The end is exclusive: a note made at exactly the next midnight belongs to the next day.
    std::string end_text = format_micro_datetime(start + ch::days(1));
    auto count =
        co_await count_live_notes_where(state, caller, "created_at >= ? AND created_at < ?", start_text, end_text);
    std::optional<SampleRow> sample;
    // The second query is spared when the day has no notes. If the last one is deleted between the
    // two queries, the sample stays empty beside a count of 1.
    if (count >= 1) {
        sample = co_await state.pool.fetch_optional<SampleRow>(
            "SELECT id, title, source_url, created_at FROM notes WHERE user_id = ? AND deleted_at IS NULL "
            "AND created_at >= ? AND created_at < ? ORDER BY created_at DESC LIMIT 1",
            caller, start_text, end_text);
    }
    co_return SaverStats{total, last7, later, done, done_rate(later, done), top_hosts(urls),
                         OnThisDay{count, std::move(sample)}};
}

}  // namespace pagelark::services::web_capture
