// The incremental multipart reader: bodies split anywhere give the same parts
// as the whole body, and a file part is copied to disk with a cap while the
// rest of it is read past.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/disk_floor.hpp"
#include "http/body_source.hpp"
#include "http/io_runtime.hpp"
#include "http/multipart.hpp"

namespace pagelark::http {
namespace {

// The boundary without its two leading dashes, which part() and the closing delimiters add.
const std::string kB = "xYz-7";

// The final line break belongs to the delimiter that must follow, not to the data. The extra text
// goes on the Content-Disposition line, for example a filename parameter.
std::string part(std::string_view name, std::string_view data, std::string_view extra = {}) {
    return "--" + kB + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"" +
           std::string(extra) + "\r\n\r\n" + std::string(data) + "\r\n";
}

// Gives the body in pieces of the listed sizes (the last size repeats).
class Pieces final : public BodySource {
public:
    // The list of sizes must not be empty, since read() takes its last element once the calls run
    // past it.
    Pieces(std::string body, std::vector<std::size_t> sizes, bool too_large = false)
        : body_(std::move(body)), sizes_(std::move(sizes)), too_large_(too_large) {}
    // Gives the smallest of the caller's room, the listed size and what is left. With sizes 7000
    // and 65536 the first read gives at most 7000 bytes and later ones at most 65536. A result of
    // 0 means the end of the body, so no listed size may be 0.
    Task<std::size_t> read(char* out, std::size_t cap) override {
        std::size_t want = sizes_[std::min(call_++, sizes_.size() - 1)];
        std::size_t n = std::min({cap, want, body_.size() - off_});
        std::copy_n(body_.data() + off_, n, out);
        off_ += n;
        co_return n;
    }
    // Reports the limit only after the last byte was handed out, like a source that stops at its
    // limit.
    bool too_large() const override { return too_large_ && off_ == body_.size(); }
    std::size_t left() const { return body_.size() - off_; }

private:
    std::string body_;
    std::vector<std::size_t> sizes_;
    bool too_large_;
    std::size_t off_ = 0;
    std::size_t call_ = 0;
};

struct Seen {
    std::vector<std::pair<std::string, std::string>> parts;  // name, data
    std::optional<std::string> error;
    bool operator==(const Seen&) const = default;
};

// An empty piece means either the end of the part or an error, so the error is checked before the
// part is kept. A part that breaks off midway is therefore not listed.
Task<Seen> read_all(BodySource& src) {
    MultipartReader reader(src, kB);
    Seen seen;
    while (const MultipartPart* p = co_await reader.next_part()) {
        std::string name = p->name, data;
        for (;;) {
            auto piece = co_await reader.read_data();
            if (piece.empty()) break;
            data.append(piece);
        }
        if (reader.error()) break;
        seen.parts.emplace_back(std::move(name), std::move(data));
    }
    if (reader.error()) seen.error = reader.error()->reason;
    co_return seen;
}

// Parses the whole body in one go as the reference. Parts found before an error are kept, so a
// broken body must match in both its parts and its reason.
Seen whole(const std::string& body) {
    MultipartForm form;
    Seen seen;
    if (auto e = parse_multipart(body, kB, form)) seen.error = e->reason;
    for (const auto& p : form.parts) seen.parts.emplace_back(p.name, std::string(p.data));
    return seen;
}

TEST(MultipartReader, AnySplitGivesTheWholeBodysParts) {
    // Data that looks like delimiters, an empty part, preamble, padding and
    // an epilogue.
    const std::string good = "preamble\r\n" + part("a", "1\r\n--xYz-") + part("empty", "") +
                             "--" + kB + " \t\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n\r\n-\r\n--xY\r\n" +
                             part("c", "--" + kB + "--") + "--" + kB + "--\r\nepilogue";
    // Part "a" ends in the start of a delimiter, so a reader fed in pieces must hold those bytes
    // back until it knows they are data, then hand them on.
    const Seen expected{{{"a", "1\r\n--xYz-"}, {"empty", ""}, {"b", "\r\n-\r\n--xY"}, {"c", "--" + kB + "--"}}, {}};
    ASSERT_EQ(whole(good), expected);

    const std::vector<std::string> bodies = {
        good,
        part("a", "1") + "--" + kB + "-x",                            // broken delimiter line
        part("a", "1") + part("b", "never closed"),                  // no closing delimiter
        "--" + kB + "\r\nno colon\r\n\r\nx\r\n--" + kB + "--",        // broken header
        "nothing here",                                               // no opening delimiter
    };
    for (const auto& body : bodies) {
        Seen want = whole(body);
        // Starts at 1 because a first read of 0 bytes would look like the end of the body.
        for (std::size_t cut = 1; cut < body.size(); ++cut) {
            Pieces two(body, {cut, body.size()});
            ASSERT_EQ(sync_wait(read_all(two)), want) << "cut " << cut << " of " << body.substr(0, 40);
        }
        // One byte at a time spreads each delimiter and header line over many reads.
        Pieces bytes(body, {1});
        EXPECT_EQ(sync_wait(read_all(bytes)), want) << body.substr(0, 40);
    }
}

TEST(MultipartReader, HoldsLittleOfALongPartOrAnEndlessHeader) {
    // A header line that never ends is refused once past the header limit,
    // without reading the rest of the body.
    std::string endless = "--" + kB + "\r\nX-Long: " + std::string(1 << 20, 'h');
    Pieces src(endless, {4096});
    Seen seen = sync_wait(read_all(src));
    EXPECT_EQ(seen.error, "part headers too large");
    // The reader may take less than about 64 KiB of the 1 MiB body before it gives up.
    EXPECT_GT(src.left(), (1u << 20) - 64 * 1024);

    // A body cut at its limit inside a part: the part ends with an error and
    // the source says why.
    std::string cut = part("a", "1") + part("f", std::string(1000, 'd')).substr(0, 200);
    Pieces limited(cut, {64}, true);
    MultipartReader reader(limited, kB);
    ASSERT_NE(sync_wait(reader.next_part()), nullptr);
    while (!sync_wait(reader.read_data()).empty()) {
    }
    ASSERT_NE(sync_wait(reader.next_part()), nullptr);
    while (!sync_wait(reader.read_data()).empty()) {
    }
    EXPECT_TRUE(reader.error());
    // The error only says that the part is broken; this tells a body cut at its limit from one
    // that simply ended early.
    EXPECT_TRUE(reader.too_large());
}

TEST(MultipartReader, CopiesAFilePartToDiskUpToTheCapAndReadsOn) {
    IoRuntime rt(1, 1);
    auto dir = std::filesystem::temp_directory_path() / ("multipart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DiskFloor::Options floor_options;
    floor_options.roots.push_back({dir, "the test folder"});
    DiskFloor floor(std::move(floor_options));
    std::string big;
    // The pattern repeats every 23 bytes, which divides no power of two, so a lost or repeated
    // block of such a size shifts the letters and fails the comparison.
    for (int i = 0; i < 300'000; ++i) big.push_back(static_cast<char>('a' + i % 23));
    std::string body = part("f", big, "; filename=\"x.bin\"") + part("after", "still read") + "--" + kB + "--";
    struct Case {
        std::uint64_t cap;
        // A part exactly as long as the cap, 300,000 bytes, does not count as cut.
        bool cut;
    } cases[] = {{100'000, true}, {300'000, false}};
    for (const auto& c : cases) {
        Pieces src(body, {7000, 65536});
        // The coroutine uses the lambda's captures, so the lambda is a named object that outlives
        // the sync_wait below.
        auto job = [&]() -> Task<std::pair<PartCopy, std::string>> {
            MultipartReader reader(src, kB);
            const MultipartPart* p = co_await reader.next_part();
            // ASSERT macros leave with a plain return, which a coroutine does not allow, so EXPECT
            // is used.
            EXPECT_EQ(p->filename, "x.bin");
            PartCopy copy = co_await copy_part_to_file(rt, floor, reader, dir / "f.bin", c.cap);
            p = co_await reader.next_part();
            std::string next = "none";
            if (p) {
                next = p->name + "=";
                next += co_await reader.read_data();
            }
            co_return std::make_pair(copy, next);
        };
        auto [copy, next] = sync_wait(job());
        // The size counts the whole part even when only the first 100,000 of its 300,000 bytes
        // reach the disk.
        EXPECT_EQ(copy.size, big.size());
        EXPECT_EQ(copy.cut, c.cut);
        std::ifstream in(dir / "f.bin", std::ios::binary);
        std::string stored((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(stored, big.substr(0, c.cap));
        // The next part arrives intact, so the copy read past the remaining 200,000 bytes instead
        // of stopping at the cap.
        EXPECT_EQ(next, "after=still read");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pagelark::http
