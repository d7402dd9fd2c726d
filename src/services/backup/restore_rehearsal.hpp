#pragma once
// A dry run of a package: every entry's CRC, the manifest, every note file
// and data section a restore would read, the e-book digests, a few notes
// and images drawn at random, the manifest's counts against what was found,
// and one verdict ("ok", "warn", "corrupt", "invalid"). Touches neither the
// database nor any file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/record.hpp"
#include "services/backup/restore_reader.hpp"

namespace pagelark {
class Clock;
}

namespace pagelark::services::backup {

// The report's parts, written in declared order.
struct RehearsalSectionCheck {
    std::string key;  // the member it is written under, not written itself
    std::string file;
    bool ok = false;
    std::int64_t items = 0;
};
PAGELARK_RECORD(RehearsalSectionCheck, file, ok, items)

// The data sections' checks, one member per section key.
struct RehearsalSectionChecks {
    std::vector<RehearsalSectionCheck> items;
};
PyValue to_py(const RehearsalSectionChecks& checks);

// What the package held by kind ("notes", "trashed", ...), in the order counted.
struct RehearsalCounts {
    std::vector<std::pair<std::string, std::int64_t>> items;
};
PyValue to_py(const RehearsalCounts& counts);

struct RehearsalZipCheck {
    bool ok = true;
    std::int64_t entries = 0;
    std::vector<std::string> bad_entries;
    std::vector<std::string> unsafe_names;
    std::int64_t extracted = 0;
};
PAGELARK_RECORD(RehearsalZipCheck, ok, entries, bad_entries, unsafe_names, extracted)

struct RehearsalNotesCheck {
    std::int64_t total = 0;
    std::int64_t parsed = 0;
    std::vector<std::string> failed;
};
PAGELARK_RECORD(RehearsalNotesCheck, total, parsed, failed)

struct RehearsalAssetsCheck {
    std::int64_t total = 0;
};
PAGELARK_RECORD(RehearsalAssetsCheck, total)

struct RehearsalEbooksCheck {
    std::int64_t total = 0;
    std::vector<std::string> bad;
};
PAGELARK_RECORD(RehearsalEbooksCheck, total, bad)

struct RehearsalSettingsCheck {
    bool ok = false;
};
PAGELARK_RECORD(RehearsalSettingsCheck, ok)

// Checks, each only when it ran.
struct RehearsalChecks {
    std::optional<RehearsalZipCheck> zip_crc;
    std::optional<RehearsalNotesCheck> notes;
    std::optional<RehearsalAssetsCheck> assets;
    std::optional<RehearsalEbooksCheck> ebooks;
    std::optional<RehearsalSectionChecks> data_assets;
    std::optional<RehearsalSettingsCheck> settings;
};
PAGELARK_RECORD(RehearsalChecks, zip_crc, notes, assets, ebooks, data_assets, settings)
PAGELARK_OMIT_EMPTY(RehearsalChecks, zip_crc, notes, assets, ebooks, data_assets, settings)

struct RehearsalNoteSample {
    std::string file;
    std::optional<std::string> title;
    std::int64_t chars = 0;
    bool ok = false;
    std::optional<std::string> error;
};
PAGELARK_RECORD(RehearsalNoteSample, file, title, chars, ok, error)
PAGELARK_OMIT_EMPTY(RehearsalNoteSample, error)

struct RehearsalAssetSample {
    std::string file;
    bool ok = false;
    std::optional<std::string> type;
};
PAGELARK_RECORD(RehearsalAssetSample, file, ok, type)

struct RehearsalSamples {
    std::vector<RehearsalNoteSample> notes;
    std::vector<RehearsalAssetSample> assets;
};
PAGELARK_RECORD(RehearsalSamples, notes, assets)

struct RehearsalDiffEntry {
    std::string key;
    PyValue claimed;
    std::optional<std::int64_t> actual;
    std::string status;
};
PAGELARK_RECORD(RehearsalDiffEntry, key, claimed, actual, status)

// The manifest's members (counts, exported_at, kind) are as the package gave them.
struct RehearsalReport {
    std::string filename;
    std::uint64_t size = 0;
    std::string created_at;
    std::string verdict = "ok";
    std::string summary;
    std::vector<std::string> issues;
    RehearsalCounts counts;
    PyValue manifest_counts;
    PyValue exported_at;
    PyValue kind;
    RehearsalChecks checks;
    RehearsalSamples samples;
    std::optional<std::vector<RehearsalDiffEntry>> manifest_diff;
};
PAGELARK_RECORD(RehearsalReport, filename, size, created_at, verdict, summary, issues, counts, manifest_counts,
                exported_at, kind, checks, samples, manifest_diff)
PAGELARK_OMIT_EMPTY(RehearsalReport, manifest_diff)

// The report as its JSON object, members in record order.
PyValue rehearsal_report_value(const RehearsalReport& report);

struct RehearsalOutcome {
    RehearsalReport report;
    // Given once the run reached its verdict: the parts a preview reads.
    std::optional<UserBackupPackage> view;
};

// Blocking. The only errors are the refusals of a package too large
// ("备份包过大") or of too many members (kRefuseTooManyEntries). `rng` draws
// the samples (a per-thread generator when null).
std::variant<RehearsalOutcome, std::string> run_restore_rehearsal(std::string_view bytes, std::string_view filename,
                                                                  const Clock& clock, std::mt19937_64* rng = nullptr);

// A stored report's line in the list: its members as stored (null when absent).
struct RehearsalReportSummary {
    std::optional<PyValue> created_at, filename;
    std::string report_id;
    std::optional<PyValue> size, summary, verdict;
};
PAGELARK_RECORD(RehearsalReportSummary, created_at, filename, report_id, size, summary, verdict)

// Reads paths from `it` until one parses as JSON; none when they run out.
// Unreadable and non-JSON files are passed over.
std::optional<RehearsalReportSummary> next_rehearsal_report_summary(
    std::vector<std::filesystem::path>::const_iterator& it, std::vector<std::filesystem::path>::const_iterator end);

// "image type" of the first bytes of an asset: jpg, png, gif, webp or none.
std::optional<std::string> sniff_image_type(std::string_view head);
// Unsafe names: empty, leading "/", "\" or ":", over 260 characters, or an
// empty, "." or ".." part.
bool is_unsafe_member_name(std::string_view name);

}  // namespace pagelark::services::backup
