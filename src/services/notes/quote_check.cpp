/*
 * Checks a batch of quoted passages against their notes by comparing code points with white space
 * removed. check_quotes validates the batch, loads the distinct notes in one query and hands rows
 * and items to a blocking job, where classify judges one quote after another. It tries an exact
 * substring search first and falls back to scoring paragraphs with sequence_ratio. A Source per
 * note caches the stripped text and the paragraphs, so later quotes from that note reuse them.
 */
#include "services/notes/quote_check.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/text_patterns.hpp"

namespace pagelark::services {
namespace {

// check_quotes spells out this limit and the next in its error messages, so the numbers there must
// change together with these.
constexpr std::size_t kMaxItems = 50;
constexpr std::size_t kMaxQuoteChars = 20000;
constexpr std::size_t kMaxParagraphs = 4000;
constexpr std::size_t kMinWindow = 120;
constexpr double kChangedThreshold = 0.55;

bool is_ws(char32_t c) noexcept { return utf8::is_white_space(c); }

// One note's row and what classify derives from it on demand. The row pointer and the paragraph
// views point into the job's rows vector, which has to outlive them unchanged.
struct Source {
    const NoteTextRow* row = nullptr;
    std::optional<std::u32string> stripped;
    std::optional<std::vector<std::string_view>> paragraphs;
};


bool contains(const std::u32string& hay, const std::u32string& needle) {
    if (needle.size() > hay.size()) return false;
    auto it = std::search(hay.begin(), hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return it != hay.end();
}

QuoteCheckResult classify(Source& src, const std::string& quote) {
    const NoteTextRow& row = *src.row;
    std::u32string q = strip_all_whitespace(quote);
    const std::string content = row.content.value_or(std::string());
    if (!q.empty()) {
        if (!src.stripped) src.stripped = strip_all_whitespace(content);
    }
    // A quote of nothing but white space counts as present. The order of this test matters, since
    // stripped is filled just for a non-empty q.
    if (q.empty() || contains(*src.stripped, q)) {
        QuoteCheckResult ok;
        ok.status = "ok";
        ok.title = row.title;
        ok.updated_at = row.updated_at;
        return ok;
    }
    if (!src.paragraphs) {
        std::vector<std::string_view> kept;
        // The pieces view row.content, not the local copy, because src keeps them after this call
        // returns. The split is unlimited so that blank pieces don't use up kMaxParagraphs.
        for (auto piece : split_paragraphs(row.content ? std::string_view(*row.content) : std::string_view(),
                                           std::numeric_limits<std::size_t>::max())) {
            if (utf8::trim(piece).empty()) continue;
            kept.push_back(piece);
            if (kept.size() >= kMaxParagraphs) break;
        }
        src.paragraphs = std::move(kept);
    }
    const std::size_t n = q.size();
    const std::size_t w = std::max(kMinWindow, n);
    double best = 0.0;
    std::optional<std::string_view> best_text;
    for (auto p : *src.paragraphs) {
        std::u32string r = strip_all_whitespace(p);
        if (r.empty()) continue;
        // A shorter paragraph is never skipped, as its gap can't exceed n; a longer one is skipped
        // beyond n + w. A quote of 50 characters is compared with paragraphs of up to 170, one of
        // 300 with paragraphs of up to 600.
        std::size_t diff = r.size() > n ? r.size() - n : n - r.size();
        if (diff > w) continue;
        double s = sequence_ratio(build_char_index(q, std::move(r)));
        if (s > best) {
            best = s;
            best_text = utf8::trim(p);
        }
    }
    // The unrounded score decides: 0.5496 is reported as 0.55 and still gives "lost".
    bool changed = best_text && best >= kChangedThreshold;
    double rounded = std::round(best * 1000.0) / 1000.0;
    QuoteCheckResult out;
    // The outer optional is set either way, which tells the null of a lost quote from the absent
    // field of an "ok" result.
    out.new_text = changed ? std::optional<std::string>(*best_text) : std::nullopt;
    out.similarity = rounded;
    out.status = changed ? "changed" : "lost";
    out.title = row.title;
    out.updated_at = row.updated_at;
    return out;
}

}  // namespace

std::u32string strip_all_whitespace(std::string_view s) {
    std::u32string out = utf8::code_points(s);
    std::erase_if(out, is_ws);
    return out;
}

CharIndex build_char_index(std::u32string a, std::u32string b) {
    CharIndex ix{std::move(a), std::move(b), {}};
    // Rising j keeps each list sorted, which the lower_bound in sequence_ratio needs.
    for (std::uint32_t j = 0; j < ix.b.size(); ++j) ix.positions[ix.b[j]].push_back(j);
    return ix;
}

// Finds the longest common block, repeats on what lies left and right of it, and sums the block
// lengths. For "abxcd" and "abcd" the blocks are "ab" and "cd", so the ratio is 2 * 4 / 9, about
// 0.889.
double sequence_ratio(const CharIndex& ix) {
    const std::size_t A = ix.a.size();
    const std::size_t B = ix.b.size();
    if (A + B == 0) return 1.0;
    // Run lengths of the previous and the current position of a, indexed by
    // j + 1 so that j - 1 needs no test; only touched slots are cleared.
    std::vector<std::uint32_t> prev(B + 1, 0), cur(B + 1, 0);
    std::vector<std::uint32_t> prev_touched, cur_touched;
    struct Range {
        std::size_t alo, ahi, blo, bhi;
    };
    std::vector<Range> stack{{0, A, 0, B}};
    std::size_t matched = 0;
    while (!stack.empty()) {
        Range r = stack.back();
        stack.pop_back();
        std::size_t besti = r.alo, bestj = r.blo, bestk = 0;
        for (std::size_t i = r.alo; i < r.ahi; ++i) {
            cur_touched.clear();
            auto it = ix.positions.find(ix.a[i]);
            if (it != ix.positions.end()) {
                const auto& list = it->second;
                auto from = std::lower_bound(list.begin(), list.end(), static_cast<std::uint32_t>(r.blo));
                for (auto p = from; p != list.end() && *p < r.bhi; ++p) {
                    std::uint32_t j = *p;
                    std::uint32_t k = prev[j] + 1;
                    cur[j + 1] = k;
                    cur_touched.push_back(j + 1);
                    // The strict comparison keeps the first of equally long blocks, earliest in a
                    // and then in b. Another choice could split the ranges differently and change
                    // the ratio.
                    if (k > bestk) {
                        besti = i + 1 - k;
                        bestj = j + 1 - k;
                        bestk = k;
                    }
                }
            }
            // prev becomes the next cur, so it must be all zero before the swap.
            for (auto t : prev_touched) prev[t] = 0;
            std::swap(prev, cur);
            std::swap(prev_touched, cur_touched);
        }
        // Runs left over from the last row would otherwise be extended by the next range.
        for (auto t : prev_touched) prev[t] = 0;
        prev_touched.clear();
        if (bestk == 0) continue;
        matched += bestk;
        if (r.alo < besti && r.blo < bestj) stack.push_back({r.alo, besti, r.blo, bestj});
        if (besti + bestk < r.ahi && bestj + bestk < r.bhi)
            stack.push_back({besti + bestk, r.ahi, bestj + bestk, r.bhi});
    }
    return 2.0 * static_cast<double>(matched) / static_cast<double>(A + B);
}

Task<QuoteCheckOut> check_quotes(Process& state, CallerId caller, QuoteCheckIn in) {
    if (in.items.empty() || in.items.size() > kMaxItems) throw unprocessable("items 需包含 1~50 个条目");
    for (const auto& item : in.items)
        if (utf8::char_count(item.text) > kMaxQuoteChars) throw unprocessable("引用文本不能超过 20000 字符");

    std::vector<std::int64_t> ids;
    for (const auto& item : in.items)
        if (item.id > 0) ids.push_back(item.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::vector<NoteTextRow> rows;
    if (!ids.empty()) {
        std::string sql = "SELECT id, title, content, updated_at FROM notes WHERE user_id = ? AND deleted_at IS NULL AND id IN (";
        db::Params params{caller};
        sql += db::placeholders(ids.size());
        for (const auto& v : ids) params.emplace_back(v);
        sql += ")";
        rows = co_await state.pool.fetch_all<NoteTextRow>(sql, std::move(params));
    }

    auto job = [rows = std::move(rows), items = std::move(in.items)]() mutable {
        std::unordered_map<std::int64_t, Source> sources;
        for (const auto& row : rows) sources[row.id].row = &row;
        QuoteCheckOut out;
        out.items.reserve(items.size());
        for (const auto& item : items) {
            // Results keep the order of the items. An id of zero or below, or one without a row,
            // ends as "missing".
            auto it = item.id > 0 ? sources.find(item.id) : sources.end();
            if (it == sources.end()) {
                QuoteCheckResult missing;
                missing.status = "missing";
                out.items.push_back(std::move(missing));
                continue;
            }
            out.items.push_back(classify(it->second, item.text));
        }
        return out;
    };
    co_return co_await state.runtime.blocking(std::move(job));
}

}  // namespace pagelark::services
