/*
 * Checks how a quote's author is read from a note's JSON properties and how a topic title is
 * normalized. Bad properties give an empty author, whereas a blank title throws.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "services/quote_topics/quote_topics.hpp"

namespace pagelark::services {
namespace {

TEST(QuoteTopicAuthor, FromNoteProperties) {
    // Values that are not strings come back as JSON text, with object keys sorted.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {R"({"ebook":{"author":"  张三\u3000"}})", "张三"},
        {R"({"ebook":{"author":12}})", "12"},
        {R"({"ebook":{"author":true}})", "true"},
        {R"({"ebook":{"author":[1,"a"]}})", "[1,\"a\"]"},
        {R"({"ebook":{"author":{"b":1,"a":2}}})", R"({"a":2,"b":1})"},
        {R"({"ebook":{"author":null}})", ""},
        {R"({"ebook":{"title":"x"}})", ""},
        {R"({"ebook":"张三"})", ""},
        {R"({"author":"张三"})", ""},
        {R"([{"ebook":{"author":"张三"}}])", ""},
        {"not json", ""},
        {std::nullopt, ""},
    };
    for (const auto& [properties, author] : cases) EXPECT_EQ(topic_item_author(properties), author) << properties.value_or("NULL");
}

TEST(QuoteTopicTitle, TrimCutAndRefuse) {
    EXPECT_EQ(normalize_topic_title(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_topic_title(std::string("\u3000 题目 \t")), "题目");
    std::string long_title;
    for (int i = 0; i < 119; ++i) long_title += "题";
    // Trimming comes before the cut to 120 characters, so the inner space ends up last and stays.
    // Characters are counted, not bytes.
    EXPECT_EQ(normalize_topic_title(" " + long_title + " 尾巴"), long_title + " ");
    EXPECT_THROW(normalize_topic_title(std::string(" \u3000\u2028 ")), AppError);
}

}  // namespace
}  // namespace pagelark::services
