/*
 * Gives attachment tests one shared application and the means to plant what its routes act on. The
 * first call to attachments_app builds the app over a new temporary directory; later calls return
 * the same object, so tests share its root. Files and table rows are planted separately: write
 * touches only the disk, and the add_ methods only insert a row, so a test that needs both must
 * make both.
 */
#include "support/attachments_app.hpp"

#include <cstdlib>
#include <fstream>

#include "path_settings.hpp"
#include "routers/attachments.hpp"
#include "routers/attachments_diagram_trash.hpp"
#include "routers/attachments_images_cleanup.hpp"
#include "secret_settings.hpp"

namespace pagelark::test {
namespace fs = std::filesystem;

AttachmentsApp& attachments_app() {
    static AttachmentsApp* app = [] {
        auto* a = new AttachmentsApp;
        // mkdtemp replaces the X's in place, so the template has to be a writable string that ends
        // in them.
        std::string tmpl = (fs::temp_directory_path() / "pagelark-att-XXXXXX").string();
        a->root = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "attachments-test-secret";
        config.paths->data_dir = a->root / "data";
        config.paths->upload_dir = a->root / "data" / "uploads";
        fs::create_directories(config.paths->upload_dir);
        // Assigns only the TestApp part of the object, so the root set above is kept.
        static_cast<TestApp&>(*a) = build_test_app(
            std::move(config), {routers::attachments_diagram_trash_router, routers::attachments_router,
                                routers::attachments_images_cleanup_router});
        // atexit takes a plain function, which cannot capture, hence a static copy of the root. It
        // is constructed before the handler is registered and so is destroyed after the handler
        // has run.
        static fs::path cleanup_root = a->root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(cleanup_root, ec);
        });
        return a;
    }();
    return *app;
}

NotesApp::User AttachmentsApp::user(std::string_view prefix) const {
    return TestApp::user(prefix);
}

fs::path AttachmentsApp::write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::int64_t AttachmentsApp::add_image(std::int64_t user_id, const std::string& filename,
                                       const std::optional<std::string>& path,
                                       const std::optional<std::string>& created_at) {
    auto r = test_db().run(test_db().pool().execute(
        "INSERT INTO uploaded_images (user_id, filename, path, purpose, original_name, mime_type, size, width, height, "
        "created_at) VALUES (?, ?, ?, 'note', ?, 'image/png', 1, 10, 20, ?)",
        user_id, filename, path, "原图-" + filename, created_at));
    return static_cast<std::int64_t>(r.last_insert_id);
}

std::int64_t AttachmentsApp::add_attachment(std::int64_t user_id, const std::string& rel_path,
                                            const std::optional<std::int64_t>& note_id,
                                            const std::optional<std::string>& created_at) {
    auto r = test_db().run(test_db().pool().execute(
        "INSERT INTO note_attachments (user_id, note_id, rel_path, original_name, ext, mime_type, size, sha256, "
        "created_at) VALUES (?, ?, ?, ?, 'pdf', 'application/pdf', 1, 'abc', ?)",
        user_id, note_id, rel_path, "文档.pdf", created_at));
    return static_cast<std::int64_t>(r.last_insert_id);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pagelark::test
