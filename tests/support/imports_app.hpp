#pragma once
// The import routes over the test database, with a data directory of their
// own, signed-in users, multipart forms and zip archives built in memory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_app.hpp"

namespace pagelark::test {

struct ImportsApp : TestApp {
    std::filesystem::path data_dir;

    using User = TestUser;
    User user(std::string_view prefix = "imp") const;

    struct FormPart {
        std::string name;
        std::string data;
        std::optional<std::string> filename;
    };
    TestResponse preview(const User& as, const std::vector<FormPart>& parts);
    // A one-file form with optional source and root folder.
    TestResponse preview_file(const User& as, std::string filename, std::string data, std::string source = "",
                              std::string root = "");
    TestResponse post_json(const User& as, std::string target, std::string json);
    TestResponse get(const User& as, std::string target);
    std::int64_t count(const std::string& sql);
    std::string text(const std::string& sql);
};

ImportsApp& imports_app();

std::string multipart_body(const std::vector<ImportsApp::FormPart>& parts, std::string_view boundary);

struct ZipFile {
    std::string name;
    std::string data;
    bool deflate = true;
    bool utf8_flag = true;  // false: the name bytes are stored without the UTF-8 flag
};
std::string make_zip(const std::vector<ZipFile>& files);

// A JSON member's raw text ("token":"..." gives the string without quotes).
std::string json_string_member(const std::string& body, const std::string& key);

}  // namespace pagelark::test
