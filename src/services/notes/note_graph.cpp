/*
 * Builds two views of how notes refer to each other: a graph of folders and notes, and the list of
 * notes pointing at one given note. Both start with SQL that narrows the rows by owner and by a
 * rough LIKE test, then hand the exact text matching to a blocking job, because LIKE cannot tell
 * code from prose or one id from a longer one. Folders and notes share one id space in the graph,
 * with folder ids negated. Text links are collected before canvas edges, so that a canvas edge
 * repeating a text link is dropped.
 */
#include "services/notes/note_graph.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_listing.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_search.hpp"
#include "services/notes/text_patterns.hpp"

namespace pagelark::services {
namespace {

// A category with exactly this name gets no node of its own in the graph and no edge to its
// parent.
constexpr std::string_view kTemplateCategory = "模板";

// config is JSON text that is parsed only when kind is "canvas"; it may be NULL in the database.
struct GraphCategoryRow {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
    std::optional<std::int64_t> parent_id;
    std::string kind;
    std::optional<std::string> config;
};
PAGELARK_RECORD(GraphCategoryRow, id, name, color, parent_id, kind, config)


struct PairHash {
    // Multiplying the first id before the XOR makes the hash depend on order, since (a, b) and (b,
    // a) are different links. With an identity std::hash, (1, 2) gives 1000001 and (2, 1) gives
    // 2000007.
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return std::hash<std::int64_t>()(p.first) * 1000003u ^ std::hash<std::int64_t>()(p.second);
    }
};

// Spans are half-open: with a span of 10 to 15, position 10 is inside and 15 is not.
bool in_code(const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t pos) {
    for (const auto& [s, e] : spans)
        if (s <= pos && pos < e) return true;
    return false;
}

// Code point length of the UTF-8 sequence led by b (1 for stray bytes).
std::size_t seq_len(unsigned char b) { return b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1; }

// Sets len to the bytes of the character at i whether or not it is white space, so the caller can
// step by it. The length is capped at the end of s, so a sequence cut short never reads past it. i
// must be below s.size().
bool is_ws_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = std::min(seq_len(b), s.size() - i);
    if (len == 1) return b == ' ' || (b >= 0x09 && b <= 0x0D);
    std::string_view c = s.substr(i, len);
    static const std::set<std::string_view> kWide = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    return kWide.contains(c);
}

}  // namespace

// Line numbers count from zero. Lines are joined with a space, folded, cut by characters and only
// then given their ellipses, so the marks themselves are not counted in the 240.
std::string backlink_snippet(std::string_view content, std::size_t line) {
    const std::vector<std::string_view> lines = utf8::split(content, '\n');
    std::size_t from = line == 0 ? 0 : line - 1;
    std::size_t to = std::min(line + 1, lines.size() - 1);
    std::string window;
    for (std::size_t i = from; i <= to && i < lines.size(); ++i) {
        if (i > from) window += ' ';
        window += lines[i];
    }
    // Fold white-space runs, dropping them at both ends.
    std::string folded;
    // A space is only noted here and written when the next visible character arrives. Trailing
    // white space therefore never gets out, and leading white space is ignored because folded is
    // still empty.
    bool pending_space = false;
    for (std::size_t i = 0; i < window.size();) {
        std::size_t len = 1;
        if (is_ws_at(window, i, len)) {
            pending_space = !folded.empty();
        } else {
            if (pending_space) folded += ' ';
            pending_space = false;
            folded.append(window, i, len);
        }
        i += len;
    }
    const std::string_view kEllipsis = "…";
    std::string out;
    if (utf8::char_count(folded) > 240) {
        std::size_t chars = 0, i = 0;
        // Steps over whole UTF-8 sequences so that the cut cannot split a character; i ends as the
        // byte offset just after the 240th one.
        while (i < folded.size() && chars < 240) {
            i += std::min(seq_len(static_cast<unsigned char>(folded[i])), folded.size() - i);
            ++chars;
        }
        out = folded.substr(0, i);
        out += kEllipsis;
    } else {
        out = std::move(folded);
    }
    if (line != 0) out.insert(0, kEllipsis);
    if (line + 2 < lines.size() && !std::string_view(out).ends_with(kEllipsis)) out += kEllipsis;
    return out;
}

// Nodes come from live, unarchived notes of the owners that note_owner_ids returns, while folders
// are the caller's alone. Everything the job needs is fetched first, so the job itself does no
// database work.
Task<NoteGraph> build_note_graph(Process& state, CallerId caller) {
    auto owners = co_await note_owner_ids(state, caller);
    const std::string in_owners = "user_id IN (" + db::placeholders(owners.size()) + ")";

    auto rows = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string, std::optional<std::string>,
                                                                  std::optional<bool>, std::int32_t>>(
        "SELECT id, title, category, is_pinned, importance FROM notes WHERE deleted_at IS NULL AND archived_at IS NULL "
        "AND (origin = '' OR (process_status != '' AND process_status != 'dropped')) AND " +
            in_owners + " ORDER BY is_pinned DESC, updated_at DESC, id DESC",
        db::Params(owners.begin(), owners.end()));
    std::vector<GraphNoteRow> note_rows;
    std::vector<NoteId> row_ids;
    note_rows.reserve(rows.size());
    for (auto& [id, title, category, pinned, importance] : rows) {
        row_ids.push_back(NoteId{id});
        note_rows.push_back({id, std::move(title), std::move(category), pinned, importance});
    }
    NoteCategoryLinks links;
    // Without this test an empty list would reach a query about no notes at all.
    if (!row_ids.empty()) links = co_await fetch_note_category_rows(state, row_ids);
    std::vector<GraphNode> notes = skip_template_notes(std::move(note_rows), links);

    std::unordered_set<std::int64_t> note_ids;
    std::unordered_map<std::string_view, std::int64_t> title_map;
    for (const auto& n : notes) {
        note_ids.insert(n.id);
        // emplace keeps the first note of a title, so when several share one, a wiki link leads to
        // whichever comes first in notes. The keys are views into the titles held by notes, which
        // must stay unchanged while the map is in use.
        title_map.emplace(n.title, n.id);
    }

    auto categories = co_await state.pool.fetch_all<GraphCategoryRow>(
        "SELECT id, name, color, parent_id, kind, config FROM categories WHERE user_id = ?", caller);
    std::unordered_set<std::int64_t> category_ids;
    // Only the caller's folders are in this set, so links to another owner's categories produce no
    // edge further down.
    for (const auto& c : categories) category_ids.insert(c.id);

    // A cheap first pass: only bodies that could hold a link are loaded. It may return notes that
    // are not in the graph, such as archived ones; these are never looked up.
    auto content_rows = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::optional<std::string>>>(
        "SELECT id, content FROM notes WHERE deleted_at IS NULL AND " + in_owners +
            " AND (content LIKE '%note://%' OR content LIKE '%[[%')",
        db::Params(owners.begin(), owners.end()));
    std::unordered_map<std::int64_t, std::string> contents;
    for (auto& [id, content] : content_rows) contents.emplace(id, content.value_or(std::string()));

    // The text scans can be long: run them off the I/O threads.
    auto job = [&]() {
        NoteGraph graph;
        auto& nodes = graph.nodes;
        auto edge = [&graph](std::int64_t source, std::int64_t target) { graph.edges.push_back({source, target}); };
        for (const auto& c : categories) {
            if (c.name == kTemplateCategory) continue;
            // Negating the id keeps folder 7 (-7) apart from note 7 in the one node list.
            nodes.push_back({c.name, c.color ? *c.color : std::string(kDefaultCategoryColor), -c.id, 0, false, c.name,
                             "folder"});
            if (c.parent_id && category_ids.contains(*c.parent_id)) edge(-*c.parent_id, -c.id);
        }
        std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash> linked;
        for (const auto& n : notes) {
            std::string category;
            std::string color(kDefaultCategoryColor);
            // The first linked category gives the node its name and colour; the note's own
            // category text is used only when there are no links. Membership edges below still
            // cover every linked folder of the caller.
            if (!n.categories.empty()) {
                category = n.categories.front().name;
                color = n.categories.front().color;
            } else {
                category = n.category ? *n.category : std::string(kDefaultCategory);
            }
            nodes.push_back({std::move(category), std::move(color), n.id, n.importance, n.is_pinned,
                             n.title.empty() ? std::string("无标题") : n.title, "note"});
            for (const auto& link : n.categories)
                if (category_ids.contains(link.category_id)) edge(-link.category_id, n.id);
            auto it = contents.find(n.id);
            if (it == contents.end()) continue;
            // Matches are offsets into this stripped text, so targets must be read from it and not
            // from the stored body.
            std::string text = strip_code(it->second);
            std::unordered_set<std::int64_t> targets;
            auto link_to = [&](std::int64_t target) {
                // However often a note mentions a target, by id or by title, it yields one edge.
                if (!targets.insert(target).second) return;
                linked.insert({n.id, target});
                edge(n.id, target);
            };
            for (const auto& m : find_note_urls(text)) {
                auto target = note_url_target(text, m);
                // Links to the note itself or to notes outside the graph are dropped, so a text
                // link never points at a missing note node.
                if (!target || *target == n.id || !note_ids.contains(*target)) continue;
                link_to(*target);
            }
            for (const auto& m : find_wiki_links(text)) {
                auto found = title_map.find(wiki_link_title(text, m));
                if (found == title_map.end() || found->second == n.id) continue;
                link_to(found->second);
            }
        }
        for (const auto& c : categories) {
            if (c.kind != "canvas" || !c.config) continue;
            auto parsed = parse_py_json(*c.config);
            if (!parsed.ok() || !parsed.value.is_obj()) continue;
            // Maps a canvas's own node ids to note ids, because its edges name the former. It is
            // rebuilt for each canvas, as those ids mean nothing outside it.
            std::unordered_map<std::string, std::int64_t> canvas;
            if (const PyValue* list = parsed.value.find("nodes"); list && list->is_arr()) {
                for (const auto& node : list->as_arr()) {
                    if (!node.is_obj()) continue;
                    const PyValue* type = node.find("type");
                    if (!type || !type->is_str() || type->as_str() != "note") continue;
                    const PyValue* id = node.find("id");
                    const PyValue* note_id = node.find("noteId");
                    if (id && id->is_str() && note_id && note_id->is_int()) canvas[id->as_str()] = note_id->as_int();
                }
            }
            if (const PyValue* list = parsed.value.find("edges"); list && list->is_arr()) {
                for (const auto& e : list->as_arr()) {
                    if (!e.is_obj()) continue;
                    const PyValue* from = e.find("fromNode");
                    const PyValue* to = e.find("toNode");
                    if (!from || !from->is_str() || !to || !to->is_str()) continue;
                    auto fa = canvas.find(from->as_str());
                    auto tb = canvas.find(to->as_str());
                    if (fa == canvas.end() || tb == canvas.end()) continue;
                    std::int64_t a = fa->second, b = tb->second;
                    if (a == b || !note_ids.contains(a) || !note_ids.contains(b)) continue;
                    // Pairs are directed: after a text link from 3 to 5, a canvas edge 3 to 5 is
                    // skipped but 5 to 3 is added. Inserting here also removes repeats between
                    // canvases.
                    if (linked.insert({a, b}).second) edge(a, b);
                }
            }
        }
        return graph;
    };
    // The job captures locals by reference; awaiting it here keeps them alive until it has
    // finished.
    co_return co_await state.runtime.blocking(job);
}

Task<BacklinkList> list_backlinks(Process& state, CallerId caller, NoteId note) {
    db::NoteRow target = co_await fetch_owned_note(state, caller, note);
    auto owners = co_await note_owner_ids(state, caller);
    const std::string id_ref = "note://" + std::to_string(target.id);
    db::Params params{target.id};
    params.insert(params.end(), owners.begin(), owners.end());
    params.emplace_back(wiki_link_like_pattern(target.title));
    params.emplace_back("%" + id_ref + "%");
    auto rows = co_await state.pool.fetch_all<NoteTextRow>(
        "SELECT id, title, content, updated_at FROM notes WHERE deleted_at IS NULL AND id != ? AND user_id IN (" +
            db::placeholders(owners.size()) +
            R"() AND (content LIKE ? ESCAPE '\\' OR content LIKE ?) ORDER BY updated_at DESC)",
        std::move(params));

    auto job = [&]() {
        BacklinkList out;
        for (const auto& row : rows) {
            std::string_view content = row.content ? std::string_view(*row.content) : std::string_view();
            // Code is skipped by position instead of being stripped, since the offsets found here
            // must still fit the original text for the line count.
            auto spans = code_spans(content);
            std::optional<std::pair<std::size_t, std::string_view>> wiki;
            for (const auto& m : find_wiki_links(content)) {
                if (in_code(spans, m.start)) continue;
                if (wiki_link_title(content, m) == target.title) {
                    wiki = std::pair(m.start, content.substr(m.start, m.end - m.start));
                    break;
                }
            }
            std::optional<std::size_t> by_id;
            for (std::size_t pos = content.find(id_ref); pos != std::string_view::npos;
                 pos = content.find(id_ref, pos + id_ref.size())) {
                std::size_t after = pos + id_ref.size();
                bool longer = after < content.size() && content[after] >= '0' && content[after] <= '9';
                if (longer || in_code(spans, pos)) continue;
                by_id = pos;
                break;
            }
            std::size_t start;
            std::string ref;
            // The earlier of the two references wins: an id link at byte 30 beats a wiki link at
            // byte 80. A row with neither was only a LIKE match and is left out.
            if (by_id && (!wiki || *by_id < wiki->first)) {
                start = *by_id;
                ref = id_ref;
            } else if (wiki) {
                start = wiki->first;
                ref = std::string(wiki->second);
            } else {
                continue;
            }
            // Counting the line breaks before the reference gives a zero-based line, as
            // backlink_snippet expects.
            auto line = static_cast<std::size_t>(std::count(content.begin(), content.begin() + start, '\n'));
            out.items.push_back({row.id, static_cast<std::int64_t>(line), std::move(ref), backlink_snippet(content, line),
                                 row.title, db::format_opt_datetime(row.updated_at)});
        }
        return out;
    };
    co_return co_await state.runtime.blocking(job);
}

}  // namespace pagelark::services
