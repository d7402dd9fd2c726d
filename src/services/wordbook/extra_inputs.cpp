#include "services/wordbook/extra_inputs.hpp"

#include "core/py_fields.hpp"
#include "core/utf8.hpp"
#include "services/wordbook/word_books.hpp"
#include "services/wordbook/word_edits.hpp"
#include "services/wordbook/word_plans.hpp"

namespace pagelark::services::wordbook {
namespace {

const PyPattern& language_pattern() {
    static const PyPattern p("^(en|ko|ja)$");
    return p;
}

// A sense's text: 1 to 2000 characters, kept trimmed; blank once trimmed is
// refused with `blank`.
std::string sense_text(PyFields& in, std::string_view member, std::string_view blank) {
    auto raw = in.text(member, {1, 2000});
    if (!raw) return {};
    std::string out(utf8::trim(*raw, true));
    if (out.empty()) in.add(in.value_error(member, blank, PyValue(*raw)));
    return out;
}

}  // namespace

LanguageQuery LanguageQuery::read(PyQuery& q) { return {q.matching("language", language_pattern())}; }

SenseCreateIn SenseCreateIn::read(PyFields& in) {
    SenseCreateIn out;
    out.gloss = sense_text(in, "gloss", "义项内容不能为空");
    if (auto note = in.opt_integer("note_id")) out.note_id = fit_i64(*note);
    out.context = in.opt_text("context", {0, 500});
    return out;
}

ExampleSourceIn ExampleSourceIn::read(PyFields& in) {
    return {OccurrenceId{clamp_i64(in.integer("occurrence_id", {1, kInt128Max}).value_or(0))}};
}

SplitApplyIn SplitApplyIn::read(PyFields& in) {
    SplitApplyIn out;
    out.core = sense_text(in, "core", "核心义项不能为空");
    if (const auto* extras = in.list_or_none("extras", {0, 20})) out.extras = in.text_items("extras", *extras);
    out.remark = in.opt_text("remark", {0, 500});
    return out;
}

FromVocabIn FromVocabIn::read(PyFields& in) {
    FromVocabIn out;
    out.all = in.bool_or("all", false);
    // An id outside 64 bits is given (and names no entry).
    if (auto id = in.opt_integer("entry_id")) out.entry_id = *id == 0 ? 0 : fit_i64(*id).value_or(INT64_MAX);
    return out;
}

ForecastQuery ForecastQuery::read(PyQuery& q) {
    ForecastQuery out;
    out.new_limit = clamp_i64(q.int_in("new_limit", 20, {1, 100}));
    out.language = q.matching("language", language_pattern());
    return out;
}

RecoveryIn RecoveryIn::read(PyFields& in) {
    RecoveryIn out;
    out.minutes = clamp_i64(in.integer_or("minutes", 10, {5, 240}));
    out.new_limit = clamp_i64(in.integer_or("new_limit", 20, {1, 100}));
    return out;
}

ResumeIn ResumeIn::read(PyFields& in) {
    ResumeIn out;
    if (const auto* ids = in.opt_list("word_ids", {0, 200})) {
        out.word_ids.emplace();
        for (Int128 id : in.int_items("word_ids", *ids)) out.word_ids->push_back(fit_i64(id).value_or(INT64_MIN));
    }
    return out;
}

AttemptFilter AttemptFilter::read(PyQuery& q) {
    static const PyPattern day("^\\d{4}-\\d{2}-\\d{2}$");
    static const PyPattern dim("^(recognize|spell|listen)$");
    static const PyPattern mode("^(flip|ec|ce|listen)$");
    static const PyPattern hint("^(free|used)$");
    AttemptFilter f;
    f.days = clamp_i64(q.int_in("days", 30, {7, 120}));
    f.day = q.matching("day", day);
    f.dim = q.matching("dim", dim);
    f.mode = q.matching("mode", mode);
    f.hint = q.matching("hint", hint);
    f.language = q.matching("language", language_pattern());
    return f;
}

WeekQuery WeekQuery::read(PyQuery& q) { return {clamp_i64(q.int_in("days", 7, {1, 31}))}; }

ImportBookIn ImportBookIn::read(PyFields& in) {
    ImportBookIn out;
    out.book_key = in.text("book_key", {0, 32}).value_or("");
    out.count = clamp_i64(in.integer_or("count", 20, {1, 200}));
    out.from_index = clamp_i64(in.integer_or("from_index", 0, {0, kInt128Max}));
    return out;
}

}  // namespace pagelark::services::wordbook
