#include "services/plugins/plugin_registry.hpp"

#include <boost/json/parse.hpp>

#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "services/plugins/plugin_settings.hpp"
#include "state.hpp"

namespace pagelark::services::plugins {
namespace {

namespace bj = boost::json;

bj::array objects_with_id(const bj::object& root, std::string_view key) {
    bj::array out;
    auto it = root.find(key);
    if (it == root.end() || !it->value().is_array()) return out;
    for (const auto& e : it->value().get_array())
        if (e.is_object() && e.get_object().contains("id")) out.push_back(e);
    return out;
}

}  // namespace

PluginRegistry parse_plugin_registry(std::string_view text) {
    PluginRegistry reg;
    if (!utf8::is_valid(text)) return reg;
    bj::error_code ec;
    auto root = bj::parse(text, ec);
    if (ec || !root.is_object()) return reg;
    const auto& o = root.get_object();
    reg.entries = objects_with_id(o, "plugins");
    reg.categories = objects_with_id(o, "categories");
    if (auto it = o.find("schedule"); it != o.end() && it->value().is_object()) reg.schedule = it->value().get_object();
    return reg;
}

std::shared_ptr<const PluginRegistry> PluginCaches::registry(const std::filesystem::path& dir) {
    auto file = dir / "registry.json";
    std::error_code ec;
    std::optional<std::filesystem::file_time_type> stamp;
    if (auto t = std::filesystem::last_write_time(file, ec); !ec) stamp = t;
    {
        std::lock_guard lock(mu_);
        if (registry_ && dir_ == dir && stamp_ == stamp) return registry_;
    }
    std::string text = read_whole_file(file).value_or("");
    auto fresh = std::make_shared<const PluginRegistry>(parse_plugin_registry(text));
    std::lock_guard lock(mu_);
    dir_ = dir;
    stamp_ = stamp;
    registry_ = fresh;
    return fresh;
}

std::optional<std::string> PluginCaches::digest_for(const DigestKey& key) const {
    auto hit = digests_.get(key.path);
    if (!hit || !(hit->first == key)) return std::nullopt;
    return hit->second;
}

void PluginCaches::store_digest(const DigestKey& key, std::string digest) {
    digests_.insert(key.path, {key, std::move(digest)});
}

bool valid_plugin_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Task<std::shared_ptr<const PluginRegistry>> load_plugin_registry(AppState& state) {
    auto* caches = state.plugin_caches.get();
    const auto& dir = state.config.plugins->plugin_dist_dir;
    auto job = [caches, &dir] { return caches->registry(dir); };
    co_return co_await state.runtime.blocking(job);
}

Task<std::optional<boost::json::object>> find_plugin_entry(AppState& state, std::string_view id) {
    auto reg = co_await load_plugin_registry(state);
    for (const auto& e : reg->entries) {
        const auto& o = e.get_object();
        auto it = o.find("id");
        if (it != o.end() && it->value().is_string() && it->value().get_string() == id) co_return o;
    }
    co_return std::nullopt;
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

std::optional<std::string> string_member(const boost::json::object& o, std::string_view key) {
    const auto* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<std::int64_t> int_member(const boost::json::object& o, std::string_view key) {
    const auto* v = member(o, key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    return std::nullopt;  // doubles, and unsigned values beyond the signed range
}

bool kind_is_download(const boost::json::object& entry) { return string_member(entry, "kind") == "download"; }

std::string version_text(const boost::json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    return json::write_sorted(v);
}

std::string entry_version(const boost::json::object& entry) {
    const auto* v = member(entry, "version");
    return v ? version_text(*v) : std::string("0.0.0");
}

}  // namespace pagelark::services::plugins
