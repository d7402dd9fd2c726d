// Book-source rules against outside pages: the first line is a rule (also
// read as a list rule, a selector and a JSONPath), the rest the page. Every
// outcome is a text, a rule error or the end of the page's budget.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/bookstore/json_path.hpp"
#include "services/bookstore/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark::services::bookstore;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nl = input.find('\n');
    auto rule = input.substr(0, nl);
    auto page = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    try {
        RuleEnv env;
        auto content = parse_html_document(page, env);
        RuleVars vars;
        (void)eval_rule(env, vars, rule, content);
        auto items = eval_rule_list(env, rule, content);
        if (auto* list = std::get_if<std::vector<RuleContent>>(&items)) {
            for (const auto& item : *list) (void)eval_rule(env, vars, "@text", item);
        }
        (void)parse_legacy_selector(rule);
        (void)parse_css_selector(rule);
        if (const auto* j = std::get_if<JsonContent>(&content)) (void)eval_json_path(*j->value, rule, env.budget);
        (void)regex_replace_with_groups(env, page, rule, "$1\\g<0>");
        (void)unescape_entities(page);
    } catch (const RuleBudgetExceeded&) {
    }
    return 0;
}
