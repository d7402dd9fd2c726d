/*
 * Loads the three catalogue files into one shared array and reuses it while their stamps stay the
 * same. Each load takes the stamps first, then waits for its turn, and reads the files only if the
 * stamps differ from the cached ones. Callers get a shared pointer to a constant array, so a
 * reload never changes what an earlier caller holds.
 */
#include "services/english_reading/catalog.hpp"

#include <chrono>
#include <variant>

#include <boost/json/parse.hpp>

#include "core/file_read.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/request_waits.hpp"
#include "services/wordbook/data_dir.hpp"

namespace pagelark::services::english_reading {
namespace {

namespace bj = boost::json;

struct CatalogFile {
    std::string_view code;
    std::string_view name;
};

// The order here is the order of the items in the catalogue.
constexpr CatalogFile kCatalogFiles[] = {
    {"en", "english_readings.json"},
    {"ko", "korean_readings.json"},
    {"ja", "japanese_readings.json"},
};

// The new items, or the internal error of the first file that is not a
// JSON array.
std::variant<bj::array, AppError> read_catalog_files(const std::filesystem::path& data_dir) {
    bj::array items;
    for (const auto& file : kCatalogFiles) {
        auto text = read_whole_file(data_dir / file.name);
        // A file that cannot be read or is not UTF-8 is skipped, and the others still load; only
        // bad JSON stops the whole load.
        if (!text || !utf8::is_valid(*text)) continue;
        if (auto problem = append_catalog_items(*text, file.code, items))
            return internal_error("内置短篇目录 " + std::string(file.name) + " 不是合法的 JSON: " + *problem);
    }
    return items;
}

}  // namespace

std::vector<CatalogFileStamp> reading_catalog_stamp(const std::filesystem::path& data_dir) {
    std::vector<CatalogFileStamp> out;
    for (const auto& file : kCatalogFiles) {
        auto stamp = wordbook::path_stamp(data_dir / file.name);
        out.push_back(CatalogFileStamp{stamp.mtime_ns, std::string(file.name), stamp.size});
    }
    return out;
}

std::optional<std::string> append_catalog_items(std::string_view text, std::string_view code, bj::array& items) {
    bj::parse_options opts;
    // Raises the parser's default nesting limit of 32.
    opts.max_depth = 128;
    std::error_code ec;
    bj::value doc = bj::parse(text, ec, {}, opts);
    if (ec) return ec.message();
    if (!doc.is_array()) return std::string("expected a JSON array");
    for (auto& element : doc.get_array()) {
        // With code "ko", {"title":"a"} gains "language":"ko", while an object that names its
        // language keeps it. Elements that are not objects are appended unchanged.
        if (auto* o = element.if_object(); o && !o->contains("language")) (*o)["language"] = code;
        items.push_back(std::move(element));
    }
    return std::nullopt;
}

Task<std::shared_ptr<const bj::array>> ReadingCatalog::load(Runtime& rt, std::filesystem::path data_dir,
                                                           const Event* gone) {
    auto stat_job = [&data_dir] { return reading_catalog_stamp(data_dir); };
    auto stamp = co_await rt.blocking(stat_job);
    auto guard = co_await loading_.acquire_for(rt, std::chrono::minutes(2), 1, gone);
    if (!guard) refuse_wait(gone, "the reading catalogue's load", "阅读目录加载繁忙，请稍后重试", 10);
    // Compared after the wait, so a caller that queued behind a load of the same files finds them
    // cached. The first load always reads, as the empty stamp_ cannot equal three entries.
    if (stamp != stamp_) {
        auto read_job = [&data_dir] { return read_catalog_files(data_dir); };
        auto loaded = co_await rt.blocking(read_job);
        if (auto* error = std::get_if<AppError>(&loaded)) throw *error;
        items_ = std::make_shared<const bj::array>(std::move(std::get<bj::array>(loaded)));
        // Set only after success, so a failed load is tried again by the next call. The stamp
        // predates the read: a file changed in between gets a new stamp and is reloaded next time.
        stamp_ = std::move(stamp);
    }
    co_return items_;
}

}  // namespace pagelark::services::english_reading
