/*
 * Checks the settings sanitiser by feeding it JSON literals and comparing what comes back, mostly
 * as compact JSON text. Single keys go through rule(), which wraps a value in a one-key document,
 * runs sanitize_settings and looks the key up again; reader cases go through reader_of() straight
 * to the reader sanitiser. Both rely on text() for their final form, so expectations fix member
 * order and number spelling as well as values. Clock, CSS and path checks call their functions
 * directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/settings/settings.hpp"
#include "services/settings/settings_sanitizer.hpp"
#include "services/settings/skin_sanitizer.hpp"

namespace pagelark::services {
namespace {

// Because the results are compared as text, 1.0 and 1 count as different: a float that turned into
// an integer fails a test even though the number is equal.
std::string text(const PyValue& v) {
    std::string out;
    write_py_json(v, out, PyJsonStyle::Compact);
    return out;
}

// The sanitised value of `key` for a document holding only {key: value}.
std::string rule(std::string_view key, std::string_view value_json) {
    // The key is pasted in unescaped, so it must hold no quotes or backslashes. The value is raw
    // JSON, so a string value has to bring its own quotes.
    auto in = parse_json_value("{\"" + std::string(key) + "\":" + std::string(value_json) + "}");
    EXPECT_TRUE(in) << value_json;
    PyValue doc = sanitize_settings(*in);
    // A key whose value is sanitised to null is still present in the document, so the lookup finds
    // it and yields "null"; the skin cases depend on this.
    return text(*doc.find(key));
}

PyValue reader_of(std::string_view json) {
    auto v = parse_json_value(json);
    EXPECT_TRUE(v) << json;
    // EXPECT_TRUE records a failure but lets the function go on, so a failed parse is handed over
    // as nullptr instead of dereferencing an empty result.
    return sanitize_reader_settings(v ? &*v : nullptr);
}

// Takes a string rather than a char so that a multi-byte UTF-8 character can be repeated whole. A
// count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SettingsSanitizer, DefaultsAndFrame) {
    std::string defaults = text(default_settings());
    EXPECT_TRUE(defaults.starts_with(R"({"active_layout_preset":null,"ai_enabled":true,"auto_sync":true,)")) << defaults;
    // The comma in the pattern pins the end of the number, so a value such as 1.05 would not
    // match.
    EXPECT_NE(defaults.find(R"("ui_font_scale":1.0,)"), std::string::npos);
    EXPECT_NE(defaults.find(R"("reading_speed":420.0,)"), std::string::npos);
    EXPECT_TRUE(defaults.ends_with(R"("ui_density":"auto","ui_font_scale":1.0,"updated_at":null})")) << defaults;
    // The number of top-level keys, to be changed together with the defaults whenever a key is
    // added or removed.
    EXPECT_EQ(default_settings().size(), 46u);
    // Unknown keys vanish, and an incoming updated_at of 5 is ignored: the result still ends in
    // the default null.
    for (std::string_view in : {"{}", R"({"nope":1,"x":{"y":2}})", R"({"updated_at":5})"})
        EXPECT_EQ(text(sanitize_settings(*parse_json_value(in))), defaults) << in;
    // The stored form drops updated_at and top-level nulls, keeps nested ones.
    std::string stored = stored_settings_text(default_settings());
    // The null is part of the pattern because menu_config has a numeric updated_at of its own,
    // which a search for the bare name could hit.
    EXPECT_EQ(stored.find("updated_at\":null"), std::string::npos);
    EXPECT_EQ(stored.find("\"skin\""), std::string::npos);
    EXPECT_EQ(stored.find("active_layout_preset"), std::string::npos);
    EXPECT_NE(stored.find(R"("home_quick_entries":{"items":["word","collectBox"],"primary":null})"), std::string::npos);
}

TEST(SettingsSanitizer, SimpleKeys) {
    struct Case {
        // These are owning strings because one saved_searches row is built by concatenation; a
        // string_view would point into a temporary that is gone before the loop runs.
        std::string key, in, out;
    } cases[] = {
        {"auto_sync", "0", "true"},
        {"privacy_mode", "true", "true"},
        {"ai_enabled", "\"false\"", "true"},
        {"theme", "\"Dark\"", "\"auto\""},
        {"language", "\"zh-cn\"", "\"auto\""},
        {"note_sort", "\"created\"", "\"created\""},
        {"theme", "\" dark\"", "\"auto\""},
        {"ui_font_scale", "0.85", "0.85"},
        {"ui_font_scale", "1.3", "1.3"},
        {"ui_font_scale", "0.84", "1.0"},
        {"ui_font_scale", "1.31", "1.0"},
        {"ui_font_scale", "\"1.0\"", "1.0"},
        {"ui_font_scale", "1", "1.0"},
        {"editor_font_size", "24", "24"},
        {"editor_font_size", "25", "16"},
        {"editor_font_size", "11", "16"},
        {"editor_font_size", "16.0", "16"},
        {"editor_font_size", "18446744073709551615", "16"},
        {"editor_width_mode", "\"a4paged\"", "\"a4paged\""},
        {"editor_width_mode", "\"A4\"", "\"standard\""},
        {"sync_interval_sec", "86400", "86400"},
        {"sync_interval_sec", "86401", "30"},
        {"sync_interval_sec", "9", "30"},
        {"net_wifi_only_large_mb", "2048", "2048"},
        {"net_wifi_only_large_mb", "-1", "0"},
        {"calendar_week_start", "7", "1"},
        {"calendar_week_start", "0", "0"},
        {"calendar_week_start", "0.0", "1"},
        {"goal_profile", R"({"goal":"Writing"})", R"({"goal":null})"},
        {"goal_profile", R"({"goal":3})", R"({"goal":null})"},
        {"goal_profile", R"({"goal":"learning","x":1})", R"({"goal":"learning"})"},
        {"notify_pref", "\"x\"",
         R"({"interaction":true,"quiet_enabled":false,"quiet_end":"08:00","quiet_start":"22:00","study":true,"task":true,"update":true})"},
        {"notify_pref", R"({"task":false,"quiet_start":"7:05","quiet_end":" 21:30 "})",
         R"({"interaction":true,"quiet_enabled":false,"quiet_end":"21:30","quiet_start":"07:05","study":true,"task":false,"update":true})"},
        {"review_reminder", "[]", R"({"enabled":true,"frequency":"daily","hour":8,"rest_days":[]})"},
        {"review_reminder", R"({"rest_days":[6,0,6,3,7,-1,2.0],"hour":24,"enabled":"x"})",
         R"({"enabled":true,"frequency":"daily","hour":8,"rest_days":[0,3,6]})"},
        {"collect_week_queue", R"({"week":"2024-W7","ids":[3,"4","+5",3,0,-2,"word",6.0," 7"]})",
         R"({"ids":[3,4,5],"week":""})"},
        {"collect_week_queue", R"({"week":"2024-W07\n"})", R"({"ids":[],"week":""})"},
        {"collect_week_queue", R"({"week":"٢٠٢٤-W07"})", R"({"ids":[],"week":"٢٠٢٤-W07"})"},
        {"home_quick_entries", R"({"items":["word","tasks","later","graph","stats","daily"],"primary":"daily"})",
         R"({"items":["word","tasks","later","graph","stats"],"primary":null})"},
        {"home_quick_entries", R"({"items":["word","word","collectBox"],"primary":"word"})",
         R"({"items":["word","collectBox"],"primary":"word"})"},
        {"home_quick_entries", R"({"primary":"word"})", R"({"items":["word","collectBox"],"primary":null})"},
        {"saved_searches", "{}", "[]"},
        {"saved_searches", R"([{"name":" ","query":"q","x":1},{"name":")" + std::string(51, 'n') + R"(","query":"q"},{"name":"a","query":""},{"name":"b"}])",
         R"([{"name":" ","query":"q"}])"},
    };
    // Bounds are inclusive and a value outside them gives the default, not the nearest bound:
    // 86400 stays, 86401 becomes 30. Integer keys refuse floats, so a week start of 0.0 becomes 1
    // while 0 stays. For home_quick_entries the primary is checked against the items kept: "daily"
    // is sixth, falls to the limit of five, and so leaves primary null.
    for (const auto& c : cases) EXPECT_EQ(rule(c.key, c.in), c.out) << c.key << " " << c.in;
    std::string many = "[";
    for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) + R"(","query":"q"})";
    std::string first20 = rule("saved_searches", many + "]");
    // Each saved search is one flat object, so counting opening braces counts entries: 20 remain
    // of the 25 given.
    EXPECT_EQ(std::count(first20.begin(), first20.end(), '{'), 20);
    EXPECT_NE(first20.find("\"n19\""), std::string::npos);
}

TEST(SettingsSanitizer, ClockTimes) {
    // The inputs are JSON, so "\\n" reaches the function as a real line feed, which is trimmed,
    // and the bare 2200 is a number, not a string, and gets the fallback.
    struct Case {
        std::string_view in, out;
    } cases[] = {{"\"7:05\"", "07:05"}, {"\" 21:30 \"", "21:30"}, {"\"24:00\"", "22:00"}, {"\"9:5\"", "22:00"},
                 {"\"09:60\"", "22:00"}, {"\"0900\"", "22:00"},   {"2200", "22:00"},       {"\"00:00\"", "00:00"},
                 {"\"08:00\\n\"", "08:00"}, {"\"٠٨:00\"", "22:00"}};
    for (const auto& c : cases) {
        auto v = parse_json_value(c.in);
        // The second argument is the fallback for input that is no valid time. A one-digit hour is
        // padded, 7:05 to 07:05, but minutes need two digits, so 9:5 falls back.
        EXPECT_EQ(normalize_clock_time(&*v, "22:00"), c.out) << c.in;
    }
}

TEST(SettingsSanitizer, TagAliasesMenusToolbars) {
    EXPECT_EQ(rule("tag_aliases", "{}"), "[]");
    // Blanks and leading hashes are stripped first, so "  ##a " becomes "a". The later "A" then
    // repeats that alias ignoring case and is dropped. An inner blank or a full-width comma
    // rejects the pair. Ä and ä count as the same tag, so that pair goes, but ß and SS stay
    // distinct, as they would not under full Unicode case folding.
    EXPECT_EQ(rule("tag_aliases", R"([{"alias":"  ##a ","canonical":"B"},{"alias":"A","canonical":"c"},)"
                                  R"({"alias":"x y","canonical":"z"},{"alias":"p","canonical":"q，r"},)"
                                  R"({"alias":"Ä","canonical":"ä"},{"alias":"ß","canonical":"SS"}])"),
              R"([{"alias":"a","canonical":"B"},{"alias":"ß","canonical":"SS"}])");
    EXPECT_EQ(rule("tag_aliases", R"([{"alias":")" + std::string(120, 'a') + R"(","canonical":"b"},{"alias":")" +
                                      std::string(121, 'c') + R"(","canonical":"b"}])"),
              R"([{"alias":")" + std::string(120, 'a') + R"(","canonical":"b"}])");
    // Cycles: a->b, b->a dropped; b->c kept when no cycle; three-cycles dropped.
    EXPECT_EQ(rule("tag_aliases", R"([{"alias":"a","canonical":"b"},{"alias":"b","canonical":"a"}])"), "[]");
    // A chain is kept link by link; a is not rewritten to point at c.
    EXPECT_EQ(rule("tag_aliases", R"([{"alias":"a","canonical":"b"},{"alias":"b","canonical":"c"}])"),
              R"([{"alias":"a","canonical":"b"},{"alias":"b","canonical":"c"}])");
    // The last canonical is an upper-case "A", so the loop is closed only if the cycle search
    // ignores case too.
    EXPECT_EQ(rule("tag_aliases", R"([{"alias":"a","canonical":"b"},{"alias":"b","canonical":"c"},{"alias":"c","canonical":"A"}])"),
              "[]");

    EXPECT_EQ(rule("menu_config", "\"x\""),
              R"({"configured":[],"groups":{},"hidden":{},"order":{},"recentEnabled":[],"updated_at":0})");
    // " k " and "k" become one key after trimming, and the later list replaces the earlier one
    // instead of being merged with it. Lists and groups left empty by cleaning lose their key, as
    // "e" and "z" do. The timestamp 2e13 is capped at 1e13.
    EXPECT_EQ(rule("menu_config", R"({"hidden":{" k ":["a"],"k":["b"," b","b"],"e":[" "]},"configured":["a","a"," a"],)"
                                  R"("groups":{"g":{"x":" y ","bad":1},"h":[1],"z":{"q":" "}},"updated_at":2e13})"),
              R"({"configured":["a"],"groups":{"g":{"x":"y"}},"hidden":{"k":["b"]},"order":{},"recentEnabled":[],"updated_at":10000000000000})");
    // The first pair names its type so that the list's element type can be deduced for the bare
    // braces after it. The closing brace in the pattern works because updated_at is the last
    // member, and it stops "1" from matching "17".
    for (auto [in, out] : {std::pair{"-5", "0"}, {"1.7", "1"}, {"\"9\"", "0"}, {"18446744073709551615", "10000000000000"}})
        EXPECT_EQ(rule("menu_config", std::string(R"({"updated_at":)") + in + "}").find(std::string("\"updated_at\":") + out + "}") !=
                      std::string::npos,
                  true)
            << in;
    std::string list = "[";
    for (int i = 0; i < 130; ++i) list += std::string(i ? "," : "") + "\"e" + std::to_string(i) + "\"";
    list += "]";
    std::string menu = rule("menu_config", R"({"configured":)" + list + "}");
    // "e39" directly before the end of the list means that 40 of the 130 entries were kept.
    EXPECT_NE(menu.find(R"("e39"],"groups")"), std::string::npos) << menu;
    // The missing ribbon is filled in with empty lists, and an "on" that is no list becomes an
    // empty one.
    EXPECT_EQ(rule("toolbar_config", R"({"selbar":{"on":"x","order":["a"],"updated_at":3}})"),
              R"({"ribbon":{"on":[],"order":[],"updated_at":0},"selbar":{"on":[],"order":["a"],"updated_at":3}})");
}

TEST(SettingsSanitizer, PresetsAndViews) {
    EXPECT_EQ(rule("layout_presets", "{}"), "[]");
    // Two presets share an id, and the one with the higher updated_at wins, 9 over 5. A negative
    // created_at becomes 0, and a missing state is filled with defaults.
    EXPECT_EQ(rule("layout_presets", R"([{"id":"p","name":"n","updated_at":5},{"id":"p","name":"m","updated_at":9,"created_at":-7}])"),
              R"([{"created_at":0,"id":"p","name":"m","state":{"editor_fullscreen":false,"editor_view":"preview","graph_collapsed":false,"graph_mode":"panel","graph_open":false,"plugin_dock_active":null,"plugin_dock_open":false,"sidebar_collapsed":false},"updated_at":9}])");
    // With equal timestamps the later entry in the list wins.
    EXPECT_NE(rule("layout_presets", R"([{"id":"p","name":"a","updated_at":5},{"id":"p","name":"b","updated_at":5}])")
                  .find(R"("name":"b")"),
              std::string::npos);
    std::string presets = "[";
    for (int i = 0; i < 15; ++i)
        presets += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","name":"n","updated_at":)" +
                   std::to_string(i) + "}";
    presets += "]";
    std::string kept = rule("layout_presets", presets);
    EXPECT_TRUE(kept.starts_with(R"([{"created_at":0,"id":"p14")")) << kept;
    // Presets are sorted newest first and cut to twelve: p14 down to p3 stay, p2 and older go.
    EXPECT_EQ(kept.find(R"("id":"p2")"), std::string::npos);
    EXPECT_NE(kept.find(R"("id":"p3")"), std::string::npos);
    // Thirty characters but 90 bytes in UTF-8, so the cases below show that the name limit counts
    // characters: 30 pass and 31 reject the preset.
    std::string cjk30 = repeat("名", 30);
    EXPECT_EQ(rule("layout_presets", R"([{"id":")" + std::string(41, 'i') + R"(","name":"n"},{"id":"a","name":""},)"
                                     R"({"id":3,"name":"n"},{"id":"b","name":")" + cjk30 + "名" + R"("}])"),
              "[]");
    // Unlike a long name, a long plugin_dock_active is shortened, from 70 to 60 characters,
    // without losing the preset. A fractional created_at becomes 0 here, whereas menu_config
    // truncates its 1.7 to 1.
    EXPECT_NE(rule("layout_presets", R"([{"id":"a","name":")" + cjk30 +
                                         R"(","created_at":3.5,"state":{"graph_mode":"Fullscreen","editor_view":"x","plugin_dock_active":")" +
                                         std::string(70, 'd') + R"("}}])")
                  .find(R"("created_at":0,"id":"a","name":")" + cjk30 +
                        R"(","state":{"editor_fullscreen":false,"editor_view":"preview","graph_collapsed":false,"graph_mode":"panel","graph_open":false,"plugin_dock_active":")" +
                        std::string(60, 'd') + "\""),
              std::string::npos);

    // The active preset must name a kept preset.
    auto doc = sanitize_settings(*parse_json_value(R"({"layout_presets":[{"id":"p","name":"n"}],"active_layout_preset":"p"})"));
    EXPECT_EQ(text(*doc.find("active_layout_preset")), "\"p\"");
    for (std::string_view in : {R"({"active_layout_preset":"q","layout_presets":[{"id":"p","name":"n"}]})",
                                R"({"active_layout_preset":5})", R"({"active_layout_preset":"p"})"})
        EXPECT_EQ(text(*sanitize_settings(*parse_json_value(in)).find("active_layout_preset")), "null") << in;
    // p0 is in the input but falls to the limit of twelve, so the active preset must be checked
    // against the list after it has been cut.
    doc = sanitize_settings(*parse_json_value(R"({"active_layout_preset":"p0","layout_presets":)" + presets + "}"));
    EXPECT_EQ(text(*doc.find("active_layout_preset")), "null");

    // One view with a flaw in nearly each field. The filters with op "like" or without a field are
    // dropped, while extra members of a good filter survive. Widths are clamped to 80..480, so 20
    // gives 80 and 900 gives 480, but the fractional 1.5 is removed.
    std::string view = R"({"id":"v","name":"n","state":{"filters":[{"field":"f","op":"eq","z":1,"a":2},{"field":"f","op":"like"},)"
                       R"({"op":"eq"}],"sortKey":"","sortDir":"ASC","hidden":["a","a",1,"b"],"widths":{"w1":20,"w2":900,"w3":-5,"w4":1.5},"group":5}})";
    // Collection keys must consist of digits, which rules out "1a", "-1" and the empty key. "7"
    // goes because its single view has no name, leaving an empty list.
    EXPECT_EQ(rule("collection_views", R"({"12":[)" + view + R"(],"1a":[)" + view + R"(],"-1":[)" + view + R"(],"":[)" + view +
                                           R"(],"7":[{"id":"x"}]})"),
              R"({"12":[{"created_at":0,"id":"v","name":"n","state":{"filters":[{"a":2,"field":"f","op":"eq","z":1}],"group":null,"hidden":["a","b"],"sortDir":"desc","sortKey":"updated","widths":{"w1":80,"w2":480,"w3":80}},"updated_at":0}]})");
    std::string nine = "[";
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"field":"f)" + std::to_string(i) + R"(","op":"eq"})";
    EXPECT_EQ(rule("collection_views", R"({"1":[{"id":"v","name":"n","state":{"filters":)" + nine + "]}}]}").find("\"f8\""),
              std::string::npos);
    // Makes 61 collections for a limit of 50, which is applied in byte order of the keys: "100" to
    // "109" are ten, "11" is one, and "110" to "148" are the other 39.
    std::string cats = "{";
    for (int i = 0; i < 60; ++i) cats += std::string(i ? "," : "") + "\"" + std::to_string(100 + i) + R"(":[{"id":"v","name":"n"}])";
    cats += R"(,"11":[{"id":"v","name":"n"}]})";
    std::string views = rule("collection_views", cats);
    EXPECT_NE(views.find("\"148\""), std::string::npos);
    EXPECT_EQ(views.find("\"149\""), std::string::npos);
    EXPECT_NE(views.find("\"11\""), std::string::npos);  // between "109" and "110" in byte order
}

TEST(SettingsSanitizer, Reader) {
    std::string defaults = text(*default_settings().find("reader"));
    for (std::string_view in : {"null", "\"x\"", "[]", "{}"}) EXPECT_EQ(rule("reader", in), defaults) << in;
    struct Case {
        std::string_view in, member, out;
    } cases[] = {
        {R"({"font_size":32})", "font_size", "32"},       {R"({"font_size":33})", "font_size", "18"},
        {R"({"font_size":16.0})", "font_size", "18"},     {R"({"line_height":2})", "line_height", "2.0"},
        {R"({"line_height":2.61})", "line_height", "1.9"}, {R"({"page_width":1201})", "page_width", "720"},
        {R"({"page_chars":24})", "page_chars", "24"},     {R"({"brightness":0.19})", "brightness", "1.0"},
        {R"({"reading_speed":1200})", "reading_speed", "1200.0"}, {R"({"theme":"dark"})", "theme", "\"follow\""},
        {R"({"font_family":"Serif"})", "font_family", "\"default\""},
        {R"({"toolbar_pins":["tts","tts","bm","font"]})", "toolbar_pins", R"(["tts","bm"])"},
        {R"({"toolbar_pins":[3,"harvest"]})", "toolbar_pins", R"(["harvest"])"},
        {R"({"tag_labels":{"point":"  abcdefghijklmnopqrst  ","action":"   ","x":"y"}})", "tag_labels",
         R"({"point":"abcdefghijklmnop"})"},
    };
    // Compares one member at a time, leaving the other reader defaults out of the expectation.
    // Integers are accepted for float members and widened, so a line_height of 2 comes back as
    // 2.0.
    for (const auto& c : cases) {
        auto doc = reader_of((c.in));
        EXPECT_EQ(text(*doc.find(c.member)), c.out) << c.in;
    }
    std::string voice = repeat("声 ", 125);
    auto doc = reader_of((R"({"tts_voice":")" + voice + "\"}"));
    // The 250 characters are cut to 200, counted in characters and not bytes. The cut ends on a
    // blank, which stays, so no trimming follows it.
    EXPECT_EQ(doc.find("tts_voice")->as_str(), repeat("声 ", 100));

    std::string progress = "{";
    for (int i = 0; i < 201; ++i)
        progress += std::string(i ? "," : "") + "\"d" + std::to_string(1000 + i) + R"(":{"updated_at":)" + std::to_string(i) + "}";
    progress += R"(,"bad":5})";
    doc = reader_of((R"({"progress":)" + progress + "}"));
    EXPECT_EQ(doc.find("progress")->size(), 200u);
    // d1000 has the lowest updated_at of the 201 documents, so it is the one to go. The non-object
    // "bad" takes up none of the 200 places.
    EXPECT_EQ(doc.find("progress")->find("d1000"), nullptr);
    doc = reader_of((R"({"progress":{"a":1,"b":{"z":1,"a":2}}})"));
    // The members are sorted before comparing so that the expectation does not hang on their order
    // in the result.
    EXPECT_EQ(text(sorted_deep(*doc.find("progress"))), R"({"b":{"a":2,"z":1}})");

    std::string marks = "[";
    for (int i = 0; i < 60; ++i) marks += std::string(i ? "," : "") + R"({"created_at":)" + std::to_string(i) + "}";
    // The list built above is still open; this adds a non-object 5 and closes it. Of the 60
    // bookmarks the newest 50 stay, newest first, from 59 down to 10.
    doc = reader_of((R"({"bookmarks":{"d":)" + marks + R"(,5],"e":[{"n":1},{"n":2}],"f":3}})"));
    const auto& list = doc.find("bookmarks")->find("d")->as_arr();
    // Must be an ASSERT: front() and back() below may not be called on an empty list.
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(text(list.front()), R"({"created_at":59})");
    EXPECT_EQ(text(list.back()), R"({"created_at":10})");
    // Bookmarks without created_at keep the order they came in.
    EXPECT_EQ(text(*doc.find("bookmarks")->find("e")), R"([{"n":1},{"n":2}])");
    EXPECT_EQ(doc.find("bookmarks")->find("f"), nullptr);
}

TEST(SettingsSanitizer, SkinPatternsUnicodeAndPaths) {
    EXPECT_EQ(rule("skin", "{}"), "null");
    struct Case {
        std::string_view name, value;
        bool ok;
    } cases[] = {
        {"--radius-md", "١٢px", true},             // Unicode digits match the pattern
        {"--skin-tex-ink", "١٢,34,56", false},     // but are not read as numbers
        {"--skin-tex-ink", "12, 34, 56", true},
        {"--radius-md", "12px\n", true},           // trimmed before the match
        {"--accent", "#abc\u2028", true},          // U+2028 is White_Space
    };
    // The variable's name selects the check, so the same kind of digits can pass for a radius and
    // fail for an ink colour.
    for (const auto& c : cases) EXPECT_EQ(is_valid_css_var_value(c.name, c.value), c.ok) << c.name << " " << c.value;
    EXPECT_FALSE(matches_css_length("12px\n"));     // a trailing line break fails the pattern itself
    EXPECT_FALSE(matches_iso_week("2024-W07\n"));
    // A whole ".." segment is refused wherever it stands, even in "/uploads/a/../b", which would
    // still resolve below /uploads.
    for (std::string_view url : {"/uploads/a/../../api/x", "/uploads/..", "/uploads/a/..", "/uploads/a/../b"})
        EXPECT_FALSE(matches_upload_path(url)) << url;
    // Dots inside a name, three dots and a single "." segment do not climb, so they match.
    for (std::string_view url : {"/uploads/a..b/c.png", "/uploads/a/.../b", "/uploads/a/./b"})
        EXPECT_TRUE(matches_upload_path(url)) << url;
    // A wallpaper with a refused url disappears entirely, while an unknown graph icon costs just
    // that member and the animation beside it stays.
    EXPECT_EQ(rule("skin", R"({"wallpaper":{"url":"/uploads/u/../../api/x"},"graph":{"icon":"nope","animation":"spin"}})"),
              R"({"dark":{},"graph":{"animation":"spin"},"light":{},"version":1})");
}

}  // namespace
}  // namespace pagelark::services
