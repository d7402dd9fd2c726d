#include "http/text_blocks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/json_string.hpp"

namespace pagelark::http {
namespace {

std::vector<std::size_t> sizes(const std::vector<TextBlock>& blocks) {
    std::vector<std::size_t> out;
    for (const auto& b : blocks) out.push_back(b.size);
    return out;
}

TEST(JsonBlockWriter, ClosesBlocksBetweenItemsAndGrowsOneForALargeItem) {
    JsonBlockWriter w(100);
    std::string expected;
    const auto item = [&](const std::string& text) {
        w.raw(text);
        expected += text;
        w.settle();
        EXPECT_EQ(w.size(), expected.size());
    };
    item(std::string(60, 'a'));  // below the block size: the block stays open
    item(std::string(60, 'b'));  // past it: closed at the item's end
    item(std::string(500, 'c'));  // larger than a block's room: that block grows
    // A string whose escapes need more room than it had, written across a growth.
    std::string quoted(90, 'x');
    for (std::size_t i = 0; i < quoted.size(); i += 3) quoted[i] = '"';
    w.string(quoted);
    std::string json;
    write_json_string(quoted, json);
    expected += json;
    w.literal("]");
    expected += "]";

    auto blocks = std::move(w).finish();
    EXPECT_EQ(sizes(blocks), (std::vector<std::size_t>{120, 500, json.size() + 1}));
    TextBlocks all(std::move(blocks));
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_EQ(all.joined(), expected);
}

struct Counter final : BlockOwner {
    std::atomic<std::uint64_t> bytes{0};
    void released(std::uint64_t n) noexcept override { bytes += n; }
};

TEST(TextBlocks, TakeHandsOutBlocksUpToItsBoundAndCountsThemGoneAtTheNextTake) {
    TextBlocks blocks(std::vector<std::string>{std::string(100, 'a'), std::string(100, 'b'), "",
                                               std::string(100, 'c'), std::string(300, 'd')});
    auto owner = std::make_shared<Counter>();
    blocks.set_owner(owner);
    const auto texts = [](const std::vector<std::string_view>& views) {
        std::vector<std::string> out(views.begin(), views.end());
        return out;
    };

    EXPECT_EQ(texts(blocks.take(250)), (std::vector<std::string>{std::string(100, 'a'), std::string(100, 'b')}));
    EXPECT_EQ(owner->bytes, 0u);  // on their way to the socket
    EXPECT_EQ(texts(blocks.take(250)), (std::vector<std::string>{std::string(100, 'c')}));
    EXPECT_EQ(owner->bytes, 200u);
    // A block larger than the bound still goes, alone.
    EXPECT_EQ(texts(blocks.take(250)), (std::vector<std::string>{std::string(300, 'd')}));
    EXPECT_EQ(owner->bytes, 300u);
    EXPECT_TRUE(blocks.take(250).empty());
    EXPECT_EQ(owner->bytes, 600u);
}

TEST(TextBlocks, UnsentBlocksCountAsGoneWhenTheAnswerIsDropped) {
    auto owner = std::make_shared<Counter>();
    {
        TextBlocks blocks(std::vector<std::string>{std::string(100, 'a'), std::string(200, 'b')});
        blocks.set_owner(owner);
        EXPECT_EQ(blocks.take(0).size(), 1u);
    }
    EXPECT_EQ(owner->bytes, 300u);
}

}  // namespace
}  // namespace pagelark::http
