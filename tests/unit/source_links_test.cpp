/*
 * Checks when a followed link counts as moved to a new address and how a final HTTP status is
 * judged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/categories/source_links.hpp"

namespace pagelark::services {
namespace {

TEST(SourceLinks, MovedOnlyWhenHostPathOrQueryDiffer) {
    struct Case {
        std::string source, final_url;
        std::optional<std::string> moved;
    } cases[] = {
        {"http://a.example/p", "http://a.example/p", std::nullopt},
        {"http://a.example/p", "", std::nullopt},
        {"http://a.example/p", "https://A.example:8443/p/#top", std::nullopt},
        {"http://a.example/p;v=1", "http://u@a.example/p;v=2", std::nullopt},
        {"http://a.example/p", "http://b.example/p#frag", "http://b.example/p"},
        {"http://a.example/p", "http://a.example/p?x=1", "http://a.example/p?x=1"},
        {"http://a.example/p", "http://a.example/q", "http://a.example/q"},
        {"http://a.example/p", "http://b.example/" + std::string(800, 'x'),
         "http://b.example/" + std::string(768 - 17, 'x')},
        {"http://[::1/p", "http://b.example/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_moved_source_url(c.source, c.final_url), c.moved) << c.final_url;
}

// 408 and 429 count as unreachable like the 5xx codes, and 401 and 403 as restricted; the other
// 4xx codes tested are dead.
TEST(SourceLinks, VerdictOfTheFinalStatus) {
    struct Case {
        int status;
        std::string_view verdict;
    } cases[] = {{0, "unreachable"},   {200, "ok"},          {204, "ok"},          {304, "ok"},
                 {399, "ok"},          {400, "dead"},        {404, "dead"},        {410, "dead"},
                 {401, "restricted"},  {403, "restricted"},  {408, "unreachable"}, {429, "unreachable"},
                 {499, "dead"},        {500, "unreachable"}, {503, "unreachable"}, {100, "ok"}};
    for (const auto& c : cases) EXPECT_EQ(source_verdict_for_status(c.status), c.verdict) << c.status;
}

}  // namespace
}  // namespace pagelark::services
