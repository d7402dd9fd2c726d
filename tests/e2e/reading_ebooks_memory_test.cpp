// E-book uploads and downloads over real sockets: the file goes between the
// socket and the disk, so eight 100 MiB transfers at once do not hold the
// files in the server's memory.
#include <gtest/gtest.h>

#include <map>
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

// A whole multiple of the 1 MiB chunk sent below: the upload loop adds 1 MiB per turn and stops
// after 100 turns at exactly this size, as the announced content-length requires.
constexpr std::size_t kBookBytes = 100 * 1024 * 1024;
constexpr int kClients = 8;

// Two rounds run against one server: eight threads upload and are joined, then eight more all
// download the same stored file.
TEST(EbookTransfers, EightHundredMebibyteFilesStayOutOfMemory) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("bigreader")});
    auto token = test_token("k", user);
    TestServer server("ebook-mem");
    ASSERT_TRUE(server.start());
    const std::uint16_t port = server.port();
    // Peak RSS is a high-water mark that does not fall when memory is freed, so the baseline has
    // to be read before the first transfer.
    const long before = peak_rss_kib(server.process().pid());

    const std::string auth = "authorization: Bearer " + token;
    const std::string head = "--b0undary\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n大书\r\n"
                             "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.txt\"\r\n\r\n";
    // The leading CRLF belongs to the closing delimiter, not to the file, so the file part is
    // exactly kBookBytes long.
    const std::string tail = "\r\n--b0undary--\r\n";
    const std::string chunk(1024 * 1024, 'r');
    // Sized before the threads start, and each thread writes just its own element, so no lock is
    // needed.
    std::vector<int> upload_status(kClients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            RawClient c(port);
            c.send("POST /api/ebooks HTTP/1.1\r\nHost: t\r\n" + auth +
                   "\r\ncontent-type: multipart/form-data; boundary=b0undary\r\ncontent-length: " +
                   std::to_string(head.size() + kBookBytes + tail.size()) + "\r\n\r\n" + head);
            for (std::size_t sent = 0; sent < kBookBytes; sent += chunk.size()) c.send(chunk);
            c.send(tail);
            upload_status[i] = c.read_response(false, 120s).status;
        });
    for (auto& t : threads) t.join();
    // The joined threads must go before the vector is reused, since joining one a second time
    // throws.
    threads.clear();
    for (int s : upload_status) EXPECT_EQ(s, 201);
    auto note = db.run(db.pool().fetch_one<std::int64_t>("SELECT MAX(id) FROM notes WHERE user_id = ?", user));

    std::vector<std::size_t> downloaded(kClients, 0);
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            RawClient c(port);
            c.send(raw_request("GET", "/api/ebooks/" + std::to_string(note) + "/file", auth));
            auto res = c.read_head(30s);
            // Returning here leaves the count at 0, which fails the size check after the join.
            if (res.status != 200) return;
            while (downloaded[i] < kBookBytes) {
                auto piece = c.read_some(30s);
                if (piece.empty()) break;
                // Pieces are counted and dropped, so the client does not hold the files either.
                downloaded[i] += piece.size();
            }
        });
    for (auto& t : threads) t.join();
    for (auto n : downloaded) EXPECT_EQ(n, kBookBytes);

    const long after = peak_rss_kib(server.process().pid());
    EXPECT_LT(after - before, 1024L * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
}  // namespace pagelark::test
