#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/search.hpp"
#include "services/bookstore/sources.hpp"
#include "services/bookstore/sources_chapter.hpp"
#include "services/bookstore/source.hpp"

namespace pagelark::services::bookstore {
namespace {

TEST(BookstoreSource, RequestTemplates) {
    struct Case {
        std::string_view tpl, base, keyword;
        std::optional<std::int64_t> page;
        std::string_view url, method, charset;
        std::optional<std::string_view> body;
    } cases[] = {
        {"/s?q={{key}}&p={{page}}", "http://host/book/", "三体", std::nullopt, "http://host/s?q=%E4%B8%89%E4%BD%93&p=1",
         "GET", "utf-8", std::nullopt},
        {"/s?q={{key}},{'charset':'gbk'}", "http://host/", "三体", std::nullopt, "http://host/s?q=%C8%FD%CC%E5", "GET",
         "gbk", std::nullopt},
        {"/s?q={{key}}, {charset: 'GB2312'}", "http://host/", "三体", std::nullopt, "http://host/s?q=%C8%FD%CC%E5",
         "GET", "gbk", std::nullopt},
        // An emoji GBK cannot hold goes as the bytes of its numeric reference.
        {"/s?q={{key}},{'charset':'gbk'}", "http://host/", "😀", std::nullopt, "http://host/s?q=%26%23128512%3B", "GET",
         "gbk", std::nullopt},
        {"/s?q={{key}}", "http://host/", "a b~", std::nullopt, "http://host/s?q=a%20b~", "GET", "utf-8", std::nullopt},
        {"/p/{{page-1}}/{{ page + 2 }}", "http://host/", "", 1, "http://host/p/0/3", "GET", "utf-8", std::nullopt},
        {"/p/{{page-5}}/{{page+99999999999999999999}}", "http://host/", "", 2, "http://host/p/0/2", "GET", "utf-8",
         std::nullopt},
        {"/s,{\"method\":\"post\",\"body\":\"kw={{key}}\"}", "http://host/", "x y", std::nullopt, "http://host/s",
         "POST", "utf-8", "kw=x%20y"},
        {"/s,{\"method\":\"get\",\"body\":\"kw={{key}}\"}", "http://host/", "x", std::nullopt, "http://host/s", "GET",
         "utf-8", std::nullopt},
        {"/s,{method: POST, body: ''}", "http://host/", "x", std::nullopt, "http://host/s", "POST", "utf-8",
         std::nullopt},
        {",{'method':'POST'}", "http://host/base", "x", std::nullopt, "http://host/base", "POST", "utf-8", std::nullopt},
        {"/s,{1,2}", "http://host/", "x", std::nullopt, "http://host/s", "GET", "utf-8", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_source_request(c.tpl, c.base, c.keyword, c.page);
        EXPECT_EQ(r.url, c.url) << c.tpl;
        EXPECT_EQ(r.method, c.method) << c.tpl;
        EXPECT_EQ(r.charset, c.charset) << c.tpl;
        EXPECT_EQ(r.body, c.body ? std::optional<std::string>(*c.body) : std::nullopt) << c.tpl;
    }
}

TEST(BookstoreSource, ProfileAndLinks) {
    auto p = parse_source_profile(
        R"({"bookSourceUrl": 12, "concurrentRate": " 2 ", "header": "{\"user-agent\": \"UA\", \"X-N\": null, \"Referer\": \"r\"}"})",
        CallerId{7}, std::string("u"));
    EXPECT_EQ(p->base_url, "12");
    EXPECT_EQ(p->concurrent_rate, " 2 ");
    std::vector<std::pair<std::string, std::string>> want = {
        {"user-agent", "UA"},
        {"Referer", "r"},
        {"Accept", "text/html,application/xhtml+xml,application/json,*/*;q=0.8"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
    EXPECT_EQ(*p->headers, want);
    auto obj = parse_source_profile(R"({"bookSourceUrl": null, "header": {"X-N": null}})", CallerId{7}, std::nullopt);
    EXPECT_EQ(obj->base_url, "");
    EXPECT_EQ(obj->headers->front(), (std::pair<std::string, std::string>{"X-N", "None"}));
    for (std::string_view bad : {"[1]", "nope", ""}) {
        try {
            parse_source_profile(bad, CallerId{1}, std::nullopt);
            ADD_FAILURE() << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(), "书源数据损坏，请重新导入");
        }
    }
    EXPECT_EQ(resolve_source_link(" JavaScript:void(0) ", "http://host/x"), "");
    EXPECT_EQ(resolve_source_link("#top", "http://host/x"), "");
    EXPECT_EQ(resolve_source_link("data:image/png,1", "http://host/x"), "");
    EXPECT_EQ(resolve_source_link("../b.html", "http://host/x/y.html"), "http://host/b.html");
    EXPECT_EQ(resolve_source_link("/book/12", "http://host/s?q=x"), "http://host/book/12");
}

TEST(BookstoreSource, HeadersAndModes) {
    auto p = parse_source_profile(
        R"({"header": {"Referer": "x", "X-A": "1", "x-a": "2", "X-Cn": "中文", "Bad Name": "v", "Host": "evil",
            "Content-Length": "5", "Proxy-Authorization": "p", "Origin": "o"}})",
        CallerId{1}, std::nullopt);
    auto get = browser_like_headers(*p, "http://u:p@host:81/a/b.html", "get", 0, std::nullopt);
    auto find = [](const auto& h, std::string_view name) -> std::optional<std::string> {
        for (const auto& [k, v] : h)
            if (k == name) return v;
        return std::nullopt;
    };
    EXPECT_EQ(find(get, "referer"), "http://u:p@host:81/");
    EXPECT_EQ(find(get, "x-a"), "2");
    EXPECT_EQ(find(get, "sec-fetch-mode"), "navigate");
    EXPECT_EQ(find(get, "sec-fetch-dest"), "document");
    EXPECT_EQ(find(get, "sec-fetch-site"), "none");
    EXPECT_EQ(find(get, "upgrade-insecure-requests"), "1");
    EXPECT_EQ(find(get, "origin"), "o");  // only a POST sets its own
    for (std::string_view absent : {"x-cn", "bad name", "host", "content-length", "proxy-authorization"})
        EXPECT_FALSE(find(get, absent)) << absent;
    auto post = browser_like_headers(*p, "http://host/a", "POST", 1, std::string("M"));
    EXPECT_EQ(find(post, "origin"), "http://host");
    EXPECT_EQ(find(post, "sec-fetch-mode"), "cors");
    EXPECT_EQ(find(post, "sec-fetch-dest"), "empty");
    EXPECT_EQ(find(post, "sec-fetch-site"), "same-origin");
    EXPECT_EQ(find(post, "user-agent"), "M");
    EXPECT_FALSE(find(post, "upgrade-insecure-requests"));

    EXPECT_EQ(fetch_mode_for_url("http://LOCALHOST:8000/"), "direct");
    EXPECT_EQ(fetch_mode_for_url("http://[::1]/"), "direct");
    EXPECT_EQ(fetch_mode_for_url("http://127.0.0.2/"), "proxy");
    EXPECT_EQ(fetch_mode_for_url("no address"), "proxy");
}

TEST(BookstoreSource, RatesAndPacing) {
    struct Case {
        std::string_view rate;
        double want;
    } cases[] = {{"", 0},     {"0", 0},      {"abc", 0},   {"2", 0.5},       {"0.5", 2},        {"1/1000", 1},
                 {" 5 / 10000 ", 2}, {"0/1000", 0}, {"1/0", 0}, {"3/2/1", 0}, {"0.00001", 60}, {"nan", 0},
                 {"inf", 0}, {"1e-320", 0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(rate_interval_seconds(c.rate), c.want) << c.rate;

    PacingTable t;
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "s", 1, 100), 100);
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "s", 1, 100), 101);  // queued behind the first
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{2}, "s", 1, 100), 100);  // another user: its own key
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "", 1, 100), 100);   // an empty key is a key
    for (int i = 0; i < 4093; ++i) t.reserve(CallerId{3}, std::to_string(i), 1, 200 + i);
    EXPECT_EQ(t.size(), 4096u);
    t.reserve(CallerId{4}, "new", 1, 9000);
    EXPECT_EQ(t.size(), 4097u - 1024u);
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "s", 1, 100), 100);  // trimmed away: passes at once
}

// Turns given up before they come (their requests' clients have gone) pace
// no one: a newcomer waits behind the reservations still held only.
TEST(BookstoreSource, PacingForgetsTurnsGivenUp) {
    PacingTable t;
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "s", 1, 100), 100);
    std::vector<double> dead;
    for (int i = 0; i < 5; ++i) dead.push_back(t.reserve(CallerId{1}, "s", 1, 100));
    EXPECT_DOUBLE_EQ(dead.back(), 105);
    for (auto pass : {dead[3], dead[0], dead[4], dead[2], dead[1]}) t.release(CallerId{1}, "s", pass, 100.5);
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "s", 1, 100.5), 101);  // behind the one that passed at 100
    // Held turns keep their place: the next comes after the last one held.
    const double held = t.reserve(CallerId{1}, "s", 1, 100.5);
    const double given = t.reserve(CallerId{1}, "s", 1, 100.5);
    t.release(CallerId{1}, "s", given, 100.5);
    EXPECT_DOUBLE_EQ(held, 102);
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "s", 1, 100.5), 103);
    // A turn that has come is no longer given back.
    t.release(CallerId{1}, "s", 103, 103);
    EXPECT_DOUBLE_EQ(t.reserve(CallerId{1}, "s", 1, 103), 104);
}

TEST(BookstoreSource, Charsets) {
    struct Case {
        std::string_view body, charset, content_type, want;
    } cases[] = {
        {"\xC8\xFD\xCC\xE5", "GB2312", "", "三体"},
        {"\xC8\xFD\xCC\xE5", "", "text/html; charset=GBK", "三体"},
        {"<meta charset=\"gbk\">\xC8\xFD", "", "", "<meta charset=\"gbk\">三"},
        {"\xEF\xBB\xBF\xE4\xB8\x89", "gbk", "", "三"},
        {"\xFF\xFE\x09\x4E", "", "", "三"},
        {"<meta charset=utf-16>ok", "", "", "<meta charset=utf-16>ok"},
        {"a\xFF" "b", "", "", "a\xEF\xBF\xBD" "b"},
        {"x", "no-such-label", "", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_page_charset(c.body, c.charset, c.content_type), c.want) << c.charset;
    EXPECT_EQ(encode_text("三体", "gbk"), "\xC8\xFD\xCC\xE5");
    EXPECT_EQ(encode_text("三", "utf-16le"), "三");
}

TEST(BookstoreSource, FailureClasses) {
    using K = SourceFailure::Kind;
    struct Case {
        SourceFailure f;
        std::string_view health, message;
    } cases[] = {
        {{K::Blocked, "不允许访问内网地址"}, "dead", "SSRF 拦截（源指向内网地址）"},
        {{K::NeedsScript, std::nullopt}, "dead", "该书源需要 JS 引擎，暂不支持"},
        {{K::RuleFailed, std::nullopt}, "error", "抓取失败"},
        {{K::Failed, "上游返回 HTTP 403"}, "blocked403", "上游返回 HTTP 403"},
        {{K::Failed, "x HTTP 4031"}, "blocked403", "x HTTP 4031"},
        {{K::Failed, "网络请求失败 HTTP 404 x"}, "stale", "站点路径已失效（404，书源规则可能过期）"},
        {{K::Failed, "上游返回 HTTP 500"}, "flaky", "站点服务异常（500，多为临时故障）"},
        {{K::Failed, "上游返回 HTTP 429"}, "error", "上游返回 HTTP 429"},
        {{K::Failed, "网络请求失败：ReadTimeout"}, "dead", "网络请求失败：ReadTimeout"},
        {{K::Failed, "域名无法解析"}, "dead", "域名无法解析"},
        {{K::Failed, "响应内容过大"}, "error", "响应内容过大"},
        {{K::Failed, ""}, "error", "上游请求失败"},
    };
    for (const auto& c : cases) {
        auto r = classify_source_failure(c.f);
        EXPECT_EQ(r.health, c.health) << c.f.text.value_or("");
        EXPECT_EQ(r.message, c.message) << c.f.text.value_or("");
    }

    std::vector<Issue> issues;
    auto ids = [&issues](PyValue list) {
        PyValue body = PyValue::object();
        if (!list.is_null()) body.set("source_ids", std::move(list));
        PyFields in = PyFields::body(body, issues, kValidatorRules);
        return read_source_ids(in);
    };
    EXPECT_TRUE(ids(PyValue("1,2")).empty());
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].type, "list_type");
    issues.clear();
    ids(PyValue::array({PyValue(1), PyValue("x"), PyValue(3.5)}));
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(py_json_text(PyValue(issues[1].loc), PyJsonStyle::Compact), R"(["body","source_ids",2])");
    issues.clear();
    EXPECT_EQ(ids(PyValue::array({PyValue(2), PyValue("3"), PyValue(2)})), (std::vector<std::int64_t>{2, 3, 2}));
    EXPECT_TRUE(ids(PyValue()).empty());
    EXPECT_TRUE(issues.empty());
}

TEST(BookstoreSource, ChapterPageLinks) {
    EXPECT_EQ(url_stem("http://h/b/12.HTML?p=2"), "http://h/b/12");
    EXPECT_EQ(url_stem("http://h/b/12.xhtml"), "http://h/b/12");
    EXPECT_EQ(url_stem("http://h/b/12.php"), "http://h/b/12.php");
    EXPECT_EQ(numbered_page_url("http://h/123.html", 2), "http://h/123_2.html");
    EXPECT_EQ(numbered_page_url("http://h/123.htm?x=1", 2), "http://h/123_2.htm");
    EXPECT_EQ(numbered_page_url("http://h/123", 2), "http://h/123_2.html");
    struct Case {
        std::string_view candidate;
        bool same;
    } cases[] = {{"http://h/12_3.html", true},     {"http://h/12-3.htm", true}, {"http://h/12.html?page=2", true},
                 {"http://h/13.html", false},      {"http://h/12_a.html", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_same_chapter_page("http://h/12.html", c.candidate), c.same) << c.candidate;
    EXPECT_EQ(find_page_total("第（2 / 5）页"), 5);
    EXPECT_EQ(find_page_total("第&nbsp;(2/5)&nbsp;页"), 5);
    EXPECT_EQ(find_page_total("(2/5)"), std::nullopt);
    EXPECT_EQ(page_number_of_url("/12_3.html"), 3);
    EXPECT_EQ(page_number_of_url("/12-3.HTM"), 3);
    EXPECT_EQ(page_number_of_url("/12.html"), std::nullopt);

    RuleEnv env;
    auto page = parse_html_document("<a href='/12_2.html'>2</a><a href='/12_3.html'>3</a><a href='/12_2.html'>2</a>", env);
    EXPECT_EQ(find_numbered_page_link(page, "http://h/12.html", {}, env.budget), "http://h/12_2.html");
    EXPECT_EQ(find_numbered_page_link(page, "http://h/12.html", {"http://h/12_2.html"}, env.budget), "http://h/12_3.html");
    EXPECT_EQ(find_numbered_page_link(parse_html_document("[1]", env), "http://h/12.html", {}, env.budget), "");
}

TEST(BookstoreSource, ChapterCleaning) {
    RuleEnv env;
    EXPECT_EQ(apply_replace_rules(env, "a广告b广告", "##广告##"), "ab");
    EXPECT_EQ(apply_replace_rules(env, "abc", "##a##b##c"), "bb");
    EXPECT_EQ(apply_replace_rules(env, "abc", "  ## "), "abc");
    EXPECT_EQ(finish_chapter_text("A\nB"), "A\n\nB");
    EXPECT_EQ(finish_chapter_text("\u3000\u3000one\r\n  \n\n\u3000two\r\n"), "one\n\ntwo");
    EXPECT_EQ(finish_chapter_text("x<SCRIPT type=a>evil()< / script >y<script>open"), "xy<script>open");
    EXPECT_EQ(finish_chapter_text(""), "");
    EXPECT_EQ(utf8::char_count(finish_chapter_text(std::string(300000, 'z'))), 204800u);
}

TEST(BookstoreSource, ImportJobTable) {
    ImportJobTable jobs;
    EXPECT_TRUE(jobs.start("a", CallerId{1}, 1000));
    EXPECT_FALSE(jobs.start("b", CallerId{1}, 1500));  // a running job younger than 600 s blocks
    EXPECT_TRUE(jobs.start("c", CallerId{2}, 1500));   // another user's does not
    EXPECT_TRUE(jobs.start("d", CallerId{1}, 1601));   // an older running job no longer blocks
    jobs.finish("d", 1700, std::string("{}"), std::nullopt);
    EXPECT_EQ(jobs.get("d")->status, "done");
    EXPECT_TRUE(jobs.get("a"));
    EXPECT_TRUE(jobs.start("e", CallerId{3}, 4700));  // purges the jobs started over 3,600 s before
    EXPECT_FALSE(jobs.get("a"));
    EXPECT_TRUE(jobs.get("d"));
    jobs.finish("a", 4800, std::nullopt, std::string("late"));  // purged meanwhile: dropped
    EXPECT_FALSE(jobs.get("a"));
}

TEST(BookstoreSource, Cooldowns) {
    CooldownTable t;
    t.note_failure(CallerId{1}, "s", 100);
    t.note_failure(CallerId{1}, "s", 101);
    t.note_failure(CallerId{1}, "s", 102);
    EXPECT_DOUBLE_EQ(t.until(CallerId{1}, "s").value_or(0), 110);  // 2^3 after the third failure
    t.note_success(CallerId{1}, "s", 105);                         // failures still recent: nothing changes
    EXPECT_TRUE(t.until(CallerId{1}, "s"));
    t.note_success(CallerId{1}, "s", 113);
    EXPECT_FALSE(t.until(CallerId{1}, "s"));
    for (int i = 0; i < 6; ++i) t.note_failure(CallerId{2}, "x", 200 + i);
    EXPECT_DOUBLE_EQ(t.until(CallerId{2}, "x").value_or(0), 235);  // capped at 30 s
    // Above 4,096 keys passed cool-downs and old failures are dropped.
    for (int i = 0; i < 2100; ++i) t.note_failure(CallerId{3}, std::to_string(i), 300);
    t.note_failure(CallerId{4}, "late", 1000);
    EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace pagelark::services::bookstore
