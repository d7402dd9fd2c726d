/*
 * Serves recall cards that move between boxes as they are answered. The readers check the
 * request's form, and the routes that take a day parse it with parse_day_text before they touch
 * the database, turning its message into a 422. An answer goes through elapsed_days,
 * move_recall_card and date_plus_days_text inside one transaction, which stores an attempt row and
 * updates the card. The summary reads those attempts back and scores them with wilson_record, so
 * the values stored for an answer decide what the summary can count.
 */
#include "services/recall/recall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/issue_ctx.hpp"
#include "core/py_fields.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_search.hpp"
#include "services/wordbook/word_csv.hpp"

namespace pagelark::services::recall {
namespace {

using namespace std::chrono;

// Members in ascending key order, the last of equal keys kept.
PyValue sorted_object(const PyValue& obj) {
    // The map gives both the order and the overwrite: {"b":1,"a":2,"b":3} becomes a=2, b=3. Nested
    // objects keep their own order.
    std::map<std::string, PyValue> m;
    for (const auto& [k, v] : obj.as_obj()) m[k] = v;
    PyValue out = PyValue::object();
    for (auto& [k, v] : m) out.append(k, std::move(v));
    return out;
}

// Python's repr() of a text, as its error messages quote it.
std::string py_repr(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // Single quotes are the default; double quotes are used only when the text holds a single
    // quote and no double one. With both present, the single quotes inside are escaped.
    char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t next = i + utf8::next_char(text, i, cp);
        if (cp == '\\') out += "\\\\";
        else if (cp == static_cast<char32_t>(q)) out += std::string("\\") + q;
        else if (cp == '\t') out += "\\t";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        else out += text.substr(i, next - i);
        i = next;
    }
    out += q;
    return out;
}

// Shared by the queue and the answer query and read into RecallCardRow, so the column list and
// that record have to change together.
constexpr std::string_view kCardColumns =
    "id, note_id, note_title, topic, question, hint, answer, `box`, due, asked_count, last_asked_at, created_at";

struct RecallCardRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title, topic;
    std::string question;
    std::optional<std::string> hint;
    std::string answer;
    std::int32_t box = 0;
    std::string due;
    std::int32_t asked_count = 0;
    db::OptTime last_asked_at, created_at;
};
PAGELARK_RECORD(RecallCardRow, id, note_id, note_title, topic, question, hint, answer, box, due, asked_count,
                last_asked_at, created_at)

struct AttemptRow {
    std::optional<std::string> topic;
    std::string result;
    bool hint_used = false;
    // Days since the card was last asked, or since it was made, as answer_recall_card stored them.
    std::int64_t delay_days = 0;
};
PAGELARK_RECORD(AttemptRow, topic, result, hint_used, delay_days)

}  // namespace

// ---- readers

bool has_day_shape(std::string_view text) {
    // Counts characters, not bytes, so a multi-byte character fills one place. Only the length and
    // the two hyphens are tested: "abcd-ef-gh" passes here and is refused later by parse_day_text.
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += utf8::next_char(text, i, cp);
        cps.push_back(cp);
    }
    return cps.size() == 10 && cps[4] == '-' && cps[7] == '-';
}

RecallQueueQuery RecallQueueQuery::read(PyQuery& q) {
    RecallQueueQuery out;
    // Only the length is checked at this point; whether the text is a date is decided in the route
    // by parse_day_text.
    out.day = q.text("day", {0, 10}).value_or("");
    out.limit = clamp_i64(q.int_in("limit", 5, {1, 10}));
    return out;
}

RecallSummaryQuery RecallSummaryQuery::read(PyQuery& q) {
    RecallSummaryQuery out;
    out.day = q.text("day", {0, 10}).value_or("");
    out.days = clamp_i64(q.int_in("days", 30, {7, 120}));
    return out;
}

std::optional<PyValue> RecallAnswerIn::read_document(std::string_view body, std::vector<Issue>& issues) {
    if (body.empty()) return PyValue();
    auto json_invalid = [&](std::size_t pos, std::string_view message) {
        std::int64_t line = 1 + std::count(body.begin(), body.begin() + std::min(pos, body.size()), '\n');
        issues.push_back(Issue{"json_invalid", {PyValue("body"), PyValue(line)}, "JSON decode error",
                               PyValue(PyValue::Object{}), to_py(issue_ctx::Error{std::string(message)})});
        return std::nullopt;
    };
    // Checked before parsing. The position given is the end of the body, so the issue names the
    // last line, wherever the bad bytes are.
    if (!utf8::is_valid(body)) return json_invalid(body.size(), "invalid unicode code point");
    auto parsed = parse_py_json(body);
    if (!parsed) return json_invalid(parsed.error->pos, parsed.error->message());
    // A document that is no object, such as a list or a number, is still valid JSON and is passed
    // on unchanged.
    if (!parsed.value.is_obj()) return std::move(parsed.value);
    return sorted_object(parsed.value);
}

RecallAnswerIn RecallAnswerIn::read(PyFields& in) {
    RecallAnswerIn out;
    // The value is trimmed and lowercased before it is compared, so " Correct " is stored as
    // "correct"; the issue quotes the text as it was sent. Issues are added rather than thrown, so
    // the later members are still checked.
    if (auto r = in.text("result", {0, 16})) {
        auto v = unicode_lower(utf8::trim(*r));
        if (v != "correct" && v != "wrong" && v != "revealed" && v != "skipped")
            in.add(in.value_error("result", "result 只能是 correct/wrong/revealed/skipped", PyValue(*r)));
        else
            out.result = v;
    }
    // A number past 64 bits is the wrong type here, not one that fails to parse.
    if (const PyValue* h = in.member("hint_used"); h && h->is_big())
        in.add(Issue{"bool_type", in.loc("hint_used"), "Input should be a valid boolean", *h, {}});
    else
        out.hint_used = in.bool_or("hint_used", false);
    // The length limit applies before trimming, and only the shape is tested here, so 2024-02-30
    // gets through the reader and is refused by the route.
    if (auto d = in.text("day", {0, 10})) {
        auto t = utf8::trim(*d);
        if (!has_day_shape(t))
            in.add(in.value_error("day", "day 必须是 YYYY-MM-DD", PyValue(*d)));
        else
            out.day = std::string(t);
    }
    return out;
}

// Reads the text step by step as Python's strptime does with %Y-%m-%d, so that each kind of
// failure yields the matching message. The result holds either the date or that message, and
// callers must test for the string first.
std::variant<year_month_day, std::string> parse_day_text(std::string_view s) {
    if (!has_day_shape(s)) return std::string("day 必须是 YYYY-MM-DD");
    auto no_match = [&] { return "time data " + py_repr(s) + " does not match format '%Y-%m-%d'"; };
    // These helpers check the index before reading, so the branches below may look ahead past the
    // end of the text.
    auto d = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    auto at = [&](std::size_t i, char c) { return i < s.size() && s[i] == c; };
    auto in = [&](std::size_t i, char lo, char hi) { return i < s.size() && s[i] >= lo && s[i] <= hi; };
    if (!d(0) || !d(1) || !d(2) || !d(3) || !at(4, '-')) return no_match();
    int year_v = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    std::size_t p = 5;
    int month_v = 0;
    std::size_t after = 0;
    // Two-digit months are tried before one-digit ones, and the hyphen after the month is part of
    // the match. Month 13 therefore fits no branch and gives the "does not match" message.
    if (at(p, '1') && in(p + 1, '0', '2') && at(p + 2, '-')) month_v = 10 + (s[p + 1] - '0'), after = p + 3;
    else if (at(p, '0') && in(p + 1, '1', '9') && at(p + 2, '-')) month_v = s[p + 1] - '0', after = p + 3;
    else if (in(p, '1', '9') && at(p + 1, '-')) month_v = s[p] - '0', after = p + 2;
    else return no_match();
    p = after;
    int day_v = 0;
    std::size_t len = 0;
    // The longest form is tried first. In "2024-03-32" the 3 cannot be followed by 2, so the day
    // is read as 3 with length 1 and the "2" is left over for the next check.
    if (at(p, '3') && in(p + 1, '0', '1')) day_v = 30 + (s[p + 1] - '0'), len = 2;
    else if (in(p, '1', '2') && d(p + 1)) day_v = (s[p] - '0') * 10 + (s[p + 1] - '0'), len = 2;
    else if (at(p, '0') && in(p + 1, '1', '9')) day_v = s[p + 1] - '0', len = 2;
    else if (in(p, '1', '9')) day_v = s[p] - '0', len = 1;
    else if (at(p, ' ') && in(p + 1, '1', '9')) day_v = s[p + 1] - '0', len = 2;
    else return no_match();
    // For "2024-03-32" this answers "unconverted data remains: 2".
    if (p + len < s.size()) return "unconverted data remains: " + std::string(s.substr(p + len));
    // Needs its own check because std::chrono accepts year 0 as a valid year.
    if (year_v == 0) return std::string("year 0 is out of range");
    year_month_day ymd{year{year_v}, month{static_cast<unsigned>(month_v)}, day{static_cast<unsigned>(day_v)}};
    // Both parts are in range by now, so what fails here is a day its month lacks, such as
    // 2024-02-30.
    if (!ymd.ok()) return std::string("day is out of range for month");
    return ymd;
}

std::string date_plus_days_text(year_month_day date, std::int64_t n) {
    // Tested before the number is turned into days, which keeps the date arithmetic away from
    // overflow.
    if (n < INT32_MIN || n > INT32_MAX) throw internal_error("date value out of range");
    // Going through sys_days carries over month and year ends: 2024-02-28 plus 2 is 2024-03-01.
    year_month_day r{sys_days{date} + days{n}};
    if (static_cast<int>(r.year()) < 1 || static_cast<int>(r.year()) > 9999) throw internal_error("date value out of range");
    return format_date(r);
}

double py_round(double x, int n) { return wordbook::round_float_py(x, n); }

// ---- rules

BoxMove move_recall_card(std::int32_t box, std::string_view result, bool hint_used) {
    // Days until the next asking, indexed by the new box. The table has six entries for boxes 0 to
    // 5, so the cap on the box below and the length of the table belong together.
    static constexpr std::int32_t kIntervals[] = {0, 1, 2, 4, 9, 30};
    // A wrong answer sends the card back to box 0 from wherever it was, makes it due the next day
    // and adds one lapse.
    if (result == "wrong") return {0, 1, true, 1};
    if (result == "correct" && !hint_used) {
        // Box 2 moves to box 3 and comes back after 4 days; box 5 stays at 5 and comes back after
        // 30. A negative box is set to 0, which keeps the index valid.
        std::int32_t b = box < 0 ? 0 : std::min(box + 1, 5);
        return {b, kIntervals[b], true, 0};
    }
    // A correct answer that needed the hint counts, but the card stays in its box and returns the
    // next day.
    if (result == "correct") return {box, 1, true, 0};
    // Revealed and skipped cards are left in their box, come back the next day and are reported as
    // not counted.
    return {box, 1, false, 0};
}

std::int64_t elapsed_days(std::optional<local_time<microseconds>> last_asked_at,
                          std::optional<local_time<microseconds>> created_at, local_time<microseconds> now) {
    // A card that was never asked is measured from its creation.
    auto base = last_asked_at ? last_asked_at : created_at;
    if (!base) return 0;
    // Whole days of 86400 seconds, not calendar days: 47 hours give 1. A base later than now gives
    // 0.
    auto secs = duration_cast<seconds>(now - *base).count();
    auto d = secs / 86400;
    return d < 0 ? 0 : d;
}

// Gives the share of correct answers with its Wilson score interval at z = 1.96, about 95%. The
// caller keeps ok between 0 and n; otherwise the square root may get a negative number.
RecallAccuracy wilson_record(std::int64_t n, std::int64_t ok) {
    RecallAccuracy a;
    a.n = n;
    a.ok = ok;
    a.insufficient = n < 5;
    // Leaves value and bounds at 0 and avoids dividing by zero; the record is already marked
    // insufficient.
    if (n < 1) return a;
    double z = 1.96, z2 = 3.8416, nn = static_cast<double>(n);
    double p = static_cast<double>(ok) / nn;
    a.value = py_round(p, 4);
    // With n = 10 and ok = 7, p is 0.7, centre 0.89208, spread about 0.3429 and scale 1.38416,
    // which gives lo 0.3968 and hi 0.8922.
    double centre = p + z2 / (2 * nn);
    double spread = z * std::sqrt(z2 / (4 * nn * nn) + p * (1 - p) / nn);
    double scale = 1 + z2 / nn;
    // Rounding errors could push a bound slightly outside 0..1, hence the max here and the min
    // below.
    a.lo = py_round(std::max((centre - spread) / scale, 0.0), 4);
    a.hi = py_round(std::min((centre + spread) / scale, 1.0), 4);
    return a;
}

// ---- routes

Task<std::vector<RecallQueueItem>> get_recall_queue(Process& state, CallerId caller, RecallQueueQuery query) {
    const std::string& day = query.day;
    const std::int64_t limit = query.limit;
    auto parsed = parse_day_text(day);
    if (auto* msg = std::get_if<std::string>(&parsed)) throw unprocessable(*msg);
    // The longest overdue cards come first, then those in lower boxes; the id settles ties so the
    // order is repeatable.
    static const std::string kSql = fmt::format(
        "SELECT {} FROM recall_cards WHERE user_id = ? AND due <= ? ORDER BY due ASC, `box` ASC, id ASC LIMIT ?",
        kCardColumns);
    // The reader already bounds the limit; the clamp also covers callers that build the query
    // themselves.
    auto rows = co_await state.pool.fetch_all<RecallCardRow>(kSql, caller, day, std::clamp<std::int64_t>(limit, 1, 10));
    auto now = now_cst(state.clock);
    std::vector<RecallQueueItem> out;
    out.reserve(rows.size());
    for (auto& c : rows)
        out.push_back({c.id, std::move(c.question), std::move(c.hint), std::move(c.answer), c.note_id,
                       std::move(c.note_title), std::move(c.topic), std::move(c.due), c.box, c.asked_count,
                       c.last_asked_at, elapsed_days(c.last_asked_at, c.created_at, now)});
    co_return out;
}

Task<RecallAnswerOut> answer_recall_card(Process& state, CallerId caller, RecallCardId path_card, RecallAnswerIn in) {
    auto parsed = parse_day_text(in.day);
    if (auto* msg = std::get_if<std::string>(&parsed)) throw unprocessable(*msg);
    auto day = std::get<year_month_day>(parsed);
    static const std::string kSql =
        fmt::format("SELECT {} FROM recall_cards WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", kCardColumns);
    // The card is read under its row lock: concurrent answers apply in turn,
    // each from the box the previous one left.
    auto tx = co_await state.pool.begin();
    auto card = co_await tx.fetch_optional<RecallCardRow>(kSql, path_card, caller);
    // A card of another user looks the same as one that does not exist.
    if (!card) throw not_found("回忆卡不存在");
    // Read once the row lock is held, so a request that waited for another answer measures its
    // delay from after that wait.
    auto now = now_cst(state.clock);
    // Capped at the largest signed 32-bit value before it is stored.
    auto delay = std::min<std::int64_t>(elapsed_days(card->last_asked_at, card->created_at, now), 2147483647);
    auto move = move_recall_card(card->box, in.result, in.hint_used);
    // Counted from the day the client sent, not from the server's clock, while the delay above
    // uses the server's time.
    auto due = date_plus_days_text(day, move.interval);
    // The attempt is stored for every result, including revealed and skipped, which the summary
    // later leaves out. It copies the card's topic as it is now.
    co_await tx.execute(
        "INSERT INTO recall_attempts (user_id, card_id, topic, result, hint_used, delay_days, created_at) VALUES (?, "
        "?, ?, ?, ?, ?, NOW())",
        caller, card->id, card->topic, in.result, in.hint_used, delay);
    // asked_count and last_asked_at change for uncounted results too, so the next delay starts
    // from this asking. Lapses grow by 0 or 1.
    co_await tx.execute(
        "UPDATE recall_cards SET `box` = ?, due = ?, lapses = lapses + ?, asked_count = asked_count + 1, "
        "last_asked_at = ?, last_result = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
        move.box, due, move.lapses, now_cst_secs(state.clock), in.result, card->id, caller);
    co_await tx.commit();
    co_return RecallAnswerOut{card->id, std::move(due), move.box, move.counted};
}

Task<RecallDeleteOut> delete_recall_card(Process& state, CallerId caller, RecallCardId path_card) {
    auto tx = co_await state.pool.begin();
    // The lookup checks the owner and locks the card, so an answer to the same card waits until
    // the deletion is done. The delete by id alone further down relies on this check.
    auto found = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM recall_cards WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", path_card, caller);
    if (!found) throw not_found("回忆卡不存在");
    auto r = co_await tx.execute("DELETE FROM recall_attempts WHERE user_id = ? AND card_id = ?", caller, *found);
    co_await tx.execute("DELETE FROM recall_cards WHERE id = ?", *found);
    co_await tx.commit();
    // Counts the attempts removed, not the card, so a card that was never answered gives 0.
    co_return RecallDeleteOut{r.rows_affected};
}

Task<RecallSummary> compute_recall_summary(Process& state, CallerId caller, RecallSummaryQuery query) {
    const std::string& day_text = query.day;
    const std::int64_t days_n = query.days;
    auto parsed = parse_day_text(day_text);
    if (auto* msg = std::get_if<std::string>(&parsed)) throw unprocessable(*msg);
    // The window includes the day itself, hence 1 - days: 30 days ending on 2024-03-30 start 29
    // days earlier, on 2024-03-01.
    auto start = date_plus_days_text(std::get<year_month_day>(parsed), 1 - days_n);
    auto cards_total =
        co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM recall_cards WHERE user_id = ?", caller);
    auto due_count = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM recall_cards WHERE user_id = ? AND due <= ?", caller, day_text);
    // 5 is the highest box move_recall_card can reach, so the two have to change together.
    auto mastered = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM recall_cards WHERE user_id = ? AND `box` >= ?", caller, 5);
    auto attempts = co_await state.pool.fetch_all<AttemptRow>(
        "SELECT topic, result, hint_used, delay_days FROM recall_attempts WHERE user_id = ? AND DATE(created_at) >= ? "
        "ORDER BY id ASC",
        caller, start);
    auto cards = co_await state.pool.fetch_all(
        "SELECT topic, note_id, note_title, lapses, `box`, due FROM recall_cards WHERE user_id = ? ORDER BY id ASC",
        caller);
    // Missing and empty topics share one label. Attempts and cards must both use this function, or
    // their groups would not meet.
    auto key_of = [](const std::optional<std::string>& t) { return t && !t->empty() ? *t : std::string("未分类"); };

    struct Topic {
        std::string key;
        std::int64_t n = 0, ok = 0;
    };
    std::vector<Topic> topics;
    std::unordered_map<std::string, std::size_t> topic_index;
    std::int64_t ind_n = 0, ind_ok = 0, hint_n = 0, hint_ok = 0, gap_sum = 0;
    for (const auto& a : attempts) {
        // Revealed and skipped attempts say nothing about accuracy and are left out of every
        // figure below.
        if (a.result != "correct" && a.result != "wrong") continue;
        bool correct = a.result == "correct";
        bool hint = a.hint_used;
        auto key = key_of(a.topic);
        // The map holds positions rather than pointers, because the topics vector may move its
        // elements as it grows. The size passed in is the position the new topic takes on the next
        // line.
        auto [it, fresh] = topic_index.try_emplace(key, topics.size());
        if (fresh) topics.push_back({key});
        if (hint) {
            // Hinted attempts count in the overall hint figures only. A topic seen only with hints
            // is still listed, with n = 0.
            ++hint_n, hint_ok += correct;
        } else {
            // The gap average runs over the same attempts as its divisor.
            ++ind_n, ind_ok += correct;
            gap_sum += a.delay_days;
            ++topics[it->second].n, topics[it->second].ok += correct;
        }
    }
    std::unordered_map<std::string, std::vector<RecallSource>> by_topic;
    for (const auto& c : cards) {
        auto key = key_of(c.get<std::optional<std::string>>("topic"));
        // Cards whose topic has no correct or wrong attempt in the window are not listed.
        if (!topic_index.contains(key)) continue;
        by_topic[key].push_back(db::decode_record<RecallSource>(c));
    }
    struct TopicOut {
        const Topic* topic;
        RecallAccuracy acc;
        bool weak;
    };
    std::vector<TopicOut> outs;
    // The pointers taken here stay valid because topics no longer grows.
    for (const auto& t : topics) {
        auto acc = wilson_record(t.n, t.ok);
        // Weak needs at least five attempts without a hint and a share under 0.7: 3 of 5 is 0.6
        // and weak, 4 of 5 is 0.8 and not.
        outs.push_back({&t, acc, t.n >= 5 && acc.value < 0.7});
    }
    // Weak topics come first, lowest share first; the rest follow by number of attempts. Ties keep
    // the order in which the topics first appeared.
    std::stable_sort(outs.begin(), outs.end(), [](const TopicOut& a, const TopicOut& b) {
        if (a.weak != b.weak) return a.weak;
        if (a.weak && a.acc.value != b.acc.value) return a.acc.value < b.acc.value;
        return a.topic->n > b.topic->n;
    });
    RecallSummary out;
    for (const auto& o : outs) {
        // A topic whose cards have all been deleted gets an empty list here, so it shows 0 cards
        // and no sources.
        auto& srcs = by_topic[o.topic->key];
        // Taken before the list is cut to three, so it covers all cards of the topic.
        std::int64_t count = static_cast<std::int64_t>(srcs.size());
        // Puts the most troublesome cards first: more lapses, then a lower box, then an earlier
        // due date.
        std::stable_sort(srcs.begin(), srcs.end(), [](const RecallSource& a, const RecallSource& b) {
            if (a.lapses != b.lapses) return a.lapses > b.lapses;
            if (a.box != b.box) return a.box < b.box;
            return a.due < b.due;
        });
        if (srcs.size() > 3) srcs.resize(3);
        out.topics.push_back({o.topic->key, count, o.acc, o.weak, std::move(srcs)});
    }
    out.cards_total = cards_total;
    out.due_count = due_count;
    out.mastered_cards = mastered;
    out.attempts_window = ind_n + hint_n;
    out.independent = wilson_record(ind_n, ind_ok);
    out.with_hint = wilson_record(hint_n, hint_ok);
    // Without an unhinted attempt there is no divisor, so the average is 0.
    out.avg_gap_days = ind_n ? py_round(static_cast<double>(gap_sum) / static_cast<double>(ind_n), 1) : 0.0;
    co_return out;
}

}  // namespace pagelark::services::recall
