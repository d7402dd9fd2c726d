/*
 * Checks that flowchart fences in a note's text are found with their ids, and that one fence's
 * body can be swapped while the text around it stays as it was. The parse cases compare lists of
 * ids. The replace cases share one string whose two fences carry the same id, so the result shows
 * which of them was picked.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "services/collab/note_fences.hpp"

namespace pagelark::services {
namespace {

std::vector<std::string> ids(std::string_view content) {
    std::vector<std::string> out;
    // A fence without an id is listed as "-", which tells it from no fence found.
    for (const auto& f : parse_note_fences(content)) out.push_back(f.doc_id.value_or("-"));
    return out;
}

TEST(NoteFences, Parse) {
    struct Case {
        std::string content;
        std::vector<std::string> ids;
    } cases[] = {
        {"```flowchart\n{\"docId\":\"a\"}\n```\n", {"a"}},
        {"```` flowchart x\n{\"docId\":\"a\"}\n```\n````", {"a"}},  // shorter run does not close
        {"```Flowchart\n{}\n```\n```flowchartx\n{}\n```\n", {}},
        {"```js\nx\n```flowchart\n{\"docId\":\"b\"}\n```\n", {}},  // unclosed js hides the rest
        {"```md\n```flowchart\n```\n```flowchart\n{\"docId\":\"c\"}\nstray\n```\n", {"c"}},
        {"```flowchart\r\n{\"docId\":\"r\"}\r\n```\r\n", {"r"}},
        {"```flowchart\n```\n", {"-"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.content), c.ids) << c.content;
}

TEST(NoteFences, Replace) {
    std::string content = "a\n```flowchart\n{\"docId\":\"x\"}\n```\n```flowchart\r\n{\"docId\":\"x\"}\r\n```\r\n";
    auto by_id = replace_fence_in_content(content, std::string("x"), false, 0, "NEW");
    ASSERT_TRUE(std::holds_alternative<FenceReplacement>(by_id));
    EXPECT_EQ(std::get<FenceReplacement>(by_id).content,
              "a\n```flowchart\nNEW\n```\n```flowchart\r\n{\"docId\":\"x\"}\r\n```\r\n");
    // The id matches nothing, but with the flag true index 1, counted from zero, picks the second
    // fence and keeps its CRLF.
    auto by_index = replace_fence_in_content(content, std::string("nope"), true, 1, "NEW");
    EXPECT_EQ(std::get<FenceReplacement>(by_index).content,
              "a\n```flowchart\n{\"docId\":\"x\"}\n```\n```flowchart\r\nNEW\r\n```\r\n");
    auto missing = replace_fence_in_content(content, std::string("nope"), false, 0, "NEW");
    EXPECT_EQ(std::get<FenceReplaceError>(missing).kind, FenceReplaceError::Kind::NotFound);
    // The limit is inclusive: one character over is refused, and substr(1) below cuts to exactly
    // the limit.
    std::string big(kFenceBodyMaxChars + 1, 'x');
    auto too_large = replace_fence_in_content(content, std::string("x"), false, 0, big);
    EXPECT_EQ(std::get<FenceReplaceError>(too_large).kind, FenceReplaceError::Kind::TooLarge);
    EXPECT_TRUE(std::holds_alternative<FenceReplacement>(
        replace_fence_in_content(content, std::string("x"), false, 0, big.substr(1))));
    auto empty_body = replace_fence_in_content("```flowchart\n```", std::nullopt, true, 0, "{}");
    EXPECT_EQ(std::get<FenceReplacement>(empty_body).content, "```flowchart\n{}\n```");
}

}  // namespace
}  // namespace pagelark::services
