// Uploaded backup packages: the reader and the rehearsal must end on any
// bytes with a package or a refusal, and a rehearsal's lists keep their caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

#include "core/clock.hpp"
#include "services/backup/restore_reader.hpp"
#include "services/backup/restore_rehearsal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pagelark;
    using namespace pagelark::services::backup;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto read = read_user_backup_package(bytes);
    if (auto* pkg = std::get_if<UserBackupPackage>(&read))
        if (pkg->notes.empty() && pkg->categories.empty()) std::abort();
    Clock clock;
    std::mt19937_64 rng(1);
    auto out = run_restore_rehearsal(bytes, "fuzz.zip", clock, &rng);
    if (auto* o = std::get_if<RehearsalOutcome>(&out)) {
        const auto& r = o->report;
        if (r.issues.size() > 20 || r.samples.notes.size() > 5 || r.samples.assets.size() > 5) std::abort();
        if (r.checks.zip_crc && (r.checks.zip_crc->bad_entries.size() > 20 || r.checks.zip_crc->unsafe_names.size() > 20)) std::abort();
        (void)rehearsal_report_value(r);
    }
    return 0;
}
