/*
 * Publishes, lists, installs and deletes skins in the shared gallery. create_skin checks the
 * submitted configuration with validate_skin_config, stores its normalised form as JSON text while
 * holding the author's row lock, and reads the row back. skin_out turns the stored text into JSON
 * again for create_skin and list_skins. The configuration checks report through refuse, which
 * throws, so the first broken rule ends the request before anything is written.
 */
#include "services/skins/skins.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/settings/skin_sanitizer.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kSkinColumns =
    "SELECT id, name, description, author_id, author_name, config, installs, created_at FROM skins ";
constexpr std::array<std::string_view, 7> kConfigKeys = {"light", "dark", "wallpaper", "texture",
                                                         "layout", "graph", "version"};

[[noreturn]] void refuse(std::string message) { throw unprocessable(message); }

// Sorting makes the key named in an error independent of the order the client sent, and a repeated
// key counts once. The views point into obj, which must outlive them.
std::vector<std::string_view> sorted_keys(const PyValue& obj) {
    std::vector<std::string_view> keys;
    for (const auto& m : obj.as_obj()) keys.push_back(m.first);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Treats a missing key and an explicit null alike, so a client may send null for an optional
// setting.
const PyValue* present(const PyValue& obj, std::string_view key) {
    const PyValue* v = obj.find(key);
    return v && !v->is_null() ? v : nullptr;
}

void check_vars(const PyValue& config, std::string_view mode) {
    const PyValue* vars = present(config, mode);
    if (!vars) return;
    if (!vars->is_obj()) refuse(std::string(mode) + " 必须是对象");
    auto names = sorted_keys(*vars);
    if (names.size() > 40) refuse(std::string(mode) + " 变量数超过上限 40");
    for (auto name : names) {
        if (!one_of(kAllowedCssVars, name)) refuse("不支持的皮肤变量：" + std::string(name));
        // find cannot miss here, because the names were taken from this same object.
        const std::string* value = vars->find(name)->if_str();
        if (!value) refuse("变量 " + std::string(name) + " 的值必须是字符串");
        if (!is_valid_css_var_value(name, utf8::trim(*value))) refuse("变量 " + std::string(name) + " 的值不合法");
    }
}

// Integers only, with both ends allowed: opacity 100 passes and 101 is refused. The type is tested
// before as_int reads the value.
void check_range(const PyValue& wallpaper, std::string_view field, std::int64_t max) {
    const PyValue* v = present(wallpaper, field);
    if (!v) return;
    if (!v->is_int() || v->as_int() < 0 || v->as_int() > max) refuse("wallpaper." + std::string(field) + " 超出范围");
}

// The caller works out ok_when before the call, so its expression must itself cope with a missing
// field. For a missing or null field the result is then ignored.
void check_choice(const PyValue& obj, std::string_view field, bool ok_when, std::string message) {
    const PyValue* v = present(obj, field);
    if (v && !ok_when) refuse(std::move(message));
}

}  // namespace

PyValue validate_skin_config(const PyValue& config) {
    if (!config.is_obj()) refuse("config 必须是对象");
    // For version only the key is checked here; its value goes on to sanitize_skin_spec with the
    // rest.
    for (auto key : sorted_keys(config))
        if (!one_of(kConfigKeys, key)) refuse("不支持的皮肤配置键：" + std::string(key));
    check_vars(config, "light");
    check_vars(config, "dark");

    if (const PyValue* w = present(config, "wallpaper")) {
        if (!w->is_obj()) refuse("wallpaper 必须是对象");
        const PyValue* url = w->find("url");
        // A missing or non-string url becomes an empty view and meets the same test as a wrong
        // path. The limit of 300 is in bytes, not characters.
        std::string_view u = url && url->is_str() ? std::string_view(url->as_str()) : std::string_view();
        if (u.size() > 300 || !matches_upload_path(u)) refuse("wallpaper.url 必须是站内 /uploads/ 路径");
        check_range(*w, "opacity", 100);
        check_range(*w, "blur", 30);
        check_range(*w, "dim", 80);
        const PyValue* t = present(*w, "translucent");
        if (t && !t->is_bool()) refuse("wallpaper.translucent 必须是布尔值");
    }
    if (const PyValue* t = present(config, "texture")) {
        // Stays null when texture is not an object, or when its pattern is missing or not a
        // string, so all these cases get the one message.
        const std::string* pattern = nullptr;
        if (t->is_obj())
            if (const PyValue* p = t->find("pattern")) pattern = p->if_str();
        if (!pattern || !one_of(kTexturePatterns, *pattern)) refuse("texture.pattern 不受支持");
    }
    if (const PyValue* l = present(config, "layout")) {
        if (!l->is_obj()) refuse("layout 必须是对象");
        const PyValue* side = present(*l, "sidebar_side");
        check_choice(*l, "sidebar_side",
                     side && side->is_str() && (side->as_str() == "left" || side->as_str() == "right"),
                     "layout.sidebar_side 只支持 left/right");
        const PyValue* density = present(*l, "density");
        check_choice(*l, "density",
                     density && density->is_str() && (density->as_str() == "cozy" || density->as_str() == "compact"),
                     "layout.density 只支持 cozy/compact");
    }
    if (const PyValue* g = present(config, "graph")) {
        if (!g->is_obj()) refuse("graph 必须是对象");
        const PyValue* icon = present(*g, "icon");
        check_choice(*g, "icon", icon && icon->is_str() && one_of(kGraphIcons, icon->as_str()), "graph.icon 不受支持");
        const PyValue* anim = present(*g, "animation");
        check_choice(*g, "animation", anim && anim->is_str() && one_of(kGraphAnimations, anim->as_str()),
                     "graph.animation 不受支持");
    }
    return sanitize_skin_spec(&config);
}

SkinOut skin_out(const SkinRow& row, bool is_mine) {
    boost::system::error_code ec;
    auto config = boost::json::parse(row.config, ec);
    // The values go in by position, in the order of SkinOut's fields, so a change there must be
    // matched here. Stored text that does not parse gives a null config, not an error, so one such
    // row does not stop the whole list.
    return SkinOut{row.author_id, row.author_name, ec ? boost::json::value(nullptr) : std::move(config),
                   row.created_at, row.description, row.id, row.installs, is_mine, row.name};
}

Task<std::vector<SkinOut>> list_skins(Process& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<SkinRow>(std::string(kSkinColumns) + "ORDER BY installs DESC, id DESC");
    std::vector<SkinOut> out;
    out.reserve(rows.size());
    // A row without an author compares unequal to any caller, so is_mine is false for everyone.
    for (const auto& row : rows) out.push_back(skin_out(row, row.author_id == caller.value));
    co_return out;
}

Task<SkinOut> create_skin(Process& state, CallerId caller, const db::UserRow& author, SkinCreateIn in) {
    const PyValue& config = in.config;
    std::string name(utf8::trim(in.name));
    std::size_t name_chars = utf8::char_count(name);
    // Counted in characters after trimming, so a name of blanks has length 0 and is refused.
    if (name_chars < 1 || name_chars > 30) refuse("皮肤名称长度需在 1~30 之间");
    std::string description(utf8::trim(in.description));
    if (utf8::char_count(description) > 100) refuse("简介不能超过 100 字符");
    std::string config_text = py_json_text(validate_skin_config(config), PyJsonStyle::Compact);
    std::string author_name = db::display_name(author.nickname, author.username);

    // The author's row lock makes the count, the name look-up and the write
    // one step for concurrent publishes.
    auto tx = co_await state.pool.begin();
    co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    auto count = co_await tx.fetch_one<std::int64_t>("SELECT COUNT(*) FROM skins WHERE author_id = ?", caller);
    if (count >= 20) throw bad_request("最多上架 20 个皮肤");
    auto existing = co_await tx.fetch_optional<std::int64_t>(
        "SELECT id FROM skins WHERE author_id = ? AND name = ? LIMIT 1", caller, name);
    std::int64_t id = 0;
    if (existing) {
        id = *existing;
        // Publishing again under the same name keeps the id, the install count and the creation
        // time.
        co_await tx.execute("UPDATE skins SET description = ?, config = ?, author_name = ? WHERE id = ?", description,
                            config_text, author_name, id);
    } else {
        auto r = co_await tx.execute(
            "INSERT INTO skins (name, description, author_id, author_name, config, installs, created_at) VALUES (?, ?, "
            "?, ?, ?, 0, NOW())",
            name, description, caller, author_name, config_text);
        id = static_cast<std::int64_t>(r.last_insert_id);
    }
    // Read back inside the transaction, to answer with created_at and installs as the database
    // holds them.
    auto row = co_await tx.fetch_one<SkinRow>(std::string(kSkinColumns) + "WHERE id = ? LIMIT 1", id);
    co_await tx.commit();
    co_return skin_out(row, true);
}

Task<InstallsOut> install_skin(Process& state, SkinId skin) {
    // The addition happens in the database, so two installs at the same moment both count. It
    // changes whatever row it finds, so 0 affected rows means there is no such skin.
    auto r = co_await state.pool.execute("UPDATE skins SET installs = installs + 1 WHERE id = ?", skin);
    if (r.rows_affected == 0) throw not_found("皮肤不存在");
    co_return InstallsOut{
        co_await state.pool.fetch_one<std::int32_t>("SELECT installs FROM skins WHERE id = ? LIMIT 1", skin)};
}

Task<void> delete_skin(Process& state, CallerId caller, SkinId skin) {
    // Two layers of optional: the outer one is empty when there is no such skin, the inner one
    // when the skin has no author. An empty inner one differs from any caller, so that delete is
    // refused.
    auto author = co_await state.pool.fetch_optional<std::optional<std::int64_t>>(
        "SELECT author_id FROM skins WHERE id = ? LIMIT 1", skin);
    if (!author) throw not_found("皮肤不存在");
    if (*author != caller.value) throw forbidden("只能删除自己上架的皮肤");
    co_await state.pool.execute("DELETE FROM skins WHERE id = ?", skin);
}

}  // namespace pagelark::services
