/*
 * Finds what in a note's Markdown would break or expose something when shared, and builds a copy
 * with the private links taken out. precheck_share chooses the frozen or the live text, scans it,
 * looks up the titles of referenced notes and passes both to build_precheck_issues.
 * sanitize_copy_note rewrites the live text and inserts the result as a new note. Both paths check
 * ownership first and share the patterns and link tests below, so a change to one of these can
 * alter both the report and the copy.
 */
#include "services/sharing/share_precheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "process.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/sharing/share_records.hpp"
#include "services/sharing/share_text.hpp"

namespace pagelark::services::sharing {
namespace {

struct SnapRow {
    bool use_snapshot = false;
    std::optional<std::string> snapshot_content;
};
PAGELARK_RECORD(SnapRow, use_snapshot, snapshot_content)

constexpr std::array<std::string_view, 22> kPluginLangs{
    "abc",     "math",   "chem",    "quiz",    "gantt",    "habit",     "video",     "cloze",
    "canvas",  "kanban", "charts",  "picker",  "vnotes",   "ledger",    "mindmap",   "mermaid",
    "heatmap", "timeline", "flowchart", "countdown", "whiteboard", "dev-toolbox"};

const Regex& code_re() {
    // The fence alternative must come first, since the inline one would take the first two of
    // three backticks as an empty span. An unclosed fence runs to the end of the text.
    static const Regex r(R"(```[\s\S]*?(?:```|$)|`[^`\n]*`)");
    return r;
}
const Regex& note_ref_re() {
    static const Regex r(R"(note://([0-9]+))");
    return r;
}
const Regex& wikilink_re() {
    static const Regex r(R"(\[\[([^\[\]\n]+)\]\])");
    return r;
}
const Regex& md_link_re() {
    // Group 1 is `!` for an image and empty for a link, group 2 the label, group 3 the target
    // without the optional quoted title.
    static const Regex r(R"re((!?)\[([^\]\n]*)\]\(([^)\s]+)(?:\s+"[^"]*")?\))re");
    return r;
}
const Regex& file_url_re() {
    static const Regex r(R"re((?i)file://[^\s)\]}>'"]+)re");
    return r;
}
const Regex& drive_path_re() {
    static const Regex r(R"(^[A-Za-z]:[\\/])");
    return r;
}
const Regex& note_source_re() {
    static const Regex r(R"((?i)src=note://(\d+))");
    return r;
}
const Regex& uploaded_file_re() {
    // The first character cannot be a dot or slash, but later ones can, so `/uploads/a/../b`
    // yields `a/../b`. That is why has_dotdot_segment is needed afterwards.
    static const Regex r(R"(/uploads/([A-Za-z0-9_][A-Za-z0-9_./\-]*))");
    return r;
}
const Regex& fence_lang_re() {
    static const Regex r(R"((?m)^```([A-Za-z0-9_-]+))");
    return r;
}
const Regex& quote_callout_re() {
    static const Regex r(R"((?m)^ {0,3}> ?\[!quote[ \t]+([^\]]*)\][ \t]?([^\n]*)\n?)");
    return r;
}
const Regex& quote_callout_line_re() {
    // The single-line twin of quote_callout_re, with the same groups: attributes, then title. Keep
    // the two in step, or the scan and the cleaned copy will disagree on what a linked quote is.
    static const Regex r(R"(^ {0,3}> ?\[!quote[ \t]+([^\]]*)\][ \t]?([^\n]*))");
    return r;
}
const Regex& fence_marker_re() {
    static const Regex r(R"(^\s*(`{3,}|~{3,}))");
    return r;
}
const Regex& quote_line_re() {
    static const Regex r(R"(^ {0,3}>)");
    return r;
}

std::vector<std::string> dedup_keep_order(std::vector<std::string> items) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (auto& s : items)
        if (seen.insert(s).second) out.push_back(std::move(s));
    return out;
}

std::string lower(std::string_view s) { return utf8::to_lower_ascii(s); }

bool has_dotdot_segment(std::string_view path) {
    auto segments = utf8::split(path, '/');
    return std::find(segments.begin(), segments.end(), "..") != segments.end();
}

// Up to 80 characters are shown whole; a longer path becomes its first 77 and an ellipsis, 78 in
// all.
std::string shown_path(const std::string& entry) {
    if (utf8::char_count(entry) <= 80) return entry;
    return first_chars(entry, 77) + "…";
}

std::string join(const std::vector<std::string>& items, std::size_t n, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < n; ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

int level_rank(std::string_view level) { return level == "error" ? 0 : level == "warn" ? 1 : 2; }

std::string rewrite_private_links(std::string_view text) {
    std::string a = md_link_re().replace_with(text, [&](const Regex::Match& m) {
        auto target = m.group(text, 3);
        if (!is_local_or_note_ref(target)) return std::string(text.substr(m.start(), m.end() - m.start()));
        bool image = !m.group(text, 1).empty();
        // An image that points to a note keeps its label, as a link does.
        if (!image || lower(target).starts_with("note://")) return std::string(m.group(text, 2));
        return std::string();
    });
    std::string b = wikilink_re().replace_with(a, [&](const Regex::Match& m) {
        auto inner = m.group(a, 1);
        auto bar = inner.find('|');
        return std::string(utf8::trim(bar == std::string_view::npos ? inner : inner.substr(bar + 1)));
    });
    std::string c = note_ref_re().replace_all(b, "");
    return file_url_re().replace_all(c, "");
}

}  // namespace

std::string strip_code_spans(std::string_view text) { return code_re().replace_all(text, ""); }

bool has_note_source(std::string_view attributes) {
    bool ok = false;
    note_source_re().each(attributes, [&](const Regex::Match& m) {
        auto digits = m.group(attributes, 1);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        ok = ec == std::errc{} && p == digits.data() + digits.size();
        return false;
    });
    return ok;
}

bool is_local_or_note_ref(std::string_view target) {
    auto t = utf8::trim(target);
    // `C:/docs/a.txt` and `C:\docs` count as local files; relative paths and web addresses do not.
    if (drive_path_re().matches(t)) return true;
    auto l = lower(t);
    return l.starts_with("file://") || l.starts_with("note://");
}

ShareScan scan_share_content(std::string_view content) {
    ShareScan s;
    std::string text1 = strip_code_spans(content);
    std::string text2 = quote_callout_re().replace_with(text1, [&](const Regex::Match& m) {
        auto whole = std::string(text1.substr(m.start(), m.end() - m.start()));
        if (!has_note_source(m.group(text1, 1))) return whole;
        std::string out = "> " + std::string(utf8::trim(m.group(text1, 2)));
        // The pattern swallows the line break; without putting it back, the header would run into
        // the next line.
        if (!whole.empty() && whole.back() == '\n') out += '\n';
        return out;
    });
    note_ref_re().each(text2, [&](const Regex::Match& m) {
        s.note_ids.emplace_back(m.group(text2, 1));
        return true;
    });
    wikilink_re().each(text1, [&](const Regex::Match& m) {
        auto inner = m.group(text1, 1);
        // Keeps the part before the bar, which names the note; rewrite_private_links keeps the
        // part after it, which is the text shown.
        auto t = utf8::trim(inner.substr(0, inner.find('|')));
        if (!t.empty()) s.wikilinks.emplace_back(t);
        return true;
    });
    md_link_re().each(text1, [&](const Regex::Match& m) {
        auto target = m.group(text1, 3);
        if (is_local_or_note_ref(target) && !lower(target).starts_with("note://")) s.local_files.emplace_back(target);
        return true;
    });
    // Also finds addresses outside link syntax. A Markdown link to a file address is collected by
    // both walks, and the deduplication below merges the two. Drive paths come from the Markdown
    // walk alone.
    file_url_re().each(text1, [&](const Regex::Match& m) {
        s.local_files.emplace_back(text1.substr(m.start(), m.end() - m.start()));
        return true;
    });
    uploaded_file_re().each(text1, [&](const Regex::Match& m) {
        s.uploads.emplace_back(m.group(text1, 1));
        return true;
    });
    // Reads the original content, because text1 no longer has any backtick fences.
    fence_lang_re().each(content, [&](const Regex::Match& m) {
        auto lang = lower(m.group(content, 1));
        if (std::find(kPluginLangs.begin(), kPluginLangs.end(), lang) != kPluginLangs.end())
            s.plugin_langs.push_back(std::move(lang));
        return true;
    });
    quote_callout_re().each(text1, [&](const Regex::Match& m) {
        if (has_note_source(m.group(text1, 1))) s.quote_titles.emplace_back(utf8::trim(m.group(text1, 2)));
        return true;
    });
    s.note_ids = dedup_keep_order(std::move(s.note_ids));
    s.wikilinks = dedup_keep_order(std::move(s.wikilinks));
    s.local_files = dedup_keep_order(std::move(s.local_files));
    s.uploads = dedup_keep_order(std::move(s.uploads));
    s.plugin_langs = dedup_keep_order(std::move(s.plugin_langs));
    // Titles can be empty, so several untitled quotes shrink to one entry, and the count reported
    // later is of distinct titles.
    s.quote_titles = dedup_keep_order(std::move(s.quote_titles));
    return s;
}

// Issues are first built kind by kind and sorted by level at the end. Nothing is fetched here: an
// id absent from note_titles is reported as missing or not the author's, without telling which.
std::vector<PrecheckIssue> build_precheck_issues(const ShareScan& scan,
                                                 const std::optional<std::filesystem::path>& upload_dir,
                                                 const std::unordered_map<std::string, std::string>& note_titles) {
    std::vector<PrecheckIssue> out;
    for (const auto& id : scan.note_ids) {
        PrecheckIssue i{"note_ref", "warn", "note://" + id, std::nullopt, {}};
        // Filling the outer optional marks the field as present; the inner one stays empty,
        // meaning null, unless a title is found.
        i.target.emplace();
        if (auto it = note_titles.find(id); it != note_titles.end()) {
            *i.target = it->second;
            i.message = fmt::format("内部笔记链接「{}」：接收方打开分享页不会跳转，内容也不会泄露", it->second);
        } else {
            i.message = fmt::format("内部笔记链接 {} 指向的笔记不存在或不是你的笔记，接收方无法访问", i.ref);
        }
        out.push_back(std::move(i));
    }
    for (const auto& w : scan.wikilinks)
        out.push_back({"wikilink", "info", "[[" + w + "]]", w,
                       fmt::format("双链 [[{}]] 在分享页按原样文字显示，不会跳转到对应笔记", w)});
    for (const auto& f : scan.local_files) {
        auto shown = shown_path(f);
        out.push_back({"local_file", "error", shown, std::nullopt,
                       fmt::format("本地文件引用 {}：接收方的设备上没有这个文件，打开即死链", shown)});
    }
    std::vector<std::string> present;
    for (const auto& u : scan.uploads) {
        bool missing = false;
        if (upload_dir) {
            std::error_code ec;
            // A path with a `..` segment is called missing before the disk is asked, so nothing is
            // probed through it. With `ec`, a failed check gives false instead of throwing, and
            // the upload also counts as missing.
            missing = has_dotdot_segment(u) || !std::filesystem::exists(*upload_dir / u, ec);
        }
        if (missing)
            out.push_back({"missing_upload", "error", "/uploads/" + u, std::nullopt,
                           fmt::format("站内附件 /uploads/{} 在服务器上已不存在，接收方将看到死图/死链", u)});
        else
            present.push_back("/uploads/" + u);
    }
    if (!present.empty()) {
        auto examples = join(present, 3, "、");
        // The number is the total, not the remainder: with 5 uploads present, three are named and
        // the suffix says 5.
        auto suffix = present.size() > 3 ? fmt::format(" 等 {} 个", present.size()) : std::string();
        out.push_back({"uploads", "info", examples, std::nullopt,
                       fmt::format("正文含{}{}站内附件，随分享页一起公开；过期或取消分享后正文入口整体失效，但附件直链属"
                                   "公共静态资源仍可能被直接打开，敏感附件建议先脱敏",
                                   examples, suffix)});
    }
    if (!scan.plugin_langs.empty()) {
        auto examples = join(scan.plugin_langs, 6, "、");
        out.push_back({"plugin_block", "info", join(scan.plugin_langs, 6, ", "), std::nullopt,
                       fmt::format("正文含需插件的渲染块（{}{}）：接收方未安装对应插件时按普通代码块展示", examples,
                                   scan.plugin_langs.size() >= 7 ? "等" : "")});
    }
    if (!scan.quote_titles.empty()) {
        std::vector<std::string> titles;
        // Looks at the first three titles only and skips empty ones, without moving later ones up:
        // an empty title followed by A, B and C shows A and B. If nothing is left to show, the
        // issue's ref falls back to a plain count.
        for (std::size_t i = 0; i < scan.quote_titles.size() && i < 3; ++i)
            if (!scan.quote_titles[i].empty()) titles.push_back("《" + scan.quote_titles[i] + "》");
        auto examples = join(titles, 3, "、");
        auto n = scan.quote_titles.size();
        auto suffix = n > 3 ? fmt::format(" 等 {} 处", n) : std::string();
        out.push_back({"quote_ref", "info", examples.empty() ? fmt::format("关联引用 × {}", n) : examples, std::nullopt,
                       fmt::format("正文含关联引用块（{}{}）：分享页按引用时的冻结文本展示，不会拉取、也不会泄露源笔记的其它"
                                   "内容；如只想以普通引用呈现，可用「脱敏副本」解除关联",
                                   examples, suffix)});
    }
    // Stability keeps the building order within a level, so local files stay ahead of missing
    // uploads among the errors.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return level_rank(a.level) < level_rank(b.level); });
    return out;
}

std::string sanitize_share_content(std::string_view content) {
    // Pass 1: linked quotes become plain quotes with a source line.
    std::vector<std::string> lines;
    // The marker character of the open fence, or 0 outside one. While it is set, lines are copied
    // as they stand, so a quote header shown inside a code sample survives.
    char fence = 0;
    // Set while a linked quote is open: its header has been dropped and its source line is still
    // owed.
    std::optional<std::pair<std::string, std::string>> pending;  // title, prefix
    auto flush = [&] {
        if (!pending) return;
        lines.push_back(pending->second + "—— 引用自《" + pending->first + "》");
        pending.reset();
    };
    std::size_t start = 0;
    while (true) {
        auto end = content.find('\n', start);
        std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::optional<char> marker;
        fence_marker_re().each(line, [&](const Regex::Match& m) {
            // The start of group 1, past any indentation, so the character is a backtick or a
            // tilde.
            marker = line[m.ov[2]];
            return false;
        });
        bool header = false;
        std::string title;
        if (!marker && !fence) {
            quote_callout_line_re().each(line, [&](const Regex::Match& m) {
                if (has_note_source(m.group(line, 1))) {
                    header = true;
                    title = std::string(utf8::trim(m.group(line, 2)));
                }
                return false;
            });
        }
        if (marker) {
            if (!fence) fence = *marker;
            else if (fence == *marker) fence = 0;
            // The owed source line must go out before the fence line, or it would end up inside
            // the code block.
            flush();
            lines.emplace_back(line);
        } else if (fence) {
            lines.emplace_back(line);
        } else if (header) {
            flush();
            std::string_view stripped = utf8::trim(line);
            // The header line itself is not copied. Its spacing after `>` is remembered so that
            // the source line matches it, and an untitled quote gets a general name.
            pending = std::pair{title.empty() ? std::string("来源笔记") : title,
                                std::string(stripped.starts_with("> ") ? "> " : ">")};
        } else if (pending && quote_line_re().matches(line)) {
            // `pending` stays set, so the source line lands after the last line of the quote.
            lines.emplace_back(line);
        } else {
            flush();
            lines.emplace_back(line);
        }
        // Tested after the line is handled, so a last line without a break is kept. Text ending in
        // a break yields one empty last line, which restores that break when the lines are joined.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Covers a quote that runs to the end of the note.
    flush();
    std::string pass1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) pass1 += '\n';
        pass1 += lines[i];
    }
    // Pass 2: private links outside code.
    std::string out;
    std::size_t last = 0;
    // Code spans are copied unchanged and only the gaps between them are rewritten. `last` marks
    // the end of the previous span, and the offsets belong to pass1, so that string must not
    // change during the walk.
    code_re().each(pass1, [&](const Regex::Match& m) {
        out += rewrite_private_links(std::string_view(pass1).substr(last, m.start() - last));
        out.append(pass1, m.start(), m.end() - m.start());
        last = m.end();
        return true;
    });
    out += rewrite_private_links(std::string_view(pass1).substr(last));
    return out;
}

std::string share_copy_title(const std::optional<std::string>& title) {
    auto t = utf8::trim(title ? std::string_view(*title) : std::string_view("无标题"));
    std::string base = t.empty() ? std::string("无标题") : std::string(t);
    // 194 characters and the six of the suffix make at most 200. The base is cut instead of the
    // whole, so the suffix is never lost.
    return first_chars(base, 194) + "（分享副本）";
}

Task<PrecheckReport> precheck_share(Process& state, CallerId caller, NoteId path_note) {
    auto note = co_await require_owned_note(state, caller, path_note);
    auto share = co_await state.pool.fetch_optional<SnapRow>(
        "SELECT use_snapshot, snapshot_content FROM note_shares WHERE note_id = ? AND owner_id = ? LIMIT 1", path_note,
        caller);
    // Needs both the flag and a stored text. An empty snapshot still counts and is scanned in
    // place of the live note; only a null one falls back.
    bool snapshot = share && share->use_snapshot && share->snapshot_content;
    std::string content = snapshot ? *share->snapshot_content : note.content.value_or(std::string());
    auto scan = scan_share_content(content);
    std::unordered_map<std::string, std::string> titles;
    // Without ids the query is skipped, since an empty IN list is not valid SQL.
    if (!scan.note_ids.empty()) {
        std::string sql = "SELECT id, title FROM notes WHERE id IN (";
        db::Params params;
        sql += db::placeholders(scan.note_ids.size());
        for (const auto& t : scan.note_ids) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            // An id too large for 64 bits is bound as 0 instead of being left out, which keeps the
            // parameters equal in number to the placeholders.
            params.emplace_back(ec == std::errc{} && p == t.data() + t.size() ? v : 0);
        }
        // Limits titles to the caller's own undeleted notes; an id belonging to someone else
        // simply stays without a title.
        sql += ") AND user_id = ? AND deleted_at IS NULL";
        params.emplace_back(caller);
        for (auto& r : co_await state.pool.fetch_all<db::NoteTitleRow>(sql, std::move(params)))
            titles[std::to_string(r.id)] = std::move(r.title);
    }
    auto issues = build_precheck_issues(scan, state.config.paths->upload_dir, titles);
    auto errors = std::count_if(issues.begin(), issues.end(), [](const auto& i) { return i.level == "error"; });
    // Braced initialisers are evaluated from left to right, so the size is read before the list is
    // moved away.
    PrecheckReport out{share.has_value(), snapshot ? "snapshot" : "live", static_cast<std::int64_t>(issues.size()),
                       static_cast<std::int64_t>(errors), std::move(issues)};
    co_return out;
}

Task<SanitizedCopy> sanitize_copy_note(Process& state, CallerId caller, NoteId path_note) {
    auto note = co_await require_owned_note(state, caller, path_note);
    auto title = share_copy_title(note.title);
    auto content = sanitize_share_content(note.content.value_or(std::string()));
    // An empty category is treated like a missing one.
    std::string category = note.category && !note.category->empty() ? *note.category : std::string("默认分类");
    NoteInsert copy;
    copy.title = title;
    copy.content = content;
    copy.category = category;
    copy.tags = note.tags.value_or(std::string());
    // The copy, its category and its link in one write: whole or not at all.
    std::int64_t new_id = 0;
    // The body captures by reference and may suspend, so new_id, copy and category must outlive
    // it. They do, because write_notes is awaited in this same function.
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        new_id = (co_await insert_note(state, tx, copy)).value;
        auto category_id = co_await ensure_category_by_name(tx, caller, category);
        co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", new_id, category_id);
    };
    co_await write_notes(state, caller, {}, write);
    // new_id holds the real id only after the write has finished; title and category can be moved
    // now because `copy` has its own strings.
    co_return SanitizedCopy{new_id, std::move(title), std::move(category)};
}

}  // namespace pagelark::services::sharing
