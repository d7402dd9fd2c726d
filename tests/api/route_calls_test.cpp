// Routes bound straight to one service function: the caller's check, then
// the path ids in order, then the body, each refused in the framework's words;
// the inputs in the Python dialect, whose issues come in one list; and each
// router file reading its inputs in one of the two.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/py_fields.hpp"
#include "routers/accounts.hpp"
#include "routers/route_kit.hpp"
#include "routers/quote_topics.hpp"
#include "routers/vault.hpp"
#include "routers/wordbook.hpp"
#include "secret_settings.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

TestApp& app() {
    static TestApp* a = [] {
        Config config;
        config.secret->secret_key = "route-calls-secret";
        auto auth_routes = [](std::shared_ptr<AppState> state) {
            http::Router r;
            routers::add_accounts_routes(r, std::move(state));
            return r;
        };
        return new TestApp(build_test_app(std::move(config), {routers::wordbook_router, routers::quote_topics_router,
                                                              routers::vault_router, auth_routes}));
    }();
    return *a;
}

const std::string kData = "Failed to deserialize the JSON body into the target type: ";

TEST(RouteCalls, RefusalsComeInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("rc");
    struct Case {
        std::string method, target;
        bool signed_in;
        std::optional<std::string> body;
        int status;
        std::string answer;
    } cases[] = {
        // The sign-in check before a bad path id and a bad body.
        {"PUT", "/api/words/abc", false, "{", 401, R"({"detail":"未登录，请先登录"})"},
        {"DELETE", "/api/quote-topics/abc/items/xyz", false, std::nullopt, 401, R"({"detail":"未登录，请先登录"})"},
        // The path id before the body; the first path id before the second.
        {"PUT", "/api/words/abc", true, "{", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
        {"DELETE", "/api/quote-topics/abc/items/xyz", true, std::nullopt, 400,
         "Invalid URL: Cannot parse `abc` to a `i64`"},
        {"DELETE", "/api/quote-topics/1/items/xyz", true, std::nullopt, 400,
         "Invalid URL: Cannot parse `xyz` to a `i64`"},
        {"PUT", "/api/vault/items/x1", true, R"("x")", 400, "Invalid URL: Cannot parse `x1` to a `i64`"},
        // The body, refused with its record's name.
        {"PUT", "/api/words/1", true, R"("x")", 422,
         kData + R"(invalid type: string "x", expected struct WordUpdateIn at line 1 column 3)"},
        {"PUT", "/api/vault/items/1", true, R"("x")", 422,
         kData + R"(invalid type: string "x", expected struct ItemIn at line 1 column 3)"},
        {"PUT", "/api/vault/items/1", true, "[]", 422,
         kData + "invalid length 0, expected struct ItemIn with 2 elements at line 1 column 2"},
        {"POST", "/api/quote-topics/1/relations", true, "[]", 422,
         kData + "invalid length 0, expected struct RelationCreateIn with 4 elements at line 1 column 2"},
        {"POST", "/api/auth/login", false, R"("x")", 422,
         kData + R"(invalid type: string "x", expected struct LoginIn at line 1 column 3)"},
        {"POST", "/api/auth/2fa/enable", true, "[]", 422,
         kData + "invalid length 0, expected struct TwoFaCodeIn with 1 element at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = c.signed_in ? app().send(c.method, c.target, u, c.body) : app().send_anonymous(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
}

// ---- the Python dialect ------------------------------------------------------------

struct ProbeQuery {
    std::int64_t limit = 10;
    static ProbeQuery read(PyQuery& q) { return {clamp_i64(q.int_in("limit", 10, {1, 50}))}; }
};

struct ProbeIn {
    std::string name;
    std::int64_t count = 1;
    static ProbeIn read(PyFields& in) {
        return {in.text("name", {1, 8}).value_or(""), clamp_i64(in.integer_or("count", 1, {1, 9}))};
    }
};
struct SortedProbeIn : ProbeIn {
    static constexpr PyRules kRules{.answer = IssueAnswer::sorted_list};
    static SortedProbeIn read(PyFields& in) { return {ProbeIn::read(in)}; }
};
struct FirstProbeIn : ProbeIn {
    static constexpr PyRules kRules{.answer = IssueAnswer::first_msg};
    static FirstProbeIn read(PyFields& in) { return {ProbeIn::read(in)}; }
};

std::string probe(Process&, CallerId, NoteId note, ProbeQuery q, ProbeIn in) {
    return "{\"note\":" + std::to_string(note.value) + ",\"limit\":" + std::to_string(q.limit) + ",\"name\":\"" +
           in.name + "\",\"count\":" + std::to_string(in.count) + "}";
}

TestApp& py_app() {
    static TestApp* a = [] {
        Config config;
        config.secret->secret_key = "route-calls-py-secret";
        auto probes = [](std::shared_ptr<AppState> state) {
            using namespace routers;
            http::Router r;
            const auto note = py_path_id<NoteId>("id");
            r.post("/probe/{id}",
                   signed_in(state, calls(probe, user_id, note, py_query<ProbeQuery>, py_body<ProbeIn>, answer_text)));
            auto small = py_json_first_options();
            small.body_limit = 64;
            r.post("/probe-late/{id}",
                   signed_in_late(state, py_json_first,
                                  calls(probe, user_id, note, py_query<ProbeQuery>, py_body<ProbeIn>, answer_text)),
                   small);
            auto sorted = [](Process& s, CallerId c, NoteId n, SortedProbeIn in) { return probe(s, c, n, {}, in); };
            r.post("/probe-sorted/{id}",
                   signed_in(state, calls(sorted, user_id, py_path_id<NoteId>("id", SortedProbeIn::kRules),
                                          py_body<SortedProbeIn>, answer_text)));
            auto first = [](Process& s, CallerId c, NoteId n, FirstProbeIn in) { return probe(s, c, n, {}, in); };
            r.post("/probe-first/{id}",
                   signed_in(state, calls(first, user_id, py_path_id<NoteId>("id", FirstProbeIn::kRules),
                                          py_body<FirstProbeIn>, answer_text)));
            // Two calls in ten minutes, counted before the path and the body are read.
            r.post("/probe-counted/{id}",
                   signed_in(state, caller_first(user_rate_limit("probe:u:", 2, 600),
                                                 calls(probe, user_id, note, py_query<ProbeQuery>, py_body<ProbeIn>,
                                                       answer_text))));
            return r;
        };
        return new TestApp(build_test_app(std::move(config), {probes}));
    }();
    return *a;
}

constexpr std::string_view kIntParsing = R"({"type":"int_parsing","loc":["path","id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"})";
constexpr std::string_view kNoName = R"({"type":"string_too_short","loc":["body","name"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}})";

TEST(RouteCalls, PythonDialectIssuesComeInOneList) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = py_app().user("rcpy");
    const std::string both = "{\"detail\":[" + std::string(kIntParsing) + "," + std::string(kNoName) + "]}";
    struct Case {
        std::string target;
        bool signed_in;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        // The path's issues, then the query's, then the body's, in one list.
        {"/probe/abc?limit=0", true, R"({"name":"","count":"x"})", 422,
         "{\"detail\":[" + std::string(kIntParsing) +
             R"(,{"type":"greater_than_equal","loc":["query","limit"],"msg":"Input should be greater than or equal to 1","input":"0","ctx":{"ge":1}},)" +
             std::string(kNoName) +
             R"(,{"type":"int_parsing","loc":["body","count"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"}]})"},
        // JSON that does not parse is refused alone; the rest is not read.
        {"/probe/abc", true, "{", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting property name enclosed in double quotes"}}]})"},
        // A number outside 64 bits names the nearest end.
        {"/probe/99999999999999999999?limit=+7", true, R"({"name":"a"})", 200,
         R"({"note":9223372036854775807,"limit":7,"name":"a","count":1})"},
        // Late: the body's syntax before the sign-in, its members and the path after it.
        {"/probe-late/abc", false, "{", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting property name enclosed in double quotes"}}]})"},
        {"/probe-late/abc", false, R"({"name":""})", 401, R"({"detail":"未登录，请先登录"})"},
        {"/probe-late/abc", true, R"({"name":""})", 422, both},
        {"/probe-late/1", true, R"({"name":"a","count":1,"pad":")" + std::string(64, 'x') + R"("})", 413,
         "length limit exceeded"},
        // The same issues with their keys sorted, or only the first one's message.
        {"/probe-sorted/abc", true, R"({"name":""})", 422,
         R"({"detail":[{"input":"abc","loc":["path","id"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"},)"
         R"({"ctx":{"min_length":1},"input":"","loc":["body","name"],"msg":"String should have at least 1 character","type":"string_too_short"}]})"},
        {"/probe-first/abc", true, "{", 422,
         R"({"detail":"Input should be a valid integer, unable to parse string as an integer"})"},
        {"/probe-first/1", true, R"({"count":0,"name":""})", 422, R"({"detail":"String should have at least 1 character"})"},
    };
    for (const auto& c : cases) {
        auto r = c.signed_in ? py_app().send("POST", c.target, u, c.body) : py_app().send_anonymous("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
    }
}

TEST(RouteCalls, ACallerCheckComesAfterTheSignInAndBeforeTheInputs) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = py_app().user("rccount");
    // Callers without a sign-in are refused before the check, and do not count.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(py_app().send_anonymous("POST", "/probe-counted/1", "{").status, 401);
    // A malformed request counts as any other.
    EXPECT_EQ(py_app().send("POST", "/probe-counted/abc", u, "{").status, 422);
    auto ok = py_app().send("POST", "/probe-counted/1", u, R"({"name":"a"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"note":1,"limit":10,"name":"a","count":1})");
    // Past the limit its refusal comes before the path's and the body's.
    auto refused = py_app().send("POST", "/probe-counted/abc", u, "{");
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("操作过于频繁"), std::string::npos) << refused.body;
    // The count is the caller's own.
    EXPECT_EQ(py_app().send("POST", "/probe-counted/1", py_app().user("rccount2"), R"({"name":"b"})").status, 200);
}

// ---- one dialect a router ----------------------------------------------------------

// The text of a source file without its line comments.
std::string code_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string out, line;
    while (std::getline(in, line)) out += line.substr(0, line.find("//")) + "\n";
    return out;
}

// A router's routes refuse alike: its file reads inputs of the framework's
// dialect or of the Python one, never both (the kit's own names, unqualified;
// an area's own reader, svc::..., is the area's).
TEST(RouteCalls, EachRouterFileReadsItsInputsInOneDialect) {
    const std::string before = R"((^|[^:\w.]))";
    const std::regex python(before + R"((py_body<|py_query<|py_path_id<|read_py\(|py_json_first\b))");
    const std::regex framework(before + R"((path_id<|path_ids<|body<|query<|lenient_body<|read_json_body<|)"
                                        R"(read_json_as<|read_query<|read_json_value\b|read_json_with\(|)"
                                        R"(QueryReader\b|read_path_ids?\())");
    std::vector<std::string> both;
    std::size_t python_files = 0, framework_files = 0;
    const auto dir = std::filesystem::path(PAGELARK_SOURCE_DIR) / "src" / "routers";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto& file = entry.path();
        if (file.extension() != ".cpp" || file.stem() == "route_kit") continue;
        const std::string code = code_of(file);
        std::smatch py, fw;
        const bool reads_python = std::regex_search(code, py, python);
        const bool reads_framework = std::regex_search(code, fw, framework);
        python_files += reads_python;
        framework_files += reads_framework;
        if (reads_python && reads_framework)
            both.push_back(file.filename().string() + ": " + py.str(2) + " and " + fw.str(2));
    }
    EXPECT_TRUE(both.empty()) << ::testing::PrintToString(both);
    // The scan sees both kinds of router.
    EXPECT_GT(python_files, 10u);
    EXPECT_GT(framework_files, 10u);
}

}  // namespace
}  // namespace pagelark::test
