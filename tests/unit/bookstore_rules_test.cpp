/*
 * Runs the bookstore rule engine on small in-memory pages, mostly through tables that pair a rule
 * with its exact output. A page goes through parse_html_document to become node or JSON content,
 * eval_rule or eval_rule_list applies a rule to it, and text_of flattens the result for
 * comparison. The RuleEnv carries the processor-time budget and the RuleVars carry values from
 * @put to @get, so tests that reuse either share that state between evaluations. Further tables
 * pin the helpers underneath: JSON paths, regex templates, character references, Python-style text
 * and selector parsing. The last tests check that expensive input ends at a limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/bookstore/json_path.hpp"
#include "services/bookstore/rules.hpp"

namespace pagelark::services::bookstore {
namespace {

RuleContent html(std::string_view page, RuleEnv& env) { return parse_html_document(page, env); }

// Folds both outcomes into one string so that a table can expect an error as easily as a text. A
// rule that needs a script reads "<script>", and another error carries its message, as in
// "<msg:...>".
std::string text_of(const RuleResult<std::string>& r) {
    if (const auto* e = std::get_if<RuleError>(&r))
        return e->kind == RuleError::Kind::NeedsScript ? "<script>" : "<msg:" + e->message + ">";
    return std::get<std::string>(r);
}

// Builds a new env and new variables per call, so neither stored values nor spent budget pass from
// one table row to the next.
std::string rule_on(std::string_view page, std::string_view rule) {
    RuleEnv env;
    RuleVars vars;
    auto content = html(page, env);
    return text_of(eval_rule(env, vars, rule, content));
}

// The entries differ on purpose: the first has two spaces inside its class attribute and a titled
// span, the second mixes own text, a child element and a comment, and the third holds just a link.
// Changing the white space here changes expected texts below.
constexpr std::string_view kList =
    R"(<html><body><div id="main"><ul class="list">)"
    R"(<li class="item"><a href="/b/1" class="nav  link">One</a><span class="title">First</span></li>)"
    R"(<li class="item"><a href="/b/2">Two</a><p> a <b>x</b> e <!-- d --></p></li>)"
    R"(<li class="item"><a href="/b/3">Three</a></li>)"
    R"(</ul></div></body></html>)";

TEST(BookstoreRules, SelectorsAndExtractions) {
    // Indexes count from 0, or from the end when negative, and one past the end gives empty text;
    // an index after an extraction, as in a@text.-1, changes nothing. Several results join with a
    // newline. || takes the first alternative that yields text, while && joins both sides. After
    // ##, a pattern without a replacement deletes its matches: One##n gives Oe. With O(n)e##$1-
    // the whole word is replaced by its group, giving n-. An empty pattern leaves the text alone.
    struct Case {
        // ownText and textNodes skip the text of the child b but include the comment's d. html
        // gives the inner markup and all includes the element itself. The class attribute comes
        // out as a Python list, which also drops the double space.
        std::string_view rule, want;
    } cases[] = {
        {"class.item.0@a@href", "/b/1"},
        {"class.item.-1@tag.a@text", "Three"},
        {"class.item.5@href", ""},
        {"tag.A@text", "One\nTwo\nThree"},
        {"a@text.-1", "One\nTwo\nThree"},
        {"id.main@class.list@li:nth-child(2)@a@text", "Two"},
        {"ul > li + li a@text", "Two\nThree"},
        {"li ~ li@a@href", "/b/2\n/b/3"},
        {"body a@href", "/b/1\n/b/2\n/b/3"},
        {"a[href^=/b/]:not([href$=\"2\"])@href", "/b/1\n/b/3"},
        {"span.title@text", "First"},
        {"text.Thr@text", "Three"},
        {"class.item.0@a@class", "['nav', 'link']"},
        {"class.item.1@p@ownText", "a e d"},
        {"class.item.1@p@textNodes", "a\ne\nd"},
        {"class.item.2@html", "<a href=\"/b/3\">Three</a>"},
        {"class.item.2@a@all", "<a href=\"/b/3\">Three</a>"},
        {"class.item.0@a@HREF", ""},
        {"li:has(a)@text", ""},  // unsupported: selects nothing
        {"tag.li.0@text || tag.a@text", "One First"},
        {"tag.nothing@text || tag.a.1@text", "Two"},
        {"tag.a.0@text && tag.a.1@text", "One\nTwo"},
        {"tag.a.0@text##O(n)e##$1-", "n-"},
        {"tag.a.0@text##n", "Oe"},
        {"tag.a.0@text##", "One"},
        {"tag.a.0@text####x", "One"},
        {"class.item.1@html##<p>|</p>##\\n", "<a href=\"/b/2\">Two</a>\n a <b>x</b> e <!-- d -->\n"},
        {"<REGEX>\\d+##N</REGEX>", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_on(kList, c.rule), c.want) << c.rule;
}

// Field rules on the entries of a long list page, where a selector step
// looks at one entry of many: combinators that lead out of the entry (to its
// list, its page, its earlier siblings) still see the whole page.
TEST(BookstoreRules, SelectorsInsideOneEntryOfMany) {
    constexpr int kEntries = 60;
    std::string page = "<html><body><section id=r>";
    for (int i = 0; i < kEntries; ++i) {
        // Entry n holds t, k and s texts ending in its number, so a result that leaked in from a
        // neighbour would show the wrong number.
        auto n = std::to_string(i);
        page += "<div class=e><h3><a href=/b/" + n + ">t" + n + "</a></h3><p>x</p><p class=k>k" + n +
                "</p><span>s" + n + "</span></div>";
    }
    page += "</section></body></html>";
    RuleEnv env;
    RuleVars vars;
    auto content = html(page, env);
    auto list = eval_rule_list(env, "class.e", content);
    // Refers into list, which therefore has to stay in scope while the entries are used.
    const auto& items = std::get<std::vector<RuleContent>>(list);
    // Has to stop the test on a mismatch, because the loop below indexes items up to kEntries.
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kEntries));
    struct Case {
        std::string_view rule;
        // A plain function pointer is enough because the lambdas capture nothing; kEntries is a
        // constant, so one of them can still name it.
        std::string (*want)(const std::string& n, int i);
    } cases[] = {
        {"h3 > a@href", [](const std::string& n, int) { return "/b/" + n; }},
        {"section div h3 a@text", [](const std::string& n, int) { return "t" + n; }},
        {"#r > div.e > p.k@text", [](const std::string& n, int) { return "k" + n; }},
        {"html a@href", [](const std::string& n, int) { return "/b/" + n; }},
        {"p + p@text", [](const std::string& n, int) { return "k" + n; }},
        {"h3 ~ span@text", [](const std::string& n, int) { return "s" + n; }},
        {"div.e:nth-child(odd) a@href", [](const std::string& n, int i) { return i % 2 ? "" : "/b/" + n; }},
        {"div.e + div.e p.k@text", [](const std::string& n, int i) { return i ? "k" + n : ""; }},
        {"div.e ~ div.e:last-child span@text", [](const std::string& n, int i) { return i == kEntries - 1 ? "s" + n : ""; }},
        {"section > h3 a@href", [](const std::string&, int) { return std::string(); }},
    };
    // Expected values follow from position: entry 0 is child 1, so nth-child(odd) matches even i,
    // and div.e + div.e fails just for entry 0, which has no earlier sibling. section > h3 matches
    // nowhere because a div stands between them. All evaluations draw on the one env.
    for (const auto& c : cases) {
        for (int i = 0; i < kEntries; ++i) {
            auto n = std::to_string(i);
            EXPECT_EQ(text_of(eval_rule(env, vars, c.rule, items[i])), c.want(n, i)) << c.rule << " entry " << i;
        }
    }
}

TEST(BookstoreRules, VariablesAndScripts) {
    RuleEnv env;
    auto content = html(kList, env);
    RuleVars vars;
    // @put yields no text of its own; its effect is the stored variable. The keys may be in single
    // quotes or bare.
    EXPECT_EQ(text_of(eval_rule(env, vars, "@put:{'title':class.title@text}", content)), "");
    EXPECT_EQ(vars.at("title"), "First");
    EXPECT_EQ(text_of(eval_rule(env, vars, "@get:{title}", content)), "First");
    EXPECT_EQ(text_of(eval_rule(env, vars, "x@get:{nope}y", content)), "");  // rule "xy": a bare attribute
    vars["sel"] = "tag.a.1@text";
    EXPECT_EQ(text_of(eval_rule(env, vars, "@get:{sel}", content)), "tag.a.1@text");
    // Alone, @get returns the stored text as it is. Here it is part of a longer rule, so the value
    // is put in first and then evaluated: tag.a.1@text||tag.a.0@text finds Two in its first
    // alternative.
    EXPECT_EQ(text_of(eval_rule(env, vars, "@get:{sel}||tag.a.0@text", content)), "Two");

    // Script markers count in either case, inside a @put value, in the middle of a rule and in a
    // template. In the last rule the first alternative comes up empty, so evaluation goes on to
    // the script.
    for (std::string_view rule : {"@put:{k:@js:x}", "@JS:result", "x<js>a</js>y", "{{page}}", "tag.nothing@text||@js:1"}) {
        RuleVars v;
        EXPECT_EQ(text_of(eval_rule(env, v, rule, content)), "<script>") << rule;
    }
    // A failing step ends the rule: the second alternative is not tried.
    RuleVars v;
    EXPECT_EQ(text_of(eval_rule(env, v, "@js:x || tag.a@text", content)), "<script>");
    // Field text folds white space; a Message error becomes empty, NeedsScript stays.
    PyValue rules = make_py_object({{"name", PyValue("tag.li.1@p@text")}, {"bad", PyValue("$.a[0")},
                                    {"js", PyValue("@js:1")}, {"num", PyValue(3)}});
    // The raw text has spaces at both ends, which folding removes. Unlike ownText, text includes
    // the child's x and leaves out the comment.
    EXPECT_EQ(text_of(eval_rule_field_text(env, v, &rules, content, "name")), "a x e");
    // A rule that is not a string, here the number 3, counts as no text rather than as an error.
    EXPECT_EQ(text_of(eval_rule_field_text(env, v, &rules, content, "num")), "");
    EXPECT_EQ(text_of(eval_rule_field_text(env, v, &rules, content, "js")), "<script>");
    PyValue json_rules = make_py_object({{"bad", PyValue("$.a[0")}});
    RuleEnv jenv;
    auto json = parse_html_document(R"({"a": [1]})", jenv);
    EXPECT_EQ(text_of(eval_rule_field_text(jenv, v, &json_rules, json, "bad")), "");
    // The same broken path through eval_rule keeps its message, which shows that the field wrapper
    // is what drops it.
    EXPECT_EQ(text_of(eval_rule(jenv, v, "$.a[0", json)), "<msg:JSONPath 括号不匹配>");
}

TEST(BookstoreRules, JsonStepsTemplatesAndLists) {
    RuleEnv env;
    auto json = parse_html_document(
        R"( {"id": 7, "data": {"list": [{"name": "a", "n": 1.5}, {"name": "b", "t": true}, {"x": null}]}})", env);
    // The page starts with a space and is still recognised as JSON. The rows below rely on this
    // kind of content.
    ASSERT_TRUE(std::holds_alternative<JsonContent>(json));
    RuleVars vars;
    // Single values print in Python style, so true becomes True and null becomes empty, while an
    // object prints as JSON text. The leading $. may be left out. In a template a path without a
    // match leaves its place empty: 1.5| keeps the bar.
    struct Case {
        std::string_view rule, want;
    } cases[] = {
        {"$.data.list[*].name", "a\nb"},
        {"data.list[0].name", "a"},
        {"@json:$.data.list[1].t", "True"},
        {"$.data.list[0]", R"({"name": "a", "n": 1.5})"},
        {"/book/{{$.id}}", "/book/7"},
        {"{{$.data.list[0].n}}|{{$.nope}}", "1.5|"},
        {"$..name", "a\nb"},
        {"$.data.list[2].x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(eval_rule(env, vars, c.rule, json)), c.want) << c.rule;

    auto items = eval_rule_list(env, "$.data.list[*]", json);
    ASSERT_EQ(std::get<std::vector<RuleContent>>(items).size(), 3u);
    // An entry of the list is a context of its own, so the bare key name is looked up inside entry
    // 1 and not from the root of the page.
    EXPECT_EQ(text_of(eval_rule(env, vars, "name", std::get<std::vector<RuleContent>>(items)[1])), "b");
    EXPECT_EQ(std::get<RuleError>(eval_rule_list(env, "$..", json)).message, "JSONPath .. 后缺少键名");

    auto nodes = html(kList, env);
    // JSON rules on HTML nodes find nothing and report no error; the fixed part of a template
    // remains.
    EXPECT_EQ(text_of(eval_rule(env, vars, "/book/{{$.id}}", nodes)), "/book/");
    EXPECT_EQ(text_of(eval_rule(env, vars, "$.data[*].name", nodes)), "");
    EXPECT_EQ(text_of(eval_rule(env, vars, "@JSON:$.name", nodes)), "");
    auto links = eval_rule_list(env, "class.item@a", nodes);
    auto& list = std::get<std::vector<RuleContent>>(links);
    ASSERT_EQ(list.size(), 3u);
    // The entries are the links themselves, so a bare word reads an attribute of the entry, and a
    // leading @ applies the extraction directly to it.
    EXPECT_EQ(text_of(eval_rule(env, vars, "href", list[2])), "/b/3");
    EXPECT_EQ(text_of(eval_rule(env, vars, "@text", list[0])), "One");
    EXPECT_EQ(std::get<std::vector<RuleContent>>(eval_rule_list(env, "div", nodes)).size(), 1u);
    // The empty alternative after || adds nothing, so the result is an empty list and not an
    // error.
    EXPECT_TRUE(std::get<std::vector<RuleContent>>(eval_rule_list(env, "tag.none||", nodes)).empty());

    RuleContent text = TextContent{"a1b22"};
    EXPECT_EQ(text_of(eval_rule(env, vars, "<regex>\\d+##N</regex>", text)), "aNbN");
    // Broken JSON and bare scalars are taken as HTML nodes: 123 is valid JSON by itself but does
    // not become JSON content.
    for (std::string_view page : {"[1, 2", "123", "\"x\""})
        EXPECT_TRUE(std::holds_alternative<NodesContent>(parse_html_document(page, env))) << page;
}

TEST(BookstoreRules, JsonPathTable) {
    auto doc = parse_py_json(
        R"({"name": 1, "sub": {"name": 2, "a": null}, "list": [{"name": 3}], "a.b": "dot", "obj": {"0": "zero"},
            "书名": ["x"], "a b": "space", "'a'": "quoted"})");
    ASSERT_TRUE(doc);
    RuleBudget budget;
    // Marks an error with a leading ! and ends each value with ;, so no match (an empty string)
    // differs from a matched null (null;). The results are pointers, so doc has to outlive the
    // call.
    auto run = [&](std::string_view path) {
        auto r = eval_json_path(doc.value, path, budget);
        if (auto* e = std::get_if<std::string>(&r)) return "!" + *e;
        std::string out;
        for (const auto* v : std::get<std::vector<const PyValue*>>(r)) out += py_json_text(*v, PyJsonStyle::Compact) + ";";
        return out;
    };
    // A null reached by a plain key is dropped, but .. reports it. Only single quotes make a
    // quoted key: "a" in double quotes finds nothing, and the key "0" is reached by ['0'] but not
    // by [0] or .0. Negative, sliced and too large indexes select nothing. After .. the quotes
    // belong to the key, hence the match on 'a'. Syntax errors are reported even where the path
    // leads nowhere, as in $.a.. on a document without a.
    struct Case {
        std::string_view path, want;
    } cases[] = {
        {"$..name", "1;2;3;"},
        {"$.sub.a", ""},
        {"$..a", "null;"},
        {"$['a.b']", "\"dot\";"},
        {"$[\"a\"]", ""},
        {"$.obj[0]", ""},
        {"$.obj.0", ""},
        {"$.obj['0']", "\"zero\";"},
        {"$.书名[0]", "\"x\";"},
        {"$.list[-1]", ""},
        {"$.list[0:2]", ""},
        {"$.list[5]", ""},
        {"$.a b", "\"space\";"},
        {"$..['a']", "\"quoted\";"},
        {"$.a[0", "!JSONPath 括号不匹配"},
        {"$..", "!JSONPath .. 后缺少键名"},
        {"$.a..", "!JSONPath .. 后缺少键名"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.path), c.want) << c.path;
    EXPECT_EQ(run("$"), run("")) << "the root";
    EXPECT_EQ(run("$."), run(""));
}

TEST(BookstoreRules, ReplacementWithGroups) {
    RuleEnv env;
    struct Case {
        std::string_view text, pattern, tpl, want;
    } cases[] = {
        {"10-20", R"((\d+)-(\d+))", R"(\2/\1)", "20/10"},
        {"10-20", R"((\d+)-(\d+))", "$2/$1", "20/10"},
        {"10-20", R"((\d+)-(\d+))", R"(\3)", "10-20"},
        {"10-20", R"((\d+)-(\d+))", "$3", ""},
        {"ab", "(a)", R"(\g<1>x)", "axb"},
        {"ab", "(a)", R"(\g<0>\g<0>)", "aab"},
        {"ab", "(a)", R"(\g<1)", "ab"},
        {"ab", "(?<n>a)", R"([\g<n>])", "[a]b"},
        {"ab", "a", R"(\q)", "ab"},
        {"ab", "a", "\\", "ab"},
        {"ab", "a", R"(\.)", "\\.b"},
        {"ab", "a", R"(\t)", "\tb"},
        {"ab", "a", "$", "$b"},
        {"ab", "a", "x$y", "x$yb"},
        {"ab", "a", R"(\012)", "\nb"},
        {"ab", "(a)", R"(\$1)", "\\ab"},
        {"aaa", "a", "", ""},
        {"<p>a</p>", "<p>|</p>", "\\n", "\na\n"},
        {"ab", "", "x", "ab"},
        {"ab", "(", "x", "ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(regex_replace_with_groups(env, c.text, c.pattern, c.tpl), c.want) << c.pattern << " " << c.tpl;
}

TEST(BookstoreRules, CharacterReferences) {
    // Decoding is a single pass, so &amp;lt; stops at &lt;. Numbers that are no valid character, a
    // surrogate or 1114112 (one past the last code point), stay as written, as do unknown names. A
    // known name also counts without its semicolon, as in &ampx, and after &#39; a second
    // semicolon is swallowed too.
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {"&lt;b&gt;", "<b>"},     {"&#x4E2D;&#20013;", "中中"}, {"&#xD800;", "&#xD800;"},
        {"&#1114112;", "&#1114112;"}, {"a&", "a&"},           {"&ampx", "&x"},
        {"&amp;lt;", "&lt;"},     {"&foo;", "&foo;"},         {"&#39;;", "'"},
        {"&pi;&ldquor;", "π“"},   {"&apos;", "&apos;"},       {"&dash;", "\u2013"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape_entities(c.in), c.want) << c.in;
}

TEST(BookstoreRules, TextHelpers) {
    EXPECT_EQ(decode_html_entities("AMP").value_or("-"), "&");
    // Names are matched with their exact case: AMP is known, Amp is not.
    EXPECT_FALSE(decode_html_entities("Amp"));
    EXPECT_EQ(decode_html_entities("centerdot").value_or("-"), "\u00B7");
    EXPECT_EQ(decode_html_entities("nbsp").value_or("-"), "\u00A0");

    auto list = PyValue::array({PyValue(1), PyValue("a"), PyValue(), PyValue::array({PyValue("b")})});
    // Strings inside a container are quoted as Python's repr does, and a null reads None.
    EXPECT_EQ(py_str_of_value(list), "[1, 'a', None, ['b']]");
    EXPECT_EQ(py_str_of_value(make_py_object({{"k", PyValue()}})), "{'k': None}");
    EXPECT_EQ(py_str_of_value(PyValue(-5)), "-5");
    EXPECT_EQ(py_repr_str("it's"), "\"it's\"");
    // Text with a single quote switches to double quotes, as above; with both kinds present,
    // single quotes return and the inner one is escaped.
    EXPECT_EQ(py_repr_str("a'\"\n"), "'a\\'\"\\n'");
    EXPECT_EQ(py_repr_str(""), "''");

    // Bare keys, single quotes and a trailing comma are accepted, and numbers keep their type. A
    // bare word becomes a string, and beside one even true turns into "true". An expected nullopt
    // means that no value comes back.
    struct Case {
        std::string_view in;
        std::optional<std::string_view> want;  // compact JSON
    } cases[] = {
        {R"({"a": 1})", R"({"a":1})"},
        {"{a: 1, b: 2,}", R"({"a":1,"b":2})"},
        {"{a: x}", R"({"a":"x"})"},
        {"{'a': 'b'}", R"({"a":"b"})"},
        {"{a: true, b: x}", R"({"a":"true","b":"x"})"},
        {"{User-Agent: 'Mozilla/5.0', Referer: 'x'}", R"({"User-Agent":"Mozilla/5.0","Referer":"x"})"},
        {"{a: x/y}", std::nullopt},
        {"42", "42"},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = fix_loose_json(c.in);
        if (!c.want) {
            EXPECT_FALSE(v) << c.in;
        } else {
            // Stops the test before the next line dereferences an empty optional.
            ASSERT_TRUE(v) << c.in;
            EXPECT_EQ(py_json_text(*v, PyJsonStyle::Compact), *c.want) << c.in;
        }
    }
}

TEST(BookstoreRules, LegacySelectorParse) {
    // A trailing .n or .-n is split off as the index, but .+1 stays in the argument. Twenty nines
    // do not fit into 64 bits: the digits are still removed and no index is set. Prefixes match in
    // any case while the argument keeps its own, so CLASS.Item gives class and Item. A prefix with
    // nothing after it, class., falls back to css.
    struct Case {
        std::string_view in, kind, arg;
        std::optional<std::int64_t> index;
    } cases[] = {
        {"class.item.0", "class", "item", 0},
        {"class.item.-1", "class", "item", -1},
        {"tag.p.+1", "tag", "p.+1", std::nullopt},
        {"tag.a.99999999999999999999", "tag", "a", std::nullopt},
        {".3", "css", "", 3},
        {"  ", "none", "", std::nullopt},
        {"TEXT", "op", "text", std::nullopt},
        {"Html.2", "op", "html", 2},
        {"ownText", "bare", "ownText", std::nullopt},
        {"id. main", "id", " main", std::nullopt},
        {"span.title", "css", "span.title", std::nullopt},
        {"CLASS.Item", "class", "Item", std::nullopt},
        {"class.", "css", "class.", std::nullopt},
        {"div > a.2", "css", "div > a", 2},
        {"5", "bare", "5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = parse_legacy_selector(c.in);
        EXPECT_EQ(s.kind, c.kind) << c.in;
        EXPECT_EQ(s.arg, c.arg) << c.in;
        EXPECT_EQ(s.index, c.index) << c.in;
    }
}

TEST(BookstoreRules, DocumentForms) {
    RuleEnv env;
    RuleVars vars;
    // Serialises the first match straight from the parsed tree, without the extra decoding a full
    // rule applies. at(0) throws if the rule matched nothing, and the output is charged to the
    // shared budget.
    auto written = [&](std::string_view page, std::string_view rule) {
        auto c = html(page, env);
        auto nodes = eval_rule_list(env, rule, c);
        const auto& n = std::get<NodesContent>(std::get<std::vector<RuleContent>>(nodes).at(0));
        std::string out;
        serialize_node_html(*n.doc, n.nodes[0], out, env.budget);
        return out;
    };
    EXPECT_EQ(written("<p>a &lt; b &amp; e</p>", "tag.p"), "<p>a &lt; b &amp; e</p>");
    // Attributes come out in double quotes with & and the quote escaped, and img and br get
    // closing tags, which HTML itself does not write.
    EXPECT_EQ(written("<div><img src=x alt='a\"&'><br></div>", "tag.div"),
              "<div><img src=\"x\" alt=\"a&quot;&amp;\"></img><br></br></div>");
    // Step results are decoded once more by the full rule.
    EXPECT_EQ(rule_on("<p>a &lt; b &amp; e</p>", "tag.p@all"), "<p>a < b & e</p>");
    // Every paragraph once, at the place the first input node found it.
    auto doc = html("<div id=o><p>1</p><div id=i><p>2</p></div><p>3</p></div>", env);
    auto outer = eval_rule_list(env, "tag.div", doc);
    auto& divs = std::get<std::vector<RuleContent>>(outer);
    ASSERT_EQ(divs.size(), 2u);
    // Both nodes come from one parse, so a single doc serves them. The inner div lies within the
    // outer one, which makes paragraph 2 reachable from both.
    NodesContent both{std::get<NodesContent>(divs[0]).doc,
                      {std::get<NodesContent>(divs[0]).nodes[0], std::get<NodesContent>(divs[1]).nodes[0]}};
    EXPECT_EQ(text_of(eval_rule(env, vars, "tag.p@text", both)), "1\n2\n3");
    EXPECT_EQ(text_of(eval_rule(env, vars, "id.o@text", both)), "");  // the node itself is no candidate
}

// The budget is processor time of the evaluating thread: waiting spends
// none of it, and work ends at the first check after it is spent.
TEST(BookstoreRules, BudgetCountsProcessorTime) {
    using Cpu = ThreadCpuClock;
    const auto allowance = std::chrono::milliseconds(50);
    RuleBudget budget(allowance, 1u << 20);
    // Longer than the whole allowance, so a budget that measured elapsed time would already be
    // spent at the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_NO_THROW(budget.check());
    auto start = Cpu::now();
    bool stopped = false;
    // volatile keeps the compiler from removing the loop whose only purpose is to use processor
    // time.
    volatile std::uint64_t spin = 0;
    // Gives up after 1 s of processor time, so a budget that never throws fails the assertion
    // below instead of hanging the test.
    while (Cpu::now() - start < 20 * allowance) {
        for (int i = 0; i < 1000; ++i) spin = spin + 1;
        try {
            budget.check();
        } catch (const RuleBudgetExceeded&) {
            stopped = true;
            break;
        }
    }
    ASSERT_TRUE(stopped);
    auto spent = Cpu::now() - start;
    // The budget started before start was taken, so it may run out slightly early by this measure;
    // the 5 ms cover that. The upper bound allows up to 100 ms for noticing.
    EXPECT_GE(spent, allowance - std::chrono::milliseconds(5));
    EXPECT_LT(spent, 2 * allowance);
}

// Hostile pages and rules end inside the budget instead of running on.
TEST(BookstoreRules, BudgetBoundsHostileInput) {
    // Processor time of this thread, as the budget counts it: a busy machine
    // does not stretch it.
    using Steady = ThreadCpuClock;
    {
        // Finishes with every later sibling, or stops at the budget; never
        // the quadratic walk of a naive sibling combinator.
        std::string page = "<ul>";
        for (int i = 0; i < 200000; ++i) page += "<li>x</li>";
        page += "</ul>";
        auto start = Steady::now();
        try {
            RuleEnv env;
            RuleVars vars;
            auto content = html(page, env);
            auto r = eval_rule(env, vars, "li:nth-child(2n) ~ li@text", content);
            const auto& t = std::get<std::string>(r);
            // The first li that nth-child(2n) matches is the second, so its later siblings number
            // 200000 - 2. Counting x ignores the newlines between results.
            EXPECT_EQ(std::count(t.begin(), t.end(), 'x'), 199998);
        } catch (const RuleBudgetExceeded&) {
        }
        EXPECT_LT(Steady::now() - start, std::chrono::seconds(10));
    }
    {
        std::string page;
        // The tags are never closed, so the divs nest, and the markup of one repeats those inside
        // it. Writing out all matches would take about 100000 * 100000 / 2 elements, which is why
        // this case must stop and may not finish.
        for (int i = 0; i < 100000; ++i) page += "<div>";
        bool stopped = false;
        auto start = Steady::now();
        try {
            // Created inside the try because parsing draws on the env as well as the rule does.
            RuleEnv env;
            RuleVars vars;
            auto content = html(page, env);
            (void)eval_rule(env, vars, "tag.div@html", content);
        } catch (const RuleBudgetExceeded&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped);
        EXPECT_LT(Steady::now() - start, std::chrono::seconds(10));
    }
    {
        RuleEnv env;
        std::string text(3000, 'a');
        // The final b keeps $ from matching after the run of a, and (a|aa)+ can split that run in
        // exponentially many ways.
        text += 'b';
        // The backtracking limit leaves the text unchanged.
        EXPECT_EQ(regex_replace_with_groups(env, text, "(a|aa)+$", "x"), text);
    }
    EXPECT_FALSE(parse_css_selector(std::string(1025, 'a')));
    std::string deep = "a";
    // Builds 33 names joined by 32 descendant steps. The string is short, so it is turned down for
    // its number of steps and not for its length, unlike the 1025 characters above.
    for (int i = 0; i < 32; ++i) deep += " a";
    EXPECT_FALSE(parse_css_selector(deep));
}

}  // namespace
}  // namespace pagelark::services::bookstore
