#include "services/questions/questions.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>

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
constexpr std::int64_t kListLimit = 500;

template <class T>
bj::value opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return bj::value(*v);
}

bj::value opt_time(const db::OptTime& t) { return opt(db::format_opt_datetime(t)); }

// The current title when not empty, else the stored one when not empty.
std::optional<std::string> shown_title(const std::optional<std::string>& current, const std::optional<std::string>& stored) {
    if (current && !current->empty()) return current;
    if (stored && !stored->empty()) return stored;
    return std::nullopt;
}

std::optional<std::string> title_of(const std::unordered_map<std::int64_t, std::string>& titles,
                                    const std::optional<std::int64_t>& note_id) {
    if (!note_id) return std::nullopt;
    auto it = titles.find(*note_id);
    if (it == titles.end()) return std::nullopt;
    return it->second;
}

std::string prefixed_question_columns() {
    std::string out;
    std::string_view cols = kQuestionColumns;
    while (!cols.empty()) {
        auto comma = cols.find(", ");
        out += out.empty() ? "q." : ", q.";
        out += cols.substr(0, comma);
        if (comma == std::string_view::npos) break;
        cols.remove_prefix(comma + 2);
    }
    return out;
}

Task<ReadingQuestionRow> fetch_question_by_id(AppState& state, std::int64_t question_id) {
    auto row = co_await state.pool.fetch_optional<ReadingQuestionRow>(
        fmt::format("SELECT {} FROM reading_questions WHERE id = ? LIMIT 1", kQuestionColumns), question_id);
    if (!row) throw not_found("疑问不存在");
    co_return std::move(*row);
}

Task<std::vector<ReadingQuestionStepRow>> fetch_question_steps(AppState& state, std::int64_t question_id) {
    co_return co_await state.pool.fetch_all<ReadingQuestionStepRow>(
        fmt::format("SELECT {} FROM reading_question_steps WHERE question_id = ? ORDER BY created_at ASC, id ASC",
                    kStepColumns),
        question_id);
}

Task<std::optional<std::string>> current_title(AppState& state, std::int64_t user_id,
                                               const std::optional<std::int64_t>& note_id) {
    std::vector<std::optional<std::int64_t>> ids{note_id};
    auto titles = co_await load_note_titles(state, user_id, ids);
    co_return title_of(titles, note_id);
}

struct QuestionStepRowWithId {
    std::int64_t question_id = 0;
    ReadingQuestionStepRow step;
    static QuestionStepRowWithId from_row(const db::Row& r) {
        return {r.get<std::int64_t>("question_id"), ReadingQuestionStepRow::from_row(r)};
    }
};

struct QueueRow {
    ReadingQuestionRow question;
    std::optional<std::string> current_title;
    static QueueRow from_row(const db::Row& r) {
        return {ReadingQuestionRow::from_row(r), r.get<std::optional<std::string>>("current_title")};
    }
};

}  // namespace

ReadingQuestionRow ReadingQuestionRow::from_row(const db::Row& r) {
    ReadingQuestionRow q;
    q.id = r.get<std::int64_t>("id");
    q.note_id = r.get<std::optional<std::int64_t>>("note_id");
    q.page = r.get<std::optional<std::int32_t>>("page");
    q.chapter = r.get<std::optional<std::string>>("chapter");
    q.quote = r.get<std::optional<std::string>>("quote");
    q.prefix = r.get<std::optional<std::string>>("prefix");
    q.suffix = r.get<std::optional<std::string>>("suffix");
    q.start_offset = r.get<std::optional<std::int32_t>>("start_offset");
    q.sentence = r.get<std::optional<std::string>>("sentence");
    q.note_title = r.get<std::optional<std::string>>("note_title");
    q.question = r.get<std::string>("question");
    q.status = r.get<std::string>("status");
    q.resolved_at = r.get<db::OptTime>("resolved_at");
    q.export_note_id = r.get<std::optional<std::int64_t>>("export_note_id");
    q.card_due = r.get<std::optional<std::string>>("card_due");
    q.card_easiness = r.get<float>("card_easiness");
    q.card_interval = r.get<std::int32_t>("card_interval");
    q.card_repetitions = r.get<std::int32_t>("card_repetitions");
    q.card_lapses = r.get<std::int32_t>("card_lapses");
    q.card_last_review_at = r.get<db::OptTime>("card_last_review_at");
    q.created_at = r.get<db::OptTime>("created_at");
    return q;
}

ReadingQuestionStepRow ReadingQuestionStepRow::from_row(const db::Row& r) {
    ReadingQuestionStepRow s;
    s.id = r.get<std::int64_t>("id");
    s.kind = r.get<std::string>("kind");
    s.content = r.get<std::string>("content");
    s.ev_note_id = r.get<std::optional<std::int64_t>>("ev_note_id");
    s.ev_page = r.get<std::optional<std::int32_t>>("ev_page");
    s.ev_quote = r.get<std::optional<std::string>>("ev_quote");
    s.ev_prefix = r.get<std::optional<std::string>>("ev_prefix");
    s.ev_suffix = r.get<std::optional<std::string>>("ev_suffix");
    s.ev_offset = r.get<std::optional<std::int32_t>>("ev_offset");
    s.created_at = r.get<db::OptTime>("created_at");
    return s;
}

std::string clean_required_text(std::string_view text, std::size_t max_chars, std::string_view label) {
    if (utf8::char_count(text) > max_chars) throw unprocessable(fmt::format("{} 不能超过 {} 字符", label, max_chars));
    auto trimmed = utf8::trim(text);
    if (trimmed.empty()) throw unprocessable(fmt::format("{}不能为空", label));
    return std::string(trimmed);
}

bj::object question_to_json(const ReadingQuestionRow& row, const std::optional<std::string>& current,
                            std::int64_t step_count) {
    bj::object o;
    o["id"] = row.id;
    o["note_id"] = opt(row.note_id);
    o["note_title"] = opt(shown_title(current, row.note_title));
    o["page"] = opt(row.page);
    o["chapter"] = opt(row.chapter);
    o["quote"] = opt(row.quote);
    o["prefix"] = opt(row.prefix);
    o["suffix"] = opt(row.suffix);
    o["start_offset"] = opt(row.start_offset);
    o["sentence"] = opt(row.sentence);
    o["question"] = row.question;
    o["status"] = row.status;
    o["resolved_at"] = opt_time(row.resolved_at);
    o["export_note_id"] = opt(row.export_note_id);
    o["card_due"] = opt(row.card_due);
    o["step_count"] = step_count;
    o["created_at"] = opt_time(row.created_at);
    return o;
}

bj::object step_to_json(const ReadingQuestionStepRow& s) {
    bj::object o;
    o["id"] = s.id;
    o["kind"] = s.kind;
    o["content"] = s.content;
    o["ev_note_id"] = opt(s.ev_note_id);
    o["ev_page"] = opt(s.ev_page);
    o["ev_offset"] = opt(s.ev_offset);
    o["ev_quote"] = opt(s.ev_quote);
    o["ev_prefix"] = opt(s.ev_prefix);
    o["ev_suffix"] = opt(s.ev_suffix);
    o["created_at"] = opt_time(s.created_at);
    return o;
}

bj::object question_card_to_json(const ReadingQuestionRow& row, const std::optional<std::string>& current,
                                 const std::vector<const ReadingQuestionStepRow*>& answers) {
    bj::array steps;
    for (std::size_t i = 0; i < answers.size() && i < 3; ++i) steps.push_back(step_to_json(*answers[i]));
    bj::object o;
    o["answer"] = answers.empty() ? bj::value(nullptr) : bj::value(answers.front()->content);
    o["answer_steps"] = std::move(steps);
    o["chapter"] = opt(row.chapter);
    o["due"] = opt(row.card_due);
    o["id"] = row.id;
    o["interval"] = row.card_interval;
    o["note_id"] = opt(row.note_id);
    o["note_title"] = opt(shown_title(current, row.note_title));
    o["page"] = opt(row.page);
    o["question"] = row.question;
    o["quote"] = opt(row.quote);
    o["repetitions"] = row.card_repetitions;
    return o;
}

std::string format_step_time(const db::OptTime& t) {
    if (!t) return std::string();
    auto full = format_datetime(*t);  // YYYY-MM-DDTHH:MM:SS
    return full.substr(5, 5) + " " + full.substr(11, 5);
}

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
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

Task<ReadingQuestionRow> fetch_owned_question(AppState& state, std::int64_t user_id, std::int64_t question_id) {
    auto row = co_await state.pool.fetch_optional<ReadingQuestionRow>(
        fmt::format("SELECT {} FROM reading_questions WHERE id = ? AND user_id = ? LIMIT 1", kQuestionColumns),
        question_id, user_id);
    if (!row) throw not_found("疑问不存在");
    co_return std::move(*row);
}

Task<std::unordered_map<std::int64_t, std::string>> load_note_titles(AppState& state, std::int64_t user_id,
                                                                    const std::vector<std::optional<std::int64_t>>& ids) {
    db::Params params;
    params.emplace_back(user_id);
    for (const auto& id : ids)
        if (id && *id > 0) params.emplace_back(*id);
    std::unordered_map<std::int64_t, std::string> titles;
    if (params.size() == 1) co_return titles;
    auto sql = "SELECT id, title FROM notes WHERE user_id = ? AND id IN (" + db::placeholders(params.size() - 1) + ")";
    auto rows = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string>>(sql, std::move(params));
    for (auto& [id, title] : rows) titles.insert_or_assign(id, std::move(title));
    co_return titles;
}

// ---------------------------------------------------------------- create, read, status, delete

Task<CreateQuestionResult> create_question(AppState& state, std::int64_t user_id, QuestionCreateIn in) {
    auto question = clean_required_text(in.question, 2000, "疑问内容");
    auto chapter = clean_optional_text(in.chapter, 200, "chapter");
    auto quote = clean_optional_text(in.quote, 500, "quote");
    auto prefix = clean_optional_text(in.prefix, 120, "prefix");
    auto suffix = clean_optional_text(in.suffix, 120, "suffix");
    auto sentence = clean_optional_text(in.sentence, 2000, "sentence");
    auto note_title = clean_optional_text(in.note_title, 200, "note_title");
    if (in.page && (*in.page < 0 || *in.page > 100000)) throw unprocessable("page 需在 0~100000 之间");
    if (in.start_offset && *in.start_offset < 0) throw unprocessable("start_offset 不能为负");
    if (in.start_offset && *in.start_offset > kInt32Max) throw unprocessable("start_offset 不能超过 2147483647");
    std::optional<std::int32_t> page, start_offset;
    if (in.page) page = static_cast<std::int32_t>(*in.page);
    if (in.start_offset) start_offset = static_cast<std::int32_t>(*in.start_offset);

    // The user's row serialises creations, so a double click finds the
    // first question instead of inserting a second one.
    auto tx = co_await state.pool.begin();
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", user_id);
    std::string sql = fmt::format("SELECT {} FROM reading_questions WHERE user_id = ? AND question = ? AND status = 'open'",
                                  kQuestionColumns);
    db::Params params{user_id, question};
    if (in.note_id) {
        sql += " AND note_id = ?";
        params.emplace_back(*in.note_id);
    } else {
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
        co_await tx.commit();
        auto title = co_await current_title(state, user_id, existing->note_id);
        bj::object answer;
        answer["created"] = false;
        answer["question"] = question_to_json(*existing, title, 0);
        co_return CreateQuestionResult{false, std::move(answer)};
    }
    auto inserted = co_await tx.execute(
        "INSERT INTO reading_questions (user_id, note_id, page, chapter, quote, prefix, suffix, start_offset, sentence, "
        "note_title, question, status, card_easiness, card_interval, card_repetitions, card_lapses, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', 2.5, 0, 0, 0, NOW(), NOW())",
        user_id, in.note_id, page, chapter, quote, prefix, suffix, start_offset, sentence, note_title, question);
    co_await tx.commit();
    auto row = co_await fetch_question_by_id(state, static_cast<std::int64_t>(inserted.last_insert_id));
    auto title = co_await current_title(state, user_id, row.note_id);
    bj::object answer;
    answer["created"] = true;
    answer["question"] = question_to_json(row, title, 0);
    co_return CreateQuestionResult{true, std::move(answer)};
}

Task<bj::value> load_question_detail(AppState& state, std::int64_t user_id, std::int64_t question_id) {
    auto row = co_await fetch_owned_question(state, user_id, question_id);
    auto steps = co_await fetch_question_steps(state, question_id);
    auto title = co_await current_title(state, user_id, row.note_id);
    auto form = question_to_json(row, title, static_cast<std::int64_t>(steps.size()));
    bj::array list;
    for (const auto& s : steps) list.push_back(step_to_json(s));
    form["steps"] = std::move(list);
    co_return bj::value(std::move(form));
}

Task<bj::value> update_question_status(AppState& state, std::int64_t user_id, std::int64_t question_id, StatusIn in) {
    if (utf8::char_count(in.status) > 16) throw unprocessable("status 不能超过 16 字符");
    auto status = unicode_lower(utf8::trim(in.status));
    if (status != "open" && status != "resolved") throw unprocessable("status 只能是 open/resolved");
    co_await fetch_owned_question(state, user_id, question_id);
    std::optional<WallTime> resolved_at;
    if (status == "resolved") resolved_at = now_cst_secs(state.clock);
    co_await state.pool.execute(
        "UPDATE reading_questions SET status = ?, resolved_at = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
        status, resolved_at, question_id, user_id);
    co_return co_await load_question_detail(state, user_id, question_id);
}

Task<void> delete_question(AppState& state, std::int64_t user_id, std::int64_t question_id) {
    co_await fetch_owned_question(state, user_id, question_id);
    auto tx = co_await state.pool.begin();
    co_await tx.execute("DELETE FROM reading_question_steps WHERE question_id = ?", question_id);
    co_await tx.execute("DELETE FROM reading_questions WHERE id = ? AND user_id = ?", question_id, user_id);
    co_await tx.commit();
}

// ---------------------------------------------------------------- steps

Task<bj::value> add_question_step(AppState& state, std::int64_t user_id, std::int64_t question_id, StepCreateIn in) {
    if (utf8::char_count(in.kind) > 8) throw unprocessable("kind 不能超过 8 字符");
    auto kind = unicode_lower(utf8::trim(in.kind));
    if (kind != "answer" && kind != "thought") throw unprocessable("kind 只能是 thought/answer");
    auto content = clean_required_text(in.content, 4000, "内容");
    auto ev_quote = clean_optional_text(in.ev_quote, 500, "ev_quote");
    auto ev_prefix = clean_optional_text(in.ev_prefix, 120, "ev_prefix");
    auto ev_suffix = clean_optional_text(in.ev_suffix, 120, "ev_suffix");
    if (in.ev_page && (*in.ev_page < 0 || *in.ev_page > 100000)) throw unprocessable("ev_page 需在 0~100000 之间");
    if (in.ev_offset && *in.ev_offset < 0) throw unprocessable("ev_offset 不能为负");
    if (in.ev_offset && *in.ev_offset > kInt32Max) throw unprocessable("ev_offset 不能超过 2147483647");
    std::optional<std::int32_t> ev_page, ev_offset;
    if (in.ev_page) ev_page = static_cast<std::int32_t>(*in.ev_page);
    if (in.ev_offset) ev_offset = static_cast<std::int32_t>(*in.ev_offset);

    co_await fetch_owned_question(state, user_id, question_id);
    auto inserted = co_await state.pool.execute(
        "INSERT INTO reading_question_steps (user_id, question_id, kind, content, ev_note_id, ev_page, ev_quote, "
        "ev_prefix, ev_suffix, ev_offset, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
        user_id, question_id, kind, content, in.ev_note_id, ev_page, ev_quote, ev_prefix, ev_suffix, ev_offset);
    auto step = co_await state.pool.fetch_optional<ReadingQuestionStepRow>(
        fmt::format("SELECT {} FROM reading_question_steps WHERE id = ? LIMIT 1", kStepColumns),
        static_cast<std::int64_t>(inserted.last_insert_id));
    if (!step) throw internal_error("思考历程写入后读不到");
    co_return bj::value(step_to_json(*step));
}

// ---------------------------------------------------------------- export

Task<bj::value> export_question_to_note(AppState& state, std::int64_t user_id, std::int64_t question_id) {
    co_await fetch_owned_question(state, user_id, question_id);
    // The row lock makes a concurrent second call wait and then find the
    // first call's note instead of making its own.
    auto tx = co_await state.pool.begin();
    auto locked = co_await tx.fetch_optional<ReadingQuestionRow>(
        fmt::format("SELECT {} FROM reading_questions WHERE id = ? AND user_id = ? FOR UPDATE", kQuestionColumns),
        question_id, user_id);
    if (!locked) throw not_found("疑问不存在");
    bj::object answer;
    if (locked->export_note_id) {
        co_await tx.commit();
        answer["created"] = false;
        answer["note_id"] = *locked->export_note_id;
        co_return bj::value(std::move(answer));
    }
    auto steps = co_await fetch_question_steps(state, question_id);
    auto title = co_await current_title(state, user_id, locked->note_id);
    NoteCreateIn note;
    note.title = "疑问 · " + cut_chars(locked->question, 50);
    note.content = question_markdown(*locked, steps, title);
    note.tags = std::string("疑问");
    note.icon = std::string("❓");
    auto created = co_await create_note(state, user_id, std::move(note));
    co_await tx.execute("UPDATE reading_questions SET export_note_id = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                        created.id, question_id, user_id);
    co_await tx.commit();
    answer["created"] = true;
    answer["note_id"] = created.id;
    co_return bj::value(std::move(answer));
}

// ---------------------------------------------------------------- review cards

Task<bj::value> add_question_to_review(AppState& state, std::int64_t user_id, std::int64_t question_id,
                                       ToCardQuery query) {
    std::string day;
    if (query.day) {
        if (utf8::char_count(*query.day) > 10) throw unprocessable("day 不能超过 10 字符");
        day = parse_question_day(*query.day);
    } else {
        day = today_cst_string(state.clock);
    }
    auto row = co_await fetch_owned_question(state, user_id, question_id);
    bj::object answer;
    if (!row.card_due) {
        co_await state.pool.execute(
            "UPDATE reading_questions SET card_due = ?, updated_at = NOW() WHERE id = ? AND user_id = ?", day,
            question_id, user_id);
        answer["added"] = true;
        answer["due"] = day;
    } else {
        answer["added"] = false;
        answer["due"] = *row.card_due;
    }
    co_return bj::value(std::move(answer));
}

Task<bj::value> review_question(AppState& state, std::int64_t user_id, std::int64_t question_id, ReviewIn in) {
    if (in.rating < 1 || in.rating > 4) throw unprocessable("rating 需在 1~4 之间");
    if (utf8::char_count(in.day) > 10) throw unprocessable("day 不能超过 10 字符");
    auto day = parse_question_day(in.day);
    auto row = co_await fetch_owned_question(state, user_id, question_id);
    if (!row.card_due) throw not_found("该疑问还未加入复习队列");
    CardState card{row.card_due, row.card_easiness, row.card_interval, row.card_repetitions, row.card_lapses};
    schedule_question_review(card, in.rating, day);
    co_await state.pool.execute(
        "UPDATE reading_questions SET card_due = ?, card_easiness = ?, card_interval = ?, card_repetitions = ?, "
        "card_lapses = ?, card_last_review_at = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
        card.due, card.easiness, card.interval, card.repetitions, card.lapses, now_cst_secs(state.clock), question_id,
        user_id);
    auto after = co_await fetch_question_by_id(state, question_id);
    double easiness = after.card_easiness == 0.0f ? 2.5 : static_cast<double>(after.card_easiness);
    bj::object answer;
    answer["due"] = opt(after.card_due);
    answer["easiness"] = std::isfinite(easiness) ? bj::value(easiness) : bj::value(nullptr);
    answer["interval"] = after.card_interval;
    co_return bj::value(std::move(answer));
}

// ---------------------------------------------------------------- list and queue

Task<bj::value> list_questions(AppState& state, std::int64_t user_id, QuestionListQuery query) {
    std::string sql = fmt::format("SELECT {} FROM reading_questions WHERE user_id = ?", kQuestionColumns);
    db::Params params{user_id};
    if (query.note_id) {
        sql += " AND note_id = ?";
        params.emplace_back(*query.note_id);
    }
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
    sql += " ORDER BY status ASC, created_at DESC LIMIT ?";
    params.emplace_back(kListLimit);
    auto rows = co_await state.pool.fetch_all<ReadingQuestionRow>(sql, std::move(params));

    std::vector<std::tuple<std::string, std::int64_t>> counts;
    if (query.note_id) {
        counts = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
            "SELECT q.status, COUNT(*) FROM reading_questions q WHERE q.user_id = ? AND q.note_id = ? GROUP BY q.status",
            user_id, *query.note_id);
    } else {
        counts = co_await state.pool.fetch_all<std::tuple<std::string, std::int64_t>>(
            "SELECT q.status, COUNT(*) FROM reading_questions q WHERE q.user_id = ? GROUP BY q.status", user_id);
    }
    std::int64_t open_count = 0, resolved_count = 0;
    for (const auto& [status, n] : counts) {
        if (status == "open") open_count = n;
        else if (status == "resolved") resolved_count = n;
    }
    std::vector<std::optional<std::int64_t>> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.note_id);
    auto titles = co_await load_note_titles(state, user_id, ids);

    bj::array items;
    items.reserve(rows.size());
    for (const auto& r : rows) items.push_back(question_to_json(r, title_of(titles, r.note_id), 0));
    bj::object answer;
    answer["items"] = std::move(items);
    answer["open_count"] = open_count;
    answer["resolved_count"] = resolved_count;
    co_return bj::value(std::move(answer));
}

Task<bj::value> get_question_queue(AppState& state, std::int64_t user_id, QuestionQueueQuery query) {
    auto day = parse_question_day(query.day);
    std::int64_t limit = query.limit.value_or(50);
    if (limit < 1 || limit > 200) throw unprocessable("limit 需在 1~200 之间");
    static const std::string kSql = "SELECT " + prefixed_question_columns() +
                                    ", n.title AS current_title FROM reading_questions q LEFT JOIN notes n ON n.id = "
                                    "q.note_id AND n.user_id = q.user_id WHERE q.user_id = ? AND q.card_due IS NOT "
                                    "NULL AND q.card_due <= ? ORDER BY q.card_due ASC, q.created_at ASC LIMIT ?";
    auto rows = co_await state.pool.fetch_all<QueueRow>(kSql, user_id, day, limit);
    bj::array cards;
    if (rows.empty()) co_return bj::value(std::move(cards));

    db::Params ids;
    for (const auto& r : rows) ids.emplace_back(r.question.id);
    auto sql = fmt::format(
        "SELECT question_id, {} FROM reading_question_steps WHERE kind = 'answer' AND question_id IN ({}) ORDER BY "
        "created_at DESC, id DESC",
        kStepColumns, db::placeholders(ids.size()));
    auto steps = co_await state.pool.fetch_all<QuestionStepRowWithId>(sql, std::move(ids));
    std::unordered_map<std::int64_t, std::vector<const ReadingQuestionStepRow*>> by_question;
    for (const auto& s : steps) {
        auto& list = by_question[s.question_id];
        if (list.size() < 3) list.push_back(&s.step);
    }
    static const std::vector<const ReadingQuestionStepRow*> kNone;
    for (const auto& r : rows) {
        auto it = by_question.find(r.question.id);
        cards.push_back(question_card_to_json(r.question, r.current_title, it == by_question.end() ? kNone : it->second));
    }
    co_return bj::value(std::move(cards));
}

}  // namespace pagelark::services
