/*
 * Builds a book's chapter list by walking its contents pages one after another. Each pass waits
 * for the source's turn, fetches a page, runs the source's rules on it through the runtime's
 * blocking call and takes the next link from the result. One TocState lives through the whole
 * walk, so duplicate links and the chapter cap are judged over all pages together. A failure stops
 * the walk and is handed to record_source_outcome before the output is built from the chapters
 * gathered so far.
 */
#include "services/bookstore/sources_toc.hpp"

#include <chrono>
#include <unordered_set>

#include "core/utf8.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/sources.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kTocMaxPages = 15;
// Reaching this count sets `truncated` and ends the walk, even in the middle of a page.
constexpr std::size_t kTocMaxChapters = 3000;
constexpr std::size_t kChapterTitleMaxChars = 200;
// Fifteen paced pages could otherwise take fifteen minutes.
constexpr std::chrono::seconds kTocLimit{120};

struct TocChapter {
    std::string title, url;
    bool is_volume = false;
};

// `vars` is passed to each field rule, so it outlives the RuleEnv of a single page. `chapter_urls`
// holds resolved links, which lets the same chapter be recognised when pages spell its link
// differently.
struct TocState {
    RuleVars vars;
    std::unordered_set<std::string> chapter_urls;
    std::vector<TocChapter> chapters;
    bool truncated = false;
};

// One page's rules: its chapters appended, the next page's link returned.
std::variant<std::string, SourceFailure> read_toc_page(const SourceProfile& profile, TocState& st, std::string_view page,
                                                       const std::string& page_url) {
    try {
        RuleEnv env;
        auto content = parse_html_document(page, env);
        const PyValue* rules = rule_section(profile, "ruleToc");
        auto items = eval_rule_list(env, rule_member_text(rules, "chapterList"), content);
        // Any rule error ends the page at once; chapters already appended from it stay in `st`.
        if (auto* e = std::get_if<RuleError>(&items)) return rule_failure(*e);
        for (const auto& item : std::get<std::vector<RuleContent>>(items)) {
            auto name = eval_rule_field_text(env, st.vars, rules, item, "chapterName");
            if (auto* e = std::get_if<RuleError>(&name)) return rule_failure(*e);
            auto link = eval_rule_field_text(env, st.vars, rules, item, "chapterUrl");
            if (auto* e = std::get_if<RuleError>(&link)) return rule_failure(*e);
            std::string url = resolve_source_link(std::get<std::string>(link), page_url);
            // A link seen on this or an earlier page is dropped, so the first occurrence keeps its
            // title and place. The name and link rules have run by now; isVolume runs only for
            // entries that are kept.
            if (url.empty() || st.chapter_urls.contains(url)) continue;
            // The set takes a copy, because `url` is moved into the chapter below.
            st.chapter_urls.insert(url);
            auto volume = eval_rule_field_text(env, st.vars, rules, item, "isVolume");
            if (auto* e = std::get_if<RuleError>(&volume)) return rule_failure(*e);
            // The title is cut by characters, not bytes, and any non-empty isVolume text marks a
            // volume.
            st.chapters.push_back({std::string(utf8::take_chars(std::get<std::string>(name), kChapterTitleMaxChars)),
                                   std::move(url), !std::get<std::string>(volume).empty()});
            if (st.chapters.size() >= kTocMaxChapters) {
                st.truncated = true;
                return std::string();
            }
        }
        // This rule reads the whole page, not a single chapter item.
        auto next = eval_rule_field_text(env, st.vars, rules, content, "nextTocUrl");
        if (auto* e = std::get_if<RuleError>(&next)) return rule_failure(*e);
        std::string resolved = resolve_source_link(std::get<std::string>(next), page_url);
        // A page naming itself as the next one is the last page, reported as an empty link. Longer
        // cycles are caught by `pages` in fetch_book_toc.
        return resolved == page_url ? std::string() : resolved;
    } catch (const RuleBudgetExceeded&) {
        // An exhausted rule budget becomes an ordinary failure here, so it is recorded like the
        // others instead of leaving the blocking job as an exception.
        return SourceFailure{SourceFailure::Kind::RuleFailed, {}};
    }
}

}  // namespace

// Two waits in a row: first what is left of this caller's cooldown for the key, then the normal
// pacing. Without a key only the pacing applies.
Task<void> wait_source_turn(AppState& state, CallerId caller, const std::optional<std::string>& key,
                            std::string_view rate, const Event* stop) {
    if (key) {
        if (auto until = state.bookstore->cooldowns.until(caller, *key)) {
            double now = std::chrono::duration<double>(state.clock.now_utc().time_since_epoch()).count();
            if (*until > now) {
                // The cap bounds the pause however far off the stored end is. An end 40 seconds
                // ahead gives a 40 second pause, or kMaxPenalty if that is smaller.
                double wait = std::min(*until - now, CooldownTable::kMaxPenalty);
                co_await pause_unless_stopped(
                    state.runtime, std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(wait)),
                    stop);
            }
        }
    }
    // A rate made only of whitespace counts as none.
    bool blank = utf8::trim(rate).empty();
    co_await pace_source_request(state, caller, key, blank ? std::string_view("3") : rate, stop);
}

Task<TocOut> fetch_book_toc(AppState& state, CallerId caller, TocIn in, const Event* gone) {
    SourceCall call = co_await open_source_call(state, caller, in, gone);
    // Counted from after the source call is opened, on the steady clock, so changes to the wall
    // clock do not move it.
    const auto deadline = Steady::now() + kTocLimit;

    TocState st;
    std::unordered_set<std::string> pages;
    std::string current = std::move(call.url);
    std::optional<SourceFailure> failure;
    for (int pass = 0; pass < kTocMaxPages && !st.truncated; ++pass) {
        // An empty link means the last page was read; a known one means the pages loop. With A, B,
        // A the third pass stops here before any request.
        if (current.empty() || pages.contains(current)) break;
        pages.insert(current);
        co_await wait_source_turn(state, caller, call.profile->source_url, call.profile->concurrent_rate, gone);
        // The wait itself may have used up the time, so no request is started after the deadline.
        // The limit is tested between steps and does not cut short a fetch already running.
        if (Steady::now() >= deadline) {
            failure = SourceFailure{SourceFailure::Kind::Failed, "网络请求失败：ReadTimeout"};
            break;
        }
        auto page = co_await fetch_source_page(state, *call.profile, current, "GET", "", std::nullopt);
        if (auto* f = std::get_if<FetchFailure>(&page)) {
            failure = source_failure_of(*f);
            break;
        }
        // A page that arrives too late is dropped without being parsed.
        if (Steady::now() >= deadline) {
            failure = SourceFailure{SourceFailure::Kind::Failed, "网络请求失败：ReadTimeout"};
            break;
        }
        const std::string& text = std::get<std::string>(page);
        // The job borrows `st`, `text` and `current` by reference. That holds because this
        // coroutine stays suspended until the job has given its result, and `current` is replaced
        // only afterwards.
        auto job = [&] { return read_toc_page(*call.profile, st, text, current); };
        auto next = co_await state.runtime.blocking(job);
        if (auto* f = std::get_if<SourceFailure>(&next)) {
            failure = *f;
            break;
        }
        current = std::get<std::string>(next);
    }
    // What a request whose client has gone found says nothing of the source.
    if (client_has_gone(gone)) throw client_gone_error();
    // A null pointer reports a walk that ended without failure.
    co_await record_source_outcome(state, call.row, failure ? &*failure : nullptr);
    TocOut out;
    out.chapters.reserve(st.chapters.size());
    for (const auto& ch : st.chapters) out.chapters.push_back({ch.title, ch.url, ch.is_volume});
    out.total = static_cast<std::int64_t>(st.chapters.size());
    out.truncated = st.truncated;
    co_return out;
}

}  // namespace pagelark::services::bookstore
