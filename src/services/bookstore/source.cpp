/*
 * Prepares what a book source needs for its requests and reads what comes back.
 * parse_source_profile turns the stored JSON into the shared profile of one operation, and
 * parse_source_request turns a template, keyword and page number into a ready request, with the
 * keyword encoded in the charset the template names. On the way back, detect_page_charset picks
 * the encoding of a body and decodes it, and resolve_source_link makes links found on the page
 * absolute. Both directions look up charsets through encoding_for_label and fall back to UTF-8, so
 * an unknown label does not raise an error. The cookie jar is the one part that takes a lock.
 */
#include "services/bookstore/source.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>

#include "core/query.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/bookstore/rule_text.hpp"
#include "services/fetch/url.hpp"

namespace pagelark::services::bookstore {

// ---- cookies --------------------------------------------------------------------------

void CookieJar::store(const std::string& host, std::string_view set_cookie) {
    // Keeps only the pair before the first semicolon: "sid=a1; Path=/" stores sid with the value
    // a1, and the attributes, expiry included, are ignored.
    auto semi = set_cookie.find(';');
    auto pair = utf8::trim_ascii(set_cookie.substr(0, semi));
    auto eq = pair.find('=');
    // Text without "=" or with nothing before it is ignored; "sid=" is kept, with an empty value.
    if (eq == std::string_view::npos || eq == 0) return;
    std::string name(utf8::trim_ascii(pair.substr(0, eq)));
    std::string value(utf8::trim_ascii(pair.substr(eq + 1)));
    std::lock_guard lock(mu);
    auto& list = by_host[host];
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
    // A known name is overwritten in place even when the host's list is full; a new name beyond 64
    // is dropped, which bounds the memory one host can take.
    if (it != list.end()) {
        it->second = std::move(value);
    } else if (list.size() < 64) {
        list.emplace_back(std::move(name), std::move(value));
    }
}

// Joins the host's cookies in the order they were first stored, as in "a=1; b=2". It looks up with
// find rather than [], so asking about an unknown host adds no entry and gives an empty string.
std::string CookieJar::header_for(const std::string& host) {
    std::lock_guard lock(mu);
    std::string out;
    auto it = by_host.find(host);
    if (it == by_host.end()) return out;
    for (const auto& [k, v] : it->second) {
        if (!out.empty()) out += "; ";
        out += k + "=" + v;
    }
    return out;
}

// ---- profile ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

// A missing member and a null one both read as empty text.
std::string value_text(const PyValue* v) { return (!v || v->is_null()) ? std::string() : py_str_of_value(*v); }

}  // namespace

// Throws before a profile exists when the text is not a JSON object; past that point a missing
// address or rate becomes empty text, and a header that cannot be read adds nothing.
std::shared_ptr<SourceProfile> parse_source_profile(std::string_view json, CallerId caller,
                                                    std::optional<std::string> source_url) {
    auto parsed = parse_py_json(json);
    if (!parsed || !parsed.value.is_obj()) throw bad_gateway("书源数据损坏，请重新导入");
    auto p = std::make_shared<SourceProfile>();
    p->source = std::move(parsed.value);
    p->base_url = std::string(trim_ws(value_text(p->source.find("bookSourceUrl"))));
    p->concurrent_rate = value_text(p->source.find("concurrentRate"));
    p->caller = caller;
    p->source_url = std::move(source_url);
    std::vector<std::pair<std::string, std::string>> headers;
    // The header member may be an object or a text holding one, which fix_loose_json reads. The
    // text form leaves out null members.
    if (const PyValue* h = p->source.find("header")) {
        if (h->is_obj()) {
            for (const auto& [k, v] : h->as_obj()) headers.emplace_back(k, py_value_to_str(v));
        } else if (auto fixed = fix_loose_json(py_value_to_str(*h)); fixed && fixed->is_obj()) {
            for (const auto& [k, v] : fixed->as_obj())
                if (!v.is_null()) headers.emplace_back(k, py_value_to_str(v));
        }
    }
    // Runs after the source's own headers are in, and compares names without regard to case, so a
    // source's "user-agent" keeps the default User-Agent from being added as a second one.
    auto add_default = [&](std::string_view name, std::string_view value) {
        for (const auto& [k, v] : headers)
            if (utf8::iequals_ascii(k, name)) return;
        headers.emplace_back(std::string(name), std::string(value));
    };
    add_default("User-Agent", kDesktopUserAgent);
    add_default("Accept", "text/html,application/xhtml+xml,application/json,*/*;q=0.8");
    add_default("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
    // Held as a shared constant list, so users of the profile can hold on to the headers without
    // copying them and cannot change them.
    p->headers = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(headers));
    return p;
}

// ---- request templates -------------------------------------------------------------------

std::string percent_encode_bytes(std::string_view bytes) { return percent_encode(bytes, "-._~"); }

// Expects the keyword already encoded and inserts it unchanged at each {{key}}, with or without
// spaces inside the braces.
std::string fill_key_template(std::string_view text, std::string_view encoded) {
    return builtin_regex(R"(\{\{\s*key\s*\}\})").replace_with(text, [&](const Regex::Match&) {
        return std::string(encoded);
    });
}

// Replaces {{page}}, {{page+N}} and {{page-N}}. With page 1, {{page+1}} gives 2 and {{page-1}}
// gives 0, while {{page-3}} is raised from -2 to 0.
std::string fill_page_template(std::string_view text, std::int64_t page) {
    return builtin_regex(R"(\{\{\s*page\s*(?:([+-])\s*(\d+))?\s*\}\})").replace_with(text, [&](const Regex::Match& m) {
        std::int64_t value = page;
        if (m.has(1)) {
            auto digits = m.group(text, 2);
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // A number too large for 64 bits counts as 0, so the placeholder gives the plain page.
            if (ec != std::errc() || p != digits.data() + digits.size()) n = 0;
            bool plus = m.group(text, 1) == "+";
            if (plus) {
                // Compares before adding, because signed overflow is undefined; for a page of 0 or
                // more the sum stops at INT64_MAX.
                value = n > INT64_MAX - page ? INT64_MAX : page + n;
            } else {
                value = page - n;
            }
        }
        return std::to_string(std::max<std::int64_t>(value, 0));
    });
}

// Splits the template into address and options first, since the charset in the options decides how
// the keyword is encoded; only then are the placeholders filled and the address joined to the
// base.
SourceRequest parse_source_request(std::string_view raw, std::string_view base_url, std::string_view keyword,
                                   std::optional<std::int64_t> page) {
    SourceRequest req;
    std::string tpl(trim_ws(raw));
    std::string address = tpl;
    std::optional<std::string> body;
    std::vector<std::string> g;
    // Only a comma followed by a braced part that reaches the end counts, so in
    // "/s,1?q={{key}},{"charset":"gbk"}" the comma before the 1 stays in the address.
    const auto& options_re = builtin_regex(R"(,\s*(\{[\s\S]*\})\s*$)");
    // The first comma that starts an options object reaching the end.
    bool found = false;
    std::size_t comma = 0;
    options_re.each(tpl, [&](const Regex::Match& m) {
        comma = m.start();
        g = {std::string(m.group(tpl, 1))};
        found = true;
        return false;
    });
    if (found) {
        // The options part is cut from the address even when it cannot be read as an object; the
        // request then keeps the defaults, GET and utf-8.
        address = tpl.substr(0, comma);
        if (auto opts = fix_loose_json(g[0]); opts && opts->is_obj()) {
            auto option_text = [](const PyValue& v) { return std::string(trim_ws(py_value_to_str(v))); };
            if (const PyValue* m = opts->find("method")) {
                auto t = option_text(*m);
                // Upper case matters: the test for a body below compares with "POST" exactly, so
                // "post" in the options works too. A blank method leaves GET.
                if (!t.empty()) req.method = unicode_upper(t);
            }
            if (const PyValue* c = opts->find("charset")) {
                auto t = option_text(*c);
                if (!t.empty()) req.charset = unicode_lower(t);
            }
            if (const PyValue* b = opts->find("body"); b && !b->is_null()) body = py_value_to_str(*b);
        }
    }
    if (req.charset == "gb2312") req.charset = "gbk";
    // The charset is applied before the percent-encoding: "中" becomes the bytes D6 D0 under gbk
    // and E4 B8 AD under utf-8, and those bytes are then escaped.
    std::string encoded = percent_encode_bytes(encode_text(keyword, req.charset));
    std::int64_t pg = page.value_or(1);
    // The key goes in before the page number. Its braces are escaped by then, so a keyword that
    // contains "{{page}}" is not taken for a placeholder.
    std::string filled = fill_page_template(fill_key_template(address, encoded), pg);
    std::string filled_body = fill_page_template(fill_key_template(body.value_or(""), encoded), pg);
    auto joined = fetch::join_url_pythonic(base_url, filled);
    // If the join fails, the filled address is used as it stands.
    req.url = std::holds_alternative<std::string>(joined) ? std::get<std::string>(joined) : filled;
    // A body given with another method is dropped.
    if (req.method == "POST" && !filled_body.empty()) req.body = std::move(filled_body);
    return req;
}

// Gives an empty string for links that lead to no page of their own: blank, script, data or
// fragment-only ones. Callers test for emptiness to tell them apart. The lower-case copy serves
// only this check; the link itself keeps its case.
std::string resolve_source_link(std::string_view raw, std::string_view page_url) {
    std::string link(trim_ws(raw));
    if (link.empty()) return {};
    std::string lower = unicode_lower(link);
    if (lower.starts_with("javascript:") || lower.starts_with("#") || lower.starts_with("data:")) return {};
    auto joined = fetch::join_url_pythonic(page_url, link);
    return std::holds_alternative<std::string>(joined) ? std::get<std::string>(joined) : link;
}

// ---- encodings --------------------------------------------------------------------------

namespace {

// Owns an ICU converter and closes it on every way out of the functions below. It must not be
// copied, since both copies would close the same converter.
struct Converter {
    UConverter* c = nullptr;
    ~Converter() {
        if (c) ucnv_close(c);
    }
};

// ICU calls this for bytes it cannot convert, and also on reset, close and clone; those later
// reasons are passed over. Clearing the error is what lets the conversion go on after the
// replacement character is written.
void to_u_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
               UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;
    static const UChar kReplacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// True for encodings whose text is to be sent as UTF-8, in which case encode_text returns its
// input unchanged.
bool utf8_output(const std::string& name) {
    std::string l = utf8::to_lower_ascii(name);
    return l.starts_with("utf-16") || l == "utf-8" || l.find("replacement") != std::string::npos;
}

}  // namespace

std::optional<std::string> encoding_for_label(std::string_view raw) {
    std::string label = utf8::to_lower_ascii(utf8::trim_ascii(raw));
    // ICU reads the label as a C string: a NUL would cut it to another label.
    if (label.empty() || label.find('\0') != std::string::npos) return std::nullopt;
    // Asks for the name under the WINDOWS standard first, then under HTML. ICU functions do
    // nothing when handed a failed code, so err must be cleared before the second try; a null name
    // without an error also counts as not found.
    UErrorCode err = U_ZERO_ERROR;
    const char* name = ucnv_getCanonicalName(label.c_str(), "WINDOWS", &err);
    if (U_FAILURE(err) || !name) {
        err = U_ZERO_ERROR;
        name = ucnv_getCanonicalName(label.c_str(), "HTML", &err);
    }
    if (U_FAILURE(err) || !name) return std::nullopt;
    // The Encoding Standard reads these labels as its GBK / windows-1252.
    if (label == "gbk" || label == "gb2312" || label == "x-gbk" || label == "chinese" || label == "csgb2312")
        return std::string("GBK");
    if (label == "iso-8859-1" || label == "latin1" || label == "ascii" || label == "us-ascii")
        return std::string("windows-1252");
    return std::string(name);
}

// Returns the UTF-8 text unchanged whenever the converter cannot be opened or the conversion
// fails, so the caller always has something to send.
std::string encode_text(std::string_view text, std::string_view label) {
    auto name = encoding_for_label(label);
    if (!name || utf8_output(*name)) return std::string(text);
    Converter conv;
    UErrorCode err = U_ZERO_ERROR;
    conv.c = ucnv_open(name->c_str(), &err);
    if (U_FAILURE(err)) return std::string(text);
    ucnv_setFromUCallBack(conv.c, UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_XML_DEC, nullptr, nullptr, &err);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Allows 12 bytes for each UTF-16 unit because an unmappable character grows into a reference:
    // "&#65535;" takes 8 bytes for one unit, and "&#1114111;" takes 10 for a pair that has 24.
    std::string out(static_cast<std::size_t>(u.length()) * 12 + 16, '\0');
    // Without this reset, an error from setting the callback would make the conversion return at
    // once.
    err = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(conv.c, out.data(), static_cast<int32_t>(out.size()), u.getBuffer(), u.length(), &err);
    if (U_FAILURE(err)) return std::string(text);
    // Drops the unused zero bytes behind the n that were written.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

// UTF-8 does not go through ICU at all, and the same lossy reading is the fallback when a
// converter cannot be opened or fails. Every path gives text, never an error.
std::string decode_with(std::string_view bytes, const std::string& conv_name) {
    if (utf8::to_lower_ascii(conv_name) == "utf-8") return utf8::lossy(bytes);
    Converter conv;
    UErrorCode err = U_ZERO_ERROR;
    conv.c = ucnv_open(conv_name.c_str(), &err);
    if (U_FAILURE(err)) return utf8::lossy(bytes);
    ucnv_setToUCallBack(conv.c, to_u_fffd, nullptr, nullptr, nullptr, &err);
    icu::UnicodeString u;
    // Two UTF-16 units for each byte, plus 16 so that the buffer is not empty for an empty body.
    std::vector<UChar> buf(bytes.size() * 2 + 16);
    err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv.c, buf.data(), static_cast<int32_t>(buf.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &err);
    if (U_FAILURE(err)) return utf8::lossy(bytes);
    std::string out;
    icu::UnicodeString(buf.data(), n).toUTF8String(out);
    return out;
}

}  // namespace

std::string decode_bytes(std::string_view bytes, std::string_view label) {
    return decode_with(bytes, encoding_for_label(label).value_or("UTF-8"));
}

// The first source that names a charset decides, in the order argument, Content-Type, page. A name
// that is found but unknown does not lead on to the next source; it reads as UTF-8.
std::string detect_page_charset(std::string_view body, std::string_view charset, std::string_view content_type) {
    std::string label = unicode_lower(trim_ws(charset));
    bool from_meta = false;
    std::vector<std::string> g;
    if (label.empty() && builtin_regex(R"((?i)charset=([\w-]+))").first(content_type, g)) label = unicode_lower(g[1]);
    if (label.empty()) {
        // The cut at 2048 bytes may split a character, and the page may not be UTF-8 at all; the
        // lossy reading still leaves the ASCII of a charset declaration searchable.
        std::string head = utf8::lossy(body.substr(0, 2048));
        if (builtin_regex(R"((?i)charset\s*=\s*["']?([\w-]+))").first(head, g)) {
            label = unicode_lower(g[1]);
            from_meta = true;
        }
    }
    if (label == "gb2312") label = "gbk";
    auto name = encoding_for_label(label);
    std::string use = name.value_or("UTF-8");
    // A UTF-16 label found in the page itself reads as UTF-8, as a browser's
    // prescan does.
    if (from_meta && utf8::to_lower_ascii(use).starts_with("utf-16")) use = "UTF-8";
    std::string_view rest = body;
    // A byte order mark overrides whatever was chosen above, and is removed so that it does not
    // show up as a character at the start of the text.
    if (rest.starts_with("\xEF\xBB\xBF")) {
        use = "UTF-8";
        rest.remove_prefix(3);
    } else if (rest.starts_with("\xFF\xFE")) {
        use = "UTF-16LE";
        rest.remove_prefix(2);
    } else if (rest.starts_with("\xFE\xFF")) {
        use = "UTF-16BE";
        rest.remove_prefix(2);
    }
    return decode_with(rest, use);
}

}  // namespace pagelark::services::bookstore
