/*
 * Sets up one application with the import routes for the whole process, and gives tests the means
 * to feed it and look at the result. The data directory is made first and its path goes into the
 * configuration the application is built from. For uploads, preview_file puts a form together,
 * multipart_body turns it into bytes and preview posts it as the given user; make_zip supplies
 * archives to send as the file's data. count and text read a single value straight from the test
 * database.
 */
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "support/imports_app.hpp"

#include <zip.h>

#include <cstdlib>
#include <stdexcept>

#include "routers/imports.hpp"

namespace pagelark::test {

ImportsApp& imports_app() {
    // Built on the first call and not deleted, so no destructor of the application runs at exit.
    // The process id in the directory name keeps test processes running side by side apart.
    static ImportsApp* app = [] {
        auto* a = new ImportsApp;
        a->data_dir = std::filesystem::temp_directory_path() / ("pagelark-imports-" + std::to_string(::getpid()));
        std::filesystem::create_directories(a->data_dir);
        // atexit takes a plain function, so its lambda cannot capture, but it can use a static.
        // Being constructed before the handler is registered, the path is destroyed only after the
        // handler has run.
        static std::filesystem::path cleanup_root = a->data_dir;
        std::atexit([] {
            // With an error_code, remove_all reports failure without throwing; an exception
            // leaving an exit handler would terminate the process.
            std::error_code ec;
            std::filesystem::remove_all(cleanup_root, ec);
        });
        Config config;
        config.secret->secret_key = "imports-test-secret";
        config.paths->data_dir = a->data_dir;
        // Assigns only the TestApp part, so data_dir set above stays as it is.
        static_cast<TestApp&>(*a) = build_test_app(std::move(config), {routers::imports_router});
        return a;
    }();
    return *app;
}

ImportsApp::User ImportsApp::user(std::string_view prefix) const {
    return TestApp::user(prefix);
}

// Each part is a delimiter line, its headers, an empty line and the data; the closing delimiter
// has two more dashes. Names go in unescaped, and the boundary must not occur in the data.
std::string multipart_body(const std::vector<ImportsApp::FormPart>& parts, std::string_view boundary) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) out += "; filename=\"" + *p.filename + "\"";
        out += "\r\n";
        if (p.filename) out += "Content-Type: application/octet-stream\r\n";
        out += "\r\n" + p.data + "\r\n";
    }
    out += "--" + std::string(boundary) + "--\r\n";
    return out;
}

TestResponse ImportsApp::preview(const User& as, const std::vector<FormPart>& parts) {
    constexpr std::string_view kBoundary = "----plkTestBoundary7MA4YWxk";
    TestRequest req("POST", "/api/import/preview");
    req.body(multipart_body(parts, kBoundary), "multipart/form-data; boundary=" + std::string(kBoundary));
    return send(std::move(req), as);
}

TestResponse ImportsApp::preview_file(const User& as, std::string filename, std::string data, std::string source,
                                      std::string root) {
    std::vector<FormPart> parts{{"file", std::move(data), std::move(filename)}};
    // An empty source or root leaves the field out altogether. To send a field that is present but
    // empty, use preview.
    if (!source.empty()) parts.push_back({"source", source, std::nullopt});
    if (!root.empty()) parts.push_back({"root_category", root, std::nullopt});
    return preview(as, parts);
}

TestResponse ImportsApp::post_json(const User& as, std::string target, std::string json) {
    return send("POST", std::move(target), as, std::move(json));
}

TestResponse ImportsApp::get(const User& as, std::string target) { return send("GET", std::move(target), as); }

std::int64_t ImportsApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

std::string ImportsApp::text(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::string>(sql));
}

std::string make_zip(const std::vector<ZipFile>& files) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    // zip_close drops the archive's reference to the source. This extra one keeps the finished
    // bytes readable until zip_source_free below.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open_from_source");
    for (const auto& f : files) {
        // The buffer is not copied, and libzip reads it only in zip_close, so `files` must stay
        // unchanged until then.
        zip_source_t* data = zip_source_buffer(z, f.data.data(), f.data.size(), 0);
        // The raw flag stores the name's bytes unconverted. Overwrite lets a repeated name replace
        // the earlier entry, so names must differ for the k-th record below to be the k-th file.
        zip_int64_t idx = zip_file_add(z, f.name.c_str(), data, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
        if (idx < 0) throw std::runtime_error("zip_file_add");
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), f.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    // The archive is written into the source by zip_close, so its size can be asked only now.
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    auto size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(src);
    zip_source_free(src);
    // The UTF-8 flag as each file asks, in the central directory and the local header.
    std::size_t pos = 0;
    std::size_t k = 0;
    while ((pos = out.find("PK\x01\x02", pos)) != std::string::npos && k < files.size()) {
        {
            auto flag = [&](std::size_t at) {
                out[at] = static_cast<char>(files[k].utf8_flag ? (out[at] | 0x08) : (out[at] & ~0x08));
            };
            // The flag word is at offset 8 of a central record, low byte first. The UTF-8 flag is
            // bit 11, which makes it bit 3 (0x08) of the byte at 9.
            flag(pos + 9);
            // The local header carries the flag as well.
            std::uint32_t local = static_cast<unsigned char>(out[pos + 42]) |
                                  (static_cast<unsigned char>(out[pos + 43]) << 8) |
                                  (static_cast<unsigned char>(out[pos + 44]) << 16) |
                                  (static_cast<std::uint32_t>(static_cast<unsigned char>(out[pos + 45])) << 24);
            // Offset 42 of the central record tells where the local header starts; there the flag
            // word is at 6, so its high byte is at 7.
            flag(local + 7);
        }
        pos += 4;
        ++k;
    }
    return out;
}

// Finds the first `"key":"` anywhere in the text, nested objects included, and only without spaces
// around the colon. For "token" the value starts 5 + 4 = 9 characters on. It runs to the next
// quote with escapes left undecoded, and a missing key gives an empty string.
std::string json_string_member(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
}

}  // namespace pagelark::test
