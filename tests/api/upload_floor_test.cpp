// Files that requests stream to the data directory stop at the floor of
// free space it keeps: an upload that would pass it is refused with 503 and
// leaves no part of itself, and once room is freed the same upload goes in.
// The volume is the test setting that takes it to hold 64 MiB less what the
// data directory holds, with a floor of 8 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/fs_usage.hpp"
#include "config.hpp"
#include "routers/accounts_misc.hpp"
#include "routers/attachments_notes.hpp"
#include "routers/imports.hpp"
#include "routers/reading_ebooks.hpp"
#include "routers/uploads.hpp"
#include "routers/uploads_images.hpp"
#include "routers/uploads_media.hpp"
#include "routers/user_backup.hpp"
#include "support/restore_fixtures.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/uploads_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kVolume = 64 * kMiB;
constexpr std::uint64_t kFloor = 8 * kMiB;
// Each upload carries this much; at the floor 1 MiB is left.
constexpr std::size_t kUpload = 2 * kMiB;

class UploadFloor : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        std::string tmpl = (fs::temp_directory_path() / "pagelark-floor-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        fs::create_directories(data() / "uploads");
        // Read as the server reads its settings.
        MapEnvironment env;
        env.cwd = root_;
        env.vars = {{"DATABASE_URL", "mysql://u@127.0.0.1:3306/db"},
                    {"SECRET_KEY", "upload-floor-test"},
                    {"PLK_DATA_DIR", data().string()},
                    {"UPLOAD_DIR", (data() / "uploads").string()},
                    {"HTTP_BODY_SPOOL_FREE_MB", std::to_string(kFloor / kMiB)},
                    {"DATA_DIR_TEST_VOLUME_MB", std::to_string(kVolume / kMiB)}};
        auto loaded = load_config(env);
        ASSERT_TRUE(std::holds_alternative<Config>(loaded)) << std::get<std::string>(loaded);
        Config config = std::get<Config>(std::move(loaded));
        app_ = build_test_app(std::move(config),
                              {routers::uploads_images_router, routers::uploads_router, routers::uploads_media_router,
                               routers::attachments_notes_router, routers::reading_ebooks_router,
                               routers::imports_router, routers::user_backup_router});
        routers::add_accounts_misc_routes(app_.router, app_.state);
        user_ = app_.user("floor");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path data() const { return root_ / "data"; }

    // A filler that leaves 1 MiB above the floor, then long enough for the
    // next look at the volume.
    void fill_to_the_floor() {
        const std::uint64_t used = summarize_dir_usage(data()).total_bytes;
        const std::uint64_t filler = kVolume - kFloor - used - kMiB;
        std::ofstream(data() / "filler.bin", std::ios::binary) << std::string(filler, 'f');
        std::this_thread::sleep_for(300ms);
    }
    void free_room() {
        fs::remove(data() / "filler.bin");
        std::this_thread::sleep_for(300ms);
    }
    // The regular files below the data directory, with their sizes.
    std::map<std::string, std::uintmax_t> files() const {
        std::map<std::string, std::uintmax_t> out;
        for (const auto& e : fs::recursive_directory_iterator(data())) {
            if (e.is_regular_file()) out[e.path().lexically_relative(data()).string()] = e.file_size();
        }
        return out;
    }

    TestResponse form(const std::string& target, const std::vector<FormPart>& parts) {
        return app_.send(TestRequest("POST", target)
                             .body(multipart_body(parts), "multipart/form-data; boundary=" + std::string(kFormBoundary)),
                         user_);
    }

    fs::path root_;
    TestApp app_;
    TestUser user_;
};

TEST_F(UploadFloor, AnUploadAtTheFloorIsRefusedAndLeavesNothing) {
    const std::string pad(kUpload, 'a');
    // The session that takes the chunk is started before the floor is reached.
    auto started = app_.send("POST", "/api/uploads/init", user_,
                             R"({"kind":"file","filename":"f.bin","size":)" + std::to_string(kUpload) +
                                 R"(,"chunk_size":)" + std::to_string(kUpload) + R"(,"total_chunks":1})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string session = started.body.substr(started.body.find(':') + 2, 32);
    struct Case {
        std::string name;
        std::function<TestResponse()> send;
        int status;  // once there is room
    } cases[] = {
        {"image", [&] { return form("/api/images/upload", {file_field("\x89PNG\r\n\x1A\n"s + pad, "image/png", "a.png")}); },
         201},
        {"attachment",
         [&] { return form("/api/attachments/files/upload", {file_field("%PDF-1" + pad, "application/pdf", "r.pdf")}); },
         201},
        {"audio", [&] { return form("/api/audio/upload", {file_field("ID3" + pad, "audio/mpeg", "a.mp3")}); }, 201},
        {"model", [&] { return form("/api/models/upload", {file_field("glTF\x02\0\0\0"s + pad, "", "m.glb")}); },
         201},
        {"chunk",
         [&] { return app_.send(TestRequest("PUT", "/api/uploads/" + session + "/chunk/0").body(pad), user_); }, 200},
        {"e-book",
         [&] { return form("/api/ebooks", {file_field(pad, "text/plain", "b.txt"), text_field("title", "书")}); }, 201},
        {"import", [&] { return form("/api/import/preview", {file_field("# t\n" + pad, "text/markdown", "n.md")}); },
         200},
        {"restore package",
         [&] {
             const std::string package = zip_bytes({{"notes/900101-a.md", note_file(900101, "a")},
                                                    {"manifest.json", manifest_json()},
                                                    {"assets/pad.bin", pad, true}});
             return form("/api/user-backup/restore/preview-upload", {file_field(package, "application/zip", "p.zip")});
         },
         200},
        {"avatar",
         [&] {
             return form("/api/auth/avatar", {file_field("\x89PNG\r\n\x1A\n"s + pad, "image/png", "me.png")});
         },
         200},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill_to_the_floor();
        const auto before = files();
        auto refused = c.send();
        EXPECT_EQ(refused.status, 503) << refused.body;
        EXPECT_EQ(refused.body, R"({"detail":"服务器存储空间不足，请稍后重试"})");
        const auto retry = std::stoi(std::string(refused.header("retry-after").value_or("0")));
        EXPECT_GE(retry, 30);
        EXPECT_LE(retry, 60);
        EXPECT_EQ(files(), before) << "a part of the refused upload was left";

        free_room();
        auto stored = c.send();
        EXPECT_EQ(stored.status, c.status) << stored.body.substr(0, 300);
    }
}

}  // namespace
}  // namespace pagelark::test
