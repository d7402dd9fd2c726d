/*
 * Lists, adds, edits, suspends, postpones, deletes and groups a user's word cards through SQL on
 * the pool. Input is checked before the first statement, and statements that touch cards or groups
 * carry the caller's id or follow a read that does. Steps that must succeed together share one
 * transaction; the answer is built after its commit. Both adds lock the user's row first, then
 * look for the word, then insert through one shared helper. Both edits meet in one function that
 * writes only fields that really differ and keeps the in-memory row in step with the table.
 */
#include "services/wordbook/words.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_search.hpp"

namespace pagelark::services::wordbook {
namespace {

namespace bj = boost::json;

// The text fields of the single and the batch edit, with their limits.
struct TextField {
    std::string_view name;
    // Counted in characters, not bytes: the batch edit compares it with utf8::char_count.
    std::size_t max_chars;
};
// These names double as column names in the UPDATE of update_word_fields, so an entry must match
// its column exactly. A new entry also needs a branch in set_text_field and support in
// get_word_text_field.
constexpr TextField kEditableFields[] = {
    {"phonetic", 128}, {"definition", 2000}, {"example", 500}, {"example_translation", 500}, {"remark", 500},
};

// Gives a pointer into the constant table, valid for the whole run, or null for a name that may
// not be edited.
const TextField* editable_field(std::string_view name) {
    for (const auto& f : kEditableFields)
        if (f.name == name) return &f;
    return nullptr;
}

// An unknown name is ignored silently. A field missing here would still reach the table while the
// row in memory, from which the answer card is built, kept its old text.
void set_text_field(WordRow& row, std::string_view name, std::optional<std::string> value) {
    if (name == "phonetic") row.phonetic = std::move(value);
    else if (name == "definition") row.definition = std::move(value);
    else if (name == "example") row.example = std::move(value);
    else if (name == "example_translation") row.example_translation = std::move(value);
    else if (name == "remark") row.remark = std::move(value);
}

std::optional<std::string> none_if_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// The INSERT of a new card, shared by the single and the batch add.
Task<std::int64_t> insert_word(db::Executor& ex, CallerId caller, const WordCreateIn& in, std::string_view source,
                               std::string_view today) {
    // A new card starts at easiness 2.5 with zero interval, repetitions and lapses, and is due
    // today. The source is a separate argument because the batch add may override the item's own.
    // `interval` is a reserved word in MySQL, hence the backticks.
    auto r = co_await ex.execute(
        "INSERT INTO words (user_id, word, language, phonetic, definition, example, example_translation, source, "
        "book_key, note_id, context, easiness, `interval`, repetitions, lapses, due, created_at, updated_at) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 2.5, 0, 0, 0, ?, NOW(), NOW())",
        caller, in.word, in.language, in.phonetic, in.definition, in.example, in.example_translation,
        std::string(source), in.book_key, in.note_id, in.context, std::string(today));
    co_return static_cast<std::int64_t>(r.last_insert_id);
}

}  // namespace

// ---------------------------------------------------------------- listing

Task<WordList> list_words(Process& state, CallerId caller, WordListQuery query) {
    std::string status = query.status.value_or("all");
    std::int64_t limit = query.limit.value_or(1000);
    std::int64_t offset = query.offset.value_or(0);
    if (query.language && !is_word_language(*query.language)) throw unprocessable("language 只能是 en / ko / ja");
    if (status != "all" && status != "due" && status != "new" && status != "learned")
        throw unprocessable("status 只能是 all / due / new / learned");
    if (limit < 1 || limit > 2000 || offset < 0) throw unprocessable("limit 需在 1~2000 之间且 offset 不能为负");
    // Read once, so the count, the page and the cards all use the same day even if midnight passes
    // between the queries.
    auto today = today_cst_string(state.clock);
    std::optional<std::string> pattern;
    if (query.q) {
        // "%", "_" and "\" keep their LIKE meaning.
        auto q = utf8::trim(*query.q);
        // A query of blanks only leaves the pattern unset and so filters nothing; " ab " becomes
        // "%ab%".
        if (!q.empty()) pattern = "%" + std::string(q) + "%";
    }

    // The count and the page get the same filters, so the total covers every match, not just the
    // page. Each has its own SqlBuild because the parameters are moved out on execution.
    SqlBuild count{"SELECT COUNT(*) FROM words", {}};
    push_word_list_filters(count, caller, pattern, status, today, query.language);
    auto total = co_await state.pool.fetch_one<std::int64_t>(count.sql, std::move(count.params));

    SqlBuild page{fmt::format("SELECT {} FROM words", kWordColumns), {}};
    push_word_list_filters(page, caller, pattern, status, today, query.language);
    // The id breaks ties between cards created at the same moment; without it, such cards could
    // repeat or go missing from one page to the next.
    page.bind(" ORDER BY created_at DESC, id DESC LIMIT ", limit);
    page.bind(" OFFSET ", offset);
    auto rows = co_await state.pool.fetch_all<WordRow>(page.sql, std::move(page.params));
    auto extras = co_await load_word_senses_and_occurrences(state, rows, caller);
    co_return WordList{build_word_cards(rows, std::move(extras), today), total};
}

// ---------------------------------------------------------------- creating

Task<CreatedWord> create_word(Process& state, CallerId caller, WordCreateIn in) {
    validate_word_create(in);
    std::optional<std::string> note_title;
    if (in.note_id) {
        // Two layers of optional: the outer one is empty when the user has no such undeleted note,
        // the inner one when the note exists with a NULL title. Only the first is an error.
        auto title = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT title FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", *in.note_id, caller);
        if (!title) throw not_found("笔记未找到");
        note_title = std::move(*title);
    }

    // The user's row serialises adds, so two requests for one new word
    // find each other instead of both inserting it.
    static const std::string kFind =
        fmt::format("SELECT {} FROM words WHERE user_id = ? AND word = ? LIMIT 1", kWordColumns);
    auto tx = co_await state.pool.begin();
    // The lock has to come before the lookup. In the other order, two requests could both find
    // nothing and then insert one after the other.
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    auto existing = co_await tx.fetch_optional<WordRow>(kFind, caller, in.word);
    // A known word is answered as stored: the incoming fields are not merged into it and no
    // occurrence is recorded. The commit here writes nothing and just ends the lock on the user's
    // row before the card is built.
    if (existing) {
        co_await tx.commit();
        auto card = co_await single_word_card(state, caller, *existing);
        co_return CreatedWord{false, std::move(card)};
    }
    auto today = today_cst_string(state.clock);
    auto id = co_await insert_word(tx, caller, in, in.source, today);

    // Decides whether the place where the word was met is stored. With a note and an offset, that
    // exact place must be new; with a note alone, it is stored without a check; with no note, a
    // context or a quote must be given.
    bool record = false;
    if (in.note_id && in.start_offset) {
        // Occurrences are keyed by the word's text, not by a card id, and delete_word issues no
        // delete for them. A word removed and added again from note 7 at offset 120 can therefore
        // find its earlier row, and no second one is written.
        auto seen = co_await tx.fetch_optional<std::int64_t>(
            "SELECT id FROM vocab_occurrences WHERE user_id = ? AND word = ? AND note_id = ? AND start_offset = ? "
            "LIMIT 1",
            caller, in.word, *in.note_id, *in.start_offset);
        record = !seen;
    } else if (in.note_id) {
        record = true;
    } else {
        record = in.context.has_value() || in.quote.has_value();
    }
    if (record) {
        // The note's title is copied into the occurrence as it reads now. Empty quote, prefix and
        // suffix become NULL, while the context goes in as given.
        co_await tx.execute(
            "INSERT INTO vocab_occurrences (user_id, word, note_id, page, quote, prefix, suffix, start_offset, "
            "sentence, note_title, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
            caller, in.word, in.note_id, in.page, none_if_empty(in.quote), none_if_empty(in.prefix),
            none_if_empty(in.suffix), in.start_offset, in.context, note_title);
    }
    // Must precede the loads below: they are given the state, not this transaction, and another
    // connection would not see an uncommitted card.
    co_await tx.commit();
    auto row = co_await load_word_card(state, caller, WordId{id});
    auto card = co_await single_word_card(state, caller, row);
    co_return CreatedWord{true, std::move(card)};
}

Task<WordsAdded> batch_add_words(Process& state, CallerId caller, BatchAddIn in) {
    check_word_text_length(in.source, 16, "source");
    if (in.words.size() > 100) throw unprocessable("words 一次最多 100 条");
    // Every item is checked before the transaction opens, so one bad item rejects the whole batch
    // with nothing written. The loop takes references because the check also trims each word in
    // place.
    for (auto& item : in.words) validate_word_create(item);

    auto today = today_cst_string(state.clock);
    std::int64_t added = 0, skipped = 0;
    // Known words are read under the user's row lock, in the transaction of
    // the inserts, so concurrent adds of one word insert it once.
    auto tx = co_await state.pool.begin();
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    auto stored = co_await tx.fetch_all<std::string>("SELECT word FROM words WHERE user_id = ?", caller);
    std::unordered_set<std::string> known;
    known.reserve(stored.size() + in.words.size());
    // Lower-cased text is the key for both stored and incoming words, so case alone does not make
    // a word new.
    for (const auto& w : stored) known.insert(unicode_lower(w));
    for (const auto& item : in.words) {
        // The insert tests and records in one step, so repeats inside the batch are caught too.
        // With "apple" stored, a batch of "Apple", "Pear", "pear" gives added 1 and skipped 2.
        if (!known.insert(unicode_lower(item.word)).second) {
            ++skipped;
            continue;
        }
        // The batch's source wins over the item's, and "manual" fills in when both are empty. The
        // views point into the coroutine's own parameter or a literal, so they stay valid across
        // the await.
        std::string_view source = !in.source.empty()     ? std::string_view(in.source)
                                   : !item.source.empty() ? std::string_view(item.source)
                                                          : std::string_view("manual");
        co_await insert_word(tx, caller, item, source, today);
        ++added;
    }
    // All inserts become visible together; an exception before this point leaves none of them
    // committed.
    co_await tx.commit();
    co_return WordsAdded{added, skipped};
}

// ---------------------------------------------------------------- editing

Task<std::uint64_t> update_word_fields(Process& state, WordRow& row,
                                       const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    // The names of the fields marked as AI-written. A field changed here leaves that list, while
    // one set to its current text keeps its mark.
    auto ai = parse_ai_fields(row);
    // Pointers into the caller's vector, which must stay alive and unmodified until this task has
    // finished.
    std::vector<const std::pair<std::string, std::optional<std::string>>*> changed;
    bool example_changed = false;
    for (const auto& change : changes) {
        auto current = get_word_text_field(row, change.first);
        if (current == change.second) continue;
        changed.push_back(&change);
        std::erase(ai, change.first);
        if (change.first == "example") example_changed = true;
    }
    // Nothing differs, so no statement runs and updated_at keeps its value.
    if (changed.empty()) co_return 0;

    SqlBuild q{"UPDATE words SET ", {}};
    // Builds the SET list with bound values. Changing phonetic and example gives "phonetic = ?,
    // example = ?, ai_fields = ?, example_generated = 0, updated_at = NOW()", followed by the id
    // and user conditions. Parameters must be bound in the order their marks appear.
    for (std::size_t i = 0; i < changed.size(); ++i) {
        // Names come from the fixed list of editable fields only.
        const auto* field = editable_field(changed[i]->first);
        // A column name cannot be a bound parameter, so this test must stay ahead of the line that
        // puts the name into the SQL text.
        if (!field) throw internal_error("unknown word field");
        q.bind(fmt::format("{}{} = ", i ? ", " : "", field->name), changed[i]->second);
    }
    // Remaining names are joined with commas: dropping example from phonetic, example, remark
    // leaves "phonetic,remark". When no name remains, the value stays unset and the column becomes
    // NULL.
    std::optional<std::string> joined;
    for (const auto& name : ai) joined = joined ? *joined + "," + name : name;
    q.bind(", ai_fields = ", joined);
    if (example_changed) q.sql += ", example_generated = 0";
    q.bind(", updated_at = NOW() WHERE id = ", row.id);
    q.bind(" AND user_id = ", row.user_id);
    auto result = co_await state.pool.execute(q.sql, std::move(q.params));

    // The row changes only after the statement has succeeded, so a thrown error leaves it as it
    // was. Its updated_at is not refreshed.
    for (const auto* change : changed) set_text_field(row, change->first, change->second);
    row.ai_fields = std::move(joined);
    if (example_changed) row.example_generated = false;
    co_return result.rows_affected;
}

Task<WordCard> update_word(Process& state, CallerId caller, WordId word, WordUpdateIn in) {
    // Relies on each field of WordUpdateIn having an entry in kEditableFields, since the lookup
    // result is used directly. The length is taken before trimming, so surrounding blanks count
    // here.
    for_each_field(in, [](std::string_view name, const std::optional<std::string>& value) {
        check_word_text_length(value, editable_field(name)->max_chars, name);
    });
    auto row = co_await load_word_card(state, caller, word);
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    // An absent field is left alone, whereas one that is empty after trimming clears the column to
    // NULL.
    for_each_field(in, [&](std::string_view name, const std::optional<std::string>& value) {
        if (!value) return;
        auto t = utf8::trim(*value);
        changes.emplace_back(std::string(name), t.empty() ? std::nullopt : std::optional<std::string>(std::string(t)));
    });
    co_await update_word_fields(state, row, changes);
    co_return co_await single_word_card(state, caller, row);
}

Task<BatchUpdateOut> run_word_batch_update(Process& state, CallerId caller, BatchUpdateIn in) {
    if (in.word_ids.empty() || in.word_ids.size() > 200) throw unprocessable("word_ids 需包含 1~200 个单词");
    if (in.mode != "overwrite" && in.mode != "fill_empty") throw unprocessable("mode 只能是 fill_empty 或 overwrite");
    std::vector<std::pair<std::string, std::string>> pairs;
    // Stricter than the single edit: blank text is refused, so a batch cannot clear a field. The
    // limit applies to the trimmed text.
    for (const auto& [name, value] : in.fields) {
        const auto* field = editable_field(name);
        if (!field) throw unprocessable(fmt::format("不支持的字段：{}", name));
        auto t = utf8::trim(value);
        if (t.empty()) throw unprocessable(fmt::format("{} 的批量内容为空", name));
        if (utf8::char_count(t) > field->max_chars)
            throw unprocessable(fmt::format("{} 超出长度上限 {}", name, field->max_chars));
        pairs.emplace_back(name, std::string(t));
    }
    if (pairs.empty()) throw unprocessable("至少填写一个要批量写入的字段");
    const bool overwrite = in.mode == "overwrite";

    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> seen;
    // Keeps the first of each repeated id in request order: 5, 5, 9 becomes 5, 9, and the total in
    // the answer is 2.
    for (auto id : in.word_ids)
        if (seen.insert(id).second) ids.push_back(id);
    auto by_id = co_await load_word_cards_by_id(state, ids, caller);

    struct Planned {
        WordRow row;
        std::vector<FieldChange> changes;
    };
    std::vector<Planned> planned;
    BatchUpdateOut out;
    for (auto id : ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) {
            // The word's text is left empty because no card was loaded for this id.
            out.failed.push_back({"not_found", "", id});
            continue;
        }
        // An empty plan means that none of the requested fields would change under the chosen
        // mode; the card counts as skipped, not failed.
        auto changes = plan_batch_word_changes(it->second, pairs, overwrite);
        if (changes.empty()) {
            ++out.skipped;
            continue;
        }
        planned.push_back({clone_word_row(it->second), std::move(changes)});
    }

    // Samples cover the first ten planned cards and are taken before any write, so a preview and a
    // real run describe them the same way.
    for (std::size_t i = 0; i < planned.size() && i < 10; ++i) {
        BatchSample sample{{}, planned[i].row.word, planned[i].row.id};
        for (const auto& c : planned[i].changes) sample.changes.push_back({c.mode, c.field, c.new_value, c.old_value});
        out.samples.push_back(std::move(sample));
    }

    if (!in.preview) {
        // Each card is written by its own statement with no surrounding transaction, so cards
        // already updated stay updated when a later one fails.
        for (auto& p : planned) {
            std::vector<std::pair<std::string, std::optional<std::string>>> writes;
            for (const auto& c : p.changes) writes.emplace_back(c.field, c.new_value);
            std::optional<std::string> error;
            try {
                co_await update_word_fields(state, p.row, writes);
            } catch (const AppError& e) {
                // Internal errors are replaced by the general message so that their details do not
                // reach the client; other application errors keep their own text.
                error = e.kind() == ErrorKind::Internal ? std::string(kInternalMessage) : e.text();
            } catch (const db::DbError& e) {
                // One card's failure goes into the answer; the batch goes on.
                log::get("pagelark_backend::error").error("database error: {}", e.what());
                error = std::string(kInternalMessage);
            }
            if (error) out.failed.push_back({std::string(utf8::take_chars(*error, 200)), p.row.word, p.row.id});
            else out.updated_ids.push_back(p.row.id);
        }
    }
    // A preview counts the planned cards, a real run only those written without an error. In both,
    // affected, skipped and failed add up to total: of 4 ids with 1 unknown and 1 unchanged, a
    // preview reports 2 affected.
    out.affected = static_cast<std::int64_t>(in.preview ? planned.size() : out.updated_ids.size());
    out.total = static_cast<std::int64_t>(ids.size());
    co_return out;
}

// ---------------------------------------------------------------- card actions

Task<void> delete_word(Process& state, CallerId caller, WordId word) {
    co_await load_word_card(state, caller, word);
    // Links, card and the groups it leaves too small go in one transaction,
    // so a failure never leaves a one-member group behind.
    auto tx = co_await state.pool.begin();
    // Looks again under a row lock, because the card may have been deleted between the load above
    // and the start of this transaction.
    auto card = co_await tx.fetch_optional<std::int64_t>("SELECT id FROM words WHERE id = ? AND user_id = ? FOR UPDATE",
                                                         word, caller);
    if (!card) throw not_found("单词卡不存在");
    // The group ids must be read before the links go, as the links are the only way from the card
    // to its groups.
    auto groups = co_await tx.fetch_all<std::int64_t>("SELECT group_id FROM word_group_items WHERE word_id = ?", word);
    co_await tx.execute("DELETE FROM word_group_items WHERE word_id = ?", word);
    co_await tx.execute("DELETE FROM words WHERE id = ? AND user_id = ?", word, caller);
    for (auto group_id : groups) {
        auto own = co_await tx.fetch_optional<std::int64_t>(
            "SELECT id FROM word_groups WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", group_id, caller);
        if (!own) continue;
        auto members =
            co_await tx.fetch_one<std::int64_t>("SELECT COUNT(*) FROM word_group_items WHERE group_id = ?", group_id);
        // Counted after the card's own link is gone: a group of three keeps two members and stays,
        // while a pair is left with one and is removed along with that last link.
        if (members >= 2) continue;
        co_await tx.execute("DELETE FROM word_group_items WHERE group_id = ?", group_id);
        co_await tx.execute("DELETE FROM word_groups WHERE id = ?", group_id);
    }
    co_await tx.commit();
}

Task<WordCard> suspend_word(Process& state, CallerId caller, WordId word) {
    auto row = co_await load_word_card(state, caller, word);
    // Suspending twice keeps the first suspension time and writes nothing.
    if (!row.suspended_at) {
        co_await state.pool.execute("UPDATE words SET suspended_at = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                    now_cst(state.clock), word, caller);
        // Reads the row back so the card is built from the stored suspension time.
        row = co_await load_word_card(state, caller, word);
    }
    co_return co_await single_word_card(state, caller, row);
}

Task<WordCard> resume_word(Process& state, CallerId caller, WordId word) {
    auto row = co_await load_word_card(state, caller, word);
    if (row.suspended_at) {
        co_await state.pool.execute("UPDATE words SET suspended_at = NULL, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                    word, caller);
        row.suspended_at.reset();
    }
    co_return co_await single_word_card(state, caller, row);
}

Task<WordCard> postpone_word(Process& state, CallerId caller, WordId word, PostponeIn in) {
    if (in.days < 1 || in.days > 365) throw unprocessable("days 需在 1~365 之间");
    auto row = co_await load_word_card(state, caller, word);
    auto today = today_cst_string(state.clock);
    // Counts from the later of the due day and today; "%Y-%m-%d" texts compare in date order. With
    // 3 days, an overdue card moves to three days from today, and one due in 10 days moves to 13.
    // Interval and easiness are untouched.
    std::string base = !row.due.empty() && row.due >= today ? row.due : today;
    auto due = add_days_to_date(base, in.days);
    co_await state.pool.execute("UPDATE words SET due = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", due, word,
                                caller);
    row.due = std::move(due);
    co_return co_await single_word_card(state, caller, row);
}

// ---------------------------------------------------------------- groups

Task<std::vector<WordGroupOut>> list_word_groups(Process& state, CallerId caller) {
    auto groups = co_await state.pool.fetch_all<std::tuple<std::int64_t, db::OptTime>>(
        "SELECT id, created_at FROM word_groups WHERE user_id = ? ORDER BY created_at DESC, id DESC", caller);
    std::vector<WordGroupOut> out;
    // Without groups the query below would contain an empty IN list, which is not valid SQL.
    if (groups.empty()) co_return out;
    db::Params params;
    // Group ids first, then the caller, matching the order of the marks in the statement below.
    for (const auto& g : groups) params.emplace_back(std::get<0>(g));
    params.emplace_back(caller);
    auto items = co_await state.pool.fetch_all<WordGroupItem>(
        "SELECT gi.group_id, gi.position, gi.word_id, w.word, w.phonetic, w.definition, w.example, "
        "w.example_translation FROM word_group_items gi JOIN words w ON w.id = gi.word_id WHERE gi.group_id IN (" +
            db::placeholders(groups.size()) + ") AND w.user_id = ?",
        std::move(params));
    // The query has no ORDER BY, so items arrive in no fixed order; word_group_out sorts each
    // group by position. Looking up a group with no items creates an empty list, so that group is
    // still answered.
    std::unordered_map<std::int64_t, std::vector<WordGroupItem>> by_group;
    for (auto& it : items) by_group[it.group_id].push_back(std::move(it));
    out.reserve(groups.size());
    for (const auto& [id, created_at] : groups)
        out.push_back(word_group_out(WordGroupId{id}, created_at, by_group[id]));
    co_return out;
}

Task<WordGroupOut> create_word_group(Process& state, CallerId caller, GroupCreateIn in) {
    if (in.word_ids.size() < 2 || in.word_ids.size() > 4) throw unprocessable("word_ids 需包含 2~4 个单词");
    std::vector<std::int64_t> ids;
    // The 2 to 4 limit above counts repeats, so the distinct ids are counted again: 7, 7, 9 makes
    // a group of two, while 7, 7 is refused.
    for (auto id : in.word_ids)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    if (ids.size() < 2) throw bad_request("同一易混组至少需要两个不同的词");
    db::Params params{caller};
    for (auto id : ids) params.emplace_back(id);
    auto rows = co_await state.pool.fetch_all<WordRow>(
        fmt::format("SELECT {} FROM words WHERE user_id = ? AND id IN ({})", kWordColumns, db::placeholders(ids.size())),
        std::move(params));
    // Since the ids are distinct, equal sizes prove that each one is a card of this user. The
    // check would not hold if repeats were left in.
    if (rows.size() != ids.size()) throw bad_request("有单词不在你的词库里，请刷新后重选");

    auto created_at = now_cst(state.clock);
    auto tx = co_await state.pool.begin();
    auto inserted =
        co_await tx.execute("INSERT INTO word_groups (user_id, created_at) VALUES (?, ?)", caller, created_at);
    const WordGroupId group{static_cast<std::int64_t>(inserted.last_insert_id)};
    // Positions follow the request order, starting at 0.
    for (std::size_t i = 0; i < ids.size(); ++i)
        co_await tx.execute("INSERT INTO word_group_items (group_id, word_id, position) VALUES (?, ?, ?)", group,
                            ids[i], static_cast<std::int32_t>(i));
    co_await tx.commit();
    // The creation time is read back so the answer shows what the column holds, the same value
    // list_word_groups returns.
    auto stored = co_await state.pool.fetch_one<db::OptTime>("SELECT created_at FROM word_groups WHERE id = ?", group);

    std::vector<WordGroupItem> items;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Rows may come back in another order than the ids, so each is searched for. The size
        // check above guarantees a match, which is why the iterator is used directly.
        auto it = std::find_if(rows.begin(), rows.end(), [&](const WordRow& r) { return r.id == ids[i]; });
        items.push_back({group.value, static_cast<std::int32_t>(i), it->id, it->word, it->phonetic, it->definition,
                         it->example, it->example_translation});
    }
    co_return word_group_out(group, stored, items);
}

Task<void> delete_word_group(Process& state, CallerId caller, WordGroupId group) {
    // The deletes below go by group id alone, so this ownership test must come first. The cards
    // themselves stay; only the links and the group are removed.
    auto found = co_await state.pool.fetch_optional<std::int64_t>(
        "SELECT id FROM word_groups WHERE id = ? AND user_id = ? LIMIT 1", group, caller);
    if (!found) throw not_found("易混组不存在");
    auto tx = co_await state.pool.begin();
    co_await tx.execute("DELETE FROM word_group_items WHERE group_id = ?", group);
    co_await tx.execute("DELETE FROM word_groups WHERE id = ?", group);
    co_await tx.commit();
}

}  // namespace pagelark::services::wordbook
