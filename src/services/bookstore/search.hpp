#pragma once
// Searching one book source, and what a failure of a source means for its
// row: health state, message, streak and the automatic switch-off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/validation.hpp"
#include "db/models.hpp"
#include "db/row.hpp"
#include "services/bookstore/rules.hpp"
#include "services/bookstore/source.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

// A book as read and as answered: the nine members in their fixed order.
struct SearchBook {
    std::string name, author, kind, intro, cover, book_url, latest_chapter, word_count, update_time;
};
PAGELARK_RECORD(SearchBook, name, author, kind, intro, cover, book_url, latest_chapter, word_count, update_time)
// The answer form; intro cut to 300 characters.
SearchBook search_book_json(const SearchBook& book);
std::vector<SearchBook> search_books_json(const std::vector<SearchBook>& books);

struct SourceFailure {
    enum class Kind { Blocked, Failed, NeedsScript, RuleFailed };
    Kind kind = Kind::Failed;
    std::optional<std::string> text;
};

template <class T>
using SourceResult = std::variant<T, SourceFailure>;

// A rule error as the failure of its source call: NeedsScript stays so, any
// other is RuleFailed.
SourceFailure rule_failure(const RuleError& error);
// The profile's rule object `section` ("ruleSearch", "ruleToc", ...); none
// unless it is an object.
const PyValue* rule_section(const SourceProfile& profile, std::string_view section);
// The member `key` of a rule object; "" without the object or when the
// member is not a string.
std::string rule_member_text(const PyValue* rules, std::string_view key);

// One entry of a result or explore page read with a rule object; a
// NeedsScript error ends the entry.
RuleResult<SearchBook> extract_book_item(RuleEnv& env, const SourceProfile& profile, RuleVars& vars,
                                         const PyValue* rules, const RuleContent& item,
                                         std::optional<std::string_view> base_url);

// The books of one results page (parse, list rule, at most 100 entries),
// run as one job on the blocking pool inside the page's budget; a breach of
// the budget is a RuleFailed.
SourceResult<std::vector<SearchBook>> read_search_page(const SourceProfile& profile, std::string_view page,
                                                       std::string_view request_url);

Task<SourceResult<std::vector<SearchBook>>> search_one_source(AppState& state, std::shared_ptr<SourceProfile> profile,
                                                              std::string keyword);

struct FailureClass {
    std::string health;
    std::string message;
};
FailureClass classify_source_failure(const SourceFailure& failure);

using BookSourceRow = db::BookSourceRow;

// "SELECT <the row's columns> FROM book_sources WHERE " followed by `where`.
std::string book_source_select(std::string_view where);

// Applies the failure to the row as it is in the database now (locked), so
// a switch-off the user made meanwhile is kept (an immediate switch-off
// reason then only records the message). True when this call switched an
// enabled source off.
Task<bool> record_source_failure(Process& state, const BookSourceRow& row, std::string_view health,
                                 std::string_view message, std::optional<std::string_view> disable_reason);

Task<std::vector<BookSourceRow>> load_searchable_sources(Process& state, CallerId caller,
                                                         const std::vector<std::int64_t>& ids, std::int64_t limit,
                                                         bool health_order);

}  // namespace pagelark::services::bookstore
