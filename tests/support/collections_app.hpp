#pragma once
// The collection inbox routes over the test database, with a temporary
// upload root, signed-in users and a compact way to lay out notes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

struct CollectionsApp {
    std::shared_ptr<AppState> state;
    http::Router router;
    std::filesystem::path root;  // removed at exit

    struct User {
        std::int64_t id = 0;
        std::string token;
    };
    User user(std::string_view prefix = "col");

    TestResponse send(std::string method, std::string target, const User& as,
                      std::optional<std::string> json = std::nullopt);
    TestResponse send_raw(std::string target, const User& as, std::string body, std::string content_type = {});

    struct Note {
        std::string title = "收集";
        std::string origin = "share";
        std::string process_status{};
        std::string read_status{};
        std::optional<std::string> category{};
        std::optional<std::string> collect_folder{};
        std::optional<std::string> source_url{};
        std::optional<std::string> cover_url{};
        std::optional<std::string> content = std::string("正文");
        bool deleted = false;
    };
    std::int64_t note(const User& owner, const Note& n);

    std::int64_t count(const std::string& sql);
    // The first column of the first row as text ("NULL" for NULL).
    std::string text(const std::string& sql);
    void exec(const std::string& sql);
};

CollectionsApp& collections_app();

}  // namespace pagelark::test
