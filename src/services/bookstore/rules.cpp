#include "services/bookstore/rules.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/utf8.hpp"
#include "services/bookstore/json_path.hpp"

namespace pagelark::services::bookstore {

namespace {

// Internal unwinding of a RuleError through nested evaluation.
struct RuleFailure {
    RuleError error;
};

std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string lower_ascii_prefix(std::string_view s, std::size_t n) { return utf8::to_lower_ascii(s.substr(0, n)); }

const PyValue* json_of(const RuleContent& content, std::shared_ptr<const PyValue>& holder) {
    if (const auto* j = std::get_if<JsonContent>(&content)) return j->value;
    if (const auto* t = std::get_if<TextContent>(&content)) {
        auto parsed = parse_py_json(t->text);
        if (!parsed) return nullptr;
        holder = std::make_shared<const PyValue>(std::move(parsed.value));
        return holder.get();
    }
    return nullptr;
}

bool container(const PyValue* v) { return v && (v->is_arr() || v->is_obj()); }

std::string json_path_text(RuleEnv& env, const PyValue& value, std::string_view path) {
    auto found = eval_json_path(value, path, env.budget);
    if (auto* err = std::get_if<std::string>(&found)) throw RuleFailure{RuleError::text(*err)};
    return json_values_to_text(std::get<std::vector<const PyValue*>>(found), env.budget);
}

bool is_token_attribute(std::string_view name) {
    return name == "rel" || name == "rev" || name == "class" || name == "headers" || name == "accesskey" ||
           name == "http-equiv" || name == "accept-charset";
}

std::string token_list_text(std::string_view value) {
    PyValue list = PyValue::array();
    std::size_t i = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (i < value.size()) {
        while (i < value.size() && ws(value[i])) ++i;
        std::size_t j = i;
        while (j < value.size() && !ws(value[j])) ++j;
        if (j > i) list.push(PyValue(std::string(value.substr(i, j - i))));
        i = j;
    }
    return py_str_of_value(list);
}

std::string extract(RuleEnv& env, const HtmlDocument& doc, const std::vector<NodeId>& nodes, std::string_view word) {
    auto& budget = env.budget;
    bool attribute = !(word == "all" || word == "html" || word == "text" || word == "ownText" || word == "textNodes" ||
                       word == "textNs");
    std::vector<std::string> entries;
    for (NodeId id : nodes) {
        budget.tick();
        if (attribute) {
            if (!doc.valid(id) || doc.at(id).kind != NodeKind::Element) continue;
            auto v = doc.attr(id, word);
            if (!v) continue;
            entries.push_back(is_token_attribute(word) ? token_list_text(*v) : std::string(*v));
            budget.produce(entries.back().size());
            continue;
        }
        std::string entry;
        if (!doc.valid(id)) {
            entries.push_back(std::move(entry));
            continue;
        }
        if (word == "all") {
            serialize_node_html(doc, id, entry, budget);
        } else if (word == "html") {
            for (NodeId c = doc.at(id).first_child; c != kNoNode; c = doc.at(c).next_sibling)
                serialize_node_html(doc, c, entry, budget);
        } else if (word == "text") {
            auto pieces = element_text_pieces(doc, id, budget);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i) entry += ' ';
                entry += pieces[i];
            }
        } else {
            entry = own_text(doc, id, word == "ownText" ? ' ' : '\n');
            budget.produce(entry.size());
        }
        entries.push_back(std::move(entry));
    }
    if (!attribute && entries.size() == 1) return std::move(entries.front());
    std::string out;
    bool first = true;
    for (const auto& e : entries) {
        if (!attribute && e.empty()) continue;
        if (!first) out += '\n';
        first = false;
        out += e;
    }
    return out;
}

std::string step_text(RuleEnv& env, std::string_view raw, const RuleContent& content) {
    auto step = utf8::trim(raw);
    if (step.empty()) return {};

    // Built-in patterns are looked up once: a lookup takes a lock.
    static const Regex& regex_step = builtin_regex(R"((?i)^\s*<regex>([\s\S]+)</regex>\s*$)");
    // The patterns below cannot match without their literal part, which is
    // cheaper to look for first.
    const bool tag = step.find('<') != std::string_view::npos;
    std::vector<std::string> groups;
    if (tag && regex_step.first(step, groups)) {
        std::string_view inner = groups[1];
        auto sep = inner.find("##");
        std::string_view pattern = sep == std::string_view::npos ? inner : inner.substr(0, sep);
        std::string_view replacement = sep == std::string_view::npos ? std::string_view() : inner.substr(sep + 2);
        const auto* t = std::get_if<TextContent>(&content);
        return regex_replace_with_groups(env, t ? std::string_view(t->text) : std::string_view(), pattern,
                                         replacement);
    }

    if (lower_ascii_prefix(step, 4) == "@js:") throw RuleFailure{RuleError::needs_script()};
    static const Regex& js_tag = builtin_regex(R"((?i)<js>([\s\S]*?)</js>)");
    if (tag && js_tag.matches(step)) throw RuleFailure{RuleError::needs_script()};

    if (step.find("{{") != std::string_view::npos) {
        static const Regex& tpl = builtin_regex(R"(\{\{([\s\S]*?)\}\})");
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::vector<std::string> bodies;
        tpl.each(step, [&](const Regex::Match& m) {
            spans.emplace_back(m.start(), m.end());
            bodies.emplace_back(utf8::trim(m.group(step, 1)));
            return true;
        });
        for (const auto& b : bodies)
            if (b.empty() || b[0] != '$') throw RuleFailure{RuleError::needs_script()};
        std::string out;
        std::size_t last = 0;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            out.append(step.substr(last, spans[i].first - last));
            last = spans[i].second;
            std::shared_ptr<const PyValue> holder;
            const PyValue* v = json_of(content, holder);
            if (!container(v)) continue;
            out += json_path_text(env, *v, bodies[i]);
            env.budget.produce(out.size());
        }
        out.append(step.substr(last));
        return out;
    }

    if (step.starts_with("$.") || step.starts_with("@json:")) {
        std::shared_ptr<const PyValue> holder;
        const PyValue* v = json_of(content, holder);
        if (!container(v)) return {};
        return json_path_text(env, *v, step);
    }

    if (const auto* j = std::get_if<JsonContent>(&content)) {
        const PyValue* v = j->value;
        bool usable = v && (v->is_obj() || (v->is_arr() && !v->as_arr().empty() && !v->as_arr().front().is_null()));
        if (!usable) return {};
        return json_path_text(env, *v, step);
    }

    std::shared_ptr<const HtmlDocument> doc;
    std::vector<NodeId> start;
    if (const auto* t = std::get_if<TextContent>(&content)) {
        doc = parse_html(t->text, env.budget);
        start = {doc->root_element};
    } else {
        const auto& n = std::get<NodesContent>(content);
        doc = n.doc;
        start = n.nodes;
    }
    auto chain = env.chains.get(step, true);
    auto nodes = run_parsed_chain(*doc, std::move(start), *chain, env.budget);
    if (nodes.empty()) return {};
    return extract(env, *doc, nodes, chain->word ? std::string_view(*chain->word) : std::string_view("text"));
}

std::string full_rule(RuleEnv& env, RuleVars& vars, std::string_view raw, const RuleContent& content) {
    std::string rule(utf8::trim(raw));
    if (rule.empty()) return {};

    static const Regex& put = builtin_regex(R"(@put:\{\s*([^:{}]+?)\s*:\s*([^{}]*?)\s*\})");
    std::vector<std::string> g;
    while (rule.find("@put:") != std::string::npos && put.first(rule, g)) {
        std::string_view key = utf8::trim(g[1]);
        while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
        while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
        std::string value = full_rule(env, vars, utf8::trim(g[2]), content);
        vars[std::string(key)] = std::move(value);
        auto at = rule.find(g[0]);
        rule = rule.substr(0, at) + rule.substr(at + g[0].size());
        rule = std::string(utf8::trim(rule));
        env.budget.check();
    }

    static const Regex& get_whole = builtin_regex(R"(^@get:\{\s*([^{}]+?)\s*\}$)");
    const bool gets = rule.find("@get:") != std::string::npos;
    if (gets && get_whole.first(rule, g)) {
        auto it = vars.find(utf8::trim(g[1]));
        return it == vars.end() ? std::string() : it->second;
    }
    static const Regex& get_inline = builtin_regex(R"(@get:\{\s*([^{}]+?)\s*\})");
    if (gets) {
        rule = replace_within_budget(
            get_inline, rule,
            [&](const Regex::Match& m) {
                auto it = vars.find(utf8::trim(m.group(rule, 1)));
                return it == vars.end() ? std::string() : it->second;
            },
            env.budget);
    }
    if (utf8::trim(rule).empty()) return {};

    ReplaceSuffix parts;
    static const Regex& whole_regex = builtin_regex(R"((?i)^\s*<regex>[\s\S]+</regex>\s*$)");
    if (rule.find('<') != std::string::npos && whole_regex.matches(rule)) {
        parts.main = rule;
    } else {
        parts = split_replace_suffix(rule);
    }

    for (auto alternative : split_all(parts.main, "||")) {
        std::vector<std::string> results;
        bool any_piece = false;
        for (auto piece : split_all(alternative, "&&")) {
            auto p = utf8::trim(piece);
            if (p.empty()) continue;
            any_piece = true;
            std::string r = step_text(env, p, content);
            if (r.find('&') != std::string::npos) r = unescape_entities(r);
            results.emplace_back(utf8::trim(r));
        }
        if (!any_piece) continue;
        std::string joined;
        for (const auto& r : results) {
            if (r.empty()) continue;
            if (!joined.empty()) joined += '\n';
            joined += r;
        }
        if (joined.empty()) continue;
        env.budget.produce(joined.size());
        if (parts.pattern.empty()) return joined;
        return regex_replace_with_groups(env, joined, parts.pattern, parts.replacement);
    }
    return {};
}

}  // namespace

RuleContent parse_html_document(std::string_view page, RuleEnv& env) {
    auto t = utf8::trim(page);
    if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
        auto parsed = parse_py_json(page);
        if (parsed && (parsed.value.is_obj() || parsed.value.is_arr())) {
            auto root = std::make_shared<const PyValue>(std::move(parsed.value));
            const PyValue* v = root.get();
            return JsonContent{std::move(root), v};
        }
    }
    auto doc = parse_html(page, env.budget);
    NodeId root = doc->root_element;
    return NodesContent{std::move(doc), {root}};
}

ReplaceSuffix split_replace_suffix(std::string_view rule) {
    ReplaceSuffix out;
    auto a = rule.find("##");
    if (a == std::string_view::npos) {
        out.main = rule;
        return out;
    }
    out.main = rule.substr(0, a);
    auto b = rule.find("##", a + 2);
    if (b == std::string_view::npos) {
        out.pattern = rule.substr(a + 2);
        return out;
    }
    out.pattern = rule.substr(a + 2, b - a - 2);
    out.replacement = rule.substr(b + 2);
    return out;
}

std::string json_values_to_text(const std::vector<const PyValue*>& values, RuleBudget& budget) {
    std::string out;
    for (const auto* v : values) {
        budget.tick();
        std::string t;
        if (v->is_arr() || v->is_obj()) {
            write_py_json(*v, t, PyJsonStyle::Spaced);
        } else if (!v->is_null()) {
            t = py_value_to_str(*v);
        }
        if (t.empty()) continue;
        budget.produce(t.size());
        if (!out.empty()) out += '\n';
        out += t;
    }
    return out;
}

namespace {

ParsedChain read_chain(std::vector<std::string_view> pieces, bool with_word) {
    ParsedChain chain;
    if (with_word) {
        auto last = parse_legacy_selector(pieces.back());
        if (last.kind == "bare" || last.kind == "op") {
            chain.word = std::string(utf8::trim(last.arg));
            pieces.pop_back();
        }
    }
    for (auto piece : pieces) {
        auto step = parse_legacy_selector(piece);
        if (step.kind == "none" || step.kind == "op") continue;
        std::shared_ptr<const CssSelectorList> css;
        if (step.kind == "css" || step.kind == "bare") css = parse_css_selector(step.arg);
        chain.steps.push_back({std::move(step), std::move(css)});
    }
    return chain;
}

}  // namespace

std::shared_ptr<const ParsedChain> ChainCache::get(std::string_view text, bool with_word) {
    auto& parsed = parsed_[with_word ? 1 : 0];
    auto it = parsed.find(text);
    if (it != parsed.end()) return it->second;
    if (parsed.size() >= 256) parsed.clear();
    auto chain = std::make_shared<const ParsedChain>(read_chain(split_all(text, "@"), with_word));
    return parsed.emplace(std::string(text), std::move(chain)).first->second;
}

std::vector<NodeId> run_selector_chain(const HtmlDocument& doc, std::vector<NodeId> start,
                                       const std::vector<std::string_view>& pieces, RuleBudget& budget) {
    return run_parsed_chain(doc, std::move(start), read_chain(pieces, false), budget);
}

std::vector<NodeId> run_parsed_chain(const HtmlDocument& doc, std::vector<NodeId> current, const ParsedChain& chain,
                                     RuleBudget& budget) {
    for (const auto& [step, css] : chain.steps) {
        if (current.empty()) break;
        current = apply_selector_step(doc, current, step.kind, step.arg, css.get(), budget);
        if (step.index) {
            std::int64_t n = static_cast<std::int64_t>(current.size());
            std::int64_t i = *step.index < 0 ? n + *step.index : *step.index;
            if (i < 0 || i >= n) {
                current.clear();
            } else {
                current = {current[static_cast<std::size_t>(i)]};
            }
        }
    }
    return current;
}

RuleResult<std::string> eval_rule_step(RuleEnv& env, std::string_view step, const RuleContent& content) {
    try {
        return step_text(env, step, content);
    } catch (RuleFailure& f) {
        return std::move(f.error);
    }
}

RuleResult<std::string> eval_rule(RuleEnv& env, RuleVars& vars, std::string_view rule, const RuleContent& content) {
    try {
        return full_rule(env, vars, rule, content);
    } catch (RuleFailure& f) {
        return std::move(f.error);
    }
}

std::string fold_white_space(std::string_view text) {
    std::string out;
    bool pending = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8::next_char(text, i, cp);
        if (utf8::is_white_space(cp) || cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F) {
            pending = true;
        } else {
            if (pending && !out.empty()) out += ' ';
            pending = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

RuleResult<std::string> eval_rule_field_text(RuleEnv& env, RuleVars& vars, const PyValue* rules,
                                             const RuleContent& content, std::string_view field) {
    std::string_view rule;
    if (rules && rules->is_obj()) {
        if (const PyValue* v = rules->find(field); v && v->is_str()) rule = v->as_str();
    }
    auto r = eval_rule(env, vars, rule, content);
    if (auto* err = std::get_if<RuleError>(&r)) {
        if (err->kind == RuleError::Kind::NeedsScript) return r;
        return std::string();
    }
    return fold_white_space(std::get<std::string>(r));
}

RuleResult<std::vector<RuleContent>> eval_rule_list(RuleEnv& env, std::string_view raw, const RuleContent& content) {
    std::vector<RuleContent> out;
    auto rule = utf8::trim(raw);
    if (rule.empty()) return out;
    auto main = split_replace_suffix(rule).main;
    for (auto alt_raw : split_all(main, "||")) {
        auto alt = utf8::trim(alt_raw);
        if (alt.empty()) continue;
        const auto* j = std::get_if<JsonContent>(&content);
        bool json_value = j && j->value &&
                          (j->value->is_obj() ||
                           (j->value->is_arr() && !j->value->as_arr().empty() && !j->value->as_arr().front().is_null()));
        if (alt.starts_with("$.") || alt.starts_with("@json:") || json_value) {
            std::shared_ptr<const PyValue> root;
            const PyValue* value = nullptr;
            if (j) {
                root = j->root;
                value = j->value;
            } else if (const auto* t = std::get_if<TextContent>(&content)) {
                auto parsed = parse_py_json(t->text);
                root = std::make_shared<const PyValue>(parsed ? std::move(parsed.value) : PyValue());
                value = root.get();
            } else {
                root = std::make_shared<const PyValue>();
                value = root.get();
            }
            auto found = eval_json_path(*value, alt, env.budget);
            if (auto* err = std::get_if<std::string>(&found)) return RuleError::text(*err);
            auto& values = std::get<std::vector<const PyValue*>>(found);
            if (values.empty()) continue;
            for (const auto* v : values) out.emplace_back(JsonContent{root, v});
            return out;
        }
        if (const auto* n = std::get_if<NodesContent>(&content)) {
            auto nodes = run_parsed_chain(*n->doc, n->nodes, *env.chains.get(alt, false), env.budget);
            if (nodes.empty()) continue;
            for (NodeId id : nodes) out.emplace_back(NodesContent{n->doc, {id}});
            return out;
        }
    }
    return out;
}

// ---- replacement with group references -----------------------------------------------

std::string regex_replace_with_groups(RuleEnv& env, std::string_view text, std::string_view pattern,
                                      std::string_view tpl) {
    if (pattern.empty()) return std::string(text);
    const Regex* re = env.regexes.get(pattern);
    if (!re) return std::string(text);

    struct Part {
        std::string literal;
        long group = -1;  // -1: literal
        std::string name;  // named reference
    };
    std::vector<Part> parts;
    auto lit = [&](std::string_view s) {
        if (parts.empty() || parts.back().group != -1 || !parts.back().name.empty()) parts.push_back({});
        parts.back().literal += s;
    };
    auto ref = [&](long g) { parts.push_back({{}, g, {}}); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto groups = static_cast<long>(re->capture_count());
    for (std::size_t i = 0; i < tpl.size();) {
        char c = tpl[i];
        if (c == '$') {
            if (i + 1 < tpl.size() && is_digit(tpl[i + 1])) {
                long g = tpl[i + 1] - '0';
                i += 2;
                if (i < tpl.size() && is_digit(tpl[i])) g = g * 10 + (tpl[i++] - '0');
                ref(g);
            } else {
                lit("$");
                ++i;
            }
            continue;
        }
        if (c != '\\') {
            lit(tpl.substr(i, 1));
            ++i;
            continue;
        }
        if (i + 1 >= tpl.size()) return std::string(text);
        char n = tpl[i + 1];
        if (n == '\\') {
            lit("\\");
            i += 2;
        } else if (n == '0') {
            int value = 0;
            i += 2;
            for (int k = 0; k < 2 && i < tpl.size() && tpl[i] >= '0' && tpl[i] <= '7'; ++k) value = value * 8 + (tpl[i++] - '0');
            std::string ch;
            utf8::append(ch, static_cast<char32_t>(value));
            lit(ch);
        } else if (n >= '1' && n <= '9') {
            long g = n - '0';
            i += 2;
            if (i < tpl.size() && is_digit(tpl[i])) g = g * 10 + (tpl[i++] - '0');
            if (g > groups) return std::string(text);
            ref(g);
        } else if (n == 'g') {
            if (i + 2 >= tpl.size()) return std::string(text);
            auto close = tpl.find('>', i + 3);
            if (close == std::string_view::npos) return std::string(text);
            std::string_view name = tpl.substr(i + 3, close - i - 3);
            if (name.empty()) return std::string(text);
            if (std::all_of(name.begin(), name.end(), is_digit)) {
                long g = 0;
                auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), g);
                if (ec != std::errc() || g > groups) return std::string(text);
                ref(g);
            } else {
                parts.push_back({{}, -2, std::string(name)});
            }
            i = close + 1;
        } else if (n == 'a' || n == 'b' || n == 'f' || n == 'n' || n == 'r' || n == 't' || n == 'v') {
            static constexpr std::string_view from = "abfnrtv";
            static constexpr char to[] = {7, 8, 12, 10, 13, 9, 11};
            lit(std::string(1, to[from.find(n)]));
            i += 2;
        } else if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
            return std::string(text);
        } else if (n == '$') {
            // The backslash is literal; the "$" is read as usual.
            lit("\\");
            ++i;
        } else {
            lit("\\");
            ++i;
        }
    }
    for (auto& p : parts) {
        if (p.group == -2) {
            auto g = re->group_number(p.name);
            p.group = g ? static_cast<long>(*g) : 100000;  // undefined: empty text
        }
    }
    return replace_within_budget(
        *re, text,
        [&](const Regex::Match& m) {
            std::string out;
            for (const auto& p : parts) {
                if (p.group == -1) {
                    out += p.literal;
                } else if (p.group >= 0) {
                    out += m.group(text, static_cast<std::size_t>(p.group));
                }
            }
            return out;
        },
        env.budget);
}

// ---- character references ----------------------------------------------------------------

namespace {

const std::map<std::string_view, std::string_view>& extra_entities() {
    static const std::map<std::string_view, std::string_view> table = {
        {"pi", "π"},         {"ne", "≠"},        {"le", "≤"},          {"ge", "≥"},         {"sol", "/"},
        {"piv", "π"},        {"sum", "∑"},       {"mldr", "…"},        {"vert", "|"},       {"beta", "β"},
        {"Beta", "Β"},       {"larr", "←"},      {"uarr", "↑"},        {"rarr", "→"},       {"darr", "↓"},
        {"harr", "↔"},       {"ldquo", "“"},     {"rdquo", "”"},       {"lsquo", "‘"},      {"rsquo", "’"},
        {"ctdot", "…"},      {"alpha", "α"},     {"gamma", "γ"},       {"delta", "δ"},      {"epsiv", "ε"},
        {"sigma", "σ"},      {"omega", "ω"},     {"Alpha", "Α"},       {"Gamma", "Γ"},      {"Delta", "Δ"},
        {"Sigma", "Σ"},      {"Omega", "Ω"},     {"infin", "∞"},       {"asymp", "≈"},      {"radic", "√"},
        {"ldquor", "“"},     {"rdquor", "”"},    {"verbar", "|"},      {"approx", "≈"},     {"epsilon", "ε"},
        {"LeftArrow", "←"},  {"downarrow", "↓"}, {"NonBreakingSpace", "\u00A0"}};
    return table;
}

// `next` is the character after the candidate: a number must not stop
// short of digits that follow it (so "&#xD800;" is not read as "&#xD80").
std::optional<std::string> numeric_reference(std::string_view name, char next) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    bool closed = name.back() == ';';
    if (closed) name.remove_suffix(1);
    std::string_view rest = name.substr(1);
    if (rest.empty()) return std::nullopt;
    int base = 10;
    if (rest[0] == 'x' || rest[0] == 'X') {
        base = 16;
        rest.remove_prefix(1);
    }
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    if (!closed) {
        bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(next)) != 0 : (next >= '0' && next <= '9');
        if (digit) return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
    if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
    if (value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    std::string out;
    utf8::append(out, static_cast<char32_t>(value));
    return out;
}

}  // namespace

std::string unescape_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Every name of the tables starts with a letter and every number
        // with "#": nothing else after "&" can be a reference.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        const bool can_start = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '#';
        if (text[i] != '&' || !can_start) {
            out += text[i++];
            continue;
        }
        std::vector<std::size_t> ends;  // byte ends of the 1..11 characters after "&"
        for (std::size_t j = i + 1; j < text.size() && ends.size() < 11;) {
            char32_t cp = 0;
            j += utf8::next_char(text, j, cp);
            ends.push_back(j);
        }
        bool done = false;
        for (std::size_t k = ends.size(); k > 0 && !done; --k) {
            std::string_view cand = text.substr(i + 1, ends[k - 1] - i - 1);
            std::optional<std::string> result;
            if (cand.back() == ';') {
                std::string_view name = cand.substr(0, cand.size() - 1);
                if (auto v = decode_html_entities(name)) {
                    result = std::string(*v);
                } else if (auto it = extra_entities().find(name); it != extra_entities().end()) {
                    result = std::string(it->second);
                } else {
                    result = numeric_reference(name, ';');
                }
            } else if (auto v = decode_html_entities(cand)) {
                result = std::string(*v);
            } else {
                result = numeric_reference(cand, ends[k - 1] < text.size() ? text[ends[k - 1]] : '\0');
            }
            if (result) {
                out += *result;
                i = ends[k - 1];
                done = true;
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

}  // namespace pagelark::services::bookstore
