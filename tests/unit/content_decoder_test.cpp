/*
 * Round-trips known text through zlib and ContentDecoder, covering single, aliased and stacked
 * codings, refused names, damaged bytes and a stream cut short. The helpers at the top make the
 * coded bytes and run the feed and read loop. The last test drives the decoder directly, to tie
 * how much is inflated to how much is asked for.
 */
#include "http/content_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

using pagelark::http::ContentDecoder;

namespace {

// zlib's deflate with the given window bits: 15 + 16 gzip, 15 zlib, -15 bare.
std::string deflate_with(std::string_view data, int bits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough: the buffer has room for deflateBound's worst case, so Z_FINISH ends the
    // stream at once and total_out is the exact length to keep.
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gz(std::string_view data) { return deflate_with(data, 15 + 16); }

// Everything fed at once, or byte by byte, then read in pieces of `piece`.
std::string decode(std::string_view coding, std::string_view coded, bool bytewise = false, std::size_t piece = 1000) {
    ContentDecoder d(coding);
    std::string out;
    if (bytewise) {
        for (char c : coded) {
            d.feed(std::string_view(&c, 1));
            // The 0 that ends this loop only says that the bytes fed so far are used up; the next
            // byte may bring more.
            while (d.read(out, piece) > 0) {
            }
        }
    } else {
        d.feed(coded);
    }
    while (d.read(out, piece) > 0) {
    }
    return out;
}

}  // namespace

TEST(ContentDecoder, Codings) {
    const std::string text = "<html>" + std::string(5000, 'x') + "漢字 and more text</html>";
    struct Case {
        std::string coding;
        std::string coded;
    } cases[] = {
        {"", text},
        {"identity", text},
        {"gzip", gz(text)},
        {"X-GZip", gz(text)},
        {"deflate", deflate_with(text, 15)},
        {"deflate", deflate_with(text, -15)},  // bare deflate data, as some servers send it
        {"gzip, deflate", deflate_with(gz(text), 15)},
        {" gzip ,identity, gzip", gz(gz(text))},
        {"gzip", gz(text) + "trailing bytes after the stream"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(decode(c.coding, c.coded) == text) << c.coding;
        EXPECT_TRUE(decode(c.coding, c.coded, true, 7) == text) << c.coding << " byte by byte";
    }
    EXPECT_TRUE(ContentDecoder("identity").identity());
    EXPECT_FALSE(ContentDecoder("gzip").identity());

    // An unknown name refuses the whole list, even after a known one. Six gzips fail on their
    // number alone, as two stacked ones pass above.
    for (std::string refused : {"br", "zstd", "gzip, br", "compress", "gzip,gzip,gzip,gzip,gzip,gzip"}) {
        EXPECT_THROW(ContentDecoder{refused}, std::invalid_argument) << refused;
    }
    std::string damaged = gz(text);
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    EXPECT_THROW(decode("gzip", damaged), std::runtime_error);
    EXPECT_THROW(decode("gzip", "not gzip at all"), std::runtime_error);
    // A stream cut short gives what it holds.
    std::string cut = gz(text);
    // Half a stream must not throw, and what comes out must be a prefix of the text; its length is
    // left open.
    EXPECT_TRUE(text.starts_with(decode("gzip", cut.substr(0, cut.size() / 2))));
}

TEST(ContentDecoder, InflatesOnlyAsFarAsItIsRead) {
    // 64 MiB that codes to about 64 KiB: nothing past what is read is made.
    const std::string bomb = gz(std::string(64u << 20, 'a'));
    ASSERT_LT(bomb.size(), 100'000u);
    ContentDecoder d("gzip");
    d.feed(bomb);
    std::string out;
    EXPECT_EQ(d.read(out, 65536), 65536u);
    EXPECT_EQ(out.size(), 65536u);
    EXPECT_EQ(d.read(out, 10), 10u);
    EXPECT_EQ(out.size(), 65546u);
    std::size_t total = out.size();
    // read appends to its argument, so each piece is emptied before the next read and its size
    // counts once.
    for (std::string piece; d.read(piece, 1 << 20) > 0; piece.clear()) total += piece.size();
    EXPECT_EQ(total, 64u << 20);
}
