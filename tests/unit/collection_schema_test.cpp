/*
 * Feeds JSON configs to validate_collection_schema and compares either the text it would store or
 * the message it refuses with. The gate function folds both outcomes into one string, with a
 * leading "!" for a refusal, so a table row needs only an input and an expected text. Small
 * builders assemble the inputs: nodes and edges for the canvas form, field lists for the
 * collection form. A row that expects "ok" checks only that the config is accepted. The rows share
 * no state and can stand in any order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "core/json.hpp"
#include "error.hpp"
#include "services/categories/collection_schema.hpp"

namespace pagelark {
namespace {

// The stored text, or "!" followed by the refusal.
std::string gate(const std::string& text) {
    // Only AppError counts as a refusal. Malformed JSON in a row makes the parser throw something
    // else, which escapes and fails the test instead of looking like a rejected schema.
    try {
        return json::write_sorted(services::validate_collection_schema(boost::json::parse(text)));
    } catch (const AppError& e) {
        // Non-fatal, so a wrong status is reported together with the message comparison in the
        // caller.
        EXPECT_EQ(e.status(), 422) << text;
        return "!" + e.text();
    }
}

// Repeats a whole string, not a char, so a multi-byte character such as 节 stays intact.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The extra text replaces the default type member, so a caller that passes it must supply the type
// itself. It sits between two commas: it cannot be empty or bring a comma of its own at either
// end. The height of 1.5 keeps a fractional size in most inputs.
std::string node(const std::string& id, const std::string& extra = R"("type":"text")") {
    return R"({"id":")" + id + R"(",)" + extra + R"(,"x":0,"y":0,"width":1,"height":1.5})";
}

// Unlike in node, extra here must begin with its own comma. The id is the same for each edge
// built, and the row with a to b and b to a is still accepted, so a repeated edge id is no ground
// for refusal there.
std::string edge(const std::string& from, const std::string& to, const std::string& extra = "") {
    return R"({"id":"e","fromNode":")" + from + R"(","toNode":")" + to + R"(","fromSide":"top","toSide":"left")" +
           extra + "}";
}

// Callers put the commas between several nodes or edges themselves.
std::string canvas(const std::string& nodes, const std::string& edges) {
    return R"({"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}";
}

// An array under either nodes or edges selects the canvas form, and then the other must be an
// array too. This form keeps only the members it knows: x, fields and background disappear, while
// a null color stays. A noteId must be a signed 64-bit integer, so 3.0 and 9223372036854775808,
// one past the maximum, are refused and -1 passes. Id length counts characters: 64 times 节 is 192
// bytes and fits. Edges are directed, so a to b twice is a duplicate, but a to b with b to a is
// not.
TEST(CollectionSchema, CanvasCases) {
    const std::string ab = node("a") + "," + node("b");
    struct Case {
        std::string in, out;
    } cases[] = {
        {"[]", "!config 必须是对象"},
        {R"({"nodes":[],"edges":[]})", R"({"edges":[],"nodes":[]})"},
        {R"({"nodes":[]})", "!edges 必须是数组"},
        {R"({"edges":[]})", "!nodes 必须是数组"},
        {R"({"nodes":[],"edges":[],"fields":[],"x":1})", R"({"edges":[],"nodes":[]})"},
        {canvas(R"({"id":"a","type":"text","x":1,"y":2,"width":3,"height":4,"background":"red","color":null})", ""),
         R"({"edges":[],"nodes":[{"color":null,"height":4,"id":"a","type":"text","width":3,"x":1,"y":2}]})"},
        {canvas(node("a", R"("type":"note","noteId":3.0)"), ""), "!note 节点必须带数字 noteId"},
        {canvas(node("a", R"("type":"note","noteId":9223372036854775808)"), ""), "!note 节点必须带数字 noteId"},
        {canvas(node("a", R"("type":"note","noteId":-1)"), ""),
         R"({"edges":[],"nodes":[{"height":1.5,"id":"a","noteId":-1,"type":"note","width":1,"x":0,"y":0}]})"},
        {canvas(node("a", R"("type":"text","text":null)"), ""), "!text 节点的 text 必须是字符串"},
        {canvas(node("a", R"("type":"image")"), ""), "!image 节点必须带 url 字符串"},
        {canvas(node("a", R"("type":"video")"), ""), "!node.type 只支持 image/note/text"},
        {canvas(R"({"id":"a","type":"text","x":0,"width":1,"height":1})", ""), "!node.y 必须是数值"},
        {canvas(node("a", R"("type":"text","color":"7")"), ""), "!node.color 只支持 Obsidian 色号 1~6"},
        {canvas(node("a") + "," + node("a"), ""), "!node.id 重复：a"},
        {canvas(node(repeat("节", 64)), ""), "ok"},
        {canvas(node(std::string(65, 'n')), ""), "!node.id 必须为 1~64 字符的字符串"},
        {canvas(ab, edge("a", "b") + "," + edge("a", "b")), "!同一对节点间只允许一条连线"},
        {canvas(ab, edge("a", "b") + "," + edge("b", "a")), "ok"},
        {canvas(ab, edge("a", "a")), "!edge 不能自环"},
        {canvas(ab, edge("a", "c")), "!edge 两端必须指向存在的节点"},
        {canvas(ab, R"({"id":"e","fromNode":"a","toNode":"b","toSide":"left"})"),
         "!edge.fromSide 只支持 left/right/top/bottom"},
        {canvas(ab, R"({"id":"e","fromNode":"a","toNode":"b","fromSide":"top","toSide":"up"})"),
         "!edge.toSide 只支持 left/right/top/bottom"},
        {canvas(ab, edge("a", "b", R"(,"label":"","extra":1)")),
         std::string(R"({"edges":[{"fromNode":"a","fromSide":"top","id":"e","toNode":"b","toSide":"left"}],)"
                                       R"("nodes":[{"height":1.5,"id":"a","type":"text","width":1,"x":0,"y":0},)"
                                       R"({"height":1.5,"id":"b","type":"text","width":1,"x":0,"y":0}]})")},
        {canvas(ab, edge("a", "b", R"(,"label":5)")), "!edge.label 必须是字符串"},
    };
    for (const auto& c : cases) {
        auto got = gate(c.in);
        // Indexing the first character is sound because gate returns either JSON text or a string
        // starting with "!", never an empty one.
        if (c.out == "ok")
            EXPECT_NE(got[0], '!') << c.in << " -> " << got;
        else
            EXPECT_EQ(got, c.out) << c.in;
    }
    // A long label is kept cut to its first 200 characters.
    auto cut = gate(canvas(ab, edge("a", "b", R"(,"label":")" + repeat("标", 250) + "\"")));
    // The closing quote in the search text pins the end of the label right after the 200th
    // character. That is 600 bytes, so the cut counts characters and does not split one.
    EXPECT_NE(cut.find(R"("label":")" + repeat("标", 200) + "\""), std::string::npos) << cut;
    EXPECT_EQ(cut.find(repeat("标", 201)), std::string::npos);
}

// Without a nodes or edges array the config is a collection, so {"nodes":5} passes through
// unchanged. Unknown members such as x are kept here, unlike in the canvas form, while null fields
// and kanbanField are dropped.
TEST(CollectionSchema, CollectionCases) {
    // The name is fixed and valid, so a refusal comes from the part a row varies. Any extra text
    // must bring its own leading comma.
    auto field = [](const std::string& key, const std::string& type, const std::string& extra = "") {
        return R"({"key":")" + key + R"(","name":"N","type":")" + type + "\"" + extra + "}";
    };
    auto fields = [](const std::string& list) { return R"({"fields":[)" + list + "]}"; };
    std::string sixty, sixty_one;
    for (int i = 0; i < 61; ++i) (i < 60 ? sixty : sixty_one) += (i ? ",\"o\"" : "\"o\"");
    // 61 options, one past the limit. They all have the same text, and the row with 60 is
    // accepted, so repeated options are allowed.
    sixty_one = sixty + ",\"o\"";
    // The first rollup row lists the rollup before the relation it names and is accepted, so the
    // lookup must cover the whole field list and not just the fields already passed. A count needs
    // no targetField, while sum does. For a relation target, 0, -5 and 1.5 are refused alike,
    // since only positive integers count.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"{}", "{}"},
        {R"({"nodes":5})", R"({"nodes":5})"},
        {R"({"fields":null,"kanbanField":null,"x":1})", R"({"x":1})"},
        {R"({"fields":{}})", "!fields 必须是数组且不超过 30 个字段"},
        {fields(field("a", "text") + "," + field("a", "date")), "!field.key 重复：a"},
        {fields(R"({"key":"a","type":"text"})"), "!field.name 必须为 1~50 字符的字符串"},
        {fields(R"({"key":"a","name":"n"})"), "!field.type 缺失"},
        {fields(field("a", "color")), "!不支持的字段类型：color"},
        {fields(field("a", "select", R"(,"options":[)" + sixty + "]")), "ok"},
        {fields(field("a", "select", R"(,"options":[)" + sixty_one + "]")),
         "!field.options 只能是不超过 60 项的字符串数组"},
        {fields(field("a", "multi", R"(,"options":"x")")), "!field.options 必须是字符串数组"},
        {fields(field("a", "select", R"(,"options":null)")), "ok"},
        {fields(field("r", "relation", R"(,"targetCollectionId":0)")), "!relation 字段必须指定正整数 targetCollectionId"},
        {fields(field("r", "relation", R"(,"targetCollectionId":-5)")), "!relation 字段必须指定正整数 targetCollectionId"},
        {fields(field("r", "relation", R"(,"targetCollectionId":1.5)")), "!relation 字段必须指定正整数 targetCollectionId"},
        {fields(field("a", "text", R"(,"required":"yes")")), "!field.required 必须是布尔值"},
        {fields(field("s", "rollup", R"(,"relationField":"r","fn":"count")") + "," +
                field("r", "relation", R"(,"targetCollectionId":2)")),
         "ok"},
        {fields(field("s", "rollup", R"(,"relationField":"r","fn":"count")")),
         "!rollup.relationField 必须指向本集合的 relation 字段"},
        {fields(field("r", "relation", R"(,"targetCollectionId":2)") + "," +
                field("s", "rollup", R"(,"relationField":"r","fn":"sum","targetField":"")")),
         "!非 count 汇总必须指定 targetField"},
        {fields(field("r", "relation", R"(,"targetCollectionId":2)") + "," +
                field("s", "rollup", R"(,"relationField":"r")")),
         "!rollup.fn 只支持 count/sum/avg/min/max"},
        {R"({"sharedViews":{}})", "!sharedViews 必须是数组"},
        {R"({"sharedViews":[{"id":"v","name":"n"},{"id":"v","name":"m"}]})", "!sharedView.id 重复：v"},
        {R"({"sharedViews":[{"id":"v","name":""}]})", "!sharedView.name 需为 1~30 字符"},
        {R"({"calendarField":3})", "!calendarField 必须是字符串或 null"},
    };
    for (const auto& c : cases) {
        auto got = gate(c.in);
        if (c.out == "ok")
            EXPECT_NE(got[0], '!') << c.in << " -> " << got;
        else
            EXPECT_EQ(got, c.out) << c.in;
    }
    // The stored size limit counts the compact text: {"x":"..."} is 8 characters around the value.
    EXPECT_EQ(gate(R"({"x":")" + std::string(16000 - 8, 'a') + "\"}").size(), 16000u);
    // 15993 letters plus the 8 characters around them make 16001, one past the limit, while the
    // 16000 above are stored in full. Both texts are ASCII, so this pair cannot tell a count of
    // characters from a count of bytes.
    EXPECT_EQ(gate(R"({"x":")" + std::string(16001 - 8, 'a') + "\"}"), "!config 序列化后超过 16000 字符");
}

}  // namespace
}  // namespace pagelark
