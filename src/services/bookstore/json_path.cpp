/*
 * Evaluates a JSONPath text in two passes: the text is cut into string tokens, then each token
 * turns the current list of value pointers into the next one. A ".." token hands its walk to the
 * recursive collector. Results are pointers, so the input value must outlive them unchanged. A
 * malformed path comes back as a text, while a spent budget throws.
 */
#include "services/bookstore/json_path.hpp"

#include <charconv>
#include <cstdint>

#include "core/utf8.hpp"

namespace pagelark::services::bookstore {

void collect_key_recursive(const PyValue& value, std::string_view key, std::vector<const PyValue*>& out,
                           RuleBudget& budget) {
    struct Frame {
        const PyValue* v;
        std::size_t next;
    };
    // Depth-first walk on an explicit stack: a frame holds a value and the index of its next
    // child, so deep nesting costs heap and not call stack.
    std::vector<Frame> stack{{&value, 0}};
    while (!stack.empty()) {
        budget.tick();
        auto& f = stack.back();
        if (const auto* arr = f.v->if_arr()) {
            if (f.next >= arr->size()) {
                stack.pop_back();
                continue;
            }
            // The index moves on before the push, because push_back may reallocate the stack and
            // leave f dangling.
            const PyValue* child = &(*arr)[f.next++];
            stack.push_back({child, 0});
        } else if (const auto* obj = f.v->if_obj()) {
            if (f.next >= obj->size()) {
                stack.pop_back();
                continue;
            }
            const auto& member = (*obj)[f.next++];
            if (member.first == key) {
                out.push_back(&member.second);
                // Charged in blocks of 1024 pointers, so a huge result can stop the walk before it
                // ends.
                if (out.size() % 1024 == 0) budget.produce(1024 * sizeof(void*));
            }
            // A hit is searched too: key a in {"a":{"a":1}} gives the inner object, then 1.
            stack.push_back({&member.second, 0});
        } else {
            stack.pop_back();
        }
    }
}

std::variant<std::vector<const PyValue*>, std::string> eval_json_path(const PyValue& value, std::string_view raw,
                                                                      RuleBudget& budget) {
    auto path = utf8::trim(raw);
    if (path.starts_with("@json:")) path = utf8::trim(path.substr(6));
    // Without "$" a dot goes in front: "[0]" becomes ".[0]" and still yields one token, as flush
    // drops empty names.
    std::string body = path.starts_with("$") ? std::string(path.substr(1)) : "." + std::string(path);

    std::vector<std::string> tokens;
    std::string name;
    auto flush = [&] {
        if (!name.empty()) tokens.push_back(std::move(name));
        name.clear();
    };
    for (std::size_t i = 0; i < body.size();) {
        char c = body[i];
        if (c == '.') {
            flush();
            if (i + 1 < body.size() && body[i + 1] == '.') {
                tokens.emplace_back("..");
                i += 2;
            } else {
                ++i;
            }
        } else if (c == '[') {
            flush();
            // Dots inside brackets do not split: ['a.b'] becomes one token with its quotes still
            // on.
            auto close = body.find(']', i + 1);
            if (close == std::string::npos) return std::string("JSONPath 括号不匹配");
            tokens.push_back(body.substr(i + 1, close - i - 1));
            // An empty bracket is the empty name: keep it as a token.
            i = close + 1;
        } else {
            name += c;
            ++i;
        }
    }
    flush();

    std::vector<const PyValue*> current{&value};
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        budget.check();
        const std::string& tok = tokens[t];
        std::vector<const PyValue*> next;
        if (tok == "..") {
            if (t + 1 >= tokens.size()) return std::string("JSONPath .. 后缺少键名");
            const std::string& key = tokens[++t];
            for (const auto* v : current) collect_key_recursive(*v, key, next, budget);
        } else if (tok == "*") {
            for (const auto* v : current) {
                if (const auto* arr = v->if_arr()) {
                    for (const auto& e : *arr) next.push_back(&e);
                } else if (const auto* obj = v->if_obj()) {
                    for (const auto& m : *obj) next.push_back(&m.second);
                }
            }
        } else if (!tok.empty() && tok.find_first_not_of("0123456789") == std::string::npos) {
            // A quoted ['0'] does not get here and is looked up as a key. A number beyond 64 bits
            // fails to convert and selects nothing.
            std::uint64_t idx = 0;
            auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), idx);
            if (ec == std::errc() && p == tok.data() + tok.size()) {
                for (const auto* v : current)
                    if (const auto* arr = v->if_arr(); arr && idx < arr->size()) next.push_back(&(*arr)[idx]);
            }
        } else {
            std::string_view key = tok;
            if (key.size() >= 2 && key.front() == '\'' && key.back() == '\'') key = key.substr(1, key.size() - 2);
            for (const auto* v : current) {
                const PyValue* found = v->find(key);
                // A null member is dropped like a missing one, whereas the wildcard step keeps
                // nulls.
                if (found && !found->is_null()) next.push_back(found);
            }
        }
        current = std::move(next);
        budget.produce(current.size() * sizeof(void*));
    }
    return current;
}

}  // namespace pagelark::services::bookstore
