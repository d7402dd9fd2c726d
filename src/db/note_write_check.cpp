#include "db/note_write_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "db/row.hpp"

namespace pagelark::db {
namespace {

using Kind = NoteWriteJudgement::Kind;

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `/*!...*/` and `/*M!...*/` are run by the server as statement text.
bool executable_comment_at(std::string_view sql, std::size_t i) {
    return sql.compare(i, 3, "/*!") == 0 || sql.compare(i, 4, "/*M!") == 0 || sql.compare(i, 4, "/*m!") == 0;
}

bool line_comment_at(std::string_view sql, std::size_t i) {
    if (sql[i] == '#') return true;
    // "--" starts a comment only before a blank or a control character.
    return sql[i] == '-' && i + 1 < sql.size() && sql[i + 1] == '-' &&
           (i + 2 == sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' ');
}

// ---- The verb, read from the text ----

struct Lead {
    char word[16] = {};  // lowered; empty when none, or longer than any verb looked for
    std::size_t end = 0;  // just past it
    bool executable = false;  // an executable comment stands before any word
};

Lead lead_at(std::string_view sql, std::size_t i) {
    Lead lead;
    const std::size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') {
            ++i;
        } else if (line_comment_at(sql, i)) {
            while (i < n && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            if (executable_comment_at(sql, i)) {
                lead.executable = true;
                return lead;
            }
            auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
        } else {
            break;
        }
    }
    std::size_t len = 0;
    while (i + len < n && word_char(sql[i + len])) ++len;
    if (len < sizeof lead.word)
        for (std::size_t k = 0; k < len; ++k) lead.word[k] = lower(sql[i + k]);
    lead.end = i + len;
    return lead;
}

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// Whether `notes` occurs in the text at all, in any case.
bool mentions_notes(std::string_view sql) {
    static constexpr std::string_view word = "notes";
    for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
        if ((sql[i] | 0x20) != 'n') continue;
        std::size_t k = 1;
        while (k < word.size() && (sql[i + k] | 0x20) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// ---- Tokens ----

// The words and names of a statement: words and quoted names lowered (a
// quoted name without its quotes), string literals and comments dropped,
// and the punctuation that separates names kept. Each token's text lies in
// the statement's lowered copy that the tokens keep.
struct Token {
    std::string_view text;
    bool name = false;    // a word or a `quoted` name, not punctuation
    bool quoted = false;  // a `quoted` name or an @variable: never a keyword
};

struct Tokens {
    explicit Tokens(std::string_view sql);
    Tokens(const Tokens&) = delete;
    Tokens& operator=(const Tokens&) = delete;

    std::string lowered;
    std::vector<Token> t;
    bool executable = false;  // an executable comment somewhere

    std::size_t size() const { return t.size(); }
    const Token& operator[](std::size_t k) const { return t[k]; }
    bool word(std::size_t k, std::string_view w) const {
        return k < t.size() && t[k].name && !t[k].quoted && t[k].text == w;
    }
    // Punctuation is one character a token.
    bool punct(std::size_t k, char p) const { return k < t.size() && !t[k].name && t[k].text[0] == p; }
    bool keyword_in(std::size_t k, std::initializer_list<std::string_view> words) const {
        return k < t.size() && t[k].name && !t[k].quoted && is_one_of(t[k].text, words);
    }
    // The depth after token k: parentheses, and CASE ... END (whose WHEN
    // conditions hold ANDs and ORs of their own).
    int step(std::size_t k, int depth) const {
        const Token& tok = t[k];
        if (!tok.name) return tok.text[0] == '(' ? depth + 1 : tok.text[0] == ')' ? depth - 1 : depth;
        if (tok.quoted) return depth;
        if (tok.text == "case") return depth + 1;
        if (tok.text == "end") return depth - 1;
        return depth;
    }
    // The first token from `from` before `to` at depth 0 that is one of the words; `to` when none.
    std::size_t find_top(std::size_t from, std::size_t to, std::initializer_list<std::string_view> words) const {
        int depth = 0;
        for (std::size_t k = from; k < to; ++k) {
            if (depth == 0 && keyword_in(k, words)) return k;
            depth = step(k, depth);
        }
        return to;
    }
    // Just past the parenthesis that closes the one at k.
    std::size_t past_group(std::size_t k) const {
        int depth = 0;
        for (; k < t.size(); ++k) {
            if (punct(k, '(')) ++depth;
            else if (punct(k, ')') && --depth == 0) return k + 1;
        }
        return t.size();
    }
    // How many placeholders stand before token k.
    std::size_t placeholders_before(std::size_t k) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < k; ++i)
            if (punct(i, '?')) ++n;
        return n;
    }
};

Tokens::Tokens(std::string_view text) : lowered(text) {
    for (auto& c : lowered) c = lower(c);
    const std::string_view sql = lowered;
    t.reserve(sql.size() / 4 + 4);
    std::size_t i = 0;
    const std::size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (line_comment_at(sql, i)) {
            while (i < n && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            if (executable_comment_at(sql, i)) executable = true;
            auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
        } else if (c == '\'' || c == '"') {
            // A literal: skipped, with its doubled and escaped quotes.
            for (++i; i < n; ++i) {
                if (sql[i] == '\\') {
                    ++i;
                } else if (sql[i] == c) {
                    if (i + 1 < n && sql[i + 1] == c) ++i;
                    else break;
                }
            }
            ++i;
            t.push_back({"'", false, false});
        } else if (c == '`') {
            // A doubled backquote stays in the name: no table of ours has one.
            const std::size_t start = ++i;
            for (; i < n; ++i) {
                if (sql[i] == '`') {
                    if (i + 1 < n && sql[i + 1] == '`') ++i;
                    else break;
                }
            }
            t.push_back({sql.substr(start, std::min(i, n) - start), true, true});
            ++i;
        } else if (c == '@' && i + 1 < n && (word_char(sql[i + 1]) || sql[i + 1] == '@')) {
            // @end and @case are variables, not CASE's words; the @ stays in
            // the text, so @notes is no table either.
            const std::size_t start = i;
            while (i < n && sql[i] == '@') ++i;
            while (i < n && word_char(sql[i])) ++i;
            t.push_back({sql.substr(start, i - start), true, true});
        } else if (word_char(c)) {
            const std::size_t start = i;
            while (i < n && word_char(sql[i])) ++i;
            t.push_back({sql.substr(start, i - start), true, false});
        } else {
            t.push_back({sql.substr(i, 1), false, false});
            ++i;
        }
    }
}

// ---- The table ----

// The one table an UPDATE or DELETE names, as the code writes it.
struct TableRef {
    std::string_view table;  // the last part of its name
    std::string_view alias;
};

// A dotted name from k: its last part, and k moved past it.
std::optional<std::string_view> dotted_name(const Tokens& t, std::size_t& k, std::size_t to) {
    if (k >= to || !t[k].name) return std::nullopt;
    std::string_view last = t[k].text;
    ++k;
    while (k + 1 < to && t.punct(k, '.') && t[k + 1].name) {
        last = t[k + 1].text;
        k += 2;
    }
    return last;
}

// [from, to) as one table: a name, an alias ([AS] a) and index hints
// (FORCE | USE | IGNORE INDEX | KEY (...)); none when it is anything else
// (a list, a join, a derived table, a partition).
std::optional<TableRef> one_table(const Tokens& t, std::size_t from, std::size_t to) {
    std::size_t k = from;
    auto name = dotted_name(t, k, to);
    if (!name) return std::nullopt;
    TableRef ref{*name, {}};
    if (t.word(k, "as")) ++k;
    if (k < to && t[k].name && !t.keyword_in(k, {"force", "use", "ignore", "partition"})) ref.alias = t[k++].text;
    while (t.keyword_in(k, {"use", "force", "ignore"}) && t.keyword_in(k + 1, {"index", "key"}) && t.punct(k + 2, '(')) {
        k = t.past_group(k + 2);
    }
    if (k != to) return std::nullopt;
    return ref;
}

// Whether the tokens [from, to) name notes.
bool names_notes(const Tokens& t, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k)
        if (t[k].name && t[k].text == "notes") return true;
    return false;
}

// ---- The ids a WHERE binds ----

bool whole_number(const Token& t) {
    return t.name && !t.quoted && !t.text.empty() &&
           std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `[q.]id = v` or `[q.]id IN (v, ...)` exactly, v a placeholder or a whole
// number, q the table's alias or name.
bool bind_ids(const Tokens& t, std::size_t from, std::size_t to, const TableRef& table, NoteWriteJudgement& out) {
    std::size_t k = from;
    if (k + 2 < to && t[k].name && t.punct(k + 1, '.') &&
        (t[k].text == table.alias || (table.alias.empty() && t[k].text == "notes")))
        k += 2;
    if (!(k < to && t[k].name && t[k].text == "id")) return false;
    ++k;
    std::size_t placeholder = t.placeholders_before(k);
    auto value = [&](std::size_t at, NoteWriteJudgement& j) {
        if (t.punct(at, '?')) {
            j.id_params.push_back(placeholder++);
            return true;
        }
        // Up to 18 digits: any such number is an int64_t.
        if (at < to && whole_number(t[at]) && t[at].text.size() <= 18) {
            std::int64_t id = 0;
            std::from_chars(t[at].text.data(), t[at].text.data() + t[at].text.size(), id);
            j.id_numbers.push_back(id);
            return true;
        }
        return false;
    };
    NoteWriteJudgement j;
    if (t.punct(k, '=')) {
        if (k + 2 != to || !value(k + 1, j)) return false;
    } else if (t.word(k, "in") && t.punct(k + 1, '(')) {
        k += 2;
        for (;;) {
            if (k >= to || !value(k, j)) return false;
            ++k;
            if (t.punct(k, ',')) {
                ++k;
            } else if (t.punct(k, ')') && k + 1 == to) {
                break;
            } else {
                return false;
            }
        }
    } else {
        return false;
    }
    out.id_params = std::move(j.id_params);
    out.id_numbers = std::move(j.id_numbers);
    return true;
}

// The WHERE from `from` (its word) to `to`: by_ids when one of its
// conditions joined by AND at its top binds the table's ids, else other;
// other as well when its depth does not come back to its top (an END or a
// parenthesis it cannot match hides the ORs after it).
NoteWriteJudgement where_ids(const Tokens& t, std::size_t from, std::size_t to, const TableRef& table) {
    NoteWriteJudgement out;
    out.kind = Kind::other;
    if (!t.word(from, "where")) return out;
    const std::size_t end = t.find_top(from + 1, to, {"order", "limit", "returning"});
    std::vector<std::pair<std::size_t, std::size_t>> conditions;
    int depth = 0;
    bool between = false;
    std::size_t start = from + 1;
    for (std::size_t k = start; k < end; ++k) {
        if (depth == 0) {
            if (t.keyword_in(k, {"or", "xor"}) || (t.punct(k, '|') && t.punct(k + 1, '|'))) return out;
            if (t.word(k, "between")) between = true;
            const bool and_word = t.word(k, "and");
            const bool and_sign = t.punct(k, '&') && t.punct(k + 1, '&');
            if ((and_word || and_sign) && between) {
                between = false;
            } else if (and_word || and_sign) {
                conditions.emplace_back(start, k);
                start = k + (and_sign ? 2 : 1);
                k = start - 1;
                continue;
            }
        }
        depth = t.step(k, depth);
        if (depth < 0) return out;
    }
    if (depth != 0) return out;
    conditions.emplace_back(start, end);
    for (auto [a, b] : conditions)
        if (bind_ids(t, a, b, table, out)) {
            out.kind = Kind::by_ids;
            return out;
        }
    return out;
}

NoteWriteJudgement of_kind(Kind kind) {
    NoteWriteJudgement j;
    j.kind = kind;
    return j;
}

// ---- Statements ----

// An UPDATE or DELETE of the tables [from, to) whose WHERE starts at
// `where`: of notes alone, by the ids it binds; none when it names no notes
// there, joined when it names them beside other tables (or in a form that
// is not one table's).
NoteWriteJudgement judge_table_write(const Tokens& t, std::size_t from, std::size_t to, std::size_t where,
                                     std::size_t set) {
    const auto ref = one_table(t, from, to);
    if (!ref) return of_kind(names_notes(t, from, to) ? Kind::joined : Kind::none);
    if (ref->table != "notes") return of_kind(Kind::none);
    // A note's id moved is a row of another id written.
    for (std::size_t a = set; a < where;) {
        std::size_t k = a;
        if (!t[k].name) return of_kind(Kind::unjudged);
        std::string_view column = t[k++].text;
        while (k + 1 < where && t.punct(k, '.') && t[k + 1].name) {
            column = t[k + 1].text;
            k += 2;
        }
        if (column == "id") return of_kind(Kind::other);
        // On past the comma that ends this assignment.
        int depth = 0;
        while (k < where && !(depth == 0 && t.punct(k, ','))) depth = t.step(k++, depth);
        a = k + 1;
    }
    return where_ids(t, where, t.size(), *ref);
}

NoteWriteJudgement judge_update(const Tokens& t, std::size_t k) {
    while (t.keyword_in(k, {"low_priority", "ignore"})) ++k;
    const std::size_t set = t.find_top(k, t.size(), {"set"});
    if (set == t.size()) return of_kind(Kind::unjudged);
    const std::size_t where = t.find_top(set + 1, t.size(), {"where", "order", "limit"});
    return judge_table_write(t, k, set, where, set + 1);
}

NoteWriteJudgement judge_delete(const Tokens& t, std::size_t k) {
    while (t.keyword_in(k, {"low_priority", "quick", "ignore"})) ++k;
    // DELETE FROM t WHERE ...; any other form (targets before FROM, USING,
    // several tables) lists more than one table's.
    const bool from = t.word(k, "from");
    const std::size_t where = t.find_top(k, t.size(), {"where", "order", "limit", "returning"});
    if (!from) return of_kind(names_notes(t, k, where) ? Kind::joined : Kind::none);
    return judge_table_write(t, k + 1, where, where, where);
}

// The statement at token k (past its opening parentheses).
NoteWriteJudgement judge_at(const Tokens& t, std::size_t k) {
    while (t.punct(k, '(')) ++k;
    if (k >= t.size()) return of_kind(Kind::none);
    if (!t[k].name || t[k].quoted) return of_kind(Kind::unjudged);
    const std::string_view verb = t[k].text;
    ++k;
    if (verb == "select" || verb == "values") return of_kind(Kind::none);
    if (verb == "set") {
        // SET STATEMENT var = value, ... FOR <statement>: the statement is what writes.
        if (!t.word(k, "statement")) return of_kind(Kind::none);
        const std::size_t at = t.find_top(k + 1, t.size(), {"for"});
        if (at == t.size()) return of_kind(Kind::unjudged);
        return judge_at(t, at + 1);
    }
    if (verb == "with") {
        // WITH [RECURSIVE] name AS (...), ... <statement>
        const std::size_t at = t.find_top(k, t.size(), {"select", "insert", "replace", "update", "delete"});
        if (at == t.size()) return of_kind(Kind::unjudged);
        return judge_at(t, at);
    }
    if (verb == "insert" || verb == "replace") {
        while (t.keyword_in(k, {"low_priority", "delayed", "high_priority", "ignore", "into"})) ++k;
        auto table = dotted_name(t, k, t.size());
        if (!table) return of_kind(Kind::unjudged);
        if (*table != "notes") return of_kind(Kind::none);
        return of_kind(verb == "insert" ? Kind::insert : Kind::other);
    }
    if (verb == "truncate") {
        if (t.word(k, "table")) ++k;
        auto table = dotted_name(t, k, t.size());
        return of_kind(table && *table != "notes" ? Kind::none : Kind::other);
    }
    if (verb == "update") return judge_update(t, k);
    if (verb == "delete") return judge_delete(t, k);
    return of_kind(Kind::unjudged);
}

[[noreturn]] void refuse(std::string_view why, std::string_view sql, std::atomic<std::uint64_t>& refused) {
    refused.fetch_add(1, std::memory_order_relaxed);
    const std::string what = fmt::format("{}: {}: {}", kNoteWriteRefusal, why, sql.substr(0, 200));
    log::get("pagelark_backend::db").error("{}", what);
    throw DbError(what);
}

}  // namespace

NoteWriteJudgement judge_note_write(std::string_view sql) {
    const Lead lead = lead_at(sql, 0);
    if (lead.executable) return of_kind(Kind::unjudged);
    const std::string_view verb = lead.word;
    if (verb.empty() && lead.end >= sql.size()) return of_kind(Kind::none);
    // Reads, and statements that write no table's rows, at once.
    if (is_one_of(verb, {"select", "show", "describe", "desc", "values", "help", "do", "start", "commit", "rollback",
                         "savepoint", "release"}))
        return of_kind(Kind::none);
    if (verb == "set" || verb == "begin" || verb == "explain") {
        // SET STATEMENT ... FOR <statement> runs the statement; BEGIN NOT
        // ATOMIC ... END, a compound statement, runs its own; EXPLAIN runs
        // none, unless it is EXPLAIN ANALYZE.
        const Lead next = lead_at(sql, lead.end);
        if (next.executable) return of_kind(Kind::unjudged);
        const std::string_view second = next.word;
        if (verb == "begin") return of_kind(second == "not" ? Kind::unjudged : Kind::none);
        if (verb == "explain" && second != "analyze") return of_kind(Kind::none);
        if (verb == "set" && second != "statement") return of_kind(Kind::none);
    }
    // Their text is theirs to run, out of sight.
    if (is_one_of(verb, {"call", "prepare", "execute"})) return of_kind(Kind::unjudged);
    if (!mentions_notes(sql)) return of_kind(Kind::none);
    if (!is_one_of(verb, {"insert", "replace", "update", "delete", "truncate", "set", "with"}))
        return of_kind(Kind::unjudged);
    const Tokens t(sql);
    if (t.executable) return of_kind(Kind::unjudged);
    return judge_at(t, 0);
}

void NoteWriteHold::add(NoteId note) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), note.value);
    if (at == ids_.end() || *at != note.value) ids_.insert(at, note.value);
}

void NoteWriteHold::add(const std::vector<NoteId>& notes) {
    for (auto n : notes) ids_.push_back(n.value);
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool NoteWriteHold::holds(std::int64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

void check_note_write(std::string_view sql, const Params& params, const NoteWriteHold* hold,
                      std::atomic<std::uint64_t>& refused) {
    const auto j = judge_note_write(sql);
    switch (j.kind) {
    case Kind::none:
        return;
    case Kind::unjudged:
        refuse("it may write note rows in a way the check does not read (an executable comment, CALL, PREPARE, "
               "LOAD DATA, DDL that names notes)",
               sql, refused);
    case Kind::joined:
        refuse("an UPDATE or DELETE names notes only as its one table (beside other tables, read them in a "
               "subquery)",
               sql, refused);
    default:
        break;
    }
    if (!hold) refuse("it writes note rows outside a write of notes (write_notes)", sql, refused);
    if (j.kind == Kind::insert) {
        if (sql != hold->insert_sql()) refuse("a write of notes makes a note only through insert_note", sql, refused);
        return;
    }
    if (j.kind == Kind::other)
        refuse("a write of notes updates and deletes notes of that table alone, by their ids (`id = ?`, "
               "`id IN (?, ...)` joined by AND to the rest of its WHERE)",
               sql, refused);
    auto held = [&](std::int64_t id) {
        if (!hold->holds(id))
            refuse(fmt::format("note {} is not one its write of notes holds (lock_notes_for_write takes more)", id), sql,
                   refused);
    };
    for (auto id : j.id_numbers) held(id);
    for (auto at : j.id_params) {
        if (at >= params.size()) refuse("a note id's placeholder has no parameter", sql, refused);
        const auto& v = params[at].storage();
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            held(*i);
        } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
            held(static_cast<std::int64_t>(*u));
        } else if (!params[at].is_null()) {
            refuse("a note id is bound as no whole number", sql, refused);
        }
    }
}

void refuse_note_script(std::string_view sql, std::atomic<std::uint64_t>& refused) {
    if (mentions_notes(sql)) refuse("a script that names notes runs only on an exempt handle", sql, refused);
}

}  // namespace pagelark::db
