/*
 * Runs each AI answer as a detached task that writes server-sent events into a channel, while the
 * request handler returns at once with the reading end. A caller takes a slot, then a spawn
 * function builds the channel and response and hands the job and slot to the task, which holds
 * both until it ends. The task pulls items from the provider's stream, sends them as frames, files
 * the outcome, then sends the closing frames. Beside it a watch checks the sign-in; it and the
 * channel's cancel callback share one abort handle, so either can stop the transfer.
 */
#include "services/ai/ai_stream_tasks.hpp"

#include <atomic>
#include <charconv>

#include "config.hpp"
#include "core/detached_work.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/ai/ai_stream.hpp"
#include "state.hpp"

namespace pagelark::services::ai {
namespace {

using Clock = std::chrono::steady_clock;

// The whole value must be a positive decimal number, because from_chars has to consume every
// character. "8" gives 8, while "8x", "-1", "0" or a number too large for size_t gives def, so a
// zero in the environment does not switch streams off.
std::size_t setting_count(const Environment& env, std::string_view key, std::size_t def) {
    auto v = env.get(key);
    if (!v || v->empty()) return def;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size() || n == 0) return def;
    return n;
}


// The frames as text, made outside the coroutines: GCC 12 mishandles the
// temporaries of a braced record inside a co_await expression.
std::string piece_frame(const std::string& text) { return sse_frame(PieceFrame{text}); }
std::string error_frame(const std::string& text) { return sse_frame(ErrorFrame{text}); }
std::string answer_frame(std::vector<Citation> cited, std::string final_answer) {
    return sse_frame(AnswerFrame{std::move(cited), std::move(final_answer)});
}
// The MetaFrame base is the first element of the aggregate, so the provider's figures fill it and
// guard_hits lands in g.
std::string ask_meta_frame(StreamStats& stats, std::int64_t guard_hits) {
    return sse_frame(AskMetaFrame{meta_frame(stats), guard_hits});
}

// Closes the channel however the task ends, so the response ends too.
struct CloseOnExit {
    std::shared_ptr<FrameChannel> ch;
    ~CloseOnExit() { ch->close(); }
};

// A stream keeps to the sign-in it was asked with: once that stops holding
// (a revoked session, a changed password) the provider's transfer is
// dropped and the stream ends with the sign-in refusal's words.
constexpr auto kSignInCheckEvery = std::chrono::seconds(2);

// Shared by the stream's task, the watch and the registration's callback. It lives behind a
// shared_ptr because the watch can still be inside a check when the stream's task has gone.
struct SignInWatch {
    Event done;  // the stream's task has ended
    std::atomic<bool> lost{false};
};

// Takes its arguments by value so that the coroutine frame owns them after the starting call has
// returned.
Task<void> run_sign_in_watch(std::shared_ptr<Process> keep, AuthUser who, std::shared_ptr<SignInWatch> w,
                             std::shared_ptr<StreamAbort> abort) {
    Process& state = *keep;
    for (;;) {
        if (co_await w->done.wait_for(state.runtime, kSignInCheckEvery)) co_return;
        // Stays true when the check throws, so the loop tries again after the next interval.
        bool holds = true;
        try {
            holds = co_await sign_in_holds(state, who);
        } catch (const std::exception&) {
            // A database failure is no reason to end an answer.
        }
        // The stream may have ended while the check was awaited, and then there is nothing left to
        // abort.
        if (w->done.is_set()) co_return;
        if (!holds) {
            // Set before the abort: the abort can wake the reader at once, and apply must already
            // see the loss when it looks at that item.
            w->lost = true;
            abort->abort();
            co_return;
        }
    }
}

// Started with the stream's task; stops when the task ends. The watch
// finds changes made elsewhere; a revoking route of this process ends the
// stream at once through the registration.
struct SignInGuard {
    std::shared_ptr<SignInWatch> watch = std::make_shared<SignInWatch>();
    SignedInChannels::Registration channel;
    SignInGuard(const std::shared_ptr<Process>& state, const AuthUser& who, std::shared_ptr<StreamAbort> abort,
                const DetachedWork::Starter& start) {
        // The callback captures the shared watch and the abort handle, not the guard itself, so it
        // does not depend on the guard's address or lifetime.
        channel = state->accounts->signed_in_channels.add(who, "answer stream", [w = watch, abort] {
            w->lost = true;
            abort->abort();
        });
        start(run_sign_in_watch(state, who, watch, std::move(abort)));
    }
    // Setting the event wakes the watch from its wait, so it need not sit out the rest of the
    // interval.
    ~SignInGuard() { watch->done.set(); }
    // An item read after the sign-in was lost becomes the failure that ends the stream.
    void apply(std::optional<StreamItem>& item) const {
        if (item && watch->lost) *item = StreamItem{true, std::string(kSignInExpired)};
    }
};

// The status is fixed at 200 before the provider has answered, so a later failure can reach the
// client only as an error frame inside the stream.
http::Response stream_response(AppState& state, const std::shared_ptr<FrameChannel>& ch) {
    state.ai_streams->add(ch);
    http::Response res;
    res.status = 200;
    res.headers.set("content-type", "text/event-stream");
    res.body = channel_body(ch);
    return res;
}

// The tasks outlive the request that started them: each holds the state
// by the shared pointer.
Task<void> run_chat_stream_task(std::shared_ptr<Process> keep, std::shared_ptr<FrameChannel> ch, ChatStreamJob job,
                                StreamSlot slot) {
    Process& state = *keep;
    // Declared before the guard and therefore destroyed after it: the watch is told to stop first,
    // then the channel closes.
    CloseOnExit closer{ch};
    auto start = Clock::now();
    // Taken out of the upstream now, because it is reset before the outcome and the meta frame
    // read the stats.
    auto stats = job.upstream->stats();
    auto abort = job.upstream->abort_handle();
    ch->on_cancel([abort] { abort->abort(); });
    // The starter is awaited here because a constructor cannot suspend; the guard then starts the
    // watch with it.
    SignInGuard sign_in(keep, job.auth, abort,
                        co_await state.detached_work.starter(OwnBound{"one watch a stream, ending with it"}));
    std::optional<std::string> error;
    bool completed = false;
    for (;;) {
        auto item = co_await job.upstream->next();
        // Tested before the item is looked at, so that a transfer cut short by a departing client
        // is not mistaken for a finished answer.
        if (ch->cancelled()) break;
        sign_in.apply(item);
        if (!item) {
            completed = true;
            break;
        }
        if (item->failure) {
            error = item->text;
            co_await ch->send(error_frame(item->text));
            break;
        }
        if (!co_await ch->send(piece_frame(item->text))) break;
    }
    // The provider's transfer ends here, whatever happens next.
    job.upstream.reset();
    // Filed on every way out of the loop. A departed client leaves completed false and error
    // empty, a failure sets error, and the closing frames wait until the record is made.
    StreamOutcome outcome{start, job.scene, stats, job.caller, job.est_prompt_tokens, error, job.request_id, completed};
    co_await record_stream_outcome(state, std::move(outcome));
    if (completed) {
        co_await ch->send(sse_frame(meta_frame(*stats)));
        co_await ch->send(std::string(kSseDone));
    }
    (void)slot;
}

Task<void> run_ask_stream_task(std::shared_ptr<Process> keep, std::shared_ptr<FrameChannel> ch, AskStreamJob job,
                               std::optional<StreamSlot> slot) {
    Process& state = *keep;
    CloseOnExit closer{ch};
    auto start = Clock::now();
    co_await ch->send(job.sources_frame);
    // Without an upstream the task ends here: no watch is started and no outcome is filed.
    if (!job.upstream) {
        co_await ch->send(job.no_material_frame);
        co_await ch->send(std::string(kSseDone));
        co_return;
    }
    auto stats = job.upstream->stats();
    auto abort = job.upstream->abort_handle();
    ch->on_cancel([abort] { abort->abort(); });
    SignInGuard sign_in(keep, job.auth, abort,
                        co_await state.detached_work.starter(OwnBound{"one watch a stream, ending with it"}));
    std::set<std::string> allowed;
    for (const auto& n : job.notes) allowed.insert(std::to_string(n.id));
    NoteLinkFilter filter(allowed);
    // The unfiltered answer is kept so that the final text can be filtered as a whole, not put
    // together from separately filtered pieces.
    std::string raw;
    std::optional<std::string> error;
    bool gone = false;
    for (;;) {
        auto item = co_await job.upstream->next();
        if (ch->cancelled()) {
            gone = true;
            break;
        }
        sign_in.apply(item);
        if (!item) break;
        if (item->failure) {
            error = item->text;
            co_await ch->send(error_frame(item->text));
            break;
        }
        raw += item->text;
        std::string text = filter.push(item->text);
        if (!co_await ch->send(piece_frame(text))) {
            gone = true;
            break;
        }
    }
    job.upstream.reset();
    // A client that left is filed as cancelled, not as a finished answer.
    bool completed = !error && !gone;
    if (completed) {
        // Text the filter still holds back at the end goes out as a last piece; after an error or
        // a departed client it is dropped.
        std::string pending = filter.take_pending();
        if (!pending.empty()) co_await ch->send(piece_frame(pending));
        std::string final_answer = filter_note_links(raw, allowed);
        // Reads the filtered answer, not raw, and must run before final_answer is moved into the
        // frame.
        auto cited = collect_citations(job.notes, final_answer);
        co_await ch->send(answer_frame(std::move(cited), std::move(final_answer)));
    }
    StreamOutcome outcome{start, "ask_stream",   stats,    job.caller, job.est_prompt_tokens,
                          error, job.request_id, completed};
    co_await record_stream_outcome(state, std::move(outcome));
    if (completed) {
        co_await ch->send(ask_meta_frame(*stats, job.guard_hits));
        co_await ch->send(std::string(kSseDone));
    }
    (void)slot;
}

}  // namespace

std::variant<StreamSlot, int> take_stream_slot(AppState& state, CallerId caller) {
    std::shared_ptr<const Environment> env = state.environment;
    auto limit = setting_count(*env, "AI_STREAM_SLOTS", kDefaultStreamSlots);
    auto user_limit = setting_count(*env, "AI_STREAM_USER_SLOTS", kDefaultUserStreamSlots);
    auto entry = state.ai_streams->try_take(caller, limit, user_limit);
    // The server's limit is tested first, so a caller who meets both limits gets 503, not 429.
    if (entry.all_full) return 503;
    if (entry.key_full) return 429;
    return StreamSlot(std::move(entry.lease), state.ai_streams->count_running());
}

Task<http::Response> spawn_chat_stream(std::shared_ptr<AppState> state, ChatStreamJob job, StreamSlot slot) {
    auto ch = std::make_shared<FrameChannel>(state->runtime, kStreamChannelFrames);
    auto res = stream_response(*state, ch);
    // Job and slot move into the coroutine's parameters and so live as long as the task, not just
    // as long as this call.
    co_await state->detached_work.start(OwnBound{"the stream slot it holds: AI_STREAM_SLOTS, AI_STREAM_USER_SLOTS"},
                                        run_chat_stream_task(state, ch, std::move(job), std::move(slot)));
    co_return res;
}

Task<http::Response> spawn_ask_stream(std::shared_ptr<AppState> state, AskStreamJob job,
                                      std::optional<StreamSlot> slot) {
    auto ch = std::make_shared<FrameChannel>(state->runtime, kStreamChannelFrames);
    auto res = stream_response(*state, ch);
    co_await state->detached_work.start(
        OwnBound{"the stream slot it holds, or without material one frame and its end: AI_STREAM_SLOTS"},
        run_ask_stream_task(state, ch, std::move(job), std::move(slot)));
    co_return res;
}

}  // namespace pagelark::services::ai
