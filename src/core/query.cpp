/*
 * Turns URL text into bytes, pairs and typed values, and back into percent-encoded text. The pair
 * readers split the raw query at "&" and the first "=" before anything is decoded, so an escaped
 * separator stays part of its key or value. Each half then goes through one decoder that handles
 * "+", hex escapes and UTF-8 repair. Typed values are parsed from that decoded text, and each
 * refusal here leaves through a single function that throws QueryStringError.
 */
#include "core/query.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "core/utf8.hpp"

namespace pagelark {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_encode(std::string_view bytes, std::string_view keep, bool space_as_plus) {
    // The 0x80 test keeps a non-ASCII byte escaped even when `keep` contains it, so no multi-byte
    // character is left half encoded.
    auto kept = [keep](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c < 0x80 && ch != '%' && keep.find(ch) != std::string_view::npos);
    };
    boost::urls::encoding_opts opts;
    // The encoder wants a kept space and "+" never asked for together.
    opts.space_as_plus = space_as_plus && !kept(' ');
    return boost::urls::encode(bytes, boost::urls::grammar::lut_chars(kept), opts);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "%2F" becomes 2 * 16 + 15 = 47, a "/". A cut-off "%2" at the end fails the length test
        // and is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string decode_url_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Tested on the raw text, so an escaped plus survives: "a+b%2Bc" gives "a b+c".
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Repair waits for the whole byte string because one character may span several escapes, as in
    // "%C3%A9".
    return utf8::lossy(bytes);
}

QueryMap parse_query_pairs(std::optional<std::string_view> query) {
    QueryMap map;
    if (!query) return map;
    std::string_view rest = *query;
    // Runs at least once and skips no empty piece: a present but empty query, or a trailing "&",
    // stores an empty key with an empty value.
    for (;;) {
        auto amp = rest.find('&');
        auto piece = rest.substr(0, amp);
        // "a=b=c" gives key "a" and value "b=c"; without "=" the whole piece is the key.
        auto eq = piece.find('=');
        std::string key = decode_url_component(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode_url_component(piece.substr(eq + 1));
        map.insert_or_assign(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return map;
}

std::vector<std::pair<std::string, std::string>> query_pairs_in_order(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            out.emplace_back(decode_url_component(piece.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : decode_url_component(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

void reject_query(std::string_view what) { throw QueryStringError(std::string(what)); }

std::optional<std::string> query_single_value(std::string_view query, std::string_view key) {
    std::optional<std::string> found;
    for (auto& [k, v] : query_pairs_in_order(query)) {
        if (k != key) continue;
        // A repeat is refused even when both values are equal. A bare "page" counts as given, with
        // an empty value; nullopt means the key never appeared.
        if (found) reject_query("duplicate field `" + std::string(key) + "`");
        found = std::move(v);
    }
    return found;
}

std::int64_t parse_query_i64(std::string_view text) {
    std::int64_t v = 0;
    query_detail::decode(text, v);
    return v;
}

bool parse_query_bool(std::string_view text) {
    bool v = false;
    query_detail::decode(text, v);
    return v;
}

namespace query_detail {

void decode(std::string_view text, std::string& out) { out.assign(text); }

void decode(std::string_view text, bool& out) {
    if (text == "true") out = true;
    else if (text == "false") out = false;
    else reject_query("provided string was not `true` or `false`");
}

void decode_i64(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (text.empty()) reject_query("cannot parse integer from empty string");
    std::string_view v = text;
    // Reading front() relies on the refusal above throwing for empty text.
    bool negative = v.front() == '-';
    if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
    if (v.empty()) reject_query("invalid digit found in string");
    for (char c : v)
        if (c < '0' || c > '9') reject_query("invalid digit found in string");
    // Digits only from here: any failure is a value out of range.
    std::string digits = negative ? "-" + std::string(v) : std::string(v);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)end;
    // Overflow of 64 bits shows only in `ec`, while narrower targets rely on the bounds: 300 for
    // an 8-bit field parses, then exceeds 127.
    if (ec == std::errc::result_out_of_range || value < min || value > max)
        reject_query(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    out = value;
}

}  // namespace query_detail

}  // namespace pagelark
