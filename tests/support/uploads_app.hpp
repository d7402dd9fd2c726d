#pragma once
// The upload routes (images, passport, sessions, media, note attachments)
// over the test database, with a temporary upload root and data directory;
// multipart bodies built in code.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "path_settings.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

inline constexpr std::string_view kFormBoundary = "----plkUploadBoundary42";
std::string multipart_body(const std::vector<FormPart>& parts);
FormPart file_field(std::string data, std::string content_type, std::string filename);
FormPart text_field(std::string name, std::string value);

struct UploadsApp : TestApp {
    std::filesystem::path root;  // removed at exit
    std::filesystem::path uploads() const { return process().config.paths->upload_dir; }
    std::filesystem::path data() const { return process().config.paths->data_dir; }

    NotesApp::User user(std::string_view prefix = "up") const;
    TestResponse form(const std::string& target, const NotesApp::User& as, const std::vector<FormPart>& parts);
    std::int64_t count(const std::string& sql);
};

UploadsApp& uploads_app();

// The file behind an "/uploads/..." URL.
std::filesystem::path file_of_url(const std::string& url);
std::string slurp(const std::filesystem::path& path);

}  // namespace pagelark::test
