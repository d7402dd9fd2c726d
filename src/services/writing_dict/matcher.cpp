/*
 * Finds a term and its alternative spellings in a text, replaces them, and reports them as JSON
 * for the check. Patterns and text are both folded, the search runs over the folded bytes, and the
 * spans it yields are character indexes into the original text. The check calls begin_term_check
 * once per term, check_note_against_terms once per note, and finish_term_check at the end.
 * CheckRun carries the limits, counters and buffers shared by all terms and notes. Matches in
 * protected ranges are left alone by both the replacement and the check.
 */
#include "services/writing_dict/matcher.hpp"

#include <algorithm>
#include <limits>

#include "core/py_json.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services::writing_dict {
namespace {

// Apart from four listed code points, non-ASCII characters do not count as word characters, so an
// ASCII term standing directly between Chinese characters still matches.
bool word_char(char32_t cp) noexcept {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    return cp == 0x130 || cp == 0x131 || cp == 0x17F || cp == 0x212A;
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// The next occurrence of one pattern at or after folded byte `from` that
// passes its word-boundary test.
struct Cursor {
    const FoldedPattern* p;
    // kNone in start marks a used-up pattern; the search loops test only start.
    std::uint32_t start = kNone, end = kNone;

    void seek(const PreparedText& t, std::size_t from) {
        const std::string_view hay(t.folded);
        const std::size_t n = t.size();
        while (true) {
            std::size_t f = hay.find(p->bytes, from);
            if (f == std::string_view::npos) {
                start = end = kNone;
                return;
            }
            // The hit is a byte offset; spans are counted in characters. Folding maps one code
            // point to one, so the match is as long as the pattern's cps, even where the folded
            // bytes differ in length from the original.
            std::size_t s = t.index_of_folded(f);
            std::size_t e = s + p->cps.size();
            // Keeps an ASCII pattern from matching inside a longer word. For "cat" in "concatenate
            // cat" the hit at 3 fails because "n" stands before it, the search resumes at byte 4,
            // and the hit at 12 passes. Patterns with any non-ASCII character skip this test.
            if (p->ascii && ((s > 0 && word_char(t.cps[s - 1])) || (e < n && word_char(t.cps[e])))) {
                from = f + 1;
                continue;
            }
            start = static_cast<std::uint32_t>(s);
            end = static_cast<std::uint32_t>(e);
            return;
        }
    }
};

}  // namespace

// Fills cps and bytes from the same folded code points, so their lengths describe the same
// pattern: cps gives the span length, bytes is what gets searched.
FoldedPattern fold_pattern(std::string_view text) {
    FoldedPattern p;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += utf8::next_char(text, i, cp);
        char32_t f = fold_char(cp);
        p.cps.push_back(f);
        utf8::append(p.bytes, f);
    }
    // Tested on the original text, not on the folded form, so a non-ASCII character that folds to
    // an ASCII letter still turns the boundary test off.
    p.ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return p;
}

CompiledTerm compile_term(std::string_view term, const std::vector<std::string>& alternatives) {
    CompiledTerm c;
    c.term = std::string(term);
    c.folded_term = casefold_text(term);
    c.term_pattern = fold_pattern(term);
    std::vector<const std::string*> kept;
    for (const auto& alt : alternatives) {
        // An alternative that differs from the term only in case is dropped, because the term's
        // own pattern finds it anyway. Among the alternatives only exact duplicates are dropped.
        if (alt.empty() || casefold_text(alt) == c.folded_term) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const std::string* k) { return *k == alt; })) continue;
        kept.push_back(&alt);
    }
    for (const auto* alt : kept) c.alternatives.push_back(fold_pattern(*alt));
    // Longest first, because the earlier pattern wins when two start at the same place: with "web"
    // and "web site" as alternatives, the text "web site" is taken whole. The stable sort keeps
    // the given order among equal lengths.
    std::stable_sort(c.alternatives.begin(), c.alternatives.end(),
                     [](const FoldedPattern& a, const FoldedPattern& b) { return a.cps.size() > b.cps.size(); });
    return c;
}

void find_pattern_matches(const PreparedText& text, const std::vector<const FoldedPattern*>& patterns,
                          std::vector<Span>& out) {
    out.clear();
    // An empty pattern ends the trying at every position: those after it never match.
    std::size_t usable = 0;
    while (usable < patterns.size() && !patterns[usable]->cps.empty()) ++usable;
    // An empty term therefore matches nothing, rather than matching at every position.
    if (usable == 0 || text.size() == 0) return;
    if (usable == 1) {
        Cursor c{patterns[0]};
        c.seek(text, 0);
        while (c.start != kNone) {
            out.emplace_back(c.start, c.end);
            // The search goes on behind the match, so spans never overlap. Usable patterns are not
            // empty, so each round moves forward and the loop ends.
            c.seek(text, text.folded_offs[c.end]);
        }
        return;
    }
    // One cursor per pattern; the leftmost wins, the earlier pattern on a tie.
    std::vector<Cursor> cursors;
    cursors.reserve(usable);
    for (std::size_t i = 0; i < usable; ++i) {
        cursors.push_back(Cursor{patterns[i]});
        cursors.back().seek(text, 0);
    }
    while (true) {
        const Cursor* best = nullptr;
        for (const auto& c : cursors)
            if (c.start != kNone && (!best || c.start < best->start)) best = &c;
        if (!best) return;
        // Copied because best points into cursors, and the seek calls below may change that very
        // cursor.
        Span span{best->start, best->end};
        out.push_back(span);
        // Only cursors that start inside the taken span move. One that starts at or after its end
        // is still the next occurrence of its pattern and keeps its place.
        for (auto& c : cursors)
            if (c.start != kNone && c.start < span.second) c.seek(text, text.folded_offs[span.second]);
    }
}

// No value means the text already reads exactly like the term. For the term "Tokyo" a match
// "tokyo" gets a replacement and "Tokyo" does not. The returned view points into term and is valid
// only while term lives.
std::optional<std::string_view> replacement_for_match(const CompiledTerm& term, std::string_view matched) noexcept {
    if (matched == term.term) return std::nullopt;
    return std::string_view(term.term);
}

namespace {

std::string replace_matches(std::string_view s, const std::vector<const FoldedPattern*>& patterns,
                            const CompiledTerm& term, std::int64_t& count) {
    PreparedText t;
    prepare_text(s, t);
    std::vector<Span> spans;
    find_pattern_matches(t, patterns, spans);
    std::string out;
    // The end, in characters, of the last match that was replaced. Matches passed over do not move
    // it, so their text is copied unchanged with the next gap.
    std::size_t last = 0;
    bool replaced = false;
    for (const auto& [start, end] : spans) {
        if (t.any_protected(start, end)) continue;
        if (!replacement_for_match(term, t.slice(start, end))) continue;
        // Character indexes go through offs to become byte offsets, since s is cut by bytes.
        out.append(s.substr(t.offs[last], t.offs[start] - t.offs[last]));
        out += term.term;
        ++count;
        last = end;
        replaced = true;
    }
    if (!replaced) return std::string(s);
    out.append(s.substr(t.offs[last]));
    return out;
}

}  // namespace

// Alternatives are replaced first, then the term's own pattern corrects the case of what is left.
// With the term "Tokyo", the alternative "Tokio" and nothing protected, "Tokio and tokyo" becomes
// "Tokyo and tokyo" and then "Tokyo and Tokyo", with a count of 2. What the first pass inserted
// already equals the term, so the second does not count it again.
std::pair<std::string, std::int64_t> apply_term_to_text(std::string_view text, const CompiledTerm& term) {
    std::int64_t count = 0;
    std::string s1;
    if (!term.alternatives.empty()) {
        std::vector<const FoldedPattern*> alts;
        for (const auto& a : term.alternatives) alts.push_back(&a);
        s1 = replace_matches(text, alts, term, count);
    } else {
        s1 = std::string(text);
    }
    std::string s2 = replace_matches(s1, {&term.term_pattern}, term, count);
    return {std::move(s2), count};
}

// Refuses to put text into a note whose ebook property is set. Missing or empty properties pass,
// while properties that cannot be read as a JSON object raise an internal error instead of being
// treated as unset.
void check_ebook_write(const std::optional<std::string>& properties, std::string_view new_text) {
    if (!properties || properties->empty()) return;
    if (!utf8::is_valid(*properties)) throw internal_error("a note's properties are not JSON");
    auto parsed = parse_py_json(*properties);
    if (!parsed) throw internal_error("a note's properties are not JSON");
    if (!parsed.value.is_obj()) throw internal_error("a note's properties are not a JSON object");
    const PyValue* ebook = nullptr;
    for (const auto& [k, v] : parsed.value.as_obj())
        if (k == "ebook") ebook = &v;  // the last of repeated keys, as a dict keeps it
    if (!ebook) return;
    // Follows Python's truth rules: 0, 0.0, false, null and empty strings, lists or objects leave
    // it unset, while the string "0" sets it.
    bool set = false;
    switch (ebook->kind()) {
        case PyValue::Kind::Bool: set = ebook->as_bool(); break;
        case PyValue::Kind::Int: set = ebook->as_int() != 0; break;
        case PyValue::Kind::Big: set = true; break;
        case PyValue::Kind::Float: set = ebook->as_float() != 0.0; break;
        case PyValue::Kind::Str: set = !ebook->as_str().empty(); break;
        case PyValue::Kind::Arr: set = !ebook->as_arr().empty(); break;
        case PyValue::Kind::Obj: set = !ebook->as_obj().empty(); break;
        case PyValue::Kind::Null: break;
    }
    // Empty text is let through even for an ebook note, so emptying such a note remains possible.
    if (set && !new_text.empty()) throw conflict("电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑");
}

// ---- the check

TermCheckState begin_term_check(WritingTermRow row) {
    TermCheckState st;
    st.compiled = compile_term(row.term, decode_alternatives(row.alternatives));
    auto ids = decode_ignored_notes(row.ignored_notes);
    st.ignored = std::set<std::int64_t>(ids.begin(), ids.end());
    // The row is moved last because the lines above still read its term, alternatives and ignored
    // notes.
    st.row = std::move(row);
    return st;
}

namespace {

void write_hit(const PreparedText& t, const CompiledTerm& term, std::size_t s, std::size_t e, std::string& out) {
    std::size_t line = t.line_of(s);
    std::size_t L = t.line_starts[line];
    // L and R bound the line's characters, with the line feed itself outside.
    std::size_t R = line + 1 < t.line_starts.size() ? t.line_starts[line + 1] - 1 : t.size();
    // A span never crosses a line feed unless the pattern holds one.
    if (R < e) {
        // For a match that runs over a line feed, the context ends with the match's last line.
        // Otherwise to would fall before e, and the unsigned to - e below would wrap around.
        R = e;
        while (R < t.size() && t.cps[R] != '\n') ++R;
    }
    std::string_view matched = t.slice(s, e);
    out += "{\"line\":";
    out += std::to_string(line + 2);
    out += ",\"col\":";
    out += std::to_string(s - L + 1);
    out += ",\"before\":";
    // At most 24 characters of the line go before the match, with an ellipsis if more were cut.
    // For a match 30 characters into the line, the context starts at the sixth offset and the
    // column is 31.
    std::size_t from = s - L > 24 ? s - 24 : L;
    std::string before = s - L > 24 ? "…" : "";
    before += collapse_whitespace(t.cps.data() + from, s - from);
    write_json_string(before, out);
    out += ",\"match\":";
    write_json_string(matched, out);
    out += ",\"after\":";
    std::size_t to = std::min(e + 24, R);
    std::string after = collapse_whitespace(t.cps.data() + e, to - e);
    if (e + 24 < R) after += "…";
    write_json_string(after, out);
    out += ",\"from\":";
    write_json_string(matched, out);
    out += ",\"to\":";
    write_json_string(term.term, out);
    out += '}';
}

}  // namespace

void check_note_against_terms(const CheckNoteRow& note, std::vector<TermCheckState>& terms, CheckRun& run) {
    // Counted before the length test, so scanned includes the notes listed under skipped.
    ++run.scanned;
    std::string_view content = note.content ? std::string_view(*note.content) : std::string_view();
    // Cheap bound first: a text of at most this many bytes has at most as many characters.
    if (content.size() > kMaxScannedChars && utf8::char_count(content) > kMaxScannedChars) {
        if (!run.skipped_json.empty()) run.skipped_json += ',';
        run.skipped_json += "{\"noteId\":" + std::to_string(note.id) + ",\"title\":";
        write_json_string(note.title, run.skipped_json);
        run.skipped_json += '}';
        return;
    }
    if (terms.empty()) return;
    // The buffer lives in run and is prepared once per note for all terms; the spans taken below
    // index into it and are of no use after the next note.
    PreparedText& t = run.text;
    prepare_text(content, t);
    std::vector<const FoldedPattern*> list;
    std::vector<Span> hits;
    for (auto& st : terms) {
        const CompiledTerm& c = st.compiled;
        hits.clear();
        std::int64_t prot = 0;
        // Hits in start order; a span starting where an earlier one starts is
        // passed over, so the term's own form wins over an alternative.
        auto take = [&](const std::vector<Span>& spans) {
            for (const auto& [s, e] : spans) {
                // Text that already equals the term is neither a hit nor counted as protected, so
                // this test comes before the one for protection.
                if (!replacement_for_match(c, t.slice(s, e))) continue;
                if (t.any_protected(s, e)) {
                    ++prot;
                    continue;
                }
                hits.emplace_back(s, e);
            }
        };
        list.assign(1, &c.term_pattern);
        find_pattern_matches(t, list, run.spans);
        if (c.alternatives.empty()) {
            take(run.spans);
        } else {
            list.clear();
            for (const auto& a : c.alternatives) list.push_back(&a);
            find_pattern_matches(t, list, run.alt_spans);
            // Merge the two ordered lists; on an equal start the term's span
            // is decided first and the alternative's is dropped whatever the
            // decision was.
            std::size_t i = 0, j = 0;
            std::vector<Span> one(1);
            while (i < run.spans.size() || j < run.alt_spans.size()) {
                bool from_term = j >= run.alt_spans.size() ||
                                 (i < run.spans.size() && run.spans[i].first <= run.alt_spans[j].first);
                if (from_term) {
                    // Both lists have a span at this start. For the term "web" and the alternative
                    // "web site", the text "web site" gives the term's span an exact spelling and
                    // thus no hit, so j stays and the alternative is judged next. In "Web site"
                    // the term's span is a hit, and the alternative at the same start is dropped.
                    if (j < run.alt_spans.size() && run.alt_spans[j].first == run.spans[i].first) {
                        // The term's span is handed over first; when it is a
                        // hit the alternative's is ignored, else the
                        // alternative is judged on its own.
                        std::size_t before = hits.size();
                        one[0] = run.spans[i++];
                        take(one);
                        if (hits.size() > before) ++j;
                    } else {
                        one[0] = run.spans[i++];
                        take(one);
                    }
                } else {
                    one[0] = run.alt_spans[j++];
                    take(one);
                }
            }
        }
        // Added before the early exit below, so a note whose matches are all protected still
        // counts here although it gets no entry.
        st.protected_count += prot;
        const std::size_t n = hits.size();
        if (n == 0) continue;
        if (n > kMaxHitsPerNote) st.truncated = true;
        // With include_ignored set, an ignored note is treated like any other: its hits are listed
        // and go into total.
        bool ignored = !run.include_ignored && st.ignored.contains(note.id);
        // The entry's count stops at the limit, while the term's totals further down add the full
        // n.
        std::size_t count = std::min(n, kMaxHitsPerNote);
        std::string& out = st.notes_json;
        if (!out.empty()) out += ',';
        out += "{\"noteId\":" + std::to_string(note.id) + ",\"title\":";
        write_json_string(note.title, out);
        out += ",\"category\":";
        write_json_string(note.category.value_or(""), out);
        out += ignored ? ",\"ignored\":true" : ",\"ignored\":false";
        out += ",\"count\":" + std::to_string(count) + ",\"hits\":[";
        if (!ignored) {
            // The budget is shared by all terms and notes of the run. It cannot wrap, because
            // listed never exceeds what is left. With 3 places left and a count of 5, three hits
            // are written and truncated is set; later notes still get an entry, but with an empty
            // hit list.
            std::size_t budget = kMaxHitsPerAnswer - run.hits_listed;
            std::size_t listed = std::min(count, budget);
            if (listed < count) st.truncated = true;
            for (std::size_t k = 0; k < listed; ++k) {
                if (k) out += ',';
                write_hit(t, c, hits[k].first, hits[k].second, out);
            }
            run.hits_listed += listed;
        }
        out += "]}";
        (ignored ? st.ignored_total : st.total) += static_cast<std::int64_t>(n);
    }
}

void finish_term_check(const TermCheckState& st, std::string& out) {
    out += "{\"id\":" + std::to_string(st.row.id) + ",\"term\":";
    write_json_string(st.row.term, out);
    out += ",\"alternatives\":[";
    // Decoded afresh from the row, so the answer shows the alternatives as stored, in their stored
    // order, and not the reduced and sorted list used for matching.
    auto alts = decode_alternatives(st.row.alternatives);
    for (std::size_t i = 0; i < alts.size(); ++i) {
        if (i) out += ',';
        write_json_string(alts[i], out);
    }
    out += "],\"note\":";
    write_json_string(st.row.note.value_or(""), out);
    out += ",\"ignoredNotes\":[";
    bool first = true;
    for (auto id : st.ignored) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(id);
    }
    // notes_json already holds finished entries separated by commas, so it only needs the
    // brackets; a term without hits gives an empty list.
    out += "],\"notes\":[" + st.notes_json + "],\"total\":" + std::to_string(st.total) +
           ",\"ignoredTotal\":" + std::to_string(st.ignored_total) +
           ",\"protectedCount\":" + std::to_string(st.protected_count) +
           (st.truncated ? ",\"truncated\":true}" : ",\"truncated\":false}");
}

}  // namespace pagelark::services::writing_dict
