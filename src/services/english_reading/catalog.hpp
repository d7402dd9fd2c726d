#pragma once
// The built-in reading catalogue: english_readings.json, korean_readings.json
// and japanese_readings.json of the data directory, held in one process-wide
// cache that reloads when a file's time or size changes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "core/semaphore.hpp"
#include "core/task.hpp"

namespace pagelark {
class Event;
class Runtime;
}

namespace pagelark::services::english_reading {

// Time and size are 0 for a file whose metadata cannot be read or that is
// dated before 1970.
struct CatalogFileStamp {
    unsigned __int128 mtime_ns = 0;
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const CatalogFileStamp&) const = default;
};

// The three files in catalogue order. Reads metadata only; never fails.
std::vector<CatalogFileStamp> reading_catalog_stamp(const std::filesystem::path& data_dir);

// Appends the elements of one file's JSON array to `items`, giving objects
// without "language" the file's code; the parser's complaint when the text
// is not a JSON array.
std::optional<std::string> append_catalog_items(std::string_view text, std::string_view code,
                                                boost::json::array& items);

class ReadingCatalog {
public:
    // The current items. The files are read on the blocking pool, one load
    // at a time; a file that is not a JSON array fails with an internal
    // error and leaves the cache as it was. A load that waits for another
    // ends with 503 after 2 min, or once `gone` is set (the client left).
    Task<std::shared_ptr<const boost::json::array>> load(Runtime& rt, std::filesystem::path data_dir,
                                                         const Event* gone);

private:
    Semaphore loading_{1};
    std::vector<CatalogFileStamp> stamp_;
    std::shared_ptr<const boost::json::array> items_ = std::make_shared<const boost::json::array>();
};

}  // namespace pagelark::services::english_reading
