// The three-way merge of co-edited graph documents and its placement rules.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "services/collab/collab_merge.hpp"
#include "services/collab/note_fences.hpp"

namespace pagelark::services {
namespace {

namespace json = boost::json;

// The expected texts below list members sorted by name and without spaces, so two documents with
// the same members in another order give the same string. Input {"a":2,"nodes":[],"edges":[]} is
// expected back as {"a":2,"edges":[],"nodes":[]}.
std::string canon(const json::value& v) {
    std::string out;
    write_canonical_json(v, out);
    return out;
}

// One row of the merge table, with each document held as JSON text. A new row must spell merged in
// the sorted, compact form that canon produces. The changed flag is relative to current, not to
// base: the row where incoming equals base keeps a current that differs from base and still
// expects false.
struct MergeCase {
    const char* name;
    const char* base;  // nullptr: no base
    const char* incoming;
    const char* current;
    // Governs removals of nodes and of id-keyed items. With items a, b in base and only a in
    // incoming, b goes when this is true and stays when it is false. Plain members do not wait for
    // it: the row that removes b runs with false and still loses b.
    bool apply_incoming_removals;
    // With true, something base had and current lacks stays gone even when incoming still carries
    // it, as container S does in the deleted-container rows.
    bool keep_current_removals;
    const char* merged;
    bool changed;
};

// Each member is judged against base. With base a=1, b=4, incoming a=2, b=4 and current a=3, b=5,
// the result is a=2, b=5: incoming counts where it differs from base, and otherwise current
// stands. A rewrite of 1 as 1.0 is no difference, so current's 2 survives in that row.
TEST(CollabMerge, Cases) {
    // In the crossed moves, incoming puts A under B while current puts B under A. Keeping both
    // would leave neither reachable from the top, so B stays at the top with A inside. When S is
    // deleted by current, X falls back to the top level, where base had it, but N was never in
    // base and goes with S. Edge e1 goes with its end b although both sides still carry it, while
    // e2, which names no ends, stays.
    const MergeCase cases[] = {
        {"null room takes anything", nullptr, "[1]", "null", false, true, "[1]", true},
        {"non-object incoming is ignored", nullptr, R"("x")", R"({"a":1})", false, true, R"({"a":1})", false},
        {"incoming equal to base keeps current", R"({"a":1,"nodes":[],"edges":[]})",
         R"({"a":1,"nodes":[],"edges":[]})", R"({"a":2,"nodes":[],"edges":[]})", true, true,
         R"({"a":2,"edges":[],"nodes":[]})", false},
        {"nobody else changed: incoming whole", R"({"a":1})", R"({"b":2})", R"({"a":1})", true, true, R"({"b":2})",
         true},
        {"incoming equal to untouched current", R"({"a":1})", R"({"a":1})", R"({"a":1})", true, false, R"({"a":1})",
         false},
        {"member removed by incoming, added by current",
         R"({"a":1,"b":2,"nodes":[],"edges":[]})", R"({"a":1,"nodes":[],"edges":[]})",
         R"({"a":1,"b":2,"c":3,"nodes":[],"edges":[]})", false, true, R"({"a":1,"c":3,"edges":[],"nodes":[]})", true},
        {"both changed: incoming wins; only current changed: current stays",
         R"({"a":1,"b":4,"c":1,"nodes":[],"edges":[]})", R"({"a":2,"b":4,"c":1,"nodes":[],"edges":[]})",
         R"({"a":3,"b":5,"c":1,"nodes":[],"edges":[]})", false, true, R"({"a":2,"b":5,"c":1,"edges":[],"nodes":[]})",
         true},
        {"1 and 1.0 are equal", R"({"x":1,"y":0,"nodes":[],"edges":[]})", R"({"x":1.0,"y":1,"nodes":[],"edges":[]})",
         R"({"x":2,"y":0,"nodes":[],"edges":[]})", false, true, R"({"edges":[],"nodes":[],"x":2,"y":1})", true},
        {"plain object members are replaced whole", R"({"o":{"p":1,"q":1},"nodes":[],"edges":[]})",
         R"({"o":{"p":2,"q":1},"nodes":[],"edges":[]})", R"({"o":{"p":1,"q":2},"nodes":[],"edges":[]})", false, true,
         R"({"edges":[],"nodes":[],"o":{"p":2,"q":1}})", true},
        {"id-keyed array: current's order, incoming's additions appended",
         R"({"items":[{"id":"a"},{"id":"b"}],"nodes":[],"edges":[]})",
         R"({"items":[{"id":"a","v":1},{"id":"b"},{"id":"c"}],"nodes":[],"edges":[]})",
         R"({"items":[{"id":"a"},{"id":"b"},{"id":"d"}],"nodes":[],"edges":[]})", false, true,
         R"({"edges":[],"items":[{"id":"a","v":1},{"id":"b"},{"id":"d"},{"id":"c"}],"nodes":[]})", true},
        {"id-keyed drop applied with incoming removals", R"({"items":[{"id":"a"},{"id":"b"}],"nodes":[],"edges":[]})",
         R"({"items":[{"id":"a"}],"nodes":[],"edges":[]})",
         R"({"items":[{"id":"a"},{"id":"b"},{"id":"x"}],"nodes":[],"edges":[]})", true, true,
         R"({"edges":[],"items":[{"id":"a"},{"id":"x"}],"nodes":[]})", true},
        {"id-keyed drop ignored without incoming removals", R"({"items":[{"id":"a"},{"id":"b"}],"nodes":[],"edges":[]})",
         R"({"items":[{"id":"a"}],"nodes":[],"edges":[]})",
         R"({"items":[{"id":"a"},{"id":"b"},{"id":"x"}],"nodes":[],"edges":[]})", false, true,
         R"({"edges":[],"items":[{"id":"a"},{"id":"b"},{"id":"x"}],"nodes":[]})", false},
        {"docId and version stay current's", R"({"docId":"d","version":1,"nodes":[],"edges":[]})",
         R"({"docId":"e","version":2,"nodes":[],"edges":[]})", R"({"docId":"d","version":1,"nodes":[],"edges":[]})",
         false, true, R"({"docId":"d","edges":[],"nodes":[],"version":1})", false},
        {"missing arrays are added", nullptr, R"({"a":1})", R"({"a":1})", false, true,
         R"({"a":1,"edges":[],"nodes":[]})", true},
        {"incoming reorder of known nodes leads", R"({"nodes":[{"id":"a"},{"id":"b"},{"id":"c"}],"edges":[]})",
         R"({"nodes":[{"id":"c"},{"id":"a"},{"id":"b"}],"edges":[]})",
         R"({"nodes":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}],"edges":[]})", false, true,
         R"({"edges":[],"nodes":[{"id":"c"},{"id":"a"},{"id":"b"},{"id":"d"}]})", true},
        {"base order kept by incoming: current leads", R"({"nodes":[{"id":"a"},{"id":"b"}],"edges":[]})",
         R"({"nodes":[{"id":"a"},{"id":"b"},{"id":"e"}],"edges":[]})", R"({"nodes":[{"id":"b"},{"id":"a"}],"edges":[]})",
         false, true, R"({"edges":[],"nodes":[{"id":"b"},{"id":"a"},{"id":"e"}]})", true},
        {"edge to a removed node goes",
         R"({"nodes":[{"id":"a"},{"id":"b"}],"edges":[{"id":"e1","from":"a","to":"b"}]})",
         R"({"nodes":[{"id":"a"}],"edges":[{"id":"e1","from":"a","to":"b"}]})",
         R"({"nodes":[{"id":"a"},{"id":"b"}],"edges":[{"id":"e1","from":"a","to":"b"},{"id":"e2"}]})", true, true,
         R"({"edges":[{"id":"e2"}],"nodes":[{"id":"a"}]})", true},
        {"crossed moves: incoming's wins the cycle", R"({"nodes":[{"id":"A"},{"id":"B"}],"edges":[]})",
         R"({"nodes":[{"id":"B","sub":{"nodes":[{"id":"A"}],"edges":[]}}],"edges":[]})",
         R"({"nodes":[{"id":"A","sub":{"nodes":[{"id":"B"}],"edges":[]}}],"edges":[]})", false, true,
         R"({"edges":[],"nodes":[{"id":"B","sub":{"edges":[],"nodes":[{"id":"A"}]}}]})", true},
        {"moved into a deleted container: back to its base parent", R"({"nodes":[{"id":"S"},{"id":"X"}],"edges":[]})",
         R"({"nodes":[{"id":"S","sub":{"nodes":[{"id":"X"}],"edges":[]}}],"edges":[]})",
         R"({"nodes":[{"id":"X"}],"edges":[]})", false, true, R"({"edges":[],"nodes":[{"id":"X"}]})", false},
        {"added into a deleted container: gone", R"({"nodes":[{"id":"S"}],"edges":[]})",
         R"({"nodes":[{"id":"S","sub":{"nodes":[{"id":"N"}],"edges":[]}}],"edges":[]})",
         R"({"nodes":[{"id":"T"}],"edges":[]})", false, true, R"({"edges":[],"nodes":[{"id":"T"}]})", false},
        {"current's id-less nodes win over incoming's", R"({"nodes":["x"],"edges":[]})",
         R"({"nodes":["x","y"],"edges":[]})", R"({"nodes":["x"],"edges":[],"k":1})", false, true,
         R"({"edges":[],"k":1,"nodes":["x"]})", false},
        {"empty sub graph added by incoming is left out", R"({"nodes":[{"id":"a"}],"edges":[]})",
         R"({"nodes":[{"id":"a","sub":{"nodes":[],"edges":[]}}],"edges":[]})",
         R"({"nodes":[{"id":"a"}],"edges":[],"z":1})", false, true, R"({"edges":[],"nodes":[{"id":"a"}],"z":1})",
         false},
    };
    for (const auto& c : cases) {
        // Names the row in any failure below. Both checks are non-fatal, so one bad row does not
        // hide the rest.
        SCOPED_TRACE(c.name);
        // Owns the parsed base for as long as the merge holds a pointer to it. An empty optional
        // becomes a null pointer, which is how a row says there is no base at all.
        std::optional<json::value> base;
        if (c.base) base = json::parse(c.base);
        auto r = merge_collab_doc(base ? &*base : nullptr, json::parse(c.incoming), json::parse(c.current),
                                  c.apply_incoming_removals, c.keep_current_removals);
        EXPECT_EQ(canon(r.doc), c.merged);
        // Checked apart from the document, because a merge can return the right text and still
        // misreport whether current was altered.
        EXPECT_EQ(r.changed, c.changed);
    }
}

// The integer pairs sit on conversion edges. Cast to unsigned 64 bits, -1 would become
// 18446744073709551615, so signs must be looked at before comparing. Against a double,
// 9007199254740993 rounds to 9007199254740992 and counts as equal. Member order is ignored, array
// order is not, and an absent member differs from one that is null.
TEST(CollabMerge, EqualityOfValues) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"1", "1.0", true},       {"-1", "18446744073709551615", false}, {"9007199254740993", "9007199254740992.0", true},
        {"null", "false", false}, {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true}, {"[1,2]", "[2,1]", false},
        {R"("a")", R"("a")", true}, {R"({"a":1})", R"({"a":1,"b":null})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_values_equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
}

// Id a occurs at the top level and again inside s, and the index must keep the first. The sub of t
// has nodes but no edges array, so it is not followed and c stays unknown.
TEST(CollabMerge, IndexTakesFirstOccurrenceAndFollowsSubGraphs) {
    auto doc = json::parse(
        R"({"nodes":[{"id":"a"},{"id":"s","sub":{"nodes":[{"id":"a"},{"id":"b"}],"edges":[{"id":"e"}]}},
        {"id":"t","sub":{"nodes":[{"id":"c"}]}}],"edges":[]})");
    auto idx = build_graph_index(&doc);
    EXPECT_EQ(idx.nodes.size(), 4u);  // a (top level), s, t, b; nothing below t's sub, which has no edges
    // A missing id makes at() throw, which also fails the test. The empty parent shows that the
    // top-level a was kept, since the copy inside s would report s.
    EXPECT_EQ(idx.nodes.at("a").parent, std::nullopt);
    EXPECT_EQ(idx.nodes.at("b").parent, std::optional<std::string>("s"));
    EXPECT_EQ(idx.edges.at("e").parent, std::optional<std::string>("s"));
    EXPECT_FALSE(idx.nodes.contains("c"));
}

// Documents nested as deep as a message may be survive parsing, merging and writing.
TEST(CollabMerge, DeepDocuments) {
    // Wraps leaf in the given number of graphs, each holding one node whose sub is the next graph.
    // With one level the text is {"nodes":[{"id":"n0","sub":LEAF}],"edges":[]}. The second loop
    // must close exactly as many graphs as the first opened.
    auto nested = [](int levels, const char* leaf) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += R"({"nodes":[{"id":"n)" + std::to_string(i) + R"(","sub":)";
        s += leaf;
        for (int i = 0; i < levels; ++i) s += R"(}],"edges":[]})";
        return s;
    };
    // Three levels of JSON per graph level: 170 graph levels stay within 512.
    auto base_text = nested(170, R"({"nodes":[],"edges":[],"v":1})");
    // The wrappers take 170 * 3 = 510 levels, the leaf object is level 511 and its empty arrays
    // are level 512, so this text sits exactly at the limit. One more graph level would be
    // refused.
    auto base = parse_collab_json(base_text);
    ASSERT_TRUE(base);
    auto incoming = parse_collab_json(nested(170, R"({"nodes":[],"edges":[],"v":2})"));
    auto current = parse_collab_json(nested(170, R"({"nodes":[],"edges":[],"v":1,"w":3})"));
    // Fatal on purpose, because both optionals are dereferenced next.
    ASSERT_TRUE(incoming && current);
    // The three documents differ only in the innermost graph, so the merge has to descend through
    // every level. The leaf has nodes and edges and is therefore merged member by member: v comes
    // from incoming and w survives from current. Replacing it whole, as a plain object is, would
    // lose w.
    auto r = merge_collab_doc(&*base, *incoming, *current, true, true);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(canon(r.doc).find(R"("v":1)"), std::string::npos);
    EXPECT_NE(canon(r.doc).find(R"("v":2,"w":3)"), std::string::npos);

    // 512 brackets pass and 513 do not. Broken text yields an empty result as well, so callers
    // test the result instead of catching an exception.
    EXPECT_TRUE(parse_collab_json(std::string(512, '[') + std::string(512, ']')));
    EXPECT_FALSE(parse_collab_json(std::string(513, '[') + std::string(513, ']')));
    EXPECT_FALSE(parse_collab_json("{\"a\":"));
}

}  // namespace
}  // namespace pagelark::services
