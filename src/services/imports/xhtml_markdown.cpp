/*
 * Renders a parsed XHTML tree as one Markdown text of at most kMarkdownCharLimit characters.
 * Converter walks the tree: block appends entries to a list of lines, and inline_into builds the
 * text inside one block in a single buffer. An element's tail, the text after it, is left to
 * whoever walks its parent. The walks share a work budget and a count of emitted characters; when
 * either runs out, stopped_ ends the walk for good, though text already built can still be
 * written. finish then joins the lines, reduces blank lines and makes the exact cut.
 */
#include "services/imports/xhtml_markdown.hpp"

#include <algorithm>
#include <array>

#include "services/imports/import_text.hpp"

namespace pagelark::services::imports {

namespace {

using xml::XmlElement;

// A child with one of these names makes its parent a container that is walked block by block
// instead of being flattened into one paragraph.
constexpr std::array<std::string_view, 24> kBlockNames = {
    "p",   "h1",  "h2",    "h3",     "h4",     "h5",      "h6",      "ul",         "ol",
    "li",  "hr",  "tr",    "td",     "th",     "div",     "pre",     "body",       "table",
    "header", "footer", "section", "article", "en-note", "blockquote",
};

bool is_block_name(std::string_view n) { return std::find(kBlockNames.begin(), kBlockNames.end(), n) != kBlockNames.end(); }

// Looks at direct children only: a div that holds just a b element is no container and becomes one
// inline paragraph.
bool is_block_container(const XmlElement& e) {
    return std::any_of(e.children.begin(), e.children.end(),
                       [](const XmlElement& c) { return is_block_name(c.local_name()); });
}

bool is_blank(std::string_view s) { return trim_import(s).empty(); }

std::string lf_to_space(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

std::size_t input_size(const XmlElement& e) {
    std::size_t n = 1 + e.text.size() + e.tail.size();
    for (const auto& c : e.children) n += input_size(c);
    return n;
}

class Converter {
public:
    // The budget grows linearly with the input, because nested marks handle the same text again at
    // each level. An input of 1000 gets 16000 + 4194304 units.
    explicit Converter(std::size_t input) : work_budget_(16 * input + (4u << 20)) {}

    void block(const XmlElement& e, std::vector<std::string>& lines) {
        if (stopped()) return;
        auto name = e.local_name();
        if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
            // A heading must fit on one line, so line feeds become spaces. For h3, '3' - '0' gives
            // three # signs; hr has the same length but no digit and goes on to its own case.
            std::string t(trim_import(lf_to_space(inline_text(e))));
            if (!t.empty()) {
                push(lines, "");
                push(lines, std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " " + t);
            }
        } else if (name == "ul" || name == "ol") {
            list(e, 0, name == "ol", lines);
        } else if (name == "hr") {
            push(lines, "");
            push(lines, "---");
        } else if (name == "pre") {
            std::string code;
            // Takes the raw text, since inline marks would show literally inside a fence. CRLF
            // becomes LF below, and line feeds at the end go so that the closing fence follows the
            // code directly.
            collect(e, code);
            std::string lf;
            lf.reserve(code.size());
            for (std::size_t i = 0; i < code.size(); ++i) {
                if (code[i] == '\r' && i + 1 < code.size() && code[i + 1] == '\n') continue;
                lf += code[i];
            }
            while (!lf.empty() && lf.back() == '\n') lf.pop_back();
            push(lines, "");
            push(lines, "```");
            push(lines, std::move(lf));
            push(lines, "```");
        } else if (name == "table") {
            table(e, lines);
        } else if (name == "blockquote") {
            quote(e, lines);
        } else if (is_block_container(e)) {
            auto own = trim_import(e.text);
            if (!own.empty()) {
                push(lines, "");
                push(lines, std::string(own));
            }
            for (const auto& c : e.children) {
                block(c, lines);
                tail_paragraph(c, lines);
            }
        } else {
            // inline_text applies the rules for e's own name too, so a bold element standing
            // between blocks keeps its marks.
            std::string t(trim_import(inline_text(e)));
            if (!t.empty()) {
                push(lines, "");
                push(lines, std::move(t));
            }
        }
    }

    // Text after a block-level element, as a paragraph of its own.
    void tail_paragraph(const XmlElement& e, std::vector<std::string>& lines) {
        // block never reads the tail of its element, so a caller has to run this right after it to
        // keep that text, and in document order.
        auto t = trim_import(e.tail);
        if (t.empty() || stopped()) return;
        spend(t.size());
        push(lines, "");
        push(lines, std::string(t));
    }

    void collect(const XmlElement& e, std::string& out) {
        if (stopped()) return;
        spend(1 + e.text.size());
        append(out, e.text);
        for (const auto& c : e.children) {
            collect(c, out);
            spend(c.tail.size());
            append(out, c.tail);
        }
    }

    std::string inline_text(const XmlElement& e) {
        std::string buf;
        inline_into(e, buf);
        return buf;
    }

    bool stopped() const { return stopped_; }

private:
    void spend(std::size_t n) {
        work_ += n;
        if (work_ > work_budget_) stopped_ = true;
    }

    // What was built is still written after the work stopped; only a full
    // body takes no more lines.
    void push(std::vector<std::string>& lines, std::string line) {
        if (emitted_ >= kMarkdownCharLimit) return;
        // The 1 is for the line feed that finish puts between lines. The line that crosses the
        // limit is stored whole and cut there.
        emitted_ += count_chars(line) + 1;
        lines.push_back(std::move(line));
        if (emitted_ >= kMarkdownCharLimit) stopped_ = true;
    }

    // Appends unless the text under construction is already past what one
    // body may hold.
    void append(std::string& out, std::string_view s) {
        if (stopped_) return;
        // A UTF-8 character has at most four bytes, so this many bytes always hold a full body.
        // std::min keeps the subtraction from wrapping when inserted marks have already made out
        // longer.
        if (out.size() + s.size() > 4 * kMarkdownCharLimit) {
            out.append(s.substr(0, 4 * kMarkdownCharLimit - std::min(out.size(), 4 * kMarkdownCharLimit)));
            stopped_ = true;
            return;
        }
        out.append(s);
    }

    static bool qualifying_href(const std::string* href) {
        return href && (href->starts_with("http") || href->starts_with("mailto:"));
    }

    void inline_into(const XmlElement& e, std::string& buf) {
        if (stopped_) return;
        spend(1 + e.text.size());
        auto name = e.local_name();
        if (name == "br") {
            append(buf, "\n");
            return;
        }
        if (name == "img") return;
        if (name == "en-todo") {
            const auto* checked = e.attribute("checked");
            append(buf, checked && *checked == "true" ? "[x] " : "[ ] ");
            return;
        }
        if (name == "en-media") {
            const auto* type = e.attribute("type");
            std::string_view label = "附件";
            if (type) {
                if (type->starts_with("image")) label = "图片";
                else if (type->starts_with("audio")) label = "音频";
                else if (type->starts_with("video")) label = "视频";
                else if (*type == "application/pdf") label = "PDF";
            }
            append(buf, "［" + std::string(label) + "，未随导入迁移］");
            return;
        }
        if (name == "en-crypt") {
            append(buf, "［加密内容，需在原平台查看］");
            return;
        }
        // buf is shared by the whole block; start tells where this element's part begins, so the
        // marks below leave the text before it alone.
        const std::size_t start = buf.size();
        append(buf, e.text);
        for (const auto& c : e.children) {
            inline_into(c, buf);
            spend(c.tail.size());
            append(buf, c.tail);
        }
        if (stopped_) return;
        std::string_view s = std::string_view(buf).substr(start);
        auto t = trim_import(s);
        // Kept as numbers because s and t point into buf and do not survive an insert.
        const std::size_t lead = start + static_cast<std::size_t>(t.data() - s.data());
        const std::size_t tlen = t.size();
        auto wrap = [&](std::string_view mark) {
            spend(tlen);
            // The marks go inside the outer white space, as Markdown needs: " x " in a b element
            // has lead 1 and tlen 1, so ** goes in at 1 and then at 1 + 2 + 1 = 4, giving " **x**
            // ".
            buf.insert(lead, mark);
            buf.insert(lead + mark.size() + tlen, mark);
        };
        if (name == "code" || name == "tt") {
            spend(buf.size() - start);
            buf.insert(start, "`");
            buf += '`';
            return;
        }
        if (name == "a") {
            const auto* href = e.attribute("href");
            if (!qualifying_href(href)) return;
            // A copy, since t points into the part of buf that the resize drops. A link without
            // text shows its address.
            std::string text = tlen ? std::string(t) : *href;
            spend(text.size());
            buf.resize(start);
            buf += "[" + text + "](" + *href + ")";
            return;
        }
        // Without this an empty bold element would leave "****" in the text.
        if (tlen == 0) return;
        if (name == "s" || name == "del" || name == "strike") wrap("~~");
        else if (name == "i" || name == "em") wrap("*");
        else if (name == "b" || name == "strong") wrap("**");
    }

    void list(const XmlElement& e, std::size_t indent, bool ordered, std::vector<std::string>& lines) {
        std::size_t counter = 0;
        // Each li is passed over twice: first its inline content is joined into the item line,
        // then nested lists are written below it. An item A holding a list of B, followed by C,
        // gives "- A", "  - B" and "  C".
        for (const auto& li : e.children) {
            if (stopped_) return;
            if (li.local_name() != "li") continue;
            ++counter;
            std::string marker = ordered ? std::to_string(counter) + ". " : "- ";
            std::string item;
            append(item, li.text);
            for (const auto& c : li.children) {
                auto n = c.local_name();
                if (n == "ul" || n == "ol") continue;
                inline_into(c, item);
                append(item, c.tail);
            }
            std::string t(trim_import(lf_to_space(std::move(item))));
            push(lines, std::string(indent, ' ') + marker + t);
            for (const auto& c : li.children) {
                auto n = c.local_name();
                if (n != "ul" && n != "ol") continue;
                list(c, indent + 2, n == "ol", lines);
                // Text after a nested list stays in the item, at that list's indent.
                auto tail = trim_import(c.tail);
                if (!tail.empty()) push(lines, std::string(indent + 2, ' ') + std::string(tail));
            }
        }
    }

    // Finds rows at any depth, such as under tbody, in document order. The pointers are valid only
    // as long as the tree.
    void rows_of(const XmlElement& e, std::vector<const XmlElement*>& rows) {
        for (const auto& c : e.children) {
            if (stopped_) return;
            spend(1);
            if (c.local_name() == "tr") rows.push_back(&c);
            rows_of(c, rows);
        }
    }

    void table(const XmlElement& e, std::vector<std::string>& lines) {
        std::vector<const XmlElement*> rows;
        rows_of(e, rows);
        std::vector<std::vector<std::string>> cells;
        std::size_t width = 0;
        // Rows past what one body can hold are not built.
        std::size_t built = 0;
        for (const auto* row : rows) {
            if (stopped_ || built > 4 * kMarkdownCharLimit) break;
            std::vector<std::string> r;
            for (const auto& c : row->children) {
                auto n = c.local_name();
                if (n != "td" && n != "th") continue;
                // A line feed inside a cell would end the table row, so white space is collapsed
                // first.
                auto text = collapse_space(inline_text(c));
                r.emplace_back(trim_import(text));
                built += r.back().size() + 3;
            }
            if (r.empty()) continue;
            width = std::max(width, r.size());
            cells.push_back(std::move(r));
        }
        if (cells.empty()) return;
        // Short rows are filled up to the widest one: with width 3, the cells a and b give "| a |
        // b |  |".
        auto line_of = [&](const std::vector<std::string>& r) {
            std::string s = "| ";
            for (std::size_t i = 0; i < width; ++i) {
                if (i) s += " | ";
                if (i < r.size()) s += r[i];
            }
            return s + " |";
        };
        push(lines, "");
        // The first row becomes the header whether it holds th or td, as a Markdown table needs
        // one above the dashes.
        push(lines, line_of(cells[0]));
        push(lines, line_of(std::vector<std::string>(width, "---")));
        for (std::size_t i = 1; i < cells.size(); ++i) push(lines, line_of(cells[i]));
    }

    void quote(const XmlElement& e, std::vector<std::string>& lines) {
        std::vector<std::string> local;
        // Counted once, when the prefixed lines go out.
        const std::size_t before = emitted_;
        for (const auto& c : e.children) {
            block(c, local);
            tail_paragraph(c, local);
        }
        // The nested push calls have counted the lines of local already. With 100 before and 50
        // inside, emitted_ goes from 150 back to 100 and then grows by the prefixed lines.
        // stopped_ is not put back.
        emitted_ = before;
        if (local.empty()) {
            auto own = trim_import(e.text);
            if (!own.empty()) local.emplace_back(own);
        }
        if (!lines.empty() && !is_blank(lines.back())) push(lines, "");
        bool started = false;
        for (auto& entry : local) {
            // Most blocks open with an empty line. At the start it is dropped; later it becomes a
            // bare ">" so that the quote is not split in two.
            if (!started && is_blank(entry)) continue;
            started = true;
            push(lines, entry.empty() ? std::string(">") : "> " + entry);
        }
    }

    std::size_t work_ = 0;
    std::size_t work_budget_;
    std::size_t emitted_ = 0;
    bool stopped_ = false;
};

std::string finish(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    // Blocks add blank lines without looking at their neighbours, so long runs and a blank start
    // are normal here. The cut comes last, so that the limit applies to the final text.
    auto squeezed = squeeze_newlines(joined);
    return std::string(first_chars(trim_import(squeezed), kMarkdownCharLimit));
}

}  // namespace

std::string xhtml_to_markdown(const std::string& leading_text, const std::vector<XmlElement>& elements) {
    std::size_t size = leading_text.size();
    for (const auto& e : elements) size += input_size(e);
    Converter conv(size);
    std::vector<std::string> lines;
    auto lead = trim_import(leading_text);
    if (!lead.empty()) {
        // These lines bypass push and are not in emitted_; the cut in finish still covers them.
        lines.emplace_back();
        lines.emplace_back(lead);
    }
    for (const auto& e : elements) {
        conv.block(e, lines);
        conv.tail_paragraph(e, lines);
    }
    return finish(lines);
}

std::string xhtml_to_markdown(const std::vector<XmlElement>& elements) { return xhtml_to_markdown("", elements); }

std::string collect_element_text(const XmlElement& element) {
    Converter conv(input_size(element));
    std::string out;
    // The text is neither trimmed nor marked up. collect spends no more than input_size, so only
    // the size cap in append can stop it.
    conv.collect(element, out);
    return out;
}

}  // namespace pagelark::services::imports
