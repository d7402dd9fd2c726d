#include "db/note_write_check.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "db/row.hpp"

namespace pagelark::db {
namespace {

// The words and names of a statement: keywords lowered, quoted names
// without their quotes, string literals and comments dropped, and the
// punctuation that separates names kept.
struct Token {
    std::string text;
    bool name = false;  // a word or a `quoted` name, not punctuation
};

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

std::vector<Token> tokens_of(std::string_view sql) {
    std::vector<Token> out;
    std::size_t i = 0;
    const std::size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '#' || (c == '-' && i + 2 < n && sql[i + 1] == '-' && (sql[i + 2] == ' ' || sql[i + 2] == '\t'))) {
            while (i < n && sql[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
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
            out.push_back({"'", false});
        } else if (c == '`') {
            std::string name;
            for (++i; i < n; ++i) {
                if (sql[i] == '`') {
                    if (i + 1 < n && sql[i + 1] == '`') ++i;
                    else break;
                }
                name += sql[i];
            }
            ++i;
            out.push_back({std::move(name), true});
        } else if (word_char(c)) {
            std::string word;
            for (; i < n && word_char(sql[i]); ++i)
                word += (sql[i] >= 'A' && sql[i] <= 'Z') ? static_cast<char>(sql[i] - 'A' + 'a') : sql[i];
            out.push_back({std::move(word), true});
        } else {
            out.push_back({std::string(1, c), false});
            ++i;
        }
    }
    return out;
}

bool is_word(const Token& t, std::string_view w) { return t.name && t.text == w; }

// Whether `notes` is named as a table among tokens [from, to): a name
// `notes`, alone or after a database name and a dot, and not a column's
// qualifier (followed by a dot).
bool names_notes(const std::vector<Token>& t, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k)
        if (t[k].name && t[k].text == "notes" && !(k + 1 < t.size() && t[k + 1].text == ".")) return true;
    return false;
}

// The first token at paren depth 0 from `from` that is one of the words.
std::size_t find_at_top(const std::vector<Token>& t, std::size_t from, std::initializer_list<std::string_view> words) {
    int depth = 0;
    for (std::size_t k = from; k < t.size(); ++k) {
        if (t[k].text == "(" && !t[k].name) ++depth;
        else if (t[k].text == ")" && !t[k].name) --depth;
        else if (depth == 0 && t[k].name)
            for (auto w : words)
                if (t[k].text == w) return k;
    }
    return t.size();
}

// Whether `notes` occurs in the text at all, in any case: most statements
// are done with here.
bool mentions_notes(std::string_view sql) {
    static constexpr std::string_view word = "notes";
    for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && (sql[i + k] | 0x20) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

}  // namespace

bool writes_note_rows(std::string_view sql) {
    if (!mentions_notes(sql)) return false;
    const auto t = tokens_of(sql);
    std::size_t k = 0;
    while (k < t.size() && t[k].text == "(") ++k;
    // SET STATEMENT var = value, ... FOR <statement>: the statement is what writes.
    if (k + 1 < t.size() && is_word(t[k], "set") && is_word(t[k + 1], "statement")) {
        k = find_at_top(t, k + 2, {"for"}) + 1;
        while (k < t.size() && t[k].text == "(") ++k;
    }
    if (k >= t.size() || !t[k].name) return false;
    const std::string& verb = t[k].text;
    ++k;
    if (verb == "insert" || verb == "replace") {
        while (k < t.size() && (is_word(t[k], "low_priority") || is_word(t[k], "delayed") ||
                                is_word(t[k], "high_priority") || is_word(t[k], "ignore") || is_word(t[k], "into")))
            ++k;
        // db.notes or notes: the table's name is the last of a dotted name.
        while (k + 2 < t.size() && t[k].name && t[k + 1].text == "." && t[k + 2].name) k += 2;
        return k < t.size() && is_word(t[k], "notes");
    }
    if (verb == "update") return names_notes(t, k, find_at_top(t, k, {"set"}));
    if (verb == "delete") return names_notes(t, k, find_at_top(t, k, {"where", "order", "limit", "returning"}));
    if (verb == "truncate") {
        if (k < t.size() && is_word(t[k], "table")) ++k;
        while (k + 2 < t.size() && t[k].name && t[k + 1].text == "." && t[k + 2].name) k += 2;
        return k < t.size() && is_word(t[k], "notes");
    }
    return false;
}

void refuse_note_write(std::string_view sql, std::atomic<std::uint64_t>& refused) {
    if (!writes_note_rows(sql)) return;
    refused.fetch_add(1, std::memory_order_relaxed);
    const std::string what = fmt::format("{}, refused: {}", kNoteWriteRefusal, sql.substr(0, 160));
    log::get("pagelark_backend::db").error("{}", what);
    throw DbError(what);
}

}  // namespace pagelark::db
