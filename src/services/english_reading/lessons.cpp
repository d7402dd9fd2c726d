/*
 * Runs the operations on a user's reading lessons: listing, creating from the catalogue, building
 * a review queue, changing progress or category, and deleting. A lesson's document and learned
 * words are JSON texts in columns, so a change builds the new text in memory and writes the column
 * whole. Such a change locks the lesson row first, then hands transaction and row to
 * store_lesson_column, which writes, commits and shapes the answer. Creation locks the user's row
 * instead, as there may be no lesson row yet to lock.
 */
#include "services/english_reading/lessons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/time.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/english_reading/catalog.hpp"
#include "services/english_reading/lesson_json.hpp"
#include "services/wordbook/data_dir.hpp"
#include "services/wordbook/word_cards.hpp"

namespace pagelark::services::english_reading {
namespace {

namespace bj = boost::json;
using db::EnglishLessonRow;

// Words bound in one review-queue statement (far below the 65,535
// placeholders a statement may take).
constexpr std::size_t kWordsPerQuery = 10'000;

// Placeholders take the lesson id first, then the caller. Testing both in one WHERE makes another
// user's lesson look like a missing one.
const std::string kOwnedLessonSql =
    fmt::format("SELECT {} FROM english_lessons WHERE id = ? AND user_id = ? LIMIT 1", db::kEnglishLessonColumns);
// The same row locked until the transaction ends, so that concurrent updates
// of one lesson apply one after the other.
const std::string kOwnedLessonForUpdateSql = kOwnedLessonSql + " FOR UPDATE";

// Appends the words of `from` not yet in `out`.
void append_unique(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                   const std::vector<std::string>& from) {
    // insert().second is false for a word already in `seen`, so the first occurrence fixes a
    // word's place. Passing the same `seen` to several calls removes repeats across the lists too.
    for (const auto& w : from)
        if (seen.insert(w).second) out.push_back(w);
}

std::string string_or_empty(const bj::object& o, std::string_view name) {
    if (const auto* v = o.if_contains(name))
        if (const auto* s = v->if_string()) return std::string(*s);
    return {};
}

// Stores one column of the locked lesson (`column` is the name of
// `member`), commits, and answers the lesson as now stored.
Task<LessonOut> store_lesson_column(db::Transaction& tx, EnglishLessonRow lesson, CallerId caller,
                                    std::string_view column, std::string EnglishLessonRow::*member, std::string text) {
    // `column` becomes part of the SQL text, so it must be a fixed name from the code; the values
    // go through placeholders.
    co_await tx.execute("UPDATE english_lessons SET " + std::string(column) + " = ? WHERE id = ? AND user_id = ?", text,
                        lesson.id, caller);
    // The commit ends the row lock taken by the caller's FOR UPDATE read. The struct is changed
    // afterwards to match, which saves reading the row again.
    co_await tx.commit();
    lesson.*member = std::move(text);
    co_return lesson_out(lesson);
}

}  // namespace

Task<EnglishLessonRow> load_owned_lesson(Process& state, CallerId caller, LessonId lesson) {
    auto row = co_await state.pool.fetch_optional<EnglishLessonRow>(kOwnedLessonSql, lesson, caller);
    if (!row) throw not_found("短篇不存在");
    co_return std::move(*row);
}

Task<std::vector<LessonOut>> list_english_lessons(Process& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<EnglishLessonRow>(
        fmt::format("SELECT {} FROM english_lessons WHERE user_id = ? ORDER BY id DESC", db::kEnglishLessonColumns),
        caller);
    std::vector<LessonOut> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(lesson_out(row));
    co_return out;
}

Task<bj::value> get_reading_catalog(Process& state, ReadingCatalog& catalog, CatalogQuery query,
                                    const Event* gone) {
    if (query.language && *query.language != "en" && *query.language != "ko" && *query.language != "ja")
        throw unprocessable("language 只能是 en / ko / ja");
    auto items = co_await catalog.load(state.runtime, wordbook::backend_data_dir(state), gone);
    co_return filter_catalog_by_language(*items, query.language);
}

Task<LessonOut> create_lesson_from_catalog(Process& state, ReadingCatalog& catalog, CallerId caller,
                                           std::string key, const Event* gone) {
    // `entry` is a copy, so the catalogue handle can go at the end of the inner block and is not
    // held during the database work.
    std::optional<bj::object> entry;
    {
        auto items = co_await catalog.load(state.runtime, wordbook::backend_data_dir(state), gone);
        for (const auto& item : *items) {
            const auto* o = item.if_object();
            if (!o) continue;
            const auto* k = o->if_contains("key");
            if (k && k->is_string() && k->get_string() == key) {
                entry = *o;
                break;
            }
        }
    }
    if (!entry) throw not_found("内置短篇不存在");

    // One transaction that first locks the user's row: concurrent requests
    // for one key find the lesson the first of them made.
    auto tx = co_await state.pool.begin();
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    // This read must come after the user lock: read before it, two requests could both see no
    // lesson and both insert one. The key sits inside the content JSON, so rows are parsed until
    // one matches. Returning then needs no commit, as nothing was written.
    auto lessons = co_await tx.fetch_all<EnglishLessonRow>(
        fmt::format("SELECT {} FROM english_lessons WHERE user_id = ?", db::kEnglishLessonColumns), caller);
    for (const auto& row : lessons) {
        auto content = parse_json_or_null(row.content);
        if (const auto* o = content.if_object())
            if (const auto* k = o->if_contains("catalog_key"); k && k->is_string() && k->get_string() == key)
                co_return lesson_out(row);
    }

    // Starts from the entry's content and sets three members over it. "catalog_key" is what the
    // loop above looks for on the next request. A null category is not a valid one, so
    // resolve_lesson_category goes on to the keywords. A null language stays null, and
    // get_lesson_review_queue then looks up no cards.
    bj::object doc;
    if (const auto* c = entry->if_contains("content"); c && c->is_object()) doc = c->get_object();
    doc["catalog_key"] = key;
    const auto* category = entry->if_contains("category");
    doc["category"] = category ? *category : bj::value(nullptr);
    const auto* language = entry->if_contains("language");
    doc["language"] = language ? *language : bj::value(nullptr);

    auto inserted = co_await tx.execute(
        "INSERT INTO english_lessons (user_id, scene, level, content, learned, created_at) VALUES (?, ?, ?, ?, ?, "
        "NOW())",
        caller, string_or_empty(*entry, "scene"), string_or_empty(*entry, "level"), json_text_or_null(doc), "[]");
    // Read back inside the transaction to get the id and the created_at that NOW() set.
    auto row = co_await tx.fetch_optional<EnglishLessonRow>(
        fmt::format("SELECT {} FROM english_lessons WHERE id = ? LIMIT 1", db::kEnglishLessonColumns),
        static_cast<std::int64_t>(inserted.last_insert_id));
    co_await tx.commit();
    if (!row) throw not_found("短篇不存在");
    co_return lesson_out(*row);
}

Task<LessonReviewQueue> get_lesson_review_queue(Process& state, CallerId caller, LessonId lesson) {
    auto stored = co_await load_owned_lesson(state, caller, lesson);
    auto content = parse_json_or_null(stored.content);
    bj::array vocabulary;
    if (const auto* o = content.if_object())
        if (const auto* v = o->if_contains("vocabulary"); v && v->is_array()) vocabulary = v->get_array();
    auto language = lesson_language_value(content);

    // Entries without a string "word" are skipped for the lookup but remain in `vocabulary`, so
    // they can still appear among the missing ones. Words are trimmed, so " apple " and "apple"
    // share one placeholder.
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;
    for (const auto& entry : vocabulary) {
        const auto* o = entry.if_object();
        if (!o) continue;
        const auto* w = o->if_contains("word");
        if (!w || !w->is_string()) continue;
        auto word = vocabulary_key_word(entry);
        // One placeholder per distinct word: repeats change nothing in the IN list.
        if (!word.empty() && seen.insert(word).second) words.push_back(std::move(word));
    }

    std::vector<wordbook::WordCard> cards;
    // An empty IN list is not valid SQL, so no words means no query. When this test fails, `cards`
    // stays empty and the full vocabulary is reported as missing.
    if (!words.empty() && language.is_string()) {
        std::string lang(language.get_string());
        // Cards stored without a language are English ones in the word book.
        std::string_view language_test = lang == "en" ? " AND (language = ? OR language IS NULL)" : " AND language = ?";
        std::vector<wordbook::WordRow> rows;
        if (words.size() <= kWordsPerQuery) {
            auto sql = fmt::format(
                "SELECT {} FROM words WHERE user_id = ? AND word IN ({}){} ORDER BY due ASC, id ASC LIMIT 200",
                wordbook::kWordColumns, db::placeholders(words.size()), language_test);
            // Parameters follow the placeholders from left to right: caller, words, language.
            db::Params params{caller};
            for (auto& w : words) params.emplace_back(std::move(w));
            params.emplace_back(lang);
            rows = co_await state.pool.fetch_all<wordbook::WordRow>(sql, std::move(params));
        } else {
            // A statement takes at most 65,535 placeholders: the words go in
            // slices, each query keeping the first 200 of its slice and of the
            // cards kept so far, in the one order of the database.
            std::vector<std::int64_t> kept;
            // A card among the first 200 overall is also among the first 200 of any slice that
            // contains it, so carrying 200 ids forward loses none. With 25,000 words the slices
            // are 10,000, 10,000 and 5,000, and a statement binds at most 10,000 + 200 + 2 =
            // 10,202 values.
            for (std::size_t start = 0; start < words.size(); start += kWordsPerQuery) {
                const std::size_t n = std::min(kWordsPerQuery, words.size() - start);
                std::string kept_test =
                    kept.empty() ? std::string() : fmt::format(" OR id IN ({})", db::placeholders(kept.size()));
                // The parentheses keep the OR of words and kept ids together. AND binds tighter,
                // so without them the user and language tests would not cover both sides.
                auto sql = fmt::format(
                    "SELECT id FROM words WHERE user_id = ? AND (word IN ({}){}){} ORDER BY due ASC, id ASC LIMIT 200",
                    db::placeholders(n), kept_test, language_test);
                db::Params params{caller};
                for (std::size_t i = start; i < start + n; ++i) params.emplace_back(words[i]);
                for (auto id : kept) params.emplace_back(id);
                params.emplace_back(lang);
                kept = co_await state.pool.fetch_all<std::int64_t>(sql, std::move(params));
            }
            if (!kept.empty()) {
                // An IN list gives no order of its own, so the sort is repeated. The ids already
                // passed the user and language tests.
                auto sql = fmt::format("SELECT {} FROM words WHERE id IN ({}) ORDER BY due ASC, id ASC",
                                       wordbook::kWordColumns, db::placeholders(kept.size()));
                db::Params params;
                for (auto id : kept) params.emplace_back(id);
                rows = co_await state.pool.fetch_all<wordbook::WordRow>(sql, std::move(params));
            }
        }
        auto extras = co_await wordbook::load_word_senses_and_occurrences(state, rows, caller);
        cards = wordbook::build_word_cards(rows, std::move(extras), today_cst_string(state.clock));
    }

    std::unordered_set<std::string> card_words;
    for (const auto& card : cards) card_words.emplace(card.word);

    auto missing = unmatched_vocabulary_entries(vocabulary, card_words);
    co_return LessonReviewQueue{std::move(cards), std::move(language), std::move(missing)};
}

Task<LessonOut> update_lesson_progress(Process& state, CallerId caller, LessonId lesson, LessonProgressIn in) {
    // The limit holds for each list by itself and counts repeats: 16 learned plus 16 added words
    // pass, 17 in either list is refused.
    if (in.learned.size() > kProgressWordLimit || in.add.size() > kProgressWordLimit)
        throw unprocessable(fmt::format("学习进度一次最多 {} 个词", kProgressWordLimit));
    auto tx = co_await state.pool.begin();
    auto stored = co_await tx.fetch_optional<EnglishLessonRow>(kOwnedLessonForUpdateSql, lesson, caller);
    if (!stored) throw not_found("短篇不存在");

    // Words are taken as stored, without the trimming of vocabulary_key_word, so a sent word must
    // equal the lesson's text exactly.
    std::unordered_set<std::string> vocabulary;
    auto content = parse_json_or_null(stored->content);
    if (const auto* o = content.if_object())
        if (const auto* v = o->if_contains("vocabulary"); v && v->is_array())
            for (const auto& entry : v->get_array())
                if (const auto* e = entry.if_object())
                    if (const auto* w = e->if_contains("word"); w && w->is_string())
                        vocabulary.emplace(w->get_string());

    std::vector<std::string> incoming;
    std::unordered_set<std::string> seen;
    append_unique(incoming, seen, in.learned);
    append_unique(incoming, seen, in.add);
    for (const auto& w : incoming)
        if (!vocabulary.contains(w)) throw unprocessable("学习进度包含不属于本篇的词");

    std::vector<std::string> learned;
    // `learned` starts as a new list, so `seen` must start empty too; left full, it would drop
    // every incoming word.
    seen.clear();
    // An empty `add` means replace; otherwise the stored words are kept and extended. Stored [a,
    // b] with learned [c] and add [b, d] gives [a, b, c, d]; with an empty `add` it gives [c].
    // Both lists empty clear the progress.
    if (!in.add.empty()) append_unique(learned, seen, json_string_list(parse_json_or_null(stored->learned)));
    append_unique(learned, seen, incoming);
    bj::array list;
    for (auto& w : learned) list.emplace_back(std::move(w));
    co_return co_await store_lesson_column(tx, std::move(*stored), caller, "learned", &EnglishLessonRow::learned,
                                           json_text_or_null(list));
}

Task<LessonOut> set_lesson_category(Process& state, CallerId caller, LessonId lesson, LessonCategoryIn in) {
    if (!is_lesson_category(in.category)) throw unprocessable("category 不合法");
    auto tx = co_await state.pool.begin();
    auto stored = co_await tx.fetch_optional<EnglishLessonRow>(kOwnedLessonForUpdateSql, lesson, caller);
    if (!stored) throw not_found("短篇不存在");
    auto content = parse_json_or_null(stored->content);
    bj::object doc;
    // The other members are kept, among them the "catalog_key" by which create_lesson_from_catalog
    // finds the lesson again. Content that is not an object gives a document with just the
    // category.
    if (auto* o = content.if_object()) doc = std::move(*o);
    // A valid stored category wins over keywords on later reads. "other" is valid too, so setting
    // it ends the keyword search.
    doc["category"] = in.category;
    co_return co_await store_lesson_column(tx, std::move(*stored), caller, "content", &EnglishLessonRow::content,
                                           json_text_or_null(doc));
}

Task<void> delete_english_lesson(Process& state, CallerId caller, LessonId lesson) {
    // This read is here for the 404; its row is not used. If the lesson disappears before the
    // DELETE, that matches no row and the call still succeeds.
    co_await load_owned_lesson(state, caller, lesson);
    co_await state.pool.execute("DELETE FROM english_lessons WHERE id = ? AND user_id = ?", lesson, caller);
}

}  // namespace pagelark::services::english_reading
