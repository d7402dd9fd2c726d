#pragma once
// The category tree of a user: rows, their client JSON, and the list,
// create, update and delete operations. Everything is scoped by the owner.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/sharded_map.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/row.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

inline constexpr std::string_view kCategoryColumns =
    "id, user_id, name, color, parent_id, is_pinned, sort_order, icon, cover_url, description, kind, config, "
    "created_at";
// The same without the configuration (a canvas may be large): read so, a
// row's config is empty.
inline constexpr std::string_view kCategoryColumnsButConfig =
    "id, user_id, name, color, parent_id, is_pinned, sort_order, icon, cover_url, description, kind, created_at";

struct CategoryRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::string name;
    std::optional<std::string> color;
    std::optional<std::int64_t> parent_id;
    bool is_pinned = false;
    std::optional<std::int32_t> sort_order;
    std::optional<std::string> icon;
    std::optional<std::string> cover_url;
    std::optional<std::string> description;
    std::string kind;
    std::optional<std::string> config;
    db::OptTime created_at;

    static CategoryRow from_row(const db::Row& r);
};

// What a list answers for stored configuration texts, by category id: the
// text itself when it is in the answer form already (what this server
// stores), else its answer form (the sync and older servers store others),
// so that a list copies canvases instead of reading them each time. An entry
// serves only a stored text equal to the one it was made from.
class CategoryConfigForms {
public:
    explicit CategoryConfigForms(std::size_t max_bytes = std::size_t{64} << 20) : max_bytes_(max_bytes) {}

    // The answer form of a stored text, valid while the Form lives.
    class Form {
    public:
        std::string_view text;

    private:
        friend class CategoryConfigForms;
        std::shared_ptr<const void> keep_;
    };
    // `stored` itself when it is in the answer form, else that form (null
    // when it holds no JSON object); short texts are written into `scratch`.
    Form answer(std::int64_t id, std::string_view stored, std::string& scratch);
    // Appends the answer form of `stored`.
    void write(std::int64_t id, std::string_view stored, std::string& out);

private:
    static constexpr std::size_t kKeptFrom = 1024;
    enum class Kind { none, as_is, written };
    struct Entry {
        std::string stored;
        Kind kind = Kind::none;
        std::string written;
    };
    static Form form_of(std::shared_ptr<const Entry> entry, std::string_view stored);

    ShardedMap<std::int64_t, std::shared_ptr<const Entry>> entries_;
    std::atomic<std::size_t> bytes_{0};
    std::size_t max_bytes_;
};

// The caller's category, or 404 "分类未找到".
Task<CategoryRow> fetch_category(Process& state, CallerId caller, CategoryId category);

bool is_valid_icon_name(std::string_view name);

// One category as the client sees it: the stored configuration with its
// members sorted, null when it is no JSON object.
struct CategoryOut {
    std::int64_t id = 0;
    std::string name;
    std::string color;
    std::optional<std::int64_t> parent_id;
    bool is_pinned = false;
    std::optional<std::int64_t> sort_order;
    std::optional<std::string> icon, cover_url, description;
    std::string kind;
    std::optional<JsonFragment> config;
    db::OptTime created_at;
};
PAGELARK_RECORD(CategoryOut, id, name, color, parent_id, is_pinned, sort_order, icon, cover_url, description, kind,
                config, created_at)
CategoryOut category_out(const CategoryRow& row);

// The list as blocks of text that the connection sends as they are (a
// list of canvases runs to megabytes).
Task<std::vector<std::string>> list_categories_blocks(AppState& state, CallerId caller);

struct CategoryCreateIn {
    static constexpr std::string_view kTypeName = "CategoryCreateIn";
    std::string name;
    std::optional<std::int64_t> parent_id;
    std::optional<std::string> kind;
    std::optional<boost::json::value> config;  // absent or null: none
};
PAGELARK_RECORD(CategoryCreateIn, name, parent_id, kind, config)
Task<CategoryRow> create_category(Process& state, CallerId caller, CategoryCreateIn in);

// `body` is the update request's JSON value (any shape).
Task<CategoryRow> update_category(AppState& state, CallerId caller, CategoryId path_category,
                                  boost::json::value body);

Task<void> delete_category(AppState& state, CallerId caller, CategoryId category);

}  // namespace pagelark::services
