/*
 * Turns an EPUB book into one draft. Control runs from the container file to the package file it
 * names, then through the spine, whose ids are looked up in the manifest to find each chapter
 * document. A chapter becomes Markdown, may be split at its headings, and gets a title from the
 * best source at hand. The reader carries the inflate and entity budgets across these reads, so a
 * book is charged as a whole and not per chapter. Problems with the structure end the import with
 * a message; an unreadable chapter is only skipped.
 */
#include <map>
#include <unordered_map>

#include "core/xml_text.hpp"
#include "services/imports/import_readers.hpp"
#include "services/imports/import_text.hpp"
#include "services/imports/import_zip.hpp"
#include "services/imports/xhtml_markdown.hpp"

namespace pagelark::services::imports {

namespace {

using xml::XmlElement;

constexpr std::string_view kBroken = "无法解析 epub 文件（结构不完整）";
// The warning for this limit spells out 500 in its text, so the two must change together.
constexpr std::size_t kMaxChapters = 500;
constexpr std::string_view kEntitiesSpent = "章节内容展开过大，已只导入前一部分";

std::string lower_name(const XmlElement& e) { return lower_unicode(e.local_name()); }

// Depth first with the parent before its children, so the list is in document order. The pointers
// refer into the tree and hold only while it lives unchanged.
void collect_descendants(const XmlElement& e, std::vector<const XmlElement*>& out) {
    out.push_back(&e);
    for (const auto& c : e.children) collect_descendants(c, out);
}

std::vector<const XmlElement*> list_descendants(const XmlElement& e) {
    std::vector<const XmlElement*> out;
    collect_descendants(e, out);
    return out;
}

// Reads entries of one archive and keeps the running budgets for it. It holds references to the
// archive and the limits, and by_name points into the archive's entries, so both must outlive the
// reader.
struct EpubReader {
    const ImportZip& zip;
    const ImportLimits& limits;
    // Passed by reference to each entry read together with budget_spent, so the total grows over
    // the whole book.
    std::uint64_t inflated = 0;
    bool budget_spent = false;
    xml::XmlEntityBudget entities;
    std::unordered_map<std::string_view, const ImportZipEntry*> by_name;

    EpubReader(const ImportZip& z, const ImportLimits& l) : zip(z), limits(l), entities{l.entity_chars} {
        // The last entry of a repeated name counts.
        for (const auto& e : zip.entries) by_name.insert_or_assign(e.sort_name, &e);
    }

    // The entry of that exact name as XML.
    std::optional<XmlElement> read_xml(std::string_view path) {
        auto it = by_name.find(path);
        // A missing name, a spent budget, a failed read and bad XML all come back as nullopt;
        // callers that must tell them apart look at the budget flags.
        if (it == by_name.end() || budget_spent) return std::nullopt;
        const ImportZipEntry* found = it->second;
        auto bytes = read_zip_entry_by_index(zip, found->index, limits, inflated, budget_spent);
        if (!bytes) return std::nullopt;
        auto clean = xml::strip_control_bytes(*bytes);
        // Frees the raw bytes before parsing, so they are not held in memory next to the cleaned
        // copy and the tree.
        std::string().swap(*bytes);
        return xml::parse_xml_bytes(clean, entities);
    }
};

// Resolves an href against the package folder. "OEBPS/text" with "../ch/./1.xhtml" drops "text"
// and gives "OEBPS/ch/1.xhtml". A ".." with nothing left to drop is ignored, so the result cannot
// climb above the archive root, and a leading slash in the href has no effect.
std::string join_path(std::string_view folder, std::string_view href) {
    std::vector<std::string_view> pieces;
    auto split = [](std::string_view s, auto fn) {
        std::size_t pos = 0;
        for (;;) {
            auto cut = s.find('/', pos);
            fn(s.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos));
            if (cut == std::string_view::npos) break;
            pos = cut + 1;
        }
    };
    if (!folder.empty()) split(folder, [&](std::string_view p) { pieces.push_back(p); });
    split(href, [&](std::string_view p) {
        if (p.empty() || p == ".") return;
        if (p == "..") {
            if (!pieces.empty()) pieces.pop_back();
            return;
        }
        pieces.push_back(p);
    });
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += '/';
        out += pieces[i];
    }
    return out;
}

bool ends_like_sentence(std::string_view t) {
    static constexpr std::u32string_view kEnds = U"。！？…；：,，.!?:;」』”)]】";
    if (t.empty()) return false;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so the last character
    // is decoded whole: for "。", bytes E3 80 82, start moves from 82 to E3.
    std::size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    return kEnds.find(next_cp(t, i)) != std::u32string_view::npos;
}

// Characters that open Markdown quotes, headings, lists, tables, code, images or links; such a
// line would read badly as a title.
bool begins_like_block(std::string_view t) {
    return !t.empty() && std::string_view(">#*-+|`![]").find(t.front()) != std::string_view::npos;
}

// A first line that reads like a heading, as a title.
std::string first_line_title(std::string_view body) {
    std::size_t pos = 0;
    for (;;) {
        auto nl = body.find('\n', pos);
        auto line = trim_import(body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (!line.empty()) {
            // Only the first non-blank line is considered. If it is unfit, the answer is empty and
            // later lines are not tried.
            if (ends_like_sentence(line) || begins_like_block(line) || count_chars(line) > 30) return "";
            return collapse_space(line);
        }
        if (nl == std::string_view::npos) return "";
        pos = nl + 1;
    }
}

}  // namespace

std::string epub_document_title(const XmlElement& root) {
    auto all = list_descendants(root);
    // Heading level outranks position: an h1 late in the document wins over an h2 at its start.
    // Blank headings are passed over.
    for (std::string_view h : {"h1", "h2", "h3"}) {
        for (const auto* e : all) {
            if (lower_name(*e) != h) continue;
            auto collapsed = collapse_space(collect_element_text(*e));
            auto t = trim_import(collapsed);
            if (!t.empty()) return std::string(first_chars(t, 100));
        }
    }
    // The title element is the last resort, used only when no heading has text.
    for (const auto* e : all) {
        if (lower_name(*e) != "title") continue;
        auto t = trim_import(e->text);
        if (!t.empty()) return std::string(first_chars(t, 100));
    }
    return "";
}

// Splits a long chapter at its heading lines. A heading line becomes the title of its segment and
// leaves the body; text before the first heading forms an untitled segment. Up to 2000 characters
// the text stays in one piece, headings included.
std::vector<EpubSegment> split_epub_segments(std::string_view markdown) {
    if (count_chars(markdown) <= 2000) return {EpubSegment{std::nullopt, std::string(markdown)}};
    struct Building {
        std::optional<std::string> title;
        std::string body;
        bool any = false;
    };
    // Starts with one part, so parts.back() is valid for lines that precede a heading.
    std::vector<Building> parts(1);
    std::size_t pos = 0;
    for (;;) {
        auto nl = markdown.find('\n', pos);
        auto line = markdown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (auto heading = chapter_heading(line)) {
            auto collapsed = collapse_space(*heading);
            auto t = first_chars(trim_import(collapsed), 100);
            Building b;
            if (!t.empty()) b.title = std::string(t);
            parts.push_back(std::move(b));
        } else {
            auto& last = parts.back();
            // The flag, not an empty body, tells whether a line was already added; a leading blank
            // line would otherwise lose its newline.
            if (last.any) last.body += '\n';
            last.body += line;
            last.any = true;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::vector<EpubSegment> out;
    for (auto& p : parts) {
        auto body = std::string(trim_import(squeeze_newlines(p.body)));
        // A heading with no text below it is dropped along with its title.
        if (body.empty()) continue;
        out.push_back(EpubSegment{std::move(p.title), std::move(body)});
    }
    // Reached when the text holds nothing but headings and blank lines; the whole text is kept as
    // one segment.
    if (out.empty()) out.push_back(EpubSegment{std::nullopt, std::string(markdown)});
    return out;
}

ImportParseResult import_epub(std::string_view data, std::string_view file_name, const ImportLimits& limits) {
    auto zip = open_import_zip(data);
    if (!zip) return std::string(kBroken);
    EpubReader reader(*zip, limits);
    auto container = reader.read_xml("META-INF/container.xml");
    if (!container) return std::string(kBroken);
    std::string package_path;
    for (const auto* e : list_descendants(*container)) {
        if (lower_name(*e) != "rootfile") continue;
        if (const auto* p = e->attribute("full-path")) package_path = *p;
        // The first rootfile decides, even if it has no full-path.
        break;
    }
    if (package_path.empty()) return std::string(kBroken);
    auto package = reader.read_xml(package_path);
    if (!package) return std::string(kBroken);
    auto slash = package_path.rfind('/');
    // Manifest hrefs are relative to the package file: "OEBPS/content.opf" gives "OEBPS", and a
    // package at the archive root gives an empty folder.
    std::string folder = slash == std::string::npos ? "" : package_path.substr(0, slash);

    std::map<std::string, std::pair<std::string, std::string>> manifest;
    std::vector<std::string> spine;
    std::string book_title, creator;
    // One walk gathers manifest and spine; ids are resolved only afterwards, so the order of the
    // two sections does not matter. A repeated id keeps its last item, while the first non-blank
    // title and creator win.
    for (const auto* e : list_descendants(*package)) {
        auto name = lower_name(*e);
        if (name == "item") {
            const auto* id = e->attribute("id");
            if (id && !id->empty()) {
                const auto* href = e->attribute("href");
                const auto* type = e->attribute("media-type");
                manifest.insert_or_assign(*id, std::pair(href ? *href : "", type ? *type : ""));
            }
        } else if (name == "itemref") {
            const auto* idref = e->attribute("idref");
            if (idref && !idref->empty()) spine.push_back(*idref);
        } else if (name == "title") {
            if (book_title.empty()) book_title = std::string(trim_import(e->text));
        } else if (name == "creator") {
            if (creator.empty()) creator = std::string(trim_import(e->text));
        }
    }

    struct Chapter {
        std::string title, body;
    };
    std::vector<Chapter> chapters;
    std::vector<std::string> warnings;
    for (const auto& idref : spine) {
        auto it = manifest.find(idref);
        // Matching "html" inside the media type accepts both "text/html" and
        // "application/xhtml+xml"; images, styles and unknown ids are skipped.
        if (it == manifest.end() || it->second.second.find("html") == std::string::npos || it->second.first.empty())
            continue;
        if (chapters.size() >= kMaxChapters) {
            warnings.emplace_back("章节过多，只导入前 500 章");
            break;
        }
        // The upload's inflate budget is spent: no further chapter is read.
        if (reader.budget_spent) break;
        auto doc = reader.read_xml(join_path(folder, it->second.first));
        // The upload's entity budget is spent: the rest of the book is not read.
        if (reader.entities.spent) {
            warnings.emplace_back(kEntitiesSpent);
            break;
        }
        if (!doc) continue;
        auto doc_title = epub_document_title(*doc);
        const XmlElement* body = nullptr;
        for (const auto* e : list_descendants(*doc)) {
            if (lower_name(*e) == "body") {
                body = e;
                break;
            }
        }
        // Without a body element the children of the root are converted.
        const XmlElement& holder = body ? *body : *doc;
        auto markdown = xhtml_to_markdown(holder.children);
        if (markdown.empty()) continue;
        auto segments = split_epub_segments(markdown);
        for (std::size_t k = 0; k < segments.size(); ++k) {
            auto& seg = segments[k];
            std::string title = seg.title ? *seg.title : "";
            // The document title names the document as a whole, so only its first segment may take
            // it; later ones fall back to their first line, then to a number. With 4 chapters
            // collected the next is "第 5 节".
            if (title.empty() && k == 0) title = doc_title;
            if (title.empty()) title = first_line_title(seg.body);
            if (title.empty()) title = "第 " + std::to_string(chapters.size() + 1) + " 节";
            chapters.push_back(Chapter{std::string(first_chars(title, 100)), std::move(seg.body)});
        }
    }
    if (chapters.empty()) return std::string("epub 里没有可导入的章节正文");

    std::string title = book_title;
    if (title.empty()) {
        auto base = remove_suffix_ci(file_name, {".epub"});
        title = base.empty() ? "导入的书" : base;
    }
    std::string content = title;
    if (!creator.empty()) content += "\n\n作者：" + creator;
    // A lone chapter needs no chapter title. With several, the first title stands in bold and each
    // later chapter opens with a page marker.
    if (chapters.size() == 1) {
        content += "\n\n" + chapters[0].body;
    } else {
        content += "\n\n**" + chapters[0].title + "**\n\n" + chapters[0].body;
        // The title sits inside an HTML comment, which a "-->" in it would end, hence the
        // escaping.
        for (std::size_t i = 1; i < chapters.size(); ++i)
            content += "\n\n<!-- plk:page:" + escape_comment_text(chapters[i].title) + " -->\n\n" + chapters[i].body;
    }
    ImportParseOutcome out;
    out.drafts.push_back(new_import_draft(title, content, "", {}, std::nullopt, std::nullopt, std::nullopt, file_name));
    out.warnings = std::move(warnings);
    return out;
}

}  // namespace pagelark::services::imports
