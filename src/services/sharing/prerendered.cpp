/*
 * Filters a submitted map of rendered diagrams down to text for storage, and cleans that text
 * again on reading. The writing side walks the keys in order, puts clean_svg behind the cheaper
 * checks and serialises what is left. The reading side parses the stored text and reruns
 * clean_svg, so a picture is held to the rules in force when it is shown.
 */
#include "services/sharing/prerendered.hpp"

#include <boost/json.hpp>

#include <map>

#include "core/json.hpp"
#include "core/record_fields.hpp"
#include "core/record_json.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "services/sharing/svg_clean.hpp"

namespace pagelark::services::sharing {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxTotalBytes = 2'000'000;
constexpr std::size_t kMaxSvgChars = 500'000;

// One kept picture of a diagram block.
struct PrerenderedEntry {
    std::string lang, svg;
};
PAGELARK_RECORD(PrerenderedEntry, lang, svg)

const Regex& prerender_key_re() {
    static const Regex r(R"(^[0-9a-z]{1,80}$)");
    return r;
}
const Regex& svg_script_re() {
    static const Regex r(R"((?i)<script|javascript:|on(?:load|error|click|mouseover)\s*=)");
    return r;
}

}  // namespace

std::optional<std::string> normalize_prerendered(const std::optional<PyValue>& value) {
    if (!value) return std::nullopt;
    const auto* members = value->if_obj();
    if (!members || members->empty()) return std::nullopt;
    // Ascending byte order of keys; a key given twice keeps its last value.
    std::map<std::string_view, const PyValue*> sorted;
    // The map borrows: its keys and pointers refer into `value`, which must stay unchanged until
    // the loop below ends.
    for (const auto& [k, v] : *members) sorted[k] = &v;
    bj::object out;
    std::size_t total = 0;
    for (const auto& [key, entry] : sorted) {
        // Counts accepted entries, so rejected ones use up no room.
        if (out.size() >= kMaxEntries) break;
        if (!prerender_key_re().matches(key)) continue;
        const auto* lang = entry->find("lang");
        const auto* svg = entry->find("svg");
        if (!entry->is_obj() || !lang || !lang->is_str() || !svg || !svg->is_str()) continue;
        if (lang->as_str() != "gantt" && lang->as_str() != "flowchart") continue;
        auto trimmed = utf8::trim(svg->as_str());
        if (trimmed.size() < 4 || !trimmed.starts_with("<svg")) continue;
        if (svg_script_re().matches(trimmed)) continue;
        if (utf8::char_count(trimmed) > kMaxSvgChars) continue;
        auto cleaned = clean_svg(trimmed);
        if (!cleaned) continue;
        total += cleaned->size();
        // The entry that crosses the limit is dropped and ends the walk, even if a later one would
        // fit: cleaned sizes of 1,200,000 and 900,000 bytes keep only the first.
        if (total > kMaxTotalBytes) break;
        out[key] = to_json(PrerenderedEntry{std::string(lang->as_str()), std::move(*cleaned)});
    }
    if (out.empty()) return std::nullopt;
    return json::write_sorted(out);
}

bj::value stored_prerendered_for_view(const std::optional<std::string>& stored) {
    if (!stored) return nullptr;
    boost::system::error_code ec;
    bj::value v = bj::parse(*stored, ec);
    if (ec || !v.is_object() || v.as_object().empty()) return nullptr;
    bj::object out;
    for (auto& [key, entry] : v.as_object()) {
        if (!entry.is_object()) continue;
        auto* svg = entry.as_object().if_contains("svg");
        if (!svg || !svg->is_string()) continue;
        auto cleaned = clean_svg(std::string_view(svg->as_string()));
        if (!cleaned) continue;
        // Only the SVG is replaced; the other members of the entry pass through as stored.
        if (*cleaned != std::string_view(svg->as_string())) *svg = std::move(*cleaned);
        out[key] = std::move(entry);
    }
    if (out.empty()) return nullptr;
    return out;
}

}  // namespace pagelark::services::sharing
