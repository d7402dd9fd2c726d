/*
 * Feeds raw query strings to read_query for one sample record and checks both outcomes, the exact
 * refusal text and the decoded values. refusal() turns a thrown QueryStringError into plain text,
 * so that accepted and refused input can be compared in one table.
 */
#include <gtest/gtest.h>

#include "core/query.hpp"

namespace pagelark {
namespace {

// day is the required field, being the one member that is not an optional; a missing optional just
// stays empty.
struct SampleQuery {
    std::string day;
    std::optional<std::int64_t> limit;
    std::optional<std::int32_t> page;
    std::optional<bool> flag;
    std::optional<std::string> q;
};
PAGELARK_RECORD(SampleQuery, day, limit, page, flag, q)

// The refusal text, or "" when the query was read.
std::string refusal(std::string_view raw) {
    try {
        read_query<SampleQuery>(raw);
        return "";
    } catch (const QueryStringError& e) {
        return e.what();
    }
}

TEST(QueryRecord, Refusals) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "missing field `day`"},
        {"limit=5&other=1", "missing field `day`"},
        {"day=a&day=b", "duplicate field `day`"},
        {"d%61y=a&day=b", "duplicate field `day`"},
        {"day=a&limit=", "cannot parse integer from empty string"},
        {"day=a&limit=1x", "invalid digit found in string"},
        {"day=a&limit=-", "invalid digit found in string"},
        {"day=a&limit=+-1", "invalid digit found in string"},
        {"day=a&limit=9223372036854775808", "number too large to fit in target type"},
        {"day=a&limit=-9223372036854775809", "number too small to fit in target type"},
        {"day=a&page=2147483648", "number too large to fit in target type"},
        {"day=a&flag=1", "provided string was not `true` or `false`"},
        // The first fault in query order answers; missing keys come last.
        {"limit=x&day=a&day=b", "invalid digit found in string"},
        {"page=1&page=2&limit=z", "duplicate field `page`"},
    };
    for (const auto& [raw, what] : cases)
        EXPECT_EQ(refusal(raw), what) << raw;
}

TEST(QueryRecord, Values) {
    // Keys outside the record may repeat, and the empty piece in && is skipped. Decoding comes
    // before conversion: %2B7 becomes +7 and reads as 7, while the spaces from + stay in day.
    auto q = read_query<SampleQuery>("x=1&&day=+2024-05-01+&limit=-12&page=%2B7&flag=true&q=50%25_&unknown=&unknown=");
    EXPECT_EQ(q.day, " 2024-05-01 ");
    EXPECT_EQ(q.limit, -12);
    EXPECT_EQ(q.page, 7);
    EXPECT_EQ(q.flag, true);
    EXPECT_EQ(q.q, "50%_");
    // A key with an empty value counts as given: day is satisfied and q holds "", not nullopt.
    auto empty = read_query<SampleQuery>("day=&q=");
    EXPECT_EQ(empty.day, "");
    EXPECT_EQ(empty.q, "");
    EXPECT_FALSE(empty.limit);
}

}  // namespace
}  // namespace pagelark
