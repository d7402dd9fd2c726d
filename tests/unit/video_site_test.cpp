// The video site's pure pieces: which links name a video, the counters,
// durations and lenient integers of the card, and the card's text with its
// date in the machine's zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "services/video_site/video_site.hpp"

namespace pagelark::services {
namespace {

// Built once on first use and shared by reference, so the link and card tests work from one set of
// hosts. The last list holds the short-link hosts, whose links come back as kind "short" with the
// whole link as the id.
const VideoSite& site() {
    static const VideoSite s{"video.test", "https://api.video.test", "https://www.video.test/",
                             "https://space.video.test/", {"v.test", "short.test"}};
    return s;
}

// Flattens the optional result to "kind:id", or "-" for no match, so a table row can state kind,
// id and absence in one string. A missing url is passed on as it is.
std::string ref_text(const std::optional<std::string>& url) {
    auto r = parse_bilibili_video_ref(url, site());
    return r ? r->kind + ":" + r->id : "-";
}

TEST(VideoSiteLinks, Table) {
    // A BV id wins over an av number even when it comes later, in the query. BV ids keep their
    // letter case and are cut to twelve characters, so a trailing "abc" is dropped. The site's
    // host matches in any case and its dot is literal ("videoXtest" fails), while short links need
    // a lower-case scheme and host.
    struct Case {
        std::optional<std::string> url;
        std::string ref;
    } cases[] = {
        {std::nullopt, "-"},
        {"https://www.video.test/video/BV1xx411c7mD", "bvid:BV1xx411c7mD"},
        {"https://www.video.test/video/av170001?from=www.video.test/video/BV1xx411c7mD", "bvid:BV1xx411c7mD"},
        {"https://www.video.test/video/av170001", "aid:170001"},
        {"https://m.VIDEO.TEST/video/bv1ab411c7mD", "bvid:bv1ab411c7mD"},
        {"https://www.video.test/video/BV1xx411c7mDabc", "bvid:BV1xx411c7mD"},
        {"https://www.video.test/video/BV1230456789", "-"},
        {"https://www.videoXtest/video/BV1xx411c7mD", "-"},
        {"https://v.test/abc", "short:https://v.test/abc"},
        {"http://short.test/x?y=1", "short:http://short.test/x?y=1"},
        {"https://V.TEST/abc", "-"},
        {"HTTPS://v.test/abc", "-"},
        {"ftp://v.test/abc", "-"},
        {"https://user@v.test:8443/abc", "short:https://user@v.test:8443/abc"},
        {"https://other.test/abc", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(ref_text(c.url), c.ref) << c.url.value_or("(none)");
}

TEST(VideoSiteCard, CountsDurationsAndIntegers) {
    // The unit is picked before rounding: 99999999 is 9999.9999万, which rounds to "10000万" and
    // does not move up to 亿. One decimal is kept and ".0" dropped; 12500 is an exact tie at 1.25
    // and goes to the even digit, 1.2. The sign does not affect the unit. Text may have outer
    // spaces but no plus sign, and 2.9 is cut to 2.
    struct Count {
        PyValue v;
        std::string text;
    } counts[] = {{PyValue(9999), "9999"},         {PyValue(10000), "1万"},
                  {PyValue(12345), "1.2万"},       {PyValue(12500), "1.2万"},
                  {PyValue(99999999), "10000万"},  {PyValue(100000000), "1亿"},
                  {PyValue(1050000000), "10.5亿"}, {PyValue(-12345), "-1.2万"},
                  {PyValue(" 42 "), "42"},         {PyValue("+5"), "0"},
                  {PyValue(), "0"},                {PyValue(2.9), "2"}};
    for (const auto& c : counts) EXPECT_EQ(format_video_count(c.v), c.text) << c.text;
    // Minutes are padded only when there are hours: 3661 is 1 h, 1 min, 1 s, so "1:01:01", while
    // 61 is "1:01". Negative and unreadable values fall back to "0:00", and true counts as 1.
    struct Dur {
        PyValue v;
        std::string text;
    } durs[] = {{PyValue(0), "0:00"},       {PyValue(45), "0:45"},     {PyValue(61), "1:01"},
                {PyValue(3599), "59:59"},   {PyValue(3600), "1:00:00"}, {PyValue(3661), "1:01:01"},
                {PyValue(-5), "0:00"},      {PyValue("x"), "0:00"},    {PyValue(true), "0:01"}};
    for (const auto& d : durs) EXPECT_EQ(format_video_duration(d.v), d.text) << d.text;
    // The lowest 64-bit value still parses; one past the highest gives nothing instead of wrapping
    // round.
    EXPECT_EQ(lenient_json_int(PyValue("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(lenient_json_int(PyValue("9223372036854775808")), std::nullopt);
    EXPECT_EQ(lenient_json_int(PyValue::array()), std::nullopt);
    EXPECT_EQ(json_text_field(PyValue(12), 60), "12");
    // Entities are decoded, runs of white space shrink to one space and the ends are trimmed.
    EXPECT_EQ(json_text_field(PyValue("  a &amp;\n\n b "), 60), "a & b");
}

// The zone must be set, and tzset called, before the card is rendered. TZ belongs to the whole
// process and stays set after the return, so the calling test has to unset it when it is done.
std::string card_in_zone(const char* tz, const std::string& data_json) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    auto parsed = parse_py_json(data_json);
    EXPECT_TRUE(parsed.ok());
    return render_video_card(extract_video_info(parsed.value), site());
}

TEST(VideoSiteCard, TextUnderTwoZones) {
    const std::string data =
        R"({"owner":{"name":"  UP &lt;主&gt; ","mid":42},"pubdate":" 1700000000 ","duration":3661,"desc":"第一行\n第二行","stat":{"view":12345,"danmaku":7,"like":100000000,"coin":1,"favorite":2,"share":3,"reply":4},"pic":"http://img.test/a.jpg"})";
    // 1700000000 is 2023-11-14 22:13:20 UTC. The line break in the description becomes a space,
    // which keeps it on one quoted line.
    EXPECT_EQ(card_in_zone("UTC", data),
              "> 📺 **UP主**：[UP <主>](https://space.video.test/42)\n"
              "> 发布 2023-11-14 · 时长 1:01:01 · 播放 1.2万 · 弹幕 7 · 点赞 1亿 · 投币 1 · 收藏 2 · 转发 3 · 评论 4\n"
              "> 第一行 第二行");
    // 22:13 UTC is the next day east of UTC.
    EXPECT_TRUE(card_in_zone("Asia/Shanghai", data).find("发布 2023-11-15 ·") != std::string::npos);
    // No name, id 0, no counters, no description; a null date is 1970-01-01 east of UTC.
    EXPECT_EQ(card_in_zone("Asia/Shanghai", R"({"owner":{"name":"","mid":0},"pubdate":null})"),
              "> 📺 **UP主**：未知UP主\n> 发布 1970-01-01 · 时长 0:00 · 播放 0 · 弹幕 0 · 点赞 0 · 投币 0 · 收藏 0 · 转发 0 · 评论 0");
    // Unreadable date text shows 未知, unlike null, which counts as 0. An id given as text makes no
    // profile link, so the name stands alone.
    EXPECT_TRUE(card_in_zone("UTC", R"({"pubdate":"soon","owner":{"mid":"42","name":"a"}})")
                    .starts_with("> 📺 **UP主**：a\n> 发布 未知 ·"));
    auto info = extract_video_info(parse_py_json(data).value);
    // The picture's http link is raised to https.
    EXPECT_EQ(info.pic, "https://img.test/a.jpg");
    std::string long_desc(300, 'd');
    // 300 characters go in and 200 come out, with no ellipsis added.
    auto cut = extract_video_info(parse_py_json(R"({"desc":")" + long_desc + "\"}").value);
    EXPECT_EQ(cut.desc, std::string(200, 'd'));
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace pagelark::services
