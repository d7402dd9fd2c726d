/*
 * Hands a large answer out block by block and tells its owner how many bytes have left memory.
 * BlockWriter gathers text into strings, TextBlocks takes such strings as its blocks, and
 * json_blocks puts them behind a JSON response with its length. A block counts as released on the
 * call to next() after the one that handed it out.
 */
#include "http/text_blocks.hpp"

namespace pagelark::http {

TextBlocks::TextBlocks(std::vector<std::string> blocks) : blocks_(std::move(blocks)) {
    for (const auto& b : blocks_) size_ += b.size();
}

TextBlocks::~TextBlocks() {
    // Covers an answer cut off midway: with three blocks of 100 bytes, one counted and one handed
    // out, the owner hears of the remaining 200, so its total still comes to 300.
    if (owner_ && counted_ < size_) owner_->released(size_ - counted_);
}

void TextBlocks::settle_handed() noexcept {
    if (handed_ == 0) return;
    counted_ += handed_;
    if (owner_) owner_->released(handed_);
    handed_ = 0;
}

Task<std::optional<std::string>> TextBlocks::next() {
    settle_handed();
    while (next_ < blocks_.size() && blocks_[next_].empty()) ++next_;
    if (next_ >= blocks_.size()) co_return std::nullopt;
    std::string out = std::move(blocks_[next_]);
    blocks_[next_++] = std::string();
    handed_ = out.size();
    co_return out;
}

std::string TextBlocks::joined() const {
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    for (const auto& b : blocks_) out += b;
    return out;
}

BlockWriter::BlockWriter(std::size_t block_size) : block_size_(block_size) {
    // A quarter past the block size, so that the item that crosses it (a
    // note of a few kilobytes) still fits.
    current_.reserve(block_size_ + block_size_ / 4);
}

void BlockWriter::settle() {
    // At the default size 65,535 bytes stay open and 65,536 close the block.
    if (current_.size() < block_size_) return;
    done_ += current_.size();
    blocks_.push_back(std::move(current_));
    current_ = std::string();
    current_.reserve(block_size_ + block_size_ / 4);
}

void BlockWriter::add_block(std::string block) {
    if (block.empty()) return;
    if (!current_.empty()) {
        done_ += current_.size();
        blocks_.push_back(std::move(current_));
        current_ = std::string();
        current_.reserve(block_size_ + block_size_ / 4);
    }
    done_ += block.size();
    blocks_.push_back(std::move(block));
}

std::vector<std::string> BlockWriter::finish() && {
    if (!current_.empty()) blocks_.push_back(std::move(current_));
    return std::move(blocks_);
}

Response json_blocks(std::shared_ptr<TextBlocks> body, int status) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    // The length is read before the move below empties `body`.
    r.headers.set("content-length", std::to_string(body->size()));
    r.body = std::shared_ptr<BodyStream>(std::move(body));
    return r;
}

}  // namespace pagelark::http
