/*
 * Walks a push record that is already parsed and holds its strings against fixed limits, notes
 * first and then categories. One checker serves the whole walk: its methods only measure and
 * compare, and the first value over its limit goes to a shared failure path that builds the
 * element's position in the JSON and throws. Later values are then not looked at, so a push with
 * several long values is refused for the first one in the order of the checks.
 */
#include "services/sync/sync_records.hpp"

#include "core/utf8.hpp"
#include "extractors/json_body.hpp"
#include "http/response.hpp"

namespace pagelark::services::sync {
namespace {

// Widths of the columns a push writes.
constexpr std::size_t kRefChars = 128;
constexpr std::size_t kTitleChars = 500;
constexpr std::size_t kNoteCategoryChars = 255;
constexpr std::size_t kCategoryNameChars = 64;
constexpr std::size_t kIconChars = 255;
// Counted in bytes, unlike the limits around it: tags of 30,000 three-byte characters take 90,000
// bytes and are refused.
constexpr std::size_t kTagsBytes = 65'535;
constexpr std::size_t kColorChars = 32;
constexpr std::size_t kKindChars = 16;

class LengthCheck {
public:
    explicit LengthCheck(std::string_view json_text) : ctx_(json_text) {}

    // Steps into list `key`, element `index`, and checks one member there.
    void chars(std::string_view list, std::size_t index, std::string_view key, std::string_view value,
               std::size_t max) {
        auto n = utf8::char_count(value);
        // A value of exactly `max` characters passes.
        if (n > max)
            fail(list, index, key, std::nullopt,
                 "invalid length: string of " + std::to_string(n) + " characters, expected at most " +
                     std::to_string(max) + " characters");
    }
    void bytes(std::string_view list, std::size_t index, std::string_view key, std::string_view value,
               std::size_t max) {
        if (value.size() > max)
            fail(list, index, key, std::nullopt,
                 "invalid length: string of " + std::to_string(value.size()) + " bytes, expected at most " +
                     std::to_string(max) + " bytes");
    }
    // A category name as it will be stored: trimmed.
    void name(std::string_view list, std::size_t index, std::string_view key, std::optional<std::size_t> element,
              std::string_view value) {
        auto n = utf8::char_count(utf8::trim(value));
        if (n > kCategoryNameChars)
            fail(list, index, key, element,
                 "invalid length: category name of " + std::to_string(n) + " characters, expected at most " +
                     std::to_string(kCategoryNameChars) + " characters");
    }

private:
    // Pushes the path outermost first, for example notes, 2, categories, 1 for the second category
    // name of the third note. Nothing is popped afterwards, which holds only because every call
    // ends in the throw; a variant that returned would leave its path in front of the next one.
    [[noreturn]] void fail(std::string_view list, std::size_t index, std::string_view key,
                           std::optional<std::size_t> element, std::string description) {
        ctx_.push_key(list);
        ctx_.push_index(index);
        ctx_.push_key(key);
        if (element) ctx_.push_index(*element);
        ctx_.type_error(std::move(description));
        throw RejectResponse(json_data_error(ctx_.message()));
    }

    typed_body::Context ctx_;
};

}  // namespace

void check_push_lengths(const SyncPushIn& in, std::string_view json_text) {
    LengthCheck check(json_text);
    for (std::size_t i = 0; i < in.notes.size(); ++i) {
        const auto& n = in.notes[i];
        check.chars("notes", i, "ref", n.ref, kRefChars);
        check.chars("notes", i, "title", n.title, kTitleChars);
        check.chars("notes", i, "category", n.category, kNoteCategoryChars);
        // The same string meets two limits: 255 characters as sent, and 64 once trimmed. Sixty
        // letters between two runs of ten spaces pass both, while seventy letters pass the first
        // and fail here.
        check.name("notes", i, "category", std::nullopt, n.category);
        check.bytes("notes", i, "tags", n.tags, kTagsBytes);
        // An absent icon has no length to check.
        if (n.icon) check.chars("notes", i, "icon", *n.icon, kIconChars);
        for (std::size_t k = 0; k < n.categories.size(); ++k)
            check.name("notes", i, "categories", k, n.categories[k]);
    }
    for (std::size_t i = 0; i < in.categories.size(); ++i) {
        const auto& c = in.categories[i];
        check.chars("categories", i, "name", c.name, kCategoryNameChars);
        check.chars("categories", i, "color", c.color, kColorChars);
        if (c.icon) check.chars("categories", i, "icon", *c.icon, kIconChars);
        if (c.kind) check.chars("categories", i, "kind", *c.kind, kKindChars);
    }
}

}  // namespace pagelark::services::sync
