/*
 * Serves a user's reading questions: creating, listing and resolving them, adding steps, exporting
 * to a note and reviewing them as cards. Calls that take a question id pass through
 * fetch_owned_question before they write, because some later statements filter by question id
 * alone. Note titles are looked up live and fall back to the one stored with the question.
 * Scheduling is left to schedule_question_review, which works on a copy of the card fields that
 * review_question then writes back. Creation and export hold a row lock, so repeated calls settle
 * on one result.
 */
#include "services/questions/questions.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_search.hpp"
#include "services/questions/question_schedule.hpp"
#include "services/reading/text_fields.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Limits the rows of one list reply; the open and resolved counts come from their own query and
// can add up to more.
constexpr std::int64_t kListLimit = 500;

// The current title when not empty, else the stored one when not empty.
std::optional<std::string> shown_title(const std::optional<std::string>& current, const std::optional<std::string>& stored) {
    if (current && !current->empty()) return current;
    if (stored && !stored->empty()) return stored;
    return std::nullopt;
}

// Yields nothing for a question without a note or for a note missing from the map, such as a
// deleted one; shown_title then uses the stored title.
std::optional<std::string> title_of(const std::unordered_map<std::int64_t, std::string>& titles,
                                    const std::optional<std::int64_t>& note_id) {
    if (!note_id) return std::nullopt;
    auto it = titles.find(*note_id);
    if (it == titles.end()) return std::nullopt;
    return it->second;
}

// A page number, 0..100000; 422 "{name} 需在 0~100000 之间" otherwise.
std::optional<std::int32_t> checked_page(const std::optional<std::int64_t>& page, std::string_view name) {
    if (!page) return std::nullopt;
    if (*page < 0 || *page > 100000) throw unprocessable(fmt::format("{} 需在 0~100000 之间", name));
    return static_cast<std::int32_t>(*page);
}

// A character offset that fits the 32-bit column.
std::optional<std::int32_t> checked_offset(const std::optional<std::int64_t>& offset, std::string_view name) {
    if (!offset) return std::nullopt;
    if (*offset < 0) throw unprocessable(fmt::format("{} 不能为负", name));
    // Stops 2147483648 and up here, since the cast to 32 bits would change the value.
    if (*offset > kInt32Max) throw unprocessable(fmt::format("{} 不能超过 2147483647", name));
    return static_cast<std::int32_t>(*offset);
}

// Qualifies the columns for the joined queue query: "id, note_id" becomes "q.id, q.note_id". It
// splits on a comma plus a space, so kQuestionColumns must use exactly that separator and hold no
// expression containing it.
std::string prefixed_question_columns() {
    std::string out;
    std::string_view cols = kQuestionColumns;
    while (!cols.empty()) {
        auto comma = cols.find(", ");
        out += out.empty() ? "q." : ", q.";
        out += cols.substr(0, comma);
        // Has to leave before remove_prefix: on the last column comma is npos, and npos + 2 wraps
        // round to 1.
        if (comma == std::string_view::npos) break;
        cols.remove_prefix(comma + 2);
    }
    return out;
}

// Does not look at the owner, so it is only for ids already known to be the caller's: a row just
// inserted or one that fetch_owned_question has passed.
Task<ReadingQuestionRow> fetch_question_by_id(Process& state, QuestionId question) {
    auto row = co_await state.pool.fetch_optional<ReadingQuestionRow>(
        fmt::format("SELECT {} FROM reading_questions WHERE id = ? LIMIT 1", kQuestionColumns), question);
    if (!row) throw not_found("疑问不存在");
    co_return std::move(*row);
}

// Oldest first, with the id deciding between equal times; question_markdown depends on this order
// to find the latest answer. Ownership is for the caller to check.
Task<std::vector<ReadingQuestionStepRow>> fetch_question_steps(Process& state, QuestionId question) {
    co_return co_await state.pool.fetch_all<ReadingQuestionStepRow>(
        fmt::format("SELECT {} FROM reading_question_steps WHERE question_id = ? ORDER BY created_at ASC, id ASC",
                    kStepColumns),
        question);
}

Task<std::optional<std::string>> current_title(Process& state, CallerId caller,
                                               const std::optional<std::int64_t>& note_id) {
    std::vector<std::optional<std::int64_t>> ids{note_id};
    auto titles = co_await load_note_titles(state, caller, ids);
    co_return title_of(titles, note_id);
}

}  // namespace

std::string clean_required_text(std::string_view text, std::size_t max_chars, std::string_view label) {
    // Counts characters before trimming, so surrounding spaces use up the limit: with a limit of
    // 2, "ab " is refused.
    if (utf8::char_count(text) > max_chars) throw unprocessable(fmt::format("{} 不能超过 {} 字符", label, max_chars));
    auto trimmed = utf8::trim(text);
    if (trimmed.empty()) throw unprocessable(fmt::format("{}不能为空", label));
    return std::string(trimmed);
}

// The values go in by position, so their order must follow QuestionOut. The step count is whatever
// the caller passes: load_question_detail gives the real number, while creation and the list pass
// 0 without counting.
QuestionOut question_out(const ReadingQuestionRow& row, const std::optional<std::string>& current,
                         std::int64_t step_count) {
    return {row.id,        row.note_id,        shown_title(current, row.note_title),
            row.page,      row.chapter,        row.quote,
            row.prefix,    row.suffix,         row.start_offset,
            row.sentence,  row.question,       row.status,
            row.resolved_at, row.export_note_id, row.card_due,
            step_count,    row.created_at};
}

// Expects the answers newest first, as get_question_queue collects them: the first becomes the
// card's answer, and up to three are copied in as steps.
QuestionCard question_card(const ReadingQuestionRow& row, const std::optional<std::string>& current,
                           const std::vector<const ReadingQuestionStepRow*>& answers) {
    QuestionCard card{std::nullopt, {},      row.chapter, row.card_due, row.id, row.card_interval, row.note_id,
                      shown_title(current, row.note_title), row.page, row.question, row.quote, row.card_repetitions};
    if (!answers.empty()) card.answer = answers.front()->content;
    for (std::size_t i = 0; i < answers.size() && i < 3; ++i) card.answer_steps.push_back(*answers[i]);
    return card;
}

std::string format_step_time(const db::OptTime& t) {
    if (!t) return std::string();
    auto full = format_datetime(*t);  // YYYY-MM-DDTHH:MM:SS
    // Cuts by fixed position: 2024-03-05T14:07:09 gives "03-05 14:07".
    return full.substr(5, 5) + " " + full.substr(11, 5);
}

// Builds the note text of an export: the question with its quote and source, the steps in the
// order given, then the conclusion. Empty entries in lines become the blank lines that separate
// the Markdown blocks.
std::string question_markdown(const ReadingQuestionRow& q, const std::vector<ReadingQuestionStepRow>& steps,
                              const std::optional<std::string>& current) {
    std::vector<std::string> lines;
    lines.push_back("## ❓ " + q.question);
    lines.emplace_back();
    if (q.quote && !q.quote->empty()) lines.push_back("> " + *q.quote);
    else if (q.sentence && !q.sentence->empty()) lines.push_back("> " + *q.sentence);
    std::vector<std::string> source;
    if (auto title = shown_title(current, q.note_title)) source.push_back("《" + *title + "》");
    if (q.chapter && !q.chapter->empty()) source.push_back(*q.chapter);
    if (q.note_id && q.page) source.push_back(fmt::format("[↩ 回原文](note://{}?p={})", *q.note_id, *q.page));
    if (!source.empty()) {
        std::string line = "—— ";
        for (std::size_t i = 0; i < source.size(); ++i) line += (i ? " · " : "") + source[i];
        lines.push_back(std::move(line));
    }
    lines.emplace_back();
    lines.push_back("## 💭 思考历程");
    const ReadingQuestionStepRow* last_answer = nullptr;
    for (const auto& s : steps) {
        lines.push_back(fmt::format("- {} {} {}", format_step_time(s.created_at), s.kind == "answer" ? "✅" : "💭",
                                    s.content));
        if (s.ev_quote && !s.ev_quote->empty()) lines.push_back("  > 证据：" + *s.ev_quote);
        // Overwritten by each later answer, so the last one in steps becomes the conclusion. It
        // points into steps, which outlives it.
        if (s.kind == "answer") last_answer = &s;
    }
    if (steps.empty()) lines.push_back("- （还没写过思路）");
    lines.emplace_back();
    lines.push_back("## 📌 结论");
    lines.push_back(last_answer ? last_answer->content : std::string("待解决"));
    lines.emplace_back();
    lines.push_back("---");
    lines.emplace_back();
    std::string out;
    // Newlines go between entries only; the empty last entry is what ends the text with a newline
    // after "---".
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Another user's question and one that doesn't exist give the same 404, so the reply doesn't
// reveal which ids are in use.
Task<ReadingQuestionRow> fetch_owned_question(Process& state, CallerId caller, QuestionId question) {
    auto row = co_await state.pool.fetch_optional<ReadingQuestionRow>(
        fmt::format("SELECT {} FROM reading_questions WHERE id = ? AND user_id = ? LIMIT 1", kQuestionColumns),
        question, caller);
    if (!row) throw not_found("疑问不存在");
    co_return std::move(*row);
}

// Looks up several titles in one query. Null and non-positive ids are skipped and duplicates do no
// harm; notes that are gone or belong to someone else simply get no entry.
Task<std::unordered_map<std::int64_t, std::string>> load_note_titles(Process& state, CallerId caller,
                                                                    const std::vector<std::optional<std::int64_t>>& ids) {
    db::Params params;
    params.emplace_back(caller);
    for (const auto& id : ids)
        if (id && *id > 0) params.emplace_back(*id);
    std::unordered_map<std::int64_t, std::string> titles;
    // The caller is the first parameter, so a size of 1 means no id was left, and returning here
    // avoids an empty IN list. Ids 7, null, 7 give a size of 3 and two placeholders.
    if (params.size() == 1) co_return titles;
    auto sql = "SELECT id, title FROM notes WHERE user_id = ? AND id IN (" + db::placeholders(params.size() - 1) + ")";
    auto rows = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string>>(sql, std::move(params));
    for (auto& [id, title] : rows) titles.insert_or_assign(id, std::move(title));
    co_return titles;
}

// ---------------------------------------------------------------- create, read, status, delete

Task<CreateQuestionOut> create_question(Process& state, CallerId caller, QuestionCreateIn in) {
    // The input checks come before the transaction, so bad input is refused without taking the
    // lock.
    auto question = clean_required_text(in.question, 2000, "疑问内容");
    auto chapter = clean_optional_text(in.chapter, 200, "chapter");
    auto quote = clean_optional_text(in.quote, 500, "quote");
    auto prefix = clean_optional_text(in.prefix, 120, "prefix");
    auto suffix = clean_optional_text(in.suffix, 120, "suffix");
    auto sentence = clean_optional_text(in.sentence, 2000, "sentence");
    auto note_title = clean_optional_text(in.note_title, 200, "note_title");
    const auto page = checked_page(in.page, "page");
    const auto start_offset = checked_offset(in.start_offset, "start_offset");

    // The user's row serialises creations, so a double click finds the
    // first question instead of inserting a second one.
    auto tx = co_await state.pool.begin();
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    // A duplicate has the same cleaned text, note and offset and is still open, so a question that
    // was resolved can be asked again. Params must be added in the order of the question marks.
    std::string sql = fmt::format("SELECT {} FROM reading_questions WHERE user_id = ? AND question = ? AND status = 'open'",
                                  kQuestionColumns);
    db::Params params{caller, question};
    if (in.note_id) {
        sql += " AND note_id = ?";
        params.emplace_back(*in.note_id);
    } else {
        // In SQL a comparison with = NULL matches no row, so a missing note needs its own test.
        sql += " AND note_id IS NULL";
    }
    if (start_offset) {
        sql += " AND start_offset = ?";
        params.emplace_back(*start_offset);
    } else {
        sql += " AND start_offset IS NULL";
    }
    sql += " LIMIT 1";
    auto existing = co_await tx.fetch_optional<ReadingQuestionRow>(sql, std::move(params));
    if (existing) {
        // Nothing was changed; the commit ends the transaction and releases the user's row.
        co_await tx.commit();
        auto title = co_await current_title(state, caller, existing->note_id);
        co_return CreateQuestionOut{false, question_out(*existing, title, 0)};
    }
    // The card starts with the same values as a default CardState. No card_due is written here:
    // add_question_to_review sets it, and review_question refuses a question without one.
    auto inserted = co_await tx.execute(
        "INSERT INTO reading_questions (user_id, note_id, page, chapter, quote, prefix, suffix, start_offset, sentence, "
        "note_title, question, status, card_easiness, card_interval, card_repetitions, card_lapses, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', 2.5, 0, 0, 0, NOW(), NOW())",
        caller, in.note_id, page, chapter, quote, prefix, suffix, start_offset, sentence, note_title, question);
    co_await tx.commit();
    // Read after the commit because this goes through the pool, not tx, and another connection
    // wouldn't see the uncommitted row.
    auto row = co_await fetch_question_by_id(state, QuestionId{static_cast<std::int64_t>(inserted.last_insert_id)});
    auto title = co_await current_title(state, caller, row.note_id);
    co_return CreateQuestionOut{true, question_out(row, title, 0)};
}

Task<QuestionDetail> load_question_detail(Process& state, CallerId caller, QuestionId question) {
    auto row = co_await fetch_owned_question(state, caller, question);
    // Selects by question id alone, so the ownership check above must come first.
    auto steps = co_await fetch_question_steps(state, question);
    auto title = co_await current_title(state, caller, row.note_id);
    // The count is taken before steps is moved into the reply.
    auto out = question_out(row, title, static_cast<std::int64_t>(steps.size()));
    co_return QuestionDetail{std::move(out), std::move(steps)};
}

Task<QuestionDetail> update_question_status(Process& state, CallerId caller, QuestionId question, StatusIn in) {
    if (utf8::char_count(in.status) > 16) throw unprocessable("status 不能超过 16 字符");
    // Trimmed and lower-cased before the test, so " Resolved " is accepted and stored as
    // "resolved".
    auto status = unicode_lower(utf8::trim(in.status));
    if (status != "open" && status != "resolved") throw unprocessable("status 只能是 open/resolved");
    co_await fetch_owned_question(state, caller, question);
    // Stays empty for "open", so reopening a question writes NULL over the old time; resolving it
    // again stamps the current time.
    std::optional<WallTime> resolved_at;
    if (status == "resolved") resolved_at = now_cst_secs(state.clock);
    co_await state.pool.execute(
        "UPDATE reading_questions SET status = ?, resolved_at = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
        status, resolved_at, question, caller);
    co_return co_await load_question_detail(state, caller, question);
}

Task<void> delete_question(Process& state, CallerId caller, QuestionId question) {
    co_await fetch_owned_question(state, caller, question);
    auto tx = co_await state.pool.begin();
    // Filters only by question id and relies on the check above. Both deletes share a transaction,
    // so a failure between them leaves the question with its steps.
    co_await tx.execute("DELETE FROM reading_question_steps WHERE question_id = ?", question);
    co_await tx.execute("DELETE FROM reading_questions WHERE id = ? AND user_id = ?", question, caller);
    co_await tx.commit();
}

// ---------------------------------------------------------------- steps

Task<ReadingQuestionStepRow> add_question_step(Process& state, CallerId caller, QuestionId question, StepCreateIn in) {
    if (utf8::char_count(in.kind) > 8) throw unprocessable("kind 不能超过 8 字符");
    auto kind = unicode_lower(utf8::trim(in.kind));
    if (kind != "answer" && kind != "thought") throw unprocessable("kind 只能是 thought/answer");
    auto content = clean_required_text(in.content, 4000, "内容");
    auto ev_quote = clean_optional_text(in.ev_quote, 500, "ev_quote");
    auto ev_prefix = clean_optional_text(in.ev_prefix, 120, "ev_prefix");
    auto ev_suffix = clean_optional_text(in.ev_suffix, 120, "ev_suffix");
    const auto ev_page = checked_page(in.ev_page, "ev_page");
    const auto ev_offset = checked_offset(in.ev_offset, "ev_offset");

    // The INSERT itself doesn't test whose question it is, so this call has to precede it.
    co_await fetch_owned_question(state, caller, question);
    auto inserted = co_await state.pool.execute(
        "INSERT INTO reading_question_steps (user_id, question_id, kind, content, ev_note_id, ev_page, ev_quote, "
        "ev_prefix, ev_suffix, ev_offset, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
        caller, question, kind, content, in.ev_note_id, ev_page, ev_quote, ev_prefix, ev_suffix, ev_offset);
    // Read back to return the row as stored, including the created_at set by the database.
    auto step = co_await state.pool.fetch_optional<ReadingQuestionStepRow>(
        fmt::format("SELECT {} FROM reading_question_steps WHERE id = ? LIMIT 1", kStepColumns),
        static_cast<std::int64_t>(inserted.last_insert_id));
    // Can happen when the question is deleted between the insert and this read.
    if (!step) throw internal_error("思考历程写入后读不到");
    co_return std::move(*step);
}

// ---------------------------------------------------------------- export

Task<QuestionExportOut> export_question_to_note(AppState& state, CallerId caller, QuestionId question) {
    co_await fetch_owned_question(state, caller, question);
    // The row lock makes a concurrent second call wait and then find the
    // first call's note instead of making its own.
    auto tx = co_await state.pool.begin();
    // Read again under the lock, since the row may have been deleted or exported after the first
    // check; the note is built from this copy.
    auto locked = co_await tx.fetch_optional<ReadingQuestionRow>(
        fmt::format("SELECT {} FROM reading_questions WHERE id = ? AND user_id = ? FOR UPDATE", kQuestionColumns),
        question, caller);
    if (!locked) throw not_found("疑问不存在");
    if (locked->export_note_id) {
        co_await tx.commit();
        co_return QuestionExportOut{false, *locked->export_note_id};
    }
    auto steps = co_await fetch_question_steps(state, question);
    auto title = co_await current_title(state, caller, locked->note_id);
    NoteCreateIn note;
    note.title = "疑问 · " + cut_chars(locked->question, 50);
    // The text is a snapshot: steps added later don't reach the note, because a further export
    // call returns the id already recorded.
    note.content = question_markdown(*locked, steps, title);
    note.tags = std::string("疑问");
    note.icon = std::string("❓");
    auto created = co_await create_note(state, caller, std::move(note));
    // Runs in the transaction that holds the lock, so the id is in place by the time a waiting
    // call gets the row.
    co_await tx.execute(
        "UPDATE reading_questions SET export_note_id = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", created.id,
        question, caller);
    co_await tx.commit();
    co_return QuestionExportOut{true, created.id};
}

// ---------------------------------------------------------------- review cards

Task<ReviewAddOut> add_question_to_review(Process& state, CallerId caller, QuestionId question, ToCardQuery query) {
    std::string day;
    if (query.day) {
        // Measured before trimming, and a valid day takes all 10 characters, so a day with spaces
        // around it is refused here.
        if (utf8::char_count(*query.day) > 10) throw unprocessable("day 不能超过 10 字符");
        day = parse_question_day(*query.day);
    } else {
        day = today_cst_string(state.clock);
    }
    auto row = co_await fetch_owned_question(state, caller, question);
    // A second call keeps the date and progress the card already has and returns that date.
    if (row.card_due) co_return ReviewAddOut{false, *row.card_due};
    co_await state.pool.execute(
        "UPDATE reading_questions SET card_due = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", day, question,
        caller);
    co_return ReviewAddOut{true, std::move(day)};
}

Task<ReviewOut> review_question(Process& state, CallerId caller, QuestionId question, ReviewIn in) {
    if (in.rating < 1 || in.rating > 4) throw unprocessable("rating 需在 1~4 之间");
    if (utf8::char_count(in.day) > 10) throw unprocessable("day 不能超过 10 字符");
    auto day = parse_question_day(in.day);
    auto row = co_await fetch_owned_question(state, caller, question);
    if (!row.card_due) throw not_found("该疑问还未加入复习队列");
    // Filled by position, in the field order of CardState.
    CardState card{row.card_due, row.card_easiness, row.card_interval, row.card_repetitions, row.card_lapses};
    // The day sent by the caller drives the schedule, while card_last_review_at comes from the
    // server clock. The old due day isn't compared with it, so a card can be rated early. With two
    // repetitions, interval 6 and easiness 2.5, a 3 on 2024-03-12 gives 15 days and 2024-03-27.
    schedule_question_review(card, in.rating, day);
    co_await state.pool.execute(
        "UPDATE reading_questions SET card_due = ?, card_easiness = ?, card_interval = ?, card_repetitions = ?, "
        "card_lapses = ?, card_last_review_at = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
        card.due, card.easiness, card.interval, card.repetitions, card.lapses, now_cst_secs(state.clock), question,
        caller);
    // The reply is built from the stored row, so it shows the values as the database kept them.
    auto after = co_await fetch_question_by_id(state, question);
    // A stored 0 reads as 2.5, the same rule the schedule applies.
    double easiness = after.card_easiness == 0.0f ? 2.5 : static_cast<double>(after.card_easiness);
    ReviewOut out{after.card_due, std::nullopt, after.card_interval};
    // JSON has no NaN or infinity, so such a value leaves easiness unset.
    if (std::isfinite(easiness)) out.easiness = easiness;
    co_return out;
}

// ---------------------------------------------------------------- list and queue

Task<QuestionList> list_questions(Process& state, CallerId caller, QuestionListQuery query) {
    std::string sql = fmt::format("SELECT {} FROM reading_questions WHERE user_id = ?", kQuestionColumns);
    db::Params params{caller};
    if (query.note_id) {
        sql += " AND note_id = ?";
        params.emplace_back(*query.note_id);
    }
    // Other status values are ignored rather than refused, and the list is then not filtered by
    // status.
    if (query.status && (*query.status == "open" || *query.status == "resolved")) {
        sql += " AND status = ?";
        params.emplace_back(*query.status);
    }
    if (query.q) {
        auto text = utf8::trim(*query.q);
        if (!text.empty()) {
            // Deliberately unescaped: "%" and "_" in the search act as wildcards.
            std::string pattern = "%" + std::string(text) + "%";
            sql += " AND (question LIKE ? OR sentence LIKE ?)";
            params.emplace_back(pattern);
            params.emplace_back(pattern);
        }
    }
    // As text, "open" sorts before "resolved", so open questions come first and the limit cuts off
    // the oldest resolved ones first.
    sql += " ORDER BY status ASC, created_at DESC LIMIT ?";
    params.emplace_back(kListLimit);
    auto rows = co_await state.pool.fetch_all<ReadingQuestionRow>(sql, std::move(params));

    // The counts follow the note filter but not the status or search filter, so they can differ
    // from the number of items returned.
    std::vector<std::tuple<std::string, std::int64_t>> counts;
    if (query.note_id) {
        counts = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
            "SELECT q.status, COUNT(*) FROM reading_questions q WHERE q.user_id = ? AND q.note_id = ? GROUP BY q.status",
            caller, *query.note_id);
    } else {
        counts = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
            "SELECT q.status, COUNT(*) FROM reading_questions q WHERE q.user_id = ? GROUP BY q.status", caller);
    }
    // GROUP BY gives no row for a status without questions, so both start at 0.
    std::int64_t open_count = 0, resolved_count = 0;
    for (const auto& [status, n] : counts) {
        if (status == "open") open_count = n;
        else if (status == "resolved") resolved_count = n;
    }
    // Collected so that one query fetches the titles for the whole list.
    std::vector<std::optional<std::int64_t>> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.note_id);
    auto titles = co_await load_note_titles(state, caller, ids);

    QuestionList out{{}, open_count, resolved_count};
    out.items.reserve(rows.size());
    for (const auto& r : rows) out.items.push_back(question_out(r, title_of(titles, r.note_id), 0));
    co_return out;
}

// Returns the cards due on or before the given day, longest overdue first, each with its newest
// answers. It takes two queries, one for the questions and one for their answers, joined in
// memory.
Task<std::vector<QuestionCard>> get_question_queue(Process& state, CallerId caller, QuestionQueueQuery query) {
    auto day = parse_question_day(query.day);
    std::int64_t limit = query.limit.value_or(50);
    if (limit < 1 || limit > 200) throw unprocessable("limit 需在 1~200 之间");
    // Both tables have id and user_id, so the columns need their prefix. The LEFT JOIN keeps
    // questions whose note is absent, and matching user_id as well leaves the title null for a
    // note of another user.
    static const std::string kSql = "SELECT " + prefixed_question_columns() +
                                    ", n.title AS current_title FROM reading_questions q LEFT JOIN notes n ON n.id = "
                                    "q.note_id AND n.user_id = q.user_id WHERE q.user_id = ? AND q.card_due IS NOT "
                                    "NULL AND q.card_due <= ? ORDER BY q.card_due ASC, q.created_at ASC LIMIT ?";
    auto rows = co_await state.pool.fetch_all<db::Row>(kSql, caller, day, limit);
    std::vector<QuestionCard> cards;
    // Also keeps the second query from getting an empty IN list.
    if (rows.empty()) co_return cards;
    std::vector<ReadingQuestionRow> questions;
    questions.reserve(rows.size());
    db::Params ids;
    for (const auto& r : rows) {
        questions.push_back(db::decode_record<ReadingQuestionRow>(r));
        ids.emplace_back(questions.back().id);
    }
    // Fetches every answer of the listed questions, newest first; the loop below relies on that
    // order to keep the three newest of each.
    auto sql = fmt::format(
        "SELECT question_id, {} FROM reading_question_steps WHERE kind = 'answer' AND question_id IN ({}) ORDER BY "
        "created_at DESC, id DESC",
        kStepColumns, db::placeholders(ids.size()));
    auto step_rows = co_await state.pool.fetch_all<db::Row>(sql, std::move(ids));
    std::vector<ReadingQuestionStepRow> steps;
    steps.reserve(step_rows.size());
    for (const auto& r : step_rows) steps.push_back(db::decode_record<ReadingQuestionStepRow>(r));
    // Holds pointers into steps, so steps must be complete before this is filled and must not grow
    // afterwards.
    std::unordered_map<std::int64_t, std::vector<const ReadingQuestionStepRow*>> by_question;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The raw row and the decoded step share the index i; question_id is selected apart from
        // kStepColumns and read from the raw row.
        auto& list = by_question[step_rows[i].get<std::int64_t>("question_id")];
        if (list.size() < 3) list.push_back(&steps[i]);
    }
    // Stands in for questions without an answer, which have no entry in by_question.
    static const std::vector<const ReadingQuestionStepRow*> kNone;
    cards.reserve(rows.size());
    // Goes through the rows, not the map, so the cards keep the order of the query.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto it = by_question.find(questions[i].id);
        cards.push_back(question_card(questions[i], rows[i].get<std::optional<std::string>>("current_title"),
                                      it == by_question.end() ? kNone : it->second));
    }
    co_return cards;
}

}  // namespace pagelark::services
