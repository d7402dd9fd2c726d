/*
 * Runs the upload and attachment routes against a temporary directory tree and builds the
 * multipart requests sent to them. uploads_app() creates the tree, points the configuration at it,
 * builds the app once and registers the tree's removal at exit. A test makes parts with
 * file_field() or text_field(), posts them with form(), then finds the stored file with
 * file_of_url() and reads it with slurp().
 */
#include "support/uploads_app.hpp"

#include <cstdlib>
#include <fstream>

#include "path_settings.hpp"
#include "routers/attachments.hpp"
#include "routers/attachments_notes.hpp"
#include "routers/uploads.hpp"
#include "routers/uploads_images.hpp"
#include "routers/uploads_media.hpp"
#include "secret_settings.hpp"
#include "static_files/static_files.hpp"

namespace pagelark::test {
namespace fs = std::filesystem;

// Each part is a delimiter line, its headers, a blank line and the data. The boundary itself
// starts with four dashes, so a delimiter line starts with six. Names are written unescaped and
// must hold no quotes or line breaks, and the data must not contain the delimiter. With no parts,
// only the closing delimiter is produced.
std::string multipart_body(const std::vector<FormPart>& parts) {
    std::string b(kFormBoundary);
    std::string out;
    for (const auto& p : parts) {
        out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
        out += "\r\n" + p.data + "\r\n";
    }
    return out + "--" + b + "--\r\n";
}

FormPart file_field(std::string data, std::string content_type, std::string filename) {
    return FormPart{"file", std::move(filename), std::move(content_type), std::move(data)};
}

FormPart text_field(std::string name, std::string value) {
    return FormPart{std::move(name), std::nullopt, std::nullopt, std::move(value)};
}

UploadsApp& uploads_app() {
    static UploadsApp* app = [] {
        auto* a = new UploadsApp;
        std::string tmpl = (fs::temp_directory_path() / "pagelark-up-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, hence the writable local copy.
        a->root = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "uploads-test-secret";
        config.paths->data_dir = a->root / "data";
        config.paths->upload_dir = a->root / "data" / "uploads";
        // The upload directory lies inside the data directory, so this one call creates both
        // before the app is built.
        fs::create_directories(config.paths->upload_dir);
        static_cast<TestApp&>(*a) = build_test_app(
            std::move(config), {routers::uploads_images_router, routers::uploads_router, routers::attachments_router,
                                routers::uploads_media_router, routers::attachments_notes_router});
        static_files::add_upload_route(a->router, a->state);
        // The exit handler cannot capture, so the path is kept in a static. It is constructed
        // before the handler is registered and is therefore destroyed only after the handler has
        // run.
        static fs::path cleanup_root = a->root;
        std::atexit([] {
            std::error_code ec;
            // With an error code, a failed removal does not throw during exit.
            fs::remove_all(cleanup_root, ec);
        });
        return a;
    }();
    return *app;
}

NotesApp::User UploadsApp::user(std::string_view prefix) const {
    // The qualified name is needed: this method hides the base's, and a plain user(prefix) would
    // call itself.
    return TestApp::user(prefix);
}

TestResponse UploadsApp::form(const std::string& target, const NotesApp::User& as, const std::vector<FormPart>& parts) {
    return send(TestRequest("POST", target)
                    .body(multipart_body(parts), "multipart/form-data; boundary=" + std::string(kFormBoundary)),
                as);
}

std::int64_t UploadsApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

fs::path file_of_url(const std::string& url) {
    // Drops the first 9 characters without checking them: "/uploads/a/b.png" becomes "a/b.png"
    // under the upload directory. The URL must therefore start with that prefix.
    return uploads_app().uploads() / url.substr(std::string("/uploads/").size());
}

std::string slurp(const fs::path& path) {
    // Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pagelark::test
