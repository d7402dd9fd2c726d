#include "services/wordbook/word_cards.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>

#include "core/time.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "state.hpp"

namespace pagelark::services::wordbook {
namespace {

namespace bj = boost::json;

template <class T>
bj::value opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return bj::value(*v);
}

bj::value opt_time(const db::OptTime& t) {
    if (!t) return nullptr;
    return bj::value(format_datetime(*t));
}

struct SenseRow {
    std::int64_t id = 0;
    std::int64_t word_id = 0;
    std::string gloss;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> context;
    db::OptTime created_at;
    static SenseRow from_row(const db::Row& r) {
        return {r.get<std::int64_t>("id"),        r.get<std::int64_t>("word_id"),
                r.get<std::string>("gloss"),      r.get<std::optional<std::int64_t>>("note_id"),
                r.get<std::optional<std::string>>("context"), r.get<db::OptTime>("created_at")};
    }
};

struct SightingRow {
    std::int64_t id = 0;
    std::string word;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title;
    std::optional<std::int32_t> page;
    std::optional<std::string> quote, prefix, suffix;
    std::optional<std::int32_t> start_offset;
    std::optional<std::string> sentence;
    db::OptTime created_at;
    static SightingRow from_row(const db::Row& r) {
        SightingRow s;
        s.id = r.get<std::int64_t>("id");
        s.word = r.get<std::string>("word");
        s.note_id = r.get<std::optional<std::int64_t>>("note_id");
        s.note_title = r.get<std::optional<std::string>>("note_title");
        s.page = r.get<std::optional<std::int32_t>>("page");
        s.quote = r.get<std::optional<std::string>>("quote");
        s.prefix = r.get<std::optional<std::string>>("prefix");
        s.suffix = r.get<std::optional<std::string>>("suffix");
        s.start_offset = r.get<std::optional<std::int32_t>>("start_offset");
        s.sentence = r.get<std::optional<std::string>>("sentence");
        s.created_at = r.get<db::OptTime>("created_at");
        return s;
    }
};

bool is_ai_field_name(std::string_view piece) {
    return piece == "phonetic" || piece == "definition" || piece == "example" || piece == "example_translation";
}

int two_digits_or_one(std::string_view s, std::size_t& i) {
    int v = 0;
    std::size_t start = i;
    while (i < s.size() && i - start < 2 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    return i == start ? -1 : v;
}

}  // namespace

WordRow WordRow::from_row(const db::Row& r) {
    WordRow w;
    w.id = r.get<std::int64_t>("id");
    w.user_id = r.get<std::int64_t>("user_id");
    w.word = r.get<std::string>("word");
    w.phonetic = r.get<std::optional<std::string>>("phonetic");
    w.definition = r.get<std::optional<std::string>>("definition");
    w.example = r.get<std::optional<std::string>>("example");
    w.example_translation = r.get<std::optional<std::string>>("example_translation");
    w.example_note_id = r.get<std::optional<std::int64_t>>("example_note_id");
    w.example_source_id = r.get<std::optional<std::int64_t>>("example_source_id");
    w.ai_fields = r.get<std::optional<std::string>>("ai_fields");
    w.example_generated = r.get<bool>("example_generated");
    w.source = r.get<std::string>("source");
    w.language = r.get<std::optional<std::string>>("language");
    w.book_key = r.get<std::optional<std::string>>("book_key");
    w.note_id = r.get<std::optional<std::int64_t>>("note_id");
    w.context = r.get<std::optional<std::string>>("context");
    w.remark = r.get<std::optional<std::string>>("remark");
    w.easiness = r.get<float>("easiness");
    w.interval = r.get<std::int32_t>("interval");
    w.repetitions = r.get<std::int32_t>("repetitions");
    w.due = r.get<std::string>("due");
    w.lapses = r.get<std::int32_t>("lapses");
    w.suspended_at = r.get<db::OptTime>("suspended_at");
    w.last_review_at = r.get<db::OptTime>("last_review_at");
    w.first_reviewed_on = r.get<std::optional<std::string>>("first_reviewed_on");
    w.created_at = r.get<db::OptTime>("created_at");
    return w;
}

WordRow clone_word_row(const WordRow& row) { return row; }

Task<WordRow> load_word_card(AppState& state, std::int64_t user_id, std::int64_t word_id) {
    static const std::string kSql = fmt::format("SELECT {} FROM words WHERE id = ? AND user_id = ? LIMIT 1", kWordColumns);
    auto row = co_await state.pool.fetch_optional<WordRow>(kSql, word_id, user_id);
    if (!row) throw not_found("单词卡不存在");
    co_return std::move(*row);
}

Task<CardExtras> load_word_senses_and_occurrences(AppState& state, const std::vector<WordRow>& rows,
                                                  std::int64_t user_id) {
    CardExtras out;
    if (rows.empty()) co_return out;
    db::Params ids{user_id};
    db::Params words{user_id};
    ids.reserve(rows.size() + 1);
    words.reserve(rows.size() + 1);
    for (const auto& r : rows) {
        ids.emplace_back(r.id);
        words.emplace_back(r.word);
    }
    auto sense_sql = "SELECT id, word_id, gloss, note_id, context, created_at FROM word_senses WHERE user_id = ? AND "
                     "word_id IN (" +
                     db::placeholders(rows.size()) + ") ORDER BY id ASC";
    auto senses = co_await state.pool.fetch_all<SenseRow>(sense_sql, std::move(ids));
    auto sighting_sql = fmt::format(
        "SELECT id, word, note_id, note_title, page, quote, prefix, suffix, start_offset, sentence, created_at FROM "
        "vocab_occurrences WHERE user_id = ? AND word IN ({}) ORDER BY created_at DESC, id DESC LIMIT {}",
        db::placeholders(rows.size()), kSightingLimit);
    auto sightings = co_await state.pool.fetch_all<SightingRow>(sighting_sql, std::move(words));

    for (auto& s : senses) {
        bj::object o;
        o["context"] = opt(s.context);
        o["created_at"] = opt_time(s.created_at);
        o["gloss"] = std::move(s.gloss);
        o["id"] = s.id;
        o["note_id"] = opt(s.note_id);
        out.senses[s.word_id].push_back(std::move(o));
    }
    for (auto& s : sightings) {
        bj::object o;
        o["created_at"] = opt_time(s.created_at);
        o["id"] = s.id;
        o["note_id"] = opt(s.note_id);
        o["note_title"] = opt(s.note_title);
        o["page"] = opt(s.page);
        o["prefix"] = opt(s.prefix);
        o["quote"] = opt(s.quote);
        o["sentence"] = opt(s.sentence);
        o["start_offset"] = opt(s.start_offset);
        o["suffix"] = opt(s.suffix);
        out.sightings[std::move(s.word)].push_back(std::move(o));
    }
    co_return out;
}

std::vector<std::string> parse_ai_fields_text(const std::optional<std::string>& text) {
    std::vector<std::string> names;
    if (!text) return names;
    std::string_view rest = *text;
    while (true) {
        auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (is_ai_field_name(piece)) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

std::vector<std::string> parse_ai_fields(const WordRow& row) { return parse_ai_fields_text(row.ai_fields); }

bj::object word_card_to_json(const WordRow& row, bj::array senses, bj::array sightings, std::string_view today) {
    bj::object o;
    bj::array ai;
    for (auto& name : parse_ai_fields(row)) ai.emplace_back(name);
    o["ai_fields"] = std::move(ai);
    o["book_key"] = opt(row.book_key);
    o["context"] = opt(row.context);
    o["created_at"] = opt_time(row.created_at);
    o["definition"] = opt(row.definition);
    o["due"] = row.due.empty() ? std::string(today) : row.due;
    double easiness = row.easiness == 0.0f ? 2.5 : std::nearbyint(static_cast<double>(row.easiness) * 1000.0) / 1000.0;
    o["easiness"] = std::isfinite(easiness) ? bj::value(easiness) : bj::value(nullptr);
    o["example"] = opt(row.example);
    o["example_generated"] = row.example_generated;
    o["example_note_id"] = opt(row.example_note_id);
    o["example_source_id"] = opt(row.example_source_id);
    o["example_translation"] = opt(row.example_translation);
    o["id"] = row.id;
    o["interval"] = row.interval;
    o["language"] = row.language ? *row.language : std::string("en");
    o["lapses"] = row.lapses;
    o["last_review_at"] = opt_time(row.last_review_at);
    o["note_id"] = opt(row.note_id);
    o["phonetic"] = opt(row.phonetic);
    o["remark"] = opt(row.remark);
    o["repetitions"] = row.repetitions;
    o["senses"] = std::move(senses);
    o["source"] = row.source;
    o["sources"] = std::move(sightings);
    o["suspended_at"] = opt_time(row.suspended_at);
    o["word"] = row.word;
    return o;
}

bj::array build_word_cards_json(const std::vector<WordRow>& rows, CardExtras extras, std::string_view today) {
    bj::array out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        bj::array senses, sightings;
        if (auto it = extras.senses.find(row.id); it != extras.senses.end()) {
            senses = std::move(it->second);
            extras.senses.erase(it);
        }
        if (auto it = extras.sightings.find(row.word); it != extras.sightings.end()) {
            sightings = std::move(it->second);
            extras.sightings.erase(it);
        }
        out.push_back(word_card_to_json(row, std::move(senses), std::move(sightings), today));
    }
    return out;
}

Task<bj::object> single_word_card_json(AppState& state, std::int64_t user_id, const WordRow& row) {
    std::vector<WordRow> rows{clone_word_row(row)};
    auto extras = co_await load_word_senses_and_occurrences(state, rows, user_id);
    auto cards = build_word_cards_json(rows, std::move(extras), today_cst_string(state.clock));
    co_return std::move(cards.front().as_object());
}

std::optional<std::chrono::year_month_day> parse_ymd(std::string_view t) {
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
    if (day < 0 || i != t.size()) return std::nullopt;
    std::chrono::year_month_day d{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
    if (!d.ok() || year < 1) return std::nullopt;
    return d;
}

std::string add_days_to_date(std::string_view date, std::int64_t days) {
    auto d = parse_ymd(date);
    if (!d) return std::string(date);
    auto moved = std::chrono::sys_days(*d) + std::chrono::days(days);
    return format_date(std::chrono::year_month_day(moved));
}

}  // namespace pagelark::services::wordbook
