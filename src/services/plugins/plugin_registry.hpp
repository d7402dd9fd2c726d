#pragma once
// The plug-in registry: registry.json of the plug-in folder, parsed once per
// change of its last-write time, and the lookups every plug-in route makes.
// Registry entries stay generic JSON; readers take members where they need
// them and fall back to defaults.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/sharded_map.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::plugins {

struct PluginRegistry {
    boost::json::array entries;     // objects with an "id" member
    boost::json::array categories;  // objects with an "id" member
    std::optional<boost::json::object> schedule;
};

// Parses the registry text; the empty registry for anything unusable.
PluginRegistry parse_plugin_registry(std::string_view text);

// Process-wide caches of the plug-in and client-download routes.
class PluginCaches {
public:
    // Blocking (file metadata, and the file when it changed).
    std::shared_ptr<const PluginRegistry> registry(const std::filesystem::path& dir);

    // Installer digests by path, size and full-precision modification time.
    struct DigestKey {
        std::string path;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const DigestKey&) const = default;
    };
    std::optional<std::string> digest_for(const DigestKey& key) const;
    void store_digest(const DigestKey& key, std::string digest);

private:
    std::mutex mu_;
    std::optional<std::filesystem::path> dir_;
    std::optional<std::filesystem::file_time_type> stamp_;
    std::shared_ptr<const PluginRegistry> registry_;

    // One entry per path: a rebuilt installer replaces its old digest.
    ShardedMap<std::string, std::pair<DigestKey, std::string>> digests_;
};

// 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_plugin_id(std::string_view id) noexcept;

// The registry of the configured plug-in folder (read on the blocking pool).
Task<std::shared_ptr<const PluginRegistry>> load_plugin_registry(AppState& state);
// The first entry whose "id" is this exact string.
Task<std::optional<boost::json::object>> find_plugin_entry(AppState& state, std::string_view id);

// Member readers with the registry's defaults.
const boost::json::value* member(const boost::json::object& o, std::string_view key);
std::optional<std::string> string_member(const boost::json::object& o, std::string_view key);
// A JSON integer that fits 64 bits (no fraction, no exponent form).
std::optional<std::int64_t> int_member(const boost::json::object& o, std::string_view key);
bool kind_is_download(const boost::json::object& entry);
// A string's own characters, any other value as compact JSON text.
std::string version_text(const boost::json::value& v);
// "version", or "0.0.0" without one.
std::string entry_version(const boost::json::object& entry);

}  // namespace pagelark::services::plugins
