/*
 * Exercises the two treatments of a skin config: the sanitizer, which drops or adjusts what it
 * does not accept and yields null when nothing is left, and the validator, which throws on the
 * first rule broken. Both start from JSON text that parse turns into a value. spec_of writes the
 * sanitized value back as compact JSON and config_error turns an exception into its message, so
 * the tables compare plain strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/py_json.hpp"
#include "error.hpp"
#include "services/settings/skin_sanitizer.hpp"
#include "services/skins/skins.hpp"

namespace pagelark::services {
namespace {

// Takes the value without looking at the rest of the parse result, so callers must pass
// well-formed JSON.
PyValue parse(std::string_view json) { return parse_py_json(json).value; }

std::string spec_of(std::string_view json) {
    // Held in a local because the sanitizer takes a pointer to the value.
    auto v = parse(json);
    return py_json_text(sanitize_skin_spec(&v), PyJsonStyle::Compact);
}

// The variable's name picks the rule. A radius takes one or two decimals and no blank before the
// unit; the ink takes three numbers up to 255 with no blank before a comma. A font stack differing
// by one blank from the accepted one is refused, so near matches do not count.
TEST(SkinSanitizer, VariableValues) {
    struct Case {
        std::string_view name, value;
        bool ok;
    } cases[] = {
        {"--accent", "  #3b82f6 ", true}, {"--accent", "12px", true},   {"--accent", "red", false},
        {"--accent", "var(--x)", false},  {"--accent", "rgba(1, 2, 3, 0.5)", true},
        {"--radius-md", "12.5px", true},  {"--radius-md", "0.75rem", true}, {"--radius-md", "50%", true},
        {"--radius-md", "12.555px", false}, {"--radius-md", "12 px", false},
        {"--skin-tex-ink", "12, 34, 56", true}, {"--skin-tex-ink", "256, 0, 0", false},
        {"--skin-tex-ink", "12 ,34,56", false},
        {"--font-ui", "Georgia, 'Times New Roman', 'Songti SC', STSong, SimSun, serif", true},
        {"--font-ui", "Georgia,'Times New Roman', 'Songti SC', STSong, SimSun, serif", false},
        {"--shadow-sm", "none", true},
        {"--shadow-sm", "0 0 0 1px rgba(0, 0, 0, 0.05), 0 3px 8px rgba(0, 0, 0, 0.10)", false},
        {"--shadow-md", "0 1px 3px rgba(0, 0, 0, 0.10)", false},
        {"--accent", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_css_var_value(c.name, c.value), c.ok) << c.name << " " << c.value;
    // Length counts bytes after trimming: 200 are judged by the rule, 201 never pass.
    EXPECT_TRUE(is_valid_css_var_value("--accent", "rgba(1,2," + std::string(189, ' ') + "3)"));
    // "rgba(1,2," is 9 bytes and "3)" is 2, so 189 blanks make 200 bytes and 190 make 201. The
    // blanks sit inside the value, where trimming cannot remove them.
    EXPECT_FALSE(is_valid_css_var_value("--accent", "rgba(1,2," + std::string(190, ' ') + "3)"));
}

TEST(SkinSanitizer, WholeSpec) {
    // A version alone or an empty light section carries no setting, so these count as empty just
    // like values of the wrong type.
    for (auto empty : {"null", "\"s\"", "3", "[]", "{}", R"({"version":1})", R"({"light":{}})"})
        EXPECT_EQ(spec_of(empty), "null") << empty;
    // Once anything is kept, light, dark and version are written even when empty or absent from
    // the input.
    EXPECT_EQ(spec_of(R"({"light":{"--accent":"  #3b82f6  "}})"), R"({"dark":{},"light":{"--accent":"#3b82f6"},"version":1})");
    EXPECT_EQ(spec_of(R"({"wallpaper":{"url":"/uploads/a.png"}})"),
              R"({"dark":{},"light":{},"version":1,"wallpaper":{"blur":0,"dim":0,"opacity":20,"url":"/uploads/a.png"}})");
    // Numbers above the range are pulled to its end: 150 becomes 100, 31 becomes 30 and 99 becomes
    // 80. The validator refuses such values instead.
    EXPECT_EQ(spec_of(R"({"wallpaper":{"url":"/uploads/a.png","opacity":150,"blur":31,"dim":99}})"),
              R"({"dark":{},"light":{},"version":1,"wallpaper":{"blur":30,"dim":80,"opacity":100,"url":"/uploads/a.png"}})");
    // The fraction 0.5 ends at 20, the same as an opacity left out.
    EXPECT_EQ(spec_of(R"({"wallpaper":{"url":"/uploads/a.png","opacity":0.5}})"),
              R"({"dark":{},"light":{},"version":1,"wallpaper":{"blur":0,"dim":0,"opacity":20,"url":"/uploads/a.png"}})");
    // Each spec holds nothing but the wallpaper, so refusing its path leaves null. Dot-dot
    // segments are refused even though the path starts with /uploads/.
    for (auto bad : {"uploads/a.png", "/uploads/.a.png", "https://h/uploads/a.png", "/uploads/a/../../api/x", "/uploads/a/.."})
        EXPECT_EQ(spec_of(std::string(R"({"wallpaper":{"url":")") + bad + "\"}}"), "null") << bad;
    EXPECT_EQ(spec_of(R"({"texture":{"pattern":"Grid"}})"), "null");
    // The layout is judged as a pair: left with cozy yields nothing, yet the same cozy is kept two
    // checks below because the side is right.
    EXPECT_EQ(spec_of(R"({"layout":{"sidebar_side":"left","density":"cozy"}})"), "null");
    EXPECT_EQ(spec_of(R"({"layout":{"density":"compact"}})"), R"({"dark":{},"layout":{"density":"compact"},"light":{},"version":1})");
    EXPECT_EQ(spec_of(R"({"layout":{"sidebar_side":"right","density":"cozy"}})"),
              R"({"dark":{},"layout":{"density":"cozy","sidebar_side":"right"},"light":{},"version":1})");
    // The unknown icon is dropped without taking the animation beside it or the texture.
    EXPECT_EQ(spec_of(R"({"graph":{"icon":"wand","animation":"glow"},"texture":{"pattern":"grid"}})"),
              R"({"dark":{},"graph":{"animation":"glow"},"light":{},"texture":{"pattern":"grid"},"version":1})");
}

// An empty string means the config was accepted. Exceptions of other types pass through and fail
// the test.
std::string config_error(std::string_view json) {
    try {
        validate_skin_config(parse(json));
    } catch (const AppError& e) {
        EXPECT_EQ(e.status(), 422);
        return e.text();
    }
    return "";
}

TEST(SkinConfigCheck, RulesInOrder) {
    std::string many = "{";
    // Writes "--v0" to "--v40", one more than the 40 allowed, with a comma before each but the
    // first.
    for (int i = 0; i < 41; ++i) many += (i ? ",\"--v" : "\"--v") + std::to_string(i) + "\":\"1px\"";
    many += "}";
    // Several faults in one config show which is reported: of two unknown keys or variables it is
    // the first in sorted order, not the first written. Null sections count as absent. An opacity
    // of 50.0 is within range but still refused, because the number must be an integer.
    struct Case {
        std::string config, error;
    } cases[] = {
        {"{}", ""},
        {R"({"light":null,"dark":null,"wallpaper":null,"version":"any"})", ""},
        {R"({"light":{},"dark":null})", ""},
        {"\"x\"", "config 必须是对象"},
        {"null", "config 必须是对象"},
        {R"({"zeta":1,"alpha":2})", "不支持的皮肤配置键：alpha"},
        {R"({"light":[]})", "light 必须是对象"},
        {R"({"light":)" + many + "}", "light 变量数超过上限 40"},
        {R"({"light":{"--zz":"1px","--aa":"1px"}})", "不支持的皮肤变量：--aa"},
        {R"({"dark":{"--accent":5}})", "变量 --accent 的值必须是字符串"},
        {R"({"dark":{"--accent":"red"}})", "变量 --accent 的值不合法"},
        {R"({"wallpaper":{}})", "wallpaper.url 必须是站内 /uploads/ 路径"},
        {R"({"wallpaper":{"url":"/uploads/a b.png"}})", "wallpaper.url 必须是站内 /uploads/ 路径"},
        {R"({"wallpaper":{"url":"/uploads/x/../../api/notes"}})", "wallpaper.url 必须是站内 /uploads/ 路径"},
        {R"({"wallpaper":{"url":"/uploads/a/b.png","opacity":100,"dim":80,"blur":30,"translucent":false}})", ""},
        {R"({"wallpaper":{"url":"/uploads/a.png","opacity":101}})", "wallpaper.opacity 超出范围"},
        {R"({"wallpaper":{"url":"/uploads/a.png","opacity":50.0}})", "wallpaper.opacity 超出范围"},
        {R"({"wallpaper":{"url":"/uploads/a.png","opacity":"50"}})", "wallpaper.opacity 超出范围"},
        {R"({"wallpaper":{"url":"/uploads/a.png","blur":31}})", "wallpaper.blur 超出范围"},
        {R"({"wallpaper":{"url":"/uploads/a.png","dim":-1}})", "wallpaper.dim 超出范围"},
        {R"({"wallpaper":{"url":"/uploads/a.png","translucent":0}})", "wallpaper.translucent 必须是布尔值"},
        {R"({"texture":{}})", "texture.pattern 不受支持"},
        {R"({"texture":"grid"})", "texture.pattern 不受支持"},
        {R"({"layout":{"density":"normal"}})", "layout.density 只支持 cozy/compact"},
        {R"({"layout":{"sidebar_side":"top"}})", "layout.sidebar_side 只支持 left/right"},
        {R"({"layout":1})", "layout 必须是对象"},
        {R"({"graph":{"icon":"wand"}})", "graph.icon 不受支持"},
        {R"({"graph":{"icon":"wand-magic-sparkles","animation":"x"}})", "graph.animation 不受支持"},
    };
    for (const auto& c : cases) EXPECT_EQ(config_error(c.config), c.error) << c.config;
}

}  // namespace
}  // namespace pagelark::services
