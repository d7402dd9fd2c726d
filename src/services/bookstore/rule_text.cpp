/*
 * Text helpers for rule evaluation: regex replacement and caching, case mapping, named references,
 * Python-style text of values, and repair of loose JSON. Built-in patterns sit in one process-wide
 * map behind a mutex, while a RegexCache holds its own map without a lock. The JSON repair takes
 * its patterns from the built-in map and parses again between rewrites. The Python text is built
 * by a recursive writer that shares its string quoting with the public repr function.
 */
#include "services/bookstore/rule_text.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/py_format.hpp"
#include "core/utf8.hpp"
#include "services/fetch/html_entities.hpp"

namespace pagelark::services::bookstore {

std::string replace_within_budget(const Regex& re, std::string_view text,
                                  const std::function<std::string(const Regex::Match&)>& fn, RuleBudget& budget) {
    return re.replace_with(
        text,
        [&](const Regex::Match& m) {
            std::string piece = fn(m);
            // Charged before the piece joins the result, so an overrun throws out of the whole
            // replacement. Text between matches is not counted here.
            budget.produce(piece.size());
            return piece;
        },
        [&] { budget.check(); });
}

const Regex& builtin_regex(std::string_view pattern) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<Regex>, std::less<>> compiled;
    // The lock also covers compiling, so two threads asking for a new pattern first do not both
    // compile it. The reference returned outlives the lock because entries are never erased.
    std::lock_guard lock(mu);
    auto it = compiled.find(pattern);
    if (it == compiled.end()) {
        std::shared_ptr<Regex> re = Regex::compile(pattern, kRuleRegexOptions);
        if (!re) throw std::logic_error("a constant regex does not compile: " + std::string(pattern));
        it = compiled.emplace(std::string(pattern), std::move(re)).first;
    }
    return *it->second;
}

const Regex* RegexCache::get(std::string_view pattern) {
    auto it = compiled_.find(pattern);
    if (it != compiled_.end()) return it->second.get();
    // Clearing destroys the cached patterns, so a pointer from an earlier call must not be kept
    // across a later one. The 257th distinct pattern empties the map and is then its only entry.
    if (compiled_.size() >= 256) compiled_.clear();
    std::shared_ptr<Regex> re = Regex::compile(pattern, kRuleRegexOptions);
    // A pattern that fails to compile is stored as null, so asking again returns null without
    // another compile.
    return compiled_.emplace(std::string(pattern), std::move(re)).first->second.get();
}

std::string_view trim_ws(std::string_view text) { return utf8::trim(text); }

std::string unicode_lower(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as
    // ASCII. Pure ASCII text skips the round trip through UTF-16.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return utf8::to_lower_ascii(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

std::string unicode_upper(std::string_view text) {
    std::string out;
    // Full case mapping can change the length: "straße" becomes "STRASSE".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper()
        .toUTF8String(out);
    return out;
}

// ---- named references ---------------------------------------------------------------

std::optional<std::string_view> decode_html_entities(std::string_view name) {
    // An allow list: a name outside it gives none without asking the general lookup. Names are
    // case-sensitive, and their order does not matter to the linear search. Keep the array size
    // equal to the number of names, since a spare slot would hold an empty view and make the empty
    // name count as listed.
    static constexpr std::array<std::string_view, 122> kNames = {
        "GT",     "LT",     "gt",     "lt",     "mu",     "AMP",    "ETH",    "REG",    "amp",    "deg",
        "die",    "eth",    "lrm",    "not",    "reg",    "rlm",    "shy",    "uml",    "yen",    "zwj",
        "Auml",   "COPY",   "Euml",   "Iuml",   "Ouml",   "QUOT",   "Uuml",   "auml",   "bull",   "cent",
        "copy",   "dash",   "emsp",   "ensp",   "euml",   "iuml",   "macr",   "nbsp",   "ordf",   "ouml",
        "para",   "quot",   "sdot",   "sect",   "sup1",   "sup2",   "sup3",   "uuml",   "yuml",   "zwnj",
        "AElig",  "Acirc",  "Aring",  "Ecirc",  "Icirc",  "Ocirc",  "THORN",  "Ucirc",  "acirc",  "aelig",
        "aring",  "ecirc",  "icirc",  "iexcl",  "laquo",  "mdash",  "micro",  "ndash",  "ocirc",  "pound",
        "raquo",  "strns",  "szlig",  "thorn",  "times",  "trade",  "ucirc",  "Aacute", "Agrave", "Atilde",
        "Ccedil", "Eacute", "Egrave", "Iacute", "Igrave", "Ntilde", "Oacute", "Ograve", "Oslash", "Otilde",
        "Uacute", "Ugrave", "Yacute", "aacute", "agrave", "atilde", "brvbar", "ccedil", "curren", "divide",
        "eacute", "egrave", "frac12", "frac14", "frac34", "hellip", "horbar", "iacute", "igrave", "iquest",
        "middot", "ntilde", "oacute", "ograve", "oslash", "otilde", "plusmn", "thinsp", "uacute", "ugrave",
        "yacute", "centerdot"};
    // These three differ from the HTML standard, where dash is U+2010, so they must return before
    // the general lookup.
    if (name == "dash") return "\u2013";
    if (name == "sdot") return "\u2022";
    if (name == "horbar") return "\u2014";
    if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) return std::nullopt;
    return fetch::lookup_named_entity(std::string(name) + ";");
}

// ---- Python text of values ---------------------------------------------------------

namespace {

void append_py_str(const PyValue& v, std::string& out, bool nested) {
    switch (v.kind()) {
        case PyValue::Kind::Null: out += "None"; break;
        case PyValue::Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
        case PyValue::Kind::Int: out += std::to_string(v.as_int()); break;
        case PyValue::Kind::Big: out += v.as_big(); break;
        case PyValue::Kind::Float: out += format_float_py_repr(v.as_float()); break;
        case PyValue::Kind::Str:
            // Only a top-level string is written raw; the recursive calls pass true, so a list
            // holding the text a prints as ['a'].
            if (nested) {
                out += py_repr_str(v.as_str());
            } else {
                out += v.as_str();
            }
            break;
        case PyValue::Kind::Arr: {
            out += '[';
            bool firstItem = true;
            for (const auto& e : v.as_arr()) {
                if (!firstItem) out += ", ";
                firstItem = false;
                append_py_str(e, out, true);
            }
            out += ']';
            break;
        }
        case PyValue::Kind::Obj: {
            out += '{';
            bool firstItem = true;
            for (const auto& [k, e] : v.as_obj()) {
                if (!firstItem) out += ", ";
                firstItem = false;
                out += py_repr_str(k);
                out += ": ";
                append_py_str(e, out, true);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string py_str_of_value(const PyValue& value) {
    std::string out;
    append_py_str(value, out, false);
    return out;
}

std::string py_repr_str(std::string_view text) {
    bool has_apos = text.find('\'') != std::string_view::npos;
    bool has_quot = text.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text has an apostrophe and no double quote: it's
    // becomes "it's". With both present, apostrophes delimit and the inner ones are escaped.
    // Working bytewise keeps UTF-8 intact, since multi-byte sequences contain no ASCII bytes.
    char q = (has_apos && !has_quot) ? '"' : '\'';
    std::string out(1, q);
    for (char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c == q) out += '\\';
                out += c;
        }
    }
    out += q;
    return out;
}

// ---- loose JSON --------------------------------------------------------------------

std::optional<PyValue> fix_loose_json(std::string_view raw) {
    auto text = trim_ws(raw);
    if (text.empty()) return std::nullopt;
    auto attempt = [](std::string_view t) -> std::optional<PyValue> {
        auto parsed = parse_py_json(t);
        if (!parsed) return std::nullopt;
        return std::move(parsed.value);
    };
    // Valid JSON returns here untouched. The order matters, because the rewrites below match on
    // plain text and do not know where strings begin. Each rewrite works on the output of the one
    // before.
    if (auto v = attempt(text)) return v;

    // Quotes bare keys: in {name: 1} the groups are "{", "name" and an empty space run, giving
    // {"name": 1}.
    const auto& bare_key = builtin_regex(R"(([{,]\s*)([A-Za-z_][\w\-\.]*)(\s*):)");
    std::string step3 = bare_key.replace_with(text, [&](const Regex::Match& m) {
        return std::string(m.group(text, 1)) + '"' + std::string(m.group(text, 2)) + '"' +
               std::string(m.group(text, 3)) + ":";
    });
    const auto& trailing = builtin_regex(R"(,\s*([}\]]))");
    // The callback reads groups from the old step3, which stays intact until the call returns and
    // the assignment runs. [1,2,] becomes [1,2].
    step3 = trailing.replace_with(step3, [&](const Regex::Match& m) { return std::string(m.group(step3, 1)); });
    if (auto v = attempt(step3)) return v;

    // Quotes bare words after a colon: {"a": ok} becomes {"a": "ok"}. The lookahead leaves the
    // comma or brace in place. Words such as true match as well, so this runs only after the
    // milder rewrites have failed to parse.
    const auto& bare_value = builtin_regex(R"(:\s*([A-Za-z_][\w\.\-]*)\s*(?=[,}]))");
    std::string step4 = bare_value.replace_with(
        step3, [&](const Regex::Match& m) { return ": \"" + std::string(m.group(step3, 1)) + "\""; });
    if (auto v = attempt(step4)) return v;

    const auto& single = builtin_regex(R"('((?:[^'\\]|\\.)*)')");
    std::string step5 = single.replace_with(step4, [&](const Regex::Match& m) {
        std::string out = "\"";
        for (char c : m.group(step4, 1)) {
            // A double quote inside would end the new string early, so it is escaped: 'x"y'
            // becomes "x\"y".
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    });
    return attempt(step5);
}

}  // namespace pagelark::services::bookstore
