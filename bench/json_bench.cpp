// PyValue against Boost.JSON on the same in-memory documents: a note list
// of about 1 MB as the notes API answers it, and a deeply nested settings
// document. Prints MB/s of both and their ratio (PyValue / Boost.JSON);
// the ratio is what to compare between machines, not the absolute rates.
// First checks that the writers give the bytes of a plain byte-by-byte
// writer, and exits 1 when they do not.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <time.h>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/py_format.hpp"
#include "core/py_json.hpp"

namespace {

using pagelark::PyValue;

// Deterministic so that every run measures the same documents.
struct Rng {
    // The state must never be 0, since the shifts and xors below would then give 0 for ever. Each
    // document builder makes its own Rng and so starts from this same state.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    // A 64-bit xorshift step; the order of the three shifts decides the sequence, and with it the
    // documents being measured.
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Gives 0 to n - 1; n must be positive, because 0 would divide by zero.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd, so
    // the result is at least 0 and below 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

// The callers draw with below(16), so this must keep at least 16 entries. One-, three- and
// four-byte UTF-8 characters are mixed to exercise the string paths.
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

// A heading, 2 to 5 paragraphs of 10 to 29 words and a task list. The line breaks, and the quotes
// and tab in about a third of the paragraphs, make the writers escape now and then within long
// plain stretches.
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

// The order of the draws is part of the document: tags first, then properties, then the members
// down the chain. Moving a line that draws changes the values after it.
PyValue make_note(Rng& rng, std::int64_t id) {
    PyValue tags = PyValue::array();
    // n is drawn once, in the loop's initialiser, giving 0 to 3 tags; drawing it in the condition
    // would use a new limit on each pass.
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

// Adds notes in batches of 64 and writes the whole list again after each batch, stopping at the
// first text of at least 1,000,000 bytes. The size is looked at only between batches, so the text
// may run over by part of one.
std::string note_list_document() {
    Rng rng;
    PyValue notes = PyValue::array();
    std::string text;
    for (std::int64_t id = 1; text.size() < 1'000'000; id += 64) {
        for (int i = 0; i < 64; ++i) notes.push(make_note(rng, id + i));
        // notes is passed without a move because the next batch is added to it. The total matches
        // the ids so far: 64 after the first batch, 128 after the second, where id is 65.
        text = pagelark::py_json_dumps(PyValue::object().set("items", notes).set("total", id + 63));
    }
    return text;
}

// Builds one node and, through recursion, everything below it; depth 0 is a leaf without a
// children member.
PyValue settings_node(Rng& rng, int depth) {
    PyValue node = PyValue::object()
                       .set("enabled", rng.below(2) == 0)
                       .set("label", sentence(rng, 2))
                       .set("weight", rng.unit())
                       .set("order", PyValue::array({rng.below(10), rng.below(10), rng.below(10)}));
    if (depth > 0) {
        // One child above depth 4 and three from there down. Starting at 200, a section has 196
        // nodes in a chain, then 1 + 3 + 9 + 27 + 81 = 121, together 317.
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
PyValue settings_tree() {
    Rng rng;
    PyValue root = PyValue::object();
    // Each step of depth nests two objects, the node and its children, so the text goes about 400
    // levels deep, and parsing and the recursive writers must cope with that.
    for (int i = 0; i < 60; ++i) root.set("section_" + std::to_string(i), settings_node(rng, 200));
    return root;
}

// This thread's CPU time: on a shared machine the time the thread waits
// for a core is not the code's.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Iterations of fn that last about 40 ms.
template <class Fn>
int calibrate(Fn& fn) {
    // A first call outside the timing, so that cold caches and first allocations do not distort
    // the count.
    fn();
    int iters = 1;
    for (;;) {
        const double t0 = cpu_seconds();
        for (int i = 0; i < iters; ++i) fn();
        // Doubling stops at the first batch above 40 ms: a call of 3 ms is tried 1, 2, 4, 8 and 16
        // times, and 16 (48 ms) is returned.
        if (cpu_seconds() - t0 > 0.04) return iters;
        iters *= 2;
    }
}

template <class Fn>
double round_rate(std::size_t bytes, int iters, Fn& fn) {
    const double t0 = cpu_seconds();
    for (int i = 0; i < iters; ++i) fn();
    const double secs = cpu_seconds() - t0;
    // Millions of bytes per second: 1,000,000 bytes handled 16 times in 0.05 s gives 320.
    return static_cast<double>(bytes) * iters / secs / 1e6;
}

// Best rates of ours and theirs over seven rounds each, taken in turns so
// that a busy moment of the machine falls on both sides alike.
template <class Ours, class Theirs>
std::pair<double, double> mb_per_s(std::size_t bytes, Ours&& ours, Theirs&& theirs) {
    // Each side gets its own count, so a fast and a slow function are timed over stretches of
    // similar length.
    const int ours_iters = calibrate(ours), theirs_iters = calibrate(theirs);
    double best_ours = 0, best_theirs = 0;
    for (int round = 0; round < 7; ++round) {
        // Keeps the highest rate, since outside disturbance slows a round down and the best round
        // has the least of it.
        best_ours = std::max(best_ours, round_rate(bytes, ours_iters, ours));
        best_theirs = std::max(best_theirs, round_rate(bytes, theirs_iters, theirs));
    }
    return {best_ours, best_theirs};
}

// The generic form the fast writers must match: every byte looked at on
// its own.
void plain_string(std::string_view s, std::string& out) {
    out += '"';
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and so fall below
        // 0x20; the cast keeps such bytes out of the escape branch.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Recurses through the tree in stored member order and puts no white space between tokens, which
// is the compact form it is compared with.
void plain_write(const PyValue& v, std::string& out) {
    switch (v.kind()) {
        case PyValue::Kind::Null: out += "null"; return;
        case PyValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case PyValue::Kind::Int: out += std::to_string(v.as_int()); return;
        case PyValue::Kind::Big: out += v.as_big(); return;
        // Uses the project's own float formatter, so this comparison does not check the digits of
        // floats independently.
        case PyValue::Kind::Float: out += pagelark::format_float_py_repr(v.as_float()); return;
        case PyValue::Kind::Str: plain_string(v.as_str(), out); return;
        case PyValue::Kind::Arr: {
            out += '[';
            for (std::size_t i = 0; i < v.as_arr().size(); ++i) {
                if (i) out += ',';
                plain_write(v.as_arr()[i], out);
            }
            out += ']';
            return;
        }
        case PyValue::Kind::Obj: {
            out += '{';
            for (std::size_t i = 0; i < v.as_obj().size(); ++i) {
                if (i) out += ',';
                plain_string(v.as_obj()[i].first, out);
                out += ':';
                plain_write(v.as_obj()[i].second, out);
            }
            out += '}';
            return;
        }
    }
}

// The same document sorted by key, as the general writer gives it.
void plain_sorted(const boost::json::value& v, std::string& out) {
    if (v.is_object()) {
        // Sorts pointers and not members, so no subtree is copied; they stay good because v is not
        // changed meanwhile. Keys compare byte by byte as unsigned values, which for UTF-8 is code
        // point order.
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& kv : v.get_object()) members.push_back(&kv);
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            plain_string(members[i]->key(), out);
            out += ':';
            plain_sorted(members[i]->value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.get_array().size(); ++i) {
            if (i) out += ',';
            plain_sorted(v.get_array()[i], out);
        }
        out += ']';
    } else if (v.is_string()) {
        plain_string(v.get_string(), out);
    } else if (v.is_double()) {
        // Only the strings and the member order are in question here.
        out += pagelark::json::write_sorted(v);
    } else {
        // Integers, booleans and null, which need neither sorting nor string escapes.
        out += boost::json::serialize(v);
    }
}

// Strings that put every ASCII byte at every offset of the scanner's blocks.
std::string escapes_document() {
    PyValue items = PyValue::array();
    for (int c = 0; c < 128; ++c) {
        // 128 byte values at 80 offsets make 10,240 strings. The tail changes length too: at 21
        // the string is 21 letters a, the byte, 2 letters z and two Chinese characters, so the
        // distance to the end varies as well as that from the start.
        for (std::size_t at = 0; at < 80; ++at) {
            std::string s(at, 'a');
            s += static_cast<char>(c);
            s += std::string(at % 19, 'z') + "中文";
            items.push(std::move(s));
        }
    }
    return pagelark::py_json_text(PyValue::object().set("escapes", std::move(items)), pagelark::PyJsonStyle::Compact);
}

// Compares three writers with their plain forms: the compact writer, the sorted writer and the
// string writer. A mismatch in any of them ends the program with 1 before a rate is printed.
void check_writers(const char* name, const std::string& text) {
    const PyValue doc = pagelark::parse_py_json(text).value;
    std::string fast, plain;
    pagelark::write_py_json(doc, fast, pagelark::PyJsonStyle::Compact);
    plain_write(doc, plain);
    boost::json::parse_options opts;
    // Boost.JSON refuses deep nesting by default, and the settings document is about 400 levels
    // deep.
    opts.max_depth = 10000;
    const boost::json::value bdoc = boost::json::parse(text, {}, opts);
    std::string sorted = pagelark::json::write_sorted(bdoc), plain_sorted_text;
    plain_sorted(bdoc, plain_sorted_text);
    std::string quoted;
    // The whole JSON text is quoted as a single string, which gives a long input full of quotes to
    // escape.
    pagelark::write_json_string(text, quoted);
    std::string plain_quoted;
    plain_string(text, plain_quoted);
    if (fast != plain || sorted != plain_sorted_text || quoted != plain_quoted) {
        std::fprintf(stderr, "%s: a fast writer differs from the plain form\n", name);
        std::exit(1);
    }
    std::printf("%s: writers give the plain form's bytes\n", name);
}

// Writes to a volatile cannot be dropped, so the timed lambdas store a value from their result
// here to keep the work from being optimised away.
volatile std::size_t g_sink;

// The last number is PyValue's rate over Boost.JSON's: 300 against 400 prints 0.75, and above 1
// PyValue is the faster.
void row(const char* doc, const char* op, double ours, double boost, const char* aim = "") {
    std::printf("%-10s %-22s %10.1f %12.1f %8.2f%s\n", doc, op, ours, boost, ours / boost, aim);
}

// built: the same document as code assembles it (children before their
// parents, each level an allocation of its own), where the reader lays a
// parsed tree out in the order it is written.
void run(const char* name, const std::string& text, const PyValue* built = nullptr) {
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    {
        // Both parsers must accept the text before anything is timed, because the timed parses
        // below do not look at their errors.
        const auto ours = pagelark::parse_py_json(text);
        boost::system::error_code ec;
        const auto theirs = boost::json::parse(text, ec, {}, opts);
        if (!ours.ok() || ec) {
            std::fprintf(stderr, "%s: generated document does not parse\n", name);
            std::exit(1);
        }
    }
    const std::size_t n = text.size();
    // Used in both comparisons and timed again in the second, so each row's ratio comes from
    // rounds run in turns with its own rival. The time includes freeing the parsed tree.
    const auto ours_parse = [&] { g_sink = pagelark::parse_py_json(text).value.size(); };
    const auto [p_ours, p_boost] = mb_per_s(n, ours_parse, [&] {
        boost::system::error_code ec;
        g_sink = boost::json::parse(text, ec, {}, opts).is_object();
    });
    const auto [p_ours_again, p_boost_pool] = mb_per_s(n, ours_parse, [&] {
        // Made anew in each iteration, so its blocks are allocated and released within the timing.
        // It is declared before the parse because the parsed value lives in its memory and must be
        // gone before it is.
        boost::json::monotonic_resource mr;
        boost::system::error_code ec;
        g_sink = boost::json::parse(text, ec, &mr, opts).is_object();
    });
    row(name, "parse", p_ours, p_boost, "   (aim >= 0.5)");
    row(name, "parse (boost pooled)", p_ours_again, p_boost_pool);

    // Parsed once outside the timing, so the rows below measure writing alone. Both sides are
    // credited with the n bytes of the input text, whatever length they write.
    const PyValue doc = pagelark::parse_py_json(text).value;
    boost::system::error_code ec;
    const boost::json::value bdoc = boost::json::parse(text, ec, {}, opts);
    const auto [w_ours, w_boost] = mb_per_s(
        n,
        [&] {
            // A new string in each iteration, so growing the output counts for PyValue as it does
            // for serialize, which returns a new string.
            std::string out;
            pagelark::write_py_json(doc, out, pagelark::PyJsonStyle::Compact);
            g_sink = out.size();
        },
        [&] { g_sink = boost::json::serialize(bdoc).size(); });
    row(name, "write compact", w_ours, w_boost, "   (aim >= 1.2)");
    // Only the left side changes in this row: the assembled tree takes the place of the parsed
    // one, while Boost.JSON writes the same parsed value as before.
    if (built != nullptr) {
        const auto [b_ours, b_boost] = mb_per_s(
            n,
            [&] {
                std::string out;
                pagelark::write_py_json(*built, out, pagelark::PyJsonStyle::Compact);
                g_sink = out.size();
            },
            [&] { g_sink = boost::json::serialize(bdoc).size(); });
        row(name, "write, built tree", b_ours, b_boost);
    }
}

}  // namespace

int main() {
    const std::string notes = note_list_document();
    // Kept beside its text because run needs both: the text is written from this tree, so the two
    // hold the same document, and the pointer passed on stays good until main returns.
    const PyValue settings_built = settings_tree();
    const std::string settings = pagelark::py_json_text(settings_built, pagelark::PyJsonStyle::Compact);
    std::printf("notes: %zu bytes, settings: %zu bytes\n", notes.size(), settings.size());
    // The checks come first, so the table is printed only when all three documents pass. The
    // escapes document is checked but not timed.
    check_writers("notes", notes);
    check_writers("settings", settings);
    check_writers("escapes", escapes_document());
    std::printf("\n");
    std::printf("%-10s %-22s %10s %12s %8s\n", "document", "operation", "PyValue", "Boost.JSON", "ratio");
    std::printf("%-10s %-22s %10s %12s %8s\n", "", "", "MB/s", "MB/s", "");
    run("notes", notes);
    run("settings", settings, &settings_built);
    return 0;
}
