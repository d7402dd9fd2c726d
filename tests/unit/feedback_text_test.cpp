/*
 * Checks how the feedback board reads loosely typed input and what it writes back: ids, flags and
 * whole bodies, search terms, stored records, integer settings, release notes and the text of a
 * task. The functions under test are called directly, with no server or database. Refusals are
 * compared as text, so refusal() turns a thrown AppError into a string, and board_read() does the
 * same for faults collected while one JSON member is read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/record_writer.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/feedback/brindle_push.hpp"
#include "services/feedback/feedback_board.hpp"
#include "services/feedback/feedback_records.hpp"
#include "services/feedback/feedback_search.hpp"

namespace pagelark::services::feedback {
namespace {

// Gives "accepted" when f returns, so one string comparison covers both outcomes. An exception of
// another type passes through and fails the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        return app_error_to_string(e);
    }
    return "accepted";
}

TEST(FeedbackIds, PathSegmentTable) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;  // none: not an integer
    };
    // Outer blanks, a sign, single underscores between digits and an all-zero fraction are taken;
    // "42.", a doubled or leading underscore and a full-width digit are not. Twenty nines are
    // still an integer, but exceed the 64-bit maximum of about 9.2e18, so they read as
    // kIdOutOfRange instead of as no value.
    const std::vector<Case> cases = {
        {" 42 ", 42},    {"+42", 42},   {"42.00", 42}, {"4_2", 42},    {"-7", -7},  {"1_000", 1000},
        {"1_000.0", 1000}, {"42.", {}}, {"4.2", {}},   {"abc", {}},    {"", {}},    {"1__0", {}},
        {"_1", {}},      {"- 1", {}},   {"７", {}},    {std::string(20, '9'), kIdOutOfRange},
    };
    for (const auto& c : cases) {
        auto got = parse_lax_int(c.text, kBoardRules.int_text);
        EXPECT_EQ(got.has_value(), c.value.has_value()) << c.text;
        if (got && c.value) EXPECT_EQ(board_id_value(*got), *c.value) << c.text;
    }
}

// What the board answers for a body of one member read by `read`: the
// value read, or the first refusal's message.
template <class Read>
std::string board_read(std::string_view json, Read read) {
    auto body = parse_py_json(json).value;
    std::vector<Issue> issues;
    PyFields in = PyFields::body(body, issues, kBoardRules);
    // Faults are added to issues while the member is read, so the returned text counts only if
    // that list is still empty afterwards.
    std::string got = read(in);
    if (issues.empty()) return got;
    return refusal([&] { throw py_refusal(issues, kBoardRules); });
}

TEST(FeedbackIds, IntegersAndBooleansOfABody) {
    auto id = [](std::string_view json) {
        return board_read(json, [](PyFields& in) {
            auto v = in.opt_integer("v");
            return v ? std::to_string(board_id_value(*v)) : std::string("none");
        });
    };
    EXPECT_EQ(id(R"({"v": true})"), "1");
    EXPECT_EQ(id(R"({"v": "12"})"), "12");
    EXPECT_EQ(id(R"({"v": 12.0})"), "12");
    // An integer too large for 64 bits is no refusal: it becomes kIdOutOfRange, whether written
    // with an exponent or in full digits.
    EXPECT_EQ(id(R"({"v": 1e19})"), std::to_string(kIdOutOfRange));
    EXPECT_EQ(id(R"({"v": 99999999999999999999})"), std::to_string(kIdOutOfRange));
    EXPECT_EQ(id(R"({"v": 12.5})"), "Input should be a valid integer, got a number with a fractional part");
    // Infinity has no whole value and shares the message for a fractional number.
    EXPECT_EQ(id(R"({"v": Infinity})"), "Input should be a valid integer, got a number with a fractional part");
    EXPECT_EQ(id(R"({"v": []})"), "Input should be a valid integer");
    EXPECT_EQ(id(R"({"v": "x"})"), "Input should be a valid integer, unable to parse string as an integer");

    auto flag = [](std::string_view json) {
        return board_read(json, [](PyFields& in) {
            auto v = in.opt_bool("v");
            return v ? (*v ? std::string("true") : std::string("false")) : std::string("none");
        });
    };
    EXPECT_EQ(flag(R"({"v": "YES"})"), "true");
    EXPECT_EQ(flag(R"({"v": "off"})"), "false");
    EXPECT_EQ(flag(R"({"v": 1})"), "true");
    EXPECT_EQ(flag(R"({"v": null})"), "none");
    // Boolean words match in either case but are not trimmed, unlike the path ids above, where "
    // 42 " is taken.
    EXPECT_EQ(flag(R"({"v": " yes"})"), "Input should be a valid boolean, unable to interpret input");
    EXPECT_EQ(flag(R"({"v": 2})"), "Input should be a valid boolean, unable to interpret input");
    EXPECT_EQ(flag(R"({"v": 2.0})"), "Input should be a valid boolean, unable to interpret input");
    // The message depends on the kind of number: 2.0 is whole but neither 0 nor 1, so it cannot be
    // interpreted, while 0.5 is not accepted as a boolean type at all.
    EXPECT_EQ(flag(R"({"v": 0.5})"), "Input should be a valid boolean");
    EXPECT_EQ(flag(R"({"v": []})"), "Input should be a valid boolean");
}

TEST(FeedbackBody, ReadingRefusalsInOrder) {
    auto with_type = [](std::optional<std::string_view> type, std::string_view body) {
        return refusal([&] { BoardBody::document(PyBodyText{type, body}); });
    };
    // A body under a non-JSON type gets this same message even when its text is a valid object,
    // because it is not read as JSON. A missing type, by contrast, is read as JSON.
    const std::string not_object = "Input should be a valid dictionary or object to extract fields from";
    EXPECT_EQ(with_type("application/json", ""), "Field required");
    EXPECT_EQ(with_type("text/plain", "{}"), not_object);
    EXPECT_EQ(with_type("application/json", "[1]"), not_object);
    EXPECT_EQ(with_type("application/json", "{"), "JSON decode error");
    EXPECT_EQ(with_type("Application/JSON; charset=utf-8", "{}"), "accepted");
    EXPECT_EQ(with_type("application/vnd.api+json", "{}"), "accepted");
    EXPECT_EQ(with_type(std::nullopt, "{}"), "accepted");
}

TEST(FeedbackSearch, TermsNormalisingAndScore) {
    EXPECT_EQ(normalize_search_text("Dark Mode"), "darkmode");
    EXPECT_EQ(normalize_search_text("ＡＢ　c！"), "abc");
    // The Latin run comes first, in lower case. 候慢 joins two characters that are not neighbours in
    // the input, because 很 between them is dropped.
    EXPECT_EQ(split_search_terms("导出PDF的时候很慢"), (std::vector<std::string>{"pdf", "导出", "候慢"}));
    EXPECT_TRUE(split_search_terms("卡").empty());
    auto terms = split_search_terms("导出PDF的时候很慢");
    // pdf (3) + 导出 (2); the phrase itself is not in the text.
    EXPECT_EQ(search_match_score("希望导出 PDF 更快", terms, normalize_search_text("导出PDF的时候很慢")), 5);
    // With no terms, the whole score comes from the phrase being found in the text.
    EXPECT_EQ(search_match_score("卡顿", {}, "卡"), 12);
    EXPECT_EQ(search_match_score("   ", terms, "x"), 0);
    // The % and _ of the input are escaped so that they match literally; the outer two stay
    // wildcards.
    EXPECT_EQ(db::like_contains_pattern("50%_off/x"), R"(%50\%\_off/x%)");
}

TEST(FeedbackRecords, DeliveryImagesAndDefaults) {
    // When the second count reaches a non-zero first count the result is delivered; a smaller
    // non-zero second count gives partial, even with a third count present. The third decides only
    // when the second is 0, and a total of 0 gives no summary.
    EXPECT_EQ(delivery_summary({3, 3, 0}), "delivered");
    EXPECT_EQ(delivery_summary({3, 1, 2}), "partial");
    EXPECT_EQ(delivery_summary({3, 0, 1}), "verifying");
    EXPECT_EQ(delivery_summary({3, 0, 0}), std::nullopt);
    EXPECT_EQ(delivery_summary({0, 0, 0}), std::nullopt);

    EXPECT_TRUE(parse_image_urls(std::nullopt).empty());
    // Text that is not a JSON array gives an empty list and no exception; inside an array,
    // elements that are not strings are skipped.
    EXPECT_TRUE(parse_image_urls(std::string("not json")).empty());
    EXPECT_TRUE(parse_image_urls(std::string("{}")).empty());
    EXPECT_EQ(parse_image_urls(std::string(R"([1, null, "/uploads/a.png"])")),
              (std::vector<std::string>{"/uploads/a.png"}));
    // The stored form of the list, as the create route writes the column.
    EXPECT_EQ(record_text<record_style::py_spaced>(std::vector<std::string>{"/uploads/a.png", "/uploads/b.png"}),
              R"(["/uploads/a.png", "/uploads/b.png"])");

    db::FeedbackRow row;
    row.id = 5;
    row.user_id = 9;
    row.content = "内容";
    // Comparing the whole text fixes member order, explicit nulls and the lack of blanks after
    // separators. Just three columns are set, so the rest shows the defaults.
    auto out = record_text<record_style::py>(feedback_item_out(feedback_row_to_out(row, "用户", 0, false, false)));
    EXPECT_EQ(out,
              R"({"id":5,"user_id":9,"username":"用户","content":"内容","image_urls":[],"env_info":null,)"
              R"("category":"suggestion","status":"pending","admin_reply":null,"replied_at":null,"pinned":false,)"
              R"("like_count":0,"liked_by_me":false,"points_awarded":false,"roadmap_stage":null,"roadmap_note":null,)"
              R"("roadmap_updated_at":null,"merged_into_id":null,"merged_at":null,"merged_into":null,)"
              R"("merged_sources":[],"subtask_total":0,"subtask_done":0,"subtask_verifying":0,"delivery":null,)"
              R"("subtasks":[],"refs":[],"release_versions":[],"created_at":null})");
}

TEST(FeedbackSettings, IntegerSettings) {
    EXPECT_EQ(feedback_create_hourly_limit(std::nullopt), 100);
    // Numbers below 1 are raised to 1, whereas text that is not a plain integer falls back to 100.
    // That includes "20.0" and "2_0", forms the board ids accept.
    EXPECT_EQ(feedback_create_hourly_limit("0"), 1);
    EXPECT_EQ(feedback_create_hourly_limit("-5"), 1);
    EXPECT_EQ(feedback_create_hourly_limit(" 20 "), 20);
    for (const char* bad : {"20.0", "2e1", "abc", "+", "2 0", "2_0"}) EXPECT_EQ(feedback_create_hourly_limit(bad), 100);
    EXPECT_EQ(feedback_adopt_points("0"), 0);
    // Zero points are kept as they are. 5000000000 does not fit a signed 32-bit integer and yields
    // 10.
    EXPECT_EQ(feedback_adopt_points("5000000000"), 10);
}

TEST(FeedbackReleaseNotes, IndexMentionsAndVersions) {
    std::string notes = R"([
      {"version": "1.2", "date": "2024-05-01", "highlights": ["修复 #7 与 #007"], "items": ["再提 #7", 3]},
      {"version": 1.5, "items": ["#12 起", "#１２ 全角", "#1234567890123456789012345"]},
      {"version": "", "items": ["#7 无版本"]},
      {"version": true, "date": 0, "items": ["#7 布尔版本"]},
      "not an object"
    ])";
    auto index = build_release_index(notes);
    auto seven = release_versions_in(index, FeedbackId{7});
    // Version 1.2 names #7 three times but is listed once, with the first line that mentions it as
    // snippet. The entry with an empty version is left out.
    ASSERT_EQ(seven.size(), 2u);
    EXPECT_EQ(seven[0].version, "1.2");
    EXPECT_EQ(seven[0].date, "2024-05-01");
    EXPECT_EQ(seven[0].snippet, "修复 #7 与 #007");
    // A boolean version is written as "True", and a date that is not a string becomes empty.
    EXPECT_EQ(seven[1].version, "True");
    EXPECT_EQ(seven[1].date, "");
    auto twelve = release_versions_in(index, FeedbackId{12});
    ASSERT_EQ(twelve.size(), 1u);
    EXPECT_EQ(twelve[0].version, "1.5");

    std::string many = "[";
    for (int i = 0; i < 10; ++i) many += std::string(i ? "," : "") + R"({"version":"v)" + std::to_string(i) + R"(","items":["#3"]})";
    many += "]";
    // All ten versions mention #3, but a list stops at eight.
    EXPECT_EQ(release_versions_in(build_release_index(many), FeedbackId{3}).size(), 8u);

    std::string long_line(130, 'x');
    auto idx = build_release_index(R"([{"version":"9","items":["#1 )" + long_line + R"("]}])");
    // The line has 133 characters; 120 are kept, the three of "#1 " and 117 x, and then the
    // ellipsis is added.
    EXPECT_EQ(release_versions_in(idx, FeedbackId{1})[0].snippet, "#1 " + std::string(117, 'x') + "…");
    EXPECT_TRUE(build_release_index("{bad").empty());
}

TEST(FeedbackBrindle, TaskTextKeepsOnlyUploadScreenshots) {
    db::FeedbackRow row;
    row.id = 12;
    row.category = "bug";
    row.content = "无法导出";
    row.env_info = "Chrome";
    // The path that climbs out of the uploads folder and the number are both dropped. Screenshots
    // are numbered after that, so b.png, fourth in the list, becomes the second.
    row.image_urls = R"(["/uploads/a.png", "/uploads/../../etc/passwd", 5, "/uploads/b.png"])";
    auto text = build_brindle_task_text(row, "用户", {"子项一"}, "/data");
    EXPECT_EQ(text,
              "【Pagelark 共创反馈 #12】问题反馈 · 来自 用户\n无法导出\n验收子项：子项一\n环境信息：Chrome\n"
              "截图1：/data/uploads/a.png\n截图2：/data/uploads/b.png");
}

}  // namespace
}  // namespace pagelark::services::feedback
