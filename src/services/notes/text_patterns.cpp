#include "services/notes/text_patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "core/utf8.hpp"

namespace pagelark::services {
namespace {

// A compiled pattern shared by all threads; match data is per call.
class Pattern {
public:
    explicit Pattern(std::string_view source) {
        int err = 0;
        PCRE2_SIZE off = 0;
        // Invalid UTF-8 in stored text must not make a scan fail; "$" is the
        // end of the whole text, never "before a final newline".
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &err,
                              &off, nullptr);
        if (!code_) throw std::logic_error("text pattern does not compile: " + std::string(source));
        jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Calls fn(ovector) for each successive non-overlapping match; fn returns
    // false to stop. None of these patterns matches the empty text.
    template <class F>
    void each(std::string_view text, F&& fn) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        PCRE2_SIZE start = 0;
        while (start <= text.size()) {
            int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), start, 0, md.get(), nullptr)
                          : pcre2_match(code_, subject, text.size(), start, 0, md.get(), nullptr);
            if (rc < 0) return;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
            if (!fn(ov)) return;
            start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
        }
    }

    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        each(text, [&](const PCRE2_SIZE*) {
            ++n;
            return true;
        });
        return n;
    }

private:
    pcre2_code* code_ = nullptr;
    bool jit_ = false;
};

const Pattern& paragraph_break_re() {
    static const Pattern p(R"(\n\s*\n)");
    return p;
}
const Pattern& note_url_re() {
    static const Pattern p(R"(note://(\d+))");
    return p;
}
const Pattern& wiki_link_re() {
    static const Pattern p(R"(\[\[([^\[\]\n]+)\]\])");
    return p;
}
const Pattern& code_fence_re() {
    static const Pattern p(R"((?s)```.*?(?:```|$))");
    return p;
}
const Pattern& inline_code_re() {
    static const Pattern p(R"(`[^`\n]*`)");
    return p;
}
const Pattern& cjk_char_re() {
    static const Pattern p(R"([\x{4e00}-\x{9fff}\x{3040}-\x{30ff}\x{ac00}-\x{d7af}])");
    return p;
}
const Pattern& latin_word_re() {
    static const Pattern p(R"([A-Za-z0-9][A-Za-z0-9'_-]*)");
    return p;
}

std::vector<TextMatch> find_with_group(const Pattern& p, std::string_view text) {
    std::vector<TextMatch> out;
    p.each(text, [&](const PCRE2_SIZE* ov) {
        out.push_back({ov[0], ov[1], ov[2], ov[3]});
        return true;
    });
    return out;
}

std::string replace_all(const Pattern& p, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    p.each(text, [&](const PCRE2_SIZE* ov) {
        out.append(text.substr(last, ov[0] - last));
        out += ' ';
        last = ov[1];
        return true;
    });
    out.append(text.substr(last));
    return out;
}

}  // namespace

std::vector<TextMatch> find_note_urls(std::string_view text) { return find_with_group(note_url_re(), text); }

std::vector<TextMatch> find_wiki_links(std::string_view text) { return find_with_group(wiki_link_re(), text); }

std::vector<std::pair<std::size_t, std::size_t>> code_spans(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto collect = [&](const PCRE2_SIZE* ov) {
        out.emplace_back(ov[0], ov[1]);
        return true;
    };
    code_fence_re().each(text, collect);
    inline_code_re().each(text, collect);
    return out;
}

std::optional<std::int64_t> note_url_target(std::string_view text, const TextMatch& m) {
    std::string_view digits = text.substr(m.group_start, m.group_end - m.group_start);
    if (digits.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (v > (INT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string_view wiki_link_title(std::string_view text, const TextMatch& m) {
    std::string_view inner = text.substr(m.group_start, m.group_end - m.group_start);
    if (auto bar = inner.find('|'); bar != std::string_view::npos) inner = inner.substr(0, bar);
    return utf8::trim(inner);
}

std::string strip_code(std::string_view text) {
    std::string fenced = replace_all(code_fence_re(), text);
    return replace_all(inline_code_re(), fenced);
}

std::vector<std::string_view> split_paragraphs(std::string_view text, std::size_t max_pieces) {
    std::vector<std::string_view> out;
    if (max_pieces == 0) return out;
    std::size_t last = 0;
    paragraph_break_re().each(text, [&](const PCRE2_SIZE* ov) {
        if (out.size() + 1 >= max_pieces) return false;
        out.push_back(text.substr(last, ov[0] - last));
        last = ov[1];
        return true;
    });
    out.push_back(text.substr(last));
    return out;
}

std::int32_t count_words(std::string_view text) {
    return static_cast<std::int32_t>(cjk_char_re().count(text) + latin_word_re().count(text));
}

std::vector<GraphNode> skip_template_notes(
    std::vector<GraphNoteRow> rows,
    const std::unordered_map<std::int64_t, std::vector<LinkedCategory>>& links) {
    std::vector<GraphNode> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        std::vector<LinkedCategory> cats;
        if (auto it = links.find(row.id); it != links.end()) cats = it->second;
        bool is_template = false;
        for (const auto& c : cats)
            if (c.name == "模板") is_template = true;
        if (is_template) continue;
        out.push_back({row.id, std::move(row.title), std::move(row.category), row.is_pinned.value_or(false),
                       row.importance, std::move(cats)});
    }
    return out;
}

}  // namespace pagelark::services
