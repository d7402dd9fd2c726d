#include "services/bookstore/sources_chapter.hpp"

#include "core/detached_work.hpp"
#include <charconv>
#include <mutex>
#include <chrono>

#include "core/utf8.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/slot_board.hpp"
#include "services/bookstore/sources.hpp"
#include "services/bookstore/sources_toc.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kChapterPageLimit = 6;
constexpr std::size_t kChapterTextMaxChars = 204'800;
constexpr std::chrono::seconds kChapterLimit{120};

std::optional<std::int64_t> to_i64(std::string_view digits) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::string regex_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string before_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

double wall_now(Process& state) {
    return std::chrono::duration<double>(state.clock.now_utc().time_since_epoch()).count();
}

}  // namespace

std::string url_stem(std::string_view url) {
    std::string part = before_query(url);
    std::string lower = unicode_lower(part);
    if (lower.ends_with(".html")) return part.substr(0, part.size() - 5);
    if (lower.ends_with(".htm")) return part.substr(0, part.size() - 4);
    if (lower.ends_with(".xhtml")) return part.substr(0, part.size() - 6);
    return part;
}

std::string numbered_page_url(std::string_view chapter_url, std::int64_t n) {
    bool htm = unicode_lower(before_query(chapter_url)).ends_with(".htm");
    return url_stem(chapter_url) + "_" + std::to_string(n) + (htm ? ".htm" : ".html");
}

std::optional<std::int64_t> find_page_total(std::string_view text) {
    std::vector<std::string> g;
    if (!builtin_regex(R"(第\s*(?:&nbsp;)*[\(（]\s*(\d+)\s*/\s*(\d+)\s*[\)）]\s*(?:&nbsp;)*页)").first(text, g)) return std::nullopt;
    return to_i64(g[2]);
}

std::optional<std::int64_t> page_number_of_url(std::string_view url) {
    std::vector<std::string> g;
    if (!builtin_regex(R"((?i)[_\-](\d+)\.html?$)").first(url, g)) return std::nullopt;
    return to_i64(g[1]);
}

bool is_same_chapter_page(std::string_view chapter_url, std::string_view candidate) {
    if (candidate.empty()) return false;
    std::string stem = url_stem(candidate);
    std::string chapter = url_stem(chapter_url);
    if (stem == chapter) return true;
    auto re = Regex::compile("^" + regex_escape(chapter) + R"([_\-]\d+$)", kRuleRegexOptions);
    return re && re->matches(stem);
}

std::string find_numbered_page_link(const RuleContent& page, std::string_view chapter_url,
                                    const std::set<std::string>& requested, RuleBudget& budget) {
    const auto* nodes = std::get_if<NodesContent>(&page);
    if (!nodes) return {};
    auto re = Regex::compile("^" + regex_escape(url_stem(chapter_url)) + R"([_\-](\d+)$)", kRuleRegexOptions);
    if (!re) return {};
    auto links = apply_selector_step(*nodes->doc, nodes->nodes, "css", "a[href]", budget);
    std::string kept;
    std::int64_t kept_n = 0;
    for (NodeId id : links) {
        auto href = nodes->doc->attr(id, "href");
        if (!href) continue;
        std::string resolved = resolve_source_link(*href, chapter_url);
        if (resolved.empty() || requested.contains(resolved)) continue;
        std::vector<std::string> g;
        if (!re->first(url_stem(resolved), g)) continue;
        auto n = to_i64(g[1]);
        if (!n) continue;
        if (kept.empty() || *n < kept_n) {
            kept = resolved;
            kept_n = *n;
        }
    }
    return kept;
}

std::string apply_replace_rules(RuleEnv& env, std::string_view text, std::string_view raw_rules) {
    auto rules = trim_ws(raw_rules);
    std::string out(text);
    if (rules.empty()) return out;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto at = rules.find("##", start);
        auto piece = rules.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        start = at + 2;
    }
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
        auto pattern = trim_ws(pieces[i]);
        if (pattern.empty()) continue;
        std::string_view replacement = i + 1 < pieces.size() ? pieces[i + 1] : std::string_view();
        out = regex_replace_with_groups(env, out, pattern, replacement);
    }
    return out;
}

std::string finish_chapter_text(std::string_view text) {
    const auto& blocks = builtin_regex(R"((?i)<\s*(script|style)\b[^>]*>[\s\S]*?<\s*/\s*\1\s*>)");
    // Matches found before a limit are removed; the rest stays as it is.
    std::string cleaned;
    std::size_t last = 0;
    blocks.each(text, [&](const Regex::Match& m) {
        cleaned.append(text.substr(last, m.start() - last));
        last = m.end();
        return true;
    });
    cleaned.append(text.substr(last));
    std::string out;
    std::string_view rest = cleaned;
    while (true) {
        auto nl = rest.find('\n');
        auto line = trim_ws(rest.substr(0, nl));
        if (!line.empty()) {
            if (!out.empty()) out += "\n\n";
            out += line;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return std::string(utf8::take_chars(out, kChapterTextMaxChars));
}

namespace {

struct PageResult {
    std::optional<SourceFailure> failure;
    std::string text;
    std::string next;  // the next page's address, empty for none
};

// One page's rules and link finding, as one job.
PageResult read_chapter_page(const SourceProfile& profile, RuleVars& vars, std::string_view page, const std::string& current,
                             const std::string& chapter_url, const std::set<std::string>& seen, std::int64_t& page_total) {
    PageResult out;
    try {
        RuleEnv env;
        auto content = parse_html_document(page, env);
        const PyValue* rules = rule_section(profile, "ruleContent");
        auto text = eval_rule(env, vars, rule_member_text(rules, "content"), content);
        if (auto* e = std::get_if<RuleError>(&text)) {
            out.failure = rule_failure(*e);
            return out;
        }
        out.text = std::move(std::get<std::string>(text));
        if (out.text.empty()) return out;
        if (auto total = find_page_total(out.text)) {
            page_total = *total;
        } else if (auto t2 = find_page_total(page)) {
            page_total = *t2;
        }
        auto next = eval_rule_field_text(env, vars, rules, content, "nextContentUrl");
        if (auto* e = std::get_if<RuleError>(&next)) {
            out.failure = rule_failure(*e);
            return out;
        }
        std::string resolved = resolve_source_link(std::get<std::string>(next), current);
        if (!resolved.empty() && is_same_chapter_page(chapter_url, resolved)) {
            out.next = resolved;
        } else if (auto link = find_numbered_page_link(content, chapter_url, seen, env.budget); !link.empty()) {
            out.next = link;
        } else if (page_total >= 2) {
            auto n = page_number_of_url(before_query(current));
            std::int64_t k = n ? *n + 1 : 2;
            if (k <= kChapterPageLimit && k <= page_total) {
                std::string candidate = numbered_page_url(chapter_url, k);
                if (!seen.contains(candidate)) out.next = candidate;
            }
        }
        return out;
    } catch (const RuleBudgetExceeded&) {
        out.failure = SourceFailure{SourceFailure::Kind::RuleFailed, {}};
        return out;
    }
}

}  // namespace

Task<SourceResult<ChapterText>> fetch_chapter_content(AppState& state, std::shared_ptr<SourceProfile> profile,
                                                      std::string chapter_url) {
    const auto deadline = Steady::now() + kChapterLimit;
    RuleVars vars;
    std::vector<std::string> pages;
    std::set<std::string> seen;
    bool first_pending = true, complete = true;
    std::int64_t page_total = 0;
    std::string current = chapter_url;
    auto& cooldowns = state.bookstore->cooldowns;
    const auto& key = profile->source_url;
    for (int count = 0; count < kChapterPageLimit && !current.empty(); ++count) {
        if (seen.contains(current)) break;
        seen.insert(current);
        co_await wait_source_turn(state, profile->caller, key, profile->concurrent_rate, profile->stop);
        if (client_has_gone(profile->stop)) co_return SourceFailure{SourceFailure::Kind::Failed, std::string(kStoppedText)};
        if (Steady::now() >= deadline) {
            if (first_pending) co_return SourceFailure{SourceFailure::Kind::Failed, "网络请求失败：ReadTimeout"};
            complete = false;
            break;
        }
        auto page = co_await fetch_source_page(state, *profile, current, "GET", "", std::nullopt);
        if (client_has_gone(profile->stop)) co_return SourceFailure{SourceFailure::Kind::Failed, std::string(kStoppedText)};
        if (auto* f = std::get_if<FetchFailure>(&page)) {
            if (key && f->kind == FetchFailure::Kind::Failed && f->message.find("HTTP 404") == std::string::npos)
                cooldowns.note_failure(profile->caller, *key, wall_now(state));
            if (first_pending)
                co_return source_failure_of(*f);
            complete = false;
            break;
        }
        if (key) cooldowns.note_success(profile->caller, *key, wall_now(state));
        first_pending = false;
        const std::string& text = std::get<std::string>(page);
        auto job = [&] { return read_chapter_page(*profile, vars, text, current, chapter_url, seen, page_total); };
        auto r = co_await state.runtime.blocking(job);
        if (r.failure) co_return *r.failure;
        if (r.text.empty()) {
            complete = false;
            break;
        }
        pages.push_back(std::move(r.text));
        current = (!r.next.empty() && seen.contains(r.next)) ? std::string() : r.next;
    }
    std::string joined;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i) joined += '\n';
        joined += pages[i];
    }
    std::string replace_rule;
    if (const PyValue* rc = profile->source.find("ruleContent"); rc && rc->is_obj()) {
        if (const PyValue* r = rc->find("replaceRegex"); r && r->is_str()) replace_rule = r->as_str();
    }
    auto finish = [&] {
        RuleEnv env(RuleEnv{RuleBudget(std::chrono::seconds(2), 64u << 20), {}, {}});
        try {
            return finish_chapter_text(apply_replace_rules(env, joined, replace_rule));
        } catch (const RuleBudgetExceeded&) {
            return finish_chapter_text(joined);
        }
    };
    std::string finished = co_await state.runtime.blocking(finish);
    co_return ChapterText{std::move(finished), complete};
}

Task<ChapterOut> fetch_chapter(AppState& state, CallerId caller, ChapterIn in, const Event* gone) {
    auto call = co_await open_source_call(state, caller, in, gone);
    auto r = co_await fetch_chapter_content(state, call.profile, std::move(call.url));
    if (client_has_gone(gone)) throw client_gone_error();
    if (auto* f = std::get_if<SourceFailure>(&r)) throw source_error_to_app_error(*f);
    auto& ch = std::get<ChapterText>(r);
    co_return ChapterOut{std::move(ch.text), true, !ch.complete};
}

namespace {

using BatchBoard = SlotBoard<ChapterResultOut>;

ChapterResultOut chapter_result_object(const std::string& url, bool ok, std::string content,
                                       std::optional<std::string> error, std::optional<bool> partial) {
    return {url, ok, std::move(content), std::move(error), partial};
}

// Detached: it may outlive the request that started it, so it holds the state.
Task<void> run_batch_chapter(std::shared_ptr<AppState> state, std::shared_ptr<BatchBoard> board, std::size_t slot,
                             std::shared_ptr<SourceProfile> profile, std::string url, std::string sent) {
    ChapterResultOut out;
    try {
        auto r = co_await fetch_chapter_content(*state, profile, url);
        if (auto* f = std::get_if<SourceFailure>(&r)) {
            out = chapter_result_object(sent, false, "", classify_source_failure(*f).message, std::nullopt);
        } else {
            auto& ch = std::get<ChapterText>(r);
            out = chapter_result_object(sent, true, std::move(ch.text), std::nullopt, !ch.complete);
        }
    } catch (const std::exception&) {
        out = chapter_result_object(sent, false, "", std::string("抓取失败"), std::nullopt);
    }
    board->settle(slot, std::move(out));
}

}  // namespace

Task<ChaptersOut> fetch_chapters(std::shared_ptr<AppState> shared, CallerId caller, ChaptersIn in, const Event* gone) {
    AppState& state = *shared;
    const std::vector<std::string>& urls = in.chapter_urls;
    if (urls.empty()) throw bad_request("请提供章节地址");
    if (urls.size() > 20) throw bad_request("单次最多 20 章");
    auto row = co_await load_book_source(state, in.source_id, caller, gone);
    auto profile = parse_source_profile(row.json, caller, row.url);
    if (client_has_gone(gone)) throw client_gone_error();

    const auto deadline = Steady::now() + std::chrono::seconds(100);
    auto board = std::make_shared<BatchBoard>(urls.size());
    profile->stop = board->stop();
    const auto fetch_one =
        co_await state.detached_work.starter(OwnBound{"4 chapters at once, of 20 at most: run_slots below"});
    auto start = [&](std::size_t i) -> std::optional<Steady::time_point> {
        std::string trimmed(utf8::trim(urls[i]));
        if (trimmed.empty()) {
            board->settle(i, chapter_result_object(urls[i], false, "", std::string("章节地址为空"), std::nullopt));
        } else if (Steady::now() >= deadline) {
            board->settle(i, chapter_result_object(urls[i], false, "", std::string("批次总耗时超出预算"), std::nullopt));
        } else {
            fetch_one(run_batch_chapter(shared, board, i, profile, trimmed, urls[i]));
            return deadline;
        }
        return std::nullopt;
    };
    auto timed_out = [&](std::size_t i) {
        return chapter_result_object(urls[i], false, "", std::string("请求超时"), std::nullopt);
    };
    auto results = co_await run_slots(state.runtime, *board, 4, start, timed_out, gone);
    co_return ChaptersOut{std::move(results)};
}

}  // namespace pagelark::services::bookstore
