// Partial files on the real binary: what a server killed in the middle of
// uploads leaves is swept when it starts again on its data directory, and
// never what a live server (beside it, or on the same folder) is writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSecret = "k";
constexpr std::string_view kBoundary = "plkb0undary";

// The regular files the process has open.
std::set<fs::path> open_files(pid_t pid) {
    std::set<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code lec;
        fs::path target = fs::read_symlink(it->path(), lec);
        if (!lec && fs::is_regular_file(target, lec)) out.insert(target);
    }
    return out;
}

void put(const fs::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

// A server on its own port (chosen by the system) over `data`.
std::unique_ptr<ServerProcess> start_server(const fs::path& root, const fs::path& data, std::uint16_t& port) {
    auto env = server_env(root, test_db().url(), kSecret, data);
    // Bodies that stall stay open for the whole test.
    env["HTTP_BODY_RATE_WINDOW_SECS"] = "600";
    auto p = std::make_unique<ServerProcess>(PAGELARK_SERVER_BINARY, root.string(), env);
    auto got = p->wait_for_port();
    if (!got) {
        ADD_FAILURE() << "no listening line\n" << p->out() << p->err();
        return p;
    }
    port = *got;
    return p;
}

std::string form_head(std::string_view filename, std::string_view type) {
    return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           std::string(filename) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
}

// One upload that stops half way: its connection stays open, the rest of the
// body never comes.
struct Upload {
    const char* kind;
    std::string method, target, content_type;
    std::string first;           // the bytes sent
    std::uint64_t announced = 0;  // content-length, more than `first`
};

Upload multipart(const char* kind, std::string target, std::string_view filename, std::string_view type,
                 std::size_t sent) {
    std::string head = form_head(filename, type);
    return {kind, "POST", std::move(target), "multipart/form-data; boundary=" + std::string(kBoundary),
            head + std::string(sent, 'p'), head.size() + 5'000'000};
}

// A JSON body past what is held in memory (16 MiB) goes to disk as it comes.
Upload spooled_body() {
    std::string body = R"({"changes":[],"pad":")" + std::string(17u << 20, 'j');
    return {"request body", "POST", "/api/sync/push", "application/json", body, body.size() + 3'000'000};
}

class PartialFiles : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        root_ = fs::temp_directory_path() / db.unique_name("plk-partial");
        fs::create_directories(root_);
        user_ = db.insert_user({.username = db.unique_name("partial")});
        auth_ = "authorization: Bearer " + test_token(kSecret, user_);
    }
    void TearDown() override {
        clients_.clear();
        for (auto* s : {&a_, &b_, &c_})
            if (*s) {
                (*s)->stop(30s);
            }
        std::error_code ec;
        for (const auto& f : seen_) fs::remove(f, ec);  // whatever a failed run left
        fs::remove_all(root_, ec);
    }

    // Sends the first part of `u` and gives the file the server opened for it.
    std::optional<fs::path> begin(const ServerProcess& server, std::uint16_t port, const Upload& u) {
        auto before = open_files(server.pid());
        auto client = std::make_unique<RawClient>(port);
        client->send(u.method + " " + u.target + " HTTP/1.1\r\nhost: t\r\n" + auth_ + "\r\ncontent-type: " +
                     u.content_type + "\r\ncontent-length: " + std::to_string(u.announced) + "\r\n\r\n");
        client->send(u.first);
        clients_.push_back(std::move(client));
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            for (const auto& f : open_files(server.pid()))
                if (!before.contains(f)) {
                    seen_.push_back(f);
                    return f;
                }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::string start_chunked_upload(std::uint16_t port) {
        RawClient c(port);
        c.send(raw_request("POST", "/api/uploads/init", auth_ + "\r\ncontent-type: application/json",
                           std::string(R"({"kind":"file","filename":"f.bin","size":4194304,"chunk_size":4194304,)"
                                       R"("total_chunks":1})")));
        auto r = c.read_response();
        EXPECT_EQ(r.status, 201) << r.body;
        if (r.status != 201) return "";
        return std::string(boost::json::parse(r.body).at("upload_id").as_string());
    }

    fs::path root_;
    std::int64_t user_ = 0;
    std::string auth_;
    std::unique_ptr<ServerProcess> a_, b_, c_;
    std::vector<std::unique_ptr<RawClient>> clients_;
    std::vector<fs::path> seen_;
};

TEST_F(PartialFiles, KilledServerLeavesNothingAfterRestartAndLiveServersKeepTheirs) {
    const fs::path data_a = root_ / "a", data_b = root_ / "b";
    std::uint16_t port_a = 0, port_b = 0;
    a_ = start_server(root_, data_a, port_a);
    b_ = start_server(root_, data_b, port_b);
    ASSERT_TRUE(port_a && port_b);

    const std::string upload_id = start_chunked_upload(port_a);
    ASSERT_FALSE(upload_id.empty());
    const Upload uploads[] = {
        spooled_body(),
        multipart("staged image", "/api/images/upload", "a.png", "image/png", 1 << 20),
        multipart("import", "/api/import/preview", "notes.md", "text/markdown", 1 << 20),
        multipart("e-book", "/api/ebooks", "book.txt", "text/plain", 1 << 20),
        multipart("restore upload", "/api/user-backup/restore/preview-upload", "backup.zip", "application/zip",
                  1 << 20),
        {"upload-session chunk", "PUT", "/api/uploads/" + upload_id + "/chunk/0", "application/octet-stream",
         std::string(3 << 20, 'c'), 4194304},
    };
    struct Left {
        const char* kind;
        fs::path file;
        std::uint64_t size = 0;
    };
    std::vector<Left> left;
    for (const auto& u : uploads) {
        SCOPED_TRACE(u.kind);
        auto f = begin(*a_, port_a, u);
        ASSERT_TRUE(f) << "no file opened for it";
        // Each instance keeps its partial files in its own data directory.
        EXPECT_EQ(f->string().rfind(data_a.string() + "/", 0), 0u) << *f;
        left.push_back({u.kind, *f});
    }
    // A live server beside it, in the middle of uploads of its own.
    std::vector<fs::path> live;
    for (const auto& u : {uploads[0], uploads[1]}) {
        auto f = begin(*b_, port_b, u);
        ASSERT_TRUE(f) << u.kind;
        live.push_back(*f);
    }

    a_->signal(SIGKILL);
    ASSERT_EQ(a_->wait(10s), 128 + SIGKILL);
    std::uint64_t bytes = 0;
    for (auto& l : left) {
        std::error_code ec;
        l.size = fs::file_size(l.file, ec);
        ASSERT_FALSE(ec) << l.kind << " left nothing to sweep: " << l.file;
        bytes += l.size;
    }

    // Started again on the same folder, while the other server goes on.
    a_ = start_server(root_, data_a, port_a);
    for (const auto& l : left) EXPECT_FALSE(fs::exists(l.file)) << l.kind << ": " << l.file;
    EXPECT_NE(a_->out().find(" INFO pagelark_backend: removed " + std::to_string(left.size()) + " partial files (" +
                             std::to_string(bytes) + " bytes) left by an earlier run\n"),
              std::string::npos)
        << a_->out();
    for (const auto& f : live) EXPECT_TRUE(fs::exists(f)) << f;

    // A second server on the live one's own folder leaves its files alone.
    std::uint16_t port_c = 0;
    c_ = start_server(root_, data_b, port_c);
    for (const auto& f : live) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(c_->out().find("partial files ("), std::string::npos) << c_->out();
    EXPECT_NE(c_->out().find("partial files in " + (data_b / ".spool").string() +
                             " are left: another server process uses it"),
              std::string::npos)
        << c_->out();

    // The restarted server serves uploads as before.
    RawClient check(port_a);
    check.send(raw_request("GET", "/api/health"));
    EXPECT_EQ(check.read_response().status, 200);
}

TEST_F(PartialFiles, ARestoreKilledWhileUnpackingLeavesNoStagedFilesButKeepsReplacedOriginals) {
    const fs::path data = root_ / "a";
    const fs::path staging = data / "uploads" / ".restore-staging";
    const fs::path unpacking = staging / (std::to_string(user_) + "-0123abcd");
    const fs::path placing = staging / (std::to_string(user_) + "-4567ef01");
    fs::create_directories(unpacking);
    fs::create_directories(placing);
    put(unpacking / "0", std::string(3000, 'a'));
    put(unpacking / "1", std::string(1000, 'b'));
    put(placing / "2", "new");
    put(placing / "kept-0", "the user's original");

    std::uint16_t port = 0;
    a_ = start_server(root_, data, port);
    ASSERT_TRUE(port);
    EXPECT_FALSE(fs::exists(unpacking));
    EXPECT_TRUE(fs::exists(placing / "kept-0"));
    EXPECT_NE(a_->out().find(" INFO pagelark_backend: removed 2 partial files (4000 bytes) left by an earlier run\n"),
              std::string::npos)
        << a_->out();
}

}  // namespace
}  // namespace pagelark::test
