/*
 * Renders a caller's saved words as one Markdown question-and-answer note. One query reads the
 * rows, build_content turns them into a single string in memory, and create_note receives the
 * finished text. That call comes last, so an empty vocabulary or a failed query ends the export
 * before a note is asked for.
 */
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "services/notes/note_create.hpp"
#include "services/vocab/vocab.hpp"
#include "state.hpp"

namespace pagelark::services::vocab {
namespace {

// The title comes from a LEFT JOIN: it is none when the entry names no note or that note's row is
// gone, and the word is still exported.
struct ExportRow {
    std::optional<std::int64_t> note_id;
    std::optional<std::int32_t> page;
    std::string word;
    std::optional<std::string> context, translation, title;
};
PAGELARK_RECORD(ExportRow, note_id, page, word, context, translation, title)

constexpr std::size_t kContextChars = 120;

void append_line(std::string& out, std::string_view line) {
    out.append(line);
    out.push_back('\n');
}

std::string build_content(const std::vector<ExportRow>& rows, const std::string& today) {
    std::string out;
    append_line(out, "# 🔤 生词本 · " + today);
    append_line(out, "");
    append_line(out, "> 共 " + std::to_string(rows.size()) + " 词 · 阅读划词自动收集，装上「记忆抽认卡」插件可翻卡复习。");
    append_line(out, "");
    for (const auto& e : rows) {
        append_line(out, "Q: " + e.word);
        // A none and an empty translation both get the placeholder, so that each Q line keeps its
        // A line.
        bool no_answer = !e.translation || e.translation->empty();
        append_line(out, "A: " + (no_answer ? std::string("（待查释义）") : *e.translation));
        if (e.context) {
            auto ctx = utf8::trim(*e.context, true);
            if (!ctx.empty()) {
                std::string shown(utf8::take_chars(ctx, kContextChars));
                // Sizes are in bytes while the cut is in characters; a shorter result just means
                // that something was cut. 121 Chinese characters of three bytes give 360 against
                // 363, so the ellipsis is added.
                if (shown.size() < ctx.size()) shown += "…";
                append_line(out, "> " + shown);
            }
        }
        std::string source;
        if (e.title && !e.title->empty()) source = "《" + *e.title + "》";
        if (e.note_id && e.page) {
            if (!source.empty()) source += " · ";
            source += "[↩ 回原文](note://" + std::to_string(*e.note_id) + "?p=" + std::to_string(*e.page) + ")";
        }
        if (!source.empty()) append_line(out, "> —— " + source);
        append_line(out, "");
    }
    append_line(out, "---");
    // The closing empty line: the text ends with "---" and one line break.
    return out;
}

}  // namespace

Task<ExportedVocabNote> export_vocab_note(AppState& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<ExportRow>(
        "SELECT e.id, e.note_id, e.page, e.word, e.context, e.translation, e.created_at, n.title FROM vocab_entries e "
        "LEFT JOIN notes n ON n.id = e.note_id WHERE e.user_id = ? ORDER BY e.created_at ASC",
        caller);
    if (rows.empty()) throw not_found("生词本还是空的");
    // Read once, so the title and the heading carry the same date even when midnight passes during
    // the export.
    auto today = today_cst_string(state.clock);
    NoteCreateIn in;
    in.title = "生词本 · " + today;
    in.content = build_content(rows, today);
    in.tags = std::string("生词本,单词本");
    in.icon = std::string("🔤");
    auto note = co_await create_note(state, caller, std::move(in));
    co_return ExportedVocabNote{note.id, static_cast<std::int64_t>(rows.size())};
}

}  // namespace pagelark::services::vocab
