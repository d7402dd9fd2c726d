/*
 * Checks how a stored copy of a user's word list or calendar is merged with a pushed one. Most
 * cases are rows of JSON text: a helper parses both sides, merges them and writes the result with
 * sorted keys, so whole documents are compared as strings. The two merges share the idea of
 * tombstones but differ on ties, on trimming and on the shape of the result. Separate tests cover
 * the cap on tombstones and the normal form of event times, on which the calendar's comparisons
 * rest.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "services/sync/user_data_merge.hpp"

namespace pagelark::services::sync {
namespace {

// The first text only labels a failure. The merged text must have its keys in alphabetical order
// and no spaces, since it is compared character by character.
struct Case {
    const char* name;
    const char* stored;
    const char* pushed;
    const char* merged;
};

std::string merged_words(const char* stored, const char* pushed) {
    return json::write_sorted(merge_word_list_data(boost::json::parse(stored), boost::json::parse(pushed)));
}
// The calendar comes back as a bare object with "v":2, whereas the word list is wrapped in
// "value".
std::string merged_calendar(const char* stored, const char* pushed) {
    return json::write_sorted(merge_calendar_events_data(boost::json::parse(stored), boost::json::parse(pushed)));
}

// The stored item is the base, and the push only fills gaps: an empty or null field takes the
// pushed value, a filled one stays, and unknown members such as "extra" are not copied. The
// exception is created_at, where the earliest of all copies wins.
TEST(UserDataMerge, WordList) {
    // A word is removed only by a tombstone strictly later than its created_at: 10:00:01 removes
    // an item of 10:00:00, an equal time does not, and a missing time counts as "", which is later
    // than nothing. Of two tombstones for one word the later time is kept. In seq, the float 12.0
    // and the string "9" are not valid counters, so three items with a pushed seq of 2 give 3.
    const Case cases[] = {
        {"stored with an empty push is rewritten",
         R"({"items":[{"word":"a","created_at":"1"}],"deleted":[{"word":"z","at":"5"}],"seq":0,"other":1})", "{}",
         R"({"value":{"deleted":[{"at":"5","word":"z"}],"items":[{"created_at":"1","word":"a"}],"seq":1}})"},
        {"bare and wrapped forms merge alike", R"({"items":[{"word":"a"}]})",
         R"({"value":{"items":[{"word":"b"}]},"items":[{"word":"ignored"}]})",
         R"({"value":{"deleted":[],"items":[{"word":"a"},{"word":"b"}],"seq":2}})"},
        {"an empty stored context is filled from the trimmed same word",
         R"({"items":[{"word":"apple","context":""}]})",
         R"({"items":[{"word":" apple ","context":"ctx","extra":1,"translation":null}]})",
         R"({"value":{"deleted":[],"items":[{"context":"ctx","word":"apple"}],"seq":1}})"},
        {"a stored translation stays", R"({"items":[{"word":"w","translation":"mine","note_id":3,"page":null}]})",
         R"({"items":[{"word":"w","translation":"theirs","note_id":4,"page":12,"note_title":7}]})",
         R"({"value":{"deleted":[],"items":[{"note_id":3,"note_title":7,"page":12,"translation":"mine","word":"w"}],"seq":1}})"},
        {"the earliest created_at wins", R"({"items":[{"word":"w","created_at":"2024-05-02T10:00:00"}]})",
         R"({"items":[{"word":"w","created_at":"2024-05-01T09:00:00"},{"word":"w","created_at":"2024-05-03T00:00:00"}]})",
         R"({"value":{"deleted":[],"items":[{"created_at":"2024-05-01T09:00:00","word":"w"}],"seq":1}})"},
        {"a tombstone at the item's time leaves it, a later one removes it, one without time removes nothing",
         R"({"items":[{"word":"same","created_at":"2024-05-01T10:00:00"},{"word":"later","created_at":"2024-05-01T10:00:00"},{"word":"untimed","created_at":"x"}]})",
         R"({"deleted":[{"word":"same","at":"2024-05-01T10:00:00"},{"word":" later","at":"2024-05-01T10:00:01"},{"word":"untimed"},{"word":"later","at":"2024-01-01"}]})",
         R"({"value":{"deleted":[{"at":"2024-05-01T10:00:00","word":"same"},{"at":"2024-05-01T10:00:01","word":"later"},{"at":"","word":"untimed"}],"items":[{"created_at":"2024-05-01T10:00:00","word":"same"},{"created_at":"x","word":"untimed"}],"seq":2}})"},
        {"seq is the greatest valid counter or the item count",
         R"({"seq":12.0,"items":[{"word":"a"},{"word":"b"},{"word":"c"}]})", R"({"seq":2})",
         R"({"value":{"deleted":[],"items":[{"word":"a"},{"word":"b"},{"word":"c"}],"seq":3}})"},
        {"a larger pushed seq counts", R"({"seq":"9"})", R"({"seq":15})",
         R"({"value":{"deleted":[],"items":[],"seq":15}})"},
        {"unusable elements are dropped", R"({"items":[1,{"word":5},{"word":"  "},{"nope":1}],"deleted":[{"word":""},"x"]})",
         R"({"items":"not a list"})", R"({"value":{"deleted":[],"items":[],"seq":0}})"},
        {"not objects at all", "[1,2]", "null", R"({"value":{"deleted":[],"items":[],"seq":0}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(merged_words(c.stored, c.pushed), c.merged) << c.name;
}

TEST(UserDataMerge, Calendar) {
    // Times are normalised before comparing, so "10:00:00.250" ties with "10:00:00" and the pushed
    // copy wins. The winner's overrides take precedence key by key: a:1 beats a:2, and b:3 is
    // added. If no text exdates exist on either side, the winner's member is left untouched, even
    // [3]. Unlike words, an event is removed by a tombstone of equal time, so one without a time
    // falls to one without a time. Ids are not trimmed: " gone" is separate from "gone".
    const Case cases[] = {
        {"equal times: the pushed copy wins", R"({"events":[{"id":"e","updatedAt":"2024-05-01T10:00:00","title":"s"}]})",
         R"({"events":[{"id":"e","updatedAt":"2024-05-01 10:00:00.250","title":"p"}]})",
         R"({"deleted":[],"events":[{"id":"e","title":"p","updatedAt":"2024-05-01T10:00:00"}],"v":2})"},
        {"a newer stored copy wins and gains the pushed overrides and exdates",
         R"({"events":[{"id":"e","updatedAt":"2024-05-02T00:00:00","title":"s","overrides":{"a":1},"exdates":["x"]}]})",
         R"({"events":[{"id":"e","updatedAt":"2024-05-01T00:00:00","title":"p","overrides":{"a":2,"b":3},"exdates":["x","y",5]}]})",
         R"({"deleted":[],"events":[{"exdates":["x","y"],"id":"e","overrides":{"a":1,"b":3},"title":"s","updatedAt":"2024-05-02T00:00:00"}],"v":2})"},
        {"empty unions keep the winner's members",
         R"({"events":[{"id":"e","updatedAt":"1","overrides":{},"exdates":[3]}]})",
         R"({"events":[{"id":"e","updatedAt":"0","overrides":"x"}]})",
         R"({"deleted":[],"events":[{"exdates":[3],"id":"e","overrides":{},"updatedAt":"1"}],"v":2})"},
        {"a zoned time is compared as +08:00 wall time",
         R"({"events":[{"id":"e","updatedAt":"2024-05-01T10:00:00","title":"s"}]})",
         R"({"events":[{"id":"e","updatedAt":" 2024-05-01T02:00:00Z ","title":"p"}]})",
         R"({"deleted":[],"events":[{"id":"e","title":"p","updatedAt":"2024-05-01T10:00:00"}],"v":2})"},
        {"a tombstone at the event's time removes it, a later edit survives, no time is removed by any",
         R"({"events":[{"id":"gone","updatedAt":"2024-05-01T10:00:00"},{"id":"kept","updatedAt":"2024-05-01T10:00:01"},{"id":"bare"}]})",
         R"({"deleted":[{"id":"gone","at":"2024-05-01 10:00:00"},{"id":"kept","at":"2024-05-01T10:00:00"},{"id":"bare"},{"id":" gone","at":"z"}]})",
         R"({"deleted":[{"at":"2024-05-01T10:00:00","id":"gone"},{"at":"2024-05-01T10:00:00","id":"kept"},{"at":"","id":"bare"},{"at":"z","id":" gone"}],"events":[{"id":"kept","updatedAt":"2024-05-01T10:00:01"}],"v":2})"},
        {"events without a text id are dropped", R"({"events":[{"title":"no id"},{"id":""},{"id":5},"x"]})",
         R"({"value":{"events":[{"id":"ok","updatedAt":5}]},"v":1,"updatedAt":"x"})",
         R"({"deleted":[],"events":[{"id":"ok","updatedAt":""}],"v":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(merged_calendar(c.stored, c.pushed), c.merged) << c.name;
}

TEST(UserDataMerge, TombstonesAreCappedAtTheNewest500) {
    // 500 checks that a list exactly at the cap loses nothing; 600 checks the cut.
    for (int total : {500, 600}) {
        boost::json::array words, ids;
        for (int i = 0; i < total; ++i) {
            char at[32];
            // Zero padding makes text order equal time order: i = 599 gives 00:09:59, the newest.
            std::snprintf(at, sizeof at, "2024-01-01T00:%02d:%02d", i / 60, i % 60);
            words.push_back(boost::json::object{{"word", "w" + std::to_string(i)}, {"at", at}});
            ids.push_back(boost::json::object{{"id", "e" + std::to_string(i)}, {"at", at}});
        }
        // The words arrive as stored data and the event ids as pushed data, so the cap is
        // exercised from both sides.
        auto w = merge_word_list_data(boost::json::object{{"deleted", words}}, boost::json::object{});
        auto c = merge_calendar_events_data(boost::json::object{}, boost::json::object{{"deleted", ids}});
        const auto& wd = w.at("value").at("deleted").as_array();
        const auto& cd = c.at("deleted").as_array();
        ASSERT_EQ(wd.size(), 500u);
        ASSERT_EQ(cd.size(), 500u);
        // Over the cap the list comes out newest first, and 600 - 500 = 100 leaves w100 as the
        // oldest kept. Lists under the cap keep their first-seen order, as the tables above show.
        if (total == 600) {
            EXPECT_EQ(wd.front().at("word").as_string(), "w599");
            EXPECT_EQ(wd.back().at("word").as_string(), "w100");
            EXPECT_EQ(cd.back().at("id").as_string(), "e100");
        }
    }
}

TEST(UserDataMerge, EventTimeText) {
    // Fractions of a second are cut, and a zoned time is shifted to +08:00 wall time and loses its
    // zone: 02:00 UTC becomes 10:00. Text that is no date is only trimmed, and a value that is not
    // a string gives "".
    struct {
        const char* json;
        const char* text;
    } cases[] = {
        {R"("2024-05-01 10:00:00.999")", "2024-05-01T10:00:00"},
        {R"("2024-05-01T02:00:00+00:00")", "2024-05-01T10:00:00"},
        {R"("  someday ")", "someday"},
        {R"("   ")", ""},
        {"12", ""},
        {"null", ""},
    };
    for (const auto& c : cases) {
        auto v = boost::json::parse(c.json);
        EXPECT_EQ(normalize_event_time(&v), c.text) << c.json;
    }
    // A null pointer is accepted too and reads like a JSON null.
    EXPECT_EQ(normalize_event_time(nullptr), "");
}

}  // namespace
}  // namespace pagelark::services::sync
