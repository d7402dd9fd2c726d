#pragma once
// Streamed answers: the provider's event stream read piece by piece, the
// frames sent to the client through a bounded channel, and the ledger row
// of one stream. A stream can be dropped at any moment (the client left,
// the server drains): the provider's transfer then ends at once.
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "core/gates.hpp"
#include "core/ids.hpp"
#include "core/in_flight.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/task.hpp"
#include "http/response.hpp"
#include "services/ai/ai_client.hpp"

namespace pagelark {
struct Process;
class Environment;
class Runtime;
}  // namespace pagelark
namespace pagelark::http {
class HttpClient;
}

namespace pagelark::services::ai {

// A line (or the bytes before its terminator) past this fails the stream.
inline constexpr std::size_t kMaxStreamLineBytes = 1u << 20;
// The longest one stream may run, however steadily the provider trickles.
inline constexpr int kMaxStreamSecs = 900;
inline constexpr std::string_view kAnswerTooLong = "AI 返回内容过长";
inline constexpr int kStreamTimeoutSecs = 120;

struct StreamStats {
    std::mutex mu;
    std::optional<std::int64_t> elapsed_ms;
    std::optional<std::string> model;
    std::optional<PyValue> usage;  // the first one seen, as sent
};

void update_stream_stats(StreamStats& stats, const std::string& model, std::int64_t elapsed_ms,
                         const PyValue* usage);

struct StreamItem {
    bool failure = false;
    std::string text;  // a piece, or the failure text
};

// What one event-stream line gives.
struct StreamLine {
    enum Kind { Nothing, Piece, Done } kind = Nothing;
    std::string piece;
};
StreamLine parse_stream_line(std::string_view line, StreamStats& stats, const std::string& model,
                             std::int64_t elapsed_ms);

// Ends a stream's provider exchange from any thread, also before it began.
class StreamAbort {
public:
    void abort();
    bool aborted() const;
    // False when already aborted: the caller must not send.
    bool attach(const std::shared_ptr<http::HttpClient>& client);

private:
    mutable std::mutex mu_;
    bool aborted_ = false;
    std::weak_ptr<http::HttpClient> client_;  // the stream owns it
};

class AiStream {
public:
    // The stream is read after the request that started it is answered: it
    // holds the state by the shared pointer.
    AiStream(std::shared_ptr<Process> state, AiUpstreamRequest request, int timeout_secs);
    ~AiStream();
    AiStream(AiStream&&) = default;

    // The next piece or failure; none at the end. After a failure: none.
    Task<std::optional<StreamItem>> next();
    std::shared_ptr<StreamStats> stats() const { return stats_; }
    std::shared_ptr<StreamAbort> abort_handle() const { return abort_; }
    const std::string& model() const { return request_.model; }

private:
    Task<std::optional<StreamItem>> open();
    std::optional<StreamItem> take_line();
    void finish_stats();
    std::int64_t elapsed_now() const;

    std::shared_ptr<Process> state_;
    AiUpstreamRequest request_;
    int timeout_secs_;
    std::shared_ptr<StreamStats> stats_;
    std::shared_ptr<StreamAbort> abort_;
    std::shared_ptr<http::HttpClient> client_;
    std::shared_ptr<http::BodyStream> body_;
    std::string buf_;
    bool started_ = false;
    bool finished_ = false;
    bool ended_ = false;
    std::chrono::steady_clock::time_point start_{};
};

// Reads the settings and prepares the request; nothing is sent yet.
AiStream start_ai_stream(std::shared_ptr<Process> state, std::string_view text, std::string_view requirement,
                         const std::optional<std::string>& system_prompt, int timeout_secs);

// "data: " + json + "\n\n"; the end marker.
std::string sse_frame(std::string_view json);
inline constexpr std::string_view kSseDone = "data: [DONE]\n\n";
// A frame record, written as the Python dialect's spaced JSON object.
template <Record Frame>
std::string sse_frame(const Frame& frame) {
    return sse_frame(record_text<record_style::py_spaced>(frame));
}

// The frames of an answer stream: a piece of the answer, the error that
// ended it, and the closing meta frame (model, usage as the provider gave it).
struct PieceFrame {
    std::string c;
};
PAGELARK_RECORD(PieceFrame, c)
struct ErrorFrame {
    std::string e;
};
PAGELARK_RECORD(ErrorFrame, e)
struct MetaFrame {
    std::string m;
    std::optional<PyValue> u;
};
PAGELARK_RECORD(MetaFrame, m, u)
MetaFrame meta_frame(StreamStats& stats);

struct StreamOutcome {
    std::chrono::steady_clock::time_point start;
    std::string scene;
    std::shared_ptr<StreamStats> stats;
    CallerId caller;
    std::int64_t est_prompt_tokens = 0;
    std::optional<std::string> failure;
    std::optional<std::string> request_id;
    bool completed = false;
};
// "ok" when completed, else "error" with a failure, else "canceled".
Task<void> record_stream_outcome(Process& state, StreamOutcome outcome);

// The frames between a stream's task and its response body: at most
// `capacity` queued. Either end can leave: the sender closes (the body ends
// after what is queued), the receiver cancels (sends fail at once and the
// cancel hook runs, once).
class FrameChannel {
public:
    FrameChannel(Runtime& rt, std::size_t capacity);

    // False when the receiver has gone.
    Task<bool> send(std::string frame);
    void close();
    // Runs at once when the receiver is gone already.
    void on_cancel(std::function<void()> fn);
    bool cancelled() const;

    Task<std::optional<std::string>> receive();
    void cancel();

private:
    Runtime& rt_;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    bool cancelled_ = false;
    std::function<void()> on_cancel_;
    Event room_{Event::Reset::Auto};    // for the sender: a frame taken, or cancelled
    Event filled_{Event::Reset::Auto};  // for the receiver: a frame queued, or closed
};

// The response body over a channel's receiving end; dropping it or a
// cancel() from the connection cancels the channel.
std::shared_ptr<http::BodyStream> channel_body(std::shared_ptr<FrameChannel> channel);

// A taken slot, given back when the stream's task ends.
class StreamSlot {
public:
    StreamSlot(KeyedSlotGate::Lease lease, InFlight::Hold running)
        : lease_(std::move(lease)), running_(std::move(running)) {}

private:
    KeyedSlotGate::Lease lease_;
    InFlight::Hold running_;
};

// Running stream tasks, so that shutdown can end them and wait for their
// ledger rows.
class StreamTasks {
public:
    // A slot for one more stream of the user: refused when `limit` streams
    // run in all (all_full), or `user_limit` of this user (key_full). The
    // limits are settings, read afresh for each stream.
    KeyedSlotGate::Entry try_take(CallerId caller, std::size_t limit, std::size_t user_limit);
    // Counts a stream that took its slot until its task ends.
    InFlight::Hold count_running() { return running_.hold(); }
    void add(const std::shared_ptr<FrameChannel>& channel);
    std::size_t running() const;
    // Cancels every running stream and waits for them to end, at most `bound`.
    Task<bool> drain(Runtime& rt, std::chrono::milliseconds bound);

private:
    KeyedSlotGate slots_{0, 0};  // its bounds are set at each entry
    InFlight running_;
    mutable std::mutex mu_;
    std::vector<std::weak_ptr<FrameChannel>> channels_;
};

}  // namespace pagelark::services::ai
