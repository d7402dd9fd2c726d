#pragma once
// Query strings: the raw pair parser ("+" as space, percent-decoding, the
// later duplicate key wins) and the typed reader of query records, which
// refuses with QueryStringError, which the router answers with the
// framework's plain-text 400 "Failed to deserialize query string: ...". A
// record lists its keys once (core/record_fields.hpp):
//
//   struct QueueQuery {
//       std::string day;                   // required
//       std::optional<std::int64_t> limit; // may be absent
//   };
//   PAGELARK_RECORD(QueueQuery, day, limit)
//   auto q = read_query<QueueQuery>(req.query);  // throws QueryStringError
//
// Keys the record does not name are ignored; a named key given twice, a
// value that does not parse into its field, or a missing required key is
// refused; the first fault in query order wins, missing keys come last.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/record_fields.hpp"

namespace pagelark {

using QueryMap = std::unordered_map<std::string, std::string>;

// %XX becomes a byte; a "%" without two hex digits stays as it is. No "+"
// rule and no UTF-8 check (paths).
std::string percent_decode(std::string_view text);

// Every byte but the ASCII letters and digits and the ASCII bytes of `keep`
// becomes %XX (upper-case hex; "%" itself always does); with space_as_plus a
// space not kept becomes "+" (form bodies).
std::string percent_encode(std::string_view bytes, std::string_view keep, bool space_as_plus = false);

// "+" becomes a space, then %XX becomes a byte (a "%" without two hex digits
// stays); invalid UTF-8 becomes U+FFFD.
std::string decode_url_component(std::string_view text);

// `query` is the text after "?" of the target, nullopt when there is none.
QueryMap parse_query_pairs(std::optional<std::string_view> query);

// Decoded pairs in query order; empty pieces ("a=1&&b=2") are skipped.
std::vector<std::pair<std::string, std::string>> query_pairs_in_order(std::string_view query);

// A query string a handler cannot read as its fields; what() is the
// framework's reason ("duplicate field `page`" ...).
class QueryStringError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void reject_query(std::string_view what);

// One field read by hand: the value of `key`, which may be given once;
// integers and bools read and refused as read_query reads its fields.
std::optional<std::string> query_single_value(std::string_view query, std::string_view key);
std::int64_t parse_query_i64(std::string_view text);
bool parse_query_bool(std::string_view text);

namespace query_detail {

void decode(std::string_view text, std::string& out);
void decode(std::string_view text, bool& out);
// Decimal integer with an optional sign, refused in the framework's words.
void decode_i64(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out);

template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
void decode(std::string_view text, T& out) {
    std::int64_t v = 0;
    decode_i64(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
    out = static_cast<T>(v);
}

template <class T>
void decode(std::string_view text, std::optional<T>& out) {
    T value{};
    decode(text, value);
    out = std::move(value);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One pass over a record's fields: either hands one pair to the field it
// names, or looks for the first required field that was never given.
class FieldPass {
public:
    FieldPass(std::vector<bool>& seen, std::string_view key, std::string_view value)
        : seen_(seen), key_(key), value_(value) {}
    explicit FieldPass(std::vector<bool>& seen) : seen_(seen), checking_(true) {}

    template <class T>
    void operator()(std::string_view key, T& out, bool defaulted = false) {
        std::size_t index = next_++;
        if (seen_.size() <= index) seen_.resize(index + 1, false);
        if (checking_) {
            if (!seen_[index] && !is_optional<T>::value && !defaulted && !missing_) missing_ = key;
            return;
        }
        if (key != key_) return;
        if (seen_[index]) reject_query("duplicate field `" + std::string(key) + "`");
        seen_[index] = true;
        decode(value_, out);
    }

    std::optional<std::string_view> missing() const { return missing_; }

private:
    std::vector<bool>& seen_;
    std::string_view key_;
    std::string_view value_;
    bool checking_ = false;
    std::size_t next_ = 0;
    std::optional<std::string_view> missing_;
};

}  // namespace query_detail

template <class T>
concept QueryRecord = Record<T>;

namespace query_detail {
template <class T>
void pass_fields(T& out, FieldPass& pass) {
    for_each_field_defaulted(out, [&](std::string_view key, auto& field, auto defaulted) {
        pass(key, field, decltype(defaulted)::value);
    });
}
}  // namespace query_detail

// Reads the raw query string (without "?") into T; throws QueryStringError.
template <QueryRecord T>
T read_query(std::string_view raw_query) {
    T out{};
    std::vector<bool> seen;
    for (const auto& [key, value] : query_pairs_in_order(raw_query)) {
        query_detail::FieldPass pass(seen, key, value);
        query_detail::pass_fields(out, pass);
    }
    query_detail::FieldPass check(seen);
    query_detail::pass_fields(out, check);
    if (auto key = check.missing()) reject_query("missing field `" + std::string(*key) + "`");
    return out;
}

}  // namespace pagelark
