/*
 * Checks how request paths become files, with real files in a temporary directory and requests
 * sent straight to a router. The fixture writes a tree of small files with telling contents,
 * builds the application state over it and registers the upload route, the static routes and the
 * fallback, so the body of an answer shows which file was served. Tables of paths then fix the
 * status, body and cache headers, including paths that must not reach a file. The last tests call
 * the path, query and content type helpers directly and need no tree.
 */
#include "static_files/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "path_settings.hpp"
#include "proxy/brindle_settings.hpp"
#include "secret_settings.hpp"
#include "state_fwd.hpp"
#include "static_files/site_settings.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::static_files {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::TestRequest;

constexpr std::string_view kNotFound = R"({"detail":"Not Found"})";

// Creates the parent directories first and replaces an existing file. Binary mode keeps the size
// equal to the text, which the length and range checks rely on.
void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// A temporary tree with the three static roots, an upload root and a folder
// outside all of them that must never be reachable.
class StaticTree {
public:
    StaticTree() {
        // The process id keeps test programs running side by side apart, and the counter does the
        // same for trees within one process.
        root_ = fs::temp_directory_path() / ("pagelark-static-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        // A crashed run with the same process id may have left a tree behind, and its files would
        // change the results.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~StaticTree() {
        // The error code overload keeps a failed removal from throwing, which in a destructor
        // would end the program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // Pass relative names only: joining an absolute path with the standard operator would discard
    // the root.
    fs::path operator/(std::string_view rel) const { return root_ / std::string(rel); }

private:
    static inline int counter_ = 0;
    fs::path root_;
};

// The front-end directory can be named so that a test can point it at one that does not exist. The
// database pool is left empty, so these tests run without a database.
std::shared_ptr<AppState> make_state(const StaticTree& t, std::string_view frontend = "frontend") {
    Config c;
    c.secret->secret_key = "static-test-secret";
    c.paths->data_dir = t / "data";
    c.paths->upload_dir = t / "uploads";
    c.site->frontend_dist_dir = t / frontend;
    c.site->website_dir = t / "website";
    c.brindle->brindle_static_dir = t / "brindle";
    // The data directory is created here, before the state is built; the other roots are left as
    // the test made them.
    fs::create_directories(c.paths->data_dir);
    return test::build_test_app(std::move(c), {}, db::Pool{}, nullptr).state;
}

http::Router make_router(std::shared_ptr<AppState> state) {
    http::Router r;
    add_upload_route(r, state);
    add_static_routes(r, state);
    // The fallback takes requests that no route matches, such as "/app.js" or "/some/spa/route".
    r.fallback(spa_fallback_handler(state));
    return r;
}

class StaticFiles : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so every test starts with a fresh tree
    // and router.
    void SetUp() override {
        write_file(tree_ / "frontend/index.html", "FRONT-INDEX");
        write_file(tree_ / "frontend/app.js", "APP");
        write_file(tree_ / "frontend/APP2.JS", "UPPER");
        write_file(tree_ / "frontend/LICENSE", "LICENSE");
        write_file(tree_ / "frontend/assets/app.js", "ASSET-APP");
        write_file(tree_ / "frontend/docs/index.html", "DOCS-INDEX");
        fs::create_directories(tree_ / "frontend/emptydir");
        write_file(tree_ / "frontend/a/b.js", "AB");
        write_file(tree_ / "frontend/x/y.css", "XY");
        // The hidden files sit inside the served roots, so they are refused for their names and
        // not for their place.
        write_file(tree_ / "frontend/.env", "SECRET_KEY=leak");
        write_file(tree_ / "frontend/assets/.env", "SECRET_KEY=leak");
        write_file(tree_ / "frontend/sub/.git/config", "LEAK");
        write_file(tree_ / "website/index.html", "SITE-INDEX");
        write_file(tree_ / "website/page.html", "SITE-PAGE");
        write_file(tree_ / "website/.env", "LEAK");
        write_file(tree_ / "brindle/index.html", "BRINDLE-INDEX");
        write_file(tree_ / "brindle/b.js", "BRINDLE-B");
        write_file(tree_ / "outside/secret.txt", "OUTSIDE-SECRET");
        // A relative link target is resolved from the directory of the link, so these two lead to
        // the outside folder next to the roots. The two after them stay within the front end, but
        // the last one points to a hidden file.
        fs::create_symlink("../outside/secret.txt", tree_ / "frontend/link_out.txt");
        fs::create_symlink("../outside", tree_ / "brindle/dir_out");
        fs::create_symlink("app.js", tree_ / "frontend/link_in.js");
        fs::create_symlink(".env", tree_ / "frontend/link_env.js");
        state_ = make_state(tree_);
        router_ = std::make_unique<http::Router>(make_router(state_));
    }
    test::TestResponse get(std::string target, std::string method = "GET") {
        return call(*router_, TestRequest(std::move(method), std::move(target)));
    }

    // Declared first and so destroyed last: the files are removed after the router and the state
    // are gone.
    StaticTree tree_;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<http::Router> router_;
};

// NoCache stands for the three headers that forbid caching and LongLived for the one-year
// immutable header. None goes with the JSON not-found answer, which carries no cache header.
enum class Cache { NoCache, LongLived, None };

struct StaticCase {
    const char* target;
    int status;
    const char* body;  // nullptr: the not-found JSON
    Cache cache;
};

TEST_F(StaticFiles, PathsBecomeFilesWithFallbackAndCacheHeaders) {
    // A path with no file gets the index under "/RidiZizo" and "/home", but "/assets" and
    // "/brindle" answer 404. The index is sent uncached even for a missing name under
    // "/RidiZizo/assets", so it is not kept for a year under an asset's address. Names starting
    // with "api" or "uploads" give 404 instead of the index, so a client with a wrong address does
    // not get a page. A directory serves its own index.html if it has one.
    const StaticCase cases[] = {
        {"/RidiZizo", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/app.js", 200, "APP", Cache::NoCache},
        {"/RidiZizo/docs/", 200, "DOCS-INDEX", Cache::NoCache},
        {"/RidiZizo/docs", 200, "DOCS-INDEX", Cache::NoCache},
        {"/RidiZizo/emptydir", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/assets/app.js", 200, "ASSET-APP", Cache::LongLived},
        {"/RidiZizo/assets/missing.js", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/deep/link/route", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/api/x", 404, nullptr, Cache::None},
        {"/RidiZizo/uploads/x", 404, nullptr, Cache::None},
        {"/RidiZizo/a//b.js", 200, "AB", Cache::NoCache},
        {"/RidiZizo/a/./b.js", 200, "AB", Cache::NoCache},
        {"/assets/app.js", 200, "ASSET-APP", Cache::LongLived},
        {"/assets/missing.js", 404, nullptr, Cache::None},
        // Not matched by the asset route: the fallback serves the front end.
        {"/assets/", 200, "FRONT-INDEX", Cache::NoCache},
        {"/home/", 200, "SITE-INDEX", Cache::NoCache},
        {"/home/page.html", 200, "SITE-PAGE", Cache::NoCache},
        {"/home/nothing/here", 200, "SITE-INDEX", Cache::NoCache},
        {"/home/uploads/x", 404, nullptr, Cache::None},
        {"/brindle/", 200, "BRINDLE-INDEX", Cache::NoCache},
        {"/brindle/b.js", 200, "BRINDLE-B", Cache::NoCache},
        {"/brindle/missing.js", 404, nullptr, Cache::None},  // no fallback for the sibling tool
        // Router fallback.
        {"/app.js", 200, "APP", Cache::NoCache},
        {"/some/spa/route", 200, "FRONT-INDEX", Cache::NoCache},
        {"/ridizizo", 200, "FRONT-INDEX", Cache::NoCache},
        {"/x\\y.css", 200, "XY", Cache::NoCache},
        {"/api", 404, nullptr, Cache::None},
        {"/api/", 404, nullptr, Cache::None},
        {"/uploads", 404, nullptr, Cache::None},
        {"/uploads/", 404, nullptr, Cache::None},
        {"/brindle/../app.js", 404, nullptr, Cache::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = get(c.target);
        EXPECT_EQ(res.status, c.status);
        // Both branches have to be string views, as the conditional operator needs one common
        // type.
        EXPECT_EQ(res.body, c.body ? std::string_view(c.body) : kNotFound);
        switch (c.cache) {
            case Cache::NoCache:
                EXPECT_EQ(res.header("cache-control"), "no-cache, no-store, must-revalidate");
                EXPECT_EQ(res.header("pragma"), "no-cache");
                EXPECT_EQ(res.header("expires"), "0");
                break;
            case Cache::LongLived:
                EXPECT_EQ(res.header("cache-control"), "public, max-age=31536000, immutable");
                EXPECT_FALSE(res.header("pragma"));
                break;
            case Cache::None:
                EXPECT_EQ(res.header("content-type"), "application/json");
                EXPECT_FALSE(res.header("cache-control"));
                break;
        }
        if (c.status == 200) {
            EXPECT_EQ(res.header("content-length"), std::to_string(res.body.size()));
            EXPECT_EQ(res.header("accept-ranges"), "bytes");
        }
    }
}

// Hidden names, "..", drive letters, NUL and links out of the root never
// reach a file; with the fallback on, a refused path is still a 404 (never
// the index), and a link pointing outside counts as missing.
TEST_F(StaticFiles, NoPathLeavesItsRootOrReachesAHiddenFile) {
    // Encoded dots, slashes and backslashes are decoded before the path is judged, so they fare
    // like the plain ones. A link that leads outside or to a hidden file counts as missing: the
    // front end answers it with the index, while "/brindle" has no fallback and gives 404. A
    // leading "./" is refused although a "." further in is dropped.
    const StaticCase cases[] = {
        {"/RidiZizo/.env", 404, nullptr, Cache::None},
        {"/RidiZizo/%2eenv", 404, nullptr, Cache::None},
        {"/RidiZizo/sub/.git/config", 404, nullptr, Cache::None},
        {"/assets/.env", 404, nullptr, Cache::None},
        {"/home/.env", 404, nullptr, Cache::None},
        {"/brindle/.env", 404, nullptr, Cache::None},
        {"/.env", 404, nullptr, Cache::None},
        {"/sub/.git/config", 404, nullptr, Cache::None},
        {"/RidiZizo/./app.js", 404, nullptr, Cache::None},
        {"/RidiZizo/a/../app.js", 404, nullptr, Cache::None},
        {"/RidiZizo/a/%2e%2e/app.js", 404, nullptr, Cache::None},
        {"/RidiZizo/%2e%2e%2foutside%2fsecret.txt", 404, nullptr, Cache::None},
        {"/RidiZizo/..%5coutside%5csecret.txt", 404, nullptr, Cache::None},
        {"/RidiZizo/a\\..\\..\\outside\\secret.txt", 404, nullptr, Cache::None},
        {"/assets/..%2f..%2foutside%2fsecret.txt", 404, nullptr, Cache::None},
        {"/home/..%2ffrontend%2fapp.js", 404, nullptr, Cache::None},
        {"/RidiZizo/C:/outside/secret.txt", 404, nullptr, Cache::None},
        {"/RidiZizo/app.js%00.png", 404, nullptr, Cache::None},
        // An absolute path is read relative to the root.
        {"/RidiZizo//etc/passwd", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/%2Fetc%2Fpasswd", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/link_out.txt", 200, "FRONT-INDEX", Cache::NoCache},
        {"/brindle/dir_out/secret.txt", 404, nullptr, Cache::None},
        {"/RidiZizo/link_env.js", 200, "FRONT-INDEX", Cache::NoCache},
        {"/RidiZizo/link_in.js", 200, "APP", Cache::NoCache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = get(c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body ? std::string_view(c.body) : kNotFound);
        // These two repeat part of the exact comparison above so that a failure says plainly that
        // protected content came out.
        EXPECT_EQ(res.body.find("leak"), std::string::npos);
        EXPECT_EQ(res.body.find("OUTSIDE"), std::string::npos);
    }
}

TEST_F(StaticFiles, RootRedirectsAndStatus) {
    auto root = get("/");
    EXPECT_EQ(root.status, 307);
    EXPECT_EQ(root.header("location"), "/RidiZizo/");
    EXPECT_EQ(root.body, "");
    // The slash matters to the browser: relative links in the index page resolve below "/home/"
    // but would resolve against "/" from "/home".
    for (auto [target, location] : {std::pair{"/home", "/home/"}, std::pair{"/brindle", "/brindle/"}}) {
        auto res = get(target);
        EXPECT_EQ(res.status, 307) << target;
        EXPECT_EQ(res.header("location"), location) << target;
    }

    // Without an installed front end "/" answers a status and every
    // front-end path, the fallback included, is 404.
    auto bare = make_state(tree_, "no-frontend");
    // The same tree is used, so its front-end files exist on disk but are not under the configured
    // root and must not be found.
    auto router = make_router(bare);
    auto status = call(router, TestRequest("GET", "/"));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, R"({"service":"pagelark-native","status":"ok"})");
    for (const char* target : {"/RidiZizo/", "/RidiZizo/app.js", "/assets/app.js", "/anything"}) {
        auto res = call(router, TestRequest("GET", target));
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, kNotFound) << target;
    }
}

TEST_F(StaticFiles, ContentTypesMethodsHeadAndIgnoredRange) {
    EXPECT_EQ(get("/RidiZizo/app.js").header("content-type"), "text/javascript; charset=utf-8");
    // The extension is matched without regard to case, so "APP2.JS" gets the same type as
    // "app.js".
    EXPECT_EQ(get("/RidiZizo/APP2.JS").header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(get("/RidiZizo/LICENSE").header("content-type"), "application/octet-stream");
    EXPECT_EQ(get("/RidiZizo/").header("content-type"), "text/html; charset=utf-8");

    auto head = get("/RidiZizo/", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD sends no body but still gives the length GET would have: "FRONT-INDEX" is 11 bytes.
    EXPECT_EQ(head.header("content-length"), "11");
    EXPECT_EQ(head.header("cache-control"), "no-cache, no-store, must-revalidate");

    // Other methods only arrive through the fallback: 405 once a file is found.
    for (const char* target : {"/app.js", "/nothing/here"}) {
        // For "/nothing/here" the file found is the index, so this path gives 405 as well.
        auto res = get(target, "POST");
        EXPECT_EQ(res.status, 405) << target;
        EXPECT_EQ(res.body, "") << target;
    }
    // A refused path is answered before the method is looked at, so POST gets 404 here and not
    // 405.
    EXPECT_EQ(get("/.env", "POST").status, 404);

    // The static trees send whole files whatever the Range header says.
    auto ranged = call(*router_, TestRequest("GET", "/RidiZizo/app.js").header("range", "bytes=0-0"));
    // A plain 200 with no content-range tells the client that its range was not applied.
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, "APP");
    EXPECT_FALSE(ranged.header("content-range"));
}

// Public uploads need no database: ranges and headers of the upload route.
TEST_F(StaticFiles, PublicUploadRanges) {
    // The letters repeat every 26 bytes, so a range that starts a few bytes off gives different
    // text and fails the comparison.
    std::string data;
    for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>('a' + i % 26));
    write_file(tree_ / "uploads/users/7/avatars/f.bin", data);
    write_file(tree_ / "uploads/users/7/avatars/empty.bin", "");
    // The last two fields select the expected part of the data. They are unused for 416, where the
    // body must be empty.
    struct RangeCase {
        const char* range;
        int status;
        const char* content_range;  // nullptr: none
        std::size_t first, count;
    };
    // An end past the file is cut to the last byte: 150-999 gives 150 to 199, 50 bytes. A suffix
    // counts from the end, so -5 starts at 195, and -500 covers the whole file but is still a 206.
    // Offset 200 is one past the last byte and gives 416, as do reversed, malformed and
    // overflowing numbers. Several ranges or another unit make the header ignored, and the whole
    // file is sent with 200.
    const RangeCase cases[] = {
        {nullptr, 200, nullptr, 0, 200},
        {"bytes=0-0", 206, "bytes 0-0/200", 0, 1},
        {"bytes=10-19", 206, "bytes 10-19/200", 10, 10},
        {" bytes=190- ", 206, "bytes 190-199/200", 190, 10},
        {"bytes=150-999", 206, "bytes 150-199/200", 150, 50},
        {"bytes=-500", 206, "bytes 0-199/200", 0, 200},
        {"bytes=-5", 206, "bytes 195-199/200", 195, 5},
        {"bytes=+3-+4", 206, "bytes 3-4/200", 3, 2},
        {"bytes=500-", 416, "bytes */200", 0, 0},
        {"bytes=200-", 416, "bytes */200", 0, 0},
        {"bytes=10-5", 416, "bytes */200", 0, 0},
        {"bytes=-0", 416, "bytes */200", 0, 0},
        {"bytes=-", 416, "bytes */200", 0, 0},
        {"bytes=5", 416, "bytes */200", 0, 0},
        {"bytes=a-5", 416, "bytes */200", 0, 0},
        {"bytes=99999999999999999999-", 416, "bytes */200", 0, 0},
        {"bytes=0-99,100-199", 200, nullptr, 0, 200},
        {"items=0-9", 200, nullptr, 0, 200},
        {"bytes=\x01" "0-1", 200, nullptr, 0, 200},  // not a printable value: no Range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(none)");
        TestRequest req("GET", "/uploads/users/7/avatars/f.bin");
        // A null range sends no header at all, which is the plain download.
        if (c.range) req.header("range", c.range);
        auto res = call(*router_, req);
        EXPECT_EQ(res.status, c.status);
        if (c.content_range) {
            EXPECT_EQ(res.header("content-range"), c.content_range);
        } else {
            EXPECT_FALSE(res.header("content-range"));
        }
        if (c.status == 416) {
            EXPECT_EQ(res.body, "");
            // The one header left is content-range, checked above; a refused range must not carry
            // the year-long cache header.
            EXPECT_EQ(res.headers.entries().size(), 1u);
        } else {
            EXPECT_EQ(res.body, data.substr(c.first, c.count));
            EXPECT_EQ(res.header("content-length"), std::to_string(c.count));
            EXPECT_EQ(res.header("cache-control"), "public, max-age=31536000, immutable");
            EXPECT_EQ(res.header("accept-ranges"), "bytes");
        }
    }
    // An empty file has no first byte, so even "bytes=0-" cannot be met.
    auto empty = call(*router_, TestRequest("GET", "/uploads/users/7/avatars/empty.bin").header("range", "bytes=0-"));
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.header("content-range"), "bytes */0");

    // HEAD honours the range as well: bytes 0 to 9 inclusive make a length of 10, with no body.
    auto head = call(*router_, TestRequest("HEAD", "/uploads/users/7/avatars/f.bin").header("range", "bytes=0-9"));
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.header("content-range"), "bytes 0-9/200");
}

TEST(FileServing, CanonicalRelativePath) {
    // An empty result is the root itself, while nullopt means the path is refused; callers must
    // not mix them up. Names starting with a dot are refused, which covers "..", "..." and hidden
    // files, but "a..b" is fine. A drive letter is refused only at the start and only if it is a
    // letter, so "1:/x" and "a/C:/x" pass.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", ""},
        {"/", ""},
        {"a/b.js", "a/b.js"},
        {"//a//b.js", "a/b.js"},
        {"a/./b.js", "a/b.js"},
        {"a\\b.js", "a/b.js"},
        {"a/", "a"},
        {"./a", std::nullopt},
        {".", std::nullopt},
        {"a/..", std::nullopt},
        {"a/../b", std::nullopt},
        {"a/.hidden/b", std::nullopt},
        {".env", std::nullopt},
        {"a/...", std::nullopt},
        {"C:/x", std::nullopt},
        {"c:x", std::nullopt},
        {"1:/x", "1:/x"},
        {"a/C:/x", "a/C:/x"},
        {"a..b/c.d", "a..b/c.d"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(canonical_relative_path(in), out) << in;
    // The explicit length is needed, because a view made from the plain literal would stop at the
    // NUL and test just "a".
    EXPECT_EQ(canonical_relative_path(std::string_view("a\0b", 3)), std::nullopt);
}

TEST(FileServing, QueryParam) {
    // The first pair with a "=" wins, even with an empty value, and a bare "via" is passed over.
    // The value runs to the next "&" and may contain "=". It is percent-decoded, but "+" stays a
    // plus and "%zz" stays as written, while a byte that is not valid UTF-8 becomes U+FFFD. Names
    // are not decoded, so "%76ia" does not match "via".
    const std::tuple<std::optional<std::string_view>, const char*, std::optional<std::string>> cases[] = {
        {std::nullopt, "via", std::nullopt},
        {"", "via", std::nullopt},
        {"via=abc", "via", "abc"},
        {"x=1&via=a%2Fb+c", "via", "a/b+c"},
        {"via=&via=second", "via", "second"},
        {"via&via=x", "via", "x"},
        {"xvia=1&via=2", "via", "2"},
        {"%76ia=1", "via", std::nullopt},
        {"via=%ff", "via", "\xEF\xBF\xBD"},
        {"via=%zz", "via", "%zz"},
        {"via=a=b", "via", "a=b"},
    };
    for (const auto& [query, name, out] : cases) {
        // The query may be absent, so it is tested before it is printed.
        EXPECT_EQ(query_param(query, name), out) << (query ? *query : "(none)");
    }
}

TEST(FileServing, ExtensionsAndContentTypes) {
    // The last dot of the final path part decides, so "x.tar.GZ" gives ".gz" and the dot in
    // "a.b/c" does not count. A name whose only dot is its first character has no extension, and
    // one ending in a dot has the extension ".".
    const std::pair<const char*, std::optional<std::string>> exts[] = {
        {"a/b.PNG", ".png"}, {"x.tar.GZ", ".gz"}, {".env", std::nullopt}, {"LICENSE", std::nullopt},
        {"a.b/c", std::nullopt}, {"name.", "."}, {"..", std::nullopt}, {"x.\xff", std::nullopt},
    };
    for (const auto& [in, out] : exts) EXPECT_EQ(dotted_lower_extension(in), out) << in;
    // This lookup expects lower case: ".PNG" falls through to the general binary type. Pass
    // extensions through dotted_lower_extension first.
    const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".webm", "audio/webm"},               {".obj", "text/plain; charset=utf-8"},
        {".apk", "application/vnd.android.package-archive"},
        {".PNG", "application/octet-stream"},  {"", "application/octet-stream"},
        {".", "application/octet-stream"},     {".exe", "application/octet-stream"},
    };
    for (const auto& [in, out] : types) EXPECT_EQ(mime_for_extension(in), out) << in;
    EXPECT_EQ(image_mime_for_extension(".jpeg"), "image/jpeg");
    // No image type is given for SVG, so callers must handle the empty result.
    EXPECT_EQ(image_mime_for_extension(".svg"), std::nullopt);
    EXPECT_TRUE(is_inline_media_extension(".fbx"));
    EXPECT_FALSE(is_inline_media_extension(".pdf"));
}

}  // namespace
}  // namespace pagelark::static_files
