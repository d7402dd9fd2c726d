// Similarity ratios against Python's difflib.SequenceMatcher(None, a, b,
// autojunk=False).ratio(), computed with python3 on the same inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "services/notes/quote_check.hpp"

namespace pagelark::services {
namespace {

double ratio(const std::string& a, const std::string& b) {
    return sequence_ratio(build_char_index(strip_all_whitespace(a), strip_all_whitespace(b)));
}

struct RatioCase {
    std::string a;
    std::string b;
    double expected;
};

TEST(SequenceRatio, MatchesDifflib) {
    // Inputs hold no white space, so stripping leaves them as difflib saw them.
    const RatioCase cases[] = {
        {"", "", 1.0},
        {"abc", "", 0.0},
        {"abcd", "bcde", 0.75},
        {"helloworld", "hellotherworld", 2.0 * 10 / 24},
        {"今天天气很好我们去公园散步", "今天天气不错我们去公园跑步", 0.7692307692307693},
        {"abcabcabc", "cbacbacba", 0.4444444444444444},
        {"aaaaaaaaaa", "aaaa", 0.5714285714285714},
        {"abxcd", "abcd", 0.8888888888888888},
        {"qwertyuiop", "asdfghjkl", 0.0},
        {"学而时习之不亦说乎有朋自远方来不亦乐乎", "学而时习之，不亦悦乎？有朋自远方来，不亦乐乎？", 0.8571428571428571},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ratio(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(SequenceRatio, LongInputsWithManyEqualBlocks) {
    // Every character of b takes part, however often it repeats (no
    // popularity cut-off), and ties go to the block that ends first.
    std::string a, b;
    for (int i = 0; i < 150; ++i) a += "ab";
    for (int i = 0; i < 150; ++i) b += "ba";
    b += "x";
    EXPECT_DOUBLE_EQ(ratio(a, b), 0.9950083194675541);

    auto lcg = [](unsigned long seed, int n, const std::string& alpha) {
        unsigned long x = seed;
        std::string out;
        for (int i = 0; i < n; ++i) {
            x = (x * 1103515245UL + 12345UL) % (1UL << 31);
            out.push_back(alpha[(x >> 16) % alpha.size()]);
        }
        return out;
    };
    struct Generated {
        unsigned long seed;
        int n, m;
        std::string alpha;
        double expected;
    };
    const Generated gens[] = {
        {1, 300, 280, "abcd", 0.4},
        {7, 1000, 900, "abcdefgh", 0.24210526315789474},
        {42, 50, 400, "ab", 0.1111111111111111},
    };
    for (const auto& g : gens)
        EXPECT_DOUBLE_EQ(ratio(lcg(g.seed, g.n, g.alpha), lcg(g.seed + 1, g.m, g.alpha)), g.expected) << g.seed;
}

TEST(SequenceRatio, StripsUnicodeWhiteSpace) {
    EXPECT_EQ(strip_all_whitespace("a b\tc\n\u3000d\u00a0e\u2028f"), U"abcdef");
    EXPECT_DOUBLE_EQ(ratio("hello world", "hello  ther\nworld"), 2.0 * 10 / 24);
}

}  // namespace
}  // namespace pagelark::services
