/*
 * Gives a JSON value one canonical text with a SHA-1 fingerprint, and finds and rewrites
 * "flowchart" fences in Markdown content. The fingerprint hashes what write_canonical_json
 * appends, so documents that differ only in member order get the same digest. Fence parsing works
 * on views and byte offsets into the caller's string, which must outlive the call.
 * replace_fence_in_content parses the content it is given afresh and splices by the resulting
 * offsets, so no state is carried between calls.
 */
#include "services/collab/note_fences.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace pagelark::services {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string_view s, std::string& out) { write_json_string(s, out); }

// Shortest round-trip text; a whole number keeps ".0" so that it never
// reads like an integer.
void write_double(double d, std::string& out) {
    // NaN and the infinities must be dealt with first: to_chars would write "nan" or "inf", and
    // the last step would make "inf.0" of that.
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    // The shortest text of a double has at most 24 characters, so the buffer cannot run out and ec
    // is not consulted.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // 5.0 comes out of to_chars as "5" and becomes "5.0"; "2.5" and "1e+30" already show that they
    // are floats and stay as they are.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

// Recurses into arrays and objects, so stack use grows with the nesting of the value. Array order
// is kept, as it carries meaning; object order is not.
void write_canonical_json(const boost::json::value& value, std::string& out) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case boost::json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case boost::json::kind::double_: write_double(value.get_double(), out); break;
        case boost::json::kind::string: write_string(value.get_string(), out); break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& el : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_canonical_json(el, out);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = value.get_object();
            // Sorts pointers rather than members, which leaves the const object untouched and
            // copies no values. Keys are unique within an object, so the order is fully
            // determined: {"b":1,"a":2} gives {"a":2,"b":1}.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& kv : obj) members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (const auto* kv : members) {
                if (!first) out.push_back(',');
                first = false;
                write_string(kv->key(), out);
                out.push_back(':');
                write_canonical_json(kv->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string compute_doc_fingerprint(const boost::json::value& doc) {
    std::string text;
    write_canonical_json(doc, text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    std::string hex;
    hex.reserve(len * 2);
    // SHA-1 sets len to 20, and each byte yields two digits, high half first: 0x3f becomes "3f".
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

}  // namespace pagelark::services

namespace pagelark::services {
namespace {

struct Line {
    std::string_view text;  // without "\n" and one "\r" before it
    std::size_t start = 0;
    std::size_t end = 0;  // after its "\n", or the content's end
};

// Cuts the content into lines without copying: "a\r\nb" gives "a" at 0 to 3 and "b" at 3 to 4. A
// final "\n" opens no further empty line, and empty content gives no lines.
std::vector<Line> split_lines(std::string_view content) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
        std::string_view text = content.substr(pos, (nl == std::string_view::npos ? content.size() : nl) - pos);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        lines.push_back({text, pos, end});
        pos = end;
    }
    return lines;
}

// Counts from the very first byte, so an indented fence line has a run of 0 and is not taken for a
// fence.
std::size_t backtick_run(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] == '`') ++n;
    return n;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes one code point at i (an invalid byte reads as itself) and advances i.
char32_t next_cp(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length: E3 80 80 is read as three bytes and yields U+3000. A
    // sequence cut off by the end of the text falls back to one byte, so i moves forward on every
    // call and the loops over it end.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// True for empty text too, which is the usual case after the ticks of a closing line.
bool all_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
        if (!is_white_space(next_cp(s, i))) return false;
    return true;
}

std::string_view first_word(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        if (is_white_space(next_cp(s, i))) return s.substr(0, at);
    }
    return s;
}

// The error code overload turns malformed JSON into "no id" instead of an exception. Text left
// over after the JSON value counts as malformed, and an empty docId counts as none.
std::optional<std::string> doc_id_of(std::string_view text) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.max_depth = 512;  // the depth co-editing messages may reach
    boost::json::value v = boost::json::parse(utf8::trim(text), ec, {}, opts);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* id = v.as_object().if_contains("docId");
    if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
    return std::string(id->as_string());
}

}  // namespace

std::vector<NoteFence> parse_note_fences(std::string_view content) {
    std::vector<NoteFence> out;
    auto lines = split_lines(content);
    std::size_t i = 0;
    while (i < lines.size()) {
        const Line& open = lines[i];
        std::size_t ticks = backtick_run(open.text);
        std::string_view info = open.text.substr(ticks);
        // A backtick after the run means inline code such as ```x``` on one line, not an opening
        // fence.
        if (ticks < 3 || info.find('`') != std::string_view::npos) {
            ++i;
            continue;
        }
        std::size_t close = i + 1;
        for (; close < lines.size(); ++close) {
            std::size_t run = backtick_run(lines[close].text);
            // The closing run must be at least as long as the opening one, so a block opened with
            // four ticks can hold lines of three.
            if (run >= ticks && all_white_space(lines[close].text.substr(run))) break;
        }
        if (close >= lines.size()) break;
        std::string_view trimmed = utf8::trim(info);
        // Blocks of other kinds are matched to their end as well, so a flowchart fence quoted
        // inside a longer block is skipped with it.
        if (first_word(trimmed) == "flowchart") {
            NoteFence f;
            f.info = std::string(trimmed);
            // Counts flowchart blocks alone; this is the position replace_fence_in_content takes
            // as index.
            f.index = out.size();
            f.fence_start = open.start;
            f.body_start = open.end;
            // The body runs up to the closing line and so includes its own last line break: in
            // "```flowchart\n{}\n```" it spans bytes 13 to 16.
            f.body_end = lines[close].start;
            f.ticks = ticks;
            std::string_view body = content.substr(f.body_start, f.body_end - f.body_start);
            f.doc_id = doc_id_of(body);
            // Second try for a body whose first line is a complete JSON object followed by other
            // text, which fails when parsed as a whole.
            if (!f.doc_id) f.doc_id = doc_id_of(body.substr(0, body.find('\n')));
            out.push_back(std::move(f));
        }
        i = close + 1;
    }
    return out;
}

std::variant<FenceReplacement, FenceReplaceError> replace_fence_in_content(
    std::string_view content, const std::optional<std::string>& doc_id, bool allow_index, std::size_t index,
    std::string_view new_body) {
    std::size_t chars = utf8::char_count(new_body);
    if (chars > kFenceBodyMaxChars) return FenceReplaceError{FenceReplaceError::Kind::TooLarge, chars};
    auto fences = parse_note_fences(content);
    const NoteFence* taken = nullptr;
    // An empty id is treated as not given; otherwise it could not match, since doc_id_of yields no
    // empty ids.
    if (doc_id && !doc_id->empty())
        for (const auto& f : fences)
            if (f.doc_id == doc_id) {
                taken = &f;
                break;
            }
    if (!taken && allow_index && index < fences.size()) taken = &fences[index];
    if (!taken) return FenceReplaceError{FenceReplaceError::Kind::NotFound, 0};
    std::string_view body = content.substr(taken->body_start, taken->body_end - taken->body_start);
    // An empty body, where the closing line follows the opening one directly, has no break to copy
    // and gets "\n".
    std::string_view line_break = body.size() > 1 && body.ends_with("\r\n") ? "\r\n" : "\n";
    std::string out;
    out.reserve(content.size() + new_body.size());
    out.append(content.substr(0, taken->body_start));
    out.append(new_body);
    out.append(line_break);
    out.append(content.substr(taken->body_end));
    // The returned fence describes the block in the old content: body_start still holds in the new
    // text, but body_end and doc_id are those from before the replacement.
    return FenceReplacement{std::move(out), *taken};
}

}  // namespace pagelark::services
