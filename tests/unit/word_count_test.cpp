/*
 * Checks count_words against a table: a Chinese, kana or Hangul character counts as one word, and
 * so does a run of ASCII letters or digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/notes/text_patterns.hpp"

namespace pagelark::services {
namespace {

TEST(CountWords, Table) {
    // The long mixed row gives 7: Hello, 世, 界, It's, e-mail_2, x, y.
    struct Case {
        std::string text;
        int words;
    } cases[] = {
        {"Hello, world", 2},
        {"你好世界", 4},
        {"今天写了 3 pages", 6},
        {"don't stop-me now_1", 3},
        {"café", 1},
        {"こんにちは", 5},
        {"한국어", 3},
        {"，。", 0},
        {"```js\nlet x = 1\n```", 4},
        {"Hello, 世界! It's e-mail_2 -x 'y", 7},
        {"", 0},
        {"ä", 0},
        {"\xef\xbc\xa8\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x8c\xef\xbd\x8f", 0},  // full-width Hello
    };
    for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace pagelark::services
