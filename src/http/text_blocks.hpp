#pragma once
// Large text answers (whole note lists) written in blocks of bounded size:
// no buffer of the whole answer is allocated or regrown, no block is
// zero-filled before it is written, and the connection sends the blocks
// from where they were written, freeing them once they are on the socket.
// Sent with its length like a string body. Light header: no Beast.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_string.hpp"
#include "http/response.hpp"

namespace pagelark::http {

// Hears how many bytes of a TextBlocks answer have left memory (an answer
// budget's lease, http/answer_budget.hpp). Called from any thread. An answer
// with an owner is held in a budget: the connection cuts a client that takes
// it too slowly (ServerOptions::answer_min_rate).
class BlockOwner {
public:
    virtual ~BlockOwner() = default;
    virtual void released(std::uint64_t bytes) noexcept = 0;
    // Whose answer it is, for the line that logs a cut ("user 7").
    virtual std::string holder() const { return {}; }
};

// One block of `size` bytes: at `data`, or a caller's string taken as it
// is (`data` empty then).
struct TextBlock {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string text;
    std::string_view view() const noexcept { return data ? std::string_view(data.get(), size) : std::string_view(text); }
};

class TextBlocks final : public BodyStream {
public:
    TextBlocks() = default;
    explicit TextBlocks(std::vector<TextBlock> blocks);
    explicit TextBlocks(std::vector<std::string> blocks);
    ~TextBlocks() override;
    TextBlocks(const TextBlocks&) = delete;
    TextBlocks& operator=(const TextBlocks&) = delete;

    // All the bytes of the answer, sent or not.
    std::uint64_t size() const noexcept { return size_; }
    void set_owner(std::shared_ptr<BlockOwner> owner) { owner_ = std::move(owner); }
    std::optional<std::string> held_by() const override {
        if (!owner_) return std::nullopt;
        return owner_->holder();
    }
    // The next block as a string of its own; the one handed out before is
    // written by then (the connection asks only after a write), so its
    // bytes count as gone.
    Task<std::optional<std::string>> next() override;
    // The connection's way: the next blocks, about `max_bytes` of them (at
    // least one; none at the end), seen where they lie. They stay valid
    // until the next take(), which frees them and counts them as gone.
    std::vector<std::string_view> take(std::size_t max_bytes);
    // The whole text (tests, callers that want one string).
    std::string joined() const;

private:
    void settle_handed() noexcept;
    std::vector<TextBlock> blocks_;
    std::shared_ptr<BlockOwner> owner_;
    std::uint64_t size_ = 0;
    std::size_t next_ = 0;
    std::size_t handed_from_ = 0;  // blocks [handed_from_, next_) are handed out
    std::uint64_t handed_ = 0;  // bytes handed out and not yet counted as gone
    std::uint64_t counted_ = 0;  // bytes counted as gone
};

// Writes text into blocks: callers append to text() and call settle() after
// each item; a block that has reached the block size is closed there and a
// new one begun, so an item never lands in a buffer that must regrow (unless
// it alone is larger than the room left past the block size).
class BlockWriter {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;
    explicit BlockWriter(std::size_t block_size = kBlockSize);
    std::string& text() noexcept { return current_; }
    void settle();
    // Ends the current block and adds `block` as one of its own: a long text
    // the caller owns joins the answer without a copy.
    void add_block(std::string block);
    // Bytes written so far.
    std::uint64_t size() const noexcept { return done_ + current_.size(); }
    std::vector<std::string> finish() &&;

private:
    std::size_t block_size_;
    std::uint64_t done_ = 0;
    std::string current_;
    std::vector<std::string> blocks_;
};

// The same through the JSON sink's raw room (core/json_string.hpp): blocks
// that are never zero-filled before they are written, items closed between
// like BlockWriter's.
class JsonBlockWriter final : public JsonSink {
public:
    static constexpr std::size_t kBlockSize = BlockWriter::kBlockSize;
    explicit JsonBlockWriter(std::size_t block_size = kBlockSize);
    void settle();
    // Bytes written so far.
    std::uint64_t size() const noexcept { return done_ + static_cast<std::uint64_t>(p_ - begin_); }
    std::vector<TextBlock> finish() &&;

private:
    void grow(std::size_t n) override;
    void open_block(std::size_t room);
    std::size_t block_size_;
    std::uint64_t done_ = 0;
    std::unique_ptr<char[]> current_;
    char* begin_ = nullptr;
    std::vector<TextBlock> blocks_;
};

// A JSON answer of blocks: content-type and content-length set.
Response json_blocks(std::shared_ptr<TextBlocks> body, int status = 200);

}  // namespace pagelark::http
