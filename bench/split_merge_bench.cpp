// Split preview on hostile Markdown: the outline scan and the chapter cut of
// a crafted 300,000-character note (long runs of blanks inside headings and
// closing hashes, runs of "[" and "![" that never close, deep fences) beside
// plain Markdown of the same length, in the same run. Prints both times and
// the ratio crafted/plain (the target is at most 3).
//   split_merge_bench [rounds]
//   split_merge_bench token <secret> <user-id>
//       prints an access token for bench/split_merge.sh.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "core/utf8.hpp"
#include "services/split_merge/markdown_text.hpp"

using namespace pagelark::services::split_merge;

namespace {

constexpr std::size_t kChars = 300'000;

std::string fill_to(std::string text, const std::string& unit) {
    while (pagelark::utf8::char_count(text) < kChars) text += unit;
    return std::string(pagelark::utf8::take_chars(text, kChars));
}

// About 160 chapters of ordinary prose, links, emphasis and footnotes.
std::string plain_note() {
    std::string unit = "## 第 N 章 Chapter\n\n";
    for (int i = 0; i < 20; ++i)
        unit += "这是一段普通的正文，带有 [链接](https://example.com) 和 *强调*，以及脚注[^1]。"
                "Some plain English text follows here.\n\n";
    return fill_to("intro\n\n", unit) + "\n[^1]: a footnote";
}

std::string crafted_note() {
    std::string text = "intro\n";
    // One heading whose text sits between very long blank runs, with
    // closing hashes after more blanks.
    text += "## " + std::string(60'000, ' ') + "x" + std::string(60'000, ' ') + "#" + std::string(20'000, ' ') + "\n";
    // Headings made of brackets and images that never close.
    std::string brackets;
    for (int i = 0; i < 20'000; ++i) brackets += i % 2 ? "![" : "[";
    text += "## " + brackets + "](\n";
    text += "## " + std::string(30'000, '[') + "]" + std::string(30'000, '(') + "\n";
    return fill_to(text, "[" + std::string(200, ' ') + "![" + std::string(200, ' ') + "](\n");
}

// The work of a preview at one level, as the preview route does it.
std::size_t preview(const std::string& text) {
    std::size_t n = scan_heading_outline(text).size();
    auto plan = plan_split_chapters(text, 2, {});
    for (const auto& chapter : plan.chapters) {
        auto extract = extract_footnotes(chapter.lines);
        n += collect_footnote_refs(extract.lines).size();
        auto joined = join_lines(trim_blank_lines(extract.lines));
        n += pagelark::utf8::take_chars(heading_plain_text(joined), 96).size();
    }
    return n;
}

double seconds_of(const std::string& text, int rounds, std::size_t& sink) {
    return pagelark::bench::best_seconds(rounds, [&] { sink += preview(text); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "token") {
        fmt::print("{}\n", pagelark::bench::access_token(argv[2], std::atoll(argv[3])));
        return 0;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string plain = plain_note(), crafted = crafted_note();
    std::size_t sink = 0;
    double p = seconds_of(plain, rounds, sink);
    double c = seconds_of(crafted, rounds, sink);
    fmt::print("preview plain   {:.2f} ms ({} chars)\n", p * 1e3, pagelark::utf8::char_count(plain));
    fmt::print("preview crafted {:.2f} ms ({} chars)\n", c * 1e3, pagelark::utf8::char_count(crafted));
    fmt::print("ratio crafted/plain {:.2f} (target <= 3)  [{}]\n", c / p, sink % 10);
    return c / p <= 3.0 ? 0 : 1;
}
