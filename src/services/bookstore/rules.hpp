#pragma once
// Book-source rules evaluated against a fetched page: full rules with
// variables, alternatives, joins and a replacement suffix; steps (regex,
// templates, JSONPath, selector chains with an extraction); list rules.
// Evaluation is synchronous and CPU-bound: callers run a page's rules as
// one job on the blocking pool, inside the page's RuleBudget.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "services/bookstore/html_doc.hpp"
#include "services/bookstore/rule_text.hpp"

namespace pagelark::services::bookstore {

struct TextContent {
    std::string text;
};
// One value of a parsed JSON page; every item cut from the page shares it.
struct JsonContent {
    std::shared_ptr<const PyValue> root;
    const PyValue* value = nullptr;
};
struct NodesContent {
    std::shared_ptr<const HtmlDocument> doc;
    std::vector<NodeId> nodes;
};
using RuleContent = std::variant<TextContent, JsonContent, NodesContent>;

using RuleVars = std::map<std::string, std::string, std::less<>>;

struct RuleError {
    enum class Kind { NeedsScript, Message };
    Kind kind = Kind::NeedsScript;
    std::string message;
    static RuleError needs_script() { return {Kind::NeedsScript, {}}; }
    static RuleError text(std::string m) { return {Kind::Message, std::move(m)}; }
};

// A selector chain ("a.b@tag.c@href") read once: its steps, with their CSS
// selectors parsed, and the extraction word when the last piece is one.
struct ParsedChain {
    struct Step {
        SelectorStep step;
        std::shared_ptr<const CssSelectorList> css;
    };
    std::vector<Step> steps;
    std::optional<std::string> word;
};

// The selector chains of one operation, read once each.
class ChainCache {
public:
    // `with_word`: the last piece may be an extraction word.
    std::shared_ptr<const ParsedChain> get(std::string_view chain, bool with_word);

private:
    std::map<std::string, std::shared_ptr<const ParsedChain>, std::less<>> parsed_[2];
};

// What the rules of one page share: its budget, its compiled patterns and
// its parsed selector chains.
struct RuleEnv {
    RuleBudget budget;
    RegexCache regexes;
    ChainCache chains;
};

template <class T>
using RuleResult = std::variant<T, RuleError>;

// A page as a rule content: a JSON object or array, else an HTML document
// whose root element is the one node.
RuleContent parse_html_document(std::string_view page, RuleEnv& env);

RuleResult<std::string> eval_rule(RuleEnv& env, RuleVars& vars, std::string_view rule, const RuleContent& content);
RuleResult<std::string> eval_rule_field_text(RuleEnv& env, RuleVars& vars, const PyValue* rules,
                                             const RuleContent& content, std::string_view field);
RuleResult<std::string> eval_rule_step(RuleEnv& env, std::string_view step, const RuleContent& content);
RuleResult<std::vector<RuleContent>> eval_rule_list(RuleEnv& env, std::string_view rule, const RuleContent& content);

struct ReplaceSuffix {
    std::string main, pattern, replacement;
};
ReplaceSuffix split_replace_suffix(std::string_view rule);

std::string json_values_to_text(const std::vector<const PyValue*>& values, RuleBudget& budget);
std::vector<NodeId> run_selector_chain(const HtmlDocument& doc, std::vector<NodeId> start,
                                       const std::vector<std::string_view>& pieces, RuleBudget& budget);
std::vector<NodeId> run_parsed_chain(const HtmlDocument& doc, std::vector<NodeId> start, const ParsedChain& chain,
                                     RuleBudget& budget);

// The text with every match of a user pattern replaced by a template with
// "$1", "\1", "\g<name>" references; unchanged when the pattern or the
// template is unusable or matching hits its limit.
std::string regex_replace_with_groups(RuleEnv& env, std::string_view text, std::string_view pattern,
                                      std::string_view replacement);

// Character references of step results decoded in one pass.
std::string unescape_entities(std::string_view text);

// Runs of white space made one space, trimmed.
std::string fold_white_space(std::string_view text);

}  // namespace pagelark::services::bookstore
