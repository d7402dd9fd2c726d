// Link-card extraction against its floor, on a generated 2 MiB page in
// UTF-8 and in GBK: decode_html_bytes + extract_page_meta beside one ICU
// conversion of the same bytes plus one PCRE2 pass of the meta-tag pattern,
// in the same run. Prints both rates and their ratio (ours / floor; aim at
// 0.3 or more); compare ratios, not absolute rates.
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/regex.hpp"
#include "services/fetch/html.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fetch = pagelark::services::fetch;

// The page ends up slightly over `size`: whole paragraphs are added until the length is reached,
// and the closing tags follow. The metadata all sits in the head, so the body is filler that holds
// markup, entities and Chinese text but no further meta tag.
std::string make_page(std::size_t size) {
    std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>页面标题 &amp; more</title>"
        "<meta property=\"og:title\" content=\"卡片标题 — 测试\"><meta name=\"description\" content=\"这是一段描述&nbsp;文字\">"
        "<meta property=\"og:site_name\" content=\"站点\"><link rel=\"shortcut icon\" href=\"/favicon.png\">"
        "<meta property=\"og:image\" content=\"/img/cover.jpg\"></head><body>\n";
    const std::string_view paragraph =
        "<p class=\"text\">读书笔记 学习 计划 the quick note &lt;tag&gt; 链接 <a href=\"/x\">link</a></p>\n"
        "<div><span>复习 词汇 Markdown</span> <img src=\"/i.png\" alt=\"图\"></div>\n";
    while (page.size() < size) page += paragraph;
    page += "</body></html>";
    return page;
}

std::string to_gbk(const std::string& utf8) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("gb18030", &err), &ucnv_close);
    auto u = icu::UnicodeString::fromUTF8(utf8);
    // GB18030 needs at most four bytes for a character, so four per UTF-16 unit is an upper bound
    // and the conversion cannot run out of room. The string is then cut to the `n` bytes really
    // written.
    std::string out(static_cast<std::size_t>(u.length()) * 4 + 16, '\0');
    auto n = ucnv_fromUChars(conv.get(), out.data(), static_cast<std::int32_t>(out.size()), u.getBuffer(), u.length(), &err);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The body runs before the clock is looked at, so even a function slower than two seconds is
// measured once. The time is read again after the loop, which counts the overrun of the last
// round: 2,000,000 bytes in 100 rounds over 2.5 s give 80 MB/s.
template <class F>
double rate(std::size_t bytes, F&& fn) {
    int rounds = 0;
    auto start = Clock::now();
    do {
        fn();
        ++rounds;
    } while (Clock::now() - start < std::chrono::seconds(2));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) * rounds / secs / 1e6;
}

void run(const char* name, const std::string& content_type, const char* converter, const std::string& body) {
    // Static, so the pattern is compiled once and outside both timed loops.
    static const pagelark::Regex meta_re(R"((?i)<meta\b[^>]*>)");
    // Both loops feed their results in here and the end of the function tests the sum, so the
    // compiler cannot drop the measured work as unused.
    std::size_t sink = 0;
    double ours = rate(body.size(), [&] {
        auto text = fetch::decode_html_bytes(content_type, body);
        auto card = fetch::extract_page_meta(text, "https://example.com/a/b");
        sink += text.size() + std::holds_alternative<fetch::LinkPreview>(card);
    });
    // The converter is opened in every round, so its set-up cost is part of the floor.
    double floor = rate(body.size(), [&] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter, &err), &ucnv_close);
        icu::UnicodeString u;
        // Counted in UTF-16 units. Neither encoding yields more than one unit per input byte, so
        // twice the byte count leaves ample room.
        const auto cap = static_cast<std::int32_t>(body.size()) * 2 + 16;
        UChar* dest = u.getBuffer(cap);
        auto n = ucnv_toUChars(conv.get(), dest, cap, body.data(), static_cast<std::int32_t>(body.size()), &err);
        // The buffer taken with getBuffer has to be given back, with the length written, before
        // `u` can be used as a string again.
        u.releaseBuffer(n);
        std::string text;
        u.toUTF8String(text);
        meta_re.each(text, [&](const auto& m) {
            sink += m.end();
            return true;
        });
    });
    std::printf("%-6s ours %8.1f MB/s   ICU + one PCRE2 pass %8.1f MB/s   ratio %.2f\n", name, ours, floor,
                ours / floor);
    if (sink == 42) std::printf(" ");
}

}  // namespace

int main() {
    auto page = make_page(2 * 1024 * 1024);
    run("utf-8", "text/html; charset=utf-8", "utf-8", page);
    // Each rate is taken over the bytes of its own encoding. A common Chinese character is two
    // bytes here and three in UTF-8, so this body is the shorter one and the absolute rates of the
    // two lines do not compare.
    run("gbk", "text/html; charset=gbk", "gb18030", to_gbk(page));
    return 0;
}
