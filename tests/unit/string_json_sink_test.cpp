#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/json_string.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"

namespace pagelark {
namespace {

struct PulledNote {
    std::int64_t id = 0;
    std::string title;
    std::string content;
};
PAGELARK_RECORD(PulledNote, id, title, content)

PulledNote note(std::size_t i) {
    // Longer than the sink's first room, some with escapes, so that every
    // record makes its sink grow.
    std::string content(300 + (i * 7919) % 2700, 'a' + static_cast<char>(i % 26));
    if (i % 3 == 0) content[i % content.size()] = '\n';
    return {static_cast<std::int64_t>(i), "note " + std::to_string(i), std::move(content)};
}

// A whole answer written a record at a time, each through its own sink (as
// the sync pull and the lists do): the room the sinks make, zero-filled by
// the string, stays a bounded multiple of the text, instead of each sink
// doubling the whole answer written so far.
TEST(StringJsonSink, RecordsAppendedOneSinkEachStayLinear) {
    constexpr std::size_t kRecords = 20000;
    constexpr std::size_t kRoom = 256;
    std::string out = "[";
    std::string expected = "[";
    std::size_t zero_filled = 0;
    std::size_t moves = 0;
    const char* data = out.data();
    for (std::size_t i = 0; i < kRecords; ++i) {
        if (i) out += ',', expected += ',';
        const std::size_t at = out.size();
        const PulledNote n = note(i);
        {
            StringJsonSink sink(out, kRoom);
            write_record<record_style::sorted>(n, sink);
            zero_filled += sink.zero_filled();
        }
        expected += record_text<record_style::sorted>(n);
        // Per record: the first room and chunks doubling from it, each at
        // most twice the record's text or one request for it.
        ASSERT_LE(zero_filled, 4 * out.size() + (i + 1) * kRoom) << "record " << i << " at " << at;
        if (out.data() != data) ++moves, data = out.data();
    }
    EXPECT_EQ(out, expected);
    // Capacity doubles: a reallocation per doubling of the answer, not per record.
    EXPECT_LE(moves, 40u);
}

// Room asked beyond what is written is zero-filled once, past the text
// already there, and cut off when the sink goes.
TEST(StringJsonSink, LargeRoomIsMadeOnlyPastTheText) {
    const std::string before(1 << 20, 'x');
    for (const std::size_t room : {std::size_t{0}, std::size_t{16}, std::size_t{1} << 16, std::size_t{1} << 22}) {
        std::string out = before;
        std::size_t filled = 0;
        {
            StringJsonSink sink(out, room);
            sink.string("é\"\\\x01");
            sink.raw(std::string(5000, 'y'));
            filled = sink.zero_filled();
        }
        EXPECT_EQ(out, before + "\"é\\\"\\\\\\u0001\"" + std::string(5000, 'y')) << "room " << room;
        EXPECT_LE(filled, std::max<std::size_t>(room, 64) + 4 * 5100) << "room " << room;
    }
}

}  // namespace
}  // namespace pagelark
