// Bookstore rule engine over a large page, beside the HTML parse alone:
//   rules_bench [rounds]
// Generates a search page of about 1 MB (2,000 result entries in the usual
// markup of a book site) and times, best of `rounds`:
//   - bare: myhtml parsing the page in single mode (the library alone);
//   - parse: parse_html_document (myhtml fed in pieces, copied into our node table);
//   - rules: the parse, the list rule and five field rules of every entry
//     (tag, class and CSS selectors, an attribute, a regex replacement), as
//     a search page's rules run.
// The three cases take turns in each round, so they share the machine's
// load; each is timed by the wall clock and by the processor time of the
// thread (all of it runs on one thread), and the ratio is taken on the
// latter, which a crowded machine does not inflate.
// Prints the times and the ratio bare / rules (aim: at least 0.4).
#include <myhtml/api.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/bookstore/rules.hpp"

using namespace pagelark;
using namespace pagelark::services::bookstore;

namespace {

constexpr int kEntries = 2000;

std::string make_page() {
    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>搜索结果</title>"
        "<link rel=\"stylesheet\" href=\"/s.css\"><script>var x = 1;</script></head><body>"
        "<div class=\"header\"><a href=\"/\">首页</a><form action=\"/s\"><input name=\"q\"></form></div>"
        "<div id=\"results\" class=\"result-list\">";
    for (int i = 0; i < kEntries; ++i) {
        auto n = std::to_string(i);
        page += "<div class=\"result-item book\"><div class=\"cover\"><img src=\"/img/" + n +
                ".jpg\" alt=\"封面\"></div><div class=\"info\"><h3 class=\"title\"><a href=\"/book/" + n +
                "/\" title=\"书名 " + n + "\">第" + n + "本书 · 长夜将明</a></h3>"
                "<p class=\"author\">作者：<span>佚名" + n + "</span></p>"
                "<p class=\"kind\"><span>玄幻</span><span>连载中</span><span>" + n + "万字</span></p>"
                "<p class=\"intro\">这是一段简介，讲述了一个很长很长的故事。A long introduction of the book, "
                "with some <b>bold</b> words &amp; entities &lt;here&gt;.</p>"
                "<p class=\"latest\">最新章节：<a href=\"/book/" + n + "/999.html\">第九百九十九章 尾声</a></p>"
                "</div></div>\n";
    }
    page += "</div><div class=\"footer\">© 2026</div></body></html>";
    return page;
}

void bare_parse(const std::string& page) {
    myhtml_t* html = myhtml_create();
    myhtml_init(html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, html);
    myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
    myhtml_tree_destroy(tree);
    myhtml_destroy(html);
}

const char* const kFields[] = {
    "tag.h3@tag.a@text",
    "class.author@tag.span@text",
    "h3.title > a@href",
    "class.kind@tag.span.0@text&&class.kind@tag.span.1@text",
    "class.intro@text##\\s*A long.*$##",
};

std::size_t run_rules(const std::string& page) {
    RuleEnv env;
    auto content = parse_html_document(page, env);
    auto list = eval_rule_list(env, "class.result-item", content);
    auto* items = std::get_if<std::vector<RuleContent>>(&list);
    if (!items) throw std::runtime_error("list rule failed");
    std::size_t produced = 0;
    for (const auto& item : *items) {
        RuleVars vars;
        for (const char* rule : kFields) {
            auto r = eval_rule(env, vars, rule, item);
            if (auto* s = std::get_if<std::string>(&r)) produced += s->size();
        }
    }
    return produced + items->size();
}

struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
void time_into(Timing& t, F&& fn) {
    auto wall = std::chrono::steady_clock::now();
    double cpu = thread_cpu_seconds();
    fn();
    t.cpu = std::min(t.cpu, thread_cpu_seconds() - cpu);
    t.wall = std::min(t.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    auto page = make_page();
    std::size_t produced = run_rules(page);
    Timing bare, parse, rules;
    for (int r = 0; r < rounds; ++r) {
        time_into(bare, [&] { bare_parse(page); });
        time_into(parse, [&] {
            RuleEnv env;
            parse_html_document(page, env);
        });
        time_into(rules, [&] { run_rules(page); });
    }
    std::printf("page %.2f MB, %d entries, %zu bytes of field text\n", static_cast<double>(page.size()) / 1e6,
                kEntries, produced);
    std::printf("%-28s %10s %10s\n", "case", "wall ms", "cpu ms");
    std::printf("%-28s %10.1f %10.1f\n", "bare myhtml parse", bare.wall * 1e3, bare.cpu * 1e3);
    std::printf("%-28s %10.1f %10.1f  (%.2f of bare)\n", "parse_html_document", parse.wall * 1e3, parse.cpu * 1e3,
                bare.cpu / parse.cpu);
    std::printf("%-28s %10.1f %10.1f\n", "parse + list + 5 fields", rules.wall * 1e3, rules.cpu * 1e3);
    // Where the rules' time goes: each field rule alone over every entry.
    {
        RuleEnv env;
        auto content = parse_html_document(page, env);
        auto list = eval_rule_list(env, "class.result-item", content);
        const auto& items = std::get<std::vector<RuleContent>>(list);
        for (const char* rule : kFields) {
            Timing t;
            for (int r = 0; r < rounds; ++r) {
                time_into(t, [&] {
                    RuleEnv one;
                    RuleVars vars;
                    for (const auto& item : items) eval_rule(one, vars, rule, item);
                });
            }
            std::printf("  %-58s %8.1f ms cpu\n", rule, t.cpu * 1e3);
        }
    }
    double ratio = bare.cpu / rules.cpu;
    std::printf("rules ratio bare/rules %.2f by processor time, %.2f by wall clock (aim >= 0.4)\n", ratio,
                bare.wall / rules.wall);
    return ratio >= 0.4 ? 0 : 1;
}
