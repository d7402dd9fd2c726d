/*
 * Works out the wordbook's rules without running any query: the next due date after a rating,
 * input checks, planned field edits, SQL conditions, the daily card order and the figures behind
 * the statistics. Functions that depend on the current day take it as an argument and do not read
 * a clock, so equal input gives equal results. The card order comes from a seeded generator: a
 * text is turned into a key, the key fills the generator's state, and the shuffles draw from that
 * state. The SQL helpers append to a statement the caller has begun, so the order of calls decides
 * the order of the bound values.
 */
#include "services/wordbook/word_rules.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services::wordbook {
namespace {

namespace bj = boost::json;

// Longest interval in days. Stored values above it are cut before they are multiplied.
constexpr std::int64_t kMaxInterval = 365;

// Nearest integer, halves to even; saturating, NaN gives 0.
std::int64_t round_even(double x) {
    if (std::isnan(x)) return 0;
    // Ties to even is the default floating-point rounding mode: 2.5 gives 2 and 3.5 gives 4.
    double r = std::nearbyint(x);
    // Converting a double of 2^63 or more to a 64-bit integer is undefined in C++, so both ends
    // are caught before the cast.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Keeps the repetition and lapse counters at their maximum instead of letting them wrap to a
// negative number.
std::int32_t saturate_i32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The result points into the given text, so that text has to outlive it. A missing text and a
// blank one both come out empty.
std::string_view trimmed(const std::optional<std::string>& text) {
    if (!text) return {};
    return utf8::trim(*text);
}

}  // namespace

// ---------------------------------------------------------------- scheduler

void schedule_word_review(WordRow& row, std::int32_t rating, std::string_view today) {
    // An easiness of 0 is read as not set and replaced by the starting value 2.5.
    double e = row.easiness == 0.0f ? 2.5 : static_cast<double>(row.easiness);
    // The raw value is kept beside the capped one because later steps ask whether the card had any
    // interval at all.
    const std::int64_t stored = row.interval;
    const std::int64_t cur = std::min<std::int64_t>(stored, kMaxInterval);
    const std::int64_t reps = row.repetitions;

    // Stores the easiness with three decimals. It captures e by reference and must run after the
    // last change to e; the intervals are calculated from the unrounded value.
    auto finish_easiness = [&] { row.easiness = static_cast<float>(static_cast<double>(round_even(e * 1000.0)) / 1000.0); };

    // The card falls due today again, so it stays in today's queue. Easiness drops by 0.2 but not
    // under 1.3: 2.5 becomes 2.3, and 1.4 becomes 1.3.
    if (rating == 1) {
        row.interval = 0;
        row.repetitions = 0;
        row.lapses = saturate_i32(static_cast<std::int64_t>(row.lapses) + 1);
        e = std::max(e - 0.2, 1.3);
        row.due = std::string(today);
        finish_easiness();
        return;
    }

    std::int64_t raw = 0;
    std::int64_t v = 0;
    bool spread_and_floor = true;
    if (rating == 2) {
        e = std::max(e - 0.14, 1.3);
        // A card with 0 or 1 repetitions does not advance, so its next better rating still goes
        // through the fixed first steps below.
        if (reps >= 2) row.repetitions = saturate_i32(reps + 1);
        if (stored == 0) {
            v = 1;
            spread_and_floor = false;
        } else {
            // Grows by a fifth and by at least one day: 10 gives 12, while 2 would round to 2 and
            // is raised to 3.
            raw = std::max(round_even(static_cast<double>(cur) * 1.2), cur + 1);
        }
    } else if (rating == 4) {
        // Easiness is raised first and the new value is used at once. From 10 days at 2.5 it
        // becomes 2.65, and 10 * 2.65 * 1.3 rounds to 34. The second step is round(7.8), so 8
        // days.
        e = std::min(e + 0.15, 2.8);
        row.repetitions = saturate_i32(reps + 1);
        if (reps == 0) raw = std::max<std::int64_t>(4, cur + 1);
        else if (reps == 1) raw = round_even(1.3 * 6);
        else raw = round_even(static_cast<double>(cur) * e * 1.3);
    } else {
        // Easiness stays as it is. A new card goes to 1 day, then 6, and after that the interval
        // is multiplied: 6 days at 2.5 give 15.
        row.repetitions = saturate_i32(reps + 1);
        if (reps == 0) raw = std::max<std::int64_t>(1, cur + 1);
        else if (reps == 1) raw = 6;
        else raw = round_even(static_cast<double>(cur) * e);
    }

    if (spread_and_floor) {
        v = std::clamp<std::int64_t>(raw, 1, kMaxInterval);
        // Spreads cards with the same interval over nearby days, by an amount fixed by the card
        // id. For 15 days d is 2: id 1 gives an odd product and 14 days, id 2 an even one and 15.
        // For 100 days d is 6, so the shift is at most 5.
        if (raw >= 7) {
            std::int64_t t = round_even(static_cast<double>(v) * 0.05);
            std::int64_t d = std::max<std::int64_t>(t, 1) + 1;
            // Wrapping signed product; % truncates like the spread rule says.
            auto product = static_cast<std::int64_t>(static_cast<std::uint64_t>(row.id) * 2654435761ULL);
            v -= product % d;
        }
        // Makes a rating of 3 or 4 lengthen the interval in spite of the spread and the fixed
        // steps: a card at 20 days with one repetition gets 21, not 6. At 365 days it stays at
        // 365, while a 2 may shorten it.
        if (rating != 2 && stored > 0) v = std::max(v, std::min<std::int64_t>(cur, 364) + 1);
    }
    // Clamped again because a wrapped, negative product makes the remainder negative, and
    // subtracting that can lift v above the maximum.
    row.interval = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 1, kMaxInterval));
    row.due = add_days_to_date(today, row.interval);
    finish_easiness();
}

// ---------------------------------------------------------------- input checks

bool is_word_language(std::string_view language) noexcept {
    return language == "en" || language == "ko" || language == "ja";
}

// Counts characters, not bytes, so Korean or Japanese text gets the same allowance as English. A
// missing text passes, and so does one exactly at the limit.
void check_word_text_length(const std::optional<std::string>& text, std::size_t max_chars, std::string_view name) {
    if (text && utf8::char_count(*text) > max_chars) throw unprocessable(fmt::format("{} 超出长度上限 {}", name, max_chars));
}

// Changes its argument: the word is trimmed in place before it is measured, so a word made of
// spaces is refused as empty. The other fields are measured as sent and not trimmed.
void validate_word_create(WordCreateIn& in) {
    in.word = std::string(utf8::trim(in.word));
    auto n = utf8::char_count(in.word);
    if (n < 1 || n > 64) throw unprocessable("单词不能为空且不能超过 64 字符");
    if (!is_word_language(in.language)) throw unprocessable("language 只能是 en / ko / ja");
    check_word_text_length(in.phonetic, 128, "phonetic");
    check_word_text_length(in.definition, 2000, "definition");
    check_word_text_length(in.example, 500, "example");
    check_word_text_length(in.example_translation, 500, "example_translation");
    check_word_text_length(in.source, 16, "source");
    check_word_text_length(in.book_key, 32, "book_key");
    check_word_text_length(in.context, 500, "context");
    check_word_text_length(in.quote, 500, "quote");
    check_word_text_length(in.prefix, 120, "prefix");
    check_word_text_length(in.suffix, 120, "suffix");
}

// ---------------------------------------------------------------- fields and plan

std::optional<std::string> get_word_text_field(const WordRow& row, std::string_view name) {
    if (name == "phonetic") return row.phonetic;
    if (name == "definition") return row.definition;
    if (name == "example") return row.example;
    if (name == "example_translation") return row.example_translation;
    if (name == "remark") return row.remark;
    // An unknown name gives the same result as an empty field. plan_batch_word_changes would then
    // plan a change for it, so callers must pass names from this list.
    return std::nullopt;
}

// Compares the proposed values with the card and returns the changes without applying them. With
// overwrite off, fields that already have text are left alone.
std::vector<FieldChange> plan_batch_word_changes(const WordRow& row,
                                                 const std::vector<std::pair<std::string, std::string>>& pairs,
                                                 bool overwrite) {
    std::vector<FieldChange> out;
    for (const auto& [name, value] : pairs) {
        // Must stay a named variable, because current is a view into it.
        auto current_text = get_word_text_field(row, name);
        auto current = trimmed(current_text);
        bool absent = current.empty();
        std::string new_value(utf8::trim(value));
        if (overwrite) {
            // Both sides are trimmed, so a difference in outer spaces is no change. A blank value
            // clears a filled field, but does nothing to an empty one.
            bool changed = absent ? !new_value.empty() : current != new_value;
            if (!changed) continue;
            std::optional<std::string> old;
            if (!absent) old = std::string(current);
            out.push_back({name, std::move(new_value), std::move(old), "overwrite"});
        } else if (absent) {
            out.push_back({name, std::move(new_value), std::nullopt, "fill_empty"});
        }
    }
    return out;
}

// ---------------------------------------------------------------- statement fragments

void push_word_list_filters(SqlBuild& q, CallerId caller, const std::optional<std::string>& pattern,
                            std::string_view status, std::string_view today,
                            const std::optional<std::string>& language) {
    // Opens the WHERE clause, so the statement passed in must not have one yet. The later
    // conditions can then all start with AND.
    q.bind(" WHERE user_id = ", caller);
    if (pattern) {
        // The pattern is used as given, so the caller supplies the wildcards and the lower case.
        // The parentheses keep the OR from reaching past the user condition, which would let in
        // other users' words.
        q.bind(" AND (LOWER(word) LIKE ", *pattern);
        q.bind(" OR LOWER(definition) LIKE ", *pattern);
        q.sql += ")";
    }
    if (status == "due") {
        q.bind(" AND due <= ", std::string(today));
        q.sql += " AND last_review_at IS NOT NULL AND suspended_at IS NULL";
    } else if (status == "new") {
        // Suspended cards are listed here, unlike under "due". A status other than the three named
        // adds no condition.
        q.sql += " AND (repetitions = 0 OR repetitions IS NULL) AND last_review_at IS NULL";
    } else if (status == "learned") {
        q.sql += " AND last_review_at IS NOT NULL";
    }
    if (language) q.bind(" AND language = ", *language);
}

void push_language_book_filters(SqlBuild& q, const std::optional<std::string>& language,
                                const std::optional<std::string>& book_key) {
    // Adds AND conditions, so a WHERE must already be in the statement.
    if (language) q.bind(" AND language = ", *language);
    if (book_key) q.bind(" AND book_key = ", *book_key);
}

// ---------------------------------------------------------------- seeded generator

std::vector<std::uint32_t> text_seed_key(std::string_view text) {
    // The key is made from the text followed by its SHA-512 digest, so that even short, similar
    // seeds lead to very different states.
    std::vector<unsigned char> bytes(text.begin(), text.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha512(), nullptr);
    bytes.insert(bytes.end(), digest, digest + digest_len);
    // Big-endian number cut into 32-bit words from its least significant end.
    std::vector<std::uint32_t> key;
    key.reserve(bytes.size() / 4 + 1);
    std::size_t end = bytes.size();
    // A two-character text gives 2 + 64 = 66 bytes and 17 words; the last word holds just the
    // first two bytes. Leading zero words do not change the number and are dropped afterwards.
    while (end > 0) {
        std::size_t start = end >= 4 ? end - 4 : 0;
        std::uint32_t w = 0;
        for (std::size_t i = start; i < end; ++i) w = (w << 8) | bytes[i];
        key.push_back(w);
        end = start;
    }
    while (key.size() > 1 && key.back() == 0) key.pop_back();
    if (key.empty()) key.push_back(0);
    return key;
}

SeededGenerator::SeededGenerator(std::string_view text) { init_by_array(text_seed_key(text)); }

SeededGenerator::SeededGenerator(const std::vector<std::uint32_t>& key) { init_by_array(key); }

// Fills the 624-word state of a Mersenne Twister (MT19937) from the key. The constants and the
// order of steps decide the whole sequence; changing any of them changes the card order users see.
void SeededGenerator::init_by_array(const std::vector<std::uint32_t>& key) {
    constexpr std::size_t n = 624;
    auto& mt = state_;
    mt[0] = 19650218U;
    for (std::size_t i = 1; i < n; ++i)
        mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    std::size_t i = 1, j = 0;
    const std::size_t len = key.empty() ? 1 : key.size();
    // Runs for the longer of state and key, so each key word is mixed in at least once.
    for (std::size_t k = std::max(n, len); k > 0; --k) {
        std::uint32_t kj = key.empty() ? 0 : key[j];
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + kj + static_cast<std::uint32_t>(j);
        ++i;
        ++j;
        // Index 0 serves as the left neighbour of index 1, so the last word is copied there before
        // the next pass.
        if (i >= n) {
            mt[0] = mt[n - 1];
            i = 1;
        }
        if (j >= len) j = 0;
    }
    for (std::size_t k = n - 1; k > 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
        ++i;
        if (i >= n) {
            mt[0] = mt[n - 1];
            i = 1;
        }
    }
    // A nonzero first word guarantees that the state is not all zero, from which the generator
    // could never leave. The position at the end makes the first draw build a fresh block.
    mt[0] = 0x80000000U;
    position_ = n;
}

std::uint32_t SeededGenerator::draw() {
    constexpr std::size_t n = 624, m = 397;
    constexpr std::uint32_t upper = 0x80000000U, lower = 0x7fffffffU, matrix = 0x9908b0dfU;
    auto& mt = state_;
    if (position_ >= n) {
        // Works in place and in ascending order: from k = 227 on, (k + m) % n points at words
        // already renewed in this pass, as the algorithm requires.
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t y = (mt[k] & upper) | (mt[(k + 1) % n] & lower);
            mt[k] = mt[(k + m) % n] ^ (y >> 1) ^ ((y & 1U) ? matrix : 0U);
        }
        position_ = 0;
    }
    std::uint32_t y = mt[position_++];
    // The mixing is applied to a copy, so it does not feed back into the state.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

// Returns an even choice from 0 to n - 1; n must be at least 1, as 0 would shift by 32 bits. For n
// = 5 it takes the top 3 bits and draws again on 5, 6 or 7, because a remainder would favour small
// numbers.
std::uint32_t SeededGenerator::below(std::uint32_t n) {
    int k = std::bit_width(n);
    std::uint32_t r = draw() >> (32 - k);
    while (r >= n) r = draw() >> (32 - k);
    return r;
}

SeededGenerator seed_text_generator(std::string_view text) { return SeededGenerator(text); }

// Expects the rows sorted by due date. Each run of equal dates is shuffled within itself, so cards
// overdue the longest still come first, and each run has its own seed.
void shuffle_due_ties(std::vector<WordRow>& rows, CallerId caller, std::string_view today) {
    std::size_t start = 0;
    while (start < rows.size()) {
        std::size_t end = start + 1;
        while (end < rows.size() && rows[end].due == rows[start].due) ++end;
        if (end - start >= 2) {
            auto gen = seed_text_generator(fmt::format("wn-queue:{}:{}:due:{}", caller.value, today, rows[start].due));
            for (std::size_t i = end - start; i-- > 1;) {
                std::size_t j = gen.below(static_cast<std::uint32_t>(i + 1));
                std::swap(rows[start + i], rows[start + j]);
            }
        }
        start = end;
    }
}

std::string new_cards_seed(CallerId caller, std::string_view today) {
    return fmt::format("wn-queue:{}:{}:new", caller.value, today);
}

// ---------------------------------------------------------------- statistics helpers

std::pair<std::int64_t, std::int64_t> compute_review_streaks(const std::vector<std::chrono::year_month_day>& days,
                                                             std::chrono::year_month_day today,
                                                             const std::set<int>& rest_weekdays) {
    using std::chrono::sys_days;
    // The days must be in ascending order, as the first one sets the start of both walks.
    if (days.empty()) return {0, 0};
    std::set<sys_days> reviewed;
    for (const auto& d : days) reviewed.insert(sys_days(d));
    const sys_days start = sys_days(days.front());
    const sys_days end = sys_days(today);
    auto is_rest = [&](sys_days d) {
        int monday0 = static_cast<int>(std::chrono::weekday(d).iso_encoding()) - 1;
        return rest_weekdays.contains(monday0);
    };
    std::int64_t best = 0, run = 0;
    // Longest run: a rest day without a review neither adds to it nor ends it, while a reviewed
    // rest day counts. Reviews on Monday, Tuesday and Thursday with Wednesday as rest day make 3.
    for (sys_days d = start; d <= end; d += std::chrono::days(1)) {
        if (reviewed.contains(d)) {
            best = std::max(best, ++run);
        } else if (!is_rest(d)) {
            run = 0;
        }
    }
    std::int64_t current = 0;
    // Counts back from today. Not having reviewed yet today does not end the streak; the first
    // earlier working day without a review does.
    for (sys_days d = end; d >= start; d -= std::chrono::days(1)) {
        if (reviewed.contains(d)) ++current;
        else if (is_rest(d) || d == end) continue;
        else break;
    }
    return {current, best};
}

std::int64_t count_first_reviewed_today(const std::vector<std::pair<std::int64_t, db::OptTime>>& rows,
                                        std::string_view today) {
    std::int64_t n = 0;
    for (const auto& [id, t] : rows)
        if (t && format_date(*t) == today) ++n;
    return n;
}

// Four decimals are enough for a ratio shown as a percentage: 2 of 3 gives 0.6667.
double round4(double x) { return std::nearbyint(x * 10000.0) / 10000.0; }

// Wilson score interval at 95 percent, where z2 is the square of z. It needs n of at least 1. For
// 8 of 10 the value is 0.8 with bounds 0.4902 and 0.9433; the bounds are held within 0 and 1.
WilsonInterval wilson_interval(std::int64_t ok, std::int64_t n) {
    const double z = 1.96, z2 = 3.8416;
    const double nn = static_cast<double>(n);
    const double p = static_cast<double>(ok) / nn;
    const double centre = p + z2 / (2 * nn);
    const double spread = z * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn));
    const double scale = 1 + z2 / nn;
    return {round4(p), round4(std::max((centre - spread) / scale, 0.0)), round4(std::min((centre + spread) / scale, 1.0))};
}

// Settings that are missing, malformed or of another shape give an empty list, not an error.
std::vector<int> parse_rest_days(const std::optional<std::string>& settings) {
    std::vector<int> out;
    if (!settings) return out;
    boost::system::error_code ec;
    auto doc = bj::parse(*settings, ec);
    if (ec || !doc.is_object()) return out;
    const auto* reminder = doc.as_object().if_contains("review_reminder");
    if (!reminder || !reminder->is_object()) return out;
    const auto* rest = reminder->as_object().if_contains("rest_days");
    if (!rest || !rest->is_array()) return out;
    std::set<int> kept;
    for (const auto& v : rest->as_array()) {
        // Starts out of range, so strings, fractions and oversized numbers are skipped. The set
        // sorts and removes duplicates: [6, 0, 6, 9] becomes 0, 6.
        std::int64_t d = -1;
        if (v.is_int64()) d = v.get_int64();
        else if (v.is_uint64() && v.get_uint64() <= 6) d = static_cast<std::int64_t>(v.get_uint64());
        if (d >= 0 && d <= 6) kept.insert(static_cast<int>(d));
    }
    out.assign(kept.begin(), kept.end());
    return out;
}

// ---------------------------------------------------------------- groups


WordGroupOut word_group_out(WordGroupId group, const db::OptTime& created_at, std::vector<WordGroupItem>& items) {
    // Sorts the caller's vector itself; items with equal positions keep the order in which they
    // came.
    std::stable_sort(items.begin(), items.end(),
                     [](const WordGroupItem& a, const WordGroupItem& b) { return a.position < b.position; });
    WordGroupOut g{created_at, group.value, {}};
    g.items.reserve(items.size());
    for (const auto& it : items)
        g.items.push_back(
            {it.position, it.word_id, it.word, it.phonetic, it.definition, it.example, it.example_translation});
    return g;
}

}  // namespace pagelark::services::wordbook
