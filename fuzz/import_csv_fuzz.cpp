// Notion database files: the CSV reader and the drafts made of its rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/imports/import_notion.hpp"

// The same bytes go to the row reader and then to the draft builder, so the limit on cells in a
// row and the limit on drafts are checked separately.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark::services::imports;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)read_csv_rows(input, [](std::vector<std::string>& row) {
        if (row.size() > kCsvRowCells) std::abort();
        return true;
    });
    std::vector<ImportDraft> drafts;
    std::vector<std::string> warnings;
    notion_database_drafts(input, "Tasks 0123456789abcdef0123456789abcdef.csv", {"Work"}, drafts, warnings);
    // Exactly kNotionRowDrafts drafts is still allowed.
    if (drafts.size() > kNotionRowDrafts) std::abort();
    return 0;
}
