/*
 * Searches many book sources at once and reads the details of a single book. Each search runs as a
 * detached task and puts its outcome in its own slot of a shared board, while the request side
 * waits, fills the slots of late sources with time-outs, and sets the board's stop event when it
 * has finished waiting. One entry point waits for every slot and answers once; the other returns a
 * body that sends a line per source, or replays cached lines. Health records are written after the
 * waiting is over, so a client that leaves midway causes none.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/event.hpp"
#include "core/detached_work.hpp"
#include "core/utf8.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/slot_board.hpp"
#include "services/bookstore/sources.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

namespace {

using Steady = std::chrono::steady_clock;

// Applies to the search that answers once; the streamed search has its own limit of 100.
constexpr std::size_t kSearchSourceLimit = 25;
// Counted for each source from the moment before its task is started, not from the start of the
// request.
constexpr std::chrono::seconds kSearchSourceTimeout{9};

// `result` is what the client sees and `failure` is what the health record gets; an empty
// `failure` means success. The two texts may differ, as they do for a source whose data cannot be
// parsed.
struct Outcome {
    SearchResultOut result;
    std::optional<FailureClass> failure;
};

// The false marks the failure, and the empty last member means no books, unlike a search that
// succeeded and found none.
SearchResultOut failed_search_result(const BookSourceRow& row, std::string text) {
    return {row.id, row.name, false, std::move(text), std::nullopt};
}

// Gives a failure the text shown to the client. A Failed without text, or with an empty one, falls
// back to the general message, and RuleFailed uses that message too.
std::string failure_text(const SourceFailure& f) {
    switch (f.kind) {
        case SourceFailure::Kind::Blocked: return "不允许访问内网地址";
        case SourceFailure::Kind::Failed: {
            std::string t = f.text.value_or("");
            return t.empty() ? std::string("抓取失败") : t;
        }
        case SourceFailure::Kind::NeedsScript: return f.text.value_or("该书源需要 JS 引擎，暂不支持");
        case SourceFailure::Kind::RuleFailed: break;
    }
    return "抓取失败";
}

// Pairs the client's result with the health class, so both come from the same failure.
Outcome outcome_of(const BookSourceRow& row, const SourceResult<std::vector<SearchBook>>& r) {
    if (const auto* f = std::get_if<SourceFailure>(&r)) return {failed_search_result(row, failure_text(*f)), classify_source_failure(*f)};
    return {{row.id, row.name, true, std::nullopt, search_books_json(std::get<std::vector<SearchBook>>(r))},
            std::nullopt};
}

// The outcomes of searches started on their own tasks; the request waits
// for each until its deadline. Once it waits no longer (it is answered, or
// its client has gone) it sets `stop`, and late searches end unheard.
struct Board {
    // Taken by the searches and by the waiter around the outcomes and the finish order; each
    // locked section ends before the next co_await.
    std::mutex mu;
    // One slot per source, in row order; nullopt means still running. The first outcome written
    // stays, which is how a late search is kept from replacing its time-out.
    std::vector<std::optional<Outcome>> outcomes;
    // Read only by the stream, which sends lines in this order; the search that answers once goes
    // by row order.
    std::vector<std::size_t> finish_order;  // slots in the order they finished
    // Several searches may finish before the waiter wakes, so waiters look through the slots again
    // instead of counting wake-ups.
    Event settled{Event::Reset::Auto};    // a search has finished
    Event stop;                           // what the searches' profiles stop on

    // Until a search finishes, or `until`, or the first own end of those
    // still running, or `gone` is set: the waiter then settles what is late.
    Event::Awaiter wait(Runtime& rt, Steady::time_point until, const std::vector<Steady::time_point>& ends,
                        const Event* gone) {
        {
            std::lock_guard lock(mu);
            // Only running searches shorten the wait. With a limit of 12 s and searches ending at
            // 6 s and 9 s, it lasts until 6 s; if the first has finished, until 9 s. Counting a
            // finished one whose end has passed would make the wait return at once, over and over.
            for (std::size_t i = 0; i < outcomes.size(); ++i)
                if (!outcomes[i]) until = std::min(until, ends[i]);
        }
        const auto now = Steady::now();
        // An end already past gives a zero wait instead of a negative one.
        return settled.wait_for(rt, until > now ? until - now : Steady::duration::zero(), gone);
    }
    void stop_jobs() { stop.set(); }
};

// Detached: it may outlive the search that started it, so it holds the
// state itself.
Task<void> run_one(std::shared_ptr<AppState> state, std::shared_ptr<Board> board, std::size_t slot,
                   BookSourceRow row, std::shared_ptr<SourceProfile> profile, std::string keyword) {
    Outcome out;
    // An exception becomes an ordinary failed outcome; if it escaped, the slot would stay empty
    // and the source would look timed out.
    try {
        auto r = co_await search_one_source(*state, profile, keyword);
        out = outcome_of(row, r);
    } catch (const std::exception&) {
        out = {failed_search_result(row, "抓取失败"), FailureClass{"error", "抓取失败"}};
    }
    {
        std::lock_guard lock(board->mu);
        // Tested under the same lock as the write, so a time-out and a finishing search cannot
        // both fill the slot.
        if (board->outcomes[slot]) co_return;  // already reported as timed out
        board->outcomes[slot] = std::move(out);
        board->finish_order.push_back(slot);
    }
    // Set after the outcome is stored, so a woken waiter finds it, and after the lock is released,
    // so that waiter is not held up by it.
    board->settled.set();
}

}  // namespace

// The caller is part of the query, so another user's source gives the same not-found as a missing
// one.
Task<BookSourceRow> load_book_source(Process& state, BookSourceId id, CallerId caller, const Event* gone) {
    // Ids below 1 are refused without a query.
    if (id.value < 1) throw not_found("书源不存在");
    auto row = co_await state.pool.watching(gone).fetch_optional<BookSourceRow>(book_source_select("id = ? AND user_id = ?"),
                                                                 id, caller);
    if (!row) throw not_found("书源不存在");
    co_return std::move(*row);
}

// Loads the row first, since the profile is parsed from its JSON and address. The profile borrows
// `gone`, so that event must outlive the use of the call.
Task<SourceCall> open_source_call(Process& state, CallerId caller, const SourceLinkIn& in, const Event* gone) {
    SourceCall call;
    call.row = co_await load_book_source(state, in.source_id, caller, gone);
    call.url = std::string(utf8::trim(in.url));
    call.profile = parse_source_profile(call.row.json, caller, call.row.url);
    call.profile->stop = gone;
    co_return call;
}

namespace {

struct BookInfo {
    std::string toc_url, name, author, kind, intro, cover, latest_chapter;
};

// The page's rules as one job: init narrows the page, then the fields.
SourceResult<BookInfo> read_book_info_page(const SourceProfile& profile, std::string_view page, std::string_view book_url) {
    try {
        RuleEnv env;
        RuleContent content = parse_html_document(page, env);
        const PyValue* rules = rule_section(profile, "ruleBookInfo");
        std::string init(utf8::trim(rule_member_text(rules, "init")));
        // With no init rule, or one that matches nothing, the fields are read from the whole page.
        if (!init.empty()) {
            auto items = eval_rule_list(env, init, content);
            if (auto* e = std::get_if<RuleError>(&items)) return rule_failure(*e);
            auto& list = std::get<std::vector<RuleContent>>(items);
            if (!list.empty()) {
                // The first match decides how all of them are joined. JSON matches become one
                // array, in which a match without a value, or of another kind, is null, so
                // positions are kept.
                if (std::holds_alternative<JsonContent>(list.front())) {
                    auto arr = std::make_shared<PyValue>(PyValue::array());
                    for (const auto& it : list) {
                        const auto* ij = std::get_if<JsonContent>(&it);
                        arr->push(ij && ij->value ? *ij->value : PyValue());
                    }
                    std::shared_ptr<const PyValue> root = arr;
                    // The content holds both the owner and a pointer into it; the owner keeps the
                    // array alive after this block.
                    content = JsonContent{root, root.get()};
                } else if (const auto* n = std::get_if<NodesContent>(&list.front())) {
                    // Nodes are joined only within the first match's document; matches from
                    // another document are left out.
                    NodesContent merged{n->doc, {}};
                    for (const auto& it : list)
                        if (const auto* in = std::get_if<NodesContent>(&it); in && in->doc == n->doc)
                            merged.nodes.insert(merged.nodes.end(), in->nodes.begin(), in->nodes.end());
                    content = std::move(merged);
                } else {
                    // Any other kind of first match leaves an empty text for the field rules to
                    // run on.
                    content = TextContent{};
                }
            }
        }
        RuleVars vars;
        // The order is fixed by the indexes used below: v[0] is the contents link, v[4] the intro,
        // v[5] the cover. A field added or moved here must be moved there too.
        static constexpr std::string_view kFields[] = {"tocUrl", "name", "author", "kind", "intro", "coverUrl", "lastChapter"};
        std::string v[7];
        for (std::size_t i = 0; i < 7; ++i) {
            auto f = eval_rule_field_text(env, vars, rules, content, kFields[i]);
            // The first field that fails ends the page; the details are not returned in part.
            if (auto* e = std::get_if<RuleError>(&f)) return rule_failure(*e);
            v[i] = std::move(std::get<std::string>(f));
        }
        BookInfo info;
        info.toc_url = resolve_source_link(v[0], book_url);
        // Without a contents link, the book's own page serves as the contents page.
        if (info.toc_url.empty()) info.toc_url = std::string(book_url);
        info.name = std::move(v[1]);
        info.author = std::move(v[2]);
        info.kind = std::move(v[3]);
        // Cut by characters, not bytes, so a multi-byte character is not split.
        info.intro = std::string(utf8::take_chars(v[4], 1000));
        info.cover = resolve_source_link(v[5], book_url);
        info.latest_chapter = std::move(v[6]);
        return info;
    } catch (const RuleBudgetExceeded&) {
        return SourceFailure{SourceFailure::Kind::RuleFailed, {}};
    }
}

}  // namespace

// The request is paced before the page is fetched, and the client is checked for again before the
// rules run, so one that left during the fetch leaves no health record.
Task<BookInfoOut> fetch_book_info(AppState& state, CallerId caller, BookInfoIn in, const Event* gone) {
    SourceCall call = co_await open_source_call(state, caller, in, gone);
    co_await pace_source_request(state, caller, call.profile->source_url, call.profile->concurrent_rate, gone);
    auto page = co_await fetch_source_page(state, *call.profile, call.url, "GET", "", std::nullopt);
    if (client_has_gone(gone)) throw client_gone_error();
    auto read = [profile = call.profile, book_url = call.url](const std::string& text) {
        return read_book_info_page(*profile, text, book_url);
    };
    auto result = co_await read_fetched_page(state.runtime, std::move(page), std::move(read));
    // Comes before the std::get below, which needs the details and would throw
    // std::bad_variant_access on a failure.
    co_await record_source_outcome(state, call.row, std::get_if<SourceFailure>(&result));
    const auto& info = std::get<BookInfo>(result);
    co_return BookInfoOut{call.row.id,          info.name,  info.author, info.kind,   info.intro,
                          info.cover,          info.latest_chapter, call.url, info.toc_url};
}

namespace {

// The stream's lines, in the Python dialect's spaced form.
struct ResultLine {
    std::string type = "result";
    SearchResultOut result;
};
PAGELARK_RECORD(ResultLine, type, result)
struct DoneLine {
    std::string type = "done";
    std::int64_t elapsed_ms = 0;
};
PAGELARK_RECORD(DoneLine, type, elapsed_ms)

template <class Line>
std::string ndjson_line(const Line& line) {
    // The newline ends the record; a reader splits the stream on it.
    return record_text<record_style::py_spaced>(line) + "\n";
}

ResultLine result_line(SearchResultOut result) { return {"result", std::move(result)}; }

// Wall time in seconds, used for the age of cache entries; deadlines and elapsed times use the
// steady clock, which clock changes do not move.
double wall_now(Process& state) { return std::chrono::duration<double>(state.clock.now_utc().time_since_epoch()).count(); }

// Sends the cached lines and then a done line of its own with an elapsed time of 0, as the cache
// holds result lines only.
class ReplayBody : public http::BodyStream {
public:
    explicit ReplayBody(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    Task<std::optional<std::string>> next() override {
        if (i_ < lines_.size()) co_return lines_[i_++];
        if (i_ == lines_.size()) {
            // Steps past the end so that the done line is sent once. With two lines, calls at 0
            // and 1 send them, 2 sends the done line, and 3 ends the stream.
            ++i_;
            co_return ndjson_line(DoneLine{});
        }
        co_return std::nullopt;
    }

private:
    std::vector<std::string> lines_;
    std::size_t i_ = 0;
};

// The live stream: result lines as sources finish, late sources after the
// 12 s deadline, then the health records, the cache entry and the done line.
class StreamBody : public http::BodyStream {
public:
    StreamBody(std::shared_ptr<Process> state, SearchStreamCache& cache, std::shared_ptr<Board> board,
               std::vector<BookSourceRow> rows, std::vector<Steady::time_point> own_deadlines, Steady::time_point start,
               std::string cache_key)
        : state_(std::move(state)),
          cache_(std::shared_ptr<SearchStreamCache>(state_, &cache)),
          board_(std::move(board)),
          rows_(std::move(rows)),
          own_(std::move(own_deadlines)),
          start_(start), deadline_(start + std::chrono::seconds(12)), cache_key_(std::move(cache_key)),
          reported_(rows_.size(), false) {}
    // Searches still running when the stream goes have no one to tell.
    ~StreamBody() override { board_->stop_jobs(); }
    // A client that leaves ends the stream and its searches at once; what
    // it had been told is not recorded.
    bool cancellable() const noexcept override { return true; }
    void cancel() noexcept override { board_->stop_jobs(); }

    // Each call gives one line and picks up where the last stopped. Phase 0 sends sources as they
    // finish, 1 the late ones, 2 writes the records and the done line, and 3 ends the stream.
    Task<std::optional<std::string>> next() override {
        while (phase_ == 0) {
            // In this phase a set stop means the client has left, because the stream itself sets
            // it only on moving to phase 1. The check therefore belongs inside this loop and not
            // after it.
            if (board_->stop.is_set()) co_return std::nullopt;
            if (reported_count_ == rows_.size() || Steady::now() >= deadline_) {
                phase_ = 1;
                board_->stop_jobs();
                break;
            }
            if (auto line = take_finished()) co_return *line;
            // Waiting on the board's own stop event lets cancel() wake a stream that is idle.
            co_await board_->wait(state_->runtime, deadline_, own_, &board_->stop);
        }
        if (phase_ == 1) {
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                if (reported_[i]) continue;
                Outcome late{failed_search_result(rows_[i], "搜索超时"), FailureClass{"timeout", "搜索超时"}};
                {
                    std::lock_guard lock(board_->mu);
                    // Filling the slot makes a search that finishes later find it taken and end
                    // without a report.
                    if (!board_->outcomes[i]) board_->outcomes[i] = late;
                }
                co_return report(i, std::move(late));
            }
            phase_ = 2;
        }
        if (phase_ == 2) {
            // Moved on before the writes, so the call after the done line ends the stream.
            phase_ = 3;
            // Health writes wait until every source has been reported; a stream cancelled earlier
            // never gets here.
            for (auto& [i, o] : recorded_) {
                try {
                    if (o) {
                        co_await record_source_failure(*state_, rows_[i], o->health, o->message, std::nullopt);
                    } else {
                        co_await record_source_success(*state_, BookSourceId{rows_[i].id});
                    }
                } catch (const std::exception&) {
                    // A failed health write never reaches the client.
                }
            }
            // Stored once all lines are known, time-outs included, so a replay is never a partial
            // list. The lines are moved out, as nothing reads them afterwards.
            cache_->store(cache_key_, std::move(collected_), wall_now(*state_));
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start_).count();
            co_return ndjson_line(DoneLine{"done", static_cast<std::int64_t>(ms)});
        }
        co_return std::nullopt;
    }

private:
    // Gives the next finished source's line, or nothing if all finished ones have been sent. It
    // first settles sources past their own time, so one given 6 s is reported then and not at the
    // stream's 12 s deadline.
    std::optional<std::string> take_finished() {
        std::optional<std::pair<std::size_t, Outcome>> got;
        {
            std::lock_guard lock(board_->mu);
            // A source past its own time-out counts as finished now.
            auto now = Steady::now();
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                if (!board_->outcomes[i] && now >= own_[i]) {
                    board_->outcomes[i] = Outcome{failed_search_result(rows_[i], "搜索超时"), FailureClass{"timeout", "搜索超时"}};
                    // A search that finishes after this finds its slot filled and does not add
                    // itself, so a slot is listed once.
                    board_->finish_order.push_back(i);
                }
            }
            while (next_finished_ < board_->finish_order.size()) {
                // The cursor only moves forward, so each call continues after the last slot taken.
                std::size_t slot = board_->finish_order[next_finished_++];
                if (reported_[slot]) continue;
                // Copied, not moved: the filled slot must remain to turn away a late search.
                got.emplace(slot, *board_->outcomes[slot]);
                break;
            }
        }
        if (!got) return std::nullopt;
        return report(got->first, std::move(got->second));
    }

    // The one place where a source is marked as sent. The flag, the count, the health entry and
    // the cached line must change together, because phase 0 ends when the count reaches the number
    // of rows.
    std::string report(std::size_t slot, Outcome o) {
        reported_[slot] = true;
        ++reported_count_;
        recorded_.emplace_back(slot, o.failure);
        std::string line = ndjson_line(result_line(o.result));
        collected_.push_back(line);
        return line;
    }

    // The stream is read after the request that started it is answered: it
    // holds the state, and the engine's cache within it, by shared pointers.
    std::shared_ptr<Process> state_;
    // Shares ownership with the state while pointing at the cache inside it. It is initialised
    // from state_, so it must be declared after it.
    std::shared_ptr<SearchStreamCache> cache_;
    std::shared_ptr<Board> board_;
    // Must be declared before reported_, whose size is taken from it.
    std::vector<BookSourceRow> rows_;
    std::vector<Steady::time_point> own_;
    Steady::time_point start_, deadline_;
    std::string cache_key_;
    std::vector<bool> reported_;
    std::size_t reported_count_ = 0;
    std::size_t next_finished_ = 0;
    // Slot and failure of each source sent, in sending order; an empty failure is recorded as a
    // success.
    std::vector<std::pair<std::size_t, std::optional<FailureClass>>> recorded_;
    std::vector<std::string> collected_;
    int phase_ = 0;
};

}  // namespace

Task<http::Response> search_books_stream(std::shared_ptr<AppState> state, CallerId caller, SearchIn in) {
    const std::string& keyword = in.keyword;
    const std::vector<std::int64_t>& id_list = in.source_ids;
    if (id_list.size() > 100) throw bad_request("一次最多搜索 100 个书源");
    // The caller's id comes first, so users do not share results. Keyword case, outer spaces and
    // the order of ids make no difference: caller 7, " Dune " and ids 9, 3 give "7|dune|3,9".
    std::string key = std::to_string(caller.value) + "|" + unicode_lower(utf8::trim(keyword)) + "|";
    if (id_list.empty()) {
        key += "auto";
    } else {
        auto sorted = id_list;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < sorted.size(); ++i) key += (i ? "," : "") + std::to_string(sorted[i]);
    }
    const auto start = Steady::now();
    http::Response res;
    res.headers.set("content-type", "application/x-ndjson");
    // A fresh entry answers without loading sources or starting searches.
    if (auto lines = state->bookstore->stream_cache.fresh(key, wall_now(*state))) {
        res.body = std::shared_ptr<http::BodyStream>(std::make_shared<ReplayBody>(std::move(*lines)));
        co_return res;
    }
    auto rows = co_await load_searchable_sources(*state, caller, id_list, 100, false);
    if (rows.empty()) throw bad_request("没有可搜索的启用书源");
    auto board = std::make_shared<Board>();
    board->outcomes.resize(rows.size());
    std::vector<Steady::time_point> own(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A source last recorded as "ok" gets 9 s, any other 6 s, including one with no health
        // yet; both lie within the stream's 12 s.
        own[i] = Steady::now() + (rows[i].health == std::optional<std::string>("ok") ? std::chrono::seconds(9)
                                                                                     : std::chrono::seconds(6));
        std::shared_ptr<SourceProfile> profile;
        try {
            profile = parse_source_profile(rows[i].json, caller, rows[i].url);
        } catch (const AppError& e) {
            std::lock_guard lock(board->mu);
            // A source that cannot be parsed still fills its slot and joins the finish order, so
            // the stream sends its error like any other line and does not wait for it.
            board->outcomes[i] = Outcome{failed_search_result(rows[i], e.text()), FailureClass{"error", "书源数据损坏"}};
            board->finish_order.push_back(i);
            continue;
        }
        // A raw pointer into the board; it stays valid because the search's task holds the board
        // by shared pointer.
        profile->stop = &board->stop;
        co_await state->detached_work.start(OwnBound{"one per source searched, of 100 at most: the list loaded above"},
                                            run_one(state, board, i, rows[i], std::move(profile), keyword));
    }
    res.body = std::shared_ptr<http::BodyStream>(
        std::make_shared<StreamBody>(state, state->bookstore->stream_cache, std::move(board), std::move(rows),
                                     std::move(own), start, std::move(key)));
    co_return res;
}

Task<SearchOut> search_books(std::shared_ptr<AppState> shared, CallerId caller, SearchIn in, const Event* gone) {
    AppState& state = *shared;
    const std::string& keyword = in.keyword;
    const std::vector<std::int64_t>& id_list = in.source_ids;
    if (id_list.size() > kSearchSourceLimit)
        throw bad_request("一次最多搜索 " + std::to_string(kSearchSourceLimit) + " 个书源");
    auto rows = co_await load_searchable_sources(state, caller, id_list, kSearchSourceLimit, false);
    // Checked before any search starts, so a client that left while the list loaded costs the
    // sources nothing.
    if (client_has_gone(gone)) throw client_gone_error();

    const auto start = Steady::now();
    auto board = std::make_shared<Board>();
    board->outcomes.resize(rows.size());
    std::vector<Steady::time_point> deadlines(rows.size());
    // Tied to the board before the first search starts, so it also covers leaving by an exception;
    // the normal path calls stop_jobs itself.
    JobsStopper<Board> stopper{*board};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::shared_ptr<SourceProfile> profile;
        try {
            profile = parse_source_profile(rows[i].json, caller, rows[i].url);
        } catch (const AppError& e) {
            // Its deadline stays at the default, long past, which does no harm as filled slots are
            // skipped wherever deadlines are read.
            board->outcomes[i] = Outcome{failed_search_result(rows[i], e.text()), FailureClass{"error", "书源数据损坏"}};
            continue;
        }
        deadlines[i] = Steady::now() + kSearchSourceTimeout;
        profile->stop = &board->stop;
        co_await state.detached_work.start(
            OwnBound{"one per source searched, of kSearchSourceLimit at most: the list loaded above"},
            run_one(shared, board, i, rows[i], std::move(profile), keyword));
    }
    // Looks through all slots after every wake-up and ends when none is running. With no rows it
    // ends at once, and the answer is an empty list.
    while (true) {
        bool waiting = false;
        {
            std::lock_guard lock(board->mu);
            auto now = Steady::now();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (board->outcomes[i]) continue;
                if (now >= deadlines[i]) {
                    // Filled under the lock, so the search either got its outcome in first or will
                    // find the slot taken.
                    board->outcomes[i] = Outcome{failed_search_result(rows[i], "搜索超时"), FailureClass{"timeout", "搜索超时"}};
                } else {
                    waiting = true;
                }
            }
        }
        if (!waiting) break;
        // No overall limit is needed, since the running sources' own deadlines bound the wait.
        co_await board->wait(state.runtime, Steady::time_point::max(), deadlines, gone);
        // A search whose client has gone records nothing of the sources.
        if (client_has_gone(gone)) throw client_gone_error();
    }
    board->stop_jobs();
    // Taken before the health writes, so their time is not counted.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();

    SearchOut out;
    std::vector<Outcome> done;
    {
        std::lock_guard lock(board->mu);
        // The loop above ends only when every slot is filled, so each can be read. They are copied
        // out so that the lock is not held during the writes below.
        for (auto& o : board->outcomes) done.push_back(*o);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (done[i].failure) {
            co_await record_source_failure(state, rows[i], done[i].failure->health, done[i].failure->message, std::nullopt);
        } else {
            co_await record_source_success(state, BookSourceId{rows[i].id});
        }
        // Results follow the order of the rows, not the order in which the searches finished.
        out.results.push_back(std::move(done[i].result));
    }
    out.elapsed_ms = static_cast<std::int64_t>(elapsed);
    co_return out;
}

}  // namespace pagelark::services::bookstore
