// The note search language: any text parses, and the SQL it turns into binds
// one value per placeholder (user text never becomes SQL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/notes/note_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark::services;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto terms = parse_note_search(text);
    std::vector<TagAlias> aliases{{"js", "javascript"}, {"笔记", "notes"}};
    SqlBuilder q;
    push_note_search_filters(q, terms, aliases);
    std::size_t marks = 0;
    for (char c : q.sql) marks += c == '?';
    if (marks != q.params.size()) std::abort();
    (void)parse_date_range(text);
    (void)parse_date_bound(text, true);
    (void)unicode_lower(text);
    return 0;
}
