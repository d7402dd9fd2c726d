#pragma once
// The attachment library, image clean-up and diagram trash routes over the
// test database, with a temporary upload root and data directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "path_settings.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {

struct AttachmentsApp : TestApp {
    std::filesystem::path root;  // removed at exit
    std::filesystem::path uploads() const { return process().config.paths->upload_dir; }
    std::filesystem::path data() const { return process().config.paths->data_dir; }

    NotesApp::User user(std::string_view prefix = "att") const;

    // Writes a file (parents created) and gives its path.
    std::filesystem::path write(const std::filesystem::path& path, const std::string& bytes);
    // An uploaded_images row; created_at as a DATETIME literal or NULL.
    std::int64_t add_image(std::int64_t user_id, const std::string& filename, const std::optional<std::string>& path,
                           const std::optional<std::string>& created_at = "2020-01-01 00:00:00");
    std::int64_t add_attachment(std::int64_t user_id, const std::string& rel_path,
                                const std::optional<std::int64_t>& note_id = std::nullopt,
                                const std::optional<std::string>& created_at = "2020-01-01 00:00:00");
};

AttachmentsApp& attachments_app();

std::string read_file(const std::filesystem::path& path);

}  // namespace pagelark::test
