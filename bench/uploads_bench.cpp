// Streamed upload benchmark, each side against a bare write in the same run:
//   uploads_bench <admin-mysql-url> [clients=4] [images=24] [files=4] [file-mib=64]
// Creates plk_bench_uploads from schema/ and serves the assembled router on
// loopback; curl clients (one process per request, `clients` at a time)
//   - POST /api/images/upload: `images` PNG files of 8 MiB as multipart forms,
//     one user per upload (the route allows 30 uploads in ten minutes);
//   - the chunked session routes: `files` attachments of `file-mib` MiB, each
//     started, sent in 8 MiB chunks and completed;
// beside writing the same bytes to files of a scratch folder from as many
// threads. Prints MB/s of both and their ratio, and how much this process's
// peak resident size grew over its resident size during each run, against the
// bytes sent.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "bench_support.hpp"
#include "config.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "state.hpp"

using namespace pagelark;
using namespace std::chrono_literals;
namespace fs = bench::fs;

namespace {

constexpr const char* kDatabase = "plk_bench_uploads";
constexpr const char* kSecret = "bench-uploads-secret";
constexpr std::size_t kImageBytes = 8 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 8 * 1024 * 1024;

using bench::run_command;
std::string quoted(const std::string& s) { return bench::shell_quoted(s); }

// `bytes` of noise, starting with `head`, written to `path` a piece at a
// time (the peak size of this process stays that of the server's work).
void write_payload(const fs::path& path, const std::string& head, std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string piece;
    for (std::size_t done = 0; done < bytes; done += piece.size()) {
        piece.assign(std::min<std::size_t>(1 << 20, bytes - done), '\0');
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(&piece[i], &v, 8);
        }
        if (done == 0) piece.replace(0, head.size(), head);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}

// `count` bytes of `from` at `offset` copied to `to`, a piece at a time.
void copy_range(const fs::path& from, std::size_t offset, std::size_t count, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::string piece;
    for (std::size_t done = 0; done < count; done += piece.size()) {
        piece.resize(std::min<std::size_t>(1 << 20, count - done));
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}

// `jobs` run by `clients` threads, each taking the next job; seconds taken.
double in_parallel(int clients, std::size_t jobs, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::mutex err_mutex;
    std::string error;
    auto t0 = bench::Steady::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < jobs;) {
                try {
                    job(i);
                } catch (const std::exception& e) {
                    std::lock_guard lock(err_mutex);
                    error = e.what();
                }
            }
        });
    for (auto& t : threads) t.join();
    if (!error.empty()) throw std::runtime_error(error);
    return bench::seconds_since(t0);
}

// The same bytes written to files of `dir` from `clients` threads.
double bare_write(int clients, const std::vector<fs::path>& sources, const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<std::string> bytes;
    for (const auto& s : sources) {
        std::ifstream in(s, std::ios::binary);
        bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    double secs = in_parallel(clients, bytes.size(), [&](std::size_t i) {
        std::ofstream out(dir / fmt::format("bare-{}", i), std::ios::binary | std::ios::trunc);
        for (std::size_t at = 0; at < bytes[i].size(); at += kChunkBytes)
            out.write(bytes[i].data() + at, static_cast<std::streamsize>(std::min(kChunkBytes, bytes[i].size() - at)));
        if (!out) throw std::runtime_error("bare write failed");
    });
    fs::remove_all(dir);
    return secs;
}

std::string field(const std::string& json, const std::string& key) {
    auto at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + json.substr(0, 300));
    at += key.size() + 4;
    return json.substr(at, json.find('"', at) - at);
}

void report(const char* name, std::size_t bytes, double route_s, double bare_s, long grew_kb) {
    double route = bytes / route_s / 1e6, bare = bytes / bare_s / 1e6;
    std::printf(
        "%-8s %8.1f MB | route %7.1f MB/s | bare write %7.1f MB/s | ratio %.2f | peak grew %.1f MB (%.3f of "
        "the bytes)\n",
        name, bytes / 1e6, route, bare, route / bare, grew_kb / 1024.0, grew_kb * 1024.0 / bytes);
    std::fflush(stdout);
}

int bench_main(const std::string& admin, int clients, int images, int files, std::size_t file_mib) {
    http::IoRuntime rt(bench::cores(), std::max(64u, bench::cores() * 4));
    auto bench_db = bench::create_database(rt, admin, kDatabase, bench::source_schema_dir(), 16);
    auto& pool = bench_db.pool;
    fs::path work = fs::temp_directory_path() / "plk-bench-uploads";
    fs::remove_all(work);
    fs::create_directories(work / "payload");

    Config config;
    config.secret->secret_key = kSecret;
    config.paths->data_dir = work / "data";
    config.paths->upload_dir = work / "data" / "uploads";
    config.attachments->note_attachment_max_mb = static_cast<std::int64_t>(file_mib) + 1;
    fs::create_directories(config.paths->upload_dir);
    auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
    http::Server server(rt, build_router(state));
    server.listen_blocking("127.0.0.1:0");
    server.start();
    const std::string base = fmt::format("http://127.0.0.1:{}", server.local_port());

    std::vector<std::string> tokens;
    for (int i = 0; i < std::max(images, files); ++i)
        tokens.push_back(bench::access_token(kSecret, bench::add_user(pool, fmt::format("bench_up_{}", i))));
    std::vector<fs::path> image_files, big_files;
    for (int i = 0; i < images; ++i) {
        image_files.push_back(work / "payload" / fmt::format("img{}.png", i));
        write_payload(image_files.back(), "\x89PNG\r\n\x1a\n", kImageBytes, static_cast<std::uint64_t>(i) + 1);
    }
    for (int i = 0; i < files; ++i) {
        big_files.push_back(work / "payload" / fmt::format("file{}.bin", i));
        write_payload(big_files.back(), "", file_mib * 1024 * 1024, static_cast<std::uint64_t>(i) + 1000);
    }
    const std::string curl = "curl -sS --fail-with-body -H 'Expect:' -o - ";

    // Images: one multipart POST each.
    bench::reset_peak_rss();
    long before = bench::proc_status_kb("VmRSS:");
    double route_s = in_parallel(clients, image_files.size(), [&](std::size_t i) {
        auto out = run_command(curl + "-H " + quoted("Authorization: Bearer " + tokens[i]) + " -F " +
                               quoted("file=@" + image_files[i].string() + ";type=image/png") + " -F purpose=note " +
                               quoted(base + "/api/images/upload"));
        field(out, "url");
    });
    long grew = bench::proc_status_kb("VmHWM:") - before;
    report("images", image_files.size() * kImageBytes, route_s, bare_write(clients, image_files, work / "bare"), grew);

    // Chunked sessions: start, the chunks in order, complete.
    const std::size_t size = file_mib * 1024 * 1024, chunks = (size + kChunkBytes - 1) / kChunkBytes;
    for (std::size_t c = 0; c < chunks; ++c)
        for (int f = 0; f < files; ++f)  // each chunk its own file, so that curl sends it from disk
            copy_range(big_files[static_cast<std::size_t>(f)], c * kChunkBytes,
                       std::min(kChunkBytes, size - c * kChunkBytes),
                       work / "payload" / fmt::format("file{}.part{}", f, c));
    bench::reset_peak_rss();
    before = bench::proc_status_kb("VmRSS:");
    route_s = in_parallel(clients, big_files.size(), [&](std::size_t i) {
        auto auth = " -H " + quoted("Authorization: Bearer " + tokens[i]) + " ";
        auto started =
            run_command(curl + auth + "-H 'Content-Type: application/json' --data-binary " +
                        quoted(fmt::format(R"({{"kind":"file","filename":"big{}.bin","size":{},"chunk_size":{},)"
                                           R"("total_chunks":{}}})",
                                           i, size, kChunkBytes, chunks)) +
                        " " + quoted(base + "/api/uploads/init"));
        auto id = field(started, "upload_id");
        for (std::size_t c = 0; c < chunks; ++c)
            run_command(curl + auth + "-X PUT -H 'Content-Type: application/octet-stream' --data-binary " +
                        quoted("@" + (work / "payload" / fmt::format("file{}.part{}", i, c)).string()) + " " +
                        quoted(fmt::format("{}/api/uploads/{}/chunk/{}", base, id, c)));
        run_command(curl + auth + "-X POST " + quoted(fmt::format("{}/api/uploads/{}/complete", base, id)));
    });
    grew = bench::proc_status_kb("VmHWM:") - before;
    report("chunked", big_files.size() * size, route_s, bare_write(clients, big_files, work / "bare"), grew);

    server.shutdown_blocking(5s);
    fs::remove_all(work);
    bench_db.drop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: uploads_bench <admin-mysql-url> [clients] [images] [files] [file-mib]\n");
        return 2;
    }
    db::library_init();
    auto arg = [&](int i, int dflt) { return argc > i ? std::max(1, std::atoi(argv[i])) : dflt; };
    try {
        return bench_main(argv[1], arg(2, 4), arg(3, 24), arg(4, 4), static_cast<std::size_t>(arg(5, 64)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uploads_bench: %s\n", e.what());
        return 1;
    }
}
