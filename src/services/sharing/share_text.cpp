/*
 * Prepares note text for readers who come through a share: upload links receive the share token,
 * while content, tags, search fields and report details are reduced to short forms. The regexes
 * are function-local statics, compiled once at first use and shared by later calls. The functions
 * keep no other state, but the passes inside tag_upload_links_with_share and plain_text_excerpt
 * depend on their order.
 */
#include "services/sharing/share_text.hpp"

#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"

namespace pagelark::services::sharing {
namespace {

const Regex& upload_md_link_re() {
    static const Regex r(R"(\]\((/uploads/users/\d+/(?:notes|audios|models|attachments)/[^)\s]+)\))");
    return r;
}
const Regex& upload_src_attr_re() {
    static const Regex r(R"re((src=["'])(/uploads/users/\d+/(?:notes|audios|models|attachments)/[^"'\s>]+)(["']))re");
    return r;
}
// The path must fill the line except for blanks after it, and its characters leave out "?", so a
// line that already carries a token does not match.
const Regex& upload_bare_line_re() {
    static const Regex r(
        R"((?m)^(/uploads/users/\d+/(?:notes|audios|models|attachments)/[A-Za-z0-9_][A-Za-z0-9_./\-]*)[ \t]*$)");
    return r;
}
const Regex& md_fence_re() {
    static const Regex r(R"((?s)```[\s\S]*?```)");
    return r;
}
const Regex& md_inline_code_re() {
    static const Regex r(R"(`([^`]*)`)");
    return r;
}
const Regex& md_image_re() {
    static const Regex r(R"(!\[[^\]]*\]\([^)]*\))");
    return r;
}
const Regex& md_link_re() {
    static const Regex r(R"(\[([^\]]*)\]\([^)]*\))");
    return r;
}
const Regex& md_mark_chars_re() {
    static const Regex r(R"([#>*_~|]+)");
    return r;
}
const Regex& whitespace_run_re() {
    static const Regex r(R"(\s+)");
    return r;
}
const Regex& tag_separator_re() {
    static const Regex r(R"([,;，；\s]+)");
    return r;
}

std::string_view rest_after(std::string_view s, std::string_view prefix) { return s.substr(prefix.size()); }

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) { return std::string(utf8::take_chars(text, n)); }

// Each pass works on the output of the one before. The three patterns want "](", a src quote or a
// line start right before the path, so a link is picked up by one of them only.
std::string tag_upload_links_with_share(std::string_view text, std::string_view token) {
    auto tok = literal_replacement(token);
    auto a = upload_md_link_re().replace_all(text, "]($1?via=" + tok + ")");
    auto b = upload_src_attr_re().replace_all(a, "$1$2?via=" + tok + "$3");
    return upload_bare_line_re().replace_all(b, "$1?via=" + tok);
}

std::string plain_text_excerpt(const std::optional<std::string>& content) {
    std::string t = content ? *content : std::string();
    // Fences go before inline code, whose pattern would otherwise pair up the fence's own
    // backticks and leave the code in the excerpt. Images go before links, or "![a](b)" would
    // become "!a".
    t = md_fence_re().replace_all(t, " ");
    t = md_inline_code_re().replace_all(t, "$1");
    t = md_image_re().replace_all(t, " ");
    t = md_link_re().replace_all(t, "$1");
    t = md_mark_chars_re().replace_all(t, " ");
    t = whitespace_run_re().replace_all(t, " ");
    auto trimmed = utf8::trim(t);
    if (utf8::char_count(trimmed) <= 120) return std::string(trimmed);
    auto cut = first_chars(trimmed, 120);
    // Trimmed again because the cut can fall just after a blank.
    return std::string(utf8::trim(cut)) + "…";
}

std::vector<std::string> split_note_tags(const std::optional<std::string>& tags) {
    std::vector<std::string> out;
    if (!tags || tags->empty()) return out;
    std::string_view text = *tags;
    std::size_t last = 0;
    // Returns whether there is still room. For ", a;b" the pieces are "", "a" and, after the scan,
    // "b"; the empty one is skipped.
    auto take = [&](std::string_view piece) {
        if (!piece.empty() && out.size() < 8) out.emplace_back(piece);
        return out.size() < 8;
    };
    bool more = true;
    tag_separator_re().each(text, [&](const Regex::Match& m) {
        more = take(text.substr(last, m.start() - last));
        last = m.end();
        return more;
    });
    if (more) take(text.substr(last));
    return out;
}

std::optional<std::string> plaza_like_pattern(const std::optional<std::string>& field) {
    if (!field) return std::nullopt;
    auto t = utf8::trim(*field);
    if (t.empty()) return std::nullopt;
    return db::like_contains_pattern(t);
}

// Trimming comes first, so leading blanks do not use up the 300 characters. A detail of blanks
// alone gives an empty text, not none.
std::optional<std::string> clip_report_detail(const std::optional<std::string>& detail) {
    if (!detail) return std::nullopt;
    return first_chars(utf8::trim(*detail), 300);
}

std::string milestone_label(std::string_view reason) {
    if (reason.starts_with("like_m")) return "分享获赞破 " + std::string(rest_after(reason, "like_m"));
    if (reason.starts_with("save_m")) return "分享被保存破 " + std::string(rest_after(reason, "save_m"));
    if (reason.starts_with("follower_m")) return "粉丝数破 " + std::string(rest_after(reason, "follower_m"));
    return std::string(reason);
}

}  // namespace pagelark::services::sharing
