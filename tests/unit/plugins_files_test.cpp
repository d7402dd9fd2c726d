/*
 * Checks the parts that serve plugin and installer downloads: reading versions from installer
 * names, signing and verifying download tokens, parsing the registry, and finding, hashing and
 * resolving files in a plugin's folder. The name, version and token tests work on values alone,
 * with the time passed in. The file test builds a small tree in a TempDir, with links that lead
 * inside and outside, and runs the lookups against it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/accounts/access_token.hpp"
#include "services/plugins/client_downloads.hpp"
#include "services/plugins/plugin_files.hpp"
#include "services/plugins/plugin_registry.hpp"

namespace pagelark::services::plugins {
namespace {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pagelark-plugins-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that it may
        // change, not a constant string.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error code remove_all reports a failed removal instead of throwing, which in a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((path / rel).parent_path());
        std::ofstream(path / rel, std::ios::binary) << text;
    }
};

TEST(PluginInstallers, NameTable) {
    struct Case {
        std::string name;
        bool ok;
        std::string version;
        bool beta;
    };
    // At least two number parts are needed and a fifth is dropped. A beta number that is 0,
    // missing or too large makes the name a plain release, and leading zeros go, so beta04 becomes
    // beta.4. Digits of other scripts count and are kept as written, while the letters must match
    // in case.
    for (const auto& c : std::vector<Case>{
             {"Pagelark_Setup_v1.2.3_beta4.exe", true, "1.2.3-beta.4", true},
             {"Pagelark_Setup_v1.2.3_beta0.exe", true, "1.2.3", false},
             {"Pagelark_Setup_v1.2.3_beta.exe", true, "1.2.3", false},
             {"Pagelark_Setup_v1.2.3_beta04.exe", true, "1.2.3-beta.4", true},
             {"Pagelark_Setup_v1.exe", false, "", false},
             {"Pagelark_Setup_v1.2.3.4.5.exe", true, "1.2.3.4", false},
             {"Pagelark_Setup_v١.٢.exe", true, "١.٢", false},
             {"Pagelark_Setup_v1.2.3_beta99999999999.exe", true, "1.2.3", false},
             {"pagelark_setup_v1.2.exe", false, "", false},
         }) {
        auto got = parse_installer_name(c.name);
        EXPECT_EQ(got.has_value(), c.ok) << c.name;
        if (got && c.ok) {
            EXPECT_EQ(got->version_name, c.version) << c.name;
            EXPECT_EQ(got->is_beta, c.beta) << c.name;
        }
    }
    // Underscores and dots are escaped too, though a URL would allow them as they are.
    EXPECT_EQ(installer_download_location("Pagelark_Setup_v1.2.3.exe"),
              "/api/exe/download/Pagelark%5FSetup%5Fv1%2E2%2E3%2Eexe");
    for (const char* bad : {"a/b", "a\\b", "..Pagelark_Setup_v1.2.exe", ""}) EXPECT_FALSE(installer_name_is_safe(bad));
    EXPECT_TRUE(installer_name_is_safe("Pagelark_Setup_v1.2.exe"));
}

TEST(PluginInstallers, VersionCodes) {
    // The code is major * 1,000,000 + minor * 1,000 + patch, so 2.3.4 gives 2,003,004.
    EXPECT_EQ(version_code_of("2.3.4"), 2'003'004);
    EXPECT_EQ(version_code_of("1.2"), 1'002'000);
    EXPECT_EQ(version_code_of("1.2.3.9"), 1'002'003);
    // "3-beta" is not a number, so the patch counts as 0; the code of a beta is therefore that of
    // 1.2.0.
    EXPECT_EQ(version_code_of("1.2.3-beta.1"), 1'002'000);
    EXPECT_EQ(version_code_of("-1.0.0"), -1'000'000);
    // The product would overflow 64 bits, so it stops at the largest value.
    EXPECT_EQ(version_code_of("9223372036854775807.0.0"), INT64_MAX);
}

TEST(PluginTokens, DownloadTokenChecks) {
    const std::string key = "k";
    auto now = 1'700'000'000;
    // The lifetime is in minutes: 1440 of them are 86,400 s. The token holds in the last second
    // before that and is refused at exactly 86,400.
    auto t = issue_plugin_download_token(key, CallerId{42}, "pdf-tool", 1440, now);
    EXPECT_EQ(verify_plugin_download_token(key, t, "pdf-tool", now + 86'399), 42);
    EXPECT_FALSE(verify_plugin_download_token(key, t, "pdf-tool", now + 86'400));
    EXPECT_FALSE(verify_plugin_download_token(key, t, "other", now));
    EXPECT_FALSE(verify_plugin_download_token("other-key", t, "pdf-tool", now));
    EXPECT_FALSE(verify_plugin_download_token(key, t + ".x", "pdf-tool", now));
    EXPECT_FALSE(verify_plugin_download_token(key, t + "=", "pdf-tool", now));
    EXPECT_FALSE(verify_plugin_download_token(key, std::nullopt, "pdf-tool", now));
    // Same key, same user and still unexpired: an access token must not pass as a download token.
    auto access = issue_access_token(key, UserId{42}, std::nullopt, "access", std::nullopt, 30, 0, now);
    EXPECT_FALSE(verify_plugin_download_token(key, access, "pdf-tool", now));
    // A 100-byte key is hashed first, as HMAC prescribes; it still verifies.
    std::string long_key(100, 'z');
    EXPECT_EQ(verify_plugin_download_token(long_key, issue_plugin_download_token(long_key, CallerId{7}, "p", 1, now), "p", now),
              7);
}

TEST(PluginFiles, RegistryArtifactsManifestAndPaths) {
    auto reg = parse_plugin_registry(R"({"plugins":[{"id":"a"},{"name":"no id"},5,{"id":7}],"categories":[{"id":1}],)"
                                     R"("schedule":[]})");
    EXPECT_EQ(reg.entries.size(), 2u);
    EXPECT_EQ(reg.categories.size(), 1u);
    EXPECT_FALSE(reg.schedule);
    // A byte order mark before the JSON makes the whole registry read as empty.
    EXPECT_TRUE(parse_plugin_registry("\xEF\xBB\xBF{\"plugins\":[{\"id\":\"a\"}]}").entries.empty());
    EXPECT_TRUE(valid_plugin_id("pdf_tool-2"));
    for (const std::string& bad : std::vector<std::string>{"", "a.b", std::string(65, 'a'), "../x"}) EXPECT_FALSE(valid_plugin_id(bad)) << bad;

    TempDir root;
    root.write("p/B.zip", "b");
    root.write("p/a.ZIP", "a");
    root.write("p/readme.txt", "x");
    fs::create_directories(root.path / "p" / "dir.zip");
    auto art = find_plugin_artifact(root.path, "p");
    ASSERT_TRUE(art);
    // In byte order capitals come before small letters, so B.zip is first. The folder dir.zip and
    // the text file do not count.
    EXPECT_EQ(art->path.filename(), "B.zip");
    EXPECT_EQ(art->content_type, "application/zip");

    root.write("p/unpacked/B.js", "1");
    root.write("p/unpacked/a.js", "22");
    root.write("p/unpacked/a/b.js", "333");
    root.write("outside.txt", "secret");
    fs::create_symlink(root.path / "outside.txt", root.path / "p" / "unpacked" / "link.txt");
    fs::create_symlink(root.path / "p" / "unpacked" / "a.js", root.path / "p" / "unpacked" / "inner.js");
    auto files = hash_plugin_files(root.path / "p" / "unpacked");
    ASSERT_TRUE(files);
    std::vector<std::string> paths;
    for (const auto& f : *files) paths.push_back(f.path);
    // Both links are left out, even the one that stays inside the folder. The order is by bytes of
    // the whole path: '.' sorts before '/', so a.js precedes a/b.js.
    EXPECT_EQ(paths, (std::vector<std::string>{"B.js", "a.js", "a/b.js"}));
    // The SHA-256 of the single character "1", which is all that B.js holds.
    EXPECT_EQ((*files)[0].sha256, "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b");
    EXPECT_EQ((*files)[2].size, 3u);

    auto unpacked = root.path / "p" / "unpacked";
    EXPECT_TRUE(resolve_update_file(unpacked, " a/b.js "));
    // A link is followed when its target lies in the folder, although the hashed list does not
    // name it.
    EXPECT_TRUE(resolve_update_file(unpacked, "inner.js"));
    // Several of these would reach a real file if simply opened, such as "./a.js", "a//b.js" and
    // "../../outside.txt", so they are refused for their form or target and not because nothing is
    // there. The last one, "a", is a folder.
    for (const char* bad : {"../../outside.txt", "./a.js", "a//b.js", "a/", "/a.js", "a\\b.js", "   ", "link.txt", "a"})
        EXPECT_FALSE(resolve_update_file(unpacked, bad)) << bad;
}

}  // namespace
}  // namespace pagelark::services::plugins
