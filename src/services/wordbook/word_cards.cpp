/*
 * Loads word rows and turns them into the cards that are answered. Rows come from load_word_card
 * or load_word_cards_by_id, load_word_senses_and_occurrences gathers their senses and sightings
 * with two queries, and build_word_cards joins the two by card id and word text. single_word_card
 * runs the last two steps for one row. The date helpers at the end are strict about form and
 * report a bad text through their result rather than by throwing.
 */
#include "services/wordbook/word_cards.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/record_copy.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/wordbook/sighting.hpp"

namespace pagelark::services::wordbook {
namespace {


// The comparison is exact, so a piece in other letter case or with surrounding spaces does not
// count.
bool is_ai_field_name(std::string_view piece) {
    return piece == "phonetic" || piece == "definition" || piece == "example" || piece == "example_translation";
}

// Reads at most two digits and moves i past them, or returns -1 when there is none. A third digit
// stays unread: "123" gives 12 with i on the "3", and the caller's check for a separator or the
// end then rejects it.
int two_digits_or_one(std::string_view s, std::size_t& i) {
    int v = 0;
    std::size_t start = i;
    while (i < s.size() && i - start < 2 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    return i == start ? -1 : v;
}

}  // namespace

WordRow clone_word_row(const WordRow& row) { return row; }

// The user id is part of the lookup, so another user's card gives the same 404 as one that does
// not exist.
Task<WordRow> load_word_card(Process& state, CallerId caller, WordId word) {
    static const std::string kSql = fmt::format("SELECT {} FROM words WHERE id = ? AND user_id = ? LIMIT 1", kWordColumns);
    auto row = co_await state.pool.fetch_optional<WordRow>(kSql, word, caller);
    if (!row) throw not_found("单词卡不存在");
    co_return std::move(*row);
}

Task<std::unordered_map<std::int64_t, WordRow>> load_word_cards_by_id(Process& state,
                                                                      const std::vector<std::int64_t>& ids,
                                                                      std::optional<CallerId> caller) {
    db::Params params;
    // The caller must be bound first, because its placeholder stands before the id list in the
    // SQL. Without a caller the query does not filter by owner, so that check is then up to the
    // calling code.
    if (caller) params.emplace_back(*caller);
    for (auto id : ids) params.emplace_back(id);
    auto rows = co_await state.pool.fetch_all<WordRow>(
        fmt::format("SELECT {} FROM words WHERE {}id IN ({})", kWordColumns, caller ? "user_id = ? AND " : "",
                    db::placeholders(ids.size())),
        std::move(params));
    std::unordered_map<std::int64_t, WordRow> by_id;
    // An id without a matching row is simply absent from the map, so callers must look it up
    // rather than assume it is there.
    for (auto& r : rows) by_id.emplace(r.id, std::move(r));
    co_return by_id;
}

Task<CardExtras> load_word_senses_and_occurrences(Process& state, const std::vector<WordRow>& rows,
                                                  CallerId caller) {
    CardExtras out;
    if (rows.empty()) co_return out;
    // Both parameter lists start with the caller, matching the user_id placeholder that comes
    // first in each query.
    db::Params ids{caller};
    db::Params words{caller};
    ids.reserve(rows.size() + 1);
    words.reserve(rows.size() + 1);
    for (const auto& r : rows) {
        ids.emplace_back(r.id);
        words.emplace_back(r.word);
    }
    auto sense_sql = "SELECT id, word_id, gloss, note_id, context, created_at FROM word_senses WHERE user_id = ? AND "
                     "word_id IN (" +
                     db::placeholders(rows.size()) + ") ORDER BY id ASC";
    auto senses = co_await state.pool.fetch_all<db::Row>(sense_sql, std::move(ids));
    // The limit applies across all the cards together, so frequent words can use it up and leave a
    // card with older sightings without any. The id breaks ties between equal times.
    auto sighting_sql = fmt::format(
        "SELECT id, word, note_id, note_title, page, quote, prefix, suffix, start_offset, sentence, created_at FROM "
        "vocab_occurrences WHERE user_id = ? AND word IN ({}) ORDER BY created_at DESC, id DESC LIMIT {}",
        db::placeholders(rows.size()), kSightingLimit);
    auto sightings = co_await state.pool.fetch_all<db::Row>(sighting_sql, std::move(words));

    // Rows are appended in query order, which is what keeps senses ascending by id and sightings
    // newest first within each group. The grouping column is read separately because neither
    // record has a field for it.
    for (const auto& r : senses)
        out.senses[r.get<std::int64_t>("word_id")].push_back(db::decode_record<Sense>(r));
    for (const auto& r : sightings)
        out.sightings[r.get<std::string>("word")].push_back(db::decode_record<Sighting>(r));
    co_return out;
}

// Repeats are kept and an absent text gives an empty list: "phonetic,foo,example" yields phonetic
// and example.
std::vector<std::string> parse_ai_fields_text(const std::optional<std::string>& text) {
    std::vector<std::string> names;
    if (!text) return names;
    for (std::string_view piece : utf8::split(*text, ','))
        if (is_ai_field_name(piece)) names.emplace_back(piece);
    return names;
}

std::vector<std::string> parse_ai_fields(const WordRow& row) { return parse_ai_fields_text(row.ai_fields); }

WordCard word_card(const WordRow& row, std::vector<Sense> senses, std::vector<Sighting> sightings,
                   std::string_view today) {
    WordCard card;
    // The names listed here are the card fields that are filled in by hand below; a field that
    // needs its own conversion has to be handled in both places.
    copy_fields<"ai_fields, due, easiness, language, senses, sources">(row, card);
    card.ai_fields = parse_ai_fields(row);
    card.due = row.due.empty() ? std::string(today) : row.due;
    // A stored zero counts as unset and becomes 2.5. Otherwise rounding to three decimals hides
    // float noise: 2.6f widens to about 2.5999999, scales to about 2599.9999, rounds to 2600 and
    // is answered as 2.6.
    double easiness = row.easiness == 0.0f ? 2.5 : std::nearbyint(static_cast<double>(row.easiness) * 1000.0) / 1000.0;
    // An infinite or NaN value leaves the field empty, since JSON has no number for it.
    if (std::isfinite(easiness)) card.easiness = easiness;
    // Only an absent language becomes "en"; a stored empty text is kept.
    card.language = row.language.value_or("en");
    card.senses = std::move(senses);
    card.sources = std::move(sightings);
    return card;
}

std::vector<WordCard> build_word_cards(const std::vector<WordRow>& rows, CardExtras extras, std::string_view today) {
    std::vector<WordCard> out;
    out.reserve(rows.size());
    // Taken out of the map, so a repeated word text gets its sightings once.
    auto take = [](auto& map, const auto& key) {
        typename std::decay_t<decltype(map)>::mapped_type items;
        // A key without an entry gives an empty list. Since extraction removes the entry, two rows
        // with the word "run" leave the second one without sightings, and the order of rows
        // decides which gets them.
        if (auto node = map.extract(key)) items = std::move(node.mapped());
        return items;
    };
    for (const auto& row : rows)
        out.push_back(word_card(row, take(extras.senses, row.id), take(extras.sightings, row.word), today));
    return out;
}

Task<WordCard> single_word_card(Process& state, CallerId caller, const WordRow& row) {
    std::vector<WordRow> rows{clone_word_row(row)};
    auto extras = co_await load_word_senses_and_occurrences(state, rows, caller);
    auto cards = build_word_cards(rows, std::move(extras), today_cst_string(state.clock));
    // There is one card per row and exactly one row was passed, so front always exists.
    co_return std::move(cards.front());
}

std::optional<std::chrono::year_month_day> parse_ymd(std::string_view t) {
    // Eight characters is the shortest accepted form, as in "2024-1-5". The length test comes
    // first so that the fixed positions read here and in the year loop exist.
    if (t.size() < 8 || t[4] != '-') return std::nullopt;
    int year = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        year = year * 10 + (t[i] - '0');
    }
    std::size_t i = 5;
    int month = two_digits_or_one(t, i);
    if (month < 0 || i >= t.size() || t[i] != '-') return std::nullopt;
    ++i;
    int day = two_digits_or_one(t, i);
    // The day must end the text, so a date followed by a time is refused.
    if (day < 0 || i != t.size()) return std::nullopt;
    std::chrono::year_month_day d{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
    // The calendar check refuses dates such as 2023-02-29 or month 0. Year 0 is valid for chrono
    // and so needs its own test.
    if (!d.ok() || year < 1) return std::nullopt;
    return d;
}

std::string add_days_to_date(std::string_view date, std::int64_t days) {
    auto d = parse_ymd(date);
    if (!d) return std::string(date);
    // Counting in whole days carries over month and year ends: "2024-02-28" plus 2 is March 1, as
    // 2024 is a leap year. Negative days move backwards.
    auto moved = std::chrono::sys_days(*d) + std::chrono::days(days);
    return format_date(std::chrono::year_month_day(moved));
}

}  // namespace pagelark::services::wordbook
