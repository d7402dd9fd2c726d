#pragma once
// Chapter text through a source: the page loop over a chapter's pages, the
// cool-downs of failing sources, page links and the cleaning of the text.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "services/bookstore/source_bodies.hpp"
#include "services/bookstore/rules.hpp"
#include "services/bookstore/search.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::bookstore {

std::string url_stem(std::string_view url);
std::string numbered_page_url(std::string_view chapter_url, std::int64_t n);
std::optional<std::int64_t> find_page_total(std::string_view text);
std::optional<std::int64_t> page_number_of_url(std::string_view url);
bool is_same_chapter_page(std::string_view chapter_url, std::string_view candidate);
std::string find_numbered_page_link(const RuleContent& page, std::string_view chapter_url,
                                    const std::set<std::string>& requested, RuleBudget& budget);

std::string apply_replace_rules(RuleEnv& env, std::string_view text, std::string_view rules);
// Script and style blocks removed (the rest kept when matching hits its
// limit), lines trimmed, empty lines dropped, paragraphs one blank line
// apart, at most 204,800 characters.
std::string finish_chapter_text(std::string_view text);

struct ChapterText {
    std::string text;
    bool complete = true;
};
// Ends within 120 s; over it the pages read so far come back incomplete.
// Once the profile's stop is set it ends at once, with the failure
// kStoppedText, and notes no failure against the source.
Task<SourceResult<ChapterText>> fetch_chapter_content(AppState& state, std::shared_ptr<SourceProfile> profile,
                                                      std::string chapter_url);

// One chapter of a batch: partial only for a chapter that was read.
struct ChapterResultOut {
    std::string url;
    bool ok = false;
    std::string content;
    std::optional<std::string> error;
    std::optional<bool> partial;
};
PAGELARK_RECORD(ChapterResultOut, url, ok, content, error, partial)
PAGELARK_OMIT_EMPTY(ChapterResultOut, partial)
struct ChaptersOut {
    std::vector<ChapterResultOut> contents;
};
PAGELARK_RECORD(ChaptersOut, contents)
struct ChapterOut {
    std::string content;
    bool done = true;
    bool partial = false;
};
PAGELARK_RECORD(ChapterOut, content, done, partial)

// `gone`: the request's client-gone event; the chapters' fetches and waits
// end once it is set.
// Up to 20 chapters, four at a time, within 100 s in all.
// Its chapters are fetched detached, holding the state.
Task<ChaptersOut> fetch_chapters(std::shared_ptr<AppState> state, CallerId caller, ChaptersIn in, const Event* gone);

Task<ChapterOut> fetch_chapter(AppState& state, CallerId caller, ChapterIn in, const Event* gone);

}  // namespace pagelark::services::bookstore
