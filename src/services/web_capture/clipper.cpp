/*
 * Turns a clipped page into a note and looks up what was clipped from an address before. A clip is
 * checked by ClipIn::read, then clip_page builds a quotation line, title and tags around the text,
 * inserts the note, starts the source enrichment and stores a snapshot of the text with a small
 * meta object. The look-up reads that meta back, so the member names of ClipMeta must agree with
 * those it searches for. Both ends work on the address as it was sent, not on a normalised form.
 */
#include "services/web_capture/clipper.hpp"

#include <set>
#include <variant>

#include "core/py_json.hpp"
#include "core/query.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "db/models.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "services/fetch/url.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_search.hpp"
#include "services/web_capture/capture.hpp"
#include "state.hpp"

namespace pagelark::services::web_capture {

namespace {

// The context of a refused literal: the values it may take.
struct LiteralCtx {
    std::string expected;
};
PAGELARK_RECORD(LiteralCtx, expected)

std::string_view py_trim(std::string_view s) { return utf8::trim(s, true); }

// The stored snapshot meta of a clip.
struct ClipMeta {
    std::string title;
    std::optional<std::string> author;
    std::optional<std::string> site_name;
    std::string mode;
    std::optional<std::string> selection_context;
    // Holds the number of characters in the trimmed text, as clip_page fills it.
    std::int64_t word_count = 0;
};
PAGELARK_RECORD(ClipMeta, title, author, site_name, mode, selection_context, word_count)

// A page's current snapshot; every member but found is null without one.

std::string minutes_text(WallTime t) {
    auto s = format_datetime(t);  // "%Y-%m-%dT%H:%M:%S"
    // Index 10 is the T between date and time, and 16 characters end after the minutes:
    // 2024-05-06T07:08:09 becomes 2024-05-06 07:08.
    s[10] = ' ';
    return s.substr(0, 16);
}

}  // namespace

ClipIn ClipIn::read(PyFields& in) {
    ClipIn out;
    if (auto url = in.text("url", {1, 2000})) {
        out.url = std::move(*url);
        auto lower = utf8::to_lower_ascii(out.url);
        if (!lower.starts_with("http://") && !lower.starts_with("https://"))
            in.add(in.value_error("url", "url 只支持 http/https 协议", PyValue(out.url)));
    }
    out.title = in.opt_text("title", {0, 300});
    // Content may be absent, which leaves it empty; the length is checked only when the member is
    // there.
    if (in.member("content")) out.content = in.text("content", {0, 300000}).value_or("");
    // An absent mode keeps the default "page". A member that is not a string, or is another
    // string, is recorded as an issue.
    if (const PyValue* mode = in.member("mode")) {
        const std::string* s = mode->if_str();
        if (s && (*s == "page" || *s == "selection" || *s == "later" || *s == "video")) {
            out.mode = *s;
        } else {
            in.add(Issue{"literal_error", in.loc("mode"), "Input should be 'page', 'selection', 'later' or 'video'",
                         *mode, to_py(LiteralCtx{"'page', 'selection', 'later' or 'video'"})});
        }
    }
    out.category = in.opt_text("category", {0, 64});
    out.tags = in.opt_text("tags", {0, 300});
    out.site_name = in.opt_text("site_name", {0, 100});
    out.author = in.opt_text("author", {0, 200});
    out.selection_context = in.opt_text("selection_context", {0, 600});
    return out;
}

std::string build_clip_tags(std::string_view tags, std::string_view host) {
    std::vector<std::string> list{"剪藏"};
    if (!host.empty()) list.push_back("来源/" + std::string(utf8::take_chars(host, 60)));
    // The set holds lower-case forms for comparing, while the list keeps the first spelling met.
    // With an empty host, the tags "AI, ai,,剪藏" give "剪藏,AI": the second spelling and the repeated
    // fixed tag are dropped, and so is the empty piece.
    std::set<std::string> seen{unicode_lower("剪藏")};
    for (std::string_view part : utf8::split(tags, ',')) {
        auto piece = py_trim(part);
        if (!piece.empty() && seen.insert(unicode_lower(piece)).second) list.emplace_back(piece);
    }
    std::string joined;
    for (const auto& t : list) joined += (joined.empty() ? "" : ",") + t;
    return std::string(utf8::take_chars(joined, 500));
}

Task<db::NoteOut> clip_page(AppState& state, CallerId caller, ClipIn in) {
    auto split = fetch::split_url(in.url);
    auto* parts = std::get_if<fetch::UrlParts>(&split);
    if (!parts) throw internal_error(kInternalMessage);
    std::string host = fetch::get_url_hostname(*parts).value_or("");
    std::string site;
    if (in.site_name && !py_trim(*in.site_name).empty()) {
        site = py_trim(*in.site_name);
    } else {
        // Without a site name the host names the source, and without a host the whole address
        // does.
        site = host.empty() ? in.url : host;
    }
    std::string header = "> 📎 剪藏自 [" + site + "](" + in.url + ") · " + minutes_text(now_cst(state.clock));
    std::string text(py_trim(in.content));

    CapturedNote note;
    note.caller = caller;
    auto title = in.title ? py_trim(*in.title) : std::string_view();
    // A title of up to 300 characters is accepted but the note's is cut to 200. A blank one is
    // replaced by the site followed by " · 剪藏".
    note.title = std::string(utf8::take_chars(title.empty() ? site + " · 剪藏" : std::string(title), 200));
    // With no text the header stands alone, without the blank line that would otherwise part the
    // two.
    note.content = text.empty() ? header : header + "\n\n" + text;
    auto category = in.category ? py_trim(*in.category) : std::string_view();
    note.category = category.empty() ? std::string("剪藏") : std::string(category);
    note.tags = build_clip_tags(in.tags.value_or(""), host);
    note.icon = in.mode == "video" ? "📺" : "📎";
    note.source_url = in.url;
    note.read_status = in.mode == "later" ? "later" : "";
    note.origin = "clip";

    // No client_ref is set on a clip, so there is no earlier capture to match and saved.existed
    // needs no test.
    auto saved = co_await insert_captured_note(state, note);
    co_await spawn_source_enrichment(state, NoteId{saved.note_id}, caller, in.url);
    // A video clip, or one without text, gets its note but no snapshot. The test uses text rather
    // than note.content, which is never empty because of the header.
    if (in.mode != "video" && !text.empty()) {
        PyValue meta = to_py(ClipMeta{in.title && !in.title->empty() ? *in.title : note.title, in.author, in.site_name,
                                      in.mode, in.selection_context,
                                      static_cast<std::int64_t>(utf8::char_count(text))});
        // The meta is passed by pointer and lives in this coroutine's frame, so the call must be
        // awaited before the block ends.
        co_await store_source_snapshot(state, caller, NoteId{saved.note_id}, in.url, text, &meta);
    }
    co_return co_await created_note(state, caller, NoteId{saved.note_id});
}

Task<SnapshotLookup> lookup_clip_snapshot(Process& state, CallerId caller, SnapshotQuery query) {
    const std::optional<std::string> url = std::move(query.url);
    // Every trailing slash comes off, then one is put back for the third form. An address ending
    // in "/a//" is thus looked up as "/a//", "/a" and "/a/".
    std::string bare = *url;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    // The column compares without letter case; the address must match exactly
    // (the first IN keeps the index in use).
    std::string slash = bare + "/";
    // The three addresses are bound twice, once for each IN. The join leaves out snapshots whose
    // note is deleted, and the newest remaining row wins.
    auto row = co_await state.pool.fetch_optional<db::SourceSnapshotRow>(
        "SELECT s.id, s.note_id, s.url, s.content, s.meta, s.content_hash, s.version, s.is_current, s.created_at "
        "FROM note_source_snapshots s JOIN notes n ON n.id = s.note_id WHERE s.user_id = ? AND s.is_current = 1 "
        "AND s.url IN (?, ?, ?) AND BINARY s.url IN (?, ?, ?) AND n.deleted_at IS NULL "
        "ORDER BY s.created_at DESC LIMIT 1",
        caller, *url, bare, slash, *url, bare, slash);
    if (!row) co_return SnapshotLookup{};
    // Meta that is absent, does not parse or is not an object leaves this empty object, so the
    // finds below simply give null and the snapshot is still answered.
    PyValue meta_obj = PyValue::object();
    if (row->meta) {
        auto parsed = parse_py_json(*row->meta);
        if (parsed.ok() && parsed.value.is_obj()) meta_obj = std::move(parsed.value);
    }
    const PyValue* title = meta_obj.find("title");
    const PyValue* mode = meta_obj.find("mode");
    co_return SnapshotLookup{
        true, row->note_id,
        title && title->is_str() && !title->as_str().empty() ? title->as_str() : std::string(), row->url,
        static_cast<std::int64_t>(row->version), row->created_at, mode ? *mode : PyValue(),
        meta_obj.size() > 0 ? meta_obj : PyValue()};
}

}  // namespace pagelark::services::web_capture
