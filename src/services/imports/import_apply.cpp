/*
 * Turns a staged import into notes and keeps a ledger of batches and items, which reports and
 * retries read. apply_import and retry_import both lead to apply_staged_import, which takes the
 * token's turn, loads the drafts, finds the notes an overwrite will touch and runs
 * apply_import_batch inside write_notes until that yields an outcome. Drafts are stored one by one
 * behind savepoints; then links between them are rewritten and checked, and the ledger rows are
 * written in the same transaction. If some drafts failed, they are all staged again with their new
 * statuses, by which a retry picks its work.
 */
#include "services/imports/import_apply.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/record_copy.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/row.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "services/imports/imports_state.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::imports {

namespace {

// A text that is empty, or cut to nothing, becomes none, so the column stores NULL and not an
// empty text.
std::optional<std::string> cut_opt(const std::optional<std::string>& s, std::size_t n) {
    if (!s) return std::nullopt;
    std::string t(first_chars(*s, n));
    if (t.empty()) return std::nullopt;
    return t;
}

ImportValue str_list(const std::vector<std::string>& v) {
    ImportValue::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return ImportValue(std::move(a));
}

}  // namespace

// ---- error texts ----

std::string format_item_db_error(const std::exception& e) {
    if (const auto* app = dynamic_cast<const AppError*>(&e)) return app_error_to_string(*app);
    const auto* dbe = dynamic_cast<const db::DbError*>(&e);
    if (!dbe || dbe->code() == 0 || dbe->code() >= 2000) return std::string("(pymysql.err.OperationalError) ") + e.what();
    unsigned n = dbe->code();
    // Class names by server error code. Codes up to 999 start as InternalError, others as
    // OperationalError, and a matching range overrides that: 1062 gives IntegrityError, while 1205
    // is in no range and stays OperationalError.
    struct Range {
        unsigned lo, hi;
        const char* cls;
    };
    static constexpr Range kClasses[] = {
        {1040, 1040, "OperationalError"}, {1044, 1045, "OperationalError"}, {1048, 1048, "IntegrityError"},
        {1062, 1062, "IntegrityError"},   {1102, 1103, "ProgrammingError"}, {1110, 1113, "ProgrammingError"},
        {1142, 1143, "OperationalError"}, {1146, 1146, "ProgrammingError"}, {1149, 1149, "ProgrammingError"},
        {1166, 1166, "ProgrammingError"}, {1171, 1171, "DataError"},        {1179, 1179, "ProgrammingError"},
        {1196, 1196, "NotSupportedError"}, {1213, 1213, "OperationalError"}, {1215, 1217, "IntegrityError"},
        {1230, 1230, "DataError"},        {1235, 1235, "NotSupportedError"}, {1263, 1265, "DataError"},
        {1286, 1286, "NotSupportedError"}, {1289, 1289, "NotSupportedError"}, {1366, 1367, "DataError"},
        {1406, 1406, "DataError"},        {1441, 1441, "DataError"},        {1451, 1452, "IntegrityError"},
        {4025, 4025, "OperationalError"},
    };
    const char* cls = "OperationalError";
    if (n <= 999) cls = "InternalError";
    for (const auto& r : kClasses)
        if (n >= r.lo && n <= r.hi) cls = r.cls;
    // The message as a debug string literal.
    std::string_view msg = e.what();
    std::string lit = "\"";
    std::size_t i = 0;
    while (i < msg.size()) {
        std::size_t start = i;
        char32_t cp = next_cp(msg, i);
        switch (cp) {
            case '"': lit += "\\\""; break;
            case '\\': lit += "\\\\"; break;
            case '\t': lit += "\\t"; break;
            case '\n': lit += "\\n"; break;
            case '\r': lit += "\\r"; break;
            case 0: lit += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    lit += buf;
                } else {
                    lit.append(msg.substr(start, i - start));
                }
        }
    }
    lit += "\"";
    // Code 1062 with the message Duplicate entry 'a' gives (pymysql.err.IntegrityError) (1062,
    // "Duplicate entry 'a'").
    return std::string("(pymysql.err.") + cls + ") (" + std::to_string(n) + ", " + lit + ")";
}

// Takes the first free number from 2 up: with "a" and "a (2)" taken, the result is "a (3)". The
// caller has to add the result to taken, or the next draft with this title gets it again.
std::string unique_title(const std::string& title, const std::unordered_set<std::string>& taken) {
    if (!taken.contains(title)) return title;
    for (std::int64_t n = 2;; ++n) {
        std::string t = title + " (" + std::to_string(n) + ")";
        if (!taken.contains(t)) return t;
    }
}

// ---- links ----

std::string normalize_import_path(std::string_view raw) {
    // Gives equal paths one spelling, so that they can serve as map keys: "\docs\.\a\..\b.md"
    // becomes "docs/b.md". Leading slashes are dropped, and a path with nothing left becomes ".".
    std::string p(raw);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::size_t start = p.find_first_not_of('/');
    std::string_view rest = start == std::string::npos ? std::string_view() : std::string_view(p).substr(start);
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // An empty rest still makes one pass, with an empty part, and pos then ends one past the size.
    // The parts are views into p, which must not change until they are joined.
    while (pos <= rest.size()) {
        auto cut = rest.find('/', pos);
        if (cut == std::string_view::npos) cut = rest.size();
        auto part = rest.substr(pos, cut - pos);
        pos = cut + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // With no folder left to remove, ".." stays: "../../a" keeps both and does not
            // collapse to "a".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return ".";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + std::string(parts[i]);
    return out;
}

// A target with a leading slash counts from the root of the import, others from the folder of src:
// "book/ch1/a.md" with "../b.md" joins to "book/ch1/../b.md" and gives "book/b.md".
std::string resolve_link_path(std::string_view src, std::string_view target) {
    auto slash = src.rfind('/');
    std::string dir = slash == std::string_view::npos ? "" : std::string(src.substr(0, slash));
    std::string joined;
    if (target.starts_with("/")) joined = target;
    else if (!dir.empty() && !dir.ends_with("/")) joined = dir + "/" + std::string(target);
    else joined = dir + std::string(target);
    return normalize_import_path(joined);
}

namespace {

bool is_local_target(std::string_view target) {
    if (target.empty()) return false;
    std::string l = lower_unicode(target);
    for (std::string_view p : {"http://", "https://", "mailto:", "note://", "data:", "tel:", "#"})
        if (l.starts_with(p)) return false;
    return true;
}

bool is_markdown_target(std::string_view target) {
    std::string l = lower_unicode(target);
    return l.ends_with(".md") || l.ends_with(".markdown");
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reduces a link target to the path it names. Title, fragment and query are cut before the
// percent-decoding, so that an encoded "%23" stays part of the name: "my%20note.md#top" becomes
// "my note.md".
std::string normalize_link_target(std::string_view t) {
    if (auto p = t.find(" \""); p != std::string_view::npos) t = t.substr(0, p);
    if (auto p = t.find(" '"); p != std::string_view::npos) t = t.substr(0, p);
    t = trim_import(t);
    if (auto p = t.find('#'); p != std::string_view::npos) t = t.substr(0, p);
    if (auto p = t.find('?'); p != std::string_view::npos) t = t.substr(0, p);
    t = trim_import(t);
    std::string bytes;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A "%" without two hex digits after it is kept as written, as in "100%.md".
        if (t[i] == '%' && i + 2 < t.size() && hexval(t[i + 1]) >= 0 && hexval(t[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hexval(t[i + 1]) * 16 + hexval(t[i + 2])));
            i += 2;
        } else {
            bytes.push_back(t[i]);
        }
    }
    // The decoded bytes need not be valid UTF-8. They are repaired at the end, when the separate
    // escapes of one multi-byte character have come together.
    return utf8::lossy(bytes);
}

// text and target are views into the scanned string and must not outlive it.
struct MdLink {
    std::size_t begin, end;  // the whole match
    bool image;
    std::string_view text, target;
};

// Matches of "(!?)\[([^\]\n]*)\]\(([^)\n]+)\)", leftmost and non-overlapping,
// in linear time: a failed attempt lets the scan skip to where it failed.
std::vector<MdLink> markdown_links(std::string_view s) {
    std::vector<MdLink> out;
    std::size_t pos = 0, from = 0;
    // Remembers the last search: from stop_from up to stop_at there is neither ")" nor a line
    // break. Without this, a text of many "[a](" and no ")" would be searched to its end for each
    // of them, in quadratic time.
    std::size_t stop_at = 0, stop_from = std::string_view::npos;  // cached ")"/"\n" search
    while ((pos = s.find('[', pos)) != std::string_view::npos) {
        std::size_t close = s.find_first_of("]\n", pos + 1);
        if (close == std::string_view::npos) break;
        // Link text cannot cross a line break, so a "[" between pos and this break cannot match
        // either.
        if (s[close] == '\n') {
            pos = close + 1;
            continue;
        }
        if (close + 1 < s.size() && s[close + 1] == '(') {
            std::size_t tstart = close + 2, tend;
            if (stop_from != std::string_view::npos && tstart >= stop_from && tstart <= stop_at) {
                tend = stop_at;
            } else {
                tend = s.find_first_of(")\n", tstart);
                stop_from = tstart;
                stop_at = tend == std::string_view::npos ? s.size() : tend;
                tend = stop_at;
            }
            if (tend < s.size() && s[tend] == ')' && tend > tstart) {
                // pos > from keeps the look back from reaching before the string or into the
                // previous match.
                bool image = pos > from && s[pos - 1] == '!';
                std::size_t begin = image ? pos - 1 : pos;
                out.push_back(MdLink{begin, tend + 1, image, s.substr(pos + 1, close - pos - 1),
                                     s.substr(tstart, tend - tstart)});
                pos = from = tend + 1;
                continue;
            }
        }
        // Another "[" before close would meet the same "]" and fail in the same way, so it need
        // not be tried.
        pos = close + 1;
    }
    return out;
}

struct WikiLink {
    bool embed;
    std::string_view inner;
};

// Finds "[[inner]]" where inner is not empty and has no brackets or line breaks. inner is returned
// raw, with a "|label" still in it.
std::vector<WikiLink> wiki_links(std::string_view s) {
    std::vector<WikiLink> out;
    std::size_t pos = 0, from = 0;
    while ((pos = s.find("[[", pos)) != std::string_view::npos) {
        std::size_t q = s.find_first_of("[]\n", pos + 2);
        if (q == std::string_view::npos) break;
        if (q > pos + 2 && s[q] == ']' && q + 1 < s.size() && s[q + 1] == ']') {
            bool embed = pos > from && s[pos - 1] == '!';
            out.push_back(WikiLink{embed, s.substr(pos + 2, q - pos - 2)});
            pos = from = q + 2;
            continue;
        }
        // In "[[[a]]" the first try stops at the third bracket with nothing read, so the scan
        // moves on by one and then matches "[[a]]". Otherwise it can continue at q, since no
        // bracket lies before that.
        pos = q == pos + 2 ? pos + 1 : q;
    }
    return out;
}

// Replaces code by a space, so that link-like text inside it is not counted. Fenced blocks go
// first, because the pass for single backticks would pair up the marks of a fence. The result
// serves the checks; the stored content keeps its code.
std::string mask_code(std::string_view content) {
    bool lf = !content.empty() && content.back() == '\n';
    std::string_view body = lf ? content.substr(0, content.size() - 1) : content;
    std::string fenced;
    std::size_t pos = 0;
    for (;;) {
        auto open = body.find("```", pos);
        if (open == std::string_view::npos) break;
        fenced.append(body.substr(pos, open - pos)).push_back(' ');
        auto close = body.find("```", open + 3);
        // A fence that is not closed hides the rest of the text, apart from the final line break
        // kept aside in lf.
        pos = close == std::string_view::npos ? body.size() : close + 3;
    }
    fenced.append(body.substr(pos));
    if (lf) fenced.push_back('\n');
    std::string out;
    pos = 0;
    for (;;) {
        auto open = fenced.find('`', pos);
        if (open == std::string::npos) break;
        auto close = fenced.find_first_of("`\n", open + 1);
        // An inline span has to close on its own line; a lone backtick is copied like other text.
        if (close != std::string::npos && fenced[close] == '`') {
            out.append(fenced, pos, open - pos).push_back(' ');
            pos = close + 1;
        } else {
            out.append(fenced, pos, open + 1 - pos);
            pos = open + 1;
        }
    }
    out.append(fenced, pos);
    return out;
}

using PathIndex = std::unordered_map<std::string, std::size_t>;
using WrittenMap = std::unordered_map<std::size_t, std::int64_t>;

// Goes from path to draft index and from there to note id. None when the path is not in the index,
// or when this run wrote no note for that draft, as after a skip or a failure.
std::optional<std::int64_t> linked_note(std::string_view src, std::string_view target, const PathIndex& index,
                                        const WrittenMap& written) {
    auto it = index.find(resolve_link_path(src, target));
    if (it == index.end()) return std::nullopt;
    auto w = written.find(it->second);
    if (w == written.end()) return std::nullopt;
    return w->second;
}

std::pair<std::string, std::int64_t> rewrite_note_links(const std::string& content, const std::string& src,
                                                        const PathIndex& index, const WrittenMap& written) {
    if (content.empty() || src.empty() || index.empty()) return {content, 0};
    std::string out;
    std::int64_t count = 0;
    std::size_t pos = 0;
    for (const auto& link : markdown_links(content)) {
        if (link.image) continue;
        std::string target = normalize_link_target(link.target);
        if (!is_local_target(target) || !is_markdown_target(target)) continue;
        auto id = linked_note(src, target, index, written);
        if (!id) continue;
        out.append(content, pos, link.begin - pos);
        out += "[" + std::string(link.text) + "](note://" + std::to_string(*id) + ")";
        pos = link.end;
        ++count;
    }
    if (count == 0) return {content, 0};
    out.append(content, pos);
    return {out, count};
}

ImportValue check_note_links(const std::string& content, const std::string& src, const PathIndex& index,
                             const WrittenMap& written, const std::unordered_set<std::string>& titles,
                             const std::unordered_set<std::int64_t>& ids, std::int64_t rewritten) {
    std::string masked = mask_code(content);
    std::int64_t resolved = 0, broken = 0;
    std::vector<std::string> broken_list, assets;
    std::unordered_set<std::string> seen;
    for (const auto& w : wiki_links(masked)) {
        // The part before a bar is the target: "[[Plan|see here]]" names "Plan". Without a bar,
        // find gives npos and substr takes the whole text.
        std::string target(trim_import(w.inner.substr(0, w.inner.find('|'))));
        // A wiki target repeated within the note counts once; Markdown links below count at each
        // occurrence.
        if (target.empty() || !seen.insert(target).second) continue;
        std::string title(trim_import(remove_suffix_ci(target, {".md", ".markdown"})));
        std::string lt = lower_unicode(title);
        bool md = lt.ends_with(".md") || lt.ends_with(".markdown");
        if (!w.embed) {
            if (titles.contains(title)) ++resolved;
            else ++broken, broken_list.push_back(target);
        } else if (is_local_target(title)) {
            if (!md) {
                assets.push_back(target);
            } else {
                auto dot = title.rfind('.');
                if (titles.contains(title.substr(dot + 1))) ++resolved;
                else ++broken, broken_list.push_back(target);
            }
        }
    }
    for (const auto& link : markdown_links(masked)) {
        std::string target = normalize_link_target(link.target);
        if (!is_local_target(target)) continue;
        if (!link.image && is_markdown_target(target)) {
            if (!src.empty() && linked_note(src, target, index, written)) {
                ++resolved;
            } else {
                ++broken;
                if (broken_list.size() < 6) broken_list.push_back(target);
            }
        } else {
            assets.push_back(target);
        }
    }
    // A set, so an id linked several times counts once.
    std::set<std::int64_t> refs;
    for (std::size_t pos = 0; (pos = masked.find("note://", pos)) != std::string::npos;) {
        pos += 7;
        std::size_t i = pos;
        std::string digits;
        // Reads whole code points, since a digit of another script takes several bytes before it
        // is turned into an ASCII one. The first character that is no digit ends the number.
        while (i < masked.size()) {
            std::size_t j = i;
            char32_t cp = next_cp(masked, j);
            std::string one = normalize_unicode_digits(masked.substr(i, j - i));
            if (one.size() != 1 || one[0] < '0' || one[0] > '9') break;
            digits += one;
            i = j;
            (void)cp;
        }
        if (digits.empty()) continue;
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // A number too large for 64 bits makes from_chars report an error; such a link enters
        // neither count.
        if (ec == std::errc() && p == digits.data() + digits.size()) refs.insert(v);
    }
    for (auto id : refs) {
        if (ids.contains(id)) ++resolved;
        else {
            ++broken;
            if (broken_list.size() < 6) broken_list.push_back("note://" + std::to_string(id));
        }
    }
    std::vector<std::string> samples(assets.begin(), assets.begin() + std::min<std::size_t>(assets.size(), 5));
    ImportValue v = ImportValue::object();
    v.append("resolved", resolved).append("broken", broken).append("broken_list", str_list(broken_list));
    v.append("assets", static_cast<std::int64_t>(assets.size())).append("asset_samples", str_list(samples));
    v.append("rewritten", rewritten);
    return v;
}

// ---- items and the summary ----

struct ItemSummary {
    // Empty for skipped and failed items, since links are checked just for notes that were
    // written.
    std::optional<ImportValue> checks;
    std::string action, src, title;
    std::optional<std::string> error;
    bool truncated = false;
    // Set for created notes. Other items have none and count neither as kept nor as lost.
    std::optional<bool> time_preserved;
};

// What an item is and where it went: as the run holds it and as its row
// stores it.
struct ItemTarget {
    std::string src, title;
    std::optional<std::string> final_title;
    std::optional<std::int64_t> note_id;
    std::string path;
    std::optional<std::string> category_path;
    std::string action;
};
PAGELARK_RECORD(ItemTarget, src, title, final_title, note_id, path, category_path, action)

struct ApplyItem : ItemTarget {
    // Index in the list of drafts. It ties the item to its draft, to the maps of this run and,
    // across retries, to its stored row.
    std::size_t ix = 0;
    std::optional<bool> time_preserved;
    bool truncated = false;
    std::optional<ImportValue> checks;
    std::optional<std::string> error;
    std::optional<std::int64_t> rewritten;
};

// Cuts to the same lengths as the stored row, so an item reads the same now as when a later retry
// loads it through ledger_row_to_summary.
ItemSummary item_to_summary(const ApplyItem& it) {
    return ItemSummary{it.checks, it.action, std::string(first_chars(it.src, 255)), std::string(first_chars(it.title, 200)),
                       cut_opt(it.error, 255), it.truncated, it.time_preserved};
}

// Flags are numbers here and checks is JSON text; ledger_row_to_summary and import_report convert
// them. NULL in time_preserved has to stay apart from 0, which says that the time was lost.
struct ItemRow : ItemTarget {
    std::int64_t id = 0, batch_id = 0, ix = 0;
    std::optional<std::int64_t> time_preserved;
    std::int64_t truncated = 0;
    std::optional<std::string> checks, error;
};
PAGELARK_DERIVED_RECORD(ItemRow, ItemTarget, id, batch_id, ix, time_preserved, truncated, checks, error)

// A stored JSON text, or none when it is NULL, empty or not JSON.
std::optional<ImportValue> json_column(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto parsed = parse_py_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed.value);
}

ItemSummary ledger_row_to_summary(const ItemRow& r) {
    std::optional<bool> tp;
    if (r.time_preserved) tp = *r.time_preserved != 0;
    return ItemSummary{json_column(r.checks), r.action, r.src, r.title, r.error, r.truncated != 0, tp};
}

struct Counts {
    std::int64_t created = 0, updated = 0, skipped = 0, failed = 0, truncated = 0;
};

// Adds to c, so the caller has to pass it zeroed. An action other than the three named counts as
// failed. Two written notes, one with 2 broken links and one with 1 asset, give links_broken 2,
// rel_assets 1 and notes_with_issues 2.
ImportValue summarize_import_checks(const std::vector<ItemSummary>& items, Counts& c) {
    std::int64_t kept = 0, lost = 0, res = 0, brk = 0, rew = 0, assets = 0, issues = 0;
    for (const auto& s : items) {
        if (s.action == "created") ++c.created;
        else if (s.action == "updated") ++c.updated;
        else if (s.action == "skipped") ++c.skipped;
        else ++c.failed;
        if (s.time_preserved) ++(*s.time_preserved ? kept : lost);
        if (s.truncated) ++c.truncated;
        if (s.checks && s.checks->is_obj()) {
            auto b = import_value_as_i64(s.checks->find("broken"));
            auto a = import_value_as_i64(s.checks->find("assets"));
            res += import_value_as_i64(s.checks->find("resolved"));
            brk += b;
            rew += import_value_as_i64(s.checks->find("rewritten"));
            assets += a;
            if (s.action != "failed" && (b != 0 || a != 0)) ++issues;
        }
    }
    ImportValue v = ImportValue::object();
    v.append("time_kept", kept).append("time_lost", lost).append("links_resolved", res).append("links_broken", brk);
    v.append("links_rewritten", rew).append("rel_assets", assets).append("notes_with_issues", issues);
    return v;
}

struct Folder {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent;
};

Task<std::vector<Folder>> load_folder_rows(db::Executor& tx, CallerId caller) {
    auto rows = co_await tx.fetch_all<std::tuple<std::int64_t, std::string, std::optional<std::int64_t>>>(
        "SELECT id, name, parent_id FROM categories WHERE user_id = ?", caller);
    std::vector<Folder> out;
    for (auto& [id, name, parent] : rows) out.push_back(Folder{id, std::move(name), parent});
    co_return out;
}

// Climbs from the folder to its root and joins the names in reverse: "b" under "a" gives "a/b".
// seen ends the climb when parents form a loop, and a parent missing from the map ends it with the
// names found so far.
std::string category_path_of(const std::unordered_map<std::int64_t, Folder>& map, std::int64_t id) {
    std::vector<std::string> names;
    std::unordered_set<std::int64_t> seen;
    std::optional<std::int64_t> cur = id;
    while (cur && !seen.contains(*cur)) {
        auto it = map.find(*cur);
        if (it == map.end()) break;
        seen.insert(*cur);
        names.push_back(it->second.name);
        cur = it->second.parent;
    }
    std::string out;
    for (auto i = names.rbegin(); i != names.rend(); ++i) out += (out.empty() ? "" : "/") + *i;
    return out;
}

// A document that is not an object, or a field that is not present, gives an empty text.
std::string meta_text_field(const ImportValue& doc, std::string_view key) {
    const ImportValue* v = doc.is_obj() ? doc.find(key) : nullptr;
    return import_value_present(v) ? import_value_to_py_str(*v) : std::string();
}

// The wall time a created/updated text names, or none.
std::optional<db::DateTime> draft_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = parse_import_time(*text);
    if (!t) return std::nullopt;
    return db::DateTime{t->year, static_cast<int>(t->month), static_cast<int>(t->day), static_cast<int>(t->hour),
                        static_cast<int>(t->minute), static_cast<int>(t->second), 0};
}

// The caller's live notes that the drafts' titles name, the latest of each title.
Task<std::unordered_map<std::string, std::int64_t>> live_notes_by_title(db::Executor& db, CallerId caller,
                                                                         const std::vector<ImportDraft>& drafts) {
    // The set binds a repeated title once. apply_staged_import refuses an empty list of drafts, so
    // the IN list gets at least one title from it.
    std::set<std::string> titles;
    for (const auto& d : drafts) titles.insert(d.title);
    db::Params params{caller};
    for (const auto& t : titles) params.emplace_back(t);
    auto rows = co_await db.fetch_all<std::tuple<std::int64_t, std::string>>(
        "SELECT id, title FROM notes WHERE user_id = ? AND deleted_at IS NULL AND title IN (" +
            db::placeholders(titles.size()) + ") ORDER BY updated_at DESC, id DESC",
        std::move(params));
    std::unordered_map<std::string, std::int64_t> out;
    // Rows come latest first and emplace leaves an existing key alone, which is how the latest
    // note of a title wins.
    for (auto& [id, title] : rows) out.emplace(std::move(title), id);
    co_return out;
}

// Stores the note's word count and adds the difference to the caller's figure for the day. With
// 120 words stored and 100 now, diff is -20: a day at 15 goes to 0 through GREATEST, and a day
// without a row starts at 0 through std::max.
Task<void> record_import_word_count(Process& state, db::Executor& tx, CallerId caller, NoteId note,
                                    const std::string& content) {
    auto words = count_words(content);
    auto stored = co_await tx.fetch_optional<std::int64_t>(
        "SELECT words FROM note_word_counts WHERE note_id = ? LIMIT 1", note);
    std::int64_t diff = stored ? words - *stored : words;
    if (stored) {
        // An unchanged count leaves the day's row alone, its updated_at included.
        if (*stored == words) co_return;
        co_await tx.execute("UPDATE note_word_counts SET words = ? WHERE note_id = ?", words, note);
    } else {
        // A note without words gets no row. If it gains words later, the missing row counts as 0
        // and diff is the full count.
        if (words <= 0) co_return;
        co_await tx.execute("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (?, ?, ?)", note,
                            caller, words);
    }
    std::string day = today_cst_string(state.clock);
    auto row = co_await tx.fetch_optional<std::int64_t>(
        "SELECT words FROM writing_daily WHERE user_id = ? AND day = ? LIMIT 1", caller, day);
    if (row)
        co_await tx.execute(
            "UPDATE writing_daily SET words = GREATEST(0, words + ?), updated_at = NOW() WHERE user_id = ? AND day = ?",
            diff, caller, day);
    else
        co_await tx.execute("INSERT INTO writing_daily (user_id, day, words, updated_at) VALUES (?, ?, ?, NOW())",
                            caller, day, std::max<std::int64_t>(diff, 0));
}

constexpr std::string_view kBatchColumns =
    "id, user_id, source, filename, root_category, strategy, total, created_count, updated_count, skipped_count, "
    "failed_count, cats_created, truncated, status, warnings, token, summary, created_at, finished_at";
// Follows the order of ItemRow's fields, those of ItemTarget first; change both together.
constexpr std::string_view kItemColumns =
    "src, title, final_title, note_id, path, category_path, action, id, batch_id, ix, time_preserved, truncated, "
    "checks, error";

Task<std::vector<ItemRow>> load_import_batch_items(db::Executor& db, ImportBatchId batch) {
    co_return co_await db.fetch_all<ItemRow>(
        "SELECT " + std::string(kItemColumns) + " FROM import_batch_items WHERE batch_id = ? ORDER BY ix", batch);
}

}  // namespace

ImportBatchRow ImportBatchRow::from_row(const db::Row& r) {
    // A NULL date and one with year 0 both come out as none.
    auto when = [&](const char* col) -> std::optional<std::string> {
        auto t = r.get<std::optional<db::DateTime>>(col);
        if (!t || t->year == 0) return std::nullopt;
        return t->to_string();
    };
    return ImportBatchRow{r.get<std::int64_t>("id"), r.get<std::int64_t>("user_id"), r.get<std::string>("source"),
                          r.get<std::string>("filename"), r.get<std::string>("root_category"),
                          r.get<std::string>("strategy"), r.get<std::int64_t>("total"),
                          r.get<std::int64_t>("created_count"), r.get<std::int64_t>("updated_count"),
                          r.get<std::int64_t>("skipped_count"), r.get<std::int64_t>("failed_count"),
                          r.get<std::int64_t>("cats_created"), r.get<std::int64_t>("truncated"),
                          r.get<std::string>("status"), r.get<std::optional<std::string>>("warnings"),
                          r.get<std::string>("token"), r.get<std::optional<std::string>>("summary"), when("created_at")};
}

Task<std::optional<ImportBatchRow>> load_import_batch(db::Executor& db, ImportBatchId batch) {
    co_return co_await db.fetch_optional<ImportBatchRow>(
        "SELECT " + std::string(kBatchColumns) + " FROM import_batches WHERE id = ?", batch);
}

// Works inside the caller's transaction. Returns none when an overwrite would touch a note outside
// locked_first, which must be sorted; until then it has just read, so the caller can look up again
// and start over. A database or application error while a draft is stored is recorded on that
// draft, whereas errors elsewhere are thrown and end the whole import. drafts is changed in place
// and receives statuses, note ids and rewritten content.
Task<std::optional<ApplyOutcome>> apply_import_batch(Process& state, db::Transaction& tx, CallerId caller,
                                                     const ImportValue& staged, const std::string& token,
                                                     const std::string& strategy_in, std::vector<ImportDraft>& drafts,
                                                     std::optional<ImportBatchId> retry_batch,
                                                     const std::vector<NoteId>& locked_first) {
    std::string strategy = strategy_in;
    std::optional<ImportBatchRow> batch;
    std::vector<std::size_t> todo;
    if (retry_batch) {
        batch = co_await load_import_batch(tx, *retry_batch);
        if (!batch || batch->user_id != caller.value) throw bad_request("导入批次不存在");
        // The token ties the batch to the staged drafts. Item rows are matched by draft index,
        // which would mean nothing against another upload.
        if (batch->token != token) throw bad_request("导入批次与预览内容不匹配，请重新上传解析");
        // A retry takes the drafts whose last attempt failed and leaves the others with their
        // notes. It runs with the batch's own strategy, whatever was passed in.
        for (std::size_t i = 0; i < drafts.size(); ++i)
            if (drafts[i].status == std::optional<std::string>("failed")) todo.push_back(i);
        if (todo.empty()) throw bad_request("没有可重试的失败文件");
        strategy = batch->strategy;
    } else {
        for (std::size_t i = 0; i < drafts.size(); ++i) todo.push_back(i);
    }
    db::DateTime now = db::DateTime::from_local(now_cst_secs(state.clock));

    std::unordered_map<std::string, std::int64_t> existing = co_await live_notes_by_title(tx, caller, drafts);
    // taken holds the titles in use and existing the note behind each. The two change together, so
    // existing.at finds a note for a taken title during an overwrite.
    std::unordered_set<std::string> taken;
    for (const auto& [title, id] : existing) taken.insert(title);
    // Notes stored before this import are written like any note (see write_notes).
    if (strategy == "overwrite") {
        // Their links are changed by their keys from a plain read, which sees
        // them as they are only when they were locked before the transaction's
        // first read: one found only now goes back to the look-up.
        for (const auto& [title, id] : existing)
            if (!std::binary_search(locked_first.begin(), locked_first.end(), NoteId{id})) co_return std::nullopt;
        std::vector<NoteId> stored;
        for (const auto& [title, id] : existing) stored.push_back(NoteId{id});
        auto locked = co_await lock_notes_for_write(state, tx, std::move(stored));
        // A note renamed or trashed by a write queued ahead is no longer the one its title named.
        std::erase_if(existing, [&](const auto& entry) {
            const db::NoteRow* row = locked.find(NoteId{entry.second});
            if (row && !row->deleted_at && row->title == entry.first) return false;
            // With its title free again, the draft becomes a new note instead of an update.
            taken.erase(entry.first);
            return true;
        });
    }
    std::unordered_map<std::string, Folder> folders;
    // Keyed by name alone, so a path element uses a folder of that name wherever it sits in the
    // tree. The real path is therefore read back from the rows later.
    for (auto& f : co_await load_folder_rows(tx, caller)) folders[f.name] = f;
    std::int64_t cats_created = 0;
    PathIndex index;
    for (std::size_t i = 0; i < drafts.size(); ++i)
        if (drafts[i].src.find('/') != std::string::npos) index[normalize_import_path(drafts[i].src)] = i;

    ApplyOutcome out;
    std::vector<ApplyItem> items;
    // Draft index with note id, and draft index with folder id, for the drafts that came through.
    std::vector<std::pair<std::size_t, std::int64_t>> written, placed;
    auto add_title = [](std::vector<std::string>& list, const std::string& t) {
        // The title lists stop at 500 entries; the counts are taken from the summaries and go on.
        if (list.size() < 500) list.push_back(t);
    };

    for (std::size_t ix : todo) {
        ImportDraft& d = drafts[ix];
        std::string path_text;
        for (std::size_t k = 0; k < d.path.size(); ++k) path_text += (k ? "/" : "") + d.path[k];
        std::optional<std::string> props;
        if (d.props && import_value_present(&*d.props)) props = import_value_to_json_text(*d.props);
        // Titles stored earlier in this loop count too. Take two drafts named "a" and no such note
        // before: skip passes over the second, copy stores it as "a (2)", and overwrite writes it
        // into the note the first one made.
        bool is_taken = taken.contains(d.title);
        ApplyItem item;
        item.ix = ix;
        item.src = d.src;
        item.title = d.title;
        item.path = path_text;
        item.truncated = d.truncated;
        if (strategy == "skip" && is_taken) {
            d.status = "ok";
            d.action = "skipped";
            add_title(out.skipped_titles, d.title);
            item.action = "skipped";
            items.push_back(std::move(item));
            continue;
        }
        // Lets one draft fail alone: rolling back to this point undoes its statements while the
        // notes before it stay in the transaction.
        co_await tx.execute("SAVEPOINT import_item");
        std::string category = d.path.empty() ? "默认分类" : d.path.front();
        std::vector<std::string> made_here;
        std::optional<std::int64_t> folder_id;
        std::string action, final_title;
        std::int64_t note_id = 0;
        std::optional<std::string> failure;
        // Returns the id of the path's last folder, or none for an empty path, and creates missing
        // folders on the way. For "a/b" with "a" stored as 5, "b" is inserted under parent 5 and
        // its new id returned. made_here notes what was created, so that a rollback can be
        // followed in memory.
        auto ensure_folders = [&]() -> Task<std::optional<std::int64_t>> {
            std::optional<std::int64_t> parent;
            for (const auto& name : d.path) {
                if (auto it = folders.find(name); it != folders.end()) {
                    parent = it->second.id;
                    continue;
                }
                auto r = co_await tx.execute(
                    "INSERT INTO categories (user_id, name, color, parent_id, is_pinned, kind, created_at) VALUES "
                    "(?, ?, '#6c757d', ?, 0, 'folder', NOW())",
                    caller, name, parent);
                auto id = static_cast<std::int64_t>(r.last_insert_id);
                folders[name] = Folder{id, name, parent};
                made_here.push_back(name);
                ++cats_created;
                parent = id;
            }
            co_return parent;
        };
        try {
            if (strategy == "overwrite" && is_taken) {
                note_id = existing.at(d.title);
                co_await tx.execute(
                    "UPDATE notes SET content = ?, tags = ?, properties = ?, updated_at = NOW(), category = ? "
                    "WHERE id = ?",
                    d.content, d.tags, props, category, note_id);
                folder_id = co_await ensure_folders();
                std::vector<std::int64_t> folder_ids;
                if (folder_id) folder_ids.push_back(*folder_id);
                const std::vector<NoteId> one{NoteId{note_id}};
                co_await link_notes_to_categories(tx, one, folder_ids);
                co_await record_import_word_count(state, tx, caller, NoteId{note_id}, d.content);
                action = "updated";
                final_title = d.title;
            } else {
                // A taken title gets here just with copy: skip has passed over it above, and
                // overwrite uses the other branch.
                final_title = is_taken ? unique_title(d.title, taken) : d.title;
                folder_id = co_await ensure_folders();
                // A time the file names is kept, or the import's (the note is
                // then marked for sync).
                NoteInsert made;
                made.title = final_title;
                made.content = d.content;
                made.category = category;
                made.tags = d.tags;
                made.properties = props;
                made.created_at = draft_time(d.created).value_or(now);
                made.updated_at = draft_time(d.updated).value_or(now);
                note_id = (co_await insert_note(state, tx, made)).value;
                if (folder_id)
                    co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", note_id,
                                        *folder_id);
                co_await record_import_word_count(state, tx, caller, NoteId{note_id}, d.content);
                // Done after the last database call, so a draft that is rolled back does not leave
                // its title behind as taken.
                taken.insert(final_title);
                existing[final_title] = note_id;
                action = "created";
            }
        } catch (const db::DbError& e) {
            // co_await is not allowed inside a handler, so the text is kept and the rollback
            // follows below. Exceptions of other types are not caught here and end the import.
            failure = format_item_db_error(e);
        } catch (const AppError& e) {
            failure = format_item_db_error(e);
        }
        if (failure) {
            co_await tx.execute("ROLLBACK TO SAVEPOINT import_item");
            co_await tx.execute("RELEASE SAVEPOINT import_item");
            // The rollback also removed the folders this draft had created. Left in the map, they
            // would give later drafts ids that no longer exist.
            for (const auto& name : made_here) folders.erase(name);
            cats_created -= static_cast<std::int64_t>(made_here.size());
            std::string text(first_chars(*failure, 200));
            if (text.empty()) text = "AppError";
            // A retry selects by this status once the drafts are staged again.
            d.status = "failed";
            d.error = text;
            item.action = "failed";
            item.error = text;
            items.push_back(std::move(item));
            continue;
        }
        co_await tx.execute("RELEASE SAVEPOINT import_item");
        if (action == "created") {
            // The same parse decided in draft_time whether created_at came from the file or from
            // the clock, so the flag agrees with what was stored.
            bool kept = d.created && parse_import_time(*d.created).has_value();
            d.time_preserved = kept ? 1 : 0;
            item.time_preserved = kept;
            add_title(out.created_titles, final_title);
        } else {
            add_title(out.updated_titles, final_title);
        }
        d.status = "ok";
        d.action = action;
        d.final_title = final_title;
        d.note_id = note_id;
        if (folder_id) placed.emplace_back(ix, *folder_id);
        written.emplace_back(ix, note_id);
        item.note_id = note_id;
        item.action = action;
        item.final_title = final_title;
        items.push_back(std::move(item));
    }

    // written and placed get their entries in the same pass that adds the item, so a missing one
    // means that this rule was broken.
    auto item_of = [&](std::size_t ix) -> ApplyItem& {
        for (auto& it : items)
            if (it.ix == ix) return it;
        throw internal_error("import: item missing");
    };
    WrittenMap written_map(written.begin(), written.end());
    // A second pass, because a draft may link to one further down the list: when draft 0 was
    // stored, the note id of draft 3 did not exist yet.
    for (auto [ix, note_id] : written) {
        auto [content, count] = rewrite_note_links(drafts[ix].content, drafts[ix].src, index, written_map);
        if (count > 0) {
            std::string cut(first_chars(content, kDraftContentChars));
            co_await tx.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?", cut, note_id);
            drafts[ix].content = std::move(cut);
            item_of(ix).rewritten = count;
        }
    }
    {
        std::unordered_map<std::int64_t, Folder> by_id;
        // Read again, so that folders created in this run are found as well.
        for (auto& f : co_await load_folder_rows(tx, caller)) by_id[f.id] = f;
        for (auto [ix, folder] : placed) item_of(ix).category_path = category_path_of(by_id, folder);
    }
    {
        // Read after the writes, so that links to notes of this import and to older notes are
        // judged alike.
        auto rows = co_await tx.fetch_all<std::tuple<std::int64_t, std::string>>(
            "SELECT id, title FROM notes WHERE user_id = ? AND deleted_at IS NULL", caller);
        std::unordered_set<std::string> titles;
        std::unordered_set<std::int64_t> ids;
        for (auto& [id, title] : rows) ids.insert(id), titles.insert(std::move(title));
        for (auto [ix, note_id] : written) {
            (void)note_id;
            auto& it = item_of(ix);
            it.checks = check_note_links(drafts[ix].content, drafts[ix].src, index, written_map, titles, ids,
                                         it.rewritten.value_or(0));
        }
    }

    std::vector<ItemSummary> summaries;
    std::vector<ItemRow> earlier;
    // The counts of a retry cover the whole batch: a retried item's row is replaced by its new
    // outcome, and the other rows count as stored. With 8 drafts created and 2 failed, a retry
    // that stores one of them gives created 9 and failed 1, and the status stays "partial".
    if (batch) {
        earlier = co_await load_import_batch_items(tx, ImportBatchId{batch->id});
        std::vector<std::pair<std::int64_t, ItemSummary>> keyed;
        for (const auto& r : earlier) keyed.emplace_back(r.id, ledger_row_to_summary(r));
        // The rows were loaded by ix; the summaries follow the row ids instead, with items that
        // have no row yet at the end.
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<ItemSummary> added;
        for (const auto& it : items) {
            bool replaced = false;
            for (std::size_t k = 0; k < earlier.size(); ++k)
                if (earlier[k].ix == static_cast<std::int64_t>(it.ix)) {
                    for (auto& [id, s] : keyed)
                        if (id == earlier[k].id) s = item_to_summary(it);
                    replaced = true;
                }
            if (!replaced) added.push_back(item_to_summary(it));
        }
        for (auto& [id, s] : keyed) summaries.push_back(std::move(s));
        for (auto& s : added) summaries.push_back(std::move(s));
    } else {
        for (const auto& it : items) summaries.push_back(item_to_summary(it));
    }
    Counts counts;
    ImportValue summary = summarize_import_checks(summaries, counts);
    std::string status = counts.failed > 0 ? "partial" : "completed";
    db::DateTime finished = db::DateTime::from_local(now_cst_secs(state.clock));
    std::string summary_text = import_value_to_json_text(summary);
    auto total = static_cast<std::int64_t>(drafts.size());
    std::int64_t batch_id = 0;
    if (batch) {
        batch_id = batch->id;
        // The item counts replace the stored ones, as they already cover earlier runs. Created
        // folders do not appear in the items, so their number is added to the stored one.
        co_await tx.execute(
            "UPDATE import_batches SET total = ?, created_count = ?, updated_count = ?, skipped_count = ?, "
            "failed_count = ?, cats_created = ?, truncated = ?, status = ?, summary = ?, finished_at = ? WHERE id = ?",
            total, counts.created, counts.updated, counts.skipped, counts.failed, cats_created + batch->cats_created,
            counts.truncated, status, summary_text, finished, batch_id);
    } else {
        const ImportValue* warnings = staged.is_obj() ? staged.find("warnings") : nullptr;
        std::string warnings_text = import_value_present(warnings) ? import_value_to_json_text(*warnings) : "[]";
        auto r = co_await tx.execute(
            "INSERT INTO import_batches (user_id, source, filename, root_category, strategy, total, created_count, "
            "updated_count, skipped_count, failed_count, cats_created, truncated, status, warnings, token, summary, "
            "created_at, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), ?)",
            caller, meta_text_field(staged, "source"), meta_text_field(staged, "filename"),
            meta_text_field(staged, "root"), strategy, total, counts.created, counts.updated, counts.skipped,
            counts.failed, cats_created, counts.truncated, status, warnings_text, std::string(first_chars(token, 64)),
            summary_text, finished);
        batch_id = static_cast<std::int64_t>(r.last_insert_id);
    }
    for (const auto& it : items) {
        auto checks = it.checks ? std::optional<std::string>(import_value_to_json_text(*it.checks)) : std::nullopt;
        std::optional<std::int64_t> tp;
        if (it.time_preserved) tp = *it.time_preserved ? 1 : 0;
        // A retried item updates its row from the earlier run, so the batch does not get a second
        // row for the same draft.
        std::optional<std::int64_t> earlier_id;
        for (const auto& r : earlier)
            if (r.ix == static_cast<std::int64_t>(it.ix)) earlier_id = r.id;
        // In the column order that both statements share from src to error. The update adds the
        // row id behind it, the insert puts batch and index in front.
        db::Params values{std::string(first_chars(it.src, 255)), std::string(first_chars(it.title, 200)),
                          cut_opt(it.final_title, 200), it.note_id, std::string(first_chars(it.path, 255)),
                          cut_opt(it.category_path, 255), it.action, tp, it.truncated ? 1 : 0, checks,
                          cut_opt(it.error, 255)};
        if (earlier_id) {
            co_await tx.execute(
                "UPDATE import_batch_items SET src = ?, title = ?, final_title = ?, note_id = ?, path = ?, "
                "category_path = ?, action = ?, time_preserved = ?, truncated = ?, checks = ?, error = ? WHERE id = ?",
                std::move(values), *earlier_id);
        } else {
            co_await tx.execute(
                "INSERT INTO import_batch_items (batch_id, ix, src, title, final_title, note_id, path, category_path, "
                "action, time_preserved, truncated, checks, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                batch_id, static_cast<std::int64_t>(it.ix), std::move(values));
        }
    }
    if (todo.size() == drafts.size()) {
        // MySQL takes OFFSET just together with a LIMIT, hence the largest 64-bit number. With 22
        // batches, the ids of the two oldest come back.
        auto old = co_await tx.fetch_all<std::int64_t>(
            "SELECT id FROM import_batches WHERE user_id = ? ORDER BY id DESC LIMIT 18446744073709551615 OFFSET 20",
            caller);
        if (!old.empty()) {
            db::Params ids;
            for (auto id : old) ids.emplace_back(id);
            co_await tx.execute("DELETE FROM import_batch_items WHERE batch_id IN (" + db::placeholders(old.size()) + ")", ids);
            co_await tx.execute("DELETE FROM import_batches WHERE id IN (" + db::placeholders(old.size()) + ")", ids);
        }
    }
    out.source = finite_only(staged.is_obj() && staged.find("source") ? *staged.find("source") : ImportValue());
    out.summary = finite_only(std::move(summary));
    out.created = counts.created;
    out.updated = counts.updated;
    out.skipped = counts.skipped;
    out.failed = counts.failed;
    out.truncated = counts.truncated;
    out.categories_created = cats_created + (batch ? batch->cats_created : 0);
    out.batch_id = batch_id;
    out.strategy = strategy;
    for (const auto& s : summaries) {
        if (s.action != "failed") continue;
        // The list stops at 500 entries, while out.failed keeps the full count.
        if (out.failed_items.size() >= 500) break;
        out.failed_items.push_back(ApplyOutcome::Failed{s.src, s.title, s.error});
    }
    // apply_staged_import takes this back when the drafts cannot be staged again.
    out.retriable = out.failed > 0;
    co_return out;
}

namespace {

double now_secs(const Process& s) {
    return std::max(0.0, std::chrono::duration<double>(s.clock.now_utc().time_since_epoch()).count());
}

}  // namespace

// Keeps the token's turn until it returns, so that loading, writing and staging again do not mix
// with another run on the same token. The staged drafts are replaced or deleted after write_notes
// has come back; if that throws, they stay as they were and can be applied again.
Task<ApplyOutcome> apply_staged_import(AppState& state, std::optional<ImportBatchId> retry_batch, std::string token,
                                       std::string strategy, CallerId caller, const Event* gone) {
    if (strategy != "skip" && strategy != "copy" && strategy != "overwrite") throw bad_request("未知冲突策略");
    // One apply or retry per token at a time: the second sees what the first left.
    auto& imports = *state.imports;
    auto hold = co_await imports.tokens.acquire_for(state.runtime, token, imports.turn_wait, 1, gone);
    if (!hold) refuse_wait(gone, "an import apply", kImportsBusy, kImportsRetrySeconds);

    const auto data_dir = state.config.paths->data_dir;
    double now = now_secs(state);
    auto load = [data_dir, token, now] { return load_staged_import(data_dir, token, now); };
    std::optional<ImportValue> staged = co_await state.runtime.blocking(std::move(load));
    if (!staged) throw bad_request("导入预览已过期或不存在，请重新上传解析");
    std::vector<ImportDraft> drafts;
    if (const ImportValue* list = staged->is_obj() ? staged->find("drafts") : nullptr; list && list->is_arr())
        for (const auto& v : list->as_arr()) drafts.push_back(import_draft_from_value(v));
    if (drafts.empty()) throw bad_request("暂存的导入内容为空，请重新上传解析");

    // The notes an overwrite writes are found before the write, which locks
    // them before its first read.
    std::string wanted = strategy;
    if (retry_batch)
        if (auto b = co_await load_import_batch(state.pool, *retry_batch); b && b->user_id == caller.value)
            wanted = b->strategy;
    // The drafts take the outcome of the attempt that commits.
    std::optional<ApplyOutcome> outcome;
    std::vector<ImportDraft> applied;
    // Goes round again when apply_import_batch returned none: a title then named a note that had
    // not been locked, and the new look-up takes it in.
    while (!outcome) {
        std::vector<NoteId> stored;
        if (wanted == "overwrite")
            for (const auto& [title, id] : co_await live_notes_by_title(state.pool, caller, drafts))
                stored.push_back(NoteId{id});
        // apply_import_batch looks ids up by binary search, which needs them sorted.
        std::sort(stored.begin(), stored.end());
        NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
            // Starts from the drafts as loaded on each run. Statuses and note ids left by a run
            // that was given up would otherwise be staged as if they had been stored.
            outcome.reset();
            applied = drafts;
            outcome = co_await apply_import_batch(state, tx, caller, *staged, token, strategy, applied, retry_batch,
                                                  stored);
        };
        co_await write_notes(state, caller, stored, write);
    }
    drafts = std::move(applied);

    ImportValue::Array list;
    for (const auto& d : drafts) list.push_back(import_draft_to_value(d));
    staged->set("drafts", ImportValue(std::move(list)));
    // failed counts the whole batch, earlier runs included, so the staged drafts are deleted once
    // no failure is left to retry.
    if (outcome->failed < 1) {
        auto del = [data_dir, token] { delete_staged_import(data_dir, token); };
        co_await state.runtime.blocking(std::move(del));
    } else {
        // The notes are committed: a failed re-staging must not read as a failed apply.
        auto save = [data_dir, token, doc = std::move(*staged), now]() -> std::optional<std::string> {
            try {
                save_staged_import(data_dir, token, doc, now);
                return std::nullopt;
            } catch (const AppError& e) {
                // The staged text may still hold the statuses from before this run. Left in place,
                // it would let the same token import drafts that are already committed.
                delete_staged_import(data_dir, token);
                return app_error_to_string(e);
            }
        };
        auto error = co_await state.runtime.blocking(std::move(save));
        if (error) {
            log::get("pagelark_backend::services::imports").error("re-staging the import failed after the commit: {}", *error);
            outcome->retriable = false;
        }
    }
    co_return std::move(*outcome);
}

// ---- history and report ----

namespace {

// Judged from the row alone. Whether the staged drafts still exist shows when a retry loads them.
ImportBatchOut batch_out(const ImportBatchRow& b) {
    bool retriable = b.failed_count > 0 && !b.token.empty();
    return {b.id,           b.source,        b.filename,      b.root_category,   b.strategy,
            b.total,        b.created_count, b.updated_count, b.skipped_count,   b.failed_count,
            b.cats_created, b.truncated,     b.status,        retriable,         b.created_at,
            finite_only(json_column(b.summary).value_or(ImportValue::object()))};
}

}  // namespace

// Shows the 10 newest batches, fewer than the 20 that apply_import_batch keeps.
Task<std::vector<ImportBatchOut>> list_import_batches(Process& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<ImportBatchRow>(
        "SELECT " + std::string(kBatchColumns) + " FROM import_batches WHERE user_id = ? ORDER BY id DESC LIMIT 10",
        caller);
    std::vector<ImportBatchOut> out;
    for (const auto& r : rows) out.push_back(batch_out(r));
    co_return out;
}

Task<ApplyOutcome> apply_import(AppState& state, CallerId caller, ImportApplyIn in, const Event* gone) {
    co_return co_await apply_staged_import(state, std::nullopt, std::move(in.token), std::move(in.strategy), caller,
                                           gone);
}

// Takes token and strategy from the stored batch and refuses another user's batch before it waits
// for the token's turn. apply_import_batch checks the owner and the token again inside the
// transaction.
Task<ApplyOutcome> retry_import(AppState& state, CallerId caller, ImportRetryIn in, const Event* gone) {
    std::optional<ImportBatchRow> batch;
    {
        // The scope gives the connection back before apply_staged_import, which may wait for its
        // turn and then takes connections from the same pool.
        auto conn = co_await state.pool.acquire();
        batch = co_await load_import_batch(conn, in.batch);
    }
    if (!batch || batch->user_id != caller.value) throw bad_request("导入批次不存在");
    if (batch->token.empty()) throw bad_request("该批次没有可用的重试凭据");
    co_return co_await apply_staged_import(state, in.batch, batch->token, batch->strategy, caller, gone);
}

Task<ImportReport> import_report(Process& state, CallerId caller, ImportBatchId batch_id) {
    auto conn = co_await state.pool.acquire();
    auto batch = co_await load_import_batch(conn, batch_id);
    // Another user's batch gets the same answer as one that does not exist.
    if (!batch || batch->user_id != caller.value) throw bad_request("导入批次不存在");
    auto rows = co_await load_import_batch_items(conn, ImportBatchId{batch->id});
    ImportReport report;
    static_cast<ImportBatchOut&>(report) = batch_out(*batch);
    report.warnings = finite_only(json_column(batch->warnings).value_or(ImportValue::array()));
    for (const auto& r : rows) {
        auto& item = report.items.emplace_back();
        // These three have other types in the report than in the row, so they are left out of the
        // copy and converted one by one below. A time_preserved of NULL leaves the report's field
        // unset.
        copy_fields<"time_preserved, truncated, checks">(r, item);
        if (r.time_preserved) item.time_preserved = *r.time_preserved != 0;
        item.truncated = r.truncated != 0;
        item.checks = finite_only(json_column(r.checks).value_or(ImportValue()));
    }
    co_return report;
}

}  // namespace pagelark::services::imports
