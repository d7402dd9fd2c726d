// PyValue against Boost.JSON on the same in-memory documents: a note list
// of about 1 MB as the notes API answers it, and a deeply nested settings
// document. Prints MB/s of both and their ratio (PyValue / Boost.JSON);
// the ratio is what to compare between machines, not the absolute rates.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"

namespace {

using pagelark::PyValue;
using Clock = std::chrono::steady_clock;

// Deterministic so that every run measures the same documents.
struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const char* const kWords[] = {"读书", "笔记", "学习", "计划", "总结", "the", "quick", "note",
                              "canvas", "flow", "词汇", "复习", "😀", "Markdown", "链接", "data"};

std::string sentence(Rng& rng, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += kWords[rng.below(16)];
    }
    return s;
}

std::string note_content(Rng& rng) {
    std::string s = "# " + sentence(rng, 3) + "\n\n";
    const int paragraphs = 2 + rng.below(4);
    for (int p = 0; p < paragraphs; ++p) {
        s += sentence(rng, 10 + rng.below(20));
        s += rng.below(3) == 0 ? " \"quoted\" and a\ttab\n\n" : "\n\n";
    }
    s += "- [ ] task\n- [x] done [[链接]]\n";
    return s;
}

PyValue make_note(Rng& rng, std::int64_t id) {
    PyValue tags = PyValue::array();
    for (int i = 0, n = rng.below(4); i < n; ++i) tags.push(kWords[rng.below(16)]);
    PyValue props = PyValue::object()
                        .set("rating", rng.below(6))
                        .set("progress", rng.unit())
                        .set("status", rng.below(2) ? "reading" : "done");
    return PyValue::object()
        .set("id", id)
        .set("user_id", 42)
        .set("title", sentence(rng, 2 + rng.below(4)))
        .set("content", note_content(rng))
        .set("category", rng.below(3) ? PyValue("默认") : PyValue())
        .set("tags", std::move(tags))
        .set("is_pinned", rng.below(5) == 0)
        .set("importance", rng.below(5))
        .set("icon", nullptr)
        .set("created_at", "2025-03-01T21:45:30")
        .set("updated_at", "2025-03-02T08:00:01")
        .set("deleted_at", nullptr)
        .set("properties", std::move(props))
        .set("score", rng.unit() * 100.0)
        .set("source_url", "https://example.com/article/" + std::to_string(id) + "?ref=feed");
}

std::string note_list_document() {
    Rng rng;
    PyValue notes = PyValue::array();
    std::string text;
    for (std::int64_t id = 1; text.size() < 1'000'000; id += 64) {
        for (int i = 0; i < 64; ++i) notes.push(make_note(rng, id + i));
        text = pagelark::py_json_dumps(PyValue::object().set("items", notes).set("total", id + 63));
    }
    return text;
}

PyValue settings_node(Rng& rng, int depth) {
    PyValue node = PyValue::object()
                       .set("enabled", rng.below(2) == 0)
                       .set("label", sentence(rng, 2))
                       .set("weight", rng.unit())
                       .set("order", PyValue::array({rng.below(10), rng.below(10), rng.below(10)}));
    if (depth > 0) {
        const int children = depth > 4 ? 1 : 3;
        PyValue kids = PyValue::object();
        for (int i = 0; i < children; ++i) {
            kids.set("child_" + std::to_string(i), settings_node(rng, depth - 1));
        }
        node.set("children", std::move(kids));
    }
    return node;
}

// Long single chains (200 levels) with bushy ends, like an editor's nested
// panel layout and per-view overrides.
std::string settings_document() {
    Rng rng;
    PyValue root = PyValue::object();
    for (int i = 0; i < 60; ++i) root.set("section_" + std::to_string(i), settings_node(rng, 200));
    return pagelark::py_json_text(root, pagelark::PyJsonStyle::Compact);
}

// Best rate over several rounds of enough iterations to last ~40 ms each.
template <class Fn>
double mb_per_s(std::size_t bytes, Fn&& fn) {
    fn();
    int iters = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (int i = 0; i < iters; ++i) fn();
        if (Clock::now() - t0 > std::chrono::milliseconds(40)) break;
        iters *= 2;
    }
    double best = 0;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < iters; ++i) fn();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, static_cast<double>(bytes) * iters / secs / 1e6);
    }
    return best;
}

volatile std::size_t g_sink;

void row(const char* doc, const char* op, double ours, double boost) {
    std::printf("%-10s %-22s %10.1f %12.1f %8.2f\n", doc, op, ours, boost, ours / boost);
}

void run(const char* name, const std::string& text) {
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    {
        const auto ours = pagelark::parse_py_json(text);
        boost::system::error_code ec;
        const auto theirs = boost::json::parse(text, ec, {}, opts);
        if (!ours.ok() || ec) {
            std::fprintf(stderr, "%s: generated document does not parse\n", name);
            std::exit(1);
        }
    }
    const std::size_t n = text.size();
    const double p_ours = mb_per_s(n, [&] {
        g_sink = pagelark::parse_py_json(text).value.size();
    });
    const double p_boost = mb_per_s(n, [&] {
        boost::system::error_code ec;
        g_sink = boost::json::parse(text, ec, {}, opts).is_object();
    });
    const double p_boost_pool = mb_per_s(n, [&] {
        boost::json::monotonic_resource mr;
        boost::system::error_code ec;
        g_sink = boost::json::parse(text, ec, &mr, opts).is_object();
    });
    row(name, "parse", p_ours, p_boost);
    row(name, "parse (boost pooled)", p_ours, p_boost_pool);

    const PyValue doc = pagelark::parse_py_json(text).value;
    boost::system::error_code ec;
    const boost::json::value bdoc = boost::json::parse(text, ec, {}, opts);
    const double w_ours = mb_per_s(n, [&] {
        std::string out;
        pagelark::write_py_json(doc, out, pagelark::PyJsonStyle::Compact);
        g_sink = out.size();
    });
    const double w_boost = mb_per_s(n, [&] { g_sink = boost::json::serialize(bdoc).size(); });
    row(name, "write compact", w_ours, w_boost);
}

}  // namespace

int main() {
    const std::string notes = note_list_document();
    const std::string settings = settings_document();
    std::printf("notes: %zu bytes, settings: %zu bytes\n\n", notes.size(), settings.size());
    std::printf("%-10s %-22s %10s %12s %8s\n", "document", "operation", "PyValue", "Boost.JSON", "ratio");
    std::printf("%-10s %-22s %10s %12s %8s\n", "", "", "MB/s", "MB/s", "");
    run("notes", notes);
    run("settings", settings);
    return 0;
}
