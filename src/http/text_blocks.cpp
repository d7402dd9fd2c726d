#include "http/text_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace pagelark::http {

TextBlocks::TextBlocks(std::vector<TextBlock> blocks) : blocks_(std::move(blocks)) {
    for (const auto& b : blocks_) size_ += b.size;
}

TextBlocks::TextBlocks(std::vector<std::string> blocks) {
    blocks_.reserve(blocks.size());
    for (auto& text : blocks) {
        size_ += text.size();
        TextBlock b;
        b.size = text.size();
        b.text = std::move(text);
        blocks_.push_back(std::move(b));
    }
}

TextBlocks::~TextBlocks() {
    if (owner_ && counted_ < size_) owner_->released(size_ - counted_);
}

void TextBlocks::settle_handed() noexcept {
    for (; handed_from_ < next_; ++handed_from_) blocks_[handed_from_] = TextBlock{};
    if (handed_ == 0) return;
    counted_ += handed_;
    if (owner_) owner_->released(handed_);
    handed_ = 0;
}

std::vector<std::string_view> TextBlocks::take(std::size_t max_bytes) {
    settle_handed();
    std::vector<std::string_view> out;
    std::size_t bytes = 0;
    for (; next_ < blocks_.size() && (out.empty() || bytes + blocks_[next_].size <= max_bytes); ++next_) {
        if (blocks_[next_].size == 0) continue;
        out.push_back(blocks_[next_].view());
        bytes += blocks_[next_].size;
    }
    handed_ = bytes;
    return out;
}

Task<std::optional<std::string>> TextBlocks::next() {
    auto views = take(0);
    if (views.empty()) co_return std::nullopt;
    co_return std::string(views.front());
}

std::string TextBlocks::joined() const {
    std::string out;
    out.reserve(static_cast<std::size_t>(size_));
    for (const auto& b : blocks_) out += b.view();
    return out;
}

JsonBlockWriter::JsonBlockWriter(std::size_t block_size) : block_size_(block_size) { open_block(0); }

void JsonBlockWriter::open_block(std::size_t room) {
    // A quarter past the block size, so that the item that crosses it (a
    // note of a few kilobytes) still fits.
    const std::size_t capacity = std::max(block_size_ + block_size_ / 4, room);
    current_ = std::make_unique_for_overwrite<char[]>(capacity);
    begin_ = p_ = current_.get();
    end_ = begin_ + capacity;
}

void JsonBlockWriter::grow(std::size_t n) {
    // An item larger than the room left: this block alone grows.
    const std::size_t used = static_cast<std::size_t>(p_ - begin_);
    const std::size_t capacity = std::max(2 * static_cast<std::size_t>(end_ - begin_), used + n);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(bigger.get(), begin_, used);
    current_ = std::move(bigger);
    begin_ = current_.get();
    p_ = begin_ + used;
    end_ = begin_ + capacity;
}

void JsonBlockWriter::settle() {
    const std::size_t used = static_cast<std::size_t>(p_ - begin_);
    if (used < block_size_) return;
    done_ += used;
    blocks_.push_back(TextBlock{std::move(current_), used, {}});
    open_block(0);
}

std::vector<TextBlock> JsonBlockWriter::finish() && {
    const std::size_t used = static_cast<std::size_t>(p_ - begin_);
    if (used) blocks_.push_back(TextBlock{std::move(current_), used, {}});
    current_.reset();
    begin_ = p_ = end_ = nullptr;
    return std::move(blocks_);
}

BlockWriter::BlockWriter(std::size_t block_size) : block_size_(block_size) {
    // A quarter past the block size, so that the item that crosses it (a
    // note of a few kilobytes) still fits.
    current_.reserve(block_size_ + block_size_ / 4);
}

void BlockWriter::settle() {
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
    r.headers.set("content-length", std::to_string(body->size()));
    r.body = std::shared_ptr<BodyStream>(std::move(body));
    return r;
}

}  // namespace pagelark::http
