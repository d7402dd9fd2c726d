/*
 * Requests a streamed answer from the provider, cuts its bytes into lines and the lines into text
 * pieces, and carries frames to the response body through a bounded queue. AiStream::next() sends
 * the request on its first call, then gives one piece or failure at a time, while model, usage and
 * timing gather in a shared StreamStats that the meta frame and the ledger row read. Cancelling a
 * FrameChannel makes sends fail and runs its hook; StreamTasks cancels the live channels and waits
 * for their streams. No lock is held across a co_await or a hook.
 */
#include "services/ai/ai_stream.hpp"

#include <algorithm>
#include <exception>

#include "config.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "http/client.hpp"
#include "process.hpp"

namespace pagelark::services::ai {
namespace {

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

StreamItem failure(std::string text) { return StreamItem{true, std::move(text)}; }

}  // namespace

// Model and time are overwritten on each call, but usage is kept from the first call that brings
// one. A null usage updates only the other two.
void update_stream_stats(StreamStats& stats, const std::string& model, std::int64_t elapsed_ms,
                         const PyValue* usage) {
    std::lock_guard lock(stats.mu);
    stats.model = model;
    stats.elapsed_ms = elapsed_ms;
    if (usage && !stats.usage) stats.usage = *usage;
}

// Lines that are empty, not JSON or without content give Nothing, so the reader passes over them
// instead of failing. The "data: " prefix is optional: a bare JSON object is read the same way.
StreamLine parse_stream_line(std::string_view line, StreamStats& stats, const std::string& model,
                             std::int64_t elapsed_ms) {
    if (line.empty()) return {};
    if (line.starts_with("data: ")) line.remove_prefix(6);
    if (line == "[DONE]") return {StreamLine::Done, {}};
    auto parsed = parse_py_json(line);
    if (!parsed || !parsed.value.is_obj()) return {};
    const PyValue& obj = parsed.value;
    const PyValue* usage = obj.find("usage");
    // A null or empty usage is treated as absent, so it cannot take the place of a real one
    // arriving later.
    if (usage && !py_value_truthy(*usage)) usage = nullptr;
    const PyValue* choices = obj.find("choices");
    // Runs before the choices check, because a line may carry usage with an empty choices list.
    if (usage) update_stream_stats(stats, model, elapsed_ms, usage);
    if (!choices || !choices->is_arr() || choices->as_arr().empty()) return {};
    const PyValue& first = choices->as_arr().front();
    const PyValue* delta = first.is_obj() ? first.find("delta") : nullptr;
    const PyValue* content = delta && delta->is_obj() ? delta->find("content") : nullptr;
    if (!content) return {};
    if (content->is_str()) {
        if (content->as_str().empty()) return {};
        return {StreamLine::Piece, content->as_str()};
    }
    // Content that is not a string is turned into text, except for falsy values such as null,
    // which give nothing.
    if (!py_value_truthy(*content)) return {};
    return {StreamLine::Piece, py_value_to_str(*content)};
}

// ---- abort -------------------------------------------------------------------

void StreamAbort::abort() {
    std::shared_ptr<http::HttpClient> client;
    {
        std::lock_guard lock(mu_);
        if (aborted_) return;
        aborted_ = true;
        client = client_.lock();
    }
    if (client) client->abort_all();
}

bool StreamAbort::aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
}

// Check and store share one lock with abort(): either abort() finds this client, or attach() sees
// the abort and returns false. No abort falls between the two.
bool StreamAbort::attach(const std::shared_ptr<http::HttpClient>& client) {
    std::lock_guard lock(mu_);
    if (aborted_) return false;
    client_ = client;
    return true;
}

// ---- the provider's stream -----------------------------------------------------

AiStream::AiStream(std::shared_ptr<Process> state, AiUpstreamRequest request, int timeout_secs)
    : state_(std::move(state)),
      request_(std::move(request)),
      timeout_secs_(timeout_secs),
      stats_(std::make_shared<StreamStats>()),
      abort_(std::make_shared<StreamAbort>()) {}

AiStream::~AiStream() {
    // The body first: dropping it ends the transfer before the client goes.
    body_.reset();
    client_.reset();
}

std::int64_t AiStream::elapsed_now() const { return whole_ms(std::chrono::steady_clock::now() - start_); }

// Called when the stream ends normally, not on a failure; the ledger then measures the time
// itself.
void AiStream::finish_stats() { update_stream_stats(*stats_, request_.model, elapsed_now(), nullptr); }

// Returns nullopt when the body is ready to read, or the failure that ended the attempt. The clock
// starts here, on the first next(), not when the object is built.
Task<std::optional<StreamItem>> AiStream::open() {
    start_ = std::chrono::steady_clock::now();
    if (bad_header_value(request_.api_key)) co_return failure(std::string(kBadKeyText));
    try {
        client_ = build_ai_http_client(state_->runtime, timeout_secs_, kMaxStreamSecs);
    } catch (const std::exception&) {
        co_return failure("AI 请求失败");
    }
    // Attaching before the send lets an abort reach the request while it is still waiting for the
    // response head.
    if (!abort_->attach(client_)) co_return failure("transfer aborted");
    http::HttpRequest req = ai_http_request(request_);
    std::optional<std::string> error;
    http::HttpStreamedResponse res;
    try {
        res = co_await client_->send_streamed(std::move(req));
    } catch (const http::HttpError& e) {
        error = e.kind() == http::HttpErrorKind::TooLarge ? std::string(kAnswerTooLong) : std::string(e.what());
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) co_return failure(std::move(*error));
    if (res.status < 200 || res.status > 299) co_return failure(upstream_status_text(res.status, request_.endpoint));
    body_ = std::move(res.body);
    // An abort that came while the head was on its way.
    if (abort_->aborted()) co_return failure("transfer aborted");
    co_return std::nullopt;
}

// Returns the next piece or failure from buffered bytes. Nullopt means either that more bytes are
// needed or that [DONE] was read; ended_ tells the two apart.
std::optional<StreamItem> AiStream::take_line() {
    for (;;) {
        auto i = buf_.find_first_of("\r\n");
        if (i == std::string::npos) {
            // Bounds the buffer when no terminator arrives; the check below covers a long line
            // that came complete.
            if (buf_.size() > kMaxStreamLineBytes) return failure(std::string(kAnswerTooLong));
            return std::nullopt;
        }
        if (i > kMaxStreamLineBytes) return failure(std::string(kAnswerTooLong));
        // For "abc\r\n" the break is at 3 and takes 2 bytes. If a chunk ends between \r and \n,
        // the \r ends the line alone and the later \n makes an empty line, which is skipped.
        std::size_t term = buf_[i] == '\r' && i + 1 < buf_.size() && buf_[i + 1] == '\n' ? 2 : 1;
        // Decoding waits for a whole line, so a character split across two chunks is joined again
        // first.
        std::string line = utf8::lossy(std::string_view(buf_).substr(0, i));
        buf_.erase(0, i + term);
        auto parsed = parse_stream_line(line, *stats_, request_.model, elapsed_now());
        if (parsed.kind == StreamLine::Piece) return StreamItem{false, std::move(parsed.piece)};
        if (parsed.kind == StreamLine::Done) {
            ended_ = true;
            return std::nullopt;
        }
    }
}

// finished_ means the provider has sent its last byte, ended_ that nothing more will be returned.
// Lines still buffered after the last byte are handed out before the stream ends.
Task<std::optional<StreamItem>> AiStream::next() {
    if (ended_) co_return std::nullopt;
    if (!started_) {
        started_ = true;
        auto failed = co_await open();
        if (failed) {
            ended_ = true;
            co_return failed;
        }
    }
    for (;;) {
        if (finished_ && buf_.empty()) {
            finish_stats();
            ended_ = true;
            co_return std::nullopt;
        }
        auto item = take_line();
        // Must be checked before asking for more bytes: after [DONE] the rest of the body is not
        // read.
        if (ended_) {
            finish_stats();
            co_return std::nullopt;
        }
        if (item) {
            if (item->failure) ended_ = true;
            co_return item;
        }
        if (finished_) {
            // The last line had no terminator.
            std::string line = utf8::lossy(buf_);
            buf_.clear();
            auto parsed = parse_stream_line(line, *stats_, request_.model, elapsed_now());
            if (parsed.kind == StreamLine::Piece) co_return StreamItem{false, std::move(parsed.piece)};
            // The buffer is now empty, so the next round ends the stream, whether this line was
            // [DONE] or held nothing.
            continue;
        }
        std::optional<std::string> chunk;
        std::optional<std::string> error;
        try {
            chunk = co_await body_->next();
        } catch (const http::HttpError& e) {
            error = e.kind() == http::HttpErrorKind::TooLarge ? std::string(kAnswerTooLong) : std::string(e.what());
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) {
            finished_ = true;
            ended_ = true;
            co_return failure(std::move(*error));
        }
        if (!chunk) {
            finished_ = true;
            continue;
        }
        buf_ += *chunk;
    }
}

AiStream start_ai_stream(std::shared_ptr<Process> state, std::string_view text, std::string_view requirement,
                         const std::optional<std::string>& system_prompt, int timeout_secs) {
    // Takes the environment before state is moved away, and keeps that one alive while the request
    // is prepared.
    std::shared_ptr<const Environment> env = state->environment;
    auto request = prepare_ai_request(*env, text, requirement, system_prompt, true);
    return AiStream(std::move(state), std::move(request), timeout_secs);
}

// ---- frames and the ledger -----------------------------------------------------


std::string sse_frame(std::string_view json) {
    std::string out;
    // Six bytes for "data: " and two for the closing newlines.
    out.reserve(json.size() + 8);
    out += "data: ";
    out += json;
    out += "\n\n";
    return out;
}

MetaFrame meta_frame(StreamStats& stats) {
    std::string model;
    std::optional<PyValue> usage;
    {
        // Normalizing stays under the lock because it reads usage through a pointer into the
        // shared stats.
        std::lock_guard lock(stats.mu);
        model = stats.model.value_or("");
        usage = normalize_ai_usage(stats.usage ? &*stats.usage : nullptr);
    }
    return {std::move(model), std::move(usage)};
}

Task<void> record_stream_outcome(Process& state, StreamOutcome o) {
    AiCallRecord rec;
    rec.caller = o.caller;
    rec.scene = std::move(o.scene);
    // Completed wins over a failure, and a stream with neither counts as canceled.
    rec.status = o.completed ? "ok" : (o.failure ? "error" : "canceled");
    std::optional<std::int64_t> elapsed;
    std::optional<std::string> model;
    {
        std::lock_guard lock(o.stats->mu);
        elapsed = o.stats->elapsed_ms;
        model = o.stats->model;
        rec.usage = o.stats->usage;
    }
    // The stream's own time counts only for a completed answer and when above zero. Otherwise, as
    // after a cancel, the time runs from o.start until now.
    if (o.completed && elapsed && *elapsed > 0)
        rec.elapsed_ms = *elapsed;
    else
        rec.elapsed_ms = whole_ms(std::chrono::steady_clock::now() - o.start);
    // The stats hold no model if the stream broke off before usage or its end, so the configured
    // one is used.
    if (model && !model->empty()) {
        rec.model = std::move(*model);
    } else {
        std::shared_ptr<const Environment> env = state.environment;
        rec.model = load_ai_model(*env);
    }
    if (o.failure) rec.error = std::string(utf8::take_chars(*o.failure, 200));
    rec.est_prompt_tokens = o.est_prompt_tokens;
    rec.request_id = std::move(o.request_id);
    co_await record_ai_call(state, std::move(rec));
}

// ---- the channel ----------------------------------------------------------------

FrameChannel::FrameChannel(Runtime& rt, std::size_t capacity) : rt_(rt), capacity_(capacity) {}

// One sender and one receiver; a wake with nobody waiting is kept for the
// next wait, and each side looks again after it is woken.
Task<bool> FrameChannel::send(std::string frame) {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (cancelled_ || closed_) co_return false;
            if (queue_.size() < capacity_) {
                queue_.push_back(std::move(frame));
                filled_.set();
                co_return true;
            }
        }
        co_await room_.wait(rt_);
    }
}

// Queued frames are still delivered, since receive() looks at the queue before closed_.
void FrameChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    filled_.set();
}

// Holds one hook: a later call replaces the earlier one. After a cancel, fn runs at once on the
// calling thread.
void FrameChannel::on_cancel(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!cancelled_) {
            on_cancel_ = std::move(fn);
            return;
        }
    }
    fn();
}

bool FrameChannel::cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

Task<std::optional<std::string>> FrameChannel::receive() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            // Once cancelled nothing more is delivered; the body ends when
            // the task has finished (closed the channel).
            if (!cancelled_ && !queue_.empty()) {
                std::string frame = std::move(queue_.front());
                queue_.pop_front();
                room_.set();
                co_return frame;
            }
            if (closed_) co_return std::nullopt;
        }
        co_await filled_.wait(rt_);
    }
}

// Only the first call has an effect. The hook is moved out under the lock and runs after it, so it
// may use the channel itself.
void FrameChannel::cancel() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        queue_.clear();
        hook = std::move(on_cancel_);
    }
    // Wakes a sender waiting for room, which then sees the cancel and returns false.
    room_.set();
    if (hook) hook();
}

namespace {

class ChannelBody final : public http::BodyStream {
public:
    explicit ChannelBody(std::shared_ptr<FrameChannel> ch) : ch_(std::move(ch)) {}
    // Covers a connection that drops the body without cancelling; after an earlier cancel() it
    // does nothing.
    ~ChannelBody() override { ch_->cancel(); }
    Task<std::optional<std::string>> next() override { return ch_->receive(); }
    bool cancellable() const noexcept override { return true; }
    void cancel() noexcept override { ch_->cancel(); }

private:
    std::shared_ptr<FrameChannel> ch_;
};

}  // namespace

std::shared_ptr<http::BodyStream> channel_body(std::shared_ptr<FrameChannel> channel) {
    return std::make_shared<ChannelBody>(std::move(channel));
}

// ---- running streams ---------------------------------------------------------------

KeyedSlotGate::Entry StreamTasks::try_take(CallerId caller, std::size_t limit, std::size_t user_limit) {
    slots_.set_limits(static_cast<std::int64_t>(limit), static_cast<std::int64_t>(user_limit));
    return slots_.try_acquire(caller.value);
}

// Expired entries are removed on each add, so the list does not grow with finished streams. Weak
// pointers leave the channel's lifetime to its users.
void StreamTasks::add(const std::shared_ptr<FrameChannel>& channel) {
    std::lock_guard lock(mu_);
    std::erase_if(channels_, [](const auto& w) { return w.expired(); });
    channels_.push_back(channel);
}

// Counts taken slots, whereas drain() waits on the separate running_ count.
std::size_t StreamTasks::running() const { return static_cast<std::size_t>(slots_.in_use()); }

Task<bool> StreamTasks::drain(Runtime& rt, std::chrono::milliseconds bound) {
    std::vector<std::shared_ptr<FrameChannel>> open;
    {
        std::lock_guard lock(mu_);
        for (auto& w : channels_)
            if (auto ch = w.lock()) open.push_back(std::move(ch));
    }
    // Cancels outside mu_, as each cancel may run a hook. The references are then dropped, so
    // waiting keeps no channel alive.
    for (auto& ch : open) ch->cancel();
    open.clear();
    co_return co_await running_.drained_for(rt, bound);
}

}  // namespace pagelark::services::ai
