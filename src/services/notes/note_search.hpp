#pragma once
// The search language of the note list and the SQL conditions it turns into.
// User text only ever reaches the statement as bound parameters; every LIKE
// that carries it escapes its wildcards and names "\" as the escape character.
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql_text.hpp"
#include "core/py_json.hpp"
#include "db/pool.hpp"

namespace pagelark::services {

// SQL text and its bound values, grown clause by clause.
struct SqlBuilder {
    std::string sql;
    db::Params params;

    SqlBuilder& push(std::string_view text) {
        sql += text;
        return *this;
    }
    SqlBuilder& bind(db::Param value) {
        params.push_back(std::move(value));
        return *this;
    }
};

enum class SearchKey : std::size_t { Any, Title, Content, Tag, Category, Task, Date, Due };
inline constexpr std::size_t kSearchKeyCount = 8;

struct TermLists {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
};

struct SearchTerms {
    std::array<TermLists, kSearchKeyCount> keys;

    TermLists& operator[](SearchKey k) { return keys[static_cast<std::size_t>(k)]; }
    const TermLists& operator[](SearchKey k) const { return keys[static_cast<std::size_t>(k)]; }
    bool empty() const noexcept;
    bool has_tag_terms() const noexcept;
};

struct TagAlias {
    std::string alias;
    std::string canonical;
};

using Ymd = std::chrono::year_month_day;

struct DateRange {
    std::optional<Ymd> start;
    std::optional<Ymd> end;
};

SearchTerms parse_note_search(std::string_view text);

// Appends " AND [NOT ](clause)" for every term; `q` must already end inside
// a WHERE clause that holds at least one condition.
void push_note_search_filters(SqlBuilder& q, const SearchTerms& terms, const std::vector<TagAlias>& aliases);

// The six-way tag match for one tag text (no leading " AND ").
void push_tag_like_clause(SqlBuilder& q, std::string_view tag);

using db::escape_like_pattern;

std::optional<Ymd> parse_date_bound(std::string_view text, bool is_end);
// Present only when at least one side is.
std::optional<DateRange> parse_date_range(std::string_view text);

// The valid, trimmed {alias, canonical} entries of a tag_aliases array.
std::vector<TagAlias> read_tag_alias_rows(const PyValue& array);

// Follows the alias map from `tag` for at most 8 steps, stopping before a
// text already reached.
std::string resolve_tag_alias(const std::map<std::string, std::string, std::less<>>& aliases, std::string_view tag);

// Unicode lower case (full case mapping, as Python's str.lower).
std::string unicode_lower(std::string_view text);

}  // namespace pagelark::services
