#pragma once
// The zip archive of an upload as the import readers walk it: entry names
// as stored (and as paths, GBK names decoded), entries read whole within
// the upload's caps.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/imports/import_readers.hpp"

struct zip;

namespace pagelark::services::imports {

struct ImportZipCloser {
    void operator()(zip* z) const;
};

struct ImportZipEntry {
    std::string sort_name, path_name;
    std::uint64_t index = 0;
};

struct ImportZip {
    std::unique_ptr<zip, ImportZipCloser> archive;
    std::vector<ImportZipEntry> entries;
};

// Entries past this count are not looked at.
inline constexpr std::size_t kMaxZipEntries = 100'000;

std::optional<ImportZip> open_import_zip(std::string_view data);

// The whole entry, read to its end (so the CRC is checked), or none: it
// cannot be opened, is encrypted, compressed otherwise than stored or
// deflated, damaged, or inflates past its cap or the upload's budget (then
// budget_spent is set).
std::optional<std::string> read_zip_entry_by_index(const ImportZip& z, std::uint64_t index, const ImportLimits& limits,
                                                   std::uint64_t& inflated, bool& budget_spent);

}  // namespace pagelark::services::imports
