/*
 * Carries out the decision on a collected note. parse_dispatch_in turns the request body into a
 * DispatchIn and rejects what does not fit; collections_dispatch relies on that, since an action
 * it does not know would pass its branches and write nothing. It loads the note, derives and
 * writes the change from the copy that write_notes locked, and then reads the rows again for the
 * answer. The text builders make the title and body of a task or summary note, whose body ends
 * with a link to the source.
 */
#include "services/categories/collection_dispatch.hpp"

#include <vector>

#include "core/regex.hpp"
#include "core/typed_body.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/users.hpp"
#include "services/categories/collection_inbox.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kBadBody = "请求体必须是 JSON 对象";
constexpr std::string_view kNoteMissing = "笔记未找到";
constexpr std::string_view kUntitled = "无标题";

// Compiled once, on first use. It matches the shape alone, digits and hyphens with an optional
// final newline, and does not look at month or day ranges.
const Regex& due_date_pattern() {
    static const Regex re(R"(^\d{4}-\d{2}-\d{2}\n?$)");
    return re;
}

// The owner is part of the condition, so another user's note looks the same as a missing one.
// Parameters bind in the order note, then user.
std::string note_select() {
    return "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1";
}

std::string trimmed_or_untitled(std::string_view text) {
    auto t = utf8::trim(text);
    return std::string(t.empty() ? kUntitled : t);
}

// An empty string counts as not given, the same as null.
bool given_text(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

Task<std::optional<db::NoteRow>> fetch_collection_note(Process& state, CallerId caller, NoteId note) {
    static const std::string sql = note_select();
    co_return co_await state.pool.fetch_optional<db::NoteRow>(sql, note, caller);
}

// Takes note and caller in the opposite order to fetch_collection_note. A caller that must tell a
// failed query from a missing note needs the other one.
Task<std::optional<db::NoteRow>> fetch_collection_note_quiet(Process& state, NoteId note, CallerId caller) {
    try {
        co_return co_await fetch_collection_note(state, caller, note);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// The public flag comes from ownership, by comparing the row's user with the demo user.
Task<db::NoteOut> collection_note_out(Process& state, const db::NoteRow& row) {
    auto demo = co_await demo_user_id(state);
    bool is_public = row.user_id == demo;
    const std::vector<NoteId> ids{NoteId{row.id}};
    auto categories = co_await load_note_categories_map(state, ids);
    co_return build_note_out(row, categories, is_public);
}

DispatchIn parse_dispatch_in(std::string_view body) {
    DispatchIn in;
    auto fault = decode_json_text(
        body, [&](typed_body::Context& ctx, typed_body::Node root) { typed_body::decode(ctx, root, in); });
    // A body that does not decode gets this one message whatever the fault. The checks below run
    // in order and the first to fail decides the answer.
    if (fault) throw unprocessable(kBadBody);
    if (in.note_id < 1) throw unprocessable("note_id 不能小于 1");
    const auto& a = in.action;
    if (a != "read" && a != "task" && a != "summary" && a != "archive" && a != "drop")
        throw unprocessable("action 只能是 read / task / summary / archive / drop");
    // Limits count characters, not bytes: 500 Chinese characters pass although they take 1500
    // bytes in UTF-8.
    if (in.task_text && utf8::char_count(*in.task_text) > 500) throw unprocessable("task_text 不能超过 500 字符");
    if (in.due_date && !due_date_pattern().matches(*in.due_date))
        throw unprocessable("due_date 必须是 YYYY-MM-DD 格式的日期");
    if (in.summary_text && utf8::char_count(*in.summary_text) > 20000)
        throw unprocessable("summary_text 不能超过 20000 字符");
    if (a == "summary" && (!in.summary_text || utf8::trim(*in.summary_text).empty()))
        throw unprocessable("summary 动作必须携带非空 summary_text");
    // These actions create no note that could hold the texts. Blank fields are let through, so a
    // client may send all three as empty strings.
    if ((a == "read" || a == "archive" || a == "drop") &&
        (given_text(in.task_text) || given_text(in.due_date) || given_text(in.summary_text)))
        throw unprocessable("task_text/due_date/summary_text 只在对应动作下有效");
    return in;
}

std::string inbox_derived_title(std::string_view prefix, std::string_view source_title) {
    std::string title = std::string(prefix) + "：" + trimmed_or_untitled(source_title);
    // The limit covers the prefix too: "任务" and the colon take 3 characters, which leaves 197 for
    // the source title.
    return std::string(utf8::take_chars(title, 200));
}

std::string inbox_backlink_block(const db::NoteRow& row) {
    std::string escaped;
    for (char c : trimmed_or_untitled(row.title)) {
        // Escaped so that a bracket in the title cannot end the link text early: "a]b" becomes
        // "a\]b". Going byte by byte is fine in UTF-8, where these ASCII values do not occur
        // inside longer characters.
        if (c == '\\' || c == '[' || c == ']') escaped += '\\';
        escaped += c;
    }
    std::string out = "来自收集：[" + escaped + "](note://" + std::to_string(row.id) + ")";
    if (row.source_url && !row.source_url->empty()) out += "\n原始来源：" + *row.source_url;
    return out;
}

std::string task_note_content(const db::NoteRow& row, const std::optional<std::string>& task_text,
                              const std::optional<std::string>& due_date) {
    std::string line(task_text ? utf8::trim(*task_text) : std::string_view());
    // A missing or blank text falls back to the note's title, which the cut below then bounds as
    // well. The due date is added after the cut and is never shortened: " buy milk " with
    // 2025-01-02 gives "- [ ] buy milk @2025-01-02".
    if (line.empty()) line = trimmed_or_untitled(row.title);
    line = std::string(utf8::take_chars(line, 500));
    std::string due = given_text(due_date) ? " @" + *due_date : "";
    return "- [ ] " + line + due + "\n\n" + inbox_backlink_block(row);
}

std::string summary_note_content(const db::NoteRow& row, std::string_view summary_text) {
    // The blank line before the dashes matters: directly under text, Markdown would read them as a
    // heading underline instead of a rule.
    return std::string(utf8::trim(summary_text)) + "\n\n---\n" + inbox_backlink_block(row);
}

Task<DispatchOut> collections_dispatch(Process& state, CallerId caller, DispatchIn in) {
    // Read without a lock, to refuse early; the write body looks at the note again.
    auto row = co_await fetch_collection_note(state, caller, NoteId{in.note_id});
    if (!row) throw not_found(kNoteMissing);
    if (row->origin.empty()) throw not_found("该笔记不是收集内容，不在收集箱处理决策流内");

    const std::string& action = in.action;
    const bool creates = action == "task" || action == "summary";
    std::optional<std::int64_t> created_id;
    std::string created_content;
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        // Forgets the id of an earlier run should the body run again. created_content needs no
        // reset, as it is read only when created_id is set.
        created_id.reset();
        // What the action derives (the statuses, the backlink of a created
        // note) is of the note as locked in its turn.
        const db::NoteRow* current = notes.find(NoteId{row->id});
        if (!current || current->deleted_at) throw not_found(kNoteMissing);
        if (action == "read") {
            // A note already in the target state is not written, so its updated_at stays. Archive
            // has no such check and renews archived_at each time.
            if (!(current->read_status == "done" && current->process_status == "done"))
                co_await tx.execute(
                    "UPDATE notes SET read_status = 'done', process_status = 'done', updated_at = NOW() WHERE id = ?",
                    current->id);
        } else if (action == "drop") {
            if (current->process_status != "dropped")
                co_await tx.execute("UPDATE notes SET process_status = 'dropped', updated_at = NOW() WHERE id = ?",
                                    current->id);
        } else if (action == "archive") {
            co_await tx.execute(
                "UPDATE notes SET archived_at = NOW(), process_status = 'done', updated_at = NOW() WHERE id = ?",
                current->id);
        } else if (creates) {
            bool task = action == "task";
            std::string title = inbox_derived_title(task ? "任务" : "摘要", current->title);
            created_content = task ? task_note_content(*current, in.task_text, in.due_date)
                                   : summary_note_content(*current, in.summary_text.value_or(""));
            // A null or empty category falls back to the default one, so the new note has a name
            // to link by.
            std::string category = current->category && !current->category->empty() ? *current->category
                                                                             : std::string(kDefaultCategory);
            NoteInsert made;
            made.title = title;
            made.content = created_content;
            made.category = category;
            made.tags = "";
            // The insert comes first because the link row needs the new id. Note, link and the
            // source's status share one transaction, so none of them stays without the others.
            created_id = (co_await insert_note(state, tx, made)).value;
            const auto linked = co_await ensure_category_by_name(tx, caller, category);
            co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", *created_id,
                                linked);
            if (current->process_status != "done")
                co_await tx.execute("UPDATE notes SET process_status = 'done', updated_at = NOW() WHERE id = ?",
                                    current->id);
        }
    };
    std::vector<NoteId> ids{NoteId{row->id}};
    co_await write_notes(state, caller, std::move(ids), write);
    // Runs after the write and outside its transaction, on the content kept from the body.
    if (created_id) co_await update_note_word_count(state, created_content, caller, NoteId{*created_id});

    // The first row predates the write, so statuses and the database's NOW() stamps are read
    // afresh. A note deleted in between ends in not found.
    auto now = co_await fetch_collection_note(state, caller, NoteId{row->id});
    if (!now) throw not_found(kNoteMissing);
    DispatchOut out;
    out.note = co_await collection_note_out(state, *now);
    if (created_id) {
        static const std::string sql = "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id = ? LIMIT 1";
        auto created = co_await state.pool.fetch_optional<db::NoteRow>(sql, *created_id);
        if (!created) throw not_found(kNoteMissing);
        out.outcome = co_await collection_note_out(state, *created);
    }
    co_return out;
}

}  // namespace pagelark::services
