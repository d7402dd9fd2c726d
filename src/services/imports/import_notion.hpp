#pragma once
// The CSV databases of a Notion export: one draft per row.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/imports/import_zip.hpp"

namespace pagelark::services::imports {

inline constexpr std::size_t kNotionRowDrafts = 3000;
// Cells of one row past this count are dropped.
inline constexpr std::size_t kCsvRowCells = 1000;

enum class CsvReaderState { RowStart, FieldStart, Unquoted, Quoted, QuoteInQuoted, AfterRowEnd };

struct CsvReader {
    CsvReaderState state = CsvReaderState::RowStart;
    std::string field;
    std::vector<std::string> row;
};

// One step: a byte of a line, or none for the end of the line. False: the
// text is not CSV this reader takes.
bool read_csv_char(std::optional<char> c, CsvReader& reader);

// Rows of a CSV text, each handed to on_row as it completes; on_row returns
// false to stop reading. False when the text cannot be read.
bool read_csv_rows(std::string_view text, const std::function<bool(std::vector<std::string>&)>& on_row);

// The drafts of one database file (name as stored, folders of the walk).
void import_notion_database(const ImportZip& zip, std::uint64_t index, std::string_view file_name,
                            const std::vector<std::string>& folders, const ImportLimits& limits,
                            std::uint64_t& inflated, bool& budget_spent, std::vector<ImportDraft>& drafts,
                            std::vector<std::string>& warnings);

// The drafts of CSV text (the reading and mapping of the database file).
void notion_database_drafts(std::string_view text, std::string_view file_name, const std::vector<std::string>& folders,
                            std::vector<ImportDraft>& drafts, std::vector<std::string>& warnings);

}  // namespace pagelark::services::imports
