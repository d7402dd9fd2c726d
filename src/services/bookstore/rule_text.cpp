#include "services/bookstore/rule_text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/py_format.hpp"
#include "core/utf8.hpp"
#include "services/fetch/html_entities.hpp"

namespace pagelark::services::bookstore {

namespace {

constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kHeapLimitKib = 16 * 1024;
constexpr std::uint32_t kDepthLimit = 200'000;

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// Match data, limits and a JIT stack for one walk over a text.
struct MatchScope {
    pcre2_match_data* md = nullptr;
    pcre2_match_context* mc = nullptr;
    pcre2_jit_stack* js = nullptr;
    explicit MatchScope(pcre2_code* code, bool jit) {
        md = pcre2_match_data_create_from_pattern(code, nullptr);
        mc = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(mc, kMatchLimit);
        pcre2_set_heap_limit(mc, kHeapLimitKib);
        pcre2_set_depth_limit(mc, kDepthLimit);
        if (jit) {
            js = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
            if (js) pcre2_jit_stack_assign(mc, nullptr, js);
        }
    }
    ~MatchScope() {
        if (js) pcre2_jit_stack_free(js);
        pcre2_match_context_free(mc);
        pcre2_match_data_free(md);
    }
    MatchScope(const MatchScope&) = delete;
    MatchScope& operator=(const MatchScope&) = delete;
};

}  // namespace

std::shared_ptr<RuleRegex> RuleRegex::compile(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!code) return nullptr;
    std::shared_ptr<RuleRegex> re(new RuleRegex());
    re->code_ = code;
    re->jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    std::uint32_t n = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &n);
    re->captures_ = n;
    return re;
}

RuleRegex::~RuleRegex() { pcre2_code_free(code_of(code_)); }

RuleRegex::Outcome RuleRegex::each(std::string_view text, const std::function<bool(const Match&)>& fn,
                                   RuleBudget* budget) const {
    auto* code = code_of(code_);
    MatchScope scope(code, jit_);
    if (!scope.md || !scope.mc) return Outcome::Error;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t groups = pcre2_get_ovector_count(scope.md);
    PCRE2_SIZE start = 0;
    std::uint32_t options = 0;
    while (start <= text.size()) {
        if (budget) budget->check();
        int rc = jit_ ? pcre2_jit_match(code, subject, text.size(), start, options, scope.md, scope.mc)
                      : pcre2_match(code, subject, text.size(), start, options, scope.md, scope.mc);
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (options == 0) return Outcome::Done;
            // No non-empty match at the place of an empty one: step one character on.
            options = 0;
            ++start;
            while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
            continue;
        }
        if (rc < 0) return Outcome::Error;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scope.md);
        Match m{ov, groups};
        if (!fn(m)) return Outcome::Stopped;
        start = ov[1];
        options = ov[0] == ov[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    return Outcome::Done;
}

bool RuleRegex::first(std::string_view text, std::vector<std::string>& out) const {
    bool found = false;
    auto outcome = each(text, [&](const Match& m) {
        out.clear();
        for (std::size_t g = 0; g <= captures_; ++g) out.emplace_back(m.group(text, g));
        found = true;
        return false;
    });
    return found && outcome != Outcome::Error;
}

bool RuleRegex::matches(std::string_view text) const {
    bool found = false;
    each(text, [&](const Match&) {
        found = true;
        return false;
    });
    return found;
}

std::string RuleRegex::replace(std::string_view text, const std::function<std::string(const Match&)>& fn,
                               RuleBudget* budget) const {
    std::string out;
    std::size_t last = 0;
    auto outcome = each(
        text,
        [&](const Match& m) {
            out.append(text.substr(last, m.start() - last));
            std::string piece = fn(m);
            if (budget) budget->produce(piece.size());
            out += piece;
            last = m.end();
            return true;
        },
        budget);
    if (outcome == Outcome::Error) return std::string(text);
    out.append(text.substr(last));
    return out;
}

std::optional<std::size_t> RuleRegex::group_number(std::string_view name) const {
    std::string n(name);
    int rc = pcre2_substring_number_from_name(code_of(code_), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (rc < 0) return std::nullopt;
    return static_cast<std::size_t>(rc);
}

const RuleRegex& builtin_regex(std::string_view pattern) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<RuleRegex>, std::less<>> compiled;
    std::lock_guard lock(mu);
    auto it = compiled.find(pattern);
    if (it == compiled.end()) {
        auto re = RuleRegex::compile(pattern);
        if (!re) throw std::logic_error("a constant regex does not compile: " + std::string(pattern));
        it = compiled.emplace(std::string(pattern), std::move(re)).first;
    }
    return *it->second;
}

const RuleRegex* RegexCache::get(std::string_view pattern) {
    auto it = compiled_.find(pattern);
    if (it != compiled_.end()) return it->second.get();
    if (compiled_.size() >= 256) compiled_.clear();
    auto re = RuleRegex::compile(pattern);
    return compiled_.emplace(std::string(pattern), std::move(re)).first->second.get();
}

std::string_view trim_ws(std::string_view text) { return utf8::trim(text); }

std::string unicode_lower(std::string_view text) {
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
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper()
        .toUTF8String(out);
    return out;
}

// ---- named references ---------------------------------------------------------------

std::optional<std::string_view> decode_html_entities(std::string_view name) {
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
    if (auto v = attempt(text)) return v;

    const auto& bare_key = builtin_regex(R"(([{,]\s*)([A-Za-z_][\w\-\.]*)(\s*):)");
    std::string step3 = bare_key.replace(text, [&](const RuleRegex::Match& m) {
        return std::string(m.group(text, 1)) + '"' + std::string(m.group(text, 2)) + '"' +
               std::string(m.group(text, 3)) + ":";
    });
    const auto& trailing = builtin_regex(R"(,\s*([}\]]))");
    step3 = trailing.replace(step3, [&](const RuleRegex::Match& m) { return std::string(m.group(step3, 1)); });
    if (auto v = attempt(step3)) return v;

    const auto& bare_value = builtin_regex(R"(:\s*([A-Za-z_][\w\.\-]*)\s*(?=[,}]))");
    std::string step4 = bare_value.replace(
        step3, [&](const RuleRegex::Match& m) { return ": \"" + std::string(m.group(step3, 1)) + "\""; });
    if (auto v = attempt(step4)) return v;

    const auto& single = builtin_regex(R"('((?:[^'\\]|\\.)*)')");
    std::string step5 = single.replace(step4, [&](const RuleRegex::Match& m) {
        std::string out = "\"";
        for (char c : m.group(step4, 1)) {
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    });
    return attempt(step5);
}

}  // namespace pagelark::services::bookstore
