#pragma once
// The words CSV: its writer and its reader (pure), the export as a streamed
// body and the import of an uploaded file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/record_fields.hpp"
#include "db/models.hpp"
#include "http/response.hpp"
#include "services/wordbook/extra_inputs.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::wordbook {

struct WordExportRow {
    std::string word;
    std::optional<std::string> phonetic, definition, example, example_translation;
    std::string source;
    std::optional<float> easiness;
    std::optional<std::int32_t> interval, repetitions;
    std::optional<std::string> due;
    std::optional<std::int32_t> lapses;
};
PAGELARK_RECORD(WordExportRow, word, phonetic, definition, example, example_translation, source, easiness, interval,
                repetitions, due, lapses)

void write_csv_field(std::string& out, std::string_view value);
std::string words_csv_header();
void write_words_csv_row(std::string& out, const WordExportRow& row, std::string_view today);
std::string write_words_csv(const std::vector<WordExportRow>& rows, std::string_view today);

// x rounded to n places from the exact value of the double, ties to even.
double round_float_py(double x, int n);
// Python's float() of a text: none when it is no number.
std::optional<double> parse_float_py(std::string_view text);
// "%Y-%m-%d" read leniently (one-digit month and day, a blank before a
// one-digit day); none when it is no calendar date.
std::optional<std::chrono::year_month_day> parse_ymd_date(std::string_view text);

struct WordsCsvRow {
    std::string word;
    std::string language;
    std::optional<std::string> phonetic, definition, example, example_translation;
};
struct WordsCsvExtras {
    std::optional<double> easiness;
    std::optional<std::int64_t> interval, repetitions, lapses;
    std::optional<std::string> source;
    std::optional<std::string> due;
};
struct WordsCsv {
    std::vector<WordsCsvRow> rows;
    std::vector<std::optional<WordsCsvExtras>> extras;
};
// Throws AppError Internal with the reader's message.
WordsCsv parse_words_csv(std::string_view bytes, std::string_view language);

// The export's body: rows read page by page in one snapshot, holding the
// state until the last page.
Task<std::shared_ptr<http::BodyStream>> open_words_csv_export(std::shared_ptr<Process> state, CallerId caller);

struct CsvImportResult {
    std::int64_t added = 0, skipped = 0;
};
PAGELARK_RECORD(CsvImportResult, added, skipped)
Task<CsvImportResult> import_words_csv_rows(Process& state, CallerId caller, const WordsCsv& csv,
                                            std::string_view language);
// The uploaded file's bytes parsed (on the blocking pool) and imported in the
// query's language ("en" without one).
Task<CsvImportResult> import_words_csv(Process& state, CallerId caller, LanguageQuery query, std::string file);

}  // namespace pagelark::services::wordbook
