/*
 * Looks up single query parameters in the raw query string and converts them to text or integers.
 * Nothing is parsed ahead or cached: each getter scans the string again through lookup, and i32
 * builds on i64. An absent key gives nullopt, while a malformed or repeated one throws a 400
 * answer.
 */
#include "routers/param_readers.hpp"

#include <charconv>
#include <limits>

#include "core/query.hpp"
#include "http/response.hpp"

namespace pagelark::routers {
namespace {

[[noreturn]] void query_error(std::string_view what) {
    throw http::RejectResponse(http::Response::text("Failed to deserialize query string: " + std::string(what), 400));
}

// Optional sign and ASCII digits; the overflow direction on a range error.
std::optional<std::int64_t> parse_i64(std::string_view s, bool& overflow) {
    // std::from_chars accepts a leading '-' but not '+', so the plus is stripped here; "+5" gives
    // 5, and "+-5" is refused before the digits are checked.
    overflow = false;
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    std::string_view digits = s.front() == '-' ? s.substr(1) : s;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        overflow = true;
        return std::nullopt;
    }
    return v;
}

}  // namespace

// Keeps only a view, so the query string must outlive the reader.
QueryReader::QueryReader(std::string_view raw_query) : raw_(raw_query) {}

// Scans to the end even after a match, since a later duplicate must be refused. Pairs are split
// before decoding, so an encoded '&' inside a value does not cut it. In "a=1&&b", the empty pair
// is skipped and b is found with an empty value.
std::optional<std::string> QueryReader::lookup(std::string_view key) const {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (!raw_.empty() && start <= raw_.size()) {
        std::size_t amp = raw_.find('&', start);
        std::string_view pair = raw_.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (decode_url_component(pair.substr(0, eq)) == key) {
                if (found) query_error("duplicate field `" + std::string(key) + "`");
                found = eq == std::string_view::npos ? std::string() : decode_url_component(pair.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return found;
}

std::optional<std::string> QueryReader::text(std::string_view key) const { return lookup(key); }

std::optional<std::int64_t> QueryReader::i64(std::string_view key) const {
    auto s = lookup(key);
    if (!s) return std::nullopt;
    // Reached by both "page=" and a bare "page": a key that is present never counts as absent.
    if (s->empty()) query_error("cannot parse integer from empty string");
    bool overflow = false;
    auto v = parse_i64(*s, overflow);
    if (!v) {
        if (overflow)
            query_error((*s)[0] == '-' ? "number too small to fit in target type" : "number too large to fit in target type");
        query_error("invalid digit found in string");
    }
    return v;
}

std::optional<std::int32_t> QueryReader::i32(std::string_view key) const {
    auto s = lookup(key);
    if (!s) return std::nullopt;
    // The key is known to be present here, so i64 either returns a value or throws, and the
    // dereferences below hold. 3000000000 passes i64 and is refused as too large.
    auto v = i64(key);
    if (*v > std::numeric_limits<std::int32_t>::max()) query_error("number too large to fit in target type");
    if (*v < std::numeric_limits<std::int32_t>::min()) query_error("number too small to fit in target type");
    return static_cast<std::int32_t>(*v);
}

}  // namespace pagelark::routers
