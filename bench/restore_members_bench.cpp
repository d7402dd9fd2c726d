// restore_members_bench <admin-mysql-url> [schema-dir] [rounds]
//
// User backup packages of one note and N one-byte files "assets/<i>.png"
// (deflated at level 6, as the package writer writes them), N = 100,000 and
// 1,000,000, read from a mapped file as the upload routes read them. For each
// N, best of `rounds`, with the peak resident growth of the first run:
//   - bare: libzip opens the archive and reads every entry to its end (the
//     integrity pass alone, on one reader);
//   - preview: load_user_backup_package + preview_backup_restore;
//   - rehearsal: run_restore_rehearsal;
//   - apply (100,000 only): the preview's read, then apply_backup_restore
//     (merge) into a new user each round, every file placed;
//   - four at once (100,000 only): four users' previews side by side.
// Aims: at 100,000 the preview within 1.5 x the bare walk's time and peak;
// at 1,000,000 (past the member bound) every path refused within 0.05 x the
// walk's time and 16 MB of peak growth.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config.hpp"
#include "core/record_writer.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/backup/restore_apply.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/backup/restore_rehearsal.hpp"
#include "services/user_backup/user_backup_restore.hpp"
#include "state.hpp"

using namespace pagelark;
using namespace pagelark::services;
namespace fs = std::filesystem;

namespace {

// The fixed name serves only the timed benchmark in run, which drops that database at its end; the
// setup mode takes its name from the command line.
constexpr const char* kDatabase = "plk_bench_restore_members";

// Appends the low `bytes` bytes of v, lowest first, which is the byte order of zip fields. Higher
// bits are dropped silently, so the width must fit the value: 0x0800 in 2 bytes gives 00 then 08.
void add_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes the package to `path` member by member: local headers and deflated
// data as they come, the central directory at the end (zip64 end records).
void write_package(const fs::path& path, std::size_t files) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Holds one directory record per member in memory until the last member is written, because
    // the directory follows all member data.
    std::string central;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    z_stream z{};
    // Negative window bits ask zlib for raw deflate data without its own header and checksum, as
    // zip members need. The one stream serves every member through deflateReset, which avoids a
    // new allocation each time.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    // Each member is compressed by a single Z_FINISH call, so its whole output must fit in these
    // 64 KiB; otherwise deflate does not return Z_STREAM_END and add throws.
    std::vector<unsigned char> packed(1 << 16);
    auto add = [&](const std::string& name, const std::string& data) {
        deflateReset(&z);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
        const std::size_t packed_size = packed.size() - z.avail_out;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        std::string head;
        // Checksum and both sizes are known by now, so they go straight into the local header and
        // no data descriptor has to follow the data. Flag 0x0800 marks the name as UTF-8 and
        // method 8 is deflate. The date 0x21 is day 1 plus month 1 shifted left by 5, with year 0
        // counted from 1980: 1 January 1980.
        add_le(head, 0x04034b50, 4);
        add_le(head, 20, 2);
        add_le(head, 0x0800, 2);
        add_le(head, 8, 2);
        add_le(head, 0, 2);
        add_le(head, 0x21, 2);
        add_le(head, crc, 4);
        add_le(head, packed_size, 4);
        add_le(head, data.size(), 4);
        add_le(head, name.size(), 2);
        add_le(head, 0, 2);
        head += name;
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed_size));
        add_le(central, 0x02014b50, 4);
        // The high byte 3 names Unix as the creating system, which makes readers take the upper
        // half of the external attributes below as a file mode.
        add_le(central, (3 << 8) | 20, 2);
        add_le(central, 20, 2);
        add_le(central, 0x0800, 2);
        add_le(central, 8, 2);
        add_le(central, 0, 2);
        add_le(central, 0x21, 2);
        add_le(central, crc, 4);
        add_le(central, packed_size, 4);
        add_le(central, data.size(), 4);
        add_le(central, name.size(), 2);
        // Six zero bytes cover three 2-byte fields at once: extra length, comment length and
        // starting disk.
        add_le(central, 0, 6);
        add_le(central, 0, 2);
        add_le(central, 0100644u << 16, 4);
        // This must be the offset before the current member is added to it, since it points at the
        // member's local header. The field has four bytes, so members have to start below 4 GiB.
        add_le(central, offset, 4);
        central += name;
        offset += head.size() + packed_size;
        ++count;
    };
    add("notes/1-a.md", "---\nid: 1\ntitle: \"a\"\n---\n\nbody");
    for (std::size_t i = 0; i < files; ++i) add("assets/" + std::to_string(i) + ".png", "x");
    // The manifest's count covers the assets alone, while the archive also holds the note and the
    // manifest: 100,000 files make 100,002 members.
    add("manifest.json",
        "{\n  \"app\": \"Pagelark\",\n  \"kind\": \"user-backup\",\n  \"format_version\": 2,\n"
        "  \"exported_at\": \"2024-05-06T09:02:03\",\n  \"counts\": {\n    \"assets\": " +
            std::to_string(files) + "\n  }\n}");
    deflateEnd(&z);
    std::string tail = std::move(central);
    const std::uint64_t central_size = tail.size();
    // After the last member, offset is where the central directory starts, so adding the
    // directory's size gives the position of the zip64 end record, which the locator below needs.
    const std::uint64_t end64_at = offset + central_size;
    add_le(tail, 0x06064b50, 4);
    // The record's size leaves out its signature and this field: 2 + 2 + 8 + 8 + 8 + 8 + 8 = 44
    // bytes follow.
    add_le(tail, 44, 8);
    add_le(tail, 45, 2);
    add_le(tail, 45, 2);
    add_le(tail, 0, 8);
    add_le(tail, count, 8);
    add_le(tail, count, 8);
    add_le(tail, central_size, 8);
    add_le(tail, offset, 8);
    add_le(tail, 0x07064b50, 4);
    add_le(tail, 0, 4);
    add_le(tail, end64_at, 8);
    add_le(tail, 1, 4);
    add_le(tail, 0x06054b50, 4);
    add_le(tail, 0, 4);
    // 100,002 members do not fit a 16-bit count, so both counts hold 0xffff, which sends readers
    // to the zip64 record. Directory size and offset still fit in 32 bits and are given directly.
    add_le(tail, 0xffff, 2);
    add_le(tail, 0xffff, 2);
    add_le(tail, central_size, 4);
    add_le(tail, offset, 4);
    add_le(tail, 0, 2);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    // Stream errors stick, so this one check covers the earlier writes too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The package mapped read-only, as the upload routes read it.
class Mapped {
public:
    // The mapping outlives the descriptor, which can therefore be closed before the result is
    // checked. An empty file cannot be mapped and ends in the mmap error. When the constructor
    // throws, the destructor does not run, so nothing is unmapped by mistake.
    explicit Mapped(const fs::path& path) : size_(fs::file_size(path)) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open " + path.string());
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (data_ == MAP_FAILED) throw std::runtime_error("mmap " + path.string());
    }
    // A copy would unmap the same range a second time.
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    ~Mapped() { ::munmap(data_, size_); }
    // The view points into the mapping and is valid only while this object lives.
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    std::size_t size_ = 0;
    void* data_ = nullptr;
};

// libzip's integrity pass alone: open, then every entry read to its end.
void bare_walk(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer, which belongs to the mapping.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    zip_error_fini(&err);
    if (!z) throw std::runtime_error("libzip cannot open the package");
    std::vector<char> buf(65536);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (!f) throw std::runtime_error("libzip cannot open an entry");
        // Reading up to the end matters, because libzip can compare an entry's checksum only once
        // all its data has passed.
        while (zip_fread(f, buf.data(), buf.size()) > 0) {
        }
        zip_fclose(f);
    }
    zip_discard(z);
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// The walk's growth is raised to at least 1 KB before dividing, since a walk that adds no
// measurable memory would otherwise divide by zero.
void print_row(const char* what, const bench::Measured& m, const bench::Measured& bare, const std::string& answer) {
    std::printf("  %-12s %7.3f s (%.2f x the walk), peak growth %7.1f MB (%.2f x the walk's)  %s\n", what, m.seconds,
                m.seconds / bare.seconds, mb(m.peak_growth_kb),
                static_cast<double>(m.peak_growth_kb) / static_cast<double>(std::max(1L, bare.peak_growth_kb)),
                answer.c_str());
}

int run(const std::string& admin, const fs::path& schema_dir, int rounds) {
    const unsigned cores = bench::cores();
    http::IoRuntime rt(cores, std::max(16u, cores * 2));
    auto bench_db = bench::create_database(rt, admin, kDatabase, schema_dir, 8);
    auto& pool = bench_db.pool;

    const fs::path root = fs::temp_directory_path() / "plk-restore-members-bench";
    // Clears what an interrupted earlier run may have left under the same fixed path.
    fs::remove_all(root);
    fs::create_directories(root / "uploads");
    Config config;
    config.secret->secret_key = "bench-restore-members-secret";
    config.paths->repo_root = root;
    config.paths->data_dir = root;
    config.paths->upload_dir = root / "uploads";
    auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
    // Counts across both sizes and all rounds, so each user gets a distinct name.
    int next_user = 0;
    auto new_user = [&] { return bench::add_user(pool, "members" + std::to_string(next_user++)); };

    bool ok = true;
    for (std::size_t files : {std::size_t{100'000}, std::size_t{1'000'000}}) {
        const fs::path path = root / ("package-" + std::to_string(files) + ".zip");
        write_package(path, files);
        Mapped mapped(path);
        const std::string_view bytes = mapped.bytes();
        std::printf("%zu one-byte files, package %.1f MB\n", files, static_cast<double>(bytes.size()) / 1e6);
        std::fflush(stdout);

        // Runs first because every later row and limit is relative to it.
        const auto bare = bench::measure_peak_and_time(rounds, [&] { bare_walk(bytes); });
        std::printf("  %-12s %7.3f s, peak growth %7.1f MB\n", "bare walk", bare.seconds, mb(bare.peak_growth_kb));

        // The answer, or the refusal's status and text.
        auto answer_of = [](auto&& fn) -> std::string {
            try {
                // An AppError becomes the answer text, so a refusal is timed like a result; other
                // exceptions travel up to main and end the run.
                return fn();
            } catch (const AppError& e) {
                return std::to_string(e.status()) + " " + e.text();
            }
        };
        std::string answer;
        const std::int64_t viewer = new_user();
        const auto preview = bench::measure_peak_and_time(rounds, [&] {
            answer = answer_of([&] {
                auto package = sync_wait(user_backup::load_user_backup_package(*state, bytes, nullptr));
                return record_text<record_style::py>(sync_wait(backup::preview_backup_restore(pool, package, CallerId{viewer})));
            });
        });
        print_row("preview", preview, bare, answer.substr(0, 120));

        const auto rehearsal = bench::measure_peak_and_time(rounds, [&] {
            auto got = backup::run_restore_rehearsal(bytes, "p.zip", state->clock);
            if (auto* refusal = std::get_if<std::string>(&got))
                answer = "refused: " + *refusal;
            else
                answer = "verdict " + std::get<backup::RehearsalOutcome>(got).report.verdict;
        });
        print_row("rehearsal", rehearsal, bare, answer);

        // Past the member bound only the speed and memory of the refusals count: a walk of 2 s
        // allows each path 0.1 s. Apply and the four parallel previews are skipped.
        if (files > backup::kMaxPackageEntries) {
            for (const auto* m : {&preview, &rehearsal})
                ok = ok && m->seconds <= 0.05 * bare.seconds && m->peak_growth_kb <= 16 * 1024;
            continue;
        }
        // Of the rows for the accepted size, only the preview decides the exit code; rehearsal,
        // apply and the parallel runs are just printed.
        ok = ok && preview.seconds <= 1.5 * bare.seconds &&
             static_cast<double>(preview.peak_growth_kb) <= 1.5 * static_cast<double>(bare.peak_growth_kb);

        const auto apply = bench::measure_peak_and_time(rounds, [&] {
            // A fresh user per round keeps a merge from meeting what the previous round restored.
            const std::int64_t target = new_user();
            auto package = sync_wait(user_backup::load_user_backup_package(*state, bytes, nullptr));
            answer = record_text<record_style::py>(
                sync_wait(backup::apply_backup_restore(*state, package, bytes, "merge", CallerId{target}, nullptr)));
            // Removes the round's placed files so that they do not pile up on disk; this falls
            // within the measured time.
            fs::remove_all(root / "uploads" / "users" / std::to_string(target));
        });
        // Prints the result from its "assets" key onward. Apply runs outside answer_of, so a
        // refusal there ends the benchmark instead of being printed.
        print_row("apply", apply, bare, answer.substr(answer.find("\"assets\"")));

        const auto four = bench::measure_peak_and_time(rounds, [&] {
            std::vector<std::future<std::string>> runs;
            for (int i = 0; i < 4; ++i)
                runs.push_back(std::async(std::launch::async, [&, user = new_user()] {
                    auto package = sync_wait(user_backup::load_user_backup_package(*state, bytes, nullptr));
                    return record_text<record_style::py>(sync_wait(backup::preview_backup_restore(pool, package, CallerId{user})));
                }));
            // Waits for each task and rethrows its exception here.
            for (auto& r : runs) answer = r.get();
        });
        print_row("4 at once", four, bare, "");
    }

    bench_db.drop();
    fs::remove_all(root);
    return ok ? 0 : 1;
}

// For bench/restore_members.sh: a database with one user, and its lines.
int setup(const std::string& admin, const std::string& database, const std::string& secret, const fs::path& schema) {
    http::IoRuntime rt(2, 4);
    // Unlike run, this does not call drop, as the database is meant for the script that follows.
    auto bench_db = bench::create_database(rt, admin, database, schema, 2);
    const std::int64_t uid = bench::add_user(bench_db.pool, "members");
    bench::print_user(uid, bench::access_token(secret, uid));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    db::library_init();
    try {
        const std::string mode = argc >= 2 ? argv[1] : "";
        if (mode == "package" && argc == 4) {
            write_package(argv[2], static_cast<std::size_t>(std::atol(argv[3])));
            return 0;
        }
        if (mode == "setup" && argc == 6) return setup(argv[2], argv[3], argv[4], argv[5]);
        // A first argument that is neither mode word is taken as the admin URL. A mode word with
        // the wrong number of arguments falls through to the usage text instead of being tried as
        // a URL.
        if (argc >= 2 && mode != "package" && mode != "setup")
            return run(argv[1], argc >= 3 ? argv[2] : "schema", argc >= 4 ? std::atoi(argv[3]) : 3);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "restore_members_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: restore_members_bench <admin-mysql-url> [schema-dir] [rounds]\n"
                 "       restore_members_bench package <path> <files>\n"
                 "       restore_members_bench setup <admin-mysql-url> <database> <secret> <schema-dir>\n");
    // Exit code 2 means wrong usage, while 1 stands for an error or a missed aim.
    return 2;
}
