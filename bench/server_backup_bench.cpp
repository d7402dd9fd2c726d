// Server backup console benchmark, all in one run:
//   server_backup_bench [work-dir] [packages=60] [entries=20000] [verify-mib=2048]
// 1. Chain summary of <packages> packages of <entries> members each, beside
//    opening every package once for its manifest (target ratio >= 0.5).
// 2. Verify of one package of <verify-mib> MiB, beside one SHA-256 pass of
//    the file plus one libzip pass over its members (target >= 0.8, deep
//    >= 0.5), and the peak resident size over idle (target <= 64 MiB).
// The fixtures are written by a child process, so the peak size of this
// process stays that of the measurements. The work directory is removed.
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/server_backup/packages.hpp"
#include "services/server_backup/verify.hpp"

using namespace pagelark::services::server_backup;
namespace fs = std::filesystem;

namespace {

// One round only, so each figure is a single run and not the best of several.
double seconds_of(auto&& fn) { return pagelark::bench::best_seconds(1, fn); }

using pagelark::bench::peak_rss_kb;

void add_entry(zip_t* z, const std::string& name, const std::string& data) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    auto i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // Stored, not deflated: the archive is about as large as its members, and reading it back
    // costs no inflating.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
}

// Every seventh package is a weekly full one and the others are daily incrementals. 60 packages
// give nine full ones, the last (number 56) followed by only three incrementals.
void write_chain_fixture(const fs::path& dir, int packages, int entries) {
    // Built once, outside the package loop: libzip reads these bytes at zip_close, and every
    // package stores the same bodies.
    std::vector<std::string> bodies(static_cast<std::size_t>(entries));
    for (int e = 0; e < entries; ++e) bodies[static_cast<std::size_t>(e)] = "content " + std::to_string(e);
    for (int p = 0; p < packages; ++p) {
        char stamp[32];
        // One package an hour, 24 a day: package 25 gets 20250102-010000. Up to 744 packages stay
        // within January.
        std::snprintf(stamp, sizeof stamp, "202501%02d-%06d", 1 + p / 24, p % 24 * 10000);
        std::string name = std::string("ridizizo-") + (p % 7 == 0 ? "weekly-" : "daily-") + stamp + ".zip";
        int err = 0;
        zip_t* z = zip_open((dir / name).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        std::string manifest = p % 7 == 0 ? R"({"uploads_mode": "full"})" : R"({"uploads_mode": "incremental"})";
        add_entry(z, "pagelark-manifest.json", manifest);
        add_entry(z, "ridizizo.sql", "dump");
        for (int e = 0; e < entries; ++e)
            add_entry(z, "uploads/f" + std::to_string(e) + ".bin", bodies[static_cast<std::size_t>(e)]);
        zip_close(z);
    }
}

void write_big_fixture(const fs::path& path, std::size_t mib) {
    constexpr std::size_t kMember = 32u << 20;
    // Rounded down to whole 32 MiB members, but at least one: 2048 gives 64 members, 100 gives 3
    // (96 MiB) and 10 still gives 32 MiB.
    std::size_t members = std::max<std::size_t>(1, (mib << 20) / kMember);
    // All members stay in memory until zip_close has read them. In the measuring process this
    // would raise the very peak that is reported.
    std::vector<std::string> data(members, std::string(kMember, '\0'));
    // A fixed start gives the same bytes on every run. It must not be zero, because the shifts and
    // xors below would then yield only zeros. The state runs on from one member to the next, so
    // their contents differ.
    std::uint64_t x = 88172645463325252ull;
    std::string index = "{";
    for (std::size_t m = 0; m < members; ++m) {
        auto* p = reinterpret_cast<std::uint64_t*>(data[m].data());
        for (std::size_t i = 0; i < kMember / 8; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            p[i] = x;
        }
        // Hashes the same bytes that are stored below, so the index entry matches its member.
        Sha256Stream sha;
        sha.update(data[m]);
        index += (m ? "," : "") + std::string("\"uploads/m") + std::to_string(m) + ".bin\": {\"size\": " +
                 std::to_string(kMember) + ", \"sha256\": \"" + sha.hex() + "\"}";
    }
    index += "}";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    add_entry(z, "ridizizo.sql", "dump");
    add_entry(z, "files-index.json", index);
    for (std::size_t m = 0; m < members; ++m) add_entry(z, "uploads/m" + std::to_string(m) + ".bin", data[m]);
    zip_close(z);
}

template <class F>
void in_child(F&& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // Unlike exit, this does not flush stdio: text the parent printed before the fork may
        // still sit in the copied buffer and would come out twice.
        _exit(0);
    }
    int st = 0;
    // Blocks until the child has ended, so writing never overlaps measuring.
    waitpid(pid, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("plk-backup-bench-" + std::to_string(getpid()));
    int packages = argc > 2 ? std::atoi(argv[2]) : 60;
    int entries = argc > 3 ? std::atoi(argv[3]) : 20000;
    std::size_t mib = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 2048;
    // Kept apart so that listing the chains directory does not pick up the big package.
    fs::path chains = work / "chains", big = work / "big";
    fs::create_directories(chains);
    fs::create_directories(big);

    std::printf("writing %d packages of %d entries and one of %zu MiB under %s\n", packages, entries, mib, work.c_str());
    in_child([&] { write_chain_fixture(chains, packages, entries); });
    fs::path pkg = big / "ridizizo-weekly-20250101-000000.zip";
    in_child([&] { write_big_fixture(pkg, mib); });
    // The peak never falls by itself, so this reading is the floor for the growth computed at the
    // end.
    long idle = peak_rss_kb();

    // 1. Chains. Each measurement runs once unmeasured first, so all of them read from the page cache.
    auto open_each = [&] {
        for (const auto& p : list_backup_packages(chains)) (void)read_zip_json_entry(p, kPackageManifestEntry);
    };
    open_each();
    double once = seconds_of(open_each);
    double summary = seconds_of([&] { (void)summarize_backup_chains(chains); });
    // Baseline over summary: 0.4 s against 0.8 s gives 0.50, so the target lets the summary take
    // twice as long.
    std::printf("chains: open each once %.3f s, summary %.3f s, ratio %.2f (target >= 0.5)\n", once, summary,
                once / summary);

    // 2. Verify.
    auto one_pass_each = [&] {
        (void)sha256_file_hex(pkg);
        auto opened = ZipArchive::open(pkg);
        // A reference into the variant, which has to stay in scope during the loop. If the open
        // failed, std::get throws and the run ends.
        auto& zip = std::get<ZipArchive>(opened);
        for (std::uint64_t i = 0; i < zip.size(); ++i) (void)zip.read(i, [](std::string_view) {});
    };
    one_pass_each();
    double baseline = seconds_of(one_pass_each);
    double shallow = seconds_of([&] { (void)verify_backup_package(pkg, false, {"ridizizo"}, {}); });
    double deep = seconds_of([&] { (void)verify_backup_package(pkg, true, {"ridizizo"}, {}); });
    // KiB to whole MiB, rounded down. The growth covers everything since the idle reading, the
    // chain part and the baseline passes included.
    long grown = (peak_rss_kb() - idle) / 1024;
    std::printf("verify: baseline %.3f s, verify %.3f s ratio %.2f (target >= 0.8), deep %.3f s ratio %.2f (target >= 0.5)\n",
                baseline, shallow, baseline / shallow, deep, baseline / deep);
    std::printf("verify: peak resident size grew %ld MiB over idle (target <= 64)\n", grown);
    fs::remove_all(work);
    return 0;
}
