#pragma once
// Large text answers (whole note lists) written in blocks of bounded size:
// no buffer of the whole answer is allocated or regrown, and the connection
// sends the blocks as they are (moved, never copied), freeing each once it is
// written. Sent with its length like a string body. Light header: no Beast.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/response.hpp"

namespace pagelark::http {

// Hears how many bytes of a TextBlocks answer have left memory (an answer
// budget's lease, http/answer_budget.hpp). Called from any thread.
class BlockOwner {
public:
    virtual ~BlockOwner() = default;
    virtual void released(std::uint64_t bytes) noexcept = 0;
};

class TextBlocks final : public BodyStream {
public:
    TextBlocks() = default;
    explicit TextBlocks(std::vector<std::string> blocks);
    ~TextBlocks() override;
    TextBlocks(const TextBlocks&) = delete;
    TextBlocks& operator=(const TextBlocks&) = delete;

    // All the bytes of the answer, sent or not.
    std::uint64_t size() const noexcept { return size_; }
    void set_owner(std::shared_ptr<BlockOwner> owner) { owner_ = std::move(owner); }
    // The next block; the one handed out before is written by then (the
    // connection asks only after a write), so its bytes count as gone.
    Task<std::optional<std::string>> next() override;
    // The whole text (tests, callers that want one string).
    std::string joined() const;

private:
    void settle_handed() noexcept;
    std::vector<std::string> blocks_;
    std::shared_ptr<BlockOwner> owner_;
    std::uint64_t size_ = 0;
    std::size_t next_ = 0;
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

// A JSON answer of blocks: content-type and content-length set.
Response json_blocks(std::shared_ptr<TextBlocks> body, int status = 200);

}  // namespace pagelark::http
